// The services reporter over a recorded unit list (running, failed and
// missing services, a socket unit and a broken line that are no services, a
// unit without its enabled state), and on machines without systemd.
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using rgtest::runReportTool;

// Checks which units become items, in what order and with which states, by running the report tool
// on this recorded root. The same recording is then read in German, where the state words are
// translated as well as the labels. The last test uses an empty root and then the running machine,
// where the expected result depends on whether systemd is in charge.
const std::string kFixture = std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/services";

using rgtest::itemText;

TEST(ServicesReporter, UnitsOfTheRecordedList) {
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGServicesDataType"}, {{"RIGSCAN_SYSROOT", kFixture}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue records = rgtest::reportRecords(run.out);
    const rg::PlistValue items = rgtest::reportItems(run.out);
    struct Expected {
        // active and failed are two keys for one state: backup.service has its text in the failed
        // one and a dash in the other, and the remaining services the reverse.
        const char *name, *description, *load, *active, *failed, *sub, *enabled;
    };
    // The rows are in order of name. missing.service is still an item although its unit was not
    // found, with its own name as the description.
    const Expected expected[] = {
        {"backup.service", "Nightly backup", "loaded", "-", "failed", "failed", "static"},
        {"cron.service", "Regular background program processing daemon", "loaded", "active", "-", "running", "enabled"},
        {"missing.service", "missing.service", "not-found", "inactive", "-", "dead", "-"},
        {"ssh.service", "Secure shell server", "loaded", "active", "-", "running", "enabled"},
        {"user@1000.service", "User Manager for UID 1000", "loaded", "active", "-", "running", "-"},
    };
    // Guards the indexing below, and fails if anything beyond these five services is listed.
    ASSERT_EQ(items.size(), std::size(expected)) << run.out;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(itemText(items.at(i), "_name"), e.name);
        EXPECT_EQ(itemText(items.at(i), "service_description"), e.description);
        EXPECT_EQ(itemText(items.at(i), "service_load_state"), e.load);
        EXPECT_EQ(itemText(items.at(i), "service_active_state"), e.active);
        EXPECT_EQ(itemText(items.at(i), "service_active_state_failed"), e.failed);
        EXPECT_EQ(itemText(items.at(i), "service_sub_state"), e.sub);
        EXPECT_EQ(itemText(items.at(i), "service_enabled"), e.enabled);
    }
    const rg::PlistValue definitions = records.at(0).get("_properties");
    // The mark belongs to the key, so a failed state can be shown as a warning without marking the
    // active and inactive ones.
    EXPECT_EQ(definitions.get("service_active_state_failed").get("_isWarning").stringValue(), "YES");
    EXPECT_FALSE(definitions.get("service_active_state").contains("_isWarning"));

    const rgtest::CapturedRun german = runReportTool(
        {"RGServicesDataType"}, {{"RIGSCAN_SYSROOT", kFixture}, {"LANGUAGE", "de"}, {"LC_ALL", "de_DE.UTF-8"},
                                 {"LC_MESSAGES", std::nullopt}});
    // The failed state appears under the plain label Zustand, so a reader of the report does not
    // see that it has a separate key.
    for (const char* line : {"Zustand: Fehlgeschlagen", "Unterzustand: Läuft", "Start beim Booten: Aktiviert"})
        EXPECT_NE(german.out.find(line), std::string::npos) << line << "\n" << german.out;
}

// No systemd: a replayed root without the list, and this machine when systemd is not its init.
TEST(ServicesReporter, NoItemsWithoutSystemd) {
    rgtest::TempDir root;
    rgtest::CapturedRun run = runReportTool({"-xml", "RGServicesDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_TRUE(run.err.empty()) << run.err;

    // Without a system root the tool reads this machine, so the result depends on where the test
    // runs.
    run = runReportTool({"-xml", "RGServicesDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::error_code ec;
    // This folder exists only where systemd runs as init. The error code keeps a failed lookup
    // from throwing, and it then counts as no systemd. The units differ between machines, so one
    // item or more is enough.
    if (std::filesystem::is_directory("/run/systemd/system", ec))
        EXPECT_GT(rgtest::reportItems(run.out).size(), 0u) << run.err;
    else
        EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
}

}  // namespace
