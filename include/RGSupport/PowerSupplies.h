// The power supplies that the kernel lists in /sys/class/power_supply
// (batteries, AC adapters, USB ports, UPSs), read through a path context.
// Each supply's uevent file gives all its facts in one read; the single
// attribute files stand in only where a kernel writes no uevent, or one
// without the type.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

struct PowerSupply {
    std::string name;  // "BAT0", "AC"
    // The kernel's properties by attribute name ("status", "energy_full"),
    // values as written (energies in µWh, charges in µAh, volts in µV).
    std::map<std::string, std::string, std::less<>> properties;

    std::optional<std::string> text(std::string_view key) const {
        const auto found = properties.find(key);
        if (found == properties.end() || found->second.empty()) return std::nullopt;
        return found->second;
    }
    // A property that is a whole number (negative currents included).
    std::optional<std::int64_t> number(std::string_view key) const {
        const std::optional<std::string> value = text(key);
        if (!value) return std::nullopt;
        std::int64_t result = 0;
        const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), result);
        if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
        return result;
    }
    bool isBattery() const { return text("type") == "Battery"; }
};

// The properties of one uevent text ("POWER_SUPPLY_STATUS=Charging" lines),
// keyed as the attribute files are named ("status").
RG_EXPORT std::map<std::string, std::string, std::less<>> parsePowerSupplyUevent(std::string_view uevent);

// Every supply with at least one fact, in name order.
RG_EXPORT std::vector<PowerSupply> listPowerSupplies(const PathContext& machine);

}  // namespace rg
