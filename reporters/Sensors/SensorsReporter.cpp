// The sensors reporter: one item per hardware monitoring chip (its driver's
// name, and the device it watches), holding one item per channel: the
// reading with its unit, and the limits the chip knows (low, high, critical).
// A reading past its critical limit, or one the chip itself flags, is stored
// under its own warning identifier.
#include <RGSupport/Hwmon.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include "../Shared/SysfsFacts.h"

#include <optional>
#include <string>

namespace {

using rg::sysfs::decimalText;

// How a kind's kernel unit becomes the shown one.
struct Unit {
    std::string_view kind, key, suffix;
    double divisor;
    int decimals;
};
constexpr Unit kUnits[] = {
    {"temp", "temperature", " °C", 1000.0, 1},  // millidegrees
    {"fan", "fan", " RPM", 1.0, 0},
    {"in", "voltage", " V", 1000.0, 3},          // millivolts
    {"curr", "current", " A", 1000.0, 3},        // milliamperes
    {"power", "power", " W", 1e6, 2},            // microwatts
    {"humidity", "humidity", " %", 1000.0, 1},   // milli-percent
};

const Unit* unitOf(std::string_view kind) {
    for (const Unit& unit : kUnits)
        if (unit.kind == kind) return &unit;
    return nullptr;
}

// Drivers write 0 for a limit that is not set.
std::optional<std::int64_t> limit(const std::optional<std::int64_t>& value) {
    if (!value || *value == 0) return std::nullopt;
    return value;
}

class SensorsReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const rg::HwmonChip& chip : rg::listHwmonChips(rg::PathContext::system())) {
            rg::PlistValue item = rg::PlistValue::dictionary();
            item.set(rg::keys::kName, rg::PlistValue::string(chip.name.value_or(chip.folder)));
            // The machine's own texts: stored as written ("_isLiteral" in the properties file).
            if (chip.device) item.set("sensors_device", rg::PlistValue::string(*chip.device));
            rg::PlistValue channels = rg::PlistValue::array();
            for (const rg::HwmonSensor& sensor : chip.sensors)
                if (const Unit* unit = unitOf(sensor.kind)) channels.append(sensorItem(sensor, *unit));
            if (channels.size() == 0) continue;
            item.set(rg::keys::kItems, channels);
            items.append(item);
        }
        return dictionary;
    }

private:
    static rg::PlistValue sensorItem(const rg::HwmonSensor& sensor, const Unit& unit) {
        rg::PlistValue item = rg::PlistValue::dictionary();
        item.set(rg::keys::kName,
                 rg::PlistValue::string(sensor.label.value_or(sensor.kind + std::to_string(sensor.index))));
        auto text = [&unit](std::int64_t value) {
            return decimalText(static_cast<double>(value) / unit.divisor, unit.decimals) + std::string(unit.suffix);
        };
        item.set("sensor_kind", rg::PlistValue::string(std::string(unit.key)));
        const std::optional<std::int64_t> low = limit(sensor.min), high = limit(sensor.max);
        const std::optional<std::int64_t> lowCritical = limit(sensor.lowCritical), critical = limit(sensor.critical);
        const std::int64_t value = *sensor.input;
        const bool pastCritical = sensor.criticalAlarm || (critical && value >= *critical) ||
                                  (lowCritical && value <= *lowCritical);
        item.set(pastCritical ? "sensor_value_critical" : "sensor_value", rg::PlistValue::string(text(value)));
        if (low) item.set("sensor_low", rg::PlistValue::string(text(*low)));
        if (high) item.set("sensor_high", rg::PlistValue::string(text(*high)));
        if (lowCritical) item.set("sensor_low_critical", rg::PlistValue::string(text(*lowCritical)));
        if (critical) item.set("sensor_critical", rg::PlistValue::string(text(*critical)));
        return item;
    }
};

}  // namespace

RG_REPORTER_CLASS(SensorsReporter)
