// The memory reporter: one "global_name" item for the machine's memory (its
// total, error correction, slot counts and maximum capacity) holding one item
// per memory slot that the SMBIOS tables list, in their order: locator, size
// (or "empty"), type, speed, manufacturer, part and serial number, and more.
// Without the tables, the one item carries the kernel's total from
// /proc/meminfo.
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportText.h>
#include <RGSupport/Smbios.h>

#include "../Shared/SysfsFacts.h"

#include <cstdio>
#include <optional>
#include <string>

namespace {

namespace smbios = rg::smbios;

// The error-correction value keys of the string tables.
std::optional<std::string> eccKey(std::optional<std::uint8_t> code) {
    // A missing code and one outside the list both give nullopt, so the caller can go on to the
    // next array instead of reporting an unusable state.
    if (!code) return std::nullopt;
    switch (*code) {
    case 0x01: return "ecc_other";
    case 0x03: return "ecc_none";
    case 0x04: return "ecc_parity";
    case 0x05: return "ecc_single_bit";
    case 0x06: return "ecc_multi_bit";
    case 0x07: return "ecc_crc";
    default: return std::nullopt;  // unknown
    }
}

// "1.2 V" from millivolts.
std::string voltageText(unsigned millivolts) {
    // Three decimals keep whole millivolts, then trailing zeros go: 1350 gives "1.350" and ends as
    // "1.35 V".
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", millivolts / 1000.0);
    std::string volts = text;
    while (volts.back() == '0') volts.pop_back();
    // Trimming stops at the point at the latest, so 1000 turns from "1.000" into "1." and needs
    // its zero back to read "1.0 V".
    if (volts.back() == '.') volts += '0';
    return volts + " V";
}

class MemoryReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const smbios::Facts& dmi = smbios::systemFacts();
        if (dmi.memoryDevices.empty() && smbios::tablesDenied(rg::PathContext::system()))
            noteNeedsRoot(dictionary, "memory modules");
        rg::PlistValue overview = rg::PlistValue::dictionary();
        overview.set(rg::keys::kName, rg::PlistValue::string("global_name"));

        rg::PlistValue slots = rg::PlistValue::array();
        std::size_t used = 0;
        for (const smbios::MemoryDevice& device : dmi.memoryDevices) {
            slots.append(slotItem(device, slots.size()));
            used += device.installed ? 1 : 0;
        }

        // What is installed, and the kernel's usable part of it (exact: less than what is installed).
        if (const std::optional<std::uint64_t> installed = smbios::installedMemoryBytes(dmi))
            overview.set("memory_total", rg::PlistValue::string(smbios::memorySizeText(*installed)));
        if (std::optional<std::string> meminfo = rg::PathContext::system().readFile("/proc/meminfo"))
            if (const std::optional<std::uint64_t> total = rg::sysfs::memTotalBytes(*meminfo))
                overview.set("memory_total_usable", rg::PlistValue::unsignedInteger(*total));

        // The arrays of system memory: error correction and capacity.
        std::optional<std::string> ecc;
        std::uint64_t capacity = 0;
        for (const smbios::MemoryArray& array : dmi.memoryArrays) {
            if (array.use && *array.use != 0x03) continue;
            if (!ecc) ecc = eccKey(array.errorCorrectionCode);
            if (array.maximumCapacityBytes) capacity += *array.maximumCapacityBytes;
        }
        if (ecc) overview.set("global_ecc_state", rg::PlistValue::string(*ecc));
        if (capacity > 0)
            overview.set("memory_maximum_capacity", rg::PlistValue::string(smbios::memorySizeText(capacity)));
        if (slots.size() > 0) {
            overview.set("memory_slots", rg::PlistValue::integer(static_cast<std::int64_t>(slots.size())));
            overview.set("memory_slots_used", rg::PlistValue::integer(static_cast<std::int64_t>(used)));
            overview.set(rg::keys::kItems, slots);
        }

        dictionary.get(rg::keys::kItems).append(overview);
        return dictionary;
    }

private:
    static rg::PlistValue slotItem(const smbios::MemoryDevice& device, std::size_t index) {
        rg::PlistValue slot = rg::PlistValue::dictionary();
        auto put = [&slot](std::string_view key, const std::optional<std::string>& value) {
            if (value && !value->empty()) slot.set(key, rg::PlistValue::string(*value));
        };
        // The machine's own texts: stored as written, and shown so ("_isLiteral" in the properties file).
        const auto& putLiteral = put;
        std::optional<std::string> name = smbios::meaningful(device.locator);
        if (!name) name = smbios::meaningful(device.bankLocator);
        if (!name) name = "Slot " + std::to_string(index + 1);
        slot.set(rg::keys::kName, rg::PlistValue::string(*name));
        if (smbios::meaningful(device.locator)) putLiteral("dimm_bank", smbios::meaningful(device.bankLocator));

        if (!device.installed) {
            slot.set("dimm_size", rg::PlistValue::string("empty"));
            return slot;
        }
        if (device.sizeBytes) put("dimm_size", smbios::memorySizeText(*device.sizeBytes));
        if (device.type && *device.type != "Unknown") put("dimm_type", device.type);
        if (device.typeDetail && *device.typeDetail != "None" && *device.typeDetail != "Unknown")
            put("dimm_type_detail", device.typeDetail);
        if (device.formFactor && *device.formFactor != "Unknown") put("dimm_form_factor", device.formFactor);
        if (device.speedMTs) put("dimm_speed", std::to_string(*device.speedMTs) + " MT/s");
        if (device.configuredSpeedMTs)
            put("dimm_configured_speed", std::to_string(*device.configuredSpeedMTs) + " MT/s");
        putLiteral("dimm_manufacturer", smbios::meaningful(device.manufacturer));
        putLiteral("dimm_part_number", smbios::meaningful(device.partNumber));
        putLiteral("dimm_serial_number", smbios::meaningful(device.serialNumber));
        if (device.rank) slot.set("dimm_rank", rg::PlistValue::integer(*device.rank));
        if (device.configuredMillivolts) put("dimm_voltage", voltageText(*device.configuredMillivolts));
        return slot;
    }
};

}  // namespace

RG_REPORTER_CLASS(MemoryReporter)
