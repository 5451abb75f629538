// Hardware monitoring chips from sysfs. The attributes sit in the hwmon
// folder, or on kernels and drivers of the old layout in the device folder
// above it; only the attributes that a report shows are read.
#include "devices/DevicePaths.h"

#include <RGSupport/Hwmon.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace rg {

namespace {

using devices::detail::baseName;

// Builds the list of monitoring chips and their readings from the hwmon class folder.
// listHwmonChips sorts the class entries by number, works out the device behind each, settles
// which of the two folders holds the attributes, and then gathers the attribute files into one
// sensor per channel. The helpers split file names and parse numbers; nothing is kept between
// calls, and the file system is reached only through the PathContext. A value that does not parse
// leaves its field empty, and a channel without a reading or a chip without channels is left out.
constexpr std::string_view kClass = "/sys/class/hwmon/";
// The position in this array is the kind in AttributeName and the first part of the sensor key, so
// this order is also the order of a chip's sensors.
constexpr std::array<std::string_view, 6> kKinds = {"temp", "fan", "in", "curr", "power", "humidity"};
// Bounds against a hostile tree: channel numbers and channels per chip.
constexpr unsigned kMaxIndex = 4096;
constexpr std::size_t kMaxSensors = 1024;

// The whole text must be one decimal number that fits 64 bits: "-5000" is taken, while "", "12 V"
// and "+5" give nullopt.
std::optional<std::int64_t> parseNumber(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// "temp1_input" as kind, index and attribute; nullopt for any other name.
struct AttributeName {
    std::size_t kind;
    unsigned index;
    std::string_view attribute;
};
std::optional<AttributeName> splitAttribute(std::string_view name) {
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
        if (!name.starts_with(kKinds[kind])) continue;
        std::string_view rest = name.substr(kKinds[kind].size());
        unsigned index = 0;
        const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
        // The underscore must follow the digits directly, so "intrusion0_alarm" fails as an "in"
        // channel. For a name that ends in its digits, such as "temp1", stop is at the end of the
        // view; reading it relies on the terminating null of the caller's std::string.
        if (error != std::errc() || stop == rest.data() || *stop != '_' || index > kMaxIndex) continue;
        // Only the first underscore is skipped, so "temp1_crit_alarm" gives "crit_alarm". The view
        // points into name and lives no longer than it.
        return AttributeName{kind, index, rest.substr(static_cast<std::size_t>(stop - rest.data()) + 1)};
    }
    return std::nullopt;
}

// Checked before the file is read. A name added here also needs a branch in listHwmonChips, or its
// value is read and then dropped.
bool isWanted(std::string_view attribute) {
    for (std::string_view wanted : {"input", "label", "min", "max", "lcrit", "crit", "crit_alarm"})
        if (attribute == wanted) return true;
    return false;
}

// Skips the five letters of "hwmon", so "hwmon10" gives 10 and sorts after "hwmon2". Without a
// readable number the result stays 0.
unsigned folderNumber(std::string_view folder) {
    unsigned number = 0;
    std::from_chars(folder.data() + std::min<std::size_t>(5, folder.size()), folder.data() + folder.size(), number);
    return number;
}

}  // namespace

std::vector<HwmonChip> listHwmonChips(const PathContext& machine) {
    std::vector<HwmonChip> chips;
    std::vector<std::string> folders = machine.listDirectory(kClass);
    std::erase_if(folders, [](const std::string& folder) { return !folder.starts_with("hwmon"); });
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return folderNumber(a) < folderNumber(b); });
    for (const std::string& folderName : folders) {
        HwmonChip chip;
        chip.folder = folderName;
        std::string folder = std::string(kClass) + folderName;
        std::vector<std::string> names = machine.listDirectory(folder);
        // The device folder: the "device" link's target, else the folder above the "hwmon"
        // folder that holds the chip (where the class entry points), as sysfs lays it out.
        std::optional<std::string> deviceFolder;
        const std::optional<std::string> classTarget = machine.readLink(folder);
        // The class entry is a relative link: "../../devices/platform/x/hwmon/hwmon3" becomes
        // "/sys/devices/platform/x/hwmon/hwmon3". The "device" link is relative too and has to be
        // joined to this real folder, because its ".." steps would lead elsewhere from the class
        // folder.
        const std::filesystem::path realFolder =
            classTarget ? (std::filesystem::path(kClass) / *classTarget).lexically_normal() : std::filesystem::path(folder);
        if (const std::optional<std::string> link = machine.readLink(folder + "/device"))
            deviceFolder = (realFolder / *link).lexically_normal().string();
        else if (classTarget && baseName(realFolder.parent_path().string()) == "hwmon")
            deviceFolder = realFolder.parent_path().parent_path().string();
        if (deviceFolder) chip.device = std::string(baseName(*deviceFolder));
        // The old layout: the attributes live in the device folder.
        if (deviceFolder && std::find(names.begin(), names.end(), "name") == names.end()) {
            std::vector<std::string> deviceNames = machine.listDirectory(*deviceFolder);
            // Without a "name" file there either, the class folder and its listing stay in use.
            if (std::find(deviceNames.begin(), deviceNames.end(), "name") != deviceNames.end()) {
                folder = *deviceFolder;
                names = std::move(deviceNames);
            }
        }
        folder += '/';

        // Attributes of one channel may be listed far apart, so they meet under one key. The map
        // also puts temp2 before temp10 whatever the listing order.
        std::map<std::pair<std::size_t, unsigned>, HwmonSensor> sensors;
        for (const std::string& name : names) {
            if (name == "name") {
                chip.name = machine.readAttribute(folder + name);
                if (chip.name && chip.name->empty()) chip.name.reset();
                continue;
            }
            const std::optional<AttributeName> parts = splitAttribute(name);
            if (!parts || !isWanted(parts->attribute)) continue;
            const auto key = std::pair{parts->kind, parts->index};
            // The bound refuses new channels only; those already in the map still get their
            // remaining attributes.
            if (!sensors.contains(key) && sensors.size() >= kMaxSensors) continue;
            HwmonSensor& sensor = sensors[key];
            sensor.kind = std::string(kKinds[parts->kind]);
            sensor.index = parts->index;
            const std::optional<std::string> value = machine.readAttribute(folder + name);
            if (parts->attribute == "label") {
                if (value && !value->empty()) sensor.label = value;
            } else if (parts->attribute == "input") {
                sensor.input = parseNumber(value);
            } else if (parts->attribute == "min") {
                sensor.min = parseNumber(value);
            } else if (parts->attribute == "max") {
                sensor.max = parseNumber(value);
            } else if (parts->attribute == "lcrit") {
                sensor.lowCritical = parseNumber(value);
            } else if (parts->attribute == "crit") {
                sensor.critical = parseNumber(value);
            } else if (parts->attribute == "crit_alarm") {
                // An alarm that cannot be read or parsed counts as not raised.
                sensor.criticalAlarm = parseNumber(value).value_or(0) != 0;
            }
        }
        for (auto& [key, sensor] : sensors)
            if (sensor.input) chip.sensors.push_back(std::move(sensor));  // a channel without a reading is no sensor
        if (!chip.sensors.empty()) chips.push_back(std::move(chip));
    }
    return chips;
}

}  // namespace rg
