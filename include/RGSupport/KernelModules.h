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
};

// The modules of a /proc/modules text, in its order (the latest loaded first).
RG_EXPORT std::vector<KernelModule> parseProcModules(std::string_view text);

// The machine's loaded modules with their versions; none where the kernel has no modules.
RG_EXPORT std::vector<KernelModule> readKernelModules(const PathContext& machine);

}  // namespace rg
