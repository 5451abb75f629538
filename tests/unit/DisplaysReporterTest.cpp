// The displays reporter, run through the built report tool on a captured DRM
// tree (an amdgpu card, and an Intel card with two DisplayPort connectors, one
// of them holding a damaged EDID) copied into a temporary root. Each real
// EDID of the corpus is placed into a connector in turn and compared with
// what edid-decode prints for it.
#include "Corpora.h"
#include "ReporterRun.h"
#include "TtarTree.h"

#include <RGSupport/RGVolumeSize.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string_view>

namespace {

namespace fs = std::filesystem;

// A value's text, as stored: versions and serials exactly as the machine wrote them.
std::string plain(const rg::PlistValue& value) { return std::string(value.stringValue()); }

// The report runs read this folder through RIGSCAN_HWDATA_DIR, so the vendor and device names
// expected below come from the test's own tables and not from those of the machine.
std::string fixtureDatabase() { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/hwdata/pci-display"; }
// The captured /sys/class/drm of a machine with two cards, and the monitors' EDIDs.
constexpr std::string_view kDrmCorpus = "devices/prometheus-procfs/picks/sys/class/drm";
constexpr std::string_view kEdidCorpus = "edid/linuxhw-EDID";
std::string edidFolder() { return rgtest::corpusPath(kEdidCorpus); }

// The captured /sys/class/drm, writable.
class DrmTree {
public:
    // Each DrmTree starts from its own writable copy, so a test can plug in monitors or add cards
    // without changing the corpus or another test's tree.
    DrmTree() {
        rgtest::copyWritableTree(rgtest::corpusPath(kDrmCorpus), root() + "/sys/class/drm");
    }
    // Returned by reference, so the tree must outlive every use of it; a caller that adds to the
    // result, as connector() does, gets a string of its own.
    const std::string& root() const { return folder_.path(); }
    // The card is fixed: "DP-1" gives <root>/sys/class/drm/card1/card1-DP-1, a connector of the
    // Intel card. Tests that need another card build the path themselves.
    std::string connector(const std::string& name) const { return root() + "/sys/class/drm/card1/card1-" + name; }
    // Writes the status as well as the EDID, because DP-1 is disconnected in the capture. The
    // parameter hides the method of the same name, hence this->connector. The method is const
    // since it changes files only, not the object.
    void plugIn(const std::string& connector, const std::string& edidBytes) const {
        rgtest::writeWholeFile(this->connector(connector) + "/edid", edidBytes);
        rgtest::writeWholeFile(this->connector(connector) + "/status", "connected\n");
    }

private:
    rgtest::TempDir folder_;
};

// Runs the tool with RIGSCAN_SYSROOT at the temporary tree. The default arguments ask for XML,
// which is what reportItems() is given afterwards; a test that needs other variables calls
// runReportTool directly.
rgtest::CapturedRun runDisplays(const std::string& root,
                                const std::vector<std::string>& arguments = {"-xml", "RGDisplaysDataType"}) {
    return rgtest::runReportTool(arguments, {{"RIGSCAN_SYSROOT", root}, {"RIGSCAN_HWDATA_DIR", fixtureDatabase()}});
}

// The connector unit called name in the GPU item of card.
rg::PlistValue connectorUnit(const rg::PlistValue& items, const std::string& card, const std::string& name) {
    for (const rg::PlistValue& item : items.elements()) {
        if (item.get("rgdisplays_drm_card").stringValue() != card) continue;
        // Kept in a variable of its own: a temporary inside the range expression could be gone
        // before the first step if elements() refers into it.
        const rg::PlistValue connectors = item.get("rgdisplays_connectors");
        for (const rg::PlistValue& unit : connectors.elements())
            if (unit.get("_name").stringValue() == name) return unit;
    }
    // No such card or no such connector gives a default value. Where that must be told apart from
    // a unit with wrong facts, the caller checks isDictionary() first.
    return {};
}

TEST(DisplaysReporter, CapturedCardsGiveTheirFacts) {
    RG_REQUIRE_CORPUS(kDrmCorpus);
    DrmTree tree;
    const rgtest::CapturedRun run = runDisplays(tree.root());
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    // One item per captured card. The checks below take them by position, so they also fix the
    // order: card0 (amdgpu) first, then card1 (Intel).
    ASSERT_EQ(items.size(), 2u) << run.out;

    const rg::PlistValue amd = items.at(0);
    // The item's name is the bracketed part of the model: "Vega 10 XL/XT [Radeon RX Vega 56/64]"
    // is listed as "Radeon RX Vega 56/64". The subsystem has a name of its own, which must not
    // replace either.
    const std::pair<const char*, const char*> amdFacts[] = {
        {"_name", "Radeon RX Vega 56/64"},
        {"rgpci_model", "Vega 10 XL/XT [Radeon RX Vega 56/64]"},
        {"rgpci_bus", "rgpci_bus_pcie"},
        {"rgpci_slot_name", "0000:09:00.0"},
        {"rgpci_vendor_name", "Advanced Micro Devices, Inc. [AMD/ATI]"},
        {"rgpci_device_id", "0x687f"},
        {"rgpci_subsystem_vendor_name", "ASUSTeK Computer Inc."},
        {"rgpci_subsystem_name", "Radeon RX Vega 64"},
        {"rgpci_revision_id", "0xc1"},
        {"rgdisplays_driver", "amdgpu"},
        {"rgdisplays_vbios_version", "115-D050PIL-100"},
        {"rgdisplays_vram_vendor", "samsung"},
        {"rgpci_link_width", "x16"},
        {"rgpci_link_speed", "8.0 GT/s"},
        {"rgdisplays_boot_display", "rgdisplays_yes"},
        {"rgdisplays_drm_card", "card0"},
    };
    // plain() returns a std::string, so EXPECT_EQ compares the text with the const char* and not
    // two pointers.
    for (const auto& [key, value] : amdFacts) EXPECT_EQ(plain(amd.get(key)), value) << key;
    // 8573157376 bytes are 8176 x 1048576, a little under 8 GiB and too large for 32 bits. The raw
    // count is reported beside the readable size.
    EXPECT_EQ(amd.get("rgdisplays_vram_in_bytes").integerValue(), 8573157376);
    // The expected text comes from the library's own formatter, so this checks that the base-2
    // form of the right number is shown, not how the formatter rounds.
    EXPECT_EQ(amd.get("rgdisplays_vram").stringValue(), rg::RGVolumeSize::base2SizeString(8573157376));
    // A card without connector units has no such key at all, rather than an empty list.
    EXPECT_TRUE(amd.get("rgdisplays_connectors").isNull());

    const rg::PlistValue intel = items.at(1);
    EXPECT_EQ(plain(intel.get("_name")), "UHD Graphics 620");
    EXPECT_EQ(plain(intel.get("rgpci_bus")),
              "rgpci_bus_pci");  // no link attributes in the capture
    EXPECT_EQ(plain(intel.get("rgdisplays_driver")), "i915");
    // The Intel card reports no video memory: both keys are left out, so that an unknown size is
    // not shown as zero.
    EXPECT_TRUE(intel.get("rgdisplays_vram").isNull());
    EXPECT_TRUE(intel.get("rgdisplays_vram_in_bytes").isNull());

    // A connector with nothing plugged in still gets a unit with its type and state; only the
    // facts of a monitor are missing.
    const rg::PlistValue idle = connectorUnit(items, "card1", "DP-1");
    EXPECT_EQ(plain(idle.get("rgdisplays_connection_type")), "DisplayPort");
    EXPECT_EQ(plain(idle.get("rgdisplays_status")), "rgdisplays_status_disconnected");
    EXPECT_EQ(plain(idle.get("rgdisplays_enabled")), "rgdisplays_no");
    EXPECT_TRUE(idle.get("rgdisplays_resolution").isNull());

    // DP-5's EDID was stored as text, every byte above 0x7f turned into U+FFFD:
    // the log says so and the first mode stands in for the timing.
    const rg::PlistValue mangled = connectorUnit(items, "card1", "DP-5");
    // The state does not depend on the EDID: a connector whose EDID cannot be read still counts as
    // connected.
    EXPECT_EQ(plain(mangled.get("rgdisplays_status")), "rgdisplays_status_connected");
    EXPECT_EQ(plain(mangled.get("rgdisplays_resolution")), "1920 x 1200");
    EXPECT_TRUE(mangled.get("rgdisplays_monitor_name").isNull());
    // The complaint goes to the error output and the run still ends with status 0, so one bad
    // monitor does not cost the rest of the report.
    EXPECT_NE(run.err.find("Displays: the EDID of card1-DP-5 is damaged: no EDID header"), std::string::npos)
        << run.err;
}

// What edid-decode prints as the monitor's name (the product name, else its
// data strings) and its first detailed timing.
struct PeerMonitor {
    std::string name, resolution;
    // In Hz. It stays 0 when no timing line was found; an empty resolution is what tells the
    // caller so.
    double refresh = 0;
};

PeerMonitor peerMonitor(const std::string& file) {
    // The exit status is not looked at. Output that holds no timing leaves the resolution empty,
    // and the caller stops on that.
    const std::string text = rgtest::runCommand({"edid-decode", file}).out;
    PeerMonitor monitor;
    std::smatch m;
    std::string strings;
    // The lazy group followed by " *'" drops the padding before the closing quote: 'AOC FTV  '
    // gives "AOC FTV".
    const std::regex dataString("Alphanumeric Data String: '([^']*?) *'");
    // Joins the strings that are not empty with single spaces, in printed order: 'A', '' and 'B '
    // give "A B".
    for (auto it = std::sregex_iterator(text.begin(), text.end(), dataString); it != std::sregex_iterator(); ++it)
        if ((*it)[1].length() > 0) strings += (strings.empty() ? "" : " ") + (*it)[1].str();
    // The product name wins when there is one; the joined data strings are only the fallback, for
    // panels that carry no name.
    monitor.name = std::regex_search(text, m, std::regex("Display Product Name: '([^']*?) *'")) ? m[1].str() : strings;
    // "DTD 1:  3840x2160  60.000000 Hz" gives "3840 x 2160", spaced as the reporter writes it, and
    // 60.0. The height must be followed by a space, so a size with a letter after it does not
    // match.
    if (std::regex_search(text, m, std::regex("DTD 1: +(\\d+)x(\\d+) +([0-9.]+) Hz"))) {
        monitor.resolution = m[1].str() + " x " + m[2].str();
        monitor.refresh = std::stod(m[3]);
    }
    return monitor;
}

TEST(DisplaysReporter, EachCorpusMonitorMatchesEdidDecode) {
    RG_REQUIRE_PEER("edid-decode");
    RG_REQUIRE_CORPUS(kDrmCorpus, kEdidCorpus);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(edidFolder()))
        if (entry.path().extension() == ".bin") files.push_back(entry.path());
    // The loop below would pass without checking anything if the folder were empty, so the number
    // of files is fixed here. Adding an EDID to the corpus means changing it.
    ASSERT_EQ(files.size(), 4u);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const PeerMonitor peer = peerMonitor(file.string());
        // Without a timing from edid-decode there is nothing to compare with, so the test stops
        // rather than match empty text against empty text.
        ASSERT_FALSE(peer.resolution.empty());
        // A new tree for each file, so that nothing of the previous monitor is left in the
        // connector.
        DrmTree tree;
        tree.plugIn("DP-1", rgtest::readWholeFile(file.string()));
        const rgtest::CapturedRun run = runDisplays(tree.root());
        ASSERT_EQ(run.status, 0) << run.err;
        const rg::PlistValue unit = connectorUnit(rgtest::reportItems(run.out), "card1", "DP-1");
        ASSERT_TRUE(unit.isDictionary()) << run.out;
        EXPECT_EQ(plain(unit.get("rgdisplays_monitor_name")), peer.name);
        EXPECT_EQ(plain(unit.get("rgdisplays_resolution")), peer.resolution);
        // The reporter shows two decimals, so the peer's longer figure is rounded the same way:
        // 59.934 becomes "59.93 Hz".
        char refresh[32];
        std::snprintf(refresh, sizeof refresh, "%.2f Hz", peer.refresh);
        EXPECT_EQ(plain(unit.get("rgdisplays_refresh_rate")), refresh);
        // Looks for this connector's name instead of an empty error output, because the damaged
        // EDID of DP-5 is part of every copied tree and is logged in this run too.
        EXPECT_EQ(run.err.find("card1-DP-1"), std::string::npos) << run.err;
    }
}

TEST(DisplaysReporter, ZeroFilledEdidIsNoMonitorAndNoComplaint) {
    RG_REQUIRE_CORPUS(kDrmCorpus);
    DrmTree tree;
    // Two 128-byte blocks of zeros. The count-and-character constructor is needed, since a literal
    // would end at its first zero byte.
    tree.plugIn("DP-1", std::string(256, '\0'));
    const rgtest::CapturedRun run = runDisplays(tree.root());
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue unit = connectorUnit(rgtest::reportItems(run.out), "card1", "DP-1");
    EXPECT_EQ(plain(unit.get("rgdisplays_status")), "rgdisplays_status_connected");
    EXPECT_TRUE(unit.get("rgdisplays_monitor_name").isNull());
    // Zeros have no EDID header either, yet they are not reported as damage the way DP-5's content
    // is.
    EXPECT_EQ(run.err.find("card1-DP-1"), std::string::npos) << run.err;
}

TEST(DisplaysReporter, DamagedEdidOnAStrangelyNamedConnectorLogsOneLine) {
    RG_REQUIRE_CORPUS(kDrmCorpus);
    DrmTree tree;
    // A line break is allowed in a Linux file name, so a connector folder can carry one into the
    // log message.
    const std::string odd = tree.root() + "/sys/class/drm/card1/card1-DP-9\nforged line";
    fs::create_directories(odd);
    rgtest::writeWholeFile(odd + "/status", "connected\n");
    // 100 bytes are less than one block, so the message must be about the length, although these
    // bytes hold no valid header either.
    rgtest::writeWholeFile(odd + "/edid", std::string(100, '\x01'));
    const rgtest::CapturedRun run = runDisplays(tree.root());
    ASSERT_EQ(run.status, 0) << run.err;
    // The line break in the name comes out as "?", and the message ends with its own line break
    // directly after the text.
    EXPECT_NE(run.err.find("Displays: the EDID of card1-DP-9?forged line is damaged: 100 bytes, shorter than one "
                           "128-byte block\n"),
              std::string::npos)
        << run.err;
    // No output line may begin with the second half of the name: one damaged EDID stays one log
    // line.
    EXPECT_EQ(run.err.find("\nforged"), std::string::npos) << run.err;
}

TEST(DisplaysReporter, MonitorIdentityDatesAndSizes) {
    RG_REQUIRE_CORPUS(kDrmCorpus, kEdidCorpus);
    struct Case {
        const char* file;
        std::vector<std::pair<const char*, const char*>> facts;
    };
    // Each row lists only the facts that it adds. The product id keeps four hex digits even when
    // zero, the date is year and week or the year alone, and an expected "" means that no serial
    // text is shown.
    const Case cases[] = {
        {"AMH0000_22ECE56F263D",
         {{"rgdisplays_monitor_vendor", "AMH"},  // not in the test's PNP table: the id itself
          {"rgdisplays_monitor_product_id", "0x0000"},
          {"rgdisplays_monitor_serial", "124343243"},
          {"rgdisplays_manufacture_date", "2015-W08"},
          {"rgdisplays_edid_version", "1.4"},
          {"rgdisplays_physical_size", "880 x 510 mm"},
          {"rgdisplays_edid_extensions", "CTA-861"}}},
        {"AOC0000_909E272D311B",
         {{"rgdisplays_monitor_serial", "16843009"}, {"rgdisplays_manufacture_date", "2016-W34"}}},
        {"AUO1013_9D46B496225E",
         {{"rgdisplays_monitor_vendor", "AU Optronics"},
          {"rgdisplays_monitor_product_id", "0x1013"},
          {"rgdisplays_monitor_serial", ""},
          {"rgdisplays_manufacture_date", "2018"},
          {"rgdisplays_edid_extensions", "DisplayID 2.0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DrmTree tree;
        tree.plugIn("DP-1", rgtest::readWholeFile(edidFolder() + "/" + c.file + ".bin"));
        const rgtest::CapturedRun run = runDisplays(tree.root());
        ASSERT_EQ(run.status, 0) << run.err;
        const rg::PlistValue unit = connectorUnit(rgtest::reportItems(run.out), "card1", "DP-1");
        for (const auto& [key, value] : c.facts) EXPECT_EQ(plain(unit.get(key)), value) << key;
    }
}

// A system-on-chip card (no PCI bus) with an HDMI monitor, a card of NVIDIA's
// own driver (its product and video BIOS in procfs), and a PCI display
// controller that no DRM driver has taken.
TEST(DisplaysReporter, CardsWithoutPciAndControllersWithoutDrm) {
    RG_REQUIRE_CORPUS(kDrmCorpus, kEdidCorpus);
    DrmTree tree;
    // A copy of the root path, as all the additions below are built from it. They join the two
    // captured cards, so the new cards are numbered from card2.
    const std::string root = tree.root();
    fs::create_directories(root + "/sys/devices/platform/gpu");
    rgtest::writeWholeFile(root + "/sys/devices/platform/gpu/uevent", "DRIVER=vc4-drm\nOF_NAME=gpu\nOF_COMPATIBLE_0=brcm,bcm2711-vc5\n");
    fs::create_directories(root + "/sys/class/drm/card2/card2-HDMI-A-1");
    // A relative target is resolved from the folder that holds the link: three steps up from
    // sys/class/drm/card2 is sys. An absolute one would leave the temporary root and point into
    // the real /sys.
    fs::create_directory_symlink("../../../devices/platform/gpu", root + "/sys/class/drm/card2/device");
    rgtest::writeWholeFile(root + "/sys/class/drm/card2/card2-HDMI-A-1/status", "connected\n");
    fs::create_directories(root + "/sys/class/drm/card2/card2-Writeback-1");  // not a display: left out
    rgtest::writeWholeFile(root + "/sys/class/drm/card2/card2-HDMI-A-1/edid",
                           rgtest::readWholeFile(edidFolder() + "/AOC0000_909E272D311B.bin"));
    const std::string nvidia = root + "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0";
    fs::create_directories(nvidia);
    // The PCI_ID leads to the model name in the test's database, and PCI_SLOT_NAME is also the
    // name of the procfs folder created below.
    rgtest::writeWholeFile(nvidia + "/uevent",
                           "DRIVER=nvidia\nPCI_CLASS=30000\nPCI_ID=10DE:2484\nPCI_SLOT_NAME=0000:01:00.0\n");
    fs::create_directories(root + "/sys/class/drm/card3");
    fs::create_directory_symlink("../../../devices/pci0000:00/0000:00:01.0/0000:01:00.0",
                                 root + "/sys/class/drm/card3/device");
    fs::create_directories(root + "/proc/driver/nvidia/gpus/0000:01:00.0");
    // The values are padded with tabs and spaces after the colon, as a driver's text file may be;
    // the report must hold them without the padding.
    rgtest::writeWholeFile(root + "/proc/driver/nvidia/gpus/0000:01:00.0/information",
                           "Model: \t\t NVIDIA GeForce RTX 3070\nIRQ:   \t\t 130\nVideo BIOS: \t 94.04.25.00.5a\n"
                           "Bus Type: \t PCIe\n");
    // No card folder links to this device, and its uevent has no DRIVER line. It can be found only
    // through /sys/bus/pci/devices.
    const std::string svga = root + "/sys/devices/pci0000:00/0000:00:0f.0";
    fs::create_directories(svga);
    rgtest::writeWholeFile(svga + "/class", "0x030000\n");
    rgtest::writeWholeFile(svga + "/uevent", "PCI_CLASS=30000\nPCI_ID=15AD:0405\nPCI_SLOT_NAME=0000:00:0f.0\n");
    // The counterexample: a PCI function whose class is not a display class. It is listed on the
    // bus like the one above but must give no item.
    const std::string nic = root + "/sys/devices/pci0000:00/0000:00:1f.6";
    fs::create_directories(nic);
    rgtest::writeWholeFile(nic + "/class", "0x020000\n");
    fs::create_directories(root + "/sys/bus/pci/devices");
    for (const char* function : {"0000:00:0f.0", "0000:00:1f.6"})
        fs::create_directory_symlink(std::string("../../../devices/pci0000:00/") + function,
                                     root + "/sys/bus/pci/devices/" + function);

    const rgtest::CapturedRun run = runDisplays(root);
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    // Two captured cards, card2, card3 and the unclaimed controller make five; a sixth would be
    // the network function. The positions below expect the DRM cards in number order, then the
    // controller without one.
    ASSERT_EQ(items.size(), 5u) << run.out;
    const rg::PlistValue soc = items.at(2);
    // The device folder and OF_NAME both say "gpu", so this does not show which of them the name
    // is taken from.
    EXPECT_EQ(plain(soc.get("_name")), "gpu");
    EXPECT_EQ(plain(soc.get("rgpci_bus")), "rgpci_bus_builtin");
    EXPECT_EQ(plain(soc.get("rgdisplays_driver")), "vc4-drm");
    EXPECT_EQ(plain(soc.get("rgpci_model")), "brcm,bcm2711-vc5");
    const rg::PlistValue hdmi = connectorUnit(items, "card2", "HDMI-A-1");
    EXPECT_EQ(plain(hdmi.get("rgdisplays_connection_type")), "HDMI");
    EXPECT_EQ(plain(hdmi.get("rgdisplays_monitor_name")), "AOC FTV");
    EXPECT_EQ(plain(hdmi.get("rgdisplays_resolution")), "1360 x 768");
    // card2 has two connector folders, and the Writeback one must not be counted.
    EXPECT_EQ(soc.get("rgdisplays_connectors").size(), 1u);
    const rg::PlistValue geforce = items.at(3);
    // The name is the driver's own from procfs, while the model below still comes from the PCI
    // database.
    EXPECT_EQ(plain(geforce.get("_name")), "NVIDIA GeForce RTX 3070");
    EXPECT_EQ(plain(geforce.get("rgpci_model")), "GA104 [GeForce RTX 3070]");
    EXPECT_EQ(plain(geforce.get("rgdisplays_vbios_version")), "94.04.25.00.5a");
    EXPECT_EQ(plain(geforce.get("rgdisplays_driver")), "nvidia");
    const rg::PlistValue vm = items.at(4);
    EXPECT_EQ(plain(vm.get("_name")), "SVGA II Adapter");
    EXPECT_EQ(plain(vm.get("rgpci_slot_name")), "0000:00:0f.0");
    EXPECT_TRUE(vm.get("rgdisplays_connectors").isNull());
}

TEST(DisplaysReporter, GermanTextKeepsVersionsAndIdentifiersAsWritten) {
    RG_REQUIRE_CORPUS(kDrmCorpus, kEdidCorpus);
    DrmTree tree;
    tree.plugIn("DP-1", rgtest::readWholeFile(edidFolder() + "/AMH0000_22ECE56F263D.bin"));
    // Called directly because runDisplays() sets no language. This is also the plain text form,
    // without -xml, since only there are labels and values translated for reading.
    const rgtest::CapturedRun run =
        rgtest::runReportTool({"RGDisplaysDataType"}, {{"RIGSCAN_SYSROOT", tree.root()},
                                                       {"RIGSCAN_HWDATA_DIR", fixtureDatabase()},
                                                       {"LANGUAGE", "de"},
                                                       {"LC_ALL", "de_DE.UTF-8"},
                                                       {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    // The refresh rate is a number and takes the German comma; the EDID and BIOS versions are
    // identifiers and keep their points. A closing line break pins the end of a value, so "1.4"
    // cannot match a longer one.
    const std::string lines[] = {"EDID-Version: 1.4\n",
                                 "Revisions-ID: 0xc1",
                                 "Video-BIOS-Version: 115-D050PIL-100",
                                 "Bus: PCIe",
                                 "Status: Verbunden",
                                 "Bildwiederholrate: 60,00 Hz",
                                 "Auflösung: 3840 x 2160",
                                 "Bildschirm-Seriennummer: 124343243\n"};
    for (const std::string& line : lines) EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

// Each file is read once per gathering, whatever the PCI, DRM and EDID
// readers share (the path context traces every read).
TEST(DisplaysReporter, PciAndDisplaysReadEachFileOnce) {
    RG_REQUIRE_CORPUS(kDrmCorpus, kEdidCorpus);
    DrmTree tree;
    tree.plugIn("DP-1", rgtest::readWholeFile(edidFolder() + "/AUO1013_9D46B496225E.bin"));
    fs::create_directories(tree.root() + "/sys/bus/pci/devices");
    // Puts the AMD card on the PCI bus as well, so that it can be reached both from there and from
    // its DRM card, which is where a second read of the same file could come from.
    fs::create_directory_symlink("../../../class/drm/card0/device", tree.root() + "/sys/bus/pci/devices/0000:09:00.0");
    for (const char* dataType : {"RGDisplaysDataType", "RGPCIDataType"}) {
        SCOPED_TRACE(dataType);
        rgtest::TempDir folder;
        // A new trace file for each data type, outside the device tree, so the reads of the two
        // runs are not added together.
        const std::string trace = folder.path() + "/trace";
        const rgtest::CapturedRun run =
            rgtest::runReportTool({"-xml", dataType}, {{"RIGSCAN_SYSROOT", tree.root()},
                                                       {"RIGSCAN_HWDATA_DIR", fixtureDatabase()},
                                                       {"RIGSCAN_TRACE_PATHS", trace}});
        ASSERT_EQ(run.status, 0) << run.err;
        // Only one function is linked on the bus, so the PCI report has one item. The displays
        // report has two: card0 is not listed again for its bus entry. The std::string makes this
        // a comparison of text, not of pointers.
        ASSERT_EQ(rgtest::reportItems(run.out).size(), dataType == std::string("RGPCIDataType") ? 1u : 2u);
        std::map<std::string, int> reads;
        std::istringstream lines(rgtest::readWholeFile(trace));
        // Keeps the trace lines for device files and cuts the leading "O ", so the key is the path
        // as traced. A path that appears twice reaches a count of 2 and fails below.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("O /sys/", 0) == 0 || line.rfind("O /proc/", 0) == 0) ++reads[line.substr(2)];
        // With no matching trace lines the next loop would check nothing and pass.
        EXPECT_FALSE(reads.empty());
        for (const auto& [path, count] : reads) EXPECT_EQ(count, 1) << path;
    }
}

TEST(DisplaysReporter, ThisMachineGivesAnItemPerGraphicsDevice) {
    // This machine may have no graphics at all; whatever it has, each DRM
    // card and each PCI display controller is one item with a name.
    const rgtest::CapturedRun run =
        rgtest::runReportTool({"-xml", "RGDisplaysDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t expected = 0;
    // With an error code, a machine that has no /sys/class/drm gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec))
        if (std::regex_match(entry.path().filename().string(), std::regex("card[0-9]+"))) ++expected;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    // The count is used only as yes or no. Items may outnumber the cards, because a PCI display
    // controller without a DRM card is an item too.
    if (expected > 0) {
        EXPECT_GT(items.size(), 0u);
    }
    for (const rg::PlistValue& item : items.elements()) EXPECT_FALSE(plain(item.get("_name")).empty());
}

}  // namespace
