// libFuzzer target for the SMBIOS reader: the input as a dump file, and
// split into an entry point and a table as the kernel shows them. Every
// structure read must lie inside the input, and decoding must never read
// past a structure.
#include <RGSupport/Smbios.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(const rg::smbios::Table& table, std::size_t inputSize) {
    std::size_t total = 0;
    for (const rg::smbios::Structure& s : table.structures()) {
        if (s.length() < 4) {
            std::fprintf(stderr, "a structure of %u bytes was kept\n", s.length());
            std::abort();
        }
        total += s.length();
        for (const std::string& text : s.strings()) total += text.size() + 1;
    }
    if (total > inputSize) {
        std::fprintf(stderr, "structures hold %zu bytes of a %zu-byte input\n", total, inputSize);
        std::abort();
    }
    rg::smbios::Problems problems;
    const rg::smbios::Facts facts = rg::smbios::factsFromTable(table, &problems);
    if (const auto installed = rg::smbios::installedMemoryBytes(facts)) (void)rg::smbios::memorySizeText(*installed);
    for (const rg::smbios::MemoryDevice& device : facts.memoryDevices)
        if (device.sizeBytes) (void)rg::smbios::memorySizeText(*device.sizeBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check(rg::smbios::Table::parseDump(input), size);
    // The kernel's form: the first byte says where the entry point ends.
    if (size > 1) {
        const std::size_t split = 1 + static_cast<std::size_t>(data[0]) % (size - 1);
        const std::string_view rest = input.substr(1);
        check(rg::smbios::Table::parse(rest.substr(0, split), rest.substr(split)), size);
    }
    return 0;
}
