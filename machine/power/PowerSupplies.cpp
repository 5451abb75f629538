// Power supplies from sysfs. One uevent read per supply; a supply folder
// without one (an old or unusual driver) is read attribute by attribute.
#include <RGSupport/PowerSupplies.h>

#include <array>
#include <cctype>

namespace rg {

namespace {

// Ends in a slash so that a supply's name can be appended directly.
constexpr std::string_view kClass = "/sys/class/power_supply/";
constexpr std::size_t kMaxUevent = 64u << 10;

// What the reporters show, read one file each where there is no uevent.
constexpr std::array<std::string_view, 26> kAttributes = {
    "type", "status", "present", "online", "scope", "technology", "capacity", "capacity_level",
    "cycle_count", "energy_now", "energy_full", "energy_full_design", "charge_now", "charge_full",
    "charge_full_design", "voltage_now", "voltage_min_design", "power_now", "current_now",
    "time_to_empty_now", "time_to_empty_avg", "time_to_full_now", "time_to_full_avg", "manufacturer",
    "model_name", "serial_number",
};

// The casts matter: std::isspace is undefined for negative char values, which bytes above 0x7F can
// be. Text of whitespace alone becomes empty.
std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    return std::string(text);
}

}  // namespace

// Strips the prefix and lowercases the rest, so "POWER_SUPPLY_ENERGY_NOW=41000000" is stored as
// energy_now. These keys match the attribute file names, which gives listPowerSupplies the same
// keys whichever way it reads a supply. The last of two equal keys wins.
std::map<std::string, std::string, std::less<>> parsePowerSupplyUevent(std::string_view uevent) {
    std::map<std::string, std::string, std::less<>> properties;
    constexpr std::string_view kPrefix = "POWER_SUPPLY_";
    while (!uevent.empty()) {
        // npos is the largest size_t, so the minimum turns a missing newline into the end of the
        // text.
        const std::size_t end = std::min(uevent.find('\n'), uevent.size());
        const std::string_view line = uevent.substr(0, end);
        // Clamped because removing more than the view holds is undefined, as end + 1 would on a
        // last line without a newline.
        uevent.remove_prefix(std::min(end + 1, uevent.size()));
        const std::size_t equals = line.find('=');
        // The prefix holds no '=', so once it matches, equals cannot lie inside it and the
        // subtraction below cannot wrap. Equality means an empty key.
        if (!line.starts_with(kPrefix) || equals == std::string_view::npos || equals == kPrefix.size()) continue;
        std::string key(line.substr(kPrefix.size(), equals - kPrefix.size()));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == "name") continue;  // the folder's name is the supply's
        properties.insert_or_assign(std::move(key), trimmed(line.substr(equals + 1)));
    }
    return properties;
}

// A readable uevent, even an empty one, settles the path: only the type may then come from its own
// file. The attribute list is used only when the uevent cannot be read.
std::vector<PowerSupply> listPowerSupplies(const PathContext& machine) {
    std::vector<PowerSupply> supplies;
    for (const std::string& name : machine.listDirectory(kClass)) {
        const std::string folder = std::string(kClass) + name + "/";
        PowerSupply supply{name, {}};
        if (const std::optional<std::string> uevent = machine.readFile(folder + "uevent", kMaxUevent)) {
            supply.properties = parsePowerSupplyUevent(*uevent);
            // Kernels before 5.x leave the type out of the uevent.
            if (!supply.properties.contains("type"))
                if (std::optional<std::string> type = machine.readAttribute(folder + "type"))
                    supply.properties.emplace("type", trimmed(*type));
        } else {
            for (std::string_view attribute : kAttributes)
                if (std::optional<std::string> value = machine.readAttribute(folder + std::string(attribute)))
                    supply.properties.emplace(std::string(attribute), trimmed(*value));
        }
        // A folder that yielded no property at all is left out of the result.
        if (!supply.properties.empty()) supplies.push_back(std::move(supply));
    }
    return supplies;
}

}  // namespace rg
