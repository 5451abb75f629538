// The machine's SMBIOS facts: from the kernel's copy of the tables, or, where
// they cannot be read (they are readable by root only), from the identity
// files of /sys/class/dmi/id.
#include <RGSupport/Log.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/Smbios.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace rg::smbios {

namespace {

constexpr std::string_view kEntryPointPath = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr std::string_view kTablePath = "/sys/firmware/dmi/tables/DMI";
constexpr std::string_view kIdFolder = "/sys/class/dmi/id/";
constexpr std::size_t kMaxLogged = 32;

std::optional<std::string> idFile(const PathContext& machine, std::string_view name) {
    std::optional<std::string> value = machine.readAttribute(std::string(kIdFolder) + std::string(name));
    if (!value) return std::nullopt;
    const auto first = value->find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    value->erase(0, first);
    return value;
}

// "5.26" as the kernel writes bios_release and ec_firmware_release.
std::optional<std::string> releaseFile(const PathContext& machine, std::string_view name) {
    std::optional<std::string> value = idFile(machine, name);
    if (!value || value->find('.') == std::string::npos) return std::nullopt;
    return value;
}

Facts factsFromIds(const PathContext& machine) {
    Facts facts;
    Bios bios;
    bios.vendor = idFile(machine, "bios_vendor");
    bios.version = idFile(machine, "bios_version");
    bios.releaseDate = idFile(machine, "bios_date");
    bios.biosRevision = releaseFile(machine, "bios_release");
    bios.firmwareRevision = releaseFile(machine, "ec_firmware_release");
    System system;
    system.manufacturer = idFile(machine, "sys_vendor");
    system.productName = idFile(machine, "product_name");
    system.version = idFile(machine, "product_version");
    system.serialNumber = idFile(machine, "product_serial");
    system.sku = idFile(machine, "product_sku");
    system.family = idFile(machine, "product_family");
    system.uuid = idFile(machine, "product_uuid");
    Board board;
    board.manufacturer = idFile(machine, "board_vendor");
    board.productName = idFile(machine, "board_name");
    board.version = idFile(machine, "board_version");
    board.serialNumber = idFile(machine, "board_serial");
    board.assetTag = idFile(machine, "board_asset_tag");
    Chassis chassis;
    chassis.manufacturer = idFile(machine, "chassis_vendor");
    chassis.version = idFile(machine, "chassis_version");
    chassis.serialNumber = idFile(machine, "chassis_serial");
    chassis.assetTag = idFile(machine, "chassis_asset_tag");
    if (std::optional<std::string> type = idFile(machine, "chassis_type")) {
        char* end = nullptr;
        const unsigned long code = std::strtoul(type->c_str(), &end, 10);
        if (end != type->c_str() && *end == '\0' && code < 256) {
            chassis.typeCode = static_cast<std::uint8_t>(code & 0x7F);
            chassis.typeName = chassisTypeName(static_cast<unsigned>(code));
        }
    }
    const bool any = bios.vendor || bios.version || system.manufacturer || system.productName || board.productName ||
                     chassis.typeCode;
    if (!any) return facts;
    facts.source = Facts::Source::SysfsIds;
    facts.bios = bios;
    facts.system = system;
    facts.board = board;
    facts.chassis = chassis;
    return facts;
}

}  // namespace

Facts factsFromTable(const Table& table, Problems* problems) {
    Facts facts;
    if (table.empty()) return facts;
    facts.source = Facts::Source::Tables;
    facts.version = table.version();
    for (const Structure& s : table.structures()) {
        switch (s.type()) {
        case 0:
            if (!facts.bios) facts.bios = decodeBios(s, problems);
            break;
        case 1:
            if (!facts.system) facts.system = decodeSystem(s, table.version(), problems);
            break;
        case 2:
            if (!facts.board) facts.board = decodeBoard(s, problems);
            break;
        case 3:
            if (!facts.chassis) facts.chassis = decodeChassis(s, problems);
            break;
        case 4: facts.processors.push_back(decodeProcessor(s, problems)); break;
        case 16: facts.memoryArrays.push_back(decodeMemoryArray(s)); break;
        case 17: facts.memoryDevices.push_back(decodeMemoryDevice(s, problems)); break;
        default: break;
        }
    }
    return facts;
}

Facts readFacts(const PathContext& machine) {
    std::optional<std::string> entry = machine.readFile(kEntryPointPath, 4096);
    std::optional<std::string> bytes = entry ? machine.readFile(kTablePath) : std::nullopt;
    if (entry && bytes) {
        const Table table = Table::parse(*entry, *bytes);
        Problems problems = table.problems();
        Facts facts = factsFromTable(table, &problems);
        // A hostile table must not flood the log.
        for (std::size_t i = 0; i < problems.size() && i < kMaxLogged; ++i) logMessage(problems[i]);
        if (problems.size() > kMaxLogged)
            logMessage("SMBIOS: " + std::to_string(problems.size() - kMaxLogged) + " further problems not shown");
        if (facts.source == Facts::Source::Tables) return facts;
    }
    return factsFromIds(machine);
}

bool tablesDenied(const PathContext& machine) {
    return machine.isDenied(kEntryPointPath) || machine.isDenied(kTablePath);
}

const Facts& systemFacts() {
    static const Facts facts = readFacts(PathContext::system());
    return facts;
}

std::optional<std::uint64_t> installedMemoryBytes(const Facts& facts) {
    std::uint64_t total = 0;
    bool any = false;
    for (const MemoryDevice& device : facts.memoryDevices) {
        if (!device.sizeBytes) continue;
        if (device.arrayHandle) {
            const auto array = std::find_if(facts.memoryArrays.begin(), facts.memoryArrays.end(),
                                            [&](const MemoryArray& a) { return a.handle == *device.arrayHandle; });
            if (array != facts.memoryArrays.end() && array->use && *array->use != 0x03) continue;
        }
        total += *device.sizeBytes;
        any = true;
    }
    if (!any) return std::nullopt;
    return total;
}

std::string memorySizeText(std::uint64_t bytes) {
    static constexpr std::array<const char*, 7> kUnits = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    // Ten-bit parts from bytes up; the highest non-zero one names the unit,
    // and when the part below it is not zero too, the value is given in that unit.
    std::array<std::uint64_t, 7> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = (bytes >> (10 * i)) & 0x3FF;
    std::size_t top = parts.size() - 1;
    while (top > 0 && parts[top] == 0) --top;
    std::uint64_t value = parts[top];
    if (top > 0 && parts[top - 1] != 0) {
        --top;
        value = parts[top] + (parts[top + 1] << 10);
    }
    return std::to_string(value) + " " + kUnits[top];
}

bool isPlaceholder(std::string_view text) {
    // What firmware and memory-module tools leave in fields nobody filled.
    static constexpr std::array<std::string_view, 32> kPlaceholders = {
        "to be filled by o.e.m.",
        "to be filled by oem",
        "fill by oem",
        "default string",
        "not specified",
        "not applicable",
        "not available",
        "not present",
        "not settable",
        "no asset information",
        "system product name",
        "system manufacturer",
        "system version",
        "system serial number",
        "base board serial number",
        "chassis serial number",
        "0123456789",
        "123456789",
        "1234567890",
        "9876543210",
        "none",
        "n/a",
        "na",
        "oem",
        "o.e.m.",
        "unknown",
        "undefined",
        "type1productconfigid",
        "invalid",
        "xxxxxxxxxxxx",
        "default",
        "empty",
    };
    // Numbered fill-ins of memory modules: "SerNum0", "PartNum3", "AssetTagNum1".
    static constexpr std::array<std::string_view, 4> kNumberedPlaceholders = {"sernum", "partnum", "assettagnum",
                                                                               "serialnum"};
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto first = lower.find_first_not_of(" \t");
    if (first == std::string::npos) return true;
    lower = lower.substr(first, lower.find_last_not_of(" \t") - first + 1);
    if (lower.find_first_not_of("0") == std::string::npos && lower.size() >= 4) return true;  // "00000000", not bank "0"
    if (lower.find_first_not_of("f") == std::string::npos && lower.size() >= 4) return true;
    for (std::string_view stem : kNumberedPlaceholders)
        if (lower.starts_with(stem) && lower.find_first_not_of("0123456789", stem.size()) == std::string::npos)
            return true;
    return std::find(kPlaceholders.begin(), kPlaceholders.end(), lower) != kPlaceholders.end();
}

std::optional<std::string> meaningful(const std::optional<std::string>& value) {
    if (!value || isPlaceholder(*value)) return std::nullopt;
    return value;
}

}  // namespace rg::smbios
