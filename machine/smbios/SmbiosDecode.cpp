// Decoders of the structure types that the reporters read. Each field is read
// only when the structure is long enough to hold it, so an old or short
// structure gives fewer facts, never a read past its end.
#include <RGSupport/Smbios.h>

#include <array>
#include <cstdio>

namespace rg::smbios {

namespace {

std::optional<std::string> text(const Structure& s, std::size_t offset, Problems* problems) {
    std::optional<std::string> value = s.string(offset);
    if (!value) {
        const std::optional<std::uint8_t> index = s.byte(offset);
        if (problems && index && *index > s.strings().size()) {
            char handle[8];
            std::snprintf(handle, sizeof handle, "0x%04X", s.handle());
            problems->push_back("SMBIOS: structure type " + std::to_string(s.type()) + " (handle " + handle +
                                ") names string " + std::to_string(*index) + " of " +
                                std::to_string(s.strings().size()));
        }
        return std::nullopt;
    }
    while (!value->empty() && (value->back() == ' ' || value->back() == '\t')) value->pop_back();
    std::size_t lead = 0;
    while (lead < value->size() && ((*value)[lead] == ' ' || (*value)[lead] == '\t')) ++lead;
    value->erase(0, lead);
    if (value->empty()) return std::nullopt;
    return value;
}

template <std::size_t N>
std::optional<std::string> name(const std::array<const char*, N>& names, unsigned code) {
    if (code >= N || names[code] == nullptr) return std::nullopt;
    return std::string(names[code]);
}

// Tables indexed by the code; null marks a code without a meaning.
constexpr std::array<const char*, 0x25> kChassisTypes = {
    nullptr,  // 0x00
    "Other", "Unknown", "Desktop", "Low Profile Desktop", "Pizza Box", "Mini Tower", "Tower", "Portable",
    "Laptop", "Notebook", "Hand Held", "Docking Station", "All In One", "Sub Notebook", "Space-saving",
    "Lunch Box", "Main Server Chassis", "Expansion Chassis", "Sub Chassis", "Bus Expansion Chassis",
    "Peripheral Chassis", "RAID Chassis", "Rack Mount Chassis", "Sealed-case PC", "Multi-system",
    "CompactPCI", "AdvancedTCA", "Blade", "Blade Enclosure", "Tablet", "Convertible", "Detachable",
    "IoT Gateway", "Embedded PC", "Mini PC", "Stick PC",
};

constexpr std::array<const char*, 0x08> kErrorCorrection = {
    nullptr, "Other", "Unknown", "None", "Parity", "Single-bit ECC", "Multi-bit ECC", "CRC",
};

constexpr std::array<const char*, 0x11> kFormFactors = {
    nullptr, "Other", "Unknown", "SIMM", "SIP", "Chip", "DIP", "ZIP", "Proprietary Card",
    "DIMM", "TSOP", "Row Of Chips", "RIMM", "SODIMM", "SRIMM", "FB-DIMM", "Die",
};

constexpr std::array<const char*, 0x25> kMemoryTypes = {
    nullptr,  // 0x00
    "Other", "Unknown", "DRAM", "EDRAM", "VRAM", "SRAM", "RAM", "ROM", "Flash", "EEPROM", "FEPROM", "EPROM",
    "CDRAM", "3DRAM", "SDRAM", "SGRAM", "RDRAM", "DDR", "DDR2", "DDR2 FB-DIMM", nullptr, nullptr, nullptr,
    "DDR3", "FBD2", "DDR4", "LPDDR", "LPDDR2", "LPDDR3", "LPDDR4", "Logical non-volatile device", "HBM", "HBM2",
    "DDR5", "LPDDR5", "HBM3",
};

// Bits 1 to 15 of the type detail word.
constexpr std::array<const char*, 16> kTypeDetails = {
    nullptr, "Other", "Unknown", "Fast-paged", "Static Column", "Pseudo-static", "RAMBus", "Synchronous", "CMOS",
    "EDO", "Window DRAM", "Cache DRAM", "Non-Volatile", "Registered (Buffered)", "Unbuffered (Unregistered)",
    "LRDIMM",
};

std::string twoPart(unsigned major, unsigned minor) { return std::to_string(major) + "." + std::to_string(minor); }

}  // namespace

std::optional<std::string> chassisTypeName(unsigned code) { return name(kChassisTypes, code & 0x7F); }

Bios decodeBios(const Structure& s, Problems* problems) {
    Bios bios;
    bios.vendor = text(s, 0x04, problems);
    bios.version = text(s, 0x05, problems);
    bios.releaseDate = text(s, 0x08, problems);
    const auto major = s.byte(0x14), minor = s.byte(0x15);
    if (major && minor && *major != 0xFF) bios.biosRevision = twoPart(*major, *minor);
    const auto ecMajor = s.byte(0x16), ecMinor = s.byte(0x17);
    if (ecMajor && ecMinor && *ecMajor != 0xFF) bios.firmwareRevision = twoPart(*ecMajor, *ecMinor);
    return bios;
}

System decodeSystem(const Structure& s, const Version& version, Problems* problems) {
    System system;
    system.manufacturer = text(s, 0x04, problems);
    system.productName = text(s, 0x05, problems);
    system.version = text(s, 0x06, problems);
    system.serialNumber = text(s, 0x07, problems);
    const std::string_view uuid = s.bytes(0x08, 16);
    if (uuid.size() == 16) {
        bool allZero = true, allOnes = true;
        for (char c : uuid) {
            allZero = allZero && c == '\0';
            allOnes = allOnes && static_cast<std::uint8_t>(c) == 0xFF;
        }
        if (!allZero && !allOnes) {
            // From 2.6 on, the first three fields are little-endian.
            const bool swapped = version.atLeast(2, 6);
            const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
            std::string textUuid;
            char digits[4];
            for (int i = 0; i < 16; ++i) {
                if (i == 4 || i == 6 || i == 8 || i == 10) textUuid += '-';
                std::snprintf(digits, sizeof digits, "%02x",
                              static_cast<std::uint8_t>(uuid[static_cast<std::size_t>(swapped ? order[i] : i)]));
                textUuid += digits;
            }
            system.uuid = textUuid;
        }
    }
    system.sku = text(s, 0x19, problems);
    system.family = text(s, 0x1A, problems);
    return system;
}

Board decodeBoard(const Structure& s, Problems* problems) {
    Board board;
    board.manufacturer = text(s, 0x04, problems);
    board.productName = text(s, 0x05, problems);
    board.version = text(s, 0x06, problems);
    board.serialNumber = text(s, 0x07, problems);
    board.assetTag = text(s, 0x08, problems);
    return board;
}

Chassis decodeChassis(const Structure& s, Problems* problems) {
    Chassis chassis;
    chassis.manufacturer = text(s, 0x04, problems);
    if (const auto type = s.byte(0x05)) {
        chassis.typeCode = static_cast<std::uint8_t>(*type & 0x7F);
        chassis.typeName = chassisTypeName(*type);
    }
    chassis.version = text(s, 0x06, problems);
    chassis.serialNumber = text(s, 0x07, problems);
    chassis.assetTag = text(s, 0x08, problems);
    return chassis;
}

Processor decodeProcessor(const Structure& s, Problems* problems) {
    Processor cpu;
    cpu.socket = text(s, 0x04, problems);
    cpu.manufacturer = text(s, 0x07, problems);
    cpu.version = text(s, 0x10, problems);
    if (const auto speed = s.word(0x14); speed && *speed != 0) cpu.maxSpeedMHz = *speed;
    if (const auto speed = s.word(0x16); speed && *speed != 0) cpu.currentSpeedMHz = *speed;
    if (const auto status = s.byte(0x18)) cpu.populated = (*status & 0x40) != 0;
    cpu.serialNumber = text(s, 0x20, problems);
    cpu.partNumber = text(s, 0x22, problems);
    // One-byte counts, with two-byte extensions (3.0) where the byte is 0xFF.
    auto count = [&s](std::size_t at, std::size_t extendedAt) -> std::optional<unsigned> {
        const auto small = s.byte(at);
        if (!small || *small == 0) return std::nullopt;
        if (*small == 0xFF) {
            if (const auto big = s.word(extendedAt); big && *big != 0 && *big != 0xFFFF) return *big;
        }
        return *small;
    };
    cpu.coreCount = count(0x23, 0x2A);
    cpu.coresEnabled = count(0x24, 0x2C);
    cpu.threadCount = count(0x25, 0x2E);
    if (const auto enabled = s.word(0x30); enabled && *enabled != 0 && *enabled != 0xFFFF)
        cpu.threadsEnabled = *enabled;
    return cpu;
}

MemoryArray decodeMemoryArray(const Structure& s) {
    MemoryArray array;
    array.handle = s.handle();
    array.use = s.byte(0x05);
    if (const auto ecc = s.byte(0x06)) {
        array.errorCorrectionCode = *ecc;
        array.errorCorrection = name(kErrorCorrection, *ecc);
    }
    if (const auto capacity = s.dword(0x07)) {
        if (*capacity == 0x80000000u) {
            if (const auto extended = s.qword(0x0F); extended && *extended != 0) array.maximumCapacityBytes = *extended;
        } else if (*capacity != 0) {
            array.maximumCapacityBytes = static_cast<std::uint64_t>(*capacity) * 1024;
        }
    }
    if (const auto devices = s.word(0x0D)) array.deviceCount = *devices;
    return array;
}

MemoryDevice decodeMemoryDevice(const Structure& s, Problems* problems) {
    MemoryDevice device;
    device.handle = s.handle();
    device.arrayHandle = s.word(0x04);
    if (const auto width = s.word(0x08); width && *width != 0xFFFF && *width != 0) device.totalWidth = *width;
    if (const auto width = s.word(0x0A); width && *width != 0xFFFF && *width != 0) device.dataWidth = *width;
    if (const auto size = s.word(0x0C)) {
        if (*size == 0x7FFF) {
            // The size lies in the extended field (2.7), in MB.
            if (const auto extended = s.dword(0x1C)) {
                const std::uint64_t mb = *extended & 0x7FFFFFFFu;
                device.installed = mb != 0;
                if (mb != 0) device.sizeBytes = mb << 20;
            } else {
                device.installed = true;
            }
        } else if (*size == 0xFFFF) {
            device.installed = true;  // present, of unknown size
        } else if (*size != 0) {
            device.installed = true;
            device.sizeBytes = (*size & 0x8000) ? static_cast<std::uint64_t>(*size & 0x7FFF) << 10
                                                : static_cast<std::uint64_t>(*size) << 20;
        }
    }
    if (const auto form = s.byte(0x0E)) device.formFactor = name(kFormFactors, *form);
    device.locator = text(s, 0x10, problems);
    device.bankLocator = text(s, 0x11, problems);
    if (const auto type = s.byte(0x12)) device.type = name(kMemoryTypes, *type);
    if (const auto detail = s.word(0x13)) {
        if ((*detail & 0xFFFE) == 0) {
            device.typeDetail = "None";
        } else {
            std::string names;
            for (unsigned bit = 1; bit < 16; ++bit) {
                if ((*detail & (1u << bit)) == 0) continue;
                if (!names.empty()) names += ' ';
                names += kTypeDetails[bit];
            }
            device.typeDetail = names;
        }
    }
    // Speeds in MT/s; 0xFFFF points to the 32-bit field of 3.3.
    auto speed = [&s](std::size_t at, std::size_t extendedAt) -> std::optional<unsigned> {
        const auto value = s.word(at);
        if (!value || *value == 0) return std::nullopt;
        if (*value == 0xFFFF) {
            const auto extended = s.dword(extendedAt);
            if (!extended || (*extended & 0x7FFFFFFFu) == 0) return std::nullopt;
            return *extended & 0x7FFFFFFFu;
        }
        return *value;
    };
    device.speedMTs = speed(0x15, 0x54);
    device.manufacturer = text(s, 0x17, problems);
    device.serialNumber = text(s, 0x18, problems);
    device.assetTag = text(s, 0x19, problems);
    device.partNumber = text(s, 0x1A, problems);
    if (const auto attributes = s.byte(0x1B); attributes && (*attributes & 0x0F) != 0) device.rank = *attributes & 0x0F;
    device.configuredSpeedMTs = speed(0x20, 0x58);
    auto millivolts = [&s](std::size_t at) -> std::optional<unsigned> {
        const auto value = s.word(at);
        if (!value || *value == 0) return std::nullopt;
        return *value;
    };
    device.minimumMillivolts = millivolts(0x22);
    device.maximumMillivolts = millivolts(0x24);
    device.configuredMillivolts = millivolts(0x26);
    return device;
}

}  // namespace rg::smbios
