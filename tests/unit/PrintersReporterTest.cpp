// The printers reporter over a recorded queue list (a default network
// printer whose URI carries credentials, an instance, a stopped queue, a
// line without a name) and with no print server.
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using rgtest::runReportTool;

using rgtest::itemText;

rg::PlistValue itemsOf(const std::string& root, const char* level) {
    const rgtest::CapturedRun run =
        runReportTool({"-xml", "RGPrintersDataType", "-detailLevel", level}, {{"RIGSCAN_SYSROOT", root}});
    EXPECT_EQ(run.status, 0) << run.err;
    return rgtest::reportItems(run.out);
}

TEST(PrintersReporter, QueuesOfTheRecordedList) {
    rgtest::TempDir root;
    fs::create_directories(fs::path(root.path()) / ".rigscan");
    std::ofstream(fs::path(root.path()) / ".rigscan/printers.tsv")
        << "office\tyes\tGeneric PostScript Printer\tipps://scan:secret@printer.example.org:631/ipp/print\t3\tOffice "
           "laser\tRoom 2.14\n"
        << "office/duplex\tno\tGeneric PostScript Printer\tipps://printer.example.org/ipp/print\t4\t\t\n"
        << "label\tno\tLabel Printer\tusb://Example/Label?serial=0012\t5\tLabels\tDesk\n"
        << "\tno\tnameless\n";
    const rg::PlistValue items = itemsOf(root.path(), "full");
    struct Expected {
        const char *name, *model, *state, *isDefault, *info, *location, *uri;
    };
    const Expected expected[] = {
        {"label", "Label Printer", "printer_stopped", "no", "Labels", "Desk", "usb://Example/Label?serial=0012"},
        {"office", "Generic PostScript Printer", "printer_idle", "yes", "Office laser", "Room 2.14",
         "ipps://printer.example.org:631/ipp/print"},  // the credentials are never kept
        {"office/duplex", "Generic PostScript Printer", "printer_processing", "no", "-", "-",
         "ipps://printer.example.org/ipp/print"},
    };
    ASSERT_EQ(items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(itemText(items.at(i), "_name"), e.name);
        EXPECT_EQ(itemText(items.at(i), "printer_make_and_model"), e.model);
        EXPECT_EQ(itemText(items.at(i), "printer_state"), e.state);
        EXPECT_EQ(itemText(items.at(i), "printer_default"), e.isDefault);
        EXPECT_EQ(itemText(items.at(i), "printer_info"), e.info);
        EXPECT_EQ(itemText(items.at(i), "printer_location"), e.location);
        EXPECT_EQ(itemText(items.at(i), "printer_device_uri"), e.uri);
    }
    // Host names and places are not shown at mini.
    const rg::PlistValue mini = itemsOf(root.path(), "mini");
    EXPECT_EQ(itemText(mini.at(1), "printer_device_uri"), "-");
    EXPECT_EQ(itemText(mini.at(1), "printer_location"), "-");
}

TEST(PrintersReporter, NoServerGivesNoItem) {
    rgtest::TempDir folder;
    const rgtest::CapturedRun run = runReportTool(
        {"-xml", "RGPrintersDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}, {"CUPS_SERVER", folder.path() + "/no.sock"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

}  // namespace
