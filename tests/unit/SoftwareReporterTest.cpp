// The software reporter, run through the built report tool: a captured tree
// replayed with RIGSCAN_SYSROOT, an empty tree (every fact missing), and this
// machine.
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The path is built from the RG_SOURCE_DIR macro, so the tests find the captured tree whatever the
// working directory is.
std::string fixtureRoot() { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/software"; }

using rgtest::runReportTool;

// The tests below read their facts from the first item alone, so the overview has to come first in
// the report.
rg::PlistValue overviewItem(const std::string& xml) { return rgtest::firstReportItem(xml); }

TEST(SoftwareReporter, CapturedTreeGivesEveryFact) {
    rgtest::CapturedRun run = runReportTool({"-xml", "RGSoftwareDataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot()}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue item = overviewItem(run.out);
    ASSERT_TRUE(item.isDictionary()) << run.out;
    // Values are compared as whole strings, so a shortened version or a leftover quote fails. The
    // key is streamed with each check to name the failing row.
    const std::pair<const char*, const char*> expected[] = {
        {"_name", "os_overview"},
        {"local_host_name", "rig-test"},
        {"os_version", "Debian GNU/Linux 12 (bookworm) \"stable\""},  // quotes and escapes undone
        {"kernel_release", "6.1.0-18-amd64"},
        {"kernel_version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"},
        {"firmware_type", "UEFI"},
        {"secure_boot", "secure_boot_enabled"},
        {"boot_volume", "/dev/nvme0n1p2"},
        {"uptime", "3 days, 4:05"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(item.get(key).stringValue(), value) << key;
    // The modules form an array and so cannot sit in the string table. The size is asserted before
    // indexing, and the first and last of the five entries pin the order.
    rg::PlistValue modules = item.get("security_modules");
    ASSERT_TRUE(modules.isArray());
    ASSERT_EQ(modules.size(), 5u);
    EXPECT_EQ(modules.at(0).stringValue(), "lockdown");
    EXPECT_EQ(modules.at(4).stringValue(), "apparmor");
    // Only presence is checked, so the test passes whatever the user name is.
    EXPECT_FALSE(item.get("user_name").isNull());
}

TEST(SoftwareReporter, EmptyTreeLeavesFactsOut) {
    rgtest::TempDir root;
    rgtest::CapturedRun run = runReportTool({"-xml", "RGSoftwareDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue item = overviewItem(run.out);
    ASSERT_TRUE(item.isDictionary()) << run.out;
    // The firmware type is the one fact here that an empty tree still yields: finding nothing is
    // reported as BIOS, while secure_boot stays out.
    EXPECT_EQ(item.get("firmware_type").stringValue(), "BIOS");
    for (const char* key : {"local_host_name", "os_version", "kernel_release", "kernel_version", "secure_boot",
                            "boot_volume", "uptime", "security_modules"})
        EXPECT_TRUE(item.get(key).isNull()) << key;
}

TEST(SoftwareReporter, GermanTextKeepsVersionsUnchanged) {
    // There is no -xml here because the translated labels appear in the plain text output.
    rgtest::CapturedRun run = runReportTool({"RGSoftwareDataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot()},
                                                              {"LANGUAGE", "de"},
                                                              {"LC_ALL", "de_DE.UTF-8"},
                                                              {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Systemversion: Debian GNU/Linux 12 (bookworm)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("6.1.0-18-amd64"), std::string::npos) << run.out;
    // The same fact is the token secure_boot_enabled in the XML; the text output translates both
    // its label and its value.
    EXPECT_NE(run.out.find("Sicherer Start: Aktiviert"), std::string::npos) << run.out;
}

TEST(SoftwareReporter, ThisMachineHasAHostName) {
    rgtest::CapturedRun run = runReportTool({"-xml", "RGSoftwareDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue item = overviewItem(run.out);
    ASSERT_TRUE(item.isDictionary()) << run.out;
    // The name differs by machine, so it only has to be non-empty.
    EXPECT_FALSE(item.get("local_host_name").stringValue().empty());
}

}  // namespace

namespace {

// Every data type is listed at mini, so a document's records alone would
// open it at mini; the saving level it records keeps what was saved.
TEST(SoftwareReporter, ASavedReportOpensAtTheLevelItWasSavedAt) {
    rgtest::TempDir dir;
    struct Case {
        const char* savedAt;
        bool hostNameShown;
    } cases[] = {{"full", true}, {"basic", true}, {"mini", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.savedAt);
        // Each level saves to its own file, such as full.rgx, so no case can open a document
        // written by another.
        const std::string path = dir.path() + "/" + c.savedAt + ".rgx";
        const rgtest::CapturedRun saved = runReportTool({"-save", path, "-detailLevel", c.savedAt, "RGSoftwareDataType"},
                                                        {{"RIGSCAN_SYSROOT", fixtureRoot()}});
        ASSERT_EQ(saved.status, 0) << saved.err;
        // No detail level is passed, so the level has to come from the document itself.
        const rgtest::CapturedRun opened = runReportTool({"-open", path, "-xml"});
        ASSERT_EQ(opened.status, 0) << opened.err;
        // At mini the key is left out, and a missing value reads as an empty string.
        EXPECT_EQ(overviewItem(opened.out).get("local_host_name").stringValue(), c.hostNameShown ? "rig-test" : "");
        // Asking for more than was saved gives what was saved, no more.
        const rgtest::CapturedRun text = runReportTool({"-open", path, "-detailLevel", "full"});
        EXPECT_EQ(text.out.find("rig-test") != std::string::npos, c.hostNameShown) << text.out;
    }
}

}  // namespace
