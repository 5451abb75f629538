// The hardware monitoring chips that the kernel lists in /sys/class/hwmon
// (temperatures, fans, voltages, currents, power, humidity), read through a
// path context: one listing per chip and one read per attribute that a
// report shows. Values stay in the kernel's units (millidegrees Celsius,
// RPM, millivolts, milliamperes, microwatts, milli-percent).
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rg {

struct HwmonSensor {
    std::string kind;  // "temp", "fan", "in", "curr", "power", "humidity"
    unsigned index = 0;  // the number in "temp1_input"
    std::optional<std::string> label;
    std::optional<std::int64_t> input, min, max, lowCritical, critical;
    bool criticalAlarm = false;  // the chip's own alarm for its critical limit
};

struct HwmonChip {
    std::string folder;                 // "hwmon0"
    std::optional<std::string> name;    // the driver's chip name, "coretemp"
    std::optional<std::string> device;  // the device it watches, "coretemp.0", "0000:45:00.0"
    std::vector<HwmonSensor> sensors;   // by kind (in the order above), then index
};

// Every chip, in the kernel's numbering order.
RG_EXPORT std::vector<HwmonChip> listHwmonChips(const PathContext& machine);

}  // namespace rg
