// The SMBIOS dumps of real machines in the corpora, and placing one where the
// kernel keeps its copy of the tables, so that the reporters read it from a
// captured tree.
#pragma once

#include "PeerTools.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace rgtest {

// The dump files in the form the kernel and dmidecode --dump-bin write, sorted.
inline std::vector<std::filesystem::path> corpusDumps() {
    std::vector<std::filesystem::path> dumps;
    for (const char* folder : {"u-root-smbios", "go-smbios-wrapped"}) {
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::string(RG_CORPORA_DIR) + "/smbios/" + folder, ec))
            if (entry.path().extension() == ".bin") dumps.push_back(entry.path());
    }
    std::sort(dumps.begin(), dumps.end());
    return dumps;
}

// A little-endian field of width bytes.
inline std::uint64_t littleEndian(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes.at(at + i));
    return value;
}

// A dump file as the kernel shows it: the entry point, and the table apart.
inline void placeDump(const std::filesystem::path& dump, const std::string& root) {
    const std::string bytes = readWholeFile(dump.string());
    const bool v3 = bytes.rfind("_SM3_", 0) == 0;
    const std::size_t entryLength = static_cast<std::uint8_t>(bytes.at(v3 ? 6 : 5));
    const std::size_t length = v3 ? littleEndian(bytes, 0x0C, 4) : littleEndian(bytes, 0x16, 2);
    const std::size_t offset = v3 ? littleEndian(bytes, 0x10, 8) : littleEndian(bytes, 0x18, 4);
    const std::string folder = root + "/sys/firmware/dmi/tables";
    std::filesystem::create_directories(folder);
    writeWholeFile(folder + "/smbios_entry_point", bytes.substr(0, entryLength));
    writeWholeFile(folder + "/DMI", bytes.substr(offset, length));
}

}  // namespace rgtest
