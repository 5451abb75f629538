// The micro report: value texts, golden reports of small documents opened by
// the report tool (one case per summary's edge cases), the XML form with
// hostile facts, the strings tables it translates with, and the micro report
// of the captured trees and corpora through the built reporters.
//
// The golden files under tests/expected/micro are written anew by running the
// tests with RG_UPDATE_EXPECTED=1 (then read the diff before committing).
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include "Corpora.h"
#include "DeviceReplay.h"
#include "FixturePackages.h"
#include "PeerTools.h"
#include "SmbiosDumps.h"
#include "TtarTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rg::PlistValue;

// ---- building records ----

PlistValue S(std::string_view text) { return PlistValue::string(text); }
// An integer leaf, kept apart from S() because the report must turn such a value into digits by
// itself: I(4) under number_cpus has to come out as "4 processors".
PlistValue I(std::int64_t value) { return PlistValue::integer(value); }

// Builds a dictionary by setting the pairs one by one in the order written, so nested calls read
// like the tree they make. D({}) gives an empty dictionary, which the Bluetooth cases use as a
// device that has nothing to show but still counts.
PlistValue D(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistValue dictionary = PlistValue::dictionary();
    for (const auto& [key, value] : entries) dictionary.set(key, value);
    return dictionary;
}

// Builds an array whose order is that of the arguments. Order matters to the tests, since several
// summaries take the last item only. Elements may be of any kind, and A({}) is an empty array, as
// used for a record without items.
PlistValue A(std::initializer_list<PlistValue> elements) {
    PlistValue array = PlistValue::array();
    for (const PlistValue& element : elements) array.append(element);
    return array;
}

// Wraps items as one record of a document, under the data type by which the summaries find it. The
// items are stored unchecked, so a string or a dictionary may stand where an array belongs; the
// case of wrong kinds relies on that. A value that tests false leaves the record without an
// "_items" key.
PlistValue record(std::string_view dataType, PlistValue items) {
    PlistValue r = D({{"_dataType", S(dataType)}, {"_parentDataType", S("RGRootDataType")}});
    if (items) r.set("_items", items);
    return r;
}

// ---- running the tool on a document ----

const std::string kTool = std::string(RG_BIN_DIR) + "/rigscan";

// What one run of the tool gave. Output and error text are kept apart so that a test can demand an
// exact report and, separately, that nothing was complained about. The status is -1 until a run
// fills it in.
struct MicroRun {
    int status = -1;
    std::string out, err;
};

// rigscan [-open the records as a document] arguments, with the reporter
// packages of folder (their tables only: an opened document gathers nothing).
MicroRun runOnDocument(const PlistValue& records, const std::vector<std::string>& arguments,
                       const std::string& folder = rgtest::fixtureFolder("micro"), bool binary = false) {
    // Holds the document and must outlive the run, so it is declared first and stays until the
    // function returns.
    rgtest::TempDir dir;
    const std::string document = dir.path() + "/machine.rgx";
    // The two writers are interchangeable for ordinary facts. Binary is needed when a fact holds
    // characters that XML cannot carry, such as U+0001.
    rg::PlistWriteResult written = binary ? rg::writePlistBinary(records) : rg::writePlistXml(records);
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and so cannot
    // be used in a function that returns one. The run goes on after a failure here.
    EXPECT_TRUE(written.ok) << written.error;
    rgtest::writeWholeFile(document, written.bytes);
    // Keeps the caller's environment out of the result: reporter tables come from the given folder
    // alone, and the language is fixed. LC_ALL outranks LANG and the single LC_ categories, so
    // those need no entry. The settings must be in place before the tool starts and hold until
    // this function returns.
    rgtest::ScopedEnv env({{"RIGSCAN_REPORTER_PATH", folder},
                           {"RIGSCAN_TOOL", std::nullopt},
                           {"RIGSCAN_SYSROOT", std::nullopt},
                           {"LANGUAGE", std::nullopt},
                           {"LC_ALL", "C"}});
    // The document is opened first and the test's own arguments follow, so a case lists only what
    // it is about, such as "-micro", "-xml".
    std::vector<std::string> all = {"-open", document};
    all.insert(all.end(), arguments.begin(), arguments.end());
    rgtest::CapturedRun run = rgtest::runCapturing(kTool, all, dir.path());
    return {run.status, std::move(run.out), std::move(run.err)};
}

// The number of facts of each label.
const std::map<std::string, std::size_t> kFactCounts = {
    {"Model", 7},          {"Graphics", 4},          {"Memory Module", 6},       {"Zephlo", 2},
    {"Modem", 5},          {"Bluetooth", 4},         {"Network Service", 3},     {"PCI Card", 3},
    {"Serial ATA Device", 2}, {"Parallel ATA Device", 2}, {"SCSI Device", 2}, {"Fibre Channel Device", 2},
    {"USB Device", 4},     {"Linkbus Device", 3},
};

// The XML form as entries; fails the test when it is not an array of
// arrays of strings with the fixed number of facts per label.
std::vector<std::vector<std::string>> entriesOfXml(const std::string& xml) {
    // Filled even when checks fail: the checks are EXPECTs, so the caller still gets the entries
    // that could be read and can show them in its own comparison.
    std::vector<std::vector<std::string>> entries;
    const rg::PlistParseResult parsed = rg::parsePlistXml(xml, rg::PlistMutability::Immutable);
    EXPECT_TRUE(parsed.ok()) << parsed.error << "\n" << xml;
    for (const PlistValue& e : parsed.value.elements()) {
        std::vector<std::string> strings;
        for (const PlistValue& s : e.elements()) {
            EXPECT_TRUE(s.isString());
            // Added even if the check above failed, so that the facts after it keep their
            // positions; the tests read facts by index.
            strings.emplace_back(s.stringValue());
        }
        EXPECT_FALSE(strings.empty());
        // The label is read from strings[0] next, which an empty entry does not have.
        if (strings.empty()) continue;
        auto count = kFactCounts.find(strings[0]);
        EXPECT_NE(count, kFactCounts.end()) << strings[0];
        // An unknown label has been reported already, but its iterator is the end of the map and
        // must not be dereferenced.
        if (count != kFactCounts.end()) {
            // The one extra string is the label itself: "Model" has 7 facts, so its entry must
            // hold 8 strings, empty ones included.
            EXPECT_EQ(strings.size(), count->second + 1) << strings[0];
        }
        entries.push_back(std::move(strings));
    }
    return entries;
}

// ---- value texts ----

TEST(MicroReportValues, TextsAreLookedUpUntrimmedThenTrimmedOfSpacesOnly) {
    // Each key serves a different lookup: one with spaces around it, a plain one, one whose value
    // is not a string, and one made of digits, which the integer 42 reaches only if its text is
    // formed before the lookup.
    const PlistValue table = D({{"  key ", S("  Shown Text\t")},
                                {"vendor", S("Vendor Inc.")},
                                {"count", I(3)},  // not a string: no entry
                                {"42", S("forty-two")}});
    // The order of steps under test is text, lookup, trim. "  key " matches the padded key, gives
    // "  Shown Text\t" and ends as "Shown Text"; "key" does not match it and stays "key". Trimming
    // takes tabs and Unicode spaces too, but no line breaks, so " two\nlines\n" loses just its
    // first character. Containers give an empty text and not an error.
    const struct {
        const char* what;
        PlistValue value;
        PlistValue table;
        std::string expected;
    } cases[] = {
        {"null", {}, table, ""},
        {"a string as itself", S("plain"), {}, "plain"},
        {"only spaces", S("   \t "), {}, ""},
        {"Unicode spaces (no-break, ideographic)", S("\u00a0\u3000Model\u2003"), {}, "Model"},
        {"line breaks stay", S(" two\nlines\n"), {}, "two\nlines\n"},
        {"a translated key", S("vendor"), table, "Vendor Inc."},
        {"the untrimmed text is the key", S("  key "), table, "Shown Text"},
        {"a trimmed text is not looked up", S("key"), table, "key"},
        {"a padded text that is no key keeps its text", S(" vendor "), table, "vendor"},
        {"a value that is no string is no entry", S("count"), table, "count"},
        {"a table that is no dictionary", S("vendor"), A({S("vendor")}), "vendor"},
        {"an integer's digits, looked up", I(42), table, "forty-two"},
        {"a negative integer", I(-7), {}, "-7"},
        {"a real in its shortest form", PlistValue::real(2.5), {}, "2.5"},
        {"a boolean", PlistValue::boolean(true), {}, "1"},
        {"a container is no text", A({S("a")}), {}, ""},
        {"a dictionary is no text", D({{"a", S("b")}}), {}, ""},
        {"a version as stored", S("6.1"), {}, "6.1"},
        {"a word joiner before a word stays", S("\u2060abc"), {}, "\u2060abc"},
    };
    // EXPECT lets the remaining cases run after one fails, and the case's description tells which
    // one it was.
    for (const auto& c : cases)
        EXPECT_EQ(rg::RGDocument::_descriptionForObject(c.value, c.table), c.expected) << c.what;
}

// ---- golden micro reports of small documents ----

struct GoldenCase {
    // Put into the trace of both runs of the case, so a failure in the text form or the XML form
    // can be told apart from those of other cases.
    const char* what;
    // The whole document: an array of records, as the tool opens it.
    PlistValue records;
    std::string text;  // the whole plain text
};

// The cases differ in how deep a summary looks. Storage lists the devices directly under a
// controller, so a volume below "Disk 1" gives no line. USB and Linkbus go down through nested
// "_items", a hub before its children. A memory record is unwrapped only when "global_name" is its
// single item. The hardware, Zephlo, modem and Bluetooth summaries take the last item, and do not
// fall back to an earlier one when the last is of the wrong kind.
std::vector<GoldenCase> goldenCases() {
    // The model line of a document without hardware facts. Three facts have fixed words around
    // their value and so are never empty: "BootROM ", " processors" and "SMC ". Joined by ", "
    // they give a space before the first comma, two spaces after it and one at the end of the
    // line. These spaces are part of the expected text, and an editor that strips them breaks the
    // cases.
    const std::string noModel = "Model: BootROM ,  processors, SMC \n";
    // Some expected lines turn on small differences. A network service is listed when ip_assigned
    // is exactly "yes" or when ip_address is there at all, even empty: "wg0" appears, while "YES"
    // and a boolean true do not count. A slot whose size is "empty" is skipped, but one without a
    // size is kept. The Bluetooth version " 5.0 " goes untrimmed into its phrase and gives
    // "Version  5.0 ", unlike plain facts, which are trimmed. Plurals follow the number of
    // processors, and 0 is plural.
    return {
        {"a document without the hardware report still has its model line",
         A({record("RGSoftwareDataType", A({D({{"_name", S("os")}})}))}),
         noModel},
        {"the last hardware item, one processor, facts trimmed",
         A({record("RGHardwareDataType",
                   A({D({{"machine_model", S("Older")}}),
                      D({{"machine_model", S("  Rig 9000  ")},
                         {"boot_rom_version", S("1.20")},
                         {"number_processors", I(1)},
                         {"cpu_type", S("Quad-Core")},
                         {"current_processor_speed", S("2.4 GHz")},
                         {"physical_memory", S("16 GB")},
                         {"SMC_version_system", S("2.10")}})}))}),
         "Model: Rig 9000, BootROM 1.20, 1 processor, Quad-Core, 2.4 GHz, 16 GB, SMC 2.10\n"},
        {"two processors; a formatted fact with an empty value keeps its word",
         A({record("RGHardwareDataType", A({D({{"number_processors", I(2)}, {"boot_rom_version", S("   ")}})}))}),
         "Model: BootROM , 2 processors, SMC \n"},
        {"only the number of CPUs",
         A({record("RGHardwareDataType", A({D({{"number_cpus", I(4)}})}))}),
         "Model: BootROM , 4 processors, SMC \n"},
        {"the number of processors wins over the number of CPUs; a count as text",
         A({record("RGHardwareDataType", A({D({{"number_processors", S("1")}, {"number_cpus", I(8)}})}))}),
         "Model: BootROM , 1 processor, SMC \n"},
        {"zero processors are plural",
         A({record("RGHardwareDataType", A({S("not an item"), D({{"number_processors", I(0)}})}))}),
         "Model: BootROM , 0 processors, SMC \n"},
        {"one global_name item is unwrapped; empty slots skipped; a slot without size kept",
         A({record("RGMemoryDataType",
                   A({D({{"_name", S("global_name")},
                         {"_items", A({D({{"_name", S("DIMM0")},
                                          {"dimm_size", S("8 GB")},
                                          {"dimm_type", S("DDR4")},
                                          {"dimm_speed", S("3200 MT/s")},
                                          {"dimm_manufacturer", S("Maker")},
                                          {"dimm_part_number", S("PART-1 ")}}),
                                       D({{"_name", S("DIMM1")}, {"dimm_size", S("empty")}}),
                                       S("a slot of the wrong kind"),
                                       D({{"_name", S("DIMM2")}, {"dimm_size", I(4)}}),
                                       D({{"_name", S("DIMM3")}, {"dimm_type", S("DDR4")}})})}})}))}),
         noModel + "Memory Module: DIMM0, 8 GB, DDR4, 3200 MT/s, Maker, PART-1\n"
                   "Memory Module: DIMM2, 4\nMemory Module: DIMM3, DDR4\n"},
        {"two memory items are not unwrapped, even one named global_name",
         A({record("RGMemoryDataType",
                   A({D({{"_name", S("global_name")}, {"_items", A({D({{"_name", S("DIMM0")}})})}}),
                      D({{"_name", S("DIMM9")}, {"dimm_size", S("2 GB")}})}))}),
         noModel + "Memory Module: global_name\nMemory Module: DIMM9, 2 GB\n"},
        {"Zephlo: only the last item's interfaces, in order, the card type translated",
         A({record("RGZephloDataType",
                   A({D({{"rgzephlo_zephlo_interfaces", A({D({{"rgzephlo_wireless_card_type", S("old")}})})}}),
                      D({{"rgzephlo_zephlo_interfaces",
                          A({D({{"rgzephlo_wireless_card_type", S("zephlo_card_ax")},
                                {"rgzephlo_wireless_firmware_version", S("1.0")}}),
                             S("no interface"),
                             D({{"rgzephlo_wireless_card_type", S("Other card")}})})}})}))}),
         noModel + "Zephlo: Wi-Fi 6 card, 1.0\nZephlo: Other card\n"},
        {"Zephlo: a last item without interfaces, or with a dictionary there, gives none",
         A({record("RGZephloDataType",
                   A({D({{"rgzephlo_zephlo_interfaces", A({D({{"rgzephlo_wireless_card_type", S("x")}})})}}),
                      D({{"rgzephlo_zephlo_interfaces", D({{"rgzephlo_wireless_card_type", S("y")}})}})}))}),
         noModel},
        {"the modem and Bluetooth summarise their last items only",
         A({record("RGModemDataType",
                   A({D({{"rgmodem_model", S("First")}}),
                      D({{"rgmodem_model", S("Last")},
                         {"rgmodem_skuname", S("")},
                         {"rgmodem_modulation", S("V.92")},
                         {"rgmodem_hwversion", S("2.00")},
                         {"rgmodem_fwvers", S("fw 7 ")}})})),
            record("RGBluetoothDataType",
                   A({D({{"norvik_bluetooth_version", S("4.0")}}),
                      D({{"norvik_bluetooth_version", S("5.3")},
                         {"services_title", A({D({}), D({})})},
                         {"incoming_serial_ports_title", D({{"port", S("rfcomm0")}})}})}))}),
         noModel + "Modem: Last, V.92, 2.00, fw 7\n"
                   "Bluetooth: Version 5.3, 2 service, 0 devices, 1 incoming serial ports\n"},
        {"Bluetooth: the version untrimmed; counts of values that are no collection are 0",
         A({record("RGBluetoothDataType", A({D({{"norvik_bluetooth_version", S(" 5.0 ")},
                                                {"local_device_title", S("one")},
                                                {"services_title",
                                                 D({{"a", S("1")}, {"b", S("2")}, {"c", S("3")}})}})}))}),
         noModel + "Bluetooth: Version  5.0 , 3 service, 0 devices, 0 incoming serial ports\n"},
        {"Bluetooth without a version",
         A({record("RGBluetoothDataType", A({D({{"local_device_title", A({D({})})}})}))}),
         noModel + "Bluetooth: 0 service, 1 devices, 0 incoming serial ports\n"},
        {"network services with an assigned address or any address",
         A({record("RGNetworkDataType",
                   A({D({{"_name", S("eth0")},
                         {"type", S("Ethernet")},
                         {"interface", S("en0")},
                         {"ip_assigned", S("yes")}}),
                      D({{"_name", S("wlan0")}, {"ip_assigned", S("no")}, {"ip_address", A({S("10.0.0.2")})}}),
                      D({{"_name", S("wg0")}, {"ip_address", S("")}}),
                      D({{"_name", S("lo")}, {"ip_assigned", S("no")}}),
                      D({{"_name", S("br0")}, {"ip_assigned", S("YES")}}),
                      D({{"_name", S("tap0")}, {"ip_assigned", PlistValue::boolean(true)}})}))}),
         noModel + "Network Service: eth0, Ethernet, en0\nNetwork Service: wlan0\nNetwork Service: wg0\n"},
        {"graphics and PCI cards: translated and untranslated facts; all facts empty",
         A({record("RGDisplaysDataType",
                   A({D({{"_name", S("display_gpu")},
                         {"rgpci_model", S("pci_model_key")},
                         {"rgpci_bus", S("pcie_bus")},
                         {"rgdisplays_vram", S("8 GB")}})})),
            record("RGPCIDataType",
                   A({D({{"_name", S("pci_card_name")},
                         {"rgpci_device_type", S("pci_display")},
                         {"rgpci_slot_name", S("Slot 1")}}),
                      D({{"_name", S(" \t ")}}),
                      S("not a card")}))}),
         noModel + "Graphics: Graphics Processor, pci_model_key, PCI Express, 8 GB\n"
                   "PCI Card: pci_card_name, Display controller, Slot 1\nPCI Card: \n"},
        {"storage: devices under their controllers, first controller first; no volumes",
         A({record("RGSerialATADataType",
                   A({D({{"_name", S("Controller A")},
                         {"_items", A({D({{"_name", S("Disk 1")},
                                          {"size", S("500.11 GB")},
                                          {"_items", A({D({{"_name", S("Volume")}, {"size", S("1 GB")}})})}}),
                                       D({{"_name", S("Disk 2")}})})}}),
                      D({{"_name", S("Controller without devices")}}),
                      D({{"_name", S("Controller B")},
                         {"_items", A({D({{"_name", S("Disk 3")}, {"size", S("1 TB")}})})}}),
                      D({{"_name", S("Controller C")}, {"_items", S("no devices")}})})),
            record("RGParallelATADataType", A({D({{"_items", A({D({{"_name", S("CD-ROM")}})})}})})),
            record("RGParallelSCSIDataType", A({D({{"_items", A({D({{"_name", S("Tape")}})})}})})),
            record("RGFibreChannelDataType",
                   A({D({{"_items", A({D({{"_name", S("LUN 0")}, {"size", S("2 TB")}})})}})}))}),
         noModel + "Serial ATA Device: Disk 1, 500.11 GB\nSerial ATA Device: Disk 2\nSerial ATA Device: Disk 3, 1 TB\n"
                   "Parallel ATA Device: CD-ROM\nSCSI Device: Tape\nFibre Channel Device: LUN 0, 2 TB\n"},
        {"USB: no bus entries; a hub before its children; bus after bus; the last package's table",
         A({record("RGUSBDataType",
                   A({D({{"_name", S("usb20_bus")},
                         {"usb_bus_number", S("1")},
                         {"_items", A({D({{"_name", S("Hub")},
                                          {"b_vendor_id", S("0x8087")},
                                          {"a_product_id", S("0x0001")},
                                          {"g_location_id", S("1-1")},
                                          {"_items", A({D({{"_name", S("usb_device")},
                                                           {"b_vendor_id", S("0x046d")},
                                                           {"a_product_id", S("0xc52b")},
                                                           {"g_location_id", S("1-1.2")}})})}}),
                                       D({{"_name", S("Keyboard")}, {"b_vendor_id", S("  padded_vendor ")}})})}}),
                      D({{"_name", S("usb30_bus")},
                         {"usb_bus_number", S("2")},
                         {"_items", A({D({{"_name", S("Disk")}, {"_items", S("not items")}})})}})}))}),
         noModel + "USB Device: Hub, Intel Corp., 0x0001, 1-1\nUSB Device: USB Device, Logitech, Inc., 0xc52b, 1-1.2\n"
                   "USB Device: Keyboard, Padded Vendor\nUSB Device: Disk\n"},
        {"Linkbus: entries only for items with a speed, the speed alone translated",
         A({record("RGLinkbusDataType",
                   A({D({{"_name", S("linkbus_bus")},
                         {"_items", A({D({{"_name", S("linkbus_device")},
                                          {"device_manufacturer", S("linkbus_maker")},
                                          {"connected_speed", S("linkbus_speed_s400")},
                                          {"_items", A({D({{"_name", S("Camera")}, {"connected_speed", S("200 Mb/s")}}),
                                                        D({{"_name", S("Unit without speed")}})})}})})}})}))}),
         noModel + "Linkbus Device: linkbus_device, linkbus_maker, Up to 400 Mb/sec\n"
                   "Linkbus Device: Camera, 200 Mb/s\n"},
        {"items and reports of the wrong kind anywhere give fewer entries",
         A({record("RGUSBDataType", S("not items")),
            record("RGPCIDataType", D({{"_name", S("a dictionary")}})),
            record("RGNetworkDataType", A({S("eth0"), I(3), A({})})),
            record("RGMemoryDataType", A({D({{"_name", S("global_name")}, {"_items", S("none")}})})),
            record("RGBluetoothDataType", A({S("not an item")})),
            record("RGModemDataType", A({})),
            record("RGHardwareDataType", A({D({{"machine_model", S("Rig")}}), S("the last item")})),
            record("RGSerialATADataType", A({S("controller"), D({{"_items", A({S("device")})}})}))}),
         noModel},
    };
}

// Runs each document twice and ties the two forms together: the plain text is compared as it
// stands, then built again from the XML entries and compared with the same expected text. A new
// case therefore needs one expected text only.
TEST(MicroReportGolden, SmallDocumentsGiveTheirMicroReports) {
    for (const GoldenCase& c : goldenCases()) {
        SCOPED_TRACE(c.what);
        MicroRun text = runOnDocument(c.records, {"-micro"});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.out, c.text);
        // Items of the wrong kind are passed over silently, so even the documents made of them
        // must leave the error output empty.
        EXPECT_EQ(text.err, "");
        // The XML form: the same entries, every one with all its facts, the
        // empty ones as empty strings.
        MicroRun xml = runOnDocument(c.records, {"-micro", "-xml"});
        // Stops before parsing, since a failed run has no XML worth reading and would bury the
        // real message under parse errors.
        ASSERT_EQ(xml.status, 0) << xml.err;
        std::string shown;
        // Repeats the rule of the plain text: label, colon and space, then the facts that are not
        // empty, joined by ", ". Facts are only joined here and never split, so a fact with a
        // comma of its own, such as "Logitech, Inc.", does no harm. An entry whose facts are all
        // empty becomes "PCI Card: " with its space at the end, as the text form has it.
        for (const std::vector<std::string>& e : entriesOfXml(xml.out)) {
            std::string facts;
            for (std::size_t i = 1; i < e.size(); ++i)
                if (!e[i].empty()) facts += (facts.empty() ? "" : ", ") + e[i];
            shown += e[0] + ": " + facts + "\n";
        }
        EXPECT_EQ(shown, c.text) << xml.out;
    }
}

// Each record holds about the least that yields an entry: storage devices sit under a controller
// without a name, the Linkbus item has a speed and the network service an assigned address. Take
// one of these away and the line disappears from the result, not just a fact.
TEST(MicroReportGolden, EntriesFollowTheFixedOrderWhateverTheDocumentsOrder) {
    // Every kind once, the records in the reverse of the micro report's order.
    const PlistValue records = A({
        record("RGLinkbusDataType", A({D({{"_name", S("FW disk")}, {"connected_speed", S("800 Mb/s")}})})),
        record("RGUSBDataType", A({D({{"_name", S("Mouse")}})})),
        record("RGFibreChannelDataType", A({D({{"_items", A({D({{"_name", S("LUN")}})})}})})),
        record("RGParallelSCSIDataType", A({D({{"_items", A({D({{"_name", S("Tape")}})})}})})),
        record("RGParallelATADataType", A({D({{"_items", A({D({{"_name", S("CD")}})})}})})),
        record("RGSerialATADataType", A({D({{"_items", A({D({{"_name", S("SSD")}})})}})})),
        record("RGPCIDataType", A({D({{"_name", S("Card")}})})),
        record("RGNetworkDataType", A({D({{"_name", S("eth0")}, {"ip_assigned", S("yes")}})})),
        record("RGBluetoothDataType", A({D({{"norvik_bluetooth_version", S("5.0")}})})),
        record("RGModemDataType", A({D({{"rgmodem_model", S("Modem")}})})),
        record("RGZephloDataType",
               A({D({{"rgzephlo_zephlo_interfaces", A({D({{"rgzephlo_wireless_card_type", S("Card")}})})}})})),
        record("RGMemoryDataType", A({D({{"_name", S("DIMM")}})})),
        record("RGDisplaysDataType", A({D({{"_name", S("GPU")}})})),
        record("RGHardwareDataType", A({D({{"machine_model", S("Rig")}})})),
    });
    MicroRun run = runOnDocument(records, {"-micro"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Model: Rig, BootROM ,  processors, SMC \n"
              "Graphics: GPU\n"
              "Memory Module: DIMM\n"
              "Zephlo: Card\n"
              "Modem: Modem\n"
              "Bluetooth: Version 5.0, 0 service, 0 devices, 0 incoming serial ports\n"
              "Network Service: eth0\n"
              "PCI Card: Card\n"
              "Serial ATA Device: SSD\n"
              "Parallel ATA Device: CD\n"
              "SCSI Device: Tape\n"
              "Fibre Channel Device: LUN\n"
              "USB Device: Mouse\n"
              "Linkbus Device: FW disk, 800 Mb/s\n");
    // The returned entries are not needed; the call is made for the checks inside it. As this
    // document gives one entry of every kind, each of the 14 rows of kFactCounts is tried here.
    entriesOfXml(runOnDocument(records, {"-micro", "-xml"}).out);
}

// ---- strings tables ----

TEST(MicroReportStrings, TablesThatDoNotParseOrHoldNoStringsTranslateNothing) {
    // The two Zephlo cards are a pair: one key stays as it is and the other becomes "Wi-Fi 4
    // card". This shows that the table itself was read and that an unusable entry spoils only its
    // own key, while the graphics and PCI facts stay untranslated altogether.
    const PlistValue records = A({
        record("RGDisplaysDataType", A({D({{"_name", S("display_gpu")}})})),
        record("RGZephloDataType", A({D({{"rgzephlo_zephlo_interfaces",
                                          A({D({{"rgzephlo_wireless_card_type", S("zephlo_card_ax")}}),
                                             D({{"rgzephlo_wireless_card_type", S("zephlo_card_n")}})})}})})),
        record("RGPCIDataType", A({D({{"rgpci_device_type", S("pci_display")}})})),
    });
    MicroRun run = runOnDocument(records, {"-micro"}, rgtest::fixtureFolder("microbroken"));
    // A table that cannot be read costs the translation, not the report: the run still succeeds
    // and shows the raw keys.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Model: BootROM ,  processors, SMC \nGraphics: display_gpu\n"
              "Zephlo: zephlo_card_ax\nZephlo: Wi-Fi 4 card\nPCI Card: pci_display\n");
    // The table that does not parse is named, once per summary that reads it.
    const std::string table = rgtest::fixturePackagePath("MicroBrokenPCI", "microbroken") +
                              "/Resources/English/Localizable.strings";
    // The first group takes the path and the second the parser's message, which must not be empty
    // but is otherwise left open, so that a change in its wording does not break the test.
    const std::regex line("rigscan: couldn't read property list from file: (.*), error: (.+)");
    std::smatch match;
    // An ASSERT, because the groups of the match are read on the next line and hold nothing when
    // the search failed.
    ASSERT_TRUE(std::regex_search(run.err, match, line)) << run.err;
    // Both paths are brought to one form first, as the same file can be spelled differently,
    // through a symbolic link or a ".." for example.
    EXPECT_EQ(fs::weakly_canonical(match[1].str()), fs::weakly_canonical(table));
    // One line break means one message in all. The other tables, which parse but translate
    // nothing, must not be complained about.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST(MicroReportStrings, TheEnglishTableIsReadWhateverTheReadersLanguage) {
    const PlistValue records =
        A({record("RGUSBDataType", A({D({{"_name", S("usb_device")}, {"b_vendor_id", S("0x046d")}})}))});
    // The package has a German table too.
    rgtest::TempDir dir;
    // Written and run by hand instead of through runOnDocument, because that helper fixes LC_ALL
    // to "C" and clears LANGUAGE, which are the very settings this test has to vary.
    rgtest::writeWholeFile(dir.path() + "/doc.rgx", rg::writePlistXml(records).bytes);
    // LC_ALL and LC_MESSAGES are given no value because either would outrank LANG, and the run
    // would then not be a German one on a machine that sets them.
    rgtest::ScopedEnv env({{"RIGSCAN_REPORTER_PATH", rgtest::fixtureFolder("micro")},
                           {"LANGUAGE", "de"},
                           {"LANG", "de_DE.UTF-8"},
                           {"LC_ALL", std::nullopt},
                           {"LC_MESSAGES", std::nullopt}});
    rgtest::CapturedRun run = rgtest::runCapturing(kTool, {"-open", dir.path() + "/doc.rgx", "-micro"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Model: BootROM ,  processors, SMC \nUSB Device: USB Device, Logitech, Inc.\n");
}

// ---- the XML form with hostile facts ----

TEST(MicroReportXml, FactsOfAnyTextGiveWellFormedXml) {
    // Texts that could break out of an XML element or be changed by a parser: markup characters,
    // the end of a CDATA section, a whole nested plist, control characters and characters of
    // several bytes. The carriage return is the subtle one: a parser reads a raw one as a line
    // feed, yet the fact has to come back unchanged. None of them starts or ends with a space, so
    // trimming does not alter what is expected.
    const std::string hostile[] = {
        "a & b < c > d", "]]> <!-- --> <?pi?>", "\"quoted\" 'single'", "carriage\rreturn", "bell\x07 and\x01 nul-free",
        "\xef\xbf\xbe (U+FFFE)", "<plist><dict><key>x</key></dict></plist>",
        "emoji \xf0\x9f\x98\x80 and \xd7\xa2\xd7\x91",
    };
    PlistValue cards = PlistValue::array();
    // The same text goes into two facts of a card, with the device type between them left out, so
    // that its empty string is written between two hostile ones.
    for (const std::string& text : hostile) cards.append(D({{"_name", S(text)}, {"rgpci_slot_name", S(text)}}));
    // A binary document holds what an XML one could not.
    const PlistValue records = A({record("RGPCIDataType", cards)});
    MicroRun run = runOnDocument(records, {"-micro", "-xml"}, rgtest::fixtureFolder("micro"), true);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::vector<std::string>> entries = entriesOfXml(run.out);
    // One entry for the model line and then one per text. This is an ASSERT because the loop below
    // reads entries[i + 1] without checking the range.
    ASSERT_EQ(entries.size(), 1 + std::size(hostile));
    for (std::size_t i = 0; i < std::size(hostile); ++i) {
        std::string expected = hostile[i];
        // What XML cannot hold is written as "?".
        for (const char* bad : {"\x07", "\x01", "\xef\xbf\xbe"})
            for (std::size_t at; (at = expected.find(bad)) != std::string::npos;)
                expected.replace(at, std::strlen(bad), "?");
        // Index 0 is the label, 1 the name, 2 the empty device type and 3 the slot name. The + 1
        // steps over the model entry.
        EXPECT_EQ(entries[i + 1][1], expected);
        EXPECT_EQ(entries[i + 1][3], expected);
    }
    // A strict peer reads it too.
    RG_REQUIRE_PEER("python3");
    // Python's plistlib reads the same bytes from standard input and prints the length of the top
    // array, 9 for the 8 texts and the model entry. This catches output that only the project's
    // own parser would accept.
    rgtest::CommandResult peer = rgtest::runCommand(
        {"python3", "-c", "import plistlib,sys; d=plistlib.loads(sys.stdin.buffer.read()); print(len(d))"}, run.out);
    EXPECT_EQ(peer.status, 0) << peer.out;
    EXPECT_EQ(peer.out, std::to_string(1 + std::size(hostile)) + "\n");
}

// Calls the document class directly and not the tool, which lets it compare both XML functions and
// the underlying array on one and the same document.
TEST(MicroReportXml, TheDataFormIsTheTextFormOfTheCachedRecords) {
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/doc.rgx";
    const PlistValue clean = A({record("RGPCIDataType", A({D({{"_name", S("Card & <Co>")}})}))});
    const PlistValue control = A({record("RGPCIDataType", A({D({{"_name", S("Card\x01")}})}))});
    for (const PlistValue* records : {&clean, &control}) {
        // Binary, since the second document holds U+0001. The same path is written again in each
        // round and read by a new document object, so nothing carries over from the first.
        rgtest::writeWholeFile(path, rg::writePlistBinary(*records).bytes);
        std::shared_ptr<rg::RGDocument> document = rg::RGDocument::create();
        std::optional<rg::DocumentError> error;
        // Must succeed before the report is asked for; with nothing read, the checks below would
        // not be about these records.
        ASSERT_TRUE(document->readFromURL(path, rg::RGDocument::kSystemReportType, error));
        const std::optional<std::string> data = document->microReportXMLDataRepresentation();
        const std::string text = document->microReportXMLRepresentation();
        // The cache keeps a control character; both forms write it as "?".
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, text);
        // Told apart by address, as the loop runs over pointers to the two documents. Markup
        // characters must come out escaped and the control character replaced.
        const char* expected = records == &clean ? "<string>Card &amp; &lt;Co&gt;</string>" : "<string>Card?</string>";
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        // The array keeps every fact; the plain text drops the empty ones.
        const PlistValue report = document->microReport();
        // The model entry and one card. The size is asserted because the next lines read at(1).
        ASSERT_EQ(report.size(), 2u);
        // The label and the three facts of a PCI card. Only the name is set here, so the device
        // type at index 2 is an empty string and not left out.
        EXPECT_EQ(report.at(1).size(), 4u);
        EXPECT_EQ(report.at(1).at(2).stringValue(), "");
        // The eight strings behind the bare model line of the text form. Three phrases keep their
        // fixed words around an empty value, and the four plain facts are empty: model, processor
        // type, speed and memory.
        EXPECT_EQ(report.at(0),
                  A({S("Model"), S(""), S("BootROM "), S(" processors"), S(""), S(""), S(""), S("SMC ")}));
    }
}

TEST(MicroReportTool, MicroGoesWithXmlOnly) {
    // The content does not matter here, since the first four runs must be refused because of their
    // arguments.
    const PlistValue records = A({record("RGSoftwareDataType", A({}))});
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"-micro", "-json"}, "-micro goes with -xml only, not with another output mode"},
        {{"-list", "-micro"}, "-micro goes with -xml only, not with another output mode"},
        {{"-micro", "RGUSBDataType"}, "unexpected argument 'RGUSBDataType'"},
        {{"-micro", "-xml", "RGUSBDataType"}, "unexpected argument 'RGUSBDataType'"},
    };
    // The first two cases combine output modes that exclude each other; the last two leave a data
    // type over, which is refused with and without -xml. Status 2 and an empty output mean that no
    // part of a report was printed before the refusal.
    for (const auto& c : cases) {
        MicroRun run = runOnDocument(records, c.arguments);
        // Every case has at least two arguments, so arguments[1] can be used to name it.
        EXPECT_EQ(run.status, 2) << c.arguments[1];
        EXPECT_EQ(run.err, "rigscan: " + c.message + " (see rigscan -help)\n");
        EXPECT_EQ(run.out, "");
    }
    // -xml before -micro is the same XML form.
    EXPECT_EQ(runOnDocument(records, {"-xml", "-micro"}).out, runOnDocument(records, {"-micro", "-xml"}).out);
}

// ---- captured trees and corpora through the built reporters ----

// A name database of the fixtures, so that names do not follow the system's.
std::string fixtureDatabase(const char* name) {
    return (fs::path(RG_SOURCE_DIR) / "tests" / "fixtures" / "hwdata" / name).string();
}

// Compares with the golden file, or writes it under RG_UPDATE_EXPECTED=1.
void expectGolden(const std::string& name, const std::string& got) {
    const fs::path file = fs::path(RG_SOURCE_DIR) / "tests" / "expected" / "micro" / (name + ".txt");
    // Only the exact value "1" writes files; an empty variable or "0" still compares. The pointer
    // is tested first because a string_view must not be built from null.
    if (const char* update = std::getenv("RG_UPDATE_EXPECTED"); update && std::string_view(update) == "1") {
        fs::create_directories(file.parent_path());
        rgtest::writeWholeFile(file.string(), got);
        // Returns without comparing, so a run that updates cannot fail here and proves nothing
        // about the text it wrote.
        return;
    }
    // This leaves only the helper and not the test that called it. The callers use expectGolden as
    // their last step, so nothing there runs on after a failure.
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(got, rgtest::readWholeFile(file.string())) << name;
}

// Puts the reports of many machines into one golden text, each under a "== name" line, so a
// difference shows at once which tree it belongs to.
TEST(MicroReportMachines, CapturedTreesGiveTheirMicroReports) {
    const fs::path trees = fs::path(RG_SOURCE_DIR) / "tests" / "fixtures" / "sysroot";
    std::vector<fs::path> roots;
    for (const auto& entry : fs::directory_iterator(trees))
        if (entry.is_directory()) roots.push_back(entry.path());
    roots.push_back(fs::path(RG_SOURCE_DIR) / "tests" / "fixtures" / "machines" / "vm-test");
    // The order of a directory listing is unspecified, and the golden text depends on it. Whole
    // paths are sorted, so "vm-test" from the folder "machines" comes before the trees in
    // "sysroot".
    std::sort(roots.begin(), roots.end());
    std::string got;
    for (const fs::path& root : roots) {
        SCOPED_TRACE(root.filename().string());
        const rgtest::CapturedRun run = rgtest::runReportTool({"-micro"}, {{"RIGSCAN_SYSROOT", root.string()}});
        ASSERT_EQ(run.status, 0) << run.err;
        got += "== " + root.filename().string() + "\n" + run.out;
        // The same entries in the XML form, each with all its facts.
        const rgtest::CapturedRun xml = rgtest::runReportTool({"-micro", "-xml"}, {{"RIGSCAN_SYSROOT", root.string()}});
        // The text form has one line per entry, so its line breaks can be counted against the XML
        // entries. The call also checks the label and the number of facts of each entry.
        EXPECT_EQ(entriesOfXml(xml.out).size(),
                  static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')));
    }
    // Reached only when each run above succeeded, because a failed ASSERT leaves the test. An
    // update run therefore does not replace the golden file with half a result.
    expectGolden("sysroot", got);
}

TEST(MicroReportMachines, SmbiosMachinesGiveTheirModelAndMemoryModules) {
    RG_REQUIRE_CORPUS("smbios/u-root-smbios", "smbios/go-smbios-wrapped");
    const std::vector<fs::path> dumps = rgtest::corpusDumps();
    // Without this check an empty folder would give an empty text, which an update run would then
    // write as the golden file.
    ASSERT_FALSE(dumps.empty());
    std::string got;
    for (const fs::path& dump : dumps) {
        SCOPED_TRACE(dump.filename().string());
        // A new root for each dump, so that its report cannot pick up tables placed for the one
        // before.
        rgtest::TempDir root;
        rgtest::placeDump(dump, root.path());
        const rgtest::CapturedRun run = rgtest::runReportTool({"-micro"}, {{"RIGSCAN_SYSROOT", root.path()}});
        ASSERT_EQ(run.status, 0) << run.err;
        // The folder name is part of the heading because a file name alone need not be unique
        // among the dumps.
        got += "== " + dump.parent_path().filename().string() + "/" + dump.filename().string() + "\n" + run.out;
    }
    expectGolden("smbios", got);
}

TEST(MicroReportMachines, RecordedUsbTreesGiveTheirDevices) {
    RG_REQUIRE_PEER("umockdev-run");
    RG_REQUIRE_CORPUS("devices/umockdev");
    std::vector<fs::path> recordings;
    // Only the recordings themselves are taken; other files in the folder are passed over. They
    // are sorted afterwards for a stable golden text.
    for (const auto& entry : fs::directory_iterator(fs::path(RG_CORPORA_DIR) / "devices" / "umockdev"))
        if (entry.path().extension() == ".umockdev") recordings.push_back(entry.path());
    std::sort(recordings.begin(), recordings.end());
    ASSERT_FALSE(recordings.empty());
    std::string got;
    for (const fs::path& recording : recordings) {
        SCOPED_TRACE(recording.filename().string());
        // umockdev-run loads the recording and starts the tool in its simulated device tree; "--"
        // ends its own options so that the rest is taken as the command. No sysroot is set, as the
        // tool has to look at the normal paths to see the simulated devices. The names come from a
        // fixture, so an update of the system's database does not change the golden text.
        const rgtest::CapturedRun run = rgtest::runReportToolUnder(
            {rgtest::programPath("umockdev-run"), "-d", recording.string(), "--"}, {"-micro"},
            {{"RIGSCAN_SYSROOT", std::nullopt},
             {"RIGSCAN_HWDATA_DIR", fixtureDatabase("micro-usb")}});
        ASSERT_EQ(run.status, 0) << run.err;
        // The rest of the report is this machine's.
        got += "== " + recording.filename().string() + "\n";
        // Keeps the lines that start with the USB label. rfind with position 0 tests the start of
        // the line only, so the label inside another fact would not count.
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("USB Device: ", 0) == 0) got += line + "\n";
    }
    expectGolden("umockdev", got);
}

TEST(MicroReportMachines, GraphicsCardsGiveTheirModelBusAndMemory) {
    RG_REQUIRE_CORPUS("devices/prometheus-procfs/picks/sys/class/drm");
    rgtest::TempDir root;
    // The files keep their relative place, "sys/class/drm", below the temporary root, because the
    // root stands for "/" when the tool looks for them.
    rgtest::copyWritableTree(fs::path(RG_CORPORA_DIR) / "devices/prometheus-procfs/picks/sys/class/drm",
                             fs::path(root.path()) / "sys/class/drm");
    const rgtest::CapturedRun run = rgtest::runReportTool(
        {"-micro"}, {{"RIGSCAN_SYSROOT", root.path()},
                     {"RIGSCAN_HWDATA_DIR", fixtureDatabase("pci-display")}});
    // The second card has no memory size, so its line ends after the bus with no comma left over.
    // The bare model line shows that the root holds nothing about hardware.
    ASSERT_EQ(run.status, 0) << run.err;
    // The bus translated by the reporter's table; the memory as a size text.
    EXPECT_EQ(run.out,
              "Model: BootROM ,  processors, SMC \n"
              "Graphics: Radeon RX Vega 56/64, Vega 10 XL/XT [Radeon RX Vega 56/64], PCIe, 8 GB\n"
              "Graphics: UHD Graphics 620, UHD Graphics 620, PCI\n");
}

TEST(MicroReportMachines, ThisMachineStartsWithItsModelAndListsItsPciCards) {
    // The one test here that looks at the real machine without a simulation. Its facts cannot be
    // known beforehand, so it checks the start of the report and a count instead of a golden text.
    const rgtest::CapturedRun run = rgtest::runReportTool({"-micro"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Model: ", 0), 0u) << run.out;
    // One PCI line per device that lspci lists (none is fine).
    RG_REQUIRE_PEER("lspci");
    // lspci prints one line per device, so its line breaks give the number to compare with. This
    // comes after the check of the model line, which does not depend on the program.
    const rgtest::CommandResult lspci = rgtest::runCommand({"lspci", "-D"});
    if (lspci.status != 0) return;  // no PCI bus to compare with (a container)
    std::istringstream lines(run.out);
    std::size_t cards = 0;
    // The comparison is a bool and adds 1 or 0. Only the counts are compared, since names may come
    // from different databases.
    for (std::string line; std::getline(lines, line);) cards += line.rfind("PCI Card: ", 0) == 0;
    EXPECT_EQ(cards, static_cast<std::size_t>(std::count(lspci.out.begin(), lspci.out.end(), '\n'))) << run.out;
}

}  // namespace

// The text form shows control characters as "?" (a value's own tab as a
// space); the entries and the XML keep the facts as the report has them.
TEST(MicroReportText, ControlCharactersAreShownAsQuestionMarks) {
    auto document = rg::RGDocument::create();
    ASSERT_TRUE(document);
    // Puts the record straight into the document, with no file and no reporter in between, so the
    // model line is made from these two facts and not from this machine's.
    document->_setReport(record("RGHardwareDataType", A({D({{"machine_model", S("Model\u009B\x7f")},
                                                             {"cpu_type", S("tab\tx")}})})),
                         "RGHardwareDataType");
    // The model entry comes first in the report. In it, index 1 is the model and 4 the processor
    // type.
    const PlistValue model = document->microReport().at(0);
    EXPECT_EQ(model.at(1).stringValue(), "Model\u009B\x7f");
    EXPECT_EQ(model.at(4).stringValue(), "tab\tx");
    const std::string text = document->microReportPlainTextRepresentation();  // other lines: this machine's
    // Cuts out the first line with its line break. U+009B is two bytes in UTF-8 but one character,
    // so it and the delete character give exactly two question marks. If there were no line break,
    // npos + 1 would wrap to 0 and the comparison would fail on an empty text.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Model: Model??, BootROM ,  processors, tab x, SMC \n");
}
