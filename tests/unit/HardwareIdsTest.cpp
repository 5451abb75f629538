/*
 * Checks lookups of hardware names in id files of the pci.ids format: vendors, devices,
 * subsystems, classes, subclasses and interfaces, where a missing name is nullopt. Expectations
 * come from a fixture, from small or generated files written to a temporary folder, and from the
 * system's own files. For the system's PCI file two independent readings serve as reference: a
 * regex parser in the test itself and the output of lspci on the same path. Tests that need the
 * system's files skip when these are not loaded, or require the peer tool first.
 */
#include <RGSupport/HardwareIds.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace {

// Anchored at the source folder the build passes in, so the tests do not depend on the directory
// they are started from.
const std::string kFixture = std::string(RG_SOURCE_DIR) + "/tests/fixtures/hwdata/ids.txt";

using Name = std::optional<std::string>;

TEST(HardwareIds, NamesFromEachLevelOfTheFile) {
    const rg::HardwareIds db(kFixture);
    ASSERT_TRUE(db.isLoaded());
    EXPECT_EQ(db.path(), kFixture);

    EXPECT_EQ(db.vendorName(0x0001), Name("First vendor"));
    EXPECT_EQ(db.vendorName(0xabcd), Name("Hex letters vendor"));
    EXPECT_EQ(db.deviceName(0x0001, 0x0010), Name("Device ten"));
    EXPECT_EQ(db.deviceName(0x0001, 0x0020), Name("Device twenty"));  // after a comment line
    EXPECT_EQ(db.deviceName(0xabcd, 0xbeef), Name("Upper case device"));
    EXPECT_EQ(db.subsystemName(0x0001, 0x0010, 0x0001, 0x0002), Name("Sub of ten"));
    EXPECT_EQ(db.subsystemName(0x0001, 0x0010, 0x0003, 0x0004), Name("Sub two"));  // tab, trailing blanks
    EXPECT_EQ(db.subsystemName(0x0001, 0x0020, 0x0005, 0x0006), Name("Sub of twenty"));
    // A subsystem belongs to its own device only.
    EXPECT_EQ(db.subsystemName(0x0001, 0x0020, 0x0001, 0x0002), std::nullopt);

    EXPECT_EQ(db.className(0x03), Name("Display controller"));
    EXPECT_EQ(db.subclassName(0x03, 0x02), Name("3D controller"));
    EXPECT_EQ(db.interfaceName(0x03, 0x00, 0x01), Name("8514 controller"));
    EXPECT_EQ(db.interfaceName(0x0c, 0x03, 0x30), Name("XHCI"));
    // Subclass 02 itself is named above, so a miss at the third level must give nothing and not
    // fall back to its parent's name.
    EXPECT_EQ(db.interfaceName(0x03, 0x02, 0x00), std::nullopt);

    // The first of two equal ids wins; the last line may lack its newline.
    EXPECT_EQ(db.vendorName(0x0002), Name("Second"));
    EXPECT_EQ(db.deviceName(0x0004, 0x0001), Name("Tail device"));
    // Vendors after other top-level sections are still found.
    EXPECT_EQ(db.deviceName(0x0003, 0x0001), Name("Third one"));
}

TEST(HardwareIds, WhatTheFileDoesNotNameIsNothing) {
    const rg::HardwareIds db(kFixture);
    // The lookups run while the array is being filled; the loop below only compares, and the text
    // says which one went wrong.
    struct Case {
        const char* what;
        Name got;
    } cases[] = {
        {"unknown vendor", db.vendorName(0x9999)},
        {"unknown device", db.deviceName(0x0001, 0x0011)},
        {"device of an unknown vendor", db.deviceName(0x9999, 0x0010)},
        {"device line of another section", db.deviceName(0x0409, 0x0001)},
        {"subsystem id as a device", db.deviceName(0x0001, 0x0002)},
        {"unknown class", db.className(0x07)},
        {"vendor line that is not hex", db.deviceName(0xabcd, 0x0001)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, std::nullopt) << c.what;

    // One path cannot be opened, the other opens but yields no bytes. Both count as not loaded,
    // and lookups must still answer.
    for (const char* path : {"/nonexistent/pci.ids", "/dev/null"}) {
        const rg::HardwareIds missing(path);
        EXPECT_FALSE(missing.isLoaded()) << path;
        EXPECT_EQ(missing.vendorName(0x0001), std::nullopt) << path;
    }
}

TEST(HardwareIds, HostileFilesNameNothingAndNeverReadPastTheEnd) {
    rgtest::TempDir dir;
    // Texts cut off inside an id, before a name or at a level without its parent. The check after
    // the loop picks one by its index, so a new text belongs at the end.
    const std::string cases[] = {
        "",
        "\t\t\t\n\t\n",
        "0001",
        "0001 ",
        "0001  \n\t0002",
        "0001  V\n\t00",
        "0001  V\n\t\t0002",
        "C 0",
        "C 03",
        "C 03  X\n\t\t\t01  deep",
        std::string(4096, '\t'),
    };
    int n = 0;
    for (const auto& text : cases) {
        const std::string path = dir.path() + "/case" + std::to_string(n++);
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the constructor below reads it. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << text;
        // The results are dropped on purpose: for most of these texts the only demand is that
        // loading and looking up at each depth ends without a crash.
        const rg::HardwareIds db(path);
        (void)db.vendorName(0x0001);
        (void)db.deviceName(0x0001, 0x0002);
        (void)db.subsystemName(0x0001, 0x0002, 0x0003, 0x0004);
        (void)db.className(0x03);
        (void)db.interfaceName(0x03, 0x00, 0x01);
    }
    // Index 5 is the text "0001  V\n\t00". The vendor is complete, but the device line ends after
    // two of its four digits and must not pass for device 0000.
    const rg::HardwareIds db(dir.path() + "/case5");
    EXPECT_EQ(db.vendorName(0x0001), Name("V"));
    EXPECT_EQ(db.deviceName(0x0001, 0x0000), std::nullopt);
}

// A file far larger than what is read at a time, its lines of every length,
// so that vendor and class lines fall at every place across the reads: each
// is found, its devices with it.
TEST(HardwareIds, EveryLineOfALargeFileIsFoundWhereverTheReadsSplitIt) {
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/large.ids";
    std::ostringstream text;
    text << "# generated\n";
    // Name lengths vary with the id so that line starts drift against any fixed read size: id 40
    // gives "Vendor 40vvv", since 40 % 37 is 3. The checks below call this again for the expected
    // names.
    auto name = [](unsigned id) { return "Vendor " + std::to_string(id) + std::string(id % 37, 'v'); };
    for (unsigned id = 1; id <= 12000; ++id) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", id);
        text << hex << "  " << name(id) << "\n";
        // Only every third vendor has device 0001. A lookup for vendor 5 that ran on into the next
        // vendor's lines would wrongly return "Device of 6".
        if (id % 3 == 0) text << "\t0001  Device of " << id << "\n";
        if (id % 5 == 0) text << "# " << std::string(id % 23, 'c') << "\n";
    }
    text << "C 02  Network controller\n\t00  Ethernet controller\n";
    std::ofstream(path, std::ios::binary) << text.str();
    // Guards the premise of the test: a file that fits into one read would never exercise a split
    // line.
    ASSERT_GT(text.str().size(), 100'000u);
    const rg::HardwareIds db(path);
    for (unsigned id = 1; id <= 12000; ++id) {
        // ASSERT stops at the first wrong id; otherwise one defect could print thousands of
        // failures.
        ASSERT_EQ(db.vendorName(static_cast<std::uint16_t>(id)), Name(name(id))) << id;
        ASSERT_EQ(db.deviceName(static_cast<std::uint16_t>(id), 0x0001),
                  id % 3 == 0 ? Name("Device of " + std::to_string(id)) : std::nullopt)
            << id;
    }
    EXPECT_EQ(db.subclassName(0x02, 0x00), Name("Ethernet controller"));
    // The largest id written is 12000, so this one lies just past the end of the vendors.
    EXPECT_EQ(db.vendorName(12001), std::nullopt);
}

TEST(HardwareIds, FolderComesFromTheSettingOrTheSystem) {
    // The process-wide databases are built once; where they come from is
    // decided by the same rule as in a fresh process.
    const auto& pci = rg::HardwareIds::pci();
    const auto& usb = rg::HardwareIds::usb();
    EXPECT_EQ(&pci, &rg::HardwareIds::pci());
    // The skip comes after the identity check above, which holds whether or not the files are
    // installed.
    if (!pci.isLoaded() || !usb.isLoaded()) GTEST_SKIP() << "hwdata is not installed";
    EXPECT_EQ(pci.vendorName(0x8086), Name("Intel Corporation"));
    EXPECT_EQ(pci.className(0x02), Name("Network controller"));
    EXPECT_EQ(usb.vendorName(0x1d6b), Name("Linux Foundation"));
    EXPECT_EQ(usb.deviceName(0x1d6b, 0x0002), Name("2.0 root hub"));
    EXPECT_EQ(usb.className(0x09), Name("Hub"));
}

// Every device line of the system's file, read here line by line, is what a
// lookup finds; and a vendor whose device lines are out of order still has
// each of them found.
TEST(HardwareIds, EveryDeviceOfTheFileIsFound) {
    const auto& pci = rg::HardwareIds::pci();
    if (!pci.isLoaded()) GTEST_SKIP() << "hwdata is not installed";
    std::ifstream in(pci.path(), std::ios::binary);
    // The device pattern wants a digit right after one tab, so subsystem lines with two tabs do
    // not match. The lazy name group leaves trailing blanks to the final \s*.
    const std::regex vendorLine(R"(^([0-9a-f]{4})\s+(.*?)\s*$)"), deviceLine(R"(^\t([0-9a-f]{4})\s+(.*?)\s*$)");
    std::map<std::pair<unsigned, unsigned>, std::string> devices;
    // -1 means that no vendor is open. A top-level line such as "C 03  ..." fails the vendor
    // pattern and resets it, so the indented lines below that are not taken for devices.
    long vendor = -1;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            vendor = std::regex_match(line, m, vendorLine) ? std::stol(m[1].str(), nullptr, 16) : -1;
        } else if (vendor >= 0 && std::regex_match(line, m, deviceLine)) {
            // emplace keeps the first entry for a repeated pair of ids, the same rule the lookups
            // follow.
            devices.emplace(std::make_pair(static_cast<unsigned>(vendor), std::stoul(m[1].str(), nullptr, 16)),
                            m[2].str());
        }
    }
    // Without this a parser that matched nothing would leave the loop below empty and the test
    // passing.
    ASSERT_GT(devices.size(), 1000u);
    for (const auto& [ids, name] : devices)
        ASSERT_EQ(pci.deviceName(static_cast<std::uint16_t>(ids.first), static_cast<std::uint16_t>(ids.second)),
                  Name(name))
            << std::hex << ids.first << ":" << ids.second;

    rgtest::TempDir dir;
    const std::string path = dir.path() + "/pci.ids";
    // The devices come in the order 30, 10, 50, 20, 40, so a search relying on sorted lines would
    // miss some. The subsystem under 30 must also stay with its device.
    std::ofstream(path, std::ios::binary) << "0001  Shuffled\n\t0030  Thirty\n\t\t0001 0002  Sub\n\t0010  Ten\n"
                                             "\t0050  Fifty\n\t0020  Twenty\n\t0040  Forty\n0002  Next\n";
    const rg::HardwareIds shuffled(path);
    for (auto [device, name] : {std::pair{0x0010, "Ten"}, {0x0020, "Twenty"}, {0x0030, "Thirty"}, {0x0040, "Forty"},
                                {0x0050, "Fifty"}})
        EXPECT_EQ(shuffled.deviceName(0x0001, static_cast<std::uint16_t>(device)), Name(name)) << device;
    EXPECT_EQ(shuffled.subsystemName(0x0001, 0x0030, 0x0001, 0x0002), Name("Sub"));
    EXPECT_EQ(shuffled.deviceName(0x0001, 0x0060), std::nullopt);
}

// lspci prints the bare word of the field for an id the file lacks.
void expectSameName(const Name& ours, const std::string& theirs) {
    // The bare word is accepted only when our lookup found nothing too. If lspci has a real name
    // and we have none, the comparison below fails.
    if (!ours && (theirs == "Vendor" || theirs == "Device" || theirs == "Class")) return;
    EXPECT_EQ(ours, Name(theirs));
}

// This machine's PCI functions, named as lspci names them from the same file.
TEST(HardwareIds, NamesAgreeWithLspci) {
    RG_REQUIRE_PEER("lspci");
    const auto& db = rg::HardwareIds::pci();
    ASSERT_TRUE(db.isLoaded());
    // -i makes lspci read the very file the database was loaded from, so differing versions cannot
    // cause a mismatch. -nn adds the numeric ids that the lookups need.
    const auto run = rgtest::runCommand({"lspci", "-vmm", "-nn", "-i", db.path()});
    ASSERT_EQ(run.status, 0);
    // "Vendor:\tIntel Corporation [8086]" and "Device:\t440FX - 82441FX PMC [Natoma] [1237]"
    const std::regex field(R"(^(Vendor|Device|Class):\t(.*) \[([0-9a-f]{4})\]$)");
    std::istringstream lines(run.out);
    std::string line;
    // Carried from a Vendor line to the Device line after it, since a device id means something
    // only together with its vendor.
    std::uint16_t vendor = 0;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, field)) continue;
        const auto id = static_cast<std::uint16_t>(std::stoul(m[3].str(), nullptr, 16));
        if (m[1] == "Vendor") {
            vendor = id;
            expectSameName(db.vendorName(id), m[2].str());
        } else if (m[1] == "Device") {
            expectSameName(db.deviceName(vendor, id), m[2].str());
            ++checked;
        } else {
            // lspci falls back to the class name when the subclass is not listed.
            const auto classCode = static_cast<std::uint8_t>(id >> 8);
            // The class field holds both codes: 0x0300 splits into class 03 and subclass 00.
            const Name name = db.subclassName(classCode, static_cast<std::uint8_t>(id & 0xff));
            expectSameName(name ? name : db.className(classCode), m[2].str());
        }
    }
    // The count is put in the test's record and not asserted, so a run in which lspci lists no
    // device passes with 0.
    RecordProperty("functions", checked);
}

}  // namespace
