// The software reporter, run through the built report tool: a captured tree
// replayed with RIGSCAN_SYSROOT, an empty tree (every fact missing), and this
// machine.
#include "FixturePackages.h"
#include "PeerTools.h"

#include <RGSupport/PathContext.h>
#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// The built packages sit beside the library, in rigscan/reporters.
std::string builtReportersFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&rg::PathContext::system), &info) == 0 || !info.dli_fname) return {};
    return (std::filesystem::path(info.dli_fname).parent_path() / "rigscan" / "reporters").string();
}

std::string fixtureRoot() { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/software"; }

rgtest::CapturedRun runTool(const std::vector<std::string>& arguments,
                            std::initializer_list<std::pair<const char*, std::optional<std::string>>> env) {
    rgtest::ScopedEnv scoped(env);
    scoped.set("RIGSCAN_REPORTER_PATH", builtReportersFolder());
    char folder[] = "/tmp/rg-software-XXXXXX";
    if (!mkdtemp(folder)) return {};
    rgtest::CapturedRun run = rgtest::runCapturing(std::string(RG_BIN_DIR) + "/rigscan", arguments, folder);
    std::filesystem::remove_all(folder);
    return run;
}

// The overview item of an XML report, or null.
rg::PlistValue overviewItem(const std::string& xml) {
    rg::PlistParseResult parsed = rg::parsePlistXml(xml, rg::PlistMutability::Immutable);
    if (!parsed.ok() || !parsed.value.isArray() || parsed.value.size() == 0) return {};
    rg::PlistValue items = parsed.value.at(0).get("_items");
    if (!items.isArray() || items.size() == 0) return {};
    return items.at(0);
}

TEST(SoftwareReporter, CapturedTreeGivesEveryFact) {
    rgtest::CapturedRun run = runTool({"-xml", "RGSoftwareDataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot()}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue item = overviewItem(run.out);
    ASSERT_TRUE(item.isDictionary()) << run.out;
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
    rg::PlistValue modules = item.get("security_modules");
    ASSERT_TRUE(modules.isArray());
    ASSERT_EQ(modules.size(), 5u);
    EXPECT_EQ(modules.at(0).stringValue(), "lockdown");
    EXPECT_EQ(modules.at(4).stringValue(), "apparmor");
    EXPECT_FALSE(item.get("user_name").isNull());
}

TEST(SoftwareReporter, EmptyTreeLeavesFactsOut) {
    char root[] = "/tmp/rg-software-root-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    rgtest::CapturedRun run = runTool({"-xml", "RGSoftwareDataType"}, {{"RIGSCAN_SYSROOT", std::string(root)}});
    std::filesystem::remove_all(root);
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue item = overviewItem(run.out);
    ASSERT_TRUE(item.isDictionary()) << run.out;
    EXPECT_EQ(item.get("firmware_type").stringValue(), "BIOS");
    for (const char* key : {"local_host_name", "os_version", "kernel_release", "kernel_version", "secure_boot",
                            "boot_volume", "uptime", "security_modules"})
        EXPECT_TRUE(item.get(key).isNull()) << key;
}

TEST(SoftwareReporter, GermanTextKeepsVersionsUnchanged) {
    rgtest::CapturedRun run = runTool({"RGSoftwareDataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot()},
                                                              {"LANGUAGE", "de"},
                                                              {"LC_ALL", "de_DE.UTF-8"},
                                                              {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Systemversion: Debian GNU/Linux 12 (bookworm)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("6.1.0-18-amd64"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Sicherer Start: Aktiviert"), std::string::npos) << run.out;
}

TEST(SoftwareReporter, ThisMachineHasAHostName) {
    rgtest::CapturedRun run = runTool({"-xml", "RGSoftwareDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    rg::PlistValue item = overviewItem(run.out);
    ASSERT_TRUE(item.isDictionary()) << run.out;
    EXPECT_FALSE(item.get("local_host_name").stringValue().empty());
}

}  // namespace
