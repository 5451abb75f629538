// The USB reporter through the built report tool: recorded device trees
// replayed by umockdev (compared with lsusb under the same recording), this
// machine beside lsusb, a tree of hostile attribute values, and the German
// rendering of identifiers and versions.
#include "Corpora.h"
#include "DeviceReplay.h"

#include <RGSupport/HardwareIds.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// One report item with its nesting level. A vector of these in depth-first order lets the tests
// reach the devices of a hub chain by position, without descending through _items each time.
struct Flat {
    int depth;
    rg::PlistValue item;
};

// Every item, depth first, with its depth (buses at 0).
void flatten(const rg::PlistValue& items, int depth, std::vector<Flat>& out) {
    // This ends the recursion: an item without children has no _items array.
    if (!items.isArray()) return;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The parent goes in before its children, so bus and chain come out from the top down:
        // fido2 gives the bus at 0, 1-2 at 1 and 1-2.3 at 2.
        out.push_back({depth, items.at(i)});
        flatten(items.at(i).get("_items"), depth + 1, out);
    }
}

std::vector<Flat> walk(const std::string& xml) {
    std::vector<Flat> out;
    flatten(rgtest::reportItems(xml), 0, out);
    return out;
}

// "05f3:0007" for a device item.
std::string idPair(const rg::PlistValue& item) {
    // Cutting two characters drops the "0x" of the shown text: "0x05f3" becomes "05f3", the way
    // lsusb writes it. A text shorter than that would make substr throw, so both ids must be
    // there.
    return rgtest::shownText(item.get("b_vendor_id")).substr(2) + ":" +
           rgtest::shownText(item.get("a_product_id")).substr(2);
}

// lsusb's "Bus 001 Device 009: ID 05f3:0007 ..." lines: the bus numbers of
// the root hubs (device 1) and the id pairs of the other devices.
void readLsusb(const std::string& text, std::set<std::string>& buses, std::multiset<std::string>& devices) {
    // Compiled once for all calls. Lines of another form are skipped below, so an empty output
    // simply adds nothing.
    static const std::regex line("^Bus ([0-9]+) Device ([0-9]+): ID ([0-9a-f]{4}:[0-9a-f]{4})");
    std::istringstream lines(text);
    std::string entry;
    std::smatch match;
    while (std::getline(lines, entry)) {
        if (!std::regex_search(entry, match, line)) continue;
        // stoi drops the leading zeros, so "001" becomes the "1" that the report shows for its
        // bus. Device 1 is the root hub, which the report gives as the bus itself; its id pair is
        // therefore left out of the devices.
        if (std::stoi(match[2]) == 1)
            buses.insert(std::to_string(std::stoi(match[1])));
        else
            devices.insert(match[3]);
    }
}

// The counterpart of readLsusb for our own report: depth 0 gives bus numbers and everything deeper
// gives id pairs. The multiset counts two devices of the same model twice, so losing one of them
// shows.
void readReport(const std::vector<Flat>& walked, std::set<std::string>& buses, std::multiset<std::string>& devices) {
    for (const Flat& flat : walked) {
        if (flat.depth == 0)
            buses.insert(rgtest::shownText(flat.item.get("usb_bus_number")));
        else
            devices.insert(idPair(flat.item));
    }
}

struct Expected {
    int depth;
    const char* location;
    const char* ids;
    const char* name;  // nullptr: the product has no string; the name database or the generic title names it
    const char* speed;
    const char* power;
    const char* serial;  // nullptr: none
    // Rows without a recorded driver leave this out; the empty text then matches a key that is
    // absent from the item.
    const char* driver = "";  // of the recorded interfaces
};

// One recorded tree. The devices stand in the order of the walk, so devices[i] is compared with
// walked[i + 1], after the bus.
struct Recording {
    const char* file;
    const char* controllerLocation;
    const char* controllerType;
    const char* controllerDriver;  // nullptr: not recorded
    std::vector<Expected> devices;
};

// Each tree here is one unbranched chain, with every device plugged into the one before. The check
// on _items relies on that, so a recording with two devices on one hub would need another check.
const Recording kRecordings[] = {
    {"usbkbd",
     "0000:00:1a.0",
     "EHCI",
     "ehci-pci",
     {
         {1, "1-1", "8087:0020", nullptr, "usb_speed_high", "0 mA", nullptr},
         {2, "1-1.5", "17ef:1005", nullptr, "usb_speed_high", "2 mA", nullptr},
         {3, "1-1.5.4", "05f3:0081", "Kinesis Keyboard Hub", "usb_speed_full", "50 mA", nullptr},
         {4, "1-1.5.4.2", "05f3:0007", nullptr, "usb_speed_full", "64 mA", nullptr, "usbhid"},
     }},
    {"sony-xperia-mini-pro",
     "0000:00:1a.0",
     "EHCI",
     nullptr,
     {
         {1, "1-1", "8087:0020", nullptr, "usb_speed_high", "0 mA", nullptr},
         {2, "1-1.5", "17ef:1005", nullptr, "usb_speed_high", "2 mA", nullptr},
         {3, "1-1.5.2", "0409:0058", "USB2.0 Hub Controller", "usb_speed_high", "100 mA", nullptr},
         {4, "1-1.5.2.4", "0fce:0166", "MiniPro", "usb_speed_high", "500 mA", "0123456789ABCDEF"},
     }},
    {"canon-powershot-sx200",
     "0000:00:1a.0",
     "EHCI",
     nullptr,
     {
         {1, "1-1", "8087:0020", nullptr, "usb_speed_high", "0 mA", nullptr},
         {2, "1-1.5", "17ef:1005", nullptr, "usb_speed_high", "2 mA", nullptr},
         {3, "1-1.5.2", "0409:0058", "USB2.0 Hub Controller", "usb_speed_high", "100 mA", nullptr},
         {4, "1-1.5.2.3", "04a9:31c0", "Canon Digital Camera", "usb_speed_high", "2 mA",
          "C767F1C714174C309255F70E4A7B2EE2"},
     }},
    {"fido2",
     "0000:05:00.3",
     "xHCI",
     "xhci_hcd",
     {
         {1, "1-2", "0bda:5411", "4-Port USB 2.0 Hub", "usb_speed_high", "0 mA", nullptr},
         {2, "1-2.3", "1050:0120", "Security Key by Yubico", "usb_speed_full", "30 mA", nullptr, "usbhid"},
     }},
};

std::string recordingPath(const char* name) {
    return std::string(RG_CORPORA_DIR) + "/devices/umockdev/" + name + ".umockdev";
}

rgtest::CapturedRun underRecording(const char* name, const std::vector<std::string>& arguments) {
    // Everything after "--" is the command that umockdev-run starts with the recorded devices in
    // place of the real ones. RIGSCAN_SYSROOT gets no value, so that a captured tree named by the
    // caller's environment does not take the place of the recording.
    return rgtest::runReportToolUnder({rgtest::programPath("umockdev-run"), "-d", recordingPath(name), "--"}, arguments,
                                      {{"RIGSCAN_SYSROOT", std::nullopt}});
}

TEST(USBReporter, RecordedTreesGiveBusesHubChainsAndDevices) {
    RG_REQUIRE_PEER("umockdev-run");
    RG_REQUIRE_CORPUS("devices/umockdev");
    for (const Recording& recording : kRecordings) {
        SCOPED_TRACE(recording.file);
        rgtest::CapturedRun run = underRecording(recording.file, {"-xml", "RGUSBDataType"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<Flat> walked = walk(run.out);
        // The extra one is the bus. This has to stop the test on a mismatch, since the loop below
        // indexes walked by the table.
        ASSERT_EQ(walked.size(), recording.devices.size() + 1) << run.out;

        const rg::PlistValue& bus = walked[0].item;
        EXPECT_EQ(walked[0].depth, 0);
        EXPECT_EQ(bus.get("_name").stringValue(), "usb20_bus");
        EXPECT_EQ(rgtest::shownText(bus.get("usb_bus_number")), "1");
        EXPECT_EQ(bus.get("speed").stringValue(), "usb_speed_high");
        EXPECT_EQ(bus.get("controller_location").stringValue(), recording.controllerLocation);
        EXPECT_EQ(bus.get("controller_type").stringValue(), recording.controllerType);
        // An absent key reads as an empty text, so a nullptr in the table becomes "".
        EXPECT_EQ(bus.get("controller_driver").stringValue(),
                  recording.controllerDriver ? recording.controllerDriver : "");
        // The controller's name is not pinned to a text; it only has to be there.
        EXPECT_FALSE(bus.get("controller").stringValue().empty());

        for (std::size_t i = 0; i < recording.devices.size(); ++i) {
            const Expected& expected = recording.devices[i];
            const rg::PlistValue& item = walked[i + 1].item;
            SCOPED_TRACE(expected.location);
            EXPECT_EQ(walked[i + 1].depth, expected.depth);
            EXPECT_EQ(rgtest::shownText(item.get("g_location_id")), expected.location);
            EXPECT_EQ(idPair(item), expected.ids);
            // A device without a product string is looked up in the same name database that the
            // library offers, so the expectation holds whichever names this machine's copy knows,
            // and falls back to the generic title when it knows none.
            std::string name = expected.name ? expected.name : "usb_device";
            if (!expected.name) {
                // In "17ef:1005" the first four characters are the vendor, and offset 5 skips the
                // colon to the product.
                const auto vendor = static_cast<std::uint16_t>(std::stoul(std::string(expected.ids, 4), nullptr, 16));
                const auto product = static_cast<std::uint16_t>(std::stoul(std::string(expected.ids + 5), nullptr, 16));
                name = rg::HardwareIds::usb().deviceName(vendor, product).value_or("usb_device");
            }
            EXPECT_EQ(item.get("_name").stringValue(), name);
            EXPECT_EQ(item.get("speed").stringValue(), expected.speed);
            EXPECT_EQ(item.get("max_power").stringValue(), expected.power);
            EXPECT_EQ(item.get("serial_number").stringValue(), expected.serial ? expected.serial : "");
            EXPECT_EQ(item.get("driver").stringValue(), expected.driver);
            // The rows with a driver are the two usbhid devices, so exactly one interface class is
            // expected, 0x03, shown by its database name or else as the bare number.
            if (*expected.driver) {
                const std::string hid = rg::HardwareIds::usb().className(0x03).value_or("0x03");
                ASSERT_EQ(item.get("interface_classes").size(), 1u);
                EXPECT_EQ(rgtest::shownText(item.get("interface_classes").at(0)), hid);
            }
            // A hub holds the next device of the chain; the last device holds none.
            EXPECT_EQ(item.get("_items").isNull(), i + 1 == recording.devices.size());
        }

        // lsusb reads the same recording: the same devices.
        RG_REQUIRE_PEER("lsusb");
        rgtest::TempDir folder;
        // lsusb runs under umockdev-run with the same file; run directly, it would list the
        // devices of this machine.
        rgtest::CapturedRun lsusb = rgtest::runCapturing(
            rgtest::programPath("umockdev-run"),
            {"-d", recordingPath(recording.file), "--", rgtest::programPath("lsusb")},
            folder.path());
        std::set<std::string> peerBuses, ourBuses;
        std::multiset<std::string> peerDevices, ourDevices;
        readLsusb(lsusb.out, peerBuses, peerDevices);
        readReport(walked, ourBuses, ourDevices);
        // Both sides are compared as sorted sets, so the order in which lsusb prints its lines
        // does not matter. Its error output goes into the message, as its status is not checked.
        EXPECT_EQ(ourBuses, peerBuses) << lsusb.out << lsusb.err;
        EXPECT_EQ(ourDevices, peerDevices) << lsusb.out << lsusb.err;
    }
}

// Uses the recording whose last device has a serial number in the table above, so leaving it out
// is a real change and not just a device without one.
TEST(USBReporter, MiniReportLeavesSerialNumbersOut) {
    RG_REQUIRE_PEER("umockdev-run");
    RG_REQUIRE_CORPUS("devices/umockdev");
    rgtest::CapturedRun run = underRecording("sony-xperia-mini-pro", {"-xml", "RGUSBDataType", "-detailLevel", "mini"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Flat> walked = walk(run.out);
    // The bus and four devices, which makes index 4 the last device of the chain.
    ASSERT_EQ(walked.size(), 5u) << run.out;
    EXPECT_TRUE(walked[4].item.get("serial_number").isNull());
    // Shows that the item without a serial number is the device in question and not a neighbour.
    EXPECT_EQ(rgtest::shownText(walked[4].item.get("g_location_id")), "1-1.5.2.4");
    // The whole output is searched as well, so that the number cannot turn up under another key.
    EXPECT_EQ(run.out.find("0123456789ABCDEF"), std::string::npos);
}

TEST(USBReporter, ThisMachineMatchesLsusb) {
    RG_REQUIRE_PEER("lsusb");
    // With RIGSCAN_SYSROOT given no value, the report is about the running machine, as lsusb's
    // list is.
    rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGUSBDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    rgtest::TempDir folder;
    // Without USB, lsusb prints nothing and fails: zero buses both ways.
    rgtest::CapturedRun lsusb = rgtest::runCapturing(rgtest::programPath("lsusb"), {}, folder.path());
    std::set<std::string> peerBuses, ourBuses;
    std::multiset<std::string> peerDevices, ourDevices;
    readLsusb(lsusb.out, peerBuses, peerDevices);
    // Only bus numbers and id pairs are compared here; nothing is known beforehand about names,
    // speeds or the shape of this machine's tree.
    readReport(walk(run.out), ourBuses, ourDevices);
    EXPECT_EQ(ourBuses, peerBuses) << lsusb.out;
    EXPECT_EQ(ourDevices, peerDevices) << lsusb.out;
}

// A captured-tree root with plain folders for /sys/bus/usb/devices entries.
class UsbTree {
public:
    // Makes the parent folders too, so an entry may be a path such as 1-1/1-1:1.0, and an empty
    // map gives a bare folder. Contents are written exactly as given, so the rows carry the
    // trailing newline that sysfs adds.
    void add(const std::string& entry, const std::map<std::string, std::string>& attributes) {
        const std::string folder = root_.path() + "/sys/bus/usb/devices/" + entry;
        std::filesystem::create_directories(folder);
        for (const auto& [name, content] : attributes) rgtest::writeWholeFile(folder + "/" + name, content);
    }
    const std::string& root() const { return root_.path(); }

private:
    // Owns the files on disk, so the tree must stay in scope until the tool has run.
    rgtest::TempDir root_;
};

TEST(USBReporter, HostileValuesAreLeftOutWithALogLine) {
    // Each row is a device of its own with a single attribute file, so what the report shows under
    // key can come only from that value.
    struct Case {
        const char* device;
        const char* attribute;
        const char* content;
        const char* key;
        const char* shown;  // nullptr: absent
        const char* log;    // nullptr: nothing logged for this device
    };
    // 4294967296 is 2^32, one more than 32 bits hold, and nine hex digits are too many for a
    // 16-bit id. A "0x" prefix is accepted and the digits come out in lower case. The word
    // "unknown" is dropped without a log line, and 2500, a speed without a name of its own, is
    // shown as a number. In the product text the control byte and the outer blanks go, and the
    // byte 0xFF becomes U+FFFD (EF BF BD); its literal is split because "\xffe" would read as one
    // escape.
    const Case cases[] = {
        {"1-1", "idVendor", "zz12\n", "b_vendor_id", nullptr,
         "USB device 1-1: ignoring the unreadable idVendor \"zz12\""},
        {"1-2", "idVendor", "123456789\n", "b_vendor_id", nullptr,
         "USB device 1-2: ignoring the unreadable idVendor \"123456789\""},
        {"1-3", "idProduct", "0x1A2B\n", "a_product_id", "0x1a2b", nullptr},
        {"1-4", "speed", "99999999999999999999\n", "speed", nullptr,
         "USB device 1-4: ignoring the unreadable speed \"99999999999999999999\""},
        {"1-5", "speed", "unknown\n", "speed", nullptr, nullptr},
        {"1-6", "speed", "2500\n", "speed", "2500 Mb/s", nullptr},
        {"1-7", "bMaxPower", "-5mA\n", "max_power", nullptr,
         "USB device 1-7: ignoring the unreadable bMaxPower \"-5mA\""},
        {"1-8", "bMaxPower", "4294967296mA\n", "max_power", nullptr,
         "USB device 1-8: ignoring the unreadable bMaxPower \"4294967296mA\""},
        {"1-9", "product", "\x01 Cam\xff" "era\t \n", "_name", "Cam\xef\xbf\xbd" "era", nullptr},
        {"1-10", "removable", "fixed\n", "_name", "usb_device", nullptr},  // every fact missing
        {"1-11", "bcdDevice", "0100\n", "bcd_device", "0100", nullptr},
        {"1-12", "manufacturer", "\n", "manufacturer", nullptr, nullptr},
    };
    UsbTree tree;
    // The root hub supplies the facts of bus 1; its product string is checked at the end as the
    // bus's controller.
    tree.add("usb1", {{"version", " 2.00\n"}, {"speed", "480\n"}, {"product", "Test Host Controller\n"}});
    for (const Case& c : cases) tree.add(c.device, {{c.attribute, c.content}});
    tree.add("1-4.1", {{"idVendor", "1d50\n"}});      // below 1-4
    tree.add("1-13.2", {{"idVendor", "1d50\n"}});     // its hub is missing: straight below the bus
    tree.add("1-1/1-1:1.0", {{"bInterfaceClass", "zz\n"}});  // an interface of a device in the table
    tree.add("3-1", {{"idVendor", "1d50\n"}});        // bus 3 has no root hub in the tree
    tree.add("bogus", {});

    rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGUSBDataType"}, {{"RIGSCAN_SYSROOT", tree.root()}});
    // Unreadable values cost their own fact and a log line, not the exit status.
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Flat> walked = walk(run.out);
    std::map<std::string, Flat> byLocation;
    std::vector<std::string> busOneChildren;
    for (const Flat& flat : walked) {
        // Buses are skipped, so the map holds devices only.
        if (flat.depth == 0) continue;
        const std::string location = rgtest::shownText(flat.item.get("g_location_id"));
        byLocation.emplace(location, flat);
        // rfind with position 0 is a prefix test. It leaves out 3-1, which also has depth 1, while
        // the depth leaves out 1-4.1.
        if (flat.depth == 1 && location.rfind("1-", 0) == 0) busOneChildren.push_back(location);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        auto found = byLocation.find(c.device);
        // Even a device whose only attribute was rejected must keep its item; the assertion also
        // guards the iterator used next.
        ASSERT_NE(found, byLocation.end()) << run.out;
        // The colon that ends the prefix keeps device 1-1 apart from 1-10, 1-11 and 1-12 in the
        // log.
        rgtest::expectHostileRow(found->second.item.get(c.key), c.shown, run.err, c.log,
                                 std::string("USB device ") + c.device + ":");
    }
    EXPECT_EQ(byLocation.at("1-11").item.get("bcd_device").stringValue(), "0100");  // stored as the device wrote it

    // Ports in numeric order, a device below its hub, an orphan below the bus.
    const std::vector<std::string> order = {"1-1", "1-2", "1-3", "1-4", "1-5", "1-6", "1-7",
                                            "1-8", "1-9", "1-10", "1-11", "1-12", "1-13.2"};
    // Sorted as text, 1-10 would come before 1-2. The orphan 1-13.2 takes its place by port 13,
    // after 1-12.
    EXPECT_EQ(busOneChildren, order);
    EXPECT_EQ(byLocation.at("1-4.1").depth, 2);
    // The bad class is logged under the interface's own name, although its folder lies inside that
    // of device 1-1.
    EXPECT_NE(run.err.find("USB device 1-1:1.0: ignoring the unreadable bInterfaceClass \"zz\"\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("USB: ignoring the entry bogus, which names no device\n"), std::string::npos) << run.err;

    // Bus 3 exists with its device, without controller facts.
    ASSERT_GE(walked.size(), 2u);
    // Searching from the back finds the last item of depth 0, which is the last bus because
    // children follow their parent. That it is bus 3 shows that bus 1 was listed first.
    const Flat& lastBus = *std::find_if(walked.rbegin(), walked.rend(), [](const Flat& f) { return f.depth == 0; });
    EXPECT_EQ(rgtest::shownText(lastBus.item.get("usb_bus_number")), "3");
    // With no root hub there is no USB version or speed to name the bus by, so it has the plain
    // title.
    EXPECT_EQ(lastBus.item.get("_name").stringValue(), "usb_bus");
    EXPECT_EQ(byLocation.at("3-1").depth, 1);
    EXPECT_EQ(walked[0].item.get("controller").stringValue(), "Test Host Controller");
}

// Identifiers and versions look like numbers, and a German rendering that took them for numbers
// would change the decimal sign or drop leading zeros.
TEST(USBReporter, GermanTextKeepsIdentifiersAndVersions) {
    UsbTree tree;
    tree.add("usb1", {{"version", " 2.00\n"}, {"speed", "480\n"}});
    tree.add("1-1", {{"idVendor", "05f3\n"},
                     {"idProduct", "0007\n"},
                     {"bcdDevice", "0320\n"},
                     {"version", " 1.10\n"},
                     {"speed", "12\n"},
                     {"bMaxPower", "100mA\n"},
                     {"product", "Keyboard\n"}});
    // Without -xml the tool prints its translated text, the only form in which the language shows.
    rgtest::CapturedRun run = rgtest::runReportTool({"RGUSBDataType"}, {{"RIGSCAN_SYSROOT", tree.root()},
                                                                        {"LANGUAGE", "de"},
                                                                        {"LC_ALL", "de_DE.UTF-8"},
                                                                        {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Each value keeps its spelling from the tree apart from the blank before " 1.10": the zero in
    // front of 0320 and the one at the end of 1.10 both stay. The speed 12 is shown by its name,
    // with the German unit.
    for (const char* shown : {"USB 2.0-Bus:", "Hersteller-ID: 0x05f3", "Produkt-ID: 0x0007", "Version: 0320\n",
                              "USB-Version: 1.10\n", "Standort-ID: 1-1", "Full Speed (12 Mbit/s)", "100 mA"})
        EXPECT_NE(run.out.find(shown), std::string::npos) << shown << "\n" << run.out;
    // The decimal comma would appear here if the version 1.10 were formatted as a number.
    EXPECT_EQ(run.out.find("1,10"), std::string::npos) << run.out;
    // The same for 0320, which as a number would lose its leading zero and might gain a comma.
    EXPECT_EQ(run.out.find("320,"), std::string::npos) << run.out;
}

}  // namespace
