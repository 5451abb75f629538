// The modem reporter over a captured tree with three USB modems, a PCI WWAN
// card and two look-alikes (an NCM Ethernet adapter, a microcontroller on
// cdc_acm), an empty machine, and this machine.
#include "ReporterRun.h"


#include <gtest/gtest.h>

#include <filesystem>

namespace {

using rgtest::runReportTool;

// Expects RG_SOURCE_DIR from the build as the path of the source tree. The folder named here
// serves twice in fixtureEnv: as the system root, and as the parent of the hwdata folder.
std::string fixtureRoot() { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/modem"; }

// Both variables point into the same fixture, so the expected vendor and product names don't
// depend on the id tables of the machine that runs the test.
rgtest::EnvChanges fixtureEnv() {
    return {{"RIGSCAN_SYSROOT", fixtureRoot()}, {"RIGSCAN_HWDATA_DIR", fixtureRoot() + "/usr/share/hwdata"}};
}

// Flattens a plist array of strings, so that one comparison checks elements, count and order:
// cdc_mbim and qcserial become "cdc_mbim,qcserial". The comma depends on the text so far being
// non-empty, which keeps it off the front.
std::string joined(const rg::PlistValue& array) {
    std::string text;
    for (const rg::PlistValue& element : array.elements()) text += (text.empty() ? "" : ",") + std::string(element.stringValue());
    return text;
}

TEST(ModemReporter, OneItemPerModemDevice) {
    rgtest::CapturedRun run = runReportTool({"-xml", "RGModemDataType"}, fixtureEnv());
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    struct Expected {
        const char* model;
        const char* manufacturer;
        const char* sku;
        std::string hardware;
        const char* bus;
        const char* drivers;
        const char* ports;
        const char* interfaces;
    };
    // In device order; the Ethernet adapter (2-4) and the board (2-5) are no modems,
    // the analogue modem (2-7) is one because udev marks it.
    const Expected expected[] = {
        {"EM7455", "Sierra Wireless, Incorporated", "1199:9079", "3.18", "USB", "cdc_mbim,qcserial",
         "cdc-wdm0 (MBIM),ttyUSB0", "wwp0s20f0u3i12"},
        {"HUAWEI_MOBILE", "HUAWEI_MOBILE", "12d1:1506", "1.02", "USB", "huawei_cdc_ncm",
         "cdc-wdm1 (WDM)", "wwx0c5b8f279a64"},
        {"USB Modem", "U.S. Robotics", "0baf:0303", "2.00", "USB", "cdc_acm", "ttyACM1", ""},
        {"SDX62 [Snapdragon X62 5G]", "Qualcomm Technologies, Inc", "17cb:0308", "0x00", "PCI", "mhi-pci-generic",
         "wwan0at0 (AT),wwan0mbim0 (MBIM)", ""},
    };
    ASSERT_EQ(items.size(), std::size(expected)) << run.out;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.model);
        const rg::PlistValue item = items.at(i);
        EXPECT_EQ(item.get("_name").stringValue(), e.model);
        EXPECT_EQ(item.get("rgmodem_model").stringValue(), e.model);
        EXPECT_EQ(item.get("rgmodem_manufacturer").stringValue(), e.manufacturer);
        EXPECT_EQ(item.get("rgmodem_skuname").stringValue(), e.sku);
        // A modem on a serial line alone may be analogue: its modulation is unknown.
        EXPECT_EQ(item.get("rgmodem_modulation").stringValue(), e.ports == std::string("ttyACM1") ? "" : "Mobile broadband");
        EXPECT_EQ(item.get("rgmodem_hwversion").stringValue(), e.hardware);
        EXPECT_EQ(item.get("rgmodem_bus").stringValue(), e.bus);
        EXPECT_EQ(joined(item.get("rgmodem_drivers")), e.drivers);
        EXPECT_EQ(joined(item.get("rgmodem_ports")), e.ports);
        EXPECT_EQ(joined(item.get("rgmodem_interfaces")), e.interfaces);
    }
}

TEST(ModemReporter, GermanTextKeepsVersionsAndIds) {
    rgtest::EnvChanges env = fixtureEnv();
    env.insert(env.end(), {{"LANGUAGE", "de"}, {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", std::nullopt}});
    rgtest::CapturedRun run = runReportTool({"RGModemDataType"}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* text : {"Hardwareversion: 3.18", "Hersteller- und Produkt-ID: 1199:9079",
                             "Modulation: Mobiles Breitband", "Hardwareversion: 1.02"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    EXPECT_EQ(run.out.find("3,18"), std::string::npos);
}

// The root is an empty temporary folder. Besides the missing items, the test demands a silent
// stderr: folders that don't exist are no reason for a message.
TEST(ModemReporter, MachineWithoutModemGivesNoItem) {
    rgtest::TempDir root;
    rgtest::CapturedRun run = runReportTool({"-xml", "RGModemDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

// This machine: one item at most per WWAN device; none where there is none.
TEST(ModemReporter, ThisMachineRuns) {
    // The error_code overloads report failure without throwing. Where the folder is missing,
    // exists() gives false and the && stops before is_empty().
    std::error_code ec;
    const bool wwan = std::filesystem::exists("/sys/class/wwan", ec) && !std::filesystem::is_empty("/sys/class/wwan", ec);
    rgtest::CapturedRun run = runReportTool({"-xml", "RGModemDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Without a WWAN device nothing is asserted about the count, since a modem may have a serial
    // port alone, like the ttyACM1 one in the first test.
    if (wwan) {
        EXPECT_GE(rgtest::reportItems(run.out).size(), 1u);
    }
}

}  // namespace
