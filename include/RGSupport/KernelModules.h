// The kernel's loaded modules: /proc/modules (name, size, use count, users,
// state, taint flags) with each module's version from /sys/module, read
// through a path context.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

struct KernelModule {
    std::string name;
    std::optional<std::uint64_t> sizeBytes;
    std::optional<std::int64_t> useCount;
    std::vector<std::string> users;  // the modules that use this one
    std::string state;               // "Live", "Loading", "Unloading"
    std::string taint;               // the kernel's letters ("OE"); empty when untainted
    std::optional<std::string> version;
    std::optional<bool> isSigned;       // nothing where the module file was not found or is compressed
    std::optional<std::string> signer;  // only where the signature names it outside its PKCS#7 data
};

struct ModuleSignature {
    bool isSigned = false;
    std::optional<std::string> signer;
};

// What the end of a module file says of its appended signature.
RG_EXPORT ModuleSignature parseModuleSignature(std::string_view fileEnd);

// The modules of a /proc/modules text, in its order (the latest loaded first).
RG_EXPORT std::vector<KernelModule> parseProcModules(std::string_view text);

// The machine's loaded modules with their versions and, with signatures,
// whether each module file (found through modules.dep of the running
// release) is signed; none where the kernel has no modules.
RG_EXPORT std::vector<KernelModule> readKernelModules(const PathContext& machine, bool withSignatures = false);

}  // namespace rg
