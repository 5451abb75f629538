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
    std::optional<bool> isSigned;  // nothing where the module file was not found or could not be read
    std::optional<std::string> signer, signatureKey, signatureHash;
};

struct ModuleSignature {
    bool isSigned = false;
    std::optional<std::string> signer;
    std::optional<std::string> key;   // the signing key's serial number or key id, as "0A:1B:..."
    std::optional<std::string> hash;  // "sha256", or the digest algorithm's dotted OID where it has no name here
};

// What the end of a module file says of its appended signature: the old
// format names the signer and key id in the trailer, the current one
// (PKCS#7) in its SignerInfo and, where the signature carries it, the
// signing certificate.
RG_EXPORT ModuleSignature parseModuleSignature(std::string_view fileEnd);

enum class ModuleCompression { none, xz, zstd, gzip };

// The compression of a module file by its name's suffix after ".ko"; nothing for an unknown one.
RG_EXPORT std::optional<ModuleCompression> moduleCompression(std::string_view fileName);

// The last tailBytes of a compressed module's content, decompressed as a
// stream that stops past maxOutput bytes; nothing for data that does not
// decompress, is cut short, or grows past the limit, and where the
// decompression library cannot be loaded.
RG_EXPORT std::optional<std::string> decompressedEnd(std::string_view compressed, ModuleCompression compression,
                                                     std::size_t tailBytes, std::uint64_t maxOutput);

// The modules of a /proc/modules text, in its order (the latest loaded first).
RG_EXPORT std::vector<KernelModule> parseProcModules(std::string_view text);

// The machine's loaded modules with their versions and, with signatures,
// whether each module file (found through modules.dep of the running
// release) is signed; none where the kernel has no modules.
RG_EXPORT std::vector<KernelModule> readKernelModules(const PathContext& machine, bool withSignatures = false);

}  // namespace rg
