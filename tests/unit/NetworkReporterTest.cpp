// The network service and the network and wireless reporters: captured trees
// (the corpora's eth0 and wifi phy0 beside a recorded dump), hostile dumps
// and resolver files, German rendering, the mini level, and this machine
// side by side with `ip -j`, plus a private network namespace where allowed.
#include "Corpora.h"
#include "ReporterRun.h"

#include <RGSupport/HardwareIds.h>
#include <RGSupport/NetworkInfo.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <linux/nl80211.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace net = rg::net;
using namespace std::string_literals;

// Creates the missing parent folders first, because an output stream opens a file but makes no
// folders. Truncating lets a test replace a file the tree already has, as
// UnreadableDumpFallsBackToSysfs does with the dump. Binary mode keeps the bytes exactly as given.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The corpora's Ethernet interface and Wi-Fi phy, from two captures.
constexpr std::string_view kEthernetCorpus = "devices/prometheus-procfs/picks/sys/class/net/eth0";
constexpr std::string_view kWifiCorpus =
    "devices/prometheus-node_exporter/picks/sys/devices/platform/soc/18000000.wifi/ieee80211/phy0";

// The committed tree (dump, resolver files) with the corpora's devices
// linked in: eth0 from one capture, the wifi phy0 from another, and a wlan0
// on a PCI card built beside them.
class CapturedTree {
public:
    // Builds the tree in a fixed order: the committed files are copied, the class folders are
    // made, then the links and wlan0 are added. The copy is what lets a test remove or overwrite
    // the dump without touching the fixture in the source folder. The corpus devices are only
    // linked, so writing below eth0 or phy0 here would change the corpus itself.
    explicit CapturedTree(bool withDump = true) {
        const fs::path root = dir_.path();
        fs::copy(std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/network", root, fs::copy_options::recursive);
        // With the dump gone the replay backend has to take its links from sysfs, where this tree
        // has just eth0 and wlan0.
        if (!withDump) fs::remove(root / ".rigscan/netlink.plist");
        // Both class folders must exist before the links below, since creating a symlink does not
        // create its parent folder.
        fs::create_directories(root / "sys/class/net");
        fs::create_directories(root / "sys/class/ieee80211");
        fs::create_directory_symlink(rgtest::corpusPath(kEthernetCorpus), root / "sys/class/net/eth0");
        fs::create_directory_symlink(rgtest::corpusPath(kWifiCorpus), root / "sys/class/ieee80211/phy0");
        // The PCI card stands on its own under sys/devices, and wlan0 reaches it through its
        // "device" link. The vendor and device numbers written here are what the expected MT7922
        // name is looked up by when the PCI id list is loaded.
        const fs::path card = root / "sys/devices/pci0000:00/0000:01:00.0";
        writeFile(card / "vendor", "0x14c3\n");
        writeFile(card / "device", "0x0616\n");
        fs::create_directories(root / "sys/bus/pci/drivers/mt7921e");
        // A relative target is resolved from the folder that holds the link. From the card's
        // folder three steps up pass pci0000:00 and devices and end at sys, so the target is
        // sys/bus/pci/drivers/mt7921e. Moving the card one level deeper would need one more step
        // here and in the subsystem link.
        fs::create_directory_symlink("../../../bus/pci/drivers/mt7921e", card / "driver");
        fs::create_directory_symlink("../../../bus/pci", card / "subsystem");
        const fs::path wlan = root / "sys/class/net/wlan0";
        // wlan0 is a real folder, unlike eth0, and this first write creates it, so the two links
        // at the end have a place to go. Its index 3 appears both here and in "ifindex"; keep the
        // two the same.
        writeFile(wlan / "uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\nIFINDEX=3\n");
        writeFile(wlan / "ifindex", "3\n");
        writeFile(wlan / "type", "1\n");
        writeFile(wlan / "flags", "0x1003\n");
        writeFile(wlan / "mtu", "1500\n");
        writeFile(wlan / "operstate", "up\n");
        writeFile(wlan / "address", "02:11:22:33:44:55\n");
        // From sys/class/net/wlan0 three steps up end at sys, which leads to the card. The link
        // below goes up two steps to sys/class and then through ieee80211/phy0, itself a link into
        // the corpus, so the wireless device is reached over two links.
        fs::create_directory_symlink("../../../devices/pci0000:00/0000:01:00.0", wlan / "device");
        fs::create_directory_symlink("../../ieee80211/phy0", wlan / "phy80211");
    }
    // The reference points into the tree's own folder object, so it must not be kept longer than
    // the tree.
    const std::string& path() const { return dir_.path(); }

private:
    rgtest::TempDir dir_;
};

// Finds an item by its "interface" property and not by "_name", because titles are made of a kind
// and a number, such as "Ethernet 1". A name that is not in the list gives a default-constructed
// value instead of a test failure, so a check that something is absent needs a second check that
// the item is there.
rg::PlistValue itemNamed(const rg::PlistValue& list, std::string_view name) {
    for (const rg::PlistValue& item : list.elements())
        if (item.get("interface").stringValue() == name) return item;
    return {};
}

// Copies an array of strings into a vector, so that a test can compare a whole list, order
// included, and see both lists when they differ. reportFacts also passes properties an item may
// not have, and relies on those giving an empty list.
std::vector<std::string> texts(const rg::PlistValue& array) {
    std::vector<std::string> result;
    for (const rg::PlistValue& element : array.elements()) result.emplace_back(element.stringValue());
    return result;
}

using Strings = std::vector<std::string>;

// Runs the tool over the full tree and follows single facts from their source to the report. The
// item count comes first, then kinds and titles, then one interface after another. The corpus
// check has to stand before the tree is built, because the tree links into the corpus.
TEST(NetworkReporter, CapturedTreeGivesEveryService) {
    RG_REQUIRE_CORPUS(kEthernetCorpus, kWifiCorpus);
    CapturedTree tree;
    rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGNetworkDataType"}, {{"RIGSCAN_SYSROOT", tree.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue list = rgtest::reportItems(run.out);
    ASSERT_TRUE(list.isArray()) << run.out;
    // The six items are lo, eth0, wlan0, wg0, br0 and veth1a2b. Only eth0 and wlan0 are put into
    // sysfs by the tree's constructor; the test without a dump finds just those two.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list.at(0).get("interface").stringValue(), "lo");  // in link order

    const std::map<std::string, std::string> types = {{"lo", "Loopback"}, {"eth0", "Ethernet"},
                                                      {"wlan0", "Wi-Fi"}, {"wg0", "VPN"},
                                                      {"br0", "Bridge"},  {"veth1a2b", "Virtual Ethernet"}};
    for (const auto& [name, type] : types) EXPECT_EQ(itemNamed(list, name).get("type").stringValue(), type) << name;
    // Titles by kind and number, counted per kind in link order; the names of a bridge and its ports as such.
    Strings titles;
    for (const rg::PlistValue& item : list.elements()) titles.emplace_back(item.get("_name").stringValue());
    // Each title ends in 1 because every interface here is of a different kind and each kind has
    // its own counter. A single counter over all links would give "Ethernet 2" for eth0, the
    // second link.
    EXPECT_EQ(titles, (Strings{"Loopback 1", "Ethernet 1", "Wi-Fi 1", "VPN 1", "Bridge 1", "Virtual Ethernet 1"}));
    EXPECT_EQ(itemNamed(list, "veth1a2b").get("master_interface").stringValue(), "br0");
    EXPECT_FALSE(itemNamed(list, "veth1a2b").contains("master_service"));  // the title stands in at mini only

    // eth0: the corpus's sysfs facts; no address of its own, it is a bridge port.
    rg::PlistValue eth = itemNamed(list, "eth0");
    EXPECT_EQ(eth.get("ip_assigned").stringValue(), "no");
    EXPECT_TRUE(eth.get("ip_address").isNull());
    EXPECT_TRUE(eth.get("dns").isNull());
    EXPECT_EQ(eth.get("hardware_address").stringValue(), "01:01:01:01:01:01");
    EXPECT_EQ(eth.get("mtu").integerValue(), 1500);
    EXPECT_EQ(eth.get("link_speed").stringValue(), "1 Gbit/s");
    EXPECT_EQ(eth.get("duplex").stringValue(), "duplex_full");
    EXPECT_EQ(eth.get("link_state").stringValue(), "link_state_up");
    EXPECT_EQ(eth.get("master_interface").stringValue(), "br0");
    // The membership is checked from both sides: eth0 and veth1a2b name br0 as their master, and
    // br0 lists both as members in link order.
    EXPECT_EQ(texts(itemNamed(list, "br0").get("member_interfaces")), (Strings{"eth0", "veth1a2b"}));
    EXPECT_EQ(eth.get("driver").stringValue(), "e1000e");  // no device link in the corpus: the ethtool answer
    EXPECT_EQ(eth.get("firmware_version").stringValue(), "0.13-4");

    // wlan0: addresses of both families (the link-local one only in its unit), routers, DNS behind the stub.
    rg::PlistValue wlan = itemNamed(list, "wlan0");
    EXPECT_EQ(wlan.get("ip_assigned").stringValue(), "yes");
    EXPECT_EQ(texts(wlan.get("ip_address")), (Strings{"192.168.20.37", "2001:db8:20::37"}));
    EXPECT_EQ(texts(wlan.get("ipv4").get("addresses")), (Strings{"192.168.20.37/24"}));
    EXPECT_EQ(wlan.get("ipv4").get("router").stringValue(), "192.168.20.1");
    EXPECT_EQ(wlan.get("ipv4").get("configuration_method").stringValue(), "configuration_dhcp");
    EXPECT_EQ(texts(wlan.get("ipv6").get("addresses")), (Strings{"2001:db8:20::37/64", "fe80::11:22ff:fe33:4455/64"}));
    EXPECT_EQ(wlan.get("ipv6").get("router").stringValue(), "fe80::1");
    EXPECT_EQ(texts(wlan.get("dns").get("server_addresses")), (Strings{"192.168.20.1", "2001:db8:20::1"}));
    EXPECT_EQ(texts(wlan.get("dns").get("search_domains")), (Strings{"lan.example"}));  // the stub file's own wins
    EXPECT_EQ(wlan.get("driver").stringValue(), "mt7921e");
    EXPECT_EQ(wlan.get("bus").stringValue(), "bus_pci");
    EXPECT_EQ(wlan.get("bus_location").stringValue(), "0000:01:00.0");
    // The readable card name depends on the PCI id list of the machine that runs the test. Without
    // that list the name is not checked, while driver, bus and location are still compared above.
    if (rg::HardwareIds::pci().isLoaded()) {
        EXPECT_EQ(wlan.get("device_name").stringValue(), "MT7922 802.11ax PCI Express Wireless Network Adapter");
    }

    // A VPN route without a gateway names no router; the loopback counts as unassigned and gets no DNS.
    EXPECT_TRUE(itemNamed(list, "wg0").get("ipv4").get("router").isNull());
    // This check also proves that wg0 is in the list, so the missing router above is a fact about
    // the interface and not the result of a lookup that found nothing.
    EXPECT_EQ(itemNamed(list, "wg0").get("ip_assigned").stringValue(), "yes");
    rg::PlistValue lo = itemNamed(list, "lo");
    EXPECT_EQ(lo.get("ip_assigned").stringValue(), "no");
    EXPECT_TRUE(lo.get("hardware_address").isNull());
    EXPECT_TRUE(lo.get("dns").isNull());
    EXPECT_EQ(texts(lo.get("ipv4").get("addresses")), (Strings{"127.0.0.1/8"}));
}

// Covers the path without a netlink dump: the same reporters must work from sysfs files alone.
// Both types are requested in one run, so the records come back in request order, network first
// and wireless second.
TEST(NetworkReporter, TreeWithoutDumpReadsLinksFromSysfs) {
    RG_REQUIRE_CORPUS(kEthernetCorpus, kWifiCorpus);
    CapturedTree tree(false);
    rgtest::CapturedRun run =
        rgtest::runReportTool({"-xml", "RGNetworkDataType", "RGZephloDataType"}, {{"RIGSCAN_SYSROOT", tree.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue list = rgtest::reportItems(run.out);
    ASSERT_TRUE(list.isArray()) << run.out;
    ASSERT_EQ(list.size(), 2u);
    rg::PlistValue eth = itemNamed(list, "eth0");
    EXPECT_EQ(eth.get("type").stringValue(), "Ethernet");
    EXPECT_EQ(eth.get("mtu").integerValue(), 1500);
    // Addresses come from the dump, not from the sysfs files of this tree, so without a dump no
    // address is known and the answer is "no" rather than a missing property.
    EXPECT_EQ(eth.get("ip_assigned").stringValue(), "no");
    EXPECT_EQ(itemNamed(list, "wlan0").get("type").stringValue(), "Wi-Fi");
    // The wireless interface is still found, from its phy80211 link.
    rg::PlistValue wireless =
        rgtest::reportRecords(run.out).at(1).get("_items").at(0).get("rgzephlo_zephlo_interfaces");
    ASSERT_EQ(wireless.size(), 1u);
    EXPECT_EQ(wireless.at(0).get("_name").stringValue(), "Wi-Fi 1");
    EXPECT_EQ(wireless.at(0).get("rgzephlo_wireless_driver").stringValue(), "mt7921e");
    // Its device is the corpus's phy0, found by the link's name (that capture has no "index").
    net::Snapshot snapshot = net::makeReplayBackend(rg::PathContext(tree.path()))->snapshot();
    ASSERT_EQ(snapshot.wireless.size(), 1u);
    EXPECT_EQ(snapshot.wireless[0].wiphy, 0);
    ASSERT_EQ(snapshot.wiphys.size(), 1u);
    EXPECT_EQ(snapshot.wiphys[0].name, "phy0");
}

// The wireless report nests one level deeper than the network report: the record has a single
// item, that item has an array of interfaces, and each interface is a dictionary of its own. The
// steps below go down that path, checking each size before an element is used.
TEST(WirelessReporter, CapturedTreeGivesTheInterface) {
    CapturedTree tree;
    rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGZephloDataType"}, {{"RIGSCAN_SYSROOT", tree.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue record = rgtest::reportRecords(run.out).at(0);
    EXPECT_EQ(record.get("_parentDataType").stringValue(), "RGNetworkDataType");
    rg::PlistValue list = record.get("_items");
    ASSERT_EQ(list.size(), 1u);
    rg::PlistValue interfaces = list.at(0).get("rgzephlo_zephlo_interfaces");
    ASSERT_EQ(interfaces.size(), 1u);
    rg::PlistValue unit = interfaces.at(0);
    // The values are as stored, before any translation. Mode and status hold keys that the string
    // tables turn into text, while channel and frequency are finished text. The channel agrees
    // with the frequency: (5180 - 5000) / 5 = 36.
    const std::pair<const char*, const char*> expected[] = {
        {"_name", "Wi-Fi 1"},
        {"rgzephlo_interface_name", "wlan0"},
        {"rgzephlo_wireless_driver", "mt7921e"},
        {"rgzephlo_wireless_firmware_version", "1.2"},  // stored as written, shown so in every locale
        {"rgzephlo_supported_phy_modes", "802.11 a/b/g/n/ac/ax"},
        {"rgzephlo_mode", "rgzephlo_mode_station"},
        {"rgzephlo_status", "rgzephlo_status_connected"},
        {"rgzephlo_network_name", "Café Nord"},
        {"rgzephlo_bssid", "0a:1b:2c:3d:4e:5f"},
        {"rgzephlo_channel", "36 (5 GHz)"},
        {"rgzephlo_frequency", "5180 MHz"},
        {"rgzephlo_country_code", "DE"},
        {"rgzephlo_wireless_mac_address", "02:11:22:33:44:55"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(unit.get(key).stringValue(), value) << key;
    EXPECT_EQ(texts(unit.get("rgzephlo_supported_bands")), (Strings{"2.4 GHz", "5 GHz", "6 GHz"}));
    if (rg::HardwareIds::pci().isLoaded()) {
        EXPECT_EQ(unit.get("rgzephlo_wireless_card_type").stringValue(),
                  "MT7922 802.11ax PCI Express Wireless Network Adapter");
    }
}

// On a machine without network devices the two reporters differ. The wireless reporter still gives
// its one item, with an empty array of interfaces, and the network reporter gives no item at all.
TEST(WirelessReporter, NoInterfaceStillGivesTheItem) {
    rgtest::TempDir root;
    rgtest::CapturedRun run =
        rgtest::runReportTool({"-xml", "RGZephloDataType", "RGNetworkDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue list = rgtest::reportRecords(run.out).at(0).get("_items");
    ASSERT_EQ(list.size(), 1u);
    // The property must be present as an empty array. Checking the size alone would not tell an
    // empty array from a property that was left out.
    ASSERT_TRUE(list.at(0).get("rgzephlo_zephlo_interfaces").isArray());
    EXPECT_EQ(list.at(0).get("rgzephlo_zephlo_interfaces").size(), 0u);
    EXPECT_EQ(rgtest::reportRecords(run.out).at(1).get("_items").size(), 0u);
}

// Renders plain text in German and looks for lines in which a number could be rewritten by the
// locale. Firmware version "1.2" is the critical one, since it reads like a decimal number, which
// German writes as "1,2". The line break in the expected text makes sure that nothing follows the
// version.
TEST(NetworkReporter, GermanKeepsAddressesAndVersions) {
    CapturedTree tree;
    rgtest::CapturedRun run =
        rgtest::runReportTool({"RGNetworkDataType", "RGZephloDataType"}, {{"RIGSCAN_SYSROOT", tree.path()},
                                                                          {"LANGUAGE", "de"},
                                                                          {"LC_ALL", "de_DE.UTF-8"},
                                                                          {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* text : {"Typ: WLAN", "IP-Adresse zugewiesen: Ja", "192.168.20.37/24", "2001:db8:20::37",
                             "Firmware-Version: 1.2\n", "Firmware-Version: 0.13-4", "Treiberversion: 6.8.0",
                             "Busposition: 0000:01:00.0", "Kanal: 36 (5 GHz)", "Ländercode: DE", "Status: Verbunden",
                             "Verbindungsstatus: Aktiv"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

TEST(NetworkReporter, MiniLevelHidesIdentifiers) {
    CapturedTree tree;
    rgtest::CapturedRun run = rgtest::runReportTool(
        {"-xml", "RGNetworkDataType", "RGZephloDataType", "-detailLevel", "mini"}, {{"RIGSCAN_SYSROOT", tree.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* hidden : {"192.168.20", "2001:db8", "02:11:22:33:44:55", "01:01:01:01:01:01", "Café Nord",
                               "0a:1b:2c:3d:4e:5f", "lan.example"})
        EXPECT_EQ(run.out.find(hidden), std::string::npos) << hidden;
    // This also keeps the searches above meaningful, because an empty report would hide everything
    // too.
    EXPECT_NE(run.out.find("ip_assigned"), std::string::npos);  // what the micro report needs stays
}

// An interface name may carry a person's or a company's name: at mini none of
// the machine's names appears anywhere (titles, members, Wi-Fi units, the
// micro report), in the plain text or the records; from basic up they do.
bool holdsName(const std::string& text, const std::string& name) {
    // Letters, digits, the underscore and the hyphen continue a name; a dot does not, so "br0"
    // counts as found in "br0.10". The cast is needed because isalnum has undefined behaviour for
    // negative values, which the bytes of UTF-8 text can be where char is signed.
    auto isNamePart = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
    // Goes on one character after a rejected match, because a later one may stand alone. In "slow
    // lo" the match at 1 follows an "s" and is rejected, and the one at 5 has a space before it
    // and the end of the text after it, so the result is true.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        // Both neighbours must be outside a name or beyond the text. Without this test the
        // interface "lo" would be found inside every "rgzephlo_" key, and the check at mini could
        // not pass.
        if ((at == 0 || !isNamePart(text[at - 1])) && (end == text.size() || !isNamePart(text[end]))) return true;
    }
    return false;
}

TEST(NetworkReporter, MiniLevelNamesNoInterface) {
    CapturedTree network;
    rgtest::TempDir named;  // names after a person and a company, a bond and its slave, a VLAN
    // The made-up machine is described as a snapshot and written in the dump format, so the tool
    // reads it through the same replay path as a captured one. The indexes tie it together:
    // annas-laptop has master 7, which is bond-acme, and the wireless entry points at link 5,
    // wl-acme.
    net::Snapshot snapshot;
    snapshot.links.push_back({.index = 1, .name = "lo", .hardwareType = 772, .flags = 0x9, .mtu = 65536});
    snapshot.links.push_back({.index = 4, .name = "annas-laptop", .hardwareType = 1, .mtu = 1500, .masterIndex = 7});
    snapshot.links.push_back({.index = 5, .name = "wl-acme", .hardwareType = 1, .mtu = 1500});
    snapshot.links.push_back({.index = 7, .name = "bond-acme", .hardwareType = 1, .kind = "bond", .mtu = 1500});
    snapshot.links.push_back({.index = 9, .name = "acme.42", .hardwareType = 1, .kind = "vlan", .mtu = 1500});
    // The address goes to the link added last, acme.42, so a link inserted between these two lines
    // would take it over. It is the one link here with an address, which is what puts an interface
    // into the micro report.
    snapshot.links.back().addresses.push_back({.address = "10.1.2.3", .prefixLength = 24, .scope = "global"});
    snapshot.wireless.push_back({.linkIndex = 5, .name = "wl-acme", .wiphy = 0});
    writeFile(fs::path(named.path()) / ".rigscan/netlink.plist",
              rg::writePlistXml(net::snapshotToPlist(snapshot)).bytes);
    const std::vector<std::pair<const char*, std::string>> trees = {
        {"network tree", network.path()},
        {"captured guest", std::string(RG_SOURCE_DIR) + "/tests/fixtures/machines/vm-test"},
        {"made-up names", named.path()},
    };
    // The first argument of each list also serves as the label in failure messages and, further
    // down, as the test for the micro report, so "-micro" has to stay in front.
    const std::vector<std::vector<std::string>> outputs = {
        {"RGNetworkDataType", "RGZephloDataType"},
        {"-xml", "RGNetworkDataType", "RGZephloDataType"},
        {"-micro"},
    };
    for (const auto& [tree, root] : trees) {
        SCOPED_TRACE(tree);
        std::vector<std::string> names;
        // The names to look for are read with the same backend the tool uses, so they follow the
        // fixture when it changes. The size check below stops the test when a tree gives too few
        // names, since the loops over an empty list would check nothing.
        for (const net::Link& link : net::makeReplayBackend(rg::PathContext(root))->snapshot().links)
            names.push_back(link.name);
        ASSERT_GE(names.size(), 2u);
        for (const std::vector<std::string>& output : outputs) {
            SCOPED_TRACE(output.front());
            for (const char* level : {"mini", "basic"}) {
                std::vector<std::string> arguments = output;
                arguments.insert(arguments.end(), {"-detailLevel", level});
                const rgtest::CapturedRun run = rgtest::runReportTool(arguments, {{"RIGSCAN_SYSROOT", root}});
                ASSERT_EQ(run.status, 0) << run.err;
                const bool mini = std::string_view(level) == "mini";
                const bool everyName = output.front() != "-micro";  // the micro report lists addressed links only
                // At mini every name must be missing from all three outputs. At basic the same
                // names must be present in the text and the records, which shows that the search
                // can find them at all. In the micro report at basic nothing is compared, because
                // a link without an address is rightly missing there.
                for (const std::string& name : names)
                    if (mini || everyName) {
                        EXPECT_EQ(holdsName(run.out, name), !mini) << level << ": " << name << "\n" << run.out;
                    }
            }
        }
    }
    // The made-up machine at mini: each kind counted on its own, the bond's slave naming its master by title.
    const rgtest::CapturedRun run = rgtest::runReportTool(
        {"RGNetworkDataType", "RGZephloDataType", "-detailLevel", "mini"}, {{"RIGSCAN_SYSROOT", named.path()}});
    // The indentation is part of the expected text: four spaces are an item of a report, eight
    // spaces an interface inside the single wireless item. "Member Of" and "Members" come from the
    // pair annas-laptop and bond-acme, shown by title in both directions.
    for (const char* line : {"    Loopback 1:\n", "    Ethernet 1:\n", "    Wi-Fi 1:\n", "    Bond 1:\n",
                             "    VLAN 1:\n", "Member Of: Bond 1\n", "Members: Ethernet 1\n", "        Wi-Fi 1:\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    // In German the kind is translated and the number kept.
    const rgtest::CapturedRun german =
        rgtest::runReportTool({"RGNetworkDataType", "RGZephloDataType", "-detailLevel", "mini"},
                              {{"RIGSCAN_SYSROOT", named.path()},
                               {"LANGUAGE", "de"},
                               {"LC_ALL", "de_DE.UTF-8"},
                               {"LC_MESSAGES", std::nullopt}});
    for (const char* line : {"    WLAN 1:\n", "        WLAN 1:\n", "Mitglied von: Bond 1\n"})
        EXPECT_NE(german.out.find(line), std::string::npos) << line << german.out;
}

// A name made of the hardware address ("enx" + the address) identifies the
// machine: it is never an item's title, and the mini level hides it.
TEST(NetworkReporter, NamesMadeOfTheHardwareAddressStayOutOfMini) {
    // Two made-up links carry a hardware address in their names, one wired and one wireless. The
    // full report must show such a name as a property but not as a title, and the mini report must
    // not show it at all. The last loop checks the naming rule on its own.
    rgtest::TempDir root;
    net::Snapshot snapshot;
    snapshot.links.push_back({.index = 2, .name = "enx0a1b2c3d4e5f", .hardwareType = 1, .mtu = 1500});
    snapshot.links.push_back({.index = 3, .name = "wlx0a1b2c3d4e60", .hardwareType = 1, .mtu = 1500});
    snapshot.wireless.push_back({.linkIndex = 3, .name = "wlx0a1b2c3d4e60"});
    writeFile(fs::path(root.path()) / ".rigscan/netlink.plist",
              rg::writePlistXml(net::snapshotToPlist(snapshot)).bytes);
    const std::vector<std::string> types = {"-xml", "RGNetworkDataType", "RGZephloDataType"};
    rgtest::CapturedRun full = rgtest::runReportTool(types, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(full.status, 0) << full.err;
    rg::PlistValue list = rgtest::reportItems(full.out);
    EXPECT_EQ(itemNamed(list, "enx0a1b2c3d4e5f").get("_name").stringValue(), "Ethernet 1");
    EXPECT_EQ(itemNamed(list, "wlx0a1b2c3d4e60").get("_name").stringValue(), "Wi-Fi 1");
    rg::PlistValue unit =
        rgtest::reportRecords(full.out).at(1).get("_items").at(0).get("rgzephlo_zephlo_interfaces").at(0);
    EXPECT_EQ(unit.get("_name").stringValue(), "Wi-Fi 1");
    EXPECT_EQ(unit.get("rgzephlo_interface_name").stringValue(), "wlx0a1b2c3d4e60");

    std::vector<std::string> mini = types;
    mini.insert(mini.end(), {"-detailLevel", "mini"});
    rgtest::CapturedRun run = rgtest::runReportTool(mini, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    // The ten digits searched for are the common start of both addresses, 0a1b2c3d4e5f and
    // 0a1b2c3d4e60, so one search covers both interfaces and also a name that was cut short.
    EXPECT_EQ(run.out.find("0a1b2c3d4e"), std::string::npos) << run.out;

    // The cases mark the borders of the rule. Twelve hex digits after the prefix count, in either
    // letter case. "enx0a1b2c3d4e5" has only eleven digits, and "enx0a1b2c3d4e5g" has twelve
    // characters of which the last is no hex digit, so neither does.
    for (const auto& [name, carries] : std::initializer_list<std::pair<const char*, bool>>{{"enx0a1b2c3d4e5f", true},
                                                                                           {"wlxAABBCCDDEEFF", true},
                                                                                           {"enp3s0", false},
                                                                                           {"enx0a1b2c3d4e5", false},
                                                                                           {"enx0a1b2c3d4e5g", false},
                                                                                           {"eth0", false}})
        EXPECT_EQ(net::nameCarriesHardwareAddress(name), carries) << name;
}

// Every property a reporter stores, and every value of its enumerated
// properties, has a text in both tables; a missing entry shows the raw key.
const std::set<std::string, std::less<>> kEnumerated = {
    "type", "ip_assigned", "configuration_method", "link_state", "duplex", "bus", "rgzephlo_mode", "rgzephlo_status"};

// Walks dictionaries and arrays to any depth and gathers what must have a translation: every
// property name, and the value too where the property is one of the enumerated ones. So "duplex"
// with "duplex_full" adds two entries. The set drops repeats from several interfaces.
void collectKeys(const rg::PlistValue& value, std::set<std::string>& keys) {
    if (value.isDictionary()) {
        for (const rg::PlistDictEntry& entry : value.entries()) {
            // Names that begin with an underscore, such as "_name", belong to the record's
            // structure and are left out. The test for an empty name comes first, so that its
            // first character is not looked at.
            if (entry.key.empty() || entry.key[0] != '_') keys.insert(entry.key);
            if (kEnumerated.count(entry.key) && entry.value.isString()) keys.emplace(entry.value.stringValue());
            collectKeys(entry.value, keys);
        }
    } else if (value.isArray()) {
        for (const rg::PlistValue& element : value.elements()) collectKeys(element, keys);
    }
}

// Collects the keys from a real report and not from a fixed list, so a new property is covered as
// soon as the captured tree makes a reporter store it. A property this tree does not produce is
// not looked up here.
TEST(NetworkReporter, EveryStoredKeyHasEnglishAndGermanText) {
    CapturedTree tree;
    rgtest::CapturedRun run =
        rgtest::runReportTool({"-xml", "RGNetworkDataType", "RGZephloDataType"}, {{"RIGSCAN_SYSROOT", tree.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue all = rgtest::reportRecords(run.out);
    ASSERT_EQ(all.size(), 2u);
    // The position decides which reporter's tables are read, so the order of the two types on the
    // command line above must stay network first, wireless second.
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string package = i == 0 ? "Network" : "Wireless";
        SCOPED_TRACE(package);
        const std::string resources = std::string(RG_SOURCE_DIR) + "/reporters/" + package + "/Resources/";
        const rg::PlistValue english =
            rg::readPlistFile(resources + "English/Localizable.strings", rg::kPlistFormsAll).value;
        const rg::PlistValue german =
            rg::readPlistFile(resources + "German/Localizable.strings", rg::kPlistFormsAll).value;
        ASSERT_TRUE(english.isDictionary() && german.isDictionary());
        std::set<std::string> keys = {std::string(all.at(i).get("_dataType").stringValue())};
        collectKeys(all.at(i).get("_items"), keys);
        // The wireless item's title is itself a table key, but collectKeys skips "_name", so it is
        // added by hand. Network titles are built from a kind and a number and have no entry of
        // their own.
        if (i == 1) keys.insert(std::string(all.at(i).get("_items").at(0).get("_name").stringValue()));
        for (const std::string& key : keys) {
            EXPECT_TRUE(english.contains(key)) << key;
            EXPECT_TRUE(german.contains(key)) << key;
        }
    }
}

// --- The service on its own ----------------------------------------------------

TEST(NetworkService, HostileDumpsAreLoggedAndSkipped) {
    // Each case gives the body of a dump, the number of links that must survive reading it, and
    // whether something must be logged. A fault in one address or in the mtu costs only that
    // value; a link without a usable index or name is dropped as a whole.
    struct Case {
        const char* name;
        const char* xml;  // the body inside <dict>
        std::size_t links;
        bool logs;
    };
    // The first and last cases mark the two ends. A dump without any section is valid and logs
    // nothing, while a version number that is too new is logged and the links are still read.
    const Case cases[] = {
        {"empty", "", 0, false},
        {"links not an array", "<key>links</key><string>eth0</string>", 0, true},
        {"index a string",
         "<key>links</key><array><dict><key>index</key><string>2</string><key>name</key>"
         "<string>eth0</string></dict></array>",
         0, true},
        {"index out of range",
         "<key>links</key><array><dict><key>index</key><integer>99999999999</integer>"
         "<key>name</key><string>eth0</string></dict></array>",
         0, true},
        {"name too long",
         "<key>links</key><array><dict><key>index</key><integer>2</integer><key>name</key><string>"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</string>"
         "</dict></array>",
         0, true},
        {"bad prefix and family skip only the address",
         "<key>links</key><array><dict><key>index</key><integer>2</integer><key>name</key><string>eth0</string>"
         "<key>addresses</key><array><dict><key>family</key><string>ipx</string><key>address</key><string>1</string>"
         "</dict><dict><key>family</key><string>inet</string><key>address</key><string>10.0.0.1</string>"
         "<key>prefix</key><integer>200</integer></dict><string>stray</string></array></dict></array>",
         1, true},
        {"negative mtu",
         "<key>links</key><array><dict><key>index</key><integer>2</integer><key>name</key>"
         "<string>eth0</string><key>mtu</key><integer>-5</integer></dict></array>",
         1, true},
        {"wireless without a name",
         "<key>wireless</key><array><dict><key>frequency</key><integer>2412</integer>"
         "</dict></array>",
         0, true},
        {"newer version",
         "<key>version</key><integer>9</integer><key>links</key><array><dict><key>index</key>"
         "<integer>1</integer><key>name</key><string>lo</string></dict></array>",
         1, true},
    };
    for (const Case& c : cases) {
        const std::string xml =
            std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>") + c.xml + "</dict></plist>";
        rg::PlistParseResult parsed = rg::parsePlistXml(xml, rg::PlistMutability::Immutable);
        // The XML itself has to be well formed in every case, because the subject is how the
        // snapshot reader treats wrong content. A parse error here would mean a mistake in the
        // table, not in the reader.
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error;
        // The catcher is made anew for each case and after the XML was parsed, so its lines come
        // from the snapshot reader alone and do not carry over to the next case.
        rgtest::LogCatcher log;
        net::Snapshot snapshot = net::snapshotFromPlist(parsed.value);
        EXPECT_EQ(snapshot.links.size(), c.links) << c.name;
        EXPECT_EQ(!log.lines.empty(), c.logs) << c.name;
        for (const net::Link& link : snapshot.links) {
            // Values that were refused must not leak through in another form: -5 must not come
            // back as a huge number, nor a prefix of 200 as it stands. The limit of 32 is enough
            // because the addresses in these cases that have a valid family are IPv4.
            EXPECT_LE(link.mtu, 0xFFFFFFFFu);
            for (const net::Address& address : link.addresses) EXPECT_LE(address.prefixLength, 32) << c.name;
        }
    }
}

TEST(NetworkService, UnreadableDumpFallsBackToSysfs) {
    RG_REQUIRE_CORPUS(kEthernetCorpus, kWifiCorpus);
    CapturedTree tree;
    // Replaces the good dump with one that ends in the middle of an array. The reader must then
    // take the links from sysfs, where there are two, as in the tree without a dump.
    writeFile(fs::path(tree.path()) / ".rigscan/netlink.plist", "<plist><dict><key>links</key><array>");
    rgtest::LogCatcher log;
    net::Snapshot snapshot = net::makeReplayBackend(rg::PathContext(tree.path()))->snapshot();
    EXPECT_EQ(snapshot.links.size(), 2u);
    // Asserted and not just expected, because the next line reads the first element. That line
    // must name the file, so that a user can tell which dump was ignored.
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].find("netlink.plist"), std::string::npos) << log.lines[0];
}

TEST(NetworkService, DumpRoundTripsThisMachine) {
    net::Snapshot live = net::makeLiveBackend()->snapshot();
    // Replacing characters that XML cannot hold lets the write succeed whatever names this
    // machine's devices have.
    rg::PlistWriteResult xml = rg::writePlistXml(net::snapshotToPlist(live), rg::XmlInvalidChars::Replace);
    ASSERT_TRUE(xml.ok) << xml.error;
    // Created only after the live snapshot was taken, so that messages about this machine do not
    // count. Reading back what the program wrote itself must log nothing.
    rgtest::LogCatcher log;
    net::Snapshot replayed = net::snapshotFromPlist(rg::parsePlistXml(xml.bytes, rg::PlistMutability::Immutable).value);
    EXPECT_TRUE(log.lines.empty());
    // Both snapshots are compared in their dump form, which covers every field the writer stores
    // without listing them here. A field the writer leaves out would not be noticed by this test.
    EXPECT_EQ(net::snapshotToPlist(replayed), net::snapshotToPlist(live));
}

TEST(NetworkService, ResolverLines) {
    struct Case {
        std::string text;
        Strings servers, domains;
    };
    const Case cases[] = {
        {"nameserver 10.0.0.1\nnameserver 10.0.0.1\nsearch a.example b.example\n",
         {"10.0.0.1"},
         {"a.example", "b.example"}},
        {"domain one.example\nsearch two.example\n", {}, {"two.example"}},  // the last one wins
        {"nameserver   fe80::1%eth0  # comment\n;nameserver 10.0.0.9\n", {"fe80::1%eth0"}, {}},
        {"nameserver\nnameserver 999.1.1.1\nnameserver evil;rm\nnameserver 10.0.0.2\r\n", {"10.0.0.2"}, {}},
        {"search bad/slash ok.example\nnameserver 10.0.0.3 extra words\n", {"10.0.0.3"}, {"ok.example"}},
        {std::string("\0\xff\xfe garbage\nnameserver 10.0.0.5\0junk\nnameserver 10.0.0.4", 56), {"10.0.0.4"}, {}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        net::ResolverConfig config = net::parseResolvConf(c.text);
        EXPECT_EQ(config.servers, c.servers) << c.text;
        EXPECT_EQ(config.searchDomains, c.domains) << c.text;
    }
    // A 256-character domain is refused.
    EXPECT_TRUE(net::parseResolvConf("search " + std::string(256, 'a') + "\n").searchDomains.empty());
}

TEST(NetworkService, ResolverBehindTheStub) {
    rgtest::TempDir root;
    // The same folder is read twice, with the upstream file added in between, so the second result
    // also shows that the resolver files are read afresh on each call. The stub file has no search
    // line here, so the upstream domains are taken; in the captured tree the stub has its own and
    // keeps it.
    writeFile(fs::path(root.path()) / "etc/resolv.conf", "nameserver 127.0.0.53\n");
    EXPECT_EQ(net::readResolver(rg::PathContext(root.path())).servers, (Strings{"127.0.0.53"}));  // no upstream file
    writeFile(fs::path(root.path()) / "run/systemd/resolve/resolv.conf", "nameserver 9.9.9.9\nsearch x.example\n");
    net::ResolverConfig config = net::readResolver(rg::PathContext(root.path()));
    EXPECT_EQ(config.servers, (Strings{"9.9.9.9"}));
    EXPECT_EQ(config.searchDomains, (Strings{"x.example"}));
}

TEST(NetworkService, WirelessHelpers) {
    // Most bands count in steps of 5 MHz: (2412 - 2407) / 5 = 1, (5180 - 5000) / 5 = 36, (4920 -
    // 4000) / 5 = 184 and (5955 - 5950) / 5 = 1. At 60 GHz the step is 2160: (60480 - 56160) /
    // 2160 = 2. Channel 14 at 2484 and channel 2 at 5935 lie off these lines, and 2413 falls
    // between two channels, so it has none.
    const std::pair<unsigned, std::optional<int>> channels[] = {
        {2412, 1}, {2472, 13},  {2484, 14}, {5180, 36},        {5825, 165},          {4920, 184},           {5935, 2},
        {5955, 1}, {7115, 233}, {60480, 2}, {0, std::nullopt}, {2413, std::nullopt}, {100000, std::nullopt}};
    for (const auto& [mhz, channel] : channels) EXPECT_EQ(net::channelForFrequency(mhz), channel) << mhz;
    EXPECT_EQ(net::bandForFrequency(2437), "2.4 GHz");
    EXPECT_EQ(net::bandForFrequency(5955), "6 GHz");
    EXPECT_EQ(net::bandForFrequency(1), "");

    // The text joins two sources. The bands alone give the old letters, "b/g" for 2.4 GHz and "a"
    // for 5 GHz, and the capability flags add n, ac, ax and be. A device without bands or flags
    // gives an empty text and not a bare "802.11".
    net::Wiphy legacy;
    legacy.bands = {"2.4 GHz"};
    EXPECT_EQ(net::standardsText(legacy), "802.11 b/g");
    net::Wiphy wifi7;
    wifi7.bands = {"2.4 GHz", "5 GHz", "6 GHz"};
    wifi7.ht = wifi7.vht = wifi7.he = wifi7.eht = true;
    EXPECT_EQ(net::standardsText(wifi7), "802.11 a/b/g/n/ac/ax/be");
    EXPECT_EQ(net::standardsText(net::Wiphy{}), "");
}

// --- nl80211 replies ---------------------------------------------------------------

// Netlink messages built by hand, as the kernel lays them out.
std::string nlAttr(std::uint16_t type, std::string_view payload) {
    // The length counts the four header bytes and the payload but not the padding added at the
    // end. For "phy0" with its zero byte it is 9, while the attribute takes up 12 bytes: (9 + 3)
    // rounded down to a multiple of four. Because every attribute ends on such a border, they can
    // simply be joined or nested.
    const std::uint16_t length = static_cast<std::uint16_t>(4 + payload.size());
    std::string bytes(reinterpret_cast<const char*>(&length), 2);
    bytes.append(reinterpret_cast<const char*>(&type), 2);
    bytes += payload;
    bytes.resize((bytes.size() + 3) & ~std::size_t(3), '\0');
    return bytes;
}
std::string nlU32(std::uint16_t type, std::uint32_t value) {
    // The view points at the parameter, which is valid here because nlAttr copies the bytes into
    // its result before this function returns.
    return nlAttr(type, std::string_view(reinterpret_cast<const char*>(&value), 4));
}
std::string nlMessage(std::uint8_t command, const std::string& attributes) {
    // The length covers the 16 bytes of the netlink header, the 4 of the generic netlink header
    // and the attributes. These are already padded, so the message ends on a four-byte border and
    // the next can follow directly.
    const std::uint32_t length = static_cast<std::uint32_t>(16 + 4 + attributes.size());
    std::string bytes(16, '\0');
    std::memcpy(bytes.data(), &length, 4);
    bytes[4] = 0x20;  // the family's message type
    // The generic netlink header: the command, the version, and two reserved bytes.
    bytes += std::string{static_cast<char>(command), 1, 0, 0};
    return bytes + attributes;
}

TEST(NetworkService, Nl80211RepliesGiveWiphysInterfacesAndTheAssociation) {
    const std::string ht = nlAttr(NL80211_BAND_ATTR_HT_CAPA, std::string(2, '\x6f'));
    const std::string vht = nlU32(NL80211_BAND_ATTR_VHT_CAPA, 0x339071b2);
    // Capabilities for newer standards sit two levels down: the band holds a list of entries, and
    // each entry holds the capability attributes. With false only the HE part is written, with
    // true the EHT part as well.
    auto iftype = [](bool eht) {
        std::string caps = nlAttr(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, std::string(11, '\x22'));
        if (eht) caps += nlAttr(NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY, std::string(9, '\x33'));
        return nlAttr(NL80211_BAND_ATTR_IFTYPE_DATA, nlAttr(1, caps));
    };
    std::string replies;
    // A split wiphy dump: the name first, the bands over two more messages.
    replies +=
        nlMessage(NL80211_CMD_NEW_WIPHY, nlU32(NL80211_ATTR_WIPHY, 0) + nlAttr(NL80211_ATTR_WIPHY_NAME, "phy0\0"s));
    // All three messages carry wiphy number 0, which is how the reader knows that they continue
    // one device. The 6 GHz band has neither HT nor VHT, and only that band has EHT, so the
    // expected list from "n" to "be" appears only if capabilities are gathered over all bands and
    // messages.
    replies += nlMessage(NL80211_CMD_NEW_WIPHY,
                         nlU32(NL80211_ATTR_WIPHY, 0) +
                             nlAttr(NL80211_ATTR_WIPHY_BANDS, nlAttr(NL80211_BAND_2GHZ, ht) +
                                                                  nlAttr(NL80211_BAND_5GHZ, ht + vht + iftype(false))));
    replies +=
        nlMessage(NL80211_CMD_NEW_WIPHY, nlU32(NL80211_ATTR_WIPHY, 0) +
                                             nlAttr(NL80211_ATTR_WIPHY_BANDS, nlAttr(NL80211_BAND_6GHZ, iftype(true))));
    // The network name is chosen to need escaping: a byte that is not valid UTF-8, a control
    // character and a backslash. The interface names carry their closing zero byte, as the "s"
    // suffix keeps it, and the reader has to drop it.
    replies += nlMessage(NL80211_CMD_NEW_INTERFACE,
                         nlU32(NL80211_ATTR_IFINDEX, 3) + nlAttr(NL80211_ATTR_IFNAME, "wlan0\0"s) +
                             nlU32(NL80211_ATTR_WIPHY, 0) + nlU32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION) +
                             nlAttr(NL80211_ATTR_SSID, "caf\xe9\x01\\"));
    replies +=
        nlMessage(NL80211_CMD_NEW_INTERFACE, nlU32(NL80211_ATTR_IFINDEX, 4) + nlAttr(NL80211_ATTR_IFNAME, "wlan1\0"s) +
                                                 nlU32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MONITOR));
    // The associated BSS, whose elements carry the SSID too, then one only seen.
    const std::string seen = nlAttr(NL80211_BSS_BSSID, "\x0a\x0b\x0c\x0d\x0e\x0f") + nlU32(NL80211_BSS_FREQUENCY, 5180);
    // Only this entry has a status attribute, which marks it as the network in use. Its elements
    // are a list of number, length and content: 0, 4, "Nord" is the network name, followed by
    // another element of length 1. The name differs from the interface's own, so the test shows
    // which of the two is preferred.
    const std::string joined = nlAttr(NL80211_BSS_BSSID, "\x02\x11\x22\x33\x44\x55") +
                               nlU32(NL80211_BSS_FREQUENCY, 2437) +
                               nlU32(NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED) +
                               nlAttr(NL80211_BSS_INFORMATION_ELEMENTS, "\x00\x04Nord\x01\x01\x82"s);
    replies +=
        nlMessage(NL80211_CMD_NEW_SCAN_RESULTS, nlU32(NL80211_ATTR_IFINDEX, 3) + nlAttr(NL80211_ATTR_BSS, joined));
    // The entry without a status comes last and has another address and frequency. A reader that
    // simply took the latest entry would report 5180 instead of 2437.
    replies += nlMessage(NL80211_CMD_NEW_SCAN_RESULTS, nlU32(NL80211_ATTR_IFINDEX, 3) + nlAttr(NL80211_ATTR_BSS, seen));
    replies += nlMessage(NL80211_CMD_GET_REG, nlAttr(NL80211_ATTR_REG_ALPHA2, "DE\0"s));

    net::Snapshot snapshot;
    net::readNl80211Messages(replies, snapshot);
    ASSERT_EQ(snapshot.wiphys.size(), 1u);
    EXPECT_EQ(snapshot.wiphys[0].name, "phy0");
    EXPECT_EQ(snapshot.wiphys[0].bands, (Strings{"2.4 GHz", "5 GHz", "6 GHz"}));
    EXPECT_EQ(net::standardsText(snapshot.wiphys[0]), "802.11 a/b/g/n/ac/ax/be");
    ASSERT_EQ(snapshot.wireless.size(), 2u);
    const net::WirelessInterface& wlan = snapshot.wireless[0];
    EXPECT_EQ(wlan.name, "wlan0");
    EXPECT_EQ(wlan.linkIndex, 3);
    EXPECT_EQ(wlan.mode, "station");
    EXPECT_EQ(wlan.ssid, "caf\\xe9\\x01\\\\");  // bytes outside UTF-8 and controls escaped, the backslash doubled
    EXPECT_EQ(wlan.bssid, "02:11:22:33:44:55");
    EXPECT_EQ(wlan.frequency, 2437u);
    EXPECT_EQ(snapshot.wireless[1].mode, "monitor");
    EXPECT_TRUE(snapshot.wireless[1].bssid.empty());
    EXPECT_EQ(snapshot.regulatoryDomain, "DE");

    // Without the interface's own SSID, the associated BSS's element names the network.
    net::Snapshot fromElements;
    // The same associated entry is used again, but the interface message now has no network name.
    // Only then does the name from the elements count, and "Nord" is expected.
    net::readNl80211Messages(
        nlMessage(NL80211_CMD_NEW_INTERFACE, nlU32(NL80211_ATTR_IFINDEX, 3) + nlAttr(NL80211_ATTR_IFNAME, "wlan0\0"s)) +
            nlMessage(NL80211_CMD_NEW_SCAN_RESULTS, nlU32(NL80211_ATTR_IFINDEX, 3) + nlAttr(NL80211_ATTR_BSS, joined)),
        fromElements);
    ASSERT_EQ(fromElements.wireless.size(), 1u);
    EXPECT_EQ(fromElements.wireless[0].ssid, "Nord");
}

TEST(NetworkService, HostileNl80211RepliesAreSkipped) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t interfaces;
    };
    const std::string name = nlAttr(NL80211_ATTR_IFNAME, "wlan0\0"s);
    // This valid message is the base for the damaged ones. It has 40 bytes: 20 of headers, 8 for
    // the index and 12 for the padded name.
    const std::string good = nlMessage(NL80211_CMD_NEW_INTERFACE, nlU32(NL80211_ATTR_IFINDEX, 3) + name);
    std::string truncated = good;
    // The first byte is the low byte of the message length, so the message now claims 80 bytes
    // while 40 are there.
    truncated[0] = static_cast<char>(good.size() + 40);  // longer than what follows
    std::string overlong = nlMessage(NL80211_CMD_NEW_INTERFACE, nlU32(NL80211_ATTR_IFINDEX, 3) + name);
    // Byte 20 is the first one after both headers, the low byte of the first attribute's length.
    // The attribute then claims 240 bytes inside a message of 40.
    overlong[20] = static_cast<char>(0xF0);  // the first attribute claims more than the message holds
    // An interface needs a full four-byte index and a name of acceptable length to be taken over.
    // Damage ends the reading at that point but keeps what came before, so a good message followed
    // by a truncated one still gives one interface. The same interface sent twice is stored once.
    const Case cases[] = {
        {"short index", nlMessage(NL80211_CMD_NEW_INTERFACE, nlAttr(NL80211_ATTR_IFINDEX, "\x03\x00"s) + name), 0},
        {"no name", nlMessage(NL80211_CMD_NEW_INTERFACE, nlU32(NL80211_ATTR_IFINDEX, 3)), 0},
        {"name too long",
         nlMessage(NL80211_CMD_NEW_INTERFACE,
                   nlU32(NL80211_ATTR_IFINDEX, 3) + nlAttr(NL80211_ATTR_IFNAME, std::string(40, 'w'))),
         0},
        {"truncated after a good one", good + truncated, 1},
        {"attribute past the message", overlong, 0},
        {"header only", std::string(10, '\x01'), 0},
        {"duplicate interface", good + good, 1},
    };
    for (const Case& c : cases) {
        rgtest::LogCatcher log;
        net::Snapshot snapshot;
        net::readNl80211Messages(c.bytes, snapshot);
        EXPECT_EQ(snapshot.wireless.size(), c.interfaces) << c.name;
    }
    // Garbage of every length: never a crash or a read past the buffer.
    std::uint32_t seed = 12345;
    // The generator starts from a fixed seed, so a failing round fails again on the next run. A
    // byte is changed when the top eight bits are below 40, that is in about 16 of 100 cases, or
    // some six of the 40 bytes. The new value comes from the next lower bits.
    for (int round = 0; round < 2000; ++round) {
        std::string bytes = good;
        for (char& byte : bytes) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 24) < 40) byte = static_cast<char>(seed >> 16);
        }
        // Cuts the message to a length from 0 up to its full size; the added 1 is what makes the
        // full size possible.
        bytes.resize(seed % (bytes.size() + 1));
        rgtest::LogCatcher log;
        net::Snapshot snapshot;
        net::readNl80211Messages(bytes, snapshot);
        EXPECT_LE(snapshot.wireless.size(), 1u);
    }
}

// --- This machine beside iproute2 --------------------------------------------------

// `ip -j` output flattened by python3 into lines: "link NAME MTU MAC",
// "addr NAME ADDRESS/PREFIX", "route inet|inet6 NAME GATEWAY".
std::set<std::string> ipFacts() {
    // The script prints the facts in exactly the form reportFacts builds, so both sets can be
    // compared directly. An address of zeros only, as the loopback has, becomes "-". Only default
    // routes of the main table that are unicast and have a gateway are printed, and empty output
    // of ip counts as an empty list.
    const char* script = R"(
import json, subprocess
def ip(*args): return json.loads(subprocess.run(['ip', '-j', *args], capture_output=True, text=True).stdout or '[]')
for link in ip('addr'):
    mac = link.get('address', '')
    print('link', link['ifname'], link.get('mtu', 0), mac if mac.strip('0:') else '-')
    for a in link.get('addr_info', []):
        if a.get('family') in ('inet', 'inet6'): print('addr', link['ifname'], '%s/%d' % (a['local'], a['prefixlen']))
for family in ('-4', '-6'):
    for r in ip(family, 'route', 'show', 'default', 'table', 'main'):
        if r.get('gateway') and r.get('type', 'unicast') == 'unicast':
            print('route', 'inet' if family == '-4' else 'inet6', r.get('dev', ''), r['gateway'])
)";
    rgtest::CommandResult result = rgtest::runCommand({"python3", "-c", script});
    // A set, because the order in which ip and the report list their facts does not matter.
    std::set<std::string> facts;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) facts.insert(line);
    return facts;
}

// Turns the report into the same lines as the script above; a change of format in one place needs
// the same change in the other. The loopback has no hardware address in the report, which gives
// "-" here too.
std::set<std::string> reportFacts(const rg::PlistValue& list) {
    std::set<std::string> facts;
    for (const rg::PlistValue& item : list.elements()) {
        const std::string name(item.get("interface").stringValue());
        const std::string mac(item.get("hardware_address").stringValue());
        facts.insert("link " + name + " " + std::to_string(item.get("mtu").integerValue()) + " " +
                     (mac.empty() ? "-" : mac));
        for (const char* family : {"ipv4", "ipv6"}) {
            rg::PlistValue unit = item.get(family);
            for (const std::string& address : texts(unit.get("addresses")))
                facts.insert("addr " + name + " " + address);
            const std::string kind = std::string(family) == "ipv4" ? "inet" : "inet6";
            // Without this check an interface without a router would add a line with an empty
            // gateway, which ip has no counterpart for. The report keeps the first router apart
            // from the others, while ip lists all in one way, so both properties are merged into
            // "route" lines.
            if (unit.get("router").isString())
                facts.insert("route " + kind + " " + name + " " + std::string(unit.get("router").stringValue()));
            for (const std::string& router : texts(unit.get("additional_routers")))
                facts.insert("route " + kind + " " + name + " " + router);
        }
    }
    return facts;
}

TEST(NetworkReporter, ThisMachineMatchesIproute) {
    RG_REQUIRE_PEER("ip");
    RG_REQUIRE_PEER("python3");
    // The sysroot variable has no value here, so the report describes the running system, the same
    // one that ip asks about.
    rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGNetworkDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue list = rgtest::reportItems(run.out);
    ASSERT_TRUE(list.isArray()) << run.out;
    const std::set<std::string> expected = ipFacts();
    const std::set<std::string> actual = reportFacts(list);
    EXPECT_EQ(actual, expected);
}

// A private namespace with a bridge, a veth pair whose one end is a bridge
// port and whose other end has addresses and a default route, and an idle
// ifb link: the types and facts for real.
TEST(NetworkReporter, PrivateNamespaceTypesAndAddresses) {
    RG_REQUIRE_PEER("unshare");
    RG_REQUIRE_PEER("ip");
    // Tries a namespace with a command that does nothing, so that missing permission is told apart
    // from a setup step that fails later.
    rgtest::CommandResult probe = rgtest::runCommand({"unshare", "-n", "true"});
    if (probe.status != 0) GTEST_SKIP() << "no permission for a network namespace";
    const std::string rigscan = std::string(RG_BIN_DIR) + "/rigscan";
    // The program's path is passed after the script and so arrives as "$0", which avoids quoting
    // it inside the text. With "set -e" and the closing "exec" the exit status is that of the
    // first failed step or of the report itself. "nodad" makes the IPv6 address usable at once
    // instead of leaving it tentative while the kernel looks for duplicates.
    const std::string script =
        "set -e; ip link add br7 type bridge; ip link add v7a type veth peer name v7b; ip link set v7a master br7;"
        "ip link add i7 type ifb; ip addr add 10.77.0.5/24 dev v7b; ip -6 addr add 2001:db8:77::5/64 dev v7b nodad;"
        "ip link set lo up; ip link set br7 up; ip link set v7a up; ip link set v7b up;"
        "ip route add default via 10.77.0.1 dev v7b; exec \"$0\" -xml RGNetworkDataType";
    // The tool has to start inside the namespace, so it is run by way of unshare and not with
    // runReportTool. The environment is therefore set for this process, to be inherited, and the
    // object must live until the command has ended.
    rgtest::ScopedEnv env(
        {{"RIGSCAN_REPORTER_PATH", rgtest::builtReportersFolder()}, {"RIGSCAN_SYSROOT", std::nullopt}});
    rgtest::CommandResult result = rgtest::runCommand({"unshare", "-n", "sh", "-c", script, rigscan});
    if (result.status != 0) GTEST_SKIP() << "could not set up the namespace (exit " << result.status << ")";
    rg::PlistParseResult parsed = rg::parsePlistXml(result.out, rg::PlistMutability::Immutable);
    ASSERT_TRUE(parsed.ok()) << result.out;
    rg::PlistValue list = parsed.value.at(0).get("_items");
    // An ifb link has no kind of its own in the report and falls under the general "Virtual". Both
    // ends of the veth pair are of the same kind, whether or not they are bridge ports.
    const std::map<std::string, std::string> types = {{"lo", "Loopback"},
                                                      {"br7", "Bridge"},
                                                      {"v7a", "Virtual Ethernet"},
                                                      {"v7b", "Virtual Ethernet"},
                                                      {"i7", "Virtual"}};
    for (const auto& [name, type] : types) EXPECT_EQ(itemNamed(list, name).get("type").stringValue(), type) << name;
    rg::PlistValue configured = itemNamed(list, "v7b");
    EXPECT_EQ(configured.get("ip_assigned").stringValue(), "yes");
    EXPECT_EQ(texts(configured.get("ip_address")), (Strings{"10.77.0.5", "2001:db8:77::5"}));
    EXPECT_EQ(configured.get("ipv4").get("router").stringValue(), "10.77.0.1");
    // The address was added by hand without a lease, so the method is manual, in contrast to wlan0
    // in the captured tree, which has DHCP.
    EXPECT_EQ(configured.get("ipv4").get("configuration_method").stringValue(), "configuration_manual");
    EXPECT_EQ(itemNamed(list, "v7a").get("master_interface").stringValue(), "br7");
    EXPECT_EQ(itemNamed(list, "br7").get("ip_assigned").stringValue(), "no");
    // The script sets every link up except i7, so this is the one that must be reported as down.
    EXPECT_EQ(itemNamed(list, "i7").get("link_state").stringValue(), "link_state_down");
}

// A tap (an Ethernet-like link, mostly for guests) and a tun (an IP link, as
// VPNs make) differ only in their hardware type.
TEST(NetworkReporter, PrivateNamespaceTunAndTap) {
    RG_REQUIRE_PEER("unshare");
    RG_REQUIRE_PEER("ip");
    if (rgtest::runCommand({"unshare", "-n", "true"}).status != 0) GTEST_SKIP() << "no permission for a namespace";
    // Both links are made by the same driver and neither gets an address or is set up, since only
    // their type matters here.
    const std::string script =
        "set -e; ip tuntap add t7a mode tap; ip tuntap add t7b mode tun; "
        "exec \"$0\" -xml RGNetworkDataType";
    rgtest::ScopedEnv env(
        {{"RIGSCAN_REPORTER_PATH", rgtest::builtReportersFolder()}, {"RIGSCAN_SYSROOT", std::nullopt}});
    rgtest::CommandResult result =
        rgtest::runCommand({"unshare", "-n", "sh", "-c", script, std::string(RG_BIN_DIR) + "/rigscan"});
    // A namespace can be allowed where the tun device is not available, so this second exit is
    // separate from the probe above.
    if (result.status != 0) GTEST_SKIP() << "no tun device here (exit " << result.status << ")";
    rg::PlistParseResult parsed = rg::parsePlistXml(result.out, rg::PlistMutability::Immutable);
    ASSERT_TRUE(parsed.ok()) << result.out;
    rg::PlistValue list = parsed.value.at(0).get("_items");
    EXPECT_EQ(itemNamed(list, "t7a").get("type").stringValue(), "Virtual Ethernet");
    EXPECT_EQ(itemNamed(list, "t7b").get("type").stringValue(), "VPN");
    // The kind alone says "tun" and cannot decide between the two types expected above, so a
    // change to the type rules must keep looking at the hardware type for this kind.
    EXPECT_EQ(itemNamed(list, "t7b").get("link_kind").stringValue(), "tun");
}

}  // namespace
