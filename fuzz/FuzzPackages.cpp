// libFuzzer target for the readers of module signatures and rpm headers:
// any bytes read without a crash or a read outside them, and what comes
// out is a name without control characters and a key of hex pairs.
#include <RGSupport/InstalledPackages.h>
#include <RGSupport/KernelModules.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void requireNoControl(std::string_view text) {
    for (unsigned char c : text) require(c >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // As a file's end, and with the marker put after it, so that the trailer is reached.
    for (const std::string& end : {std::string(bytes), std::string(bytes) + "~Module signature appended~\n"}) {
        const rg::ModuleSignature signature = rg::parseModuleSignature(end);
        if (signature.signer) {
            require(!signature.signer->empty());
            requireNoControl(*signature.signer);
        }
        if (signature.key) {
            require(signature.key->size() % 3 == 2);
            for (std::size_t i = 0; i < signature.key->size(); ++i)
                require(i % 3 == 2 ? (*signature.key)[i] == ':' : std::isxdigit(static_cast<unsigned char>((*signature.key)[i])));
        }
        require(signature.isSigned || (!signature.signer && !signature.key && !signature.hash));
    }
    if (const std::optional<rg::InstalledPackage> package = rg::parseRpmHeader(bytes)) {
        require(!package->name.empty() && !package->version.empty());
        requireNoControl(package->name);
    }
    return 0;
}
