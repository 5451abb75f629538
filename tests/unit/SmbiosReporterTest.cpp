// The Hardware and Memory reporters over the SMBIOS dumps of real machines,
// run through the built report tool with each dump placed where the kernel
// keeps its copy of the tables, and checked against what dmidecode prints for
// the same dump.
#include "Corpora.h"
#include "ReporterRun.h"
#include "SmbiosDumps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The invisible mark that older releases put in front of versions and serials.
const std::string kWordJoiner = "\u2060";

// Copies the view into a string of its own, so what textOf returns does not depend on the plist
// value it was read from.
std::string plain(std::string_view text) { return std::string(text); }

// Strips spaces and tabs from both ends and leaves inner blanks alone: " \tA B " becomes "A B".
// Text that is all blanks returns early, because the search then gives npos and substr would throw
// on it.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

using rgtest::corpusDumps;
using rgtest::placeDump;

// dmidecode's records: the "Key: Value" lines of each structure, with its type.
struct DmiRecord {
    // -1 marks a record that has not been filled. The system facts test relies on it: a type below
    // 0 there means that no structure of that kind has been seen yet.
    int type = -1;
    std::map<std::string, std::string> fields;
    // A label that dmidecode did not print gives an empty string. unfilled() counts that as
    // unfilled, so a missing line and a blank value lead to the same expectation.
    std::string get(const std::string& key) const {
        const auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second;
    }
};

// Runs dmidecode on the dump for the listed structure types and splits its text into records. A
// "Handle" line opens a record, and lines indented by exactly one tab become its fields. Lines
// with two tabs, the items of a list under a field, are skipped, as is whatever comes before the
// first handle.
std::vector<DmiRecord> dmidecode(const fs::path& dump, const std::string& types) {
    const rgtest::CommandResult run = rgtest::runCommand({"dmidecode", "--from-dump", dump.string(), "-t", types});
    std::vector<DmiRecord> records;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Handle ", 0) == 0) {
            records.emplace_back();
            const auto at = line.find("DMI type ");
            // "DMI type " is nine characters long, so the number starts nine past the match. From
            // "Handle 0x0011, DMI type 17, 40 bytes" atoi reads 17 and stops at the comma.
            if (at != std::string::npos) records.back().type = std::atoi(line.c_str() + at + 9);
        } else if (!records.empty() && line.size() > 1 && line[0] == '\t' && line[1] != '\t') {
            // Splits at the first colon, so a value may hold colons itself. The line starts with a
            // tab, so a colon found here is at index 1 or later and colon - 1 cannot wrap;
            // substr(1, colon - 1) drops the tab from the label. A label that comes twice in one
            // structure keeps its last value.
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                records.back().fields[line.substr(1, colon - 1)] = trim(line.substr(colon + 1));
        }
    }
    // The records stay in the order dmidecode printed them; the memory slot test pairs them with
    // the report's slots by index.
    return records;
}

// What dmidecode prints for a field that the firmware left unfilled; the
// reporters leave such fields out.
bool unfilled(const std::string& value) {
    // New entries must be in lower case, since the value is lowered before the lookup. The whole
    // value has to match: "None" is unfilled, while a longer text that starts with it is not.
    static const std::set<std::string> kUnfilled = {
        "",           "not specified", "to be filled by o.e.m.", "default string", "none",        "0123456789",
        "1234567890", "not present",   "not settable",           "unknown",        "undefined",   "fill by oem",
        "0000",       "00000000",      "not available",          "0000000",        "9876543210",
    };
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F would be where char is signed.
    for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kUnfilled.count(lower) != 0;
}

// The tests compare this with an empty string to check that a property was left out of the report.
std::string textOf(const rg::PlistValue& item, const char* key) { return plain(item.get(key).stringValue()); }

// Bytes of dmidecode's "8 GB" or "512 MB".
std::uint64_t sizeBytes(const std::string& text) {
    // Text without a leading number, such as "Unknown", fails the extraction: value becomes 0 and
    // unit stays empty, so the slot adds nothing to the caller's sum.
    std::istringstream in(text);
    std::uint64_t value = 0;
    std::string unit;
    in >> value >> unit;
    // The units are powers of 1024: "8 GB" gives 8 << 30, which is 8589934592 bytes. A unit not
    // listed here shifts by 0 and leaves the number as it is.
    const int shift = unit == "kB" ? 10 : unit == "MB" ? 20 : unit == "GB" ? 30 : unit == "TB" ? 40 : 0;
    return value << shift;
}

// One run of the report tool. An item that the output did not hold keeps its default value, so the
// tests assert isDictionary before they compare properties.
struct MachineReport {
    rg::PlistValue hardware, memory;
    std::string log;
};

// Places the dump in a fresh temporary root, points the tool at it through RIGSCAN_SYSROOT and
// picks both items out of the XML. The tool's error output is kept as the log, where the broken
// table test looks for the reader's message.
MachineReport gather(const fs::path& dump) {
    rgtest::TempDir root;
    placeDump(dump, root.path());
    MachineReport report;
    const rgtest::CapturedRun run =
        rgtest::runReportTool({"-xml", "RGHardwareDataType", "RGMemoryDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // stand in a function that returns a report.
    EXPECT_EQ(run.status, 0) << run.err;
    report.log = run.err;
    const rg::PlistValue records = rgtest::reportRecords(run.out);
    for (const rg::PlistValue& record : records.elements()) {
        const rg::PlistValue items = record.get("_items");
        // A data type is taken over when it has exactly one item. Otherwise the member stays at
        // its default, which the callers' isDictionary assertions turn into a failure.
        if (!items.isArray() || items.size() != 1) continue;
        if (record.get("_dataType").stringValue() == "RGHardwareDataType") report.hardware = items.at(0);
        if (record.get("_dataType").stringValue() == "RGMemoryDataType") report.memory = items.at(0);
    }
    return report;
}

class SmbiosCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        RG_REQUIRE_PEER("dmidecode");
        RG_REQUIRE_CORPUS("smbios/u-root-smbios", "smbios/go-smbios-wrapped");
        dumps_ = corpusDumps();
        // corpusDumps swallows directory errors, so a missing folder would just shorten the list
        // and the loops over it would pass without testing anything. The exact count rules that
        // out and has to change along with the corpus.
        ASSERT_EQ(dumps_.size(), 15u) << "the SMBIOS corpus is incomplete";
    }
    std::vector<fs::path> dumps_;
};

// Compares slot i of the report with the i-th type 17 structure that dmidecode prints, so the
// order counts as well as the values.
TEST_F(SmbiosCorpus, MemorySlotsEqualDmidecode) {
    for (const fs::path& dump : dumps_) {
        SCOPED_TRACE(dump.filename().string());
        const MachineReport report = gather(dump);
        ASSERT_TRUE(report.memory.isDictionary());
        EXPECT_EQ(report.memory.get("_name").stringValue(), "global_name");
        const rg::PlistValue slots = report.memory.get("_items");
        const std::vector<DmiRecord> devices = dmidecode(dump, "17");
        // Fatal on purpose: the loop below indexes both lists with the same i.
        ASSERT_EQ(slots.size(), devices.size());
        std::uint64_t installed = 0;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const DmiRecord& device = devices[i];
            const rg::PlistValue slot = slots.at(i);
            SCOPED_TRACE(device.get("Locator"));
            // The slot's name is compared as it stands, without the unfilled() rule that the other
            // texts go through.
            EXPECT_EQ(textOf(slot, "_name"), device.get("Locator"));
            EXPECT_EQ(textOf(slot, "dimm_bank"),
                      unfilled(device.get("Bank Locator")) ? "" : device.get("Bank Locator"));
            const std::string size = device.get("Size");
            // For an empty slot the report stores the key "empty" instead of dmidecode's sentence.
            // The remaining fields are not compared, and the slot adds nothing to the total.
            if (size == "No Module Installed") {
                EXPECT_EQ(textOf(slot, "dimm_size"), "empty");
                continue;
            }
            // A module whose size the firmware does not know has no size text in the report.
            // sizeBytes gives 0 for "Unknown", so the sum below is unaffected.
            EXPECT_EQ(textOf(slot, "dimm_size"), size == "Unknown" ? "" : size);
            installed += sizeBytes(size);
            // Report property on the left, dmidecode's label on the right. A value that unfilled()
            // recognises, such as "Unknown" or "Not Specified", must be missing from the slot.
            const std::pair<const char*, const char*> fields[] = {
                {"dimm_type", "Type"},
                {"dimm_speed", "Speed"},
                {"dimm_configured_speed", "Configured Memory Speed"},
                {"dimm_manufacturer", "Manufacturer"},
                {"dimm_part_number", "Part Number"},
                {"dimm_serial_number", "Serial Number"},
                {"dimm_form_factor", "Form Factor"},
            };
            for (const auto& [key, label] : fields) {
                const std::string expected = device.get(label);
                EXPECT_EQ(textOf(slot, key), unfilled(expected) ? "" : expected) << key;
            }
        }
        // The total of the populated slots, in the hardware overview too.
        if (installed > 0) {
            std::ostringstream total;
            total << (installed >> 30) << " GB";
            // The shift above drops a remainder, so the totals are compared just for whole
            // gigabytes. 1536 MB would print as "1 GB" but leaves 536870912 bytes over, and the
            // check is skipped.
            if (installed % (1ull << 30) == 0) {
                EXPECT_EQ(textOf(report.memory, "memory_total"), total.str());
                EXPECT_EQ(textOf(report.hardware, "physical_memory"), total.str());
            }
        }
    }
}

// Takes the expected facts from a single dmidecode run over types 0 to 4: the first structure of
// types 0 to 3, and all populated processors of type 4.
TEST_F(SmbiosCorpus, SystemAndFirmwareFactsEqualDmidecode) {
    for (const fs::path& dump : dumps_) {
        SCOPED_TRACE(dump.filename().string());
        const MachineReport report = gather(dump);
        const rg::PlistValue& item = report.hardware;
        ASSERT_TRUE(item.isDictionary());
        DmiRecord bios, system, board, chassis;
        std::vector<DmiRecord> processors;
        for (const DmiRecord& record : dmidecode(dump, "0,1,2,3,4")) {
            // The type is still below 0 until the first match, so later structures of the same
            // type, such as a second board, do not replace it.
            if (record.type == 0 && bios.type < 0) bios = record;
            if (record.type == 1 && system.type < 0) system = record;
            if (record.type == 2 && board.type < 0) board = record;
            if (record.type == 3 && chassis.type < 0) chassis = record;
            // A prefix match, since dmidecode adds the state after a comma, as in "Populated,
            // Enabled". "Unpopulated" does not start with the word and is left out.
            if (record.type == 4 && record.get("Status").rfind("Populated", 0) == 0) processors.push_back(record);
        }
        // A fact the firmware left unfilled is left out; any other is shown as dmidecode shows it.
        auto expectFact = [&item](const char* key, const std::string& value) {
            EXPECT_EQ(textOf(item, key), unfilled(value) ? "" : value) << key;
        };
        expectFact("boot_rom_version", bios.get("Version"));
        expectFact("boot_rom_release_date", bios.get("Release Date"));
        expectFact("firmware_vendor", bios.get("Vendor"));
        // Compared without unfilled(): where dmidecode prints no such line, get() gives an empty
        // string and the property must be missing too.
        EXPECT_EQ(textOf(item, "SMC_version_system"), bios.get("Firmware Revision"));
        expectFact("manufacturer", system.get("Manufacturer"));
        expectFact("machine_family", system.get("Family"));
        expectFact("machine_sku", system.get("SKU Number"));
        expectFact("platform_uuid", system.get("UUID"));
        expectFact("board_manufacturer", board.get("Manufacturer"));
        expectFact("board_serial_number", board.get("Serial Number"));
        // Where the system's product or serial is unfilled, the board's stands in.
        auto systemOrBoard = [&](const char* field) {
            // The board's value may be unfilled as well. expectFact then expects the property to
            // be missing.
            return unfilled(system.get(field)) ? board.get(field) : system.get(field);
        };
        expectFact("machine_model", systemOrBoard("Product Name"));
        expectFact("serial_number", systemOrBoard("Serial Number"));
        // Checked just for a filled type; for an unfilled one the test makes no claim about the
        // property.
        if (!unfilled(chassis.get("Type"))) {
            EXPECT_EQ(textOf(item, "chassis_type"), chassis.get("Type"));
        }
        // Without /proc and /sys, the processors are the firmware's populated sockets.
        if (!processors.empty()) {
            EXPECT_EQ(item.get("number_processors").intValue(), static_cast<std::int64_t>(processors.size()));
            // The first populated socket names the processor type, however many there are.
            expectFact("cpu_type", processors.front().get("Version"));
        }
    }
}

// Every property stored on any corpus machine, and every value that is a key
// of the string tables (chassis types, error correction, "empty"), has an
// English and a German text; a missing entry would show the raw key.
void collectKeys(const rg::PlistValue& value, std::set<std::string>& keys) {
    // Properties whose values are themselves looked up in the string tables, so the value needs a
    // text as well as the property name.
    static const std::set<std::string> kEnumerated = {"chassis_type", "global_ecc_state", "dimm_size"};
    if (value.isDictionary()) {
        for (const rg::PlistDictEntry& entry : value.entries()) {
            // Names with a leading underscore, such as "_items", are not collected, but their
            // values are still walked below. That is how the properties of the memory slots are
            // reached.
            if (entry.key.empty() || entry.key[0] != '_') keys.insert(entry.key);
            // dimm_size is mixed: "empty" is a key of the tables, while "4 GB" is shown as it is
            // and must not be demanded from them.
            const bool enumerated = kEnumerated.count(entry.key) != 0 && entry.value.stringValue() != "" &&
                                    (entry.key != "dimm_size" || entry.value.stringValue() == "empty");
            if (enumerated) keys.emplace(entry.value.stringValue());
            collectKeys(entry.value, keys);
        }
    } else if (value.isArray()) {
        for (const rg::PlistValue& element : value.elements()) collectKeys(element, keys);
    }
}

TEST_F(SmbiosCorpus, EveryStoredKeyHasEnglishAndGermanText) {
    // Seeded by hand: collectKeys sees neither the name of the data type nor the value of "_name",
    // which is "global_name" for the memory item.
    std::set<std::string> hardwareKeys = {"RGHardwareDataType", "hardware_overview"};
    std::set<std::string> memoryKeys = {"RGMemoryDataType", "global_name"};
    for (const fs::path& dump : dumps_) {
        const MachineReport report = gather(dump);
        collectKeys(report.hardware, hardwareKeys);
        collectKeys(report.memory, memoryKeys);
    }
    // The package name doubles as the folder under reporters/ whose string files are read, so each
    // set of keys is checked against the tables of its own reporter.
    for (const auto& [package, keys] : {std::pair{"Hardware", hardwareKeys}, std::pair{"Memory", memoryKeys}}) {
        SCOPED_TRACE(package);
        const std::string resources = std::string(RG_SOURCE_DIR) + "/reporters/" + package + "/Resources/";
        const rg::PlistValue english =
            rg::readPlistFile(resources + "English/Localizable.strings", rg::kPlistFormsAll).value;
        const rg::PlistValue german =
            rg::readPlistFile(resources + "German/Localizable.strings", rg::kPlistFormsAll).value;
        ASSERT_TRUE(english.isDictionary() && german.isDictionary());
        for (const std::string& key : keys) {
            EXPECT_TRUE(english.contains(key)) << key;
            EXPECT_TRUE(german.contains(key)) << key;
        }
    }
}

TEST_F(SmbiosCorpus, BrokenTableIsLoggedAndWhatCameBeforeStays) {
    const fs::path dump = fs::path(RG_CORPORA_DIR) / "smbios/go-smbios-wrapped/HyperV.bin";
    const MachineReport report = gather(dump);
    // Structures are counted from 0, so structure 5 is the sixth, with five sound ones before it.
    // The text must match the reader's message word for word.
    EXPECT_NE(report.log.find("SMBIOS: structure 5 (handle 0x0005) gives an invalid length of 0; the table is broken "
                              "from here"),
              std::string::npos)
        << report.log;
    // The five structures before the break: the firmware and the system.
    EXPECT_EQ(textOf(report.hardware, "hypervisor"), "Microsoft Hyper-V");
    EXPECT_EQ(textOf(report.hardware, "boot_rom_version"), "090008");
    // The reading stops before any memory device was reached, so the memory item must have no slot
    // list at all.
    EXPECT_FALSE(report.memory.contains("_items"));
}

TEST_F(SmbiosCorpus, GermanTextKeepsVersionsAndDigitSerials) {
    rgtest::TempDir root;
    placeDump(fs::path(RG_CORPORA_DIR) / "smbios/u-root-smbios/SuperMicro-X9DBL.bin", root.path());
    const rgtest::CapturedRun run = rgtest::runReportTool({"RGHardwareDataType"}, {{"RIGSCAN_SYSROOT", root.path()},
                                                                                   {"LANGUAGE", "de"},
                                                                                   {"LC_ALL", "de_DE.UTF-8"},
                                                                                   {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    // The searches include the ": " before the value and the newline after it. An invisible mark
    // in front of the version, or digits grouped by separators in the serial, would therefore
    // break the match.
    EXPECT_NE(run.out.find("Systemfirmware-Version: 3.00\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Seriennummer (System): 9000116105\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Speicher: 48 GB\n"), std::string::npos) << run.out;

    // Memory slots: an embedded controller version, empty slots and a digit serial.
    rgtest::TempDir laptop;
    placeDump(fs::path(RG_CORPORA_DIR) / "smbios/u-root-smbios/Lenovo-ThinkPad-W510.bin", laptop.path());
    const rgtest::CapturedRun slots =
        rgtest::runReportTool({"RGHardwareDataType", "RGMemoryDataType"}, {{"RIGSCAN_SYSROOT", laptop.path()},
                                                                           {"LANGUAGE", "de"},
                                                                           {"LC_ALL", "de_DE.UTF-8"},
                                                                           {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(slots.status, 0) << slots.err;
    for (const std::string& line :
         std::vector<std::string>{"Modellname: ThinkPad W510", "Embedded-Controller-Version: 1.33",
                                  "Größe: Leer", "Größe: 4 GB", "Geschwindigkeit: 1334 MT/s",
                                  "Teilenummer: CT51264BF1339.C16F"})
        EXPECT_NE(slots.out.find(line + "\n"), std::string::npos) << line << "\n" << slots.out;
    // The modules' serial "00000000" is a fill-in, left out as the hardware overview leaves its own out.
    EXPECT_EQ(slots.out.find("Seriennummer: "), std::string::npos) << slots.out;

    // Every store holds the machine's text: the XML and JSON for scripts, and a saved document.
    const std::string saved = laptop.path() + "/report.rgx";
    const rgtest::CapturedRun save =
        rgtest::runReportTool({"-save", saved, "RGHardwareDataType"}, {{"RIGSCAN_SYSROOT", laptop.path()}});
    ASSERT_EQ(save.status, 0) << save.err;
    const rgtest::CapturedRun json =
        rgtest::runReportTool({"-json", "RGHardwareDataType"}, {{"RIGSCAN_SYSROOT", laptop.path()}});
    ASSERT_EQ(json.status, 0) << json.err;
    // The quotes belong to the search: a mark between the quote and the 1 would make it fail. The
    // next check then makes sure that the mark occurs nowhere else in the output.
    EXPECT_NE(json.out.find("\"1.33\""), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find(kWordJoiner), std::string::npos) << json.out;
    const rgtest::CapturedRun xml =
        rgtest::runReportTool({"-xml", "RGHardwareDataType"}, {{"RIGSCAN_SYSROOT", laptop.path()}});
    ASSERT_EQ(xml.status, 0) << xml.err;
    const std::string document = rgtest::readWholeFile(saved);
    // The saved document is searched for the same plist element as the XML output, so it has to be
    // stored as XML text and not in a binary form.
    for (const std::string* store : {&xml.out, &document}) {
        EXPECT_NE(store->find("<string>1.33</string>"), std::string::npos) << *store;
        EXPECT_EQ(store->find(kWordJoiner), std::string::npos) << *store;
    }
}

}  // namespace
