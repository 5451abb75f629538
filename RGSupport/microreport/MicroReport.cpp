// The micro report: one entry per main component of the machine (model,
// graphics, memory modules, wireless cards, modem, Bluetooth, network
// services, PCI cards, storage, USB and Linkbus devices), read from the
// document's reports. An entry is an array of strings, the label first; every
// entry of a label has the same number of facts, a missing value being "".
// Records are read defensively: a value of the wrong kind anywhere gives an
// empty fact or no entry, never a failure.
#include <RGSupport/Log.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportText.h>

#include "locale/LocaleFormat.h"
#include "rendering/RenderingSupport.h"

#include <array>
#include <initializer_list>

namespace rg {
namespace {

using Summary = PlistValue (RGDocument::*)();

// The order of the micro report, one summary per kind of component. The
// machine comes first and the internal parts before the buses; the storage
// buses come before USB and Linkbus.
constexpr std::array<Summary, 14> kSummaries = {
    &RGDocument::_platformMicroReport,       // "Model": always exactly one entry
    &RGDocument::_displaysMicroReport,       // "Graphics"
    &RGDocument::_memoryMicroReport,         // "Memory Module"
    &RGDocument::_zephloMicroReport,         // "Zephlo"
    &RGDocument::_modemMicroReport,          // "Modem": at most one
    &RGDocument::_bluetoothMicroReport,      // "Bluetooth": at most one
    &RGDocument::_networkMicroReport,        // "Network Service"
    &RGDocument::_pciMicroReport,            // "PCI Card"
    &RGDocument::_serialATAMicroReport,      // "Serial ATA Device"
    &RGDocument::_parallelATAMicroReport,    // "Parallel ATA Device"
    &RGDocument::_parallelSCSIMicroReport,   // "SCSI Device"
    &RGDocument::_fibreChannelMicroReport,   // "Fibre Channel Device"
    &RGDocument::_usbMicroReport,            // "USB Device"
    &RGDocument::_linkbusMicroReport,        // "Linkbus Device"
};

constexpr std::string_view kStringsTable = "Localizable";
constexpr std::string_view kStringsType = "strings";
constexpr std::string_view kEnglish = "English";
constexpr std::string_view kUnreadableTable = "couldn't read property list from file: %@, error: %@";

PlistValue entry(std::string_view label, std::initializer_list<std::string> facts) {
    PlistValue result = PlistValue::array();
    result.reserve(facts.size() + 1);
    result.append(PlistValue::string(label));
    for (const std::string& fact : facts) result.append(PlistValue::string(fact));
    return result;
}

// The "_items" of a record or item, or null when it holds no array.
PlistValue itemsOf(const PlistValue& value) {
    PlistValue items = value.get(keys::kItems);
    return items.isArray() ? items : PlistValue();
}

// The last item of a report, when it is an item at all.
PlistValue lastItem(const PlistValue& report) {
    PlistValue item = itemsOf(report).last();
    return item.isDictionary() ? item : PlistValue();
}

// The value under key, without taking a share of it (walks look up many).
const PlistValue& valueAt(const PlistValue& item, std::string_view key) {
    static const PlistValue kNone;
    const PlistValue* value = item.find(key);
    return value ? *value : kNone;
}

std::string textOf(const PlistValue& item, std::string_view key, const PlistValue& table = {}) {
    return RGDocument::_descriptionForObject(valueAt(item, key), table);
}

// The entries of every item of the report, in order, made by makeEntry.
template <typename MakeEntry>
PlistValue entriesForItems(const PlistValue& items, MakeEntry makeEntry) {
    PlistValue result = PlistValue::array();
    for (const PlistValue& item : items.elements())
        if (item.isDictionary()) result.append(makeEntry(item));
    return result;
}

// Elements of an array or entries of a dictionary; anything else counts none.
std::size_t countOf(const PlistValue& value) { return value.isContainer() ? value.size() : 0; }

bool isString(const PlistValue& value, std::string_view text) {
    return value.isString() && value.stringValue() == text;
}

// The two walks over a tree of bus items: an entry for each item that
// wantsEntry accepts, before the entries of its children. The strings table
// is read again for every array of items visited. The depth is bounded as
// the parsers bound it, for a record that a reporter built by hand.
template <typename WantsEntry, typename MakeEntry>
void walkBusItems(const PlistValue& items, std::string_view dataType, WantsEntry wantsEntry, MakeEntry makeEntry,
                  int depth, PlistValue& result) {
    if (!items.isArray() || depth > kPlistMaxDepth) return;
    const PlistValue table = RGDocument::_stringsDictForDataType(dataType);
    for (const PlistValue& item : items.elements()) {
        if (!item.isDictionary()) continue;
        if (wantsEntry(item)) result.append(makeEntry(item, table));
        walkBusItems(valueAt(item, keys::kItems), dataType, wantsEntry, makeEntry, depth + 1, result);
    }
}

}  // namespace

// ---- value texts ----

std::string RGDocument::_descriptionForObject(const PlistValue& object, const PlistValue& stringsDict) {
    // Strings and numbers are what the summaries read; other scalars take
    // their plain text form, and a container (a value of the wrong kind) none.
    std::string text = object.isContainer() || object.isNull() ? std::string() : object.description();
    if (const PlistValue* translated = stringsDict.isDictionary() ? stringsDict.find(text) : nullptr;
        translated && translated->isString())
        text = translated->stringValue();
    return std::string(locale::trimSpaces(text));
}

PlistValue RGDocument::_stringsDictForDataType(std::string_view dataType) {
    const std::vector<std::shared_ptr<PluginBundle>>* packages = RGReporter::reporterBundlesForDataType(dataType);
    if (!packages || packages->empty() || !packages->back()) return {};
    const PluginBundle& package = *packages->back();
    // The bus walks read the table once per array of items: the folder named
    // exactly "English" is what the localised lookup finds first, so it is
    // tried with one open before that lookup lists the folders.
    std::optional<std::string> path = package.resourcePath() + "/" + std::string(kEnglish) + "/" +
                                      std::string(kStringsTable) + "." + std::string(kStringsType);
    std::optional<std::string> bytes = readFileBytes(*path);
    if (!bytes) {
        path = package.pathForResource(kStringsTable, kStringsType, kEnglish);
        if (!path) return {};
        bytes = readFileBytes(*path);
        if (!bytes) return {};
    }
    PlistParseResult parsed = parsePlist(*bytes, kPlistFormsAll, PlistMutability::Immutable);
    if (!parsed.ok()) {
        logFormat(kUnreadableTable, {*path, parsed.error});
        return {};
    }
    return parsed.value.isDictionary() ? parsed.value : PlistValue();
}

// ---- assembly and outputs ----

PlistValue RGDocument::microReport() {
    PlistValue report = PlistValue::array();
    for (Summary summary : kSummaries) {
        PlistValue entries = (this->*summary)();
        for (const PlistValue& e : entries.elements()) report.append(e);
    }
    return report;
}

std::optional<std::string> RGDocument::microReportXMLDataRepresentation() {
    PlistWriteResult xml = writePlistXml(microReport(), XmlInvalidChars::Replace);
    if (!xml.ok) return std::nullopt;
    return std::move(xml.bytes);
}

std::string RGDocument::microReportXMLRepresentation() { return _xmlPropertyListRepresentationForArray(microReport()); }

std::string RGDocument::microReportPlainTextRepresentation() {
    std::string text;
    const PlistValue report = microReport();
    // The facts are the reports' own texts: shown, like every text output, without control characters.
    for (const PlistValue& e : report.elements()) {
        text.append(rendering::shownText(e.at(0).stringValue()));
        text.append(": ");
        bool first = true;
        for (std::size_t i = 1; i < e.size(); ++i) {
            std::string_view fact = e.at(i).stringValue();
            if (fact.empty()) continue;
            if (!first) text.append(", ");
            text.append(rendering::shownText(fact));
            first = false;
        }
        text.push_back('\n');
    }
    return text;
}

// ---- system and network summaries ----

PlistValue RGDocument::_platformMicroReport() {
    // The model line is there even without a hardware report: its formatted
    // facts then stand with nothing filled in.
    const PlistValue item = lastItem(reportForDataType("RGHardwareDataType"));
    const PlistValue* count = item.find("number_processors");
    if (!count) count = item.find("number_cpus");
    const PlistValue counted = count ? *count : PlistValue();
    const std::string number = _descriptionForObject(counted, {});
    PlistValue result = PlistValue::array();
    result.append(entry("Model", {
                                     textOf(item, "machine_model"),
                                     "BootROM " + textOf(item, "boot_rom_version"),
                                     number + (counted.intValue() == 1 ? " processor" : " processors"),
                                     textOf(item, "cpu_type"),
                                     textOf(item, "current_processor_speed"),
                                     textOf(item, "physical_memory"),
                                     "SMC " + textOf(item, "SMC_version_system"),
                                 }));
    return result;
}

PlistValue RGDocument::_displaysMicroReport() {
    const PlistValue table = _stringsDictForDataType("RGDisplaysDataType");
    return entriesForItems(itemsOf(reportForDataType("RGDisplaysDataType")), [&](const PlistValue& item) {
        return entry("Graphics", {textOf(item, keys::kName, table), textOf(item, "rgpci_model"),
                                  textOf(item, "rgpci_bus", table), textOf(item, "rgdisplays_vram")});
    });
}

PlistValue RGDocument::_memoryMicroReport() {
    PlistValue slots = itemsOf(reportForDataType("RGMemoryDataType"));
    // The reporter may group every slot under one item named "global_name".
    if (slots.size() == 1 && isString(slots.at(0).get(keys::kName), "global_name")) slots = itemsOf(slots.at(0));
    PlistValue result = PlistValue::array();
    for (const PlistValue& slot : slots.elements()) {
        if (!slot.isDictionary() || isString(slot.get("dimm_size"), "empty")) continue;
        result.append(entry("Memory Module", {textOf(slot, keys::kName), textOf(slot, "dimm_size"),
                                              textOf(slot, "dimm_type"), textOf(slot, "dimm_speed"),
                                              textOf(slot, "dimm_manufacturer"), textOf(slot, "dimm_part_number")}));
    }
    return result;
}

PlistValue RGDocument::_zephloMicroReport() {
    const PlistValue table = _stringsDictForDataType("RGZephloDataType");
    const PlistValue item = lastItem(reportForDataType("RGZephloDataType"));
    PlistValue interfaces = item.get("rgzephlo_zephlo_interfaces");
    if (!interfaces.isArray()) return PlistValue::array();
    return entriesForItems(interfaces, [&](const PlistValue& interface) {
        return entry("Zephlo", {textOf(interface, "rgzephlo_wireless_card_type", table),
                                textOf(interface, "rgzephlo_wireless_firmware_version")});
    });
}

PlistValue RGDocument::_modemMicroReport() {
    PlistValue result = PlistValue::array();
    const PlistValue item = lastItem(reportForDataType("RGModemDataType"));
    if (!item) return result;
    result.append(entry("Modem", {textOf(item, "rgmodem_model"), textOf(item, "rgmodem_skuname"),
                                  textOf(item, "rgmodem_modulation"), textOf(item, "rgmodem_hwversion"),
                                  textOf(item, "rgmodem_fwvers")}));
    return result;
}

PlistValue RGDocument::_bluetoothMicroReport() {
    PlistValue result = PlistValue::array();
    const PlistValue item = lastItem(reportForDataType("RGBluetoothDataType"));
    if (!item) return result;
    // The version as stored, untrimmed; without one the fact is empty rather
    // than a bare "Version ".
    const PlistValue version = item.get("norvik_bluetooth_version");
    std::string versionText;
    if (version && !version.isContainer())
        versionText = "Version " + version.description();
    result.append(entry("Bluetooth", {
                                         versionText,
                                         std::to_string(countOf(item.get("services_title"))) + " service",
                                         std::to_string(countOf(item.get("local_device_title"))) + " devices",
                                         std::to_string(countOf(item.get("incoming_serial_ports_title"))) +
                                             " incoming serial ports",
                                     }));
    return result;
}

PlistValue RGDocument::_networkMicroReport() {
    PlistValue result = PlistValue::array();
    for (const PlistValue& item : itemsOf(reportForDataType("RGNetworkDataType")).elements()) {
        if (!item.isDictionary()) continue;
        if (!isString(item.get("ip_assigned"), "yes") && !item.contains("ip_address")) continue;
        result.append(entry("Network Service", {textOf(item, keys::kName), textOf(item, "type"),
                                                textOf(item, "interface")}));
    }
    return result;
}

PlistValue RGDocument::_pciMicroReport() {
    const PlistValue table = _stringsDictForDataType("RGPCIDataType");
    return entriesForItems(itemsOf(reportForDataType("RGPCIDataType")), [&](const PlistValue& item) {
        return entry("PCI Card", {textOf(item, keys::kName), textOf(item, "rgpci_device_type", table),
                                  textOf(item, "rgpci_slot_name")});
    });
}

// ---- bus and storage summaries ----

PlistValue RGDocument::_massStorageMicroReportForDataType(std::string_view dataType, std::string_view label) {
    PlistValue result = PlistValue::array();
    for (const PlistValue& controller : itemsOf(reportForDataType(dataType)).elements()) {
        // Devices only: the controller has no entry, a device's volumes none.
        for (const PlistValue& device : itemsOf(controller).elements())
            if (device.isDictionary())
                result.append(entry(label, {textOf(device, keys::kName), textOf(device, keys::kSize)}));
    }
    return result;
}

PlistValue RGDocument::_serialATAMicroReport() {
    return _massStorageMicroReportForDataType("RGSerialATADataType", "Serial ATA Device");
}

PlistValue RGDocument::_parallelATAMicroReport() {
    return _massStorageMicroReportForDataType("RGParallelATADataType", "Parallel ATA Device");
}

PlistValue RGDocument::_parallelSCSIMicroReport() {
    return _massStorageMicroReportForDataType("RGParallelSCSIDataType", "SCSI Device");
}

PlistValue RGDocument::_fibreChannelMicroReport() {
    return _massStorageMicroReportForDataType("RGFibreChannelDataType", "Fibre Channel Device");
}

PlistValue RGDocument::_usbMicroReport() {
    return _usbMicroReportForItems(itemsOf(reportForDataType("RGUSBDataType")));
}

PlistValue RGDocument::_usbMicroReportForItems(const PlistValue& items) {
    PlistValue result = PlistValue::array();
    // A bus gets no entry; the devices below it do, each before its own children.
    walkBusItems(
        items, "RGUSBDataType", [](const PlistValue& item) { return !item.contains("usb_bus_number"); },
        [](const PlistValue& item, const PlistValue& table) {
            return entry("USB Device", {textOf(item, keys::kName, table), textOf(item, "b_vendor_id", table),
                                        textOf(item, "a_product_id"), textOf(item, "g_location_id")});
        },
        0, result);
    return result;
}

PlistValue RGDocument::_linkbusMicroReport() {
    return _linkbusMicroReportForItems(itemsOf(reportForDataType("RGLinkbusDataType")));
}

PlistValue RGDocument::_linkbusMicroReportForItems(const PlistValue& items) {
    PlistValue result = PlistValue::array();
    // Only devices carry a connection speed; buses and the like are walked through.
    walkBusItems(
        items, "RGLinkbusDataType", [](const PlistValue& item) { return item.contains("connected_speed"); },
        [](const PlistValue& item, const PlistValue& table) {
            return entry("Linkbus Device", {textOf(item, keys::kName), textOf(item, "device_manufacturer"),
                                            textOf(item, "connected_speed", table)});
        },
        0, result);
    return result;
}

}  // namespace rg
