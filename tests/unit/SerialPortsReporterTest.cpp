// The serial ports reporter over a tree of UARTs (on PnP devices with and
// without the serial core's nodes between, a reserved port without a chip,
// a platform port, a memory-mapped one on a PCI card), the USB serial
// devices of the modem tree, and machines without ports.
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

using rgtest::runReportTool;

// Compares the ports that the report tool lists with tables of expected text, and on the running
// machine with what /sys/class/tty holds. Recorded trees are picked by name with this function,
// and expectPorts runs the tool on one and checks its items in order. The remaining tests look for
// translated lines in the plain report and for an empty, silent result from an empty root.
std::string fixture(const char* name) { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/" + name; }

using rgtest::itemText;

// One row per port, all as text, with a dash where a port has no such value; the USB rows have no
// UART, address or interrupt.
struct Expected {
    const char *name, *driver, *bus, *id, *location, *uart, *address, *irq;
};

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this function, not the
// calling test, so code placed after a call would still run.
void expectPorts(const std::string& root, std::initializer_list<Expected> expected) {
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGSerialPortsDataType"}, {{"RIGSCAN_SYSROOT", root}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    // Must hold before the loop, which steps through items with i alongside the expected rows.
    ASSERT_EQ(items.size(), expected.size()) << run.out;
    std::size_t i = 0;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const rg::PlistValue item = items.at(i++);
        EXPECT_EQ(itemText(item, "_name"), e.name);
        EXPECT_EQ(itemText(item, "tty_driver"), e.driver);
        EXPECT_EQ(itemText(item, "tty_bus"), e.bus);
        EXPECT_EQ(itemText(item, "tty_device_id"), e.id);
        EXPECT_EQ(itemText(item, "tty_location"), e.location);
        EXPECT_EQ(itemText(item, "tty_uart"), e.uart);
        EXPECT_EQ(itemText(item, "tty_io_base"), e.address);
        EXPECT_EQ(itemText(item, "tty_irq"), e.irq);
    }
}

// ttyS2 has no chip (type 0), tty1 and the console are terminals without hardware.
TEST(SerialPortsReporter, UartsOnTheirBuses) {
    // The address column covers both kinds of access: 0x3F8 is an I/O port, 0xFE03F000 on the PCI
    // card a memory address. The device ID follows the bus, a PnP name or a vendor:device pair,
    // and the platform port has none.
    expectPorts(fixture("serial"),
                {{"ttyS0", "serial", "PnP", "PNP0501", "00:04", "16550A", "0x3F8", "4"},
                 {"ttyS1", "serial", "PnP", "PNP0501", "00:05", "16550", "0x2F8", "3"},
                 {"ttyS3", "serial8250", "Platform", "-", "serial8250", "8250", "0x2E8", "5"},
                 {"ttyS4", "serial", "PCI", "1234:5678", "0000:00:16.3", "NS16550A", "0xFE03F000", "19"}});
}

TEST(SerialPortsReporter, UsbSerialDevices) {
    expectPorts(fixture("modem"), {{"ttyACM0", "cdc_acm", "USB", "2341:0043", "2-5", "-", "-", "-"},
                                   {"ttyACM1", "cdc_acm", "USB", "0baf:0303", "2-7", "-", "-", "-"},
                                   {"ttyUSB0", "qcserial", "USB", "1199:9079", "2-3", "-", "-", "-"}});
}

TEST(SerialPortsReporter, GermanTextKeepsIdentifiers) {
    const rgtest::CapturedRun run = runReportTool(
        {"RGSerialPortsDataType"}, {{"RIGSCAN_SYSROOT", fixture("serial")}, {"LANGUAGE", "de"},
                                    {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", std::nullopt}});
    // Labels and the bus name are translated, Platform becoming Plattform, while PNP0501,
    // 0xFE03F000 and 16550A stay as they are in the tree.
    for (const char* line : {"Serielle Schnittstellen:", "Geräte-ID: PNP0501", "Basisadresse: 0xFE03F000",
                             "Bus: Plattform", "UART: 16550A"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST(SerialPortsReporter, MachineWithoutPortsGivesNoItem) {
    rgtest::TempDir root;
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGSerialPortsDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

// This machine: every UART that the kernel found a chip for is listed.
TEST(SerialPortsReporter, ThisMachine) {
    std::set<std::string> expected;
    // With an error code, a missing folder gives an empty range instead of an exception, and
    // expected stays empty.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/tty", ec)) {
        std::string type;
        // A terminal without a type file leaves the string empty, and the next test passes over
        // it.
        std::ifstream(entry.path() / "type") >> type;
        if (!type.empty() && type != "0" && std::filesystem::exists(entry.path() / "device"))
            expected.insert(entry.path().filename().string());
    }
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGSerialPortsDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> listed;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    // Ports without a UART, such as USB ones, can be listed too, so only items with tty_uart are
    // compared.
    for (const rg::PlistValue& item : items.elements())
        if (item.contains("tty_uart")) listed.insert(itemText(item, "_name"));
    EXPECT_EQ(listed, expected);
}

}  // namespace
