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
        const char *name, *size, *uses, *users, *version, *taint, *state, *isSigned, *signer, *key, *hash;
    };
    // By name; "../../etc" is no module name, and an empty version file is no version. Module
    // files through modules.dep (dashes in file names). The old signature format names signer
    // and key id in its trailer; lengths past the file's start give no signer. The current one
    // (PKCS#7, made with openssl cms -sign -binary -noattr) names the key by serial number and
    // the signer by the issuer's common name, or by the subject of the signing certificate
    // where it is included (blkcache: issued by "Example Signing CA"), or by key id only
    // (sndcore); PKCS#7 data that does not parse leaves signed alone (dm_mod). xz, zstd and
    // gzip files are decompressed (extnet-flt past the 64 KiB that are kept); one cut short,
    // an unknown suffix and a file outside the release's directory are not looked at.
    const Expected expected[] = {
        {"blkcache", "61440", "1", "-", "-", "-", "-", "yes", "Build key", "C0:FF:EE:01", "sha512"},
        {"cryptd", "28672", "0", "-", "-", "-", "-", "yes", "Schl\u00fcssel f\u00fcr Module", "01", "sha256"},
        {"cut_short", "16384", "0", "-", "-", "-", "-", "-", "-", "-", "-"},
        {"dm_mod", "184320", "11", "dm_crypt,dm_log", "-", "-", "-", "yes", "-", "-", "-"},
        {"extdrv", "696320", "2", "extnet_flt,extnet_adp", "2.4.1 r1024", "OE", "-", "yes", "Example Build Key",
         "AB:CD:EF:01", "md4"},
        {"extnet_adp", "28672", "0", "-", "-", "OE", "Loading", "-", "-", "-", "-"},
        {"extnet_flt", "32768", "0", "-", "-", "OE", "-", "yes", "Build key", "8F:3A:2B:1C:4D:5E:6F:70", "sha256"},
        {"netdrv", "352256", "0", "-", "3.2.6-k", "-", "-", "no", "-", "-", "-"},
        {"odd", "16384", "0", "-", "-", "-", "-", "-", "-", "-", "-"},
        {"old_kernel_module", "8192", "1", "-", "-", "-", "-", "yes", "-", "-", "-"},
        {"sndcore", "143360", "0", "-", "-", "-", "-", "yes", "-",
         "4D:C8:9C:1C:A7:2B:0C:ED:B1:0A:3B:2B:48:34:CC:D6:4B:40:16:1C", "sha384"},
        {"unsigned_gz", "16384", "0", "-", "-", "-", "-", "no", "-", "-", "-"},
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
        EXPECT_EQ(itemText(item, "module_signature_key"), e.key);
        EXPECT_EQ(itemText(item, "module_signature_hash"), e.hash);
    }
    // The file that does not decompress is named, not passed over in silence.
    EXPECT_NE(run.err.find("kernel/misc/cut-short.ko.xz could not be decompressed"), std::string::npos) << run.err;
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
