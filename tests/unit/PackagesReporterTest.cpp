// The packages reporter over a small dpkg database (two architectures of one
// package, a removed one that kept its configuration, a purged one, a broken
// upgrade, a description whose continuation looks like a stanza, a last
// stanza without a closing blank line), this machine against dpkg-query, and
// a machine without a database; install dates from dpkg's file lists.
#include "DataTypeList.h"
#include "PackageItems.h"
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <set>
#include <sstream>

namespace {

using rgtest::runReportTool;

const std::string kFixture = std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/packages";

using rgtest::itemText;

TEST(PackagesReporter, PackagesOfTheDatabase) {
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", kFixture}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    const rgtest::PackageRow expected[] = {
        {"adduser", "3.134", "all", "869376", "-"},
        {"half-done", "0.9~rc1+dfsg-2", "amd64", "-", "half-configured"},  // "many" KiB is no size
        {"last-without-blank-line", "10.0", "arm64", "0", "-"},           // held, and installed
        {"zlib1g", "1:1.2.13.dfsg-1", "amd64", "172032", "-"},
        {"zlib1g", "1:1.2.13.dfsg-1", "i386", "176128", "-"},
    };
    rgtest::expectPackageRows(items, expected, run.out);
}

// The install date is the file list's modification time: "name:arch.list"
// for a package installed for several architectures, "name.list" for the
// others; no date without a regular file list.
TEST(PackagesReporter, InstallDateFromTheFileList) {
    rgtest::TempDir root;
    namespace fs = std::filesystem;
    const fs::path dpkg = fs::path(root.path()) / "var/lib/dpkg";
    fs::create_directories(dpkg / "info");
    fs::copy_file(kFixture + "/var/lib/dpkg/status", dpkg / "status");
    const auto listAt = [&](const std::string& name, std::int64_t unixTime) {
        const fs::path list = dpkg / "info" / name;
        std::ofstream(list) << "/.\n";
        const struct timespec times[2] = {{unixTime, 0}, {unixTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, list.c_str(), times, 0), 0) << list;
    };
    listAt("zlib1g:amd64.list", 1700000000);
    listAt("zlib1g.list", 1600000000);  // not the list of a multi-arch package
    listAt("adduser.list", 1500000000);
    fs::create_directories(dpkg / "info/half-done.list");  // a directory is no file list
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    const std::pair<std::string, std::optional<std::int64_t>> expected[] = {
        {"adduser", 1500000000}, {"half-done", std::nullopt}, {"last-without-blank-line", std::nullopt},
        {"zlib1g:amd64", 1700000000}, {"zlib1g:i386", std::nullopt}};
    ASSERT_EQ(items.size(), std::size(expected)) << run.out;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].first);
        const rg::PlistValue* date = items.at(i).find("package_install_date");
        if (!expected[i].second) {
            EXPECT_EQ(date, nullptr);
            continue;
        }
        ASSERT_NE(date, nullptr);
        ASSERT_TRUE(date->isDate());
        EXPECT_DOUBLE_EQ(date->dateValue(), static_cast<double>(*expected[i].second - 978307200));
    }
    // Labelled in both languages.
    EXPECT_NE(runReportTool({"RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", root.path()}}).out.find("Install Date: "),
              std::string::npos);
    const rgtest::CapturedRun german = runReportTool(
        {"RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", root.path()}, {"LANGUAGE", "de"}, {"LC_ALL", "de_DE.UTF-8"},
                                 {"LC_MESSAGES", std::nullopt}});
    EXPECT_NE(german.out.find("Installationsdatum: "), std::string::npos) << german.out;
}

// Listed at full only; versions shown as dpkg writes them, in German too.
TEST(PackagesReporter, FullLevelOnlyAndVersionsAsWritten) {
    const rgtest::EnvChanges env = {{"RIGSCAN_SYSROOT", kFixture}};
    for (const char* level : {"mini", "basic"}) {
        const rgtest::CapturedRun list = runReportTool({"-list", "-detailLevel", level}, env);
        EXPECT_EQ(list.out.find("RGPackagesDataType"), std::string::npos) << level;
        const rgtest::CapturedRun named = runReportTool({"-xml", "RGPackagesDataType", "-detailLevel", level}, env);
        EXPECT_EQ(itemText(rgtest::firstReportItem(named.out), "package_version"), "-") << level;
    }
    // Listed at full, under Software.
    const std::vector<rgtest::DataTypeRow> rows = rgtest::parseDataTypeList(runReportTool({"-list"}, env).out);
    const auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.at("IDENTIFIER") == "RGPackagesDataType"; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->at("DISPLAY NAME"), "Installed Packages");
    EXPECT_EQ(row->at("PARENT"), "software");
    const rgtest::CapturedRun german = runReportTool(
        {"RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", kFixture}, {"LANGUAGE", "de"}, {"LC_ALL", "de_DE.UTF-8"},
                                 {"LC_MESSAGES", std::nullopt}});
    for (const char* line : {"Installierte Pakete:", "Version: 1:1.2.13.dfsg-1", "Version: 10.0",
                             "Zustand: Teilweise konfiguriert"})
        EXPECT_NE(german.out.find(line), std::string::npos) << line << "\n" << german.out;
}

// This machine: the same packages as dpkg-query lists, where dpkg is the package manager.
TEST(PackagesReporter, ThisMachineMatchesDpkgQuery) {
    const rgtest::CommandResult query = rgtest::runCommand({"dpkg-query", "-W", "-f", "${db:Status-Status} ${Package}:${Architecture} ${Version}\\n"});
    if (query.status != 0) GTEST_SKIP() << "no dpkg here";
    std::set<std::string> expected;
    std::istringstream lines(query.out);
    for (std::string state, package, version; lines >> state >> package >> version;)
        if (state != "not-installed" && state != "config-files") expected.insert(package + " " + version);
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> listed;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    for (const rg::PlistValue& item : items.elements())
        listed.insert(itemText(item, "_name") + ":" + itemText(item, "package_architecture") + " " + itemText(item, "package_version"));
    EXPECT_EQ(listed, expected);
}

TEST(PackagesReporter, MachineWithoutDatabaseGivesNoItem) {
    rgtest::TempDir root;
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

}  // namespace
