// The input reporter over a /proc/bus/input/devices of our own (one device
// of each kind, a Bluetooth keyboard named by its owner, a nameless virtual
// device with a broken bitmap), over the touch pad and the keyboard that the
// corpora recorded, and on a machine without input devices.
#include "Corpora.h"
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using rgtest::runReportTool;

const std::string kFixture = std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/input";

using rgtest::itemText;

// Runs the tool with its system root pointed at root and hands back the items of the input data
// type. The exit status is checked with EXPECT, so a failed run is recorded with its error text
// but the output is still parsed.
rg::PlistValue itemsOf(const std::string& root, const char* level = "full") {
    const rgtest::CapturedRun run =
        runReportTool({"-xml", "RGInputDataType", "-detailLevel", level}, {{"RIGSCAN_SYSROOT", root}});
    EXPECT_EQ(run.status, 0) << run.err;
    return rgtest::reportItems(run.out);
}

TEST(InputReporter, EachKindOfDevice) {
    const rg::PlistValue items = itemsOf(kFixture);
    struct Expected {
        const char *title, *kind, *bus, *ids, *driver, *event;
    };
    // The items are compared by position, and the rows run by rising event number, so a device
    // added to the fixture needs its row at the matching place.
    const Expected expected[] = {
        {"AT Translated Set 2 keyboard", "keyboard", "PS/2", "0001:0001", "atkbd", "event0"},
        {"Power Button", "buttons", "Host", "0000:0001", "-", "event1"},
        {"Lid Switch", "switch", "Host", "0000:0005", "-", "event2"},
        {"USB Optical Mouse", "mouse", "USB", "1234:0001", "hid-generic", "event5"},
        {"Touchpad 1234:5678", "touchpad", "I2C", "1234:5678", "-", "event6"},
        {"Touch Screen 1234:9abc", "touchscreen", "I2C", "1234:9abc", "-", "event7"},
        {"USB Gamepad", "game_controller", "USB", "1234:0002", "-", "event8"},
        {"Pen Tablet Pen", "tablet", "USB", "1234:0003", "-", "event9"},
        {"bluetooth_keyboard", "keyboard", "Bluetooth", "1234:0004", "-", "event10"},
        {"USB Tablet Pointer", "mouse", "USB", "0627:0001", "-", "event11"},  // absolute, without touch
        {"buttons", "buttons", "Virtual", "-", "-", "event12"},                 // no name, no bitmap
    };
    // Stops the test on a wrong count, so that items.at(i) below is not asked for an item that is
    // not there and one missing device does not show up as a row of shifted mismatches.
    ASSERT_EQ(items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.title);
        EXPECT_EQ(itemText(items.at(i), "_name"), e.title);
        EXPECT_EQ(itemText(items.at(i), "input_kind"), e.kind);
        EXPECT_EQ(itemText(items.at(i), "input_bus"), e.bus);
        EXPECT_EQ(itemText(items.at(i), "input_vendor_product"), e.ids);
        EXPECT_EQ(itemText(items.at(i), "input_driver"), e.driver);
        EXPECT_EQ(itemText(items.at(i), "input_event_device"), e.event);
    }
    // The owner's name for a Bluetooth device from basic up; its addresses never.
    EXPECT_EQ(itemText(items.at(8), "input_device_name"), "Sam's Keyboard");
    // Index 8 is the Bluetooth keyboard, as in the table above. At mini the name its owner gave it
    // must be gone, while the check before this one sees it at full.
    EXPECT_EQ(itemText(itemsOf(kFixture, "mini").at(8), "input_device_name"), "-");
    // The raw XML is searched instead of one property, so a piece of an address is found under
    // whatever key it might appear.
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGInputDataType"}, {{"RIGSCAN_SYSROOT", kFixture}});
    EXPECT_EQ(run.out.find("66:77:88"), std::string::npos);
    EXPECT_EQ(run.out.find("00:11:22"), std::string::npos);
}

// The input nodes of two recordings (their udev properties carry the same
// bitmaps as /proc/bus/input/devices), written as the kernel writes that file.
std::string procBlockOfRecording(const std::string& recording) {
    std::ifstream in(recording);
    std::string block, line, path;
    std::map<std::string, std::string> properties;
    // Closes the record read so far. Only an input node such as .../input/input5 gives a block;
    // its child .../input/input5/event5 is passed over, or the same device would be written twice.
    auto flush = [&] {
        if (path.find("/input/input") != std::string::npos && path.find("/event") == std::string::npos &&
            properties.count("PRODUCT")) {
            unsigned bus = 0, vendor = 0, product = 0, version = 0;
            // PRODUCT holds four hexadecimal numbers between slashes: 3/5f3/7/100 becomes Bus=0003
            // Vendor=05f3 Product=0007 Version=0100. A number that does not parse stays 0.
            std::sscanf(properties["PRODUCT"].c_str(), "%x/%x/%x/%x", &bus, &vendor, &product, &version);
            char identity[96];
            std::snprintf(identity, sizeof identity, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", bus,
                          vendor, product, version);
            block += identity;
            // NAME goes in as recorded, because the kernel puts the quotation marks into the
            // property's value itself, just as it does in the devices file.
            block += "N: Name=" + properties["NAME"] + "\nS: Sysfs=" + path + "\n";
            // A bitmap that the record lacks gets no line, rather than an empty one.
            for (const char* bitmap : {"PROP", "EV", "KEY", "REL", "ABS", "SW"})
                if (properties.count(bitmap)) block += std::string("B: ") + bitmap + "=" + properties[bitmap] + "\n";
            // The blank line ends the device's block; without it two devices would run into one.
            block += "\n";
        }
        // Done for skipped records too, so that no property of one node is taken for the next
        // node's. The path needs no clearing, since the next "P: " line replaces it.
        properties.clear();
    };
    while (std::getline(in, line)) {
        if (line.rfind("P: ", 0) == 0) {
            // Must come before path is overwritten, as the properties gathered so far belong to
            // the old path. On the first record the path is empty and nothing is written.
            flush();
            path = line.substr(3);
        } else if (line.rfind("E: ", 0) == 0 && line.find('=') != std::string::npos) {
            // Splits at the first '=', so a value may contain more of them. In "E: REL=3" the '='
            // is at 6, which gives the key REL (3 characters from 3) and the value 3.
            properties[line.substr(3, line.find('=') - 3)] = line.substr(line.find('=') + 1);
        }
    }
    // No "P: " line follows the last record, so it is closed here.
    flush();
    return block;
}

TEST(InputReporter, RecordedTouchPadAndKeyboard) {
    RG_REQUIRE_CORPUS("devices/umockdev/synaptics-touchpad.umockdev", "devices/umockdev/usbkbd.umockdev");
    rgtest::TempDir root;
    fs::create_directories(fs::path(root.path()) / "proc/bus/input");
    const std::string corpus = std::string(RG_CORPORA_DIR) + "/devices/umockdev/";
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the tool reads it. The touch pad's block comes first, which is the order of
    // the items checked below.
    std::ofstream(fs::path(root.path()) / "proc/bus/input/devices")
        << procBlockOfRecording(corpus + "synaptics-touchpad.umockdev") << procBlockOfRecording(corpus + "usbkbd.umockdev");
    const rg::PlistValue items = itemsOf(root.path());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(itemText(items.at(0), "_name"), "SynPS/2 Synaptics TouchPad");
    EXPECT_EQ(itemText(items.at(0), "input_kind"), "touchpad");
    EXPECT_EQ(itemText(items.at(0), "input_bus"), "PS/2");
    EXPECT_EQ(itemText(items.at(1), "_name"), "HID 05f3:0007");
    EXPECT_EQ(itemText(items.at(1), "input_kind"), "keyboard");
    EXPECT_EQ(itemText(items.at(1), "input_vendor_product"), "05f3:0007");
}

TEST(InputReporter, MachineWithoutInputDevicesGivesNoItem) {
    rgtest::TempDir root;
    // The root is an empty folder, without even a proc directory. That has to count as a plain
    // result: status 0, no items and nothing on the error stream.
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGInputDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

}  // namespace
