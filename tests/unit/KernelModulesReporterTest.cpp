// The kernel modules reporter over a /proc/modules of our own (out-of-tree
// modules with taint flags, one still loading, users lists, a name that
// would lead out of /sys/module, a line of an old kernel's short form), and
// this machine against its own /proc/modules.
#include "DataTypeList.h"
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using rgtest::runReportTool;

const std::string kFixture = std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/modules";

using rgtest::itemText;

TEST(KernelModulesReporter, ModulesOfTheKernelList) {
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGKernelModulesDataType"}, {{"RIGSCAN_SYSROOT", kFixture}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    struct Expected {
        const char *name, *size, *uses, *users, *version, *taint, *state, *isSigned, *signer;
    };
    // By name; "../../etc" is no module name, and an empty version file is no version. Module
    // files through modules.dep (dashes in file names): a signature of the current format names
    // no signer, the old one does; a compressed file, and one outside the release's directory,
    // are not looked at; lengths past the file's start give no signer.
    const Expected expected[] = {
        {"dm_mod", "184320", "11", "dm_crypt,dm_log", "-", "-", "-", "yes", "-"},
        {"extdrv", "696320", "2", "extnet_flt,extnet_adp", "2.4.1 r1024", "OE", "-", "yes", "Example Build Key"},
        {"extnet_adp", "28672", "0", "-", "-", "OE", "Loading", "-", "-"},
        {"extnet_flt", "32768", "0", "-", "-", "OE", "-", "-", "-"},
        {"netdrv", "352256", "0", "-", "3.2.6-k", "-", "-", "no", "-"},
        {"old_kernel_module", "8192", "1", "-", "-", "-", "-", "yes", "-"},
    };
    ASSERT_EQ(items.size(), std::size(expected)) << run.out;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        const rg::PlistValue item = items.at(i);
        EXPECT_EQ(itemText(item, "_name"), e.name);
        EXPECT_EQ(itemText(item, "module_size"), e.size);
        EXPECT_EQ(itemText(item, "module_use_count"), e.uses);
        EXPECT_EQ(itemText(item, "module_used_by"), e.users);
        EXPECT_EQ(itemText(item, "module_version"), e.version);
        EXPECT_EQ(itemText(item, "module_taint"), e.taint);
        EXPECT_EQ(itemText(item, "module_state"), e.state);
        EXPECT_EQ(itemText(item, "module_signed"), e.isSigned);
        EXPECT_EQ(itemText(item, "module_signer"), e.signer);
    }
}

TEST(KernelModulesReporter, FullLevelOnly) {
    const rgtest::EnvChanges env = {{"RIGSCAN_SYSROOT", kFixture}};
    EXPECT_EQ(runReportTool({"-list", "-detailLevel", "basic"}, env).out.find("RGKernelModulesDataType"), std::string::npos);
    // Listed at full, under Software.
    const std::vector<rgtest::DataTypeRow> rows = rgtest::parseDataTypeList(runReportTool({"-list"}, env).out);
    const auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.at("IDENTIFIER") == "RGKernelModulesDataType"; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->at("DISPLAY NAME"), "Kernel Modules");
    EXPECT_EQ(row->at("PARENT"), "software");
    const rgtest::CapturedRun basic = runReportTool({"-xml", "RGKernelModulesDataType", "-detailLevel", "basic"}, env);
    EXPECT_EQ(itemText(rgtest::firstReportItem(basic.out), "module_size"), "-");
}

// This machine: the modules its kernel lists (none where modules are built in), each once.
TEST(KernelModulesReporter, ThisMachine) {
    std::set<std::string> expected;
    std::ifstream modules("/proc/modules");
    for (std::string line; std::getline(modules, line);) expected.insert(line.substr(0, line.find(' ')));
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGKernelModulesDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    std::set<std::string> listed;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    for (const rg::PlistValue& item : items.elements()) listed.insert(itemText(item, "_name"));
    EXPECT_EQ(listed, expected);
}

}  // namespace
