// The Bluetooth service and reporter: recorded management dumps beside
// captured trees (one controller with paired devices, two controllers of
// which one is off), hostile dumps and store files, an empty machine, and
// this machine, which may have no Bluetooth at all.
#include "ReporterRun.h"

#include <RGSupport/Bluetooth.h>


#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace bt = rg::bluetooth;
namespace fs = std::filesystem;
using rgtest::runReportTool;

std::string fixtureRoot(const char* name) { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/" + name; }

// Parent folders are created first, since ofstream does not make them. The stream is a temporary,
// so it is flushed and closed at the end of the statement, before a test reads the file.
void writeFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A Read Controller Information reply: address (little-endian), version,
// manufacturer, settings, class, then the two NUL-padded names.
std::string infoReply(std::uint8_t version, std::string_view name, std::uint32_t current = bt::kPowered) {
    // Lowest byte first: 06 05 04 03 02 01 decodes to 01:02:03:04:05:06, and 5d 00 to manufacturer
    // 0x005d. These nine bytes open a reply of 280: 9, then 4 + 4 + 3, then 249 + 11 for the
    // names.
    std::string reply = {'\x06', '\x05', '\x04', '\x03', '\x02', '\x01', static_cast<char>(version), '\x5d', '\x00'};
    // Appends the low bytes of value, lowest first. The byte count is a parameter because the
    // class takes three bytes and the two settings words four each: 0x0c010c with 3 gives 0c 01
    // 0c.
    auto le32 = [&reply](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) reply.push_back(static_cast<char>(value >> (8 * i)));
    };
    le32(bt::kPowered | bt::kLowEnergy, 4);
    le32(current, 4);
    le32(0x0c010c, 3);
    // Cutting before padding keeps the field at exactly 249 bytes for any input, so the second
    // name stays at its offset. A name of 249 bytes or more fills the field and leaves no NUL at
    // its end.
    std::string field(name.substr(0, 249));
    field.resize(249, '\0');
    reply += field + std::string(11, '\0');
    return reply;
}

// Two lower-case digits a byte, high half first: 0x5d gives 5d. The loop takes unsigned char
// because a signed one would turn bytes from 0x80 up into negative indexes.
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
    return out;
}

TEST(BluetoothService, DecodesControllerInformation) {
    const auto info = bt::decodeControllerInfo(infoReply(12, "desk"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->address, "01:02:03:04:05:06");
    EXPECT_EQ(info->hciVersion, 12);
    EXPECT_EQ(info->manufacturer, 0x5d);
    EXPECT_EQ(info->deviceClass, 0x0c010cu);
    EXPECT_EQ(info->name, "desk");
    EXPECT_EQ(bt::versionText(info->hciVersion), "5.3");
    EXPECT_EQ(bt::versionText(200), "");
    // 279 bytes is one short of the full 280-byte reply; the decoder must refuse it instead of
    // returning part of the facts.
    EXPECT_FALSE(bt::decodeControllerInfo(infoReply(12, "desk").substr(0, 279)));
    // The explicit length keeps the NUL bytes, which would otherwise end the literal after its
    // first byte. A count of 2 needs 2 + 2 * 2 = 6 bytes.
    EXPECT_FALSE(bt::decodeIndexList(std::string("\x02\x00\x00\x00", 4)));  // two announced, one given
}

// Dumps as a broken recorder or a hostile tree may leave them: each gives
// the controllers sysfs shows, the facts that parse, and a log line for the rest.
TEST(BluetoothService, HostileDumpsGiveWhatParses) {
    // One dump and what the snapshot must make of it. hci0 exists in sysfs in each case, so
    // controllers is at least 1 even when the dump is absent or useless; hci0Info tells whether
    // its info record was accepted.
    struct Case {
        const char* label;
        std::optional<std::string> dump;  // absent: no dump file
        std::size_t controllers;
        bool hci0Info;
        const char* logged;  // part of a log line, or empty for none
    };
    // A valid 280-byte reply as 560 hex digits, which the cases damage in different ways: cut to
    // 100 digits it is still valid hex and fails only in decoding, while zz over the first two
    // digits keeps the length and fails as hex.
    const std::string good = hex(infoReply(9, "radio"));
    // An index list is a little-endian 16-bit count, then that many 16-bit indices. 0100 announces
    // one and gives none. 0300000000000100 announces three, 0, 0 and 1: the duplicate collapses,
    // and hci1 counts although sysfs lacks it, so two controllers result. That dump has no info
    // record for hci1, which by itself logs nothing.
    const Case cases[] = {
        {"no dump (no management interface)", std::nullopt, 1, false, ""},
        {"empty dump", "", 1, false, ""},
        {"comments only", "# nothing\n\n", 1, false, ""},
        {"index list shorter than its count", "index-list 0100\n", 1, false, "index list is malformed"},
        {"truncated information", "index-list 01000000\ninfo 0 " + good.substr(0, 100) + "\n", 1, false,
         "information of hci0 is malformed"},
        {"odd hex digits", "index-list 01000000\ninfo 0 abc\n", 1, false, "malformed \"info\" record"},
        {"not hex", "index-list 01000000\ninfo 0 zz" + good.substr(2) + "\n", 1, false, "malformed \"info\" record"},
        {"index out of range", "index-list 01000000\ninfo 65535 " + good + "\n", 1, false, "malformed \"info\""},
        {"trailing token", "index-list 01000000\ninfo 0 " + good + " extra\n", 1, false, "malformed \"info\""},
        {"unknown record", "reboot now\nindex-list 01000000\ninfo 0 " + good + "\n", 1, true, "unknown record"},
        {"duplicate indices and one sysfs lacks", "index-list 0300000000000100\ninfo 0 " + good + "\n", 2, true, ""},
        {"good dump", "index-list 01000000\ninfo 0 " + good + "\n", 1, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new tree for each case, so that a dump written by one case cannot be found by the
        // next.
        rgtest::TempDir root;
        fs::create_directories(fs::path(root.path()) / "sys/class/bluetooth/hci0");
        if (c.dump) writeFile(fs::path(root.path()) / ".rigscan/bluetooth-mgmt.txt", *c.dump);
        // Must exist before the snapshot is taken, or the lines logged on the way would be missed.
        rgtest::LogCatcher log;
        const bt::Snapshot snapshot = bt::snapshot(rg::PathContext(root.path()));
        ASSERT_EQ(snapshot.controllers.size(), c.controllers);
        EXPECT_EQ(snapshot.controllers[0].interfaceName, "hci0");
        EXPECT_EQ(snapshot.controllers[0].info.has_value(), c.hci0Info);
        if (c.hci0Info) {
            EXPECT_EQ(snapshot.controllers[0].info->name, "radio");
        }
        if (*c.logged) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_NE(log.lines[0].find(c.logged), std::string::npos) << log.lines[0];
        } else {
            // The message after << is evaluated only when the check fails, so log.lines[0] is not
            // touched while the list is empty.
            EXPECT_TRUE(log.lines.empty()) << log.lines[0];
        }
    }
}

TEST(BluetoothService, ControllerNamesBecomeCleanText) {
    rgtest::TempDir root;
    // Seven raw bytes, a control character and two invalid UTF-8 bytes among them, then 300 x.
    // infoReply cuts this to 249 bytes, so the decoder gets a full field with no NUL. No hci0
    // folder is made here; the controller comes from the index list alone.
    const std::string name = std::string("Desk\x01\xff\xc3", 7) + std::string(300, 'x');
    writeFile(fs::path(root.path()) / ".rigscan/bluetooth-mgmt.txt",
              "index-list 01000000\ninfo 0 " + hex(infoReply(9, name)) + "\n");
    const bt::Snapshot snapshot = bt::snapshot(rg::PathContext(root.path()));
    ASSERT_EQ(snapshot.controllers.size(), 1u);
    ASSERT_TRUE(snapshot.controllers[0].info);
    const std::string& cleaned = snapshot.controllers[0].info->name;
    EXPECT_TRUE(cleaned.starts_with("Desk \xEF\xBF\xBD\xEF\xBF\xBDxxx")) << cleaned;  // U+FFFD for each bad byte
    // Cleaning can lengthen a name: each replacement character takes three bytes, so the 249 raw
    // bytes would become 253. The limit therefore has to hold for the cleaned text, not just for
    // the field.
    EXPECT_LE(cleaned.size(), 248u);
}

// This machine: the live interface answers, or (no Bluetooth in the kernel,
// no permission) answers nothing; either way nothing fails.
TEST(BluetoothService, LiveInterfaceAnswersOrStaysSilent) {
    auto live = bt::makeLiveManagementBackend();
    if (std::optional<std::string> list = live->command(bt::kReadIndexList, bt::kNoIndex)) {
        EXPECT_TRUE(bt::decodeIndexList(*list)) << "the kernel's index list does not decode";
    }
}

// The recorder writes what the replay reads: a fixture's dump recorded
// again from its own replay comes back line for line.
TEST(BluetoothService, RecordedDumpReplaysAsRecorded) {
    const std::string root = fixtureRoot("bluetooth-two");
    const std::string dump = bt::recordManagementDump(*bt::makeReplayManagementBackend(rg::PathContext(root)));
    std::ifstream file(root + "/.rigscan/bluetooth-mgmt.txt");
    // The extra parentheses round the first iterator keep this from being read as a function
    // declaration.
    const std::string recorded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dump, recorded);
    EXPECT_EQ(bt::recordManagementDump(*bt::makeReplayManagementBackend(rg::PathContext("/nonexistent"))), "");
}

// The recorder on this machine: nothing where there is no Bluetooth, else a
// dump that replays to as many controllers as the kernel lists.
TEST(BluetoothService, RecorderToolOnThisMachine) {
    rgtest::TempDir tree;
    const std::string output = tree.path() + "/.rigscan/bluetooth-mgmt.txt";
    fs::create_directories(fs::path(output).parent_path());
    const rgtest::CapturedRun run = rgtest::runCapturing(std::string(RG_BIN_DIR) + "/rigbtdump", {"-o", output}, tree.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto live = bt::makeLiveManagementBackend();
    const auto list = live->command(bt::kReadIndexList, bt::kNoIndex);
    // No reply, or one that does not decode, counts as zero controllers; value_or supplies the
    // empty vector for the second case.
    const std::size_t expected = list ? bt::decodeIndexList(*list).value_or(std::vector<std::uint16_t>{}).size() : 0;
    // The test puts no sys/class/bluetooth into the tree, so this count has to come from the
    // recorded index list.
    EXPECT_EQ(bt::snapshot(rg::PathContext(tree.path())).controllers.size(), expected);
}

TEST(BluetoothReporter, OneControllerWithServicesPortsAndPairedDevices) {
    rgtest::CapturedRun run = runReportTool({"-xml", "RGBluetoothDataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot("bluetooth-one")}});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(rgtest::reportItems(run.out).size(), 1u);
    const rg::PlistValue item = rgtest::firstReportItem(run.out);
    EXPECT_EQ(item.get("norvik_bluetooth_version").stringValue(), "5.3");

    const rg::PlistValue controllers = item.get("local_device_title");
    ASSERT_EQ(controllers.size(), 1u);  // the connection entry hci0:256 is no controller
    const rg::PlistValue hci0 = controllers.at(0);
    const std::pair<const char*, std::string> facts[] = {
        {"_name", "hci0"},
        {"controller_address", "F8:E4:E3:10:20:30"},
        {"controller_name", "rig-test #1"},
        {"controller_manufacturer", "Intel"},
        {"controller_version", "5.3"},
        {"controller_powered", "yes"},
        {"controller_discoverable", "no"},
        {"controller_pairable", "yes"},
        {"controller_radio", "radio_on"},
        {"controller_class", "0x7c010c"},
        {"controller_chipset", "AX201 Bluetooth"},
        {"controller_vendor_id", "0x8087"},
        {"controller_product_id", "0x0026"},
        {"controller_driver", "btusb"},
        {"controller_bus", "USB"},
    };
    for (const auto& [key, value] : facts) EXPECT_EQ(hci0.get(key).stringValue(), value) << key;

    const rg::PlistValue services = item.get("services_title");
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services.at(0).get("_name").stringValue(), "service_rfcomm");
    EXPECT_EQ(services.at(1).get("_name").stringValue(), "service_bnep");

    const rg::PlistValue ports = item.get("incoming_serial_ports_title");
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports.at(0).get("rfcomm_device").stringValue(), "/dev/rfcomm0");
    EXPECT_EQ(ports.at(0).get("rfcomm_remote_address").stringValue(), "00:1A:7D:DA:71:13");
    EXPECT_EQ(ports.at(0).get("rfcomm_channel").stringValue(), "3");

    // The store, hostile files included: a file without [General] and a
    // folder in place of a file are skipped, the rest gives what parses.
    const rg::PlistValue paired = item.get("paired_devices_title");
    // Rows are compared by position. The device of the missing adapter stands first despite its
    // high address and has an empty controller; those of hci0 follow by ascending address. name is
    // a std::string because one row is built at run time, 248 letters long.
    struct Expected {
        const char* address;
        std::string name;
        const char* title;
        const char* controller;
    };
    const Expected expected[] = {
        {"AA:BB:CC:DD:EE:FF", "Old Adapter Mouse", "device_major_peripheral", ""},  // an adapter no longer present
        {"00:1A:7D:DA:71:13", "WH-1000XM4", "device_major_audio", "hci0"},
        {"11:22:33:44:55:01", "Bad Na\xEF\xBF\xBDme", "device_major_peripheral", "hci0"},
        {"11:22:33:44:55:03", "Only An Alias", "device_major_unknown", "hci0"},
        {"11:22:33:44:55:04", std::string(248, 'L'), "device_major_unknown", "hci0"},
        {"11:22:33:44:55:06", "5.0", "device_major_unknown", "hci0"},
        {"11:22:33:44:55:07", "Keys First", "device_major_unknown", "hci0"},
    };
    ASSERT_EQ(paired.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].address);
        const rg::PlistValue device = paired.at(i);
        EXPECT_EQ(device.get("device_address").stringValue(), expected[i].address);
        EXPECT_EQ(device.get("device_name").stringValue(), expected[i].name);
        EXPECT_EQ(device.get("_name").stringValue(), expected[i].title);
        EXPECT_EQ(device.get("device_controller").stringValue(), expected[i].controller);
    }
    const rg::PlistValue headphones = paired.at(1);
    EXPECT_EQ(headphones.get("device_trusted").stringValue(), "yes");
    EXPECT_EQ(headphones.get("device_blocked").stringValue(), "no");
    EXPECT_EQ(headphones.get("device_services").intValue(), 3);
    // An unreadable value leaves its key out instead of becoming "no", and the next key of the
    // same device is still read.
    EXPECT_TRUE(paired.at(2).get("device_trusted").isNull());  // "maybe" is no truth value
    EXPECT_EQ(paired.at(2).get("device_blocked").stringValue(), "yes");
    EXPECT_TRUE(paired.at(4).get("device_class").isNull());  // wider than 24 bits

    // Link keys stay in the store.
    EXPECT_EQ(run.out.find("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(run.out.find("Not This"), std::string::npos);
    EXPECT_NE(run.err.find("has no [General] group"), std::string::npos) << run.err;
}

TEST(BluetoothReporter, TwoControllersOnePoweredOff) {
    rgtest::CapturedRun run = runReportTool({"-xml", "RGBluetoothDataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot("bluetooth-two")}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue item = rgtest::firstReportItem(run.out);
    // The machine's version is that of the powered controller.
    EXPECT_EQ(item.get("norvik_bluetooth_version").stringValue(), "5.1");
    const rg::PlistValue controllers = item.get("local_device_title");
    ASSERT_EQ(controllers.size(), 2u);
    const rg::PlistValue uart = controllers.at(0), usb = controllers.at(1);
    EXPECT_EQ(uart.get("_name").stringValue(), "hci0");
    EXPECT_EQ(uart.get("controller_powered").stringValue(), "no");
    EXPECT_EQ(uart.get("controller_radio").stringValue(), "radio_soft_blocked");
    EXPECT_EQ(uart.get("controller_manufacturer").stringValue(), "Broadcom");
    EXPECT_EQ(uart.get("controller_bus").stringValue(), "UART");
    EXPECT_EQ(uart.get("controller_driver").stringValue(), "hci_uart_bcm");
    EXPECT_TRUE(uart.get("controller_class").isNull());
    EXPECT_EQ(usb.get("_name").stringValue(), "hci1");
    EXPECT_EQ(usb.get("controller_discoverable").stringValue(), "yes");
    EXPECT_EQ(usb.get("controller_manufacturer").stringValue(), "Realtek");
    // Sections with nothing to list are left out altogether; an empty list would fail here.
    for (const char* key : {"services_title", "incoming_serial_ports_title", "paired_devices_title"})
        EXPECT_TRUE(item.get(key).isNull()) << key;
}

TEST(BluetoothReporter, MachineWithoutControllerGivesNoItem) {
    rgtest::TempDir root;
    rgtest::CapturedRun run = runReportTool({"-xml", "RGBluetoothDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST(BluetoothReporter, MiniReportHidesNamesAndAddresses) {
    rgtest::CapturedRun run = runReportTool({"-xml", "-detailLevel", "mini", "RGBluetoothDataType"},
                                            {{"RIGSCAN_SYSROOT", fixtureRoot("bluetooth-one")}});
    ASSERT_EQ(run.status, 0) << run.err;
    // The two addresses are searched by their first three bytes, so a report that masked only the
    // rest would still fail.
    for (const char* id : {"rig-test", "F8:E4:E3", "WH-1000XM4", "00:1A:7D", "Only An Alias"})
        EXPECT_EQ(run.out.find(id), std::string::npos) << id;
    // Shows that a report was written at all, since the searches above would also pass on empty
    // output.
    EXPECT_NE(run.out.find("AX201 Bluetooth"), std::string::npos);
}

TEST(BluetoothReporter, GermanTextKeepsVersionsAndIds) {
    rgtest::CapturedRun run = runReportTool({"RGBluetoothDataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot("bluetooth-one")},
                                                                {"LANGUAGE", "de"},
                                                                {"LC_ALL", "de_DE.UTF-8"},
                                                                {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Labels and yes/no are translated, while versions, ids and names must come through unchanged,
    // even the device name 5.0, which looks like a number.
    for (const char* text : {"Bluetooth-Version: 5.3", "Eingeschaltet: Ja", "Hersteller-ID: 0x8087",
                             "Kanal: 3", "Name: 5.0", "Gekoppelte Geräte"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    // German writes a decimal comma, so a version formatted as a number would come out as 5,3.
    EXPECT_EQ(run.out.find("5,3"), std::string::npos);
}

TEST(BluetoothReporter, ThisMachineListsItsControllers) {
    std::size_t controllers = 0;
    std::error_code ec;
    // With ec, opening a missing folder gives an empty range instead of throwing, so the count
    // stays 0 where the kernel has no Bluetooth.
    for (const auto& entry : fs::directory_iterator("/sys/class/bluetooth", ec)) {
        const std::string name = entry.path().filename().string();
        // hci0 counts, hci0:256 does not: a colon marks a connection entry.
        if (name.starts_with("hci") && name.find(':') == std::string::npos) ++controllers;
    }
    rgtest::CapturedRun run = runReportTool({"-xml", "RGBluetoothDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    if (controllers == 0) {
        EXPECT_EQ(items.size(), 0u);
    } else {
        ASSERT_EQ(items.size(), 1u);
        // At least, not exactly: the index list may name controllers that sysfs lacks, as in the
        // duplicate indices case of the hostile dumps test.
        EXPECT_GE(items.at(0).get("local_device_title").size(), controllers);
    }
}

}  // namespace
