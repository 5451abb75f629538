// The power reporter: one item per power supply that the kernel lists, the
// batteries first. A battery tells its state of charge, health (its full
// charge against its design capacity; below 80 % a warning), cycle count,
// status, capacities, voltage, power draw, the kernel's time to empty or to
// full, and its maker, model, technology and serial number. An adapter or a
// USB port tells its type and whether it is online.
#include <RGSupport/PathContext.h>
#include <RGSupport/PowerSupplies.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include "../Shared/SysfsFacts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

namespace {

using rg::sysfs::decimalText;

// Health below this share of the design capacity is a worn battery.
constexpr double kHealthWarningPercent = 80.0;

// "2 h 15 min" from seconds.
std::string durationText(std::int64_t seconds) {
    const std::int64_t minutes = (seconds + 30) / 60;
    if (minutes < 60) return std::to_string(minutes) + " min";
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

// A positive micro-unit count of the kernel (µWh, µAh, µV, µW), bounded so
// that no hostile figure overflows what follows.
std::optional<double> micro(const rg::PowerSupply& supply, std::string_view key) {
    const std::optional<std::int64_t> value = supply.number(key);
    if (!value || *value <= 0 || *value > (std::int64_t{1} << 50)) return std::nullopt;
    return static_cast<double>(*value) / 1e6;
}

class PowerReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        std::vector<rg::PowerSupply> supplies = rg::listPowerSupplies(rg::PathContext::system());
        std::stable_partition(supplies.begin(), supplies.end(),
                              [](const rg::PowerSupply& supply) { return supply.isBattery(); });
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const rg::PowerSupply& supply : supplies) items.append(supplyItem(supply));
        return dictionary;
    }

private:
    static rg::PlistValue supplyItem(const rg::PowerSupply& supply) {
        rg::PlistValue item = rg::PlistValue::dictionary();
        item.set(rg::keys::kName, rg::PlistValue::string(supply.name));
        auto put = [&item](std::string_view key, const std::optional<std::string>& value) {
            if (value && !value->empty()) item.set(key, rg::PlistValue::string(*value));
        };
        // The machine's own texts: stored as written, and shown so ("_isLiteral" in the properties file).
        const auto& putLiteral = put;
        // The kernel's words ("Battery", "Discharging", "Li-ion") are the values; the tables translate them.
        put("power_supply_type", supply.text("type"));
        if (!supply.isBattery()) {
            if (const std::optional<std::int64_t> online = supply.number("online"))
                put("power_supply_online", *online != 0 ? "yes" : "no");
            putLiteral("power_supply_manufacturer", supply.text("manufacturer"));
            putLiteral("power_supply_model", supply.text("model_name"));
            return item;
        }
        if (supply.number("present") == 0) {
            put("battery_present", "no");
            return item;
        }
        put("battery_status", supply.text("status"));
        if (const std::optional<std::int64_t> percent = supply.number("capacity"); percent && *percent >= 0 && *percent <= 100)
            put("battery_charge", std::to_string(*percent) + " %");
        put("battery_capacity_level", supply.text("capacity_level"));

        // Energies in µWh, or charges in µAh where the gauge counts charge.
        const bool energy = supply.text("energy_full").has_value() || supply.text("energy_full_design").has_value();
        const std::string kind = energy ? "energy" : "charge";
        const std::optional<double> full = micro(supply, kind + "_full");
        const std::optional<double> design = micro(supply, kind + "_full_design");
        auto capacityText = [energy](double amount) {
            return energy ? decimalText(amount, 2) + " Wh" : decimalText(amount * 1000.0, 0) + " mAh";
        };
        if (full && design) {
            const double health = *full / *design * 100.0;
            put(health < kHealthWarningPercent ? "battery_health_low" : "battery_health",
                decimalText(std::floor(health + 0.5), 0) + " %");
        }
        if (full) put("battery_full_charge_capacity", capacityText(*full));
        if (design) put("battery_design_capacity", capacityText(*design));
        if (const std::optional<std::int64_t> cycles = supply.number("cycle_count"); cycles && *cycles >= 0)
            item.set("battery_cycle_count", rg::PlistValue::integer(*cycles));

        if (const std::optional<double> volts = micro(supply, "voltage_now")) put("battery_voltage", decimalText(*volts, 2) + " V");
        if (const std::optional<double> volts = micro(supply, "voltage_min_design"))
            put("battery_design_voltage", decimalText(*volts, 2) + " V");
        if (const std::optional<double> watts = micro(supply, "power_now")) put("battery_power", decimalText(*watts, 2) + " W");
        // Only what the kernel works out itself: its time to empty while discharging, to full while charging.
        for (const auto& [property, keys] : {std::pair{"battery_time_to_empty", std::pair{"time_to_empty_now", "time_to_empty_avg"}},
                                             std::pair{"battery_time_to_full", std::pair{"time_to_full_now", "time_to_full_avg"}}}) {
            std::optional<std::int64_t> seconds = supply.number(keys.first);
            if (!seconds || *seconds <= 0) seconds = supply.number(keys.second);
            if (seconds && *seconds > 0 && *seconds < 100 * 24 * 3600) put(property, durationText(*seconds));
        }

        putLiteral("battery_manufacturer", supply.text("manufacturer"));
        putLiteral("battery_model", supply.text("model_name"));
        putLiteral("battery_technology", supply.text("technology"));
        putLiteral("battery_serial_number", supply.text("serial_number"));
        return item;
    }
};

}  // namespace

RG_REPORTER_CLASS(PowerReporter)
