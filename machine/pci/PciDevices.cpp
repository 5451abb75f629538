// PCI functions from sysfs. The uevent file gives the identifiers, class,
// address and driver in one read; the single attribute files are read only
// when an old kernel's uevent lacks a field.
#include <RGSupport/PciDevices.h>

#include <RGSupport/HardwareIds.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace rg {

namespace {

// Takes one to eight hex digits with an optional 0x prefix, and the whole text must match. Empty
// text, a foreign character or a value above max gives nullopt, so callers pass the limit of their
// field and can then narrow the result without losing bits. With max 0xFFFF, "0x10de" gives 4318
// and "12345" gives nothing.
std::optional<unsigned long> parseHex(std::string_view text, unsigned long max) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Eight digits fill 32 bits at most, so the loop below cannot overflow even where unsigned
    // long is 32 bits wide.
    if (text.empty() || text.size() > 8) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    if (value > max) return std::nullopt;
    return value;
}

// Returns a view into its argument, so the string behind it must outlive the result; callers copy
// it into a std::string at once. A link target such as "../../bus/pci/drivers/abc" gives "abc",
// and a path of slashes alone gives an empty view.
std::string_view baseName(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Splits KEY=value lines at the first '=', so a value may hold further ones. Lines without '=' or
// with an empty key are skipped, and the first of two equal keys wins because emplace does not
// overwrite. The transparent std::less<> lets find take a string_view without building a string.
std::map<std::string, std::string, std::less<>> ueventFields(std::string_view text) {
    std::map<std::string, std::string, std::less<>> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its newline; start then lands one past the size and ends the
        // loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (auto eq = line.find('='); eq != std::string_view::npos && eq > 0)
            fields.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        start = end + 1;
    }
    return fields;
}

// "8.0 GT/s PCIe" -> "8.0 GT/s"; the kernel's "Unknown" (no link) -> empty.
std::string linkSpeed(const std::optional<std::string>& text) {
    // rfind with position 0 tests only the start of the text.
    if (!text || text->empty() || text->rfind("Unknown", 0) == 0) return {};
    std::string speed = *text;
    if (speed.size() > 5 && speed.compare(speed.size() - 5, 5, " PCIe") == 0) speed.resize(speed.size() - 5);
    return speed;
}

// Zero stands for an unknown width. The number must fill the whole text and lie within 1 to 32, so
// "16" gives 16, while "255", "x8" and a missing file give 0.
int linkWidth(const std::optional<std::string>& text) {
    if (!text) return 0;
    char* end = nullptr;
    const long lanes = std::strtol(text->c_str(), &end, 10);
    return end != text->c_str() && *end == '\0' && lanes >= 1 && lanes <= 32 ? static_cast<int>(lanes) : 0;
}

// The slot folders name the device address without its function ("0000:09:00").
std::map<std::string, std::string> slotsByAddress(const PathContext& machine) {
    std::map<std::string, std::string> slots;
    for (const std::string& slot : machine.listDirectory("/sys/bus/pci/slots")) {
        if (std::optional<std::string> address = machine.readAttribute("/sys/bus/pci/slots/" + slot + "/address");
            address && !address->empty())
            slots.emplace(*address, slot);
    }
    return slots;
}

}  // namespace

// Pads to four digits, so 0x86 becomes "0x0086"; with the terminator that takes 7 of the 8 bytes.
std::string pciIdText(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", id);
    return text;
}

std::string pciRevisionText(std::uint8_t revision) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", revision);
    return text;
}

// Parses the whole text on every call. A missing key and an empty value both come back as an empty
// string.
std::string ueventField(std::string_view uevent, std::string_view key) {
    const auto fields = ueventFields(uevent);
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

std::optional<PciFunction> readPciFunction(const PathContext& machine, std::string_view machinePath) {
    std::string folder(machinePath);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // An unreadable uevent becomes empty text, so every field then falls back to its own file.
    return readPciFunction(machine, folder, machine.readFile(folder + "/uevent", 1u << 16).value_or(std::string()));
}

// Works on uevent text the caller already holds. Only a missing vendor id makes the result
// nullopt; anything else that cannot be read keeps its default.
std::optional<PciFunction> readPciFunction(const PathContext& machine, std::string_view machinePath,
                                           std::string_view uevent) {
    std::string folder(machinePath);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string prefix = folder + "/";
    PciFunction function;
    function.sysfsPath = folder;
    const auto fields = ueventFields(uevent);
    // The views point into the strings of the map above and are good only while it lives. An
    // absent key reads as empty, which parseHex rejects, and that is what triggers the fallbacks
    // below.
    auto field = [&fields](std::string_view key) -> std::string_view {
        auto found = fields.find(key);
        return found == fields.end() ? std::string_view() : std::string_view(found->second);
    };
    auto attributeHex = [&](const char* name, unsigned long max) -> std::optional<unsigned long> {
        std::optional<std::string> text = machine.readAttribute(prefix + name);
        return text ? parseHex(*text, max) : std::nullopt;
    };

    // The shape is four digits, a colon and four digits: "1234:ABCD" has 9 characters with the
    // colon at index 4. Each half is parsed on its own, so one bad half still leaves the other
    // usable.
    if (std::string_view id = field("PCI_ID"); id.size() == 9 && id[4] == ':') {
        if (auto vendor = parseHex(id.substr(0, 4), 0xFFFF)) function.vendorId = static_cast<std::uint16_t>(*vendor);
        if (auto device = parseHex(id.substr(5), 0xFFFF)) function.deviceId = static_cast<std::uint16_t>(*device);
    }
    if (!function.vendorId)
        if (auto vendor = attributeHex("vendor", 0xFFFF)) function.vendorId = static_cast<std::uint16_t>(*vendor);
    if (!function.vendorId) return std::nullopt;  // not a PCI function (or nothing readable)
    if (!function.deviceId)
        if (auto device = attributeHex("device", 0xFFFF)) function.deviceId = static_cast<std::uint16_t>(*device);

    if (std::string_view id = field("PCI_SUBSYS_ID"); id.size() == 9 && id[4] == ':') {
        if (auto vendor = parseHex(id.substr(0, 4), 0xFFFF))
            function.subsystemVendorId = static_cast<std::uint16_t>(*vendor);
        if (auto device = parseHex(id.substr(5), 0xFFFF))
            function.subsystemDeviceId = static_cast<std::uint16_t>(*device);
    } else {
        if (auto vendor = attributeHex("subsystem_vendor", 0xFFFF))
            function.subsystemVendorId = static_cast<std::uint16_t>(*vendor);
        if (auto device = attributeHex("subsystem_device", 0xFFFF))
            function.subsystemDeviceId = static_cast<std::uint16_t>(*device);
    }
    // No fixed width is asked for here, since leading zeros may be dropped: "30000" and "0x030000"
    // both give 0x030000.
    if (auto code = parseHex(field("PCI_CLASS"), 0xFFFFFF))
        function.classCode = static_cast<std::uint32_t>(*code);
    else if (auto fromFile = attributeHex("class", 0xFFFFFF))
        function.classCode = static_cast<std::uint32_t>(*fromFile);
    if (auto revision = attributeHex("revision", 0xFF)) function.revision = static_cast<std::uint8_t>(*revision);

    function.address = std::string(field("PCI_SLOT_NAME"));
    if (function.address.empty()) {
        // Entries under /sys/bus/pci/devices are links whose target ends in the address; a folder
        // that is no link supplies its own name.
        std::optional<std::string> link = machine.readLink(folder);
        function.address = std::string(baseName(link ? *link : folder));
    }
    function.driver = std::string(field("DRIVER"));
    if (function.driver.empty())
        if (std::optional<std::string> link = machine.readLink(prefix + "driver"))
            function.driver = std::string(baseName(*link));

    function.currentLinkSpeed = linkSpeed(machine.readAttribute(prefix + "current_link_speed"));
    // A link that is down reports no current speed, yet its maximum is still worth reading, hence
    // the test for the file. Functions with neither skip three reads.
    if (!function.currentLinkSpeed.empty() || machine.exists(prefix + "max_link_speed")) {
        function.maxLinkSpeed = linkSpeed(machine.readAttribute(prefix + "max_link_speed"));
        function.currentLinkWidth = linkWidth(machine.readAttribute(prefix + "current_link_width"));
        function.maxLinkWidth = linkWidth(machine.readAttribute(prefix + "max_link_width"));
    }
    if (std::optional<std::string> group = machine.readLink(prefix + "iommu_group"))
        function.iommuGroup = std::string(baseName(*group));
    if (std::optional<std::string> label = machine.readAttribute(prefix + "label")) function.label = *label;
    return function;
}

PciNames pciNames(const PciFunction& function) {
    const HardwareIds& ids = HardwareIds::pci();
    PciNames names;
    // 0xFFFF is what a PCI read returns when no device answers, so it serves as the id for a
    // missing vendor.
    const std::uint16_t vendor = function.vendorId.value_or(0xFFFF);
    names.vendor = ids.vendorName(vendor);
    if (function.deviceId) names.device = ids.deviceName(vendor, *function.deviceId);
    if (function.subsystemVendorId) {
        names.subsystemVendor = ids.vendorName(*function.subsystemVendorId);
        // Subsystems are listed under their device: an unknown device has none.
        if (names.device && function.subsystemDeviceId)
            names.subsystem =
                ids.subsystemName(vendor, *function.deviceId, *function.subsystemVendorId, *function.subsystemDeviceId);
        // A board that carries the chip maker's own ids is the device itself.
        if (!names.subsystem && function.subsystemVendorId == function.vendorId &&
            function.subsystemDeviceId == function.deviceId)
            names.subsystem = names.device;
    }
    if (function.classCode) {
        const auto code = *function.classCode;
        // The class code packs three bytes, and the casts drop the higher ones: 0x010802 splits
        // into base 0x01, subclass 0x08 and interface 0x02.
        const auto base = static_cast<std::uint8_t>(code >> 16), sub = static_cast<std::uint8_t>(code >> 8);
        names.className = ids.className(base);
        names.subclassName = ids.subclassName(base, sub);
        names.interfaceName = ids.interfaceName(base, sub, static_cast<std::uint8_t>(code));
    }
    return names;
}

// Goes from the most specific name to the bare number. Without names, 0x030000 shows as "Class
// 0x0300", the interface byte being shifted out; a missing code shows as "Class 0xffff".
std::string PciNames::deviceType(const PciFunction& function) const {
    if (subclassName) return *subclassName;
    if (className) return *className;
    char text[16];
    std::snprintf(text, sizeof text, "Class 0x%04x", function.classCode.value_or(0xFFFF00) >> 8);
    return text;
}

// Falls back from the device name to the vendor name with the device id, then to both ids, as in
// "PCI 0x1234:0xabcd". A missing device id shows as "?".
std::string PciNames::title(const PciFunction& function) const {
    if (device) return *device;
    const std::string deviceId = function.deviceId ? pciIdText(*function.deviceId) : std::string("?");
    // No words in another language: the title reads the same in every localisation.
    if (vendor) return *vendor + " " + deviceId;
    return "PCI " + pciIdText(function.vendorId.value_or(0xFFFF)) + ":" + deviceId;
}

std::vector<PciFunction> listPciFunctions(const PathContext& machine) {
    std::vector<PciFunction> functions;
    const std::vector<std::string> entries = machine.listDirectory("/sys/bus/pci/devices");
    // With no devices there is nothing to match, so the slot folders are not read.
    if (entries.empty()) return functions;
    const std::map<std::string, std::string> slots = slotsByAddress(machine);
    for (const std::string& entry : entries) {
        std::optional<PciFunction> function = readPciFunction(machine, "/sys/bus/pci/devices/" + entry);
        if (!function) continue;
        if (function->address.empty()) function->address = entry;
        // Cutting at the last dot turns "0000:09:00.1" into "0000:09:00", the form of the slot
        // map's keys, so all functions of one card get the same slot.
        if (const auto dot = function->address.rfind('.'); dot != std::string::npos) {
            if (auto slot = slots.find(function->address.substr(0, dot)); slot != slots.end())
                function->physicalSlot = slot->second;
        }
        functions.push_back(std::move(*function));
    }
    return functions;
}

}  // namespace rg
