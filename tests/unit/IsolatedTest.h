// Discovery builds its tables once per process, so a test that needs its own
// reporter folders runs itself again in a child process that runs only that
// test, with the folders set before anything looks for a package. This holds
// however the binary is run: one test per process under ctest, or all at once.
//
//   TEST(Suite, Case) {
//       if (!rgtest::runIsolated({rgtest::fixtureFolder("catalogue")})) return;
//       ...the test itself, run in the child...
//   }
#pragma once

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace rgtest {

inline constexpr const char* kIsolatedTestVariable = "RG_ISOLATED_TEST";

inline std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// True in the child, which goes on with the test. In the parent, runs the
// child with RIGSCAN_REPORTER_PATH set to the folders (none: a folder that
// does not exist) and English string tables, records its failure if it
// fails, and returns false.
inline bool runIsolated(const std::vector<std::string>& reporterFolders) {
    const std::string name = currentTestName();
    if (const char* running = std::getenv(kIsolatedTestVariable); running && name == running) return true;
    std::string path;
    for (const std::string& folder : reporterFolders) path += (path.empty() ? "" : ":") + folder;
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        ADD_FAILURE() << "cannot find the test program";
        return false;
    }
    self[length] = '\0';
    CommandResult result;
    {
        // The child must not write the parent's report or run another shard.
        ScopedEnv env({{kIsolatedTestVariable, name},
                       {"RIGSCAN_REPORTER_PATH", path.empty() ? std::string("/nonexistent") : path},
                       {"LANGUAGE", std::nullopt},
                       {"LC_ALL", "C"},
                       {"LC_MESSAGES", std::nullopt},
                       {"GTEST_OUTPUT", std::nullopt},
                       {"GTEST_SHARD_INDEX", std::nullopt},
                       {"GTEST_TOTAL_SHARDS", std::nullopt}});
        result = runCommand({self, "--gtest_filter=" + name, "--gtest_color=no"});
    }
    // A child that ran nothing (a name the filter does not match) must not pass.
    bool ran = result.out.find("[       OK ] " + name) != std::string::npos ||
               result.out.find("[  SKIPPED ] " + name) != std::string::npos;
    EXPECT_TRUE(result.status == 0 && ran) << "the isolated run of " << name << " failed:\n" << result.out;
    return false;
}

}  // namespace rgtest
