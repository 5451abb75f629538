// Small readers of sysfs and procfs texts that several reporters share,
// compiled into each package (this folder is no package of its own).
#pragma once

#include <RGSupport/PathContext.h>
#include <RGSupport/PciDevices.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace rg::sysfs {

inline std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// A decimal number of at most nine digits, nothing else around it.
inline std::optional<unsigned> parseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A hexadecimal number of one to maxDigits (at most 8) digits, with or
// without "0x": "05f3", "0x8086", "0x00d04b".
inline std::optional<std::uint32_t> parseHex(std::string_view text, std::size_t maxDigits) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0x" and exactly digits lower-case hexadecimal digits.
inline std::string hexText(std::uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(static_cast<std::size_t>(digits) + 2, '0');
    text[1] = 'x';
    for (int i = 0; i < digits; ++i) text[static_cast<std::size_t>(digits + 1 - i)] = kDigits[(value >> (4 * i)) & 0xf];
    return text;
}

inline std::string baseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A decimal with at most `decimals` places and no trailing zeros: "45.07", "10.8", "12".
inline std::string decimalText(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string result = text;
    if (result.find('.') != std::string::npos) {
        while (result.back() == '0') result.pop_back();
        if (result.back() == '.') result.pop_back();
    }
    if (result == "-0") result = "0";
    return result;
}

// Appends value unless the list holds it already.
inline void addUnique(std::vector<std::string>& list, std::string value) {
    for (const std::string& held : list)
        if (held == value) return;
    list.push_back(std::move(value));
}

inline std::string joinedList(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& entry : list) text += (text.empty() ? "" : ", ") + entry;
    return text;
}

// dddd:bb:dd.f
inline bool isPciAddress(std::string_view name) {
    if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u})
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// The machine path of the device folder above the one that the symbolic
// link `link` (in a /sys/bus/.../devices folder) points to, or nothing when
// `link` is no link (a captured tree may hold plain folders).
inline std::optional<std::string> parentOfLinked(const PathContext& machine, const std::string& link) {
    const auto target = machine.readLink(link);
    if (!target) return std::nullopt;
    const std::filesystem::path linked = (std::filesystem::path(link).parent_path() / *target).lexically_normal();
    return linked.parent_path().string();
}

// What the report says about the controller of a bus: for a PCI function,
// its address, names and class code as the PCI reporter reads them; for
// any device, its driver.
struct Controller {
    std::optional<std::string> location, vendorName, deviceName, driver;
    std::optional<std::uint32_t> pciClass;
};

inline Controller readController(const PathContext& machine, const std::string& folder) {
    Controller controller;
    if (const std::string address = baseName(folder); isPciAddress(address)) {
        controller.location = address;
        if (const std::optional<PciFunction> function = readPciFunction(machine, folder)) {
            const PciNames names = pciNames(*function);
            if (function->vendorId) controller.vendorName = names.vendor;
            if (function->vendorId && function->deviceId) controller.deviceName = names.device;
            controller.pciClass = function->classCode;
        }
    }
    if (const auto driver = machine.readLink(folder + "/driver")) controller.driver = baseName(*driver);
    return controller;
}

// A figure of /proc/meminfo ("MemTotal", "MemAvailable", "SwapFree") in bytes.
inline std::optional<std::uint64_t> meminfoBytes(std::string_view meminfo, std::string_view field) {
    std::size_t at = 0;
    while (at < meminfo.size()) {
        std::size_t end = meminfo.find('\n', at);
        if (end == std::string_view::npos) end = meminfo.size();
        const std::string_view line = meminfo.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        std::string_view value = line.substr(field.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::uint64_t kb = 0;
        const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), kb);
        // Kibibytes, whatever the kernel calls them; a figure past 2^54 kB is no machine's.
        if (error != std::errc() || stop == value.data() || kb > (std::uint64_t{1} << 54)) return std::nullopt;
        return kb * 1024;
    }
    return std::nullopt;
}

// The kernel's usable memory, "MemTotal" of /proc/meminfo, in bytes.
inline std::optional<std::uint64_t> memTotalBytes(std::string_view meminfo) {
    const std::optional<std::uint64_t> total = meminfoBytes(meminfo, "MemTotal");
    if (total == 0u) return std::nullopt;
    return total;
}

}  // namespace rg::sysfs
