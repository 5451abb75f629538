// The IEEE 1394 reporter through the built report tool: the committed tree
// of one card with a local node, a storage drive and a camera (written by
// tests/fixtures/sysroot/mk-linkbus.py), a tree of hostile values, and the
// German rendering.
#include "DeviceReplay.h"

#include <RGSupport/HardwareIds.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Passed to the tool as RIGSCAN_SYSROOT, the folder below which it looks for
// sys/bus/firewire/devices.
std::string fixtureRoot() { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/linkbus"; }

TEST(LinkbusReporter, CapturedTreeGivesTheBusAndItsNodes) {
    rgtest::CapturedRun run =
        rgtest::runReportTool({"-xml", "RGLinkbusDataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot()}});
    ASSERT_EQ(run.status, 0) << run.err;
    // A well-formed tree must not cause a single log line, so any output on the error stream is a
    // failure.
    EXPECT_EQ(run.err, "");
    rg::PlistValue buses = rgtest::reportItems(run.out);
    ASSERT_TRUE(buses.isArray()) << run.out;
    ASSERT_EQ(buses.size(), 1u) << run.out;
    rg::PlistValue bus = buses.at(0);
    // The bus has no connection speed of its own, so a summary skips it.
    EXPECT_TRUE(bus.get("connected_speed").isNull());
    EXPECT_EQ(bus.get("_name").stringValue(), "linkbus_bus");
    EXPECT_EQ(bus.get("link_speed").stringValue(), "linkbus_s400");
    EXPECT_EQ(bus.get("guid").stringValue(), "0x0011066600004f2e");
    EXPECT_EQ(bus.get("controller_driver").stringValue(), "firewire_ohci");
    EXPECT_EQ(bus.get("controller_location").stringValue(), "0000:05:00.0");
    // The expected name is looked up through the library instead of being written out, so the test
    // follows whatever the id list in use calls this card.
    EXPECT_EQ(bus.get("controller").stringValue(), rg::HardwareIds::pci().deviceName(0x1106, 0x3044).value_or(""));

    rg::PlistValue nodes = bus.get("_items");
    // The tree holds three nodes, but the local one is the card itself: it supplies the properties
    // of the bus and is not listed as an item.
    ASSERT_EQ(nodes.size(), 2u) << run.out;
    struct Expected {
        const char *name, *manufacturer, *speed, *vendor, *model, *unit, *driver, *guid;
    };
    // Rows stand in the order in which the report lists the nodes, since they are matched by
    // index.
    const Expected expected[] = {
        // An S800 drive behind the S400 card connects at 400 Mb/s.
        {"d2 Hard Drive", "LaCie", "linkbus_s400", "0x00d04b", "0x000001", "linkbus_unit_sbp2", "firewire_sbp2",
         "0x00d04b0100a1b2c3"},
        // No name leaves: the generic title and the vendor id.
        {"linkbus_device", "0x000a47", "linkbus_s200", "0x000a47", "0x000003", "linkbus_unit_camera", "",
         "0x000a470101234567"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        const rg::PlistValue node = nodes.at(i);
        EXPECT_EQ(node.get("_name").stringValue(), expected[i].name);
        EXPECT_EQ(rgtest::shownText(node.get("device_manufacturer")), expected[i].manufacturer);
        EXPECT_EQ(node.get("connected_speed").stringValue(), expected[i].speed);
        EXPECT_EQ(rgtest::shownText(node.get("device_vendor_id")), expected[i].vendor);
        EXPECT_EQ(rgtest::shownText(node.get("device_model_id")), expected[i].model);
        // Checked with ASSERT because the next line reads element 0.
        ASSERT_EQ(node.get("units").size(), 1u);
        EXPECT_EQ(node.get("units").at(0).stringValue(), expected[i].unit);
        EXPECT_EQ(node.get("driver").stringValue(), expected[i].driver);
        EXPECT_EQ(node.get("guid").stringValue(), expected[i].guid);
    }
}

// The speed is looked for as well as the missing GUID; otherwise an empty report would pass.
TEST(LinkbusReporter, MiniReportLeavesGuidsOut) {
    rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGLinkbusDataType", "-detailLevel", "mini"},
                                                    {{"RIGSCAN_SYSROOT", fixtureRoot()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("0x00d04b0100a1b2c3"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("linkbus_s400"), std::string::npos) << run.out;
}

// A configuration ROM: header, "1394", bus options with the link speed code.
std::string busInfoBlock(std::uint32_t magic, unsigned linkSpeed, bool swapped = false) {
    // The speed code is combined into the lowest three bits, which are zero in the constant: code
    // 2 gives 0xf064a202. Codes above 7 would spill into the neighbouring bits.
    std::uint32_t quadlets[] = {0x04040000, magic, 0xf064a200u | linkSpeed, 0x00d04b01, 0x00000001};
    // Swapping every word turns the magic 0x31333934 into 0x34393331, from which a reader can tell
    // that the block has the other byte order.
    if (swapped)
        for (std::uint32_t& quadlet : quadlets) quadlet = __builtin_bswap32(quadlet);
    // The length is given explicitly because the block contains zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(quadlets), sizeof quadlets);
}

// Puts all the bad values into one tree and runs the tool once, so it also shows that one
// unreadable node does not spoil the others.
TEST(LinkbusReporter, HostileValuesAreLeftOutWithALogLine) {
    // A row names the attribute files of one node, the report key they affect, the value expected
    // there and the log line expected for it.
    struct Case {
        const char* node;
        std::map<std::string, std::string> attributes;
        const char* key;
        const char* shown;  // nullptr: absent
        const char* log;    // nullptr: nothing logged for this node
    };
    // Some rows lose a value and others only part of it. The two-byte ROM of fw1 is too short for
    // a bus information block, and the model of fw6 has nine hex digits, more than 32 bits hold.
    // In fw8 only the bad unit is dropped and the good one stays. In fw9 the escape byte vanishes,
    // the incomplete UTF-8 byte 0xc3 becomes U+FFFD, and the empty vendor name is passed over
    // without a log line.
    const Case cases[] = {
        {"fw1", {{"config_rom", std::string("\x04\x04", 2)}}, "connected_speed", "linkbus_speed_unknown",
         "IEEE 1394 node fw1: the configuration ROM holds no bus information block"},
        {"fw2", {{"config_rom", busInfoBlock(0x12345678, 2)}}, "connected_speed", "linkbus_speed_unknown",
         "IEEE 1394 node fw2: the configuration ROM holds no bus information block"},
        // Captured on a machine of the other byte order; S800 capped by the local S400 link.
        {"fw3", {{"config_rom", busInfoBlock(0x31333934, 3, true)}}, "connected_speed", "linkbus_s400", nullptr},
        {"fw4", {{"config_rom", busInfoBlock(0x31333934, 7)}}, "connected_speed", "linkbus_speed_unknown",
         "IEEE 1394 node fw4: ignoring the unreadable link speed \"7\""},
        {"fw5", {{"vendor", "0xzz\n"}}, "device_vendor_id", nullptr,
         "IEEE 1394 node fw5: ignoring the unreadable vendor \"0xzz\""},
        {"fw6", {{"model", "0x123456789\n"}}, "device_model_id", nullptr,
         "IEEE 1394 node fw6: ignoring the unreadable model \"0x123456789\""},
        {"fw7", {{"guid", "0x12\n"}}, "guid", nullptr, "IEEE 1394 node fw7: ignoring the unreadable guid \"0x12\""},
        {"fw8", {{"units", "garbage 0x00609e:0x010483\n"}}, "units", "linkbus_unit_sbp2",
         "IEEE 1394 node fw8: ignoring the unreadable units \"garbage\""},
        {"fw9", {{"model_name", "\x1b[31mDrive\xc3\n"}, {"vendor_name", "\n"}}, "_name", "[31mDrive\xef\xbf\xbd",
         nullptr},
        {"fw10", {{"units", "0x123456:0x000001\n"}}, "units", "0x123456:0x000001", nullptr},
    };
    rgtest::TempDir root;
    const std::string devices = root.path() + "/sys/bus/firewire/devices/";
    // Writes one file per attribute; an empty map leaves just the folder, as needed for the entry
    // that is no node.
    auto add = [&](const std::string& node, const std::map<std::string, std::string>& attributes) {
        std::filesystem::create_directories(devices + node);
        for (const auto& [name, content] : attributes) rgtest::writeWholeFile(devices + node + "/" + name, content);
    };
    // The local node has speed code 2, S400. It is the limit that brings the S800 of fw3 down to
    // linkbus_s400.
    add("fw0", {{"is_local", "1\n"}, {"config_rom", busInfoBlock(0x31333934, 2)}});
    for (const Case& c : cases) {
        std::map<std::string, std::string> attributes = c.attributes;
        // emplace does not replace an existing key, so a row could bring its own is_local; none of
        // them does.
        attributes.emplace("is_local", "0\n");
        add(c.node, attributes);
    }
    // This folder sits among the nodes but has no node name. It must be logged and must not add an
    // item to the count below.
    add("firewire", {});

    rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGLinkbusDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue buses = rgtest::reportItems(run.out);
    ASSERT_EQ(buses.size(), 1u) << run.out;
    rg::PlistValue nodes = buses.at(0).get("_items");
    // The rows are compared by index, so the nodes must come in numeric order. Sorted as text,
    // fw10 would land right after fw1 and shift every later row.
    ASSERT_EQ(nodes.size(), std::size(cases)) << run.out;  // in node order: fw1 ... fw10
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.node);
        rg::PlistValue value = nodes.at(i).get(c.key);
        // units is a list, so its first element is compared. An empty list is turned into null,
        // which lets it count as absent like a missing key.
        if (value.isArray()) value = value.size() > 0 ? value.at(0) : rg::PlistValue();
        // The prefix ends in a colon so that the search for fw1 does not also match the lines of
        // fw10.
        rgtest::expectHostileRow(value, c.shown, run.err, c.log, std::string("IEEE 1394 node ") + c.node + ":");
    }
    // The newline in the searched text makes sure that the message ends there.
    EXPECT_NE(run.err.find("IEEE 1394: ignoring the entry firewire, which names no node\n"), std::string::npos)
        << run.err;
}

// No is_local file exists here, so nothing is known about the card's own link. A bus is still
// reported, without link_speed, and code 3 stays at S800 instead of being capped.
TEST(LinkbusReporter, NodesWithoutALocalNodeKeepTheirOwnSpeed) {
    rgtest::TempDir root;
    const std::string node = root.path() + "/sys/bus/firewire/devices/fw1";
    std::filesystem::create_directories(node);
    rgtest::writeWholeFile(node + "/config_rom", busInfoBlock(0x31333934, 3));
    rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGLinkbusDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue buses = rgtest::reportItems(run.out);
    ASSERT_EQ(buses.size(), 1u) << run.out;
    EXPECT_TRUE(buses.at(0).get("link_speed").isNull());
    EXPECT_EQ(buses.at(0).get("_items").at(0).get("connected_speed").stringValue(), "linkbus_s800");
}

// No IEEE 1394 tool is installed to compare with: this machine's report
// holds one bus per card and one item per remote node that the kernel lists.
TEST(LinkbusReporter, ThisMachineListsTheKernelsNodes) {
    // A null value removes RIGSCAN_SYSROOT from the environment, so the tool reads the real /sys.
    // The expected counts are then taken from the same place.
    rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGLinkbusDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t kernelNodes = 0, kernelLocal = 0;
    std::error_code ec;
    // With the error code, a missing folder gives an empty loop instead of an exception, so a
    // machine without IEEE 1394 passes with both counts at zero.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/firewire/devices", ec)) {
        const std::string name = entry.path().filename().string();
        // Entries with a dot, such as fw1.0, are units of a node and would be counted on top of
        // it.
        if (name.rfind("fw", 0) != 0 || name.find('.') != std::string::npos) continue;
        ++kernelNodes;
        // Only the start is compared, because the file's text ends in a newline.
        if (rgtest::readWholeFile(entry.path().string() + "/is_local").rfind("1", 0) == 0) ++kernelLocal;
    }
    const rg::PlistValue buses = rgtest::reportItems(run.out);
    std::size_t remote = 0;
    for (std::size_t i = 0; i < buses.size(); ++i) remote += buses.at(i).get("_items").size();
    // Three kernel nodes of which one is local must give two items, added up over all buses.
    EXPECT_EQ(remote, kernelNodes - kernelLocal) << run.out;
    // Compares two truth values: there are buses exactly when there are nodes. The number of buses
    // itself is not compared with the number of cards.
    EXPECT_EQ(buses.size() == 0, kernelNodes == 0) << run.out;
}

TEST(LinkbusReporter, GermanTextKeepsIdentifiers) {
    // Without -xml the tool prints readable text, the form in which titles and values are
    // translated. LC_MESSAGES is removed so that a setting of the calling shell is not passed on.
    rgtest::CapturedRun run = rgtest::runReportTool({"RGLinkbusDataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot()},
                                                                            {"LANGUAGE", "de"},
                                                                            {"LC_ALL", "de_DE.UTF-8"},
                                                                            {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Labels, units and the decimal speed appear in German, while hexadecimal ids such as 0x00d04b
    // must come through unchanged.
    for (const char* shown : {"IEEE 1394-Bus:", "Verbindungsgeschwindigkeit: 400 Mbit/s", "Hersteller-ID: 0x00d04b",
                              "Modell-ID: 0x000001", "Einheiten: Massenspeicher (SBP-2)", "IEEE 1394-Gerät:"})
        EXPECT_NE(run.out.find(shown), std::string::npos) << shown << "\n" << run.out;
}

}  // namespace
