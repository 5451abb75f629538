// Additions to ReporterRun.h for the device reporters: the report tool run
// under a wrapper program (umockdev-run replays a recorded device tree for
// the programs it starts), and values as the report shows them.
#pragma once

#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace rgtest {

// The full path of a program found on PATH, or empty.
inline std::string programPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return {};
}

// `wrapper... rigscan arguments...` with the built reporters.
inline CapturedRun runReportToolUnder(const std::vector<std::string>& wrapper,
                                      const std::vector<std::string>& arguments, const EnvChanges& env = {}) {
    ScopedEnv scoped;
    scoped.set("RIGSCAN_REPORTER_PATH", builtReportersFolder());
    for (const auto& [name, value] : env) scoped.set(name, value);
    // A wrapper that preloads its own library puts it before the sanitizer's
    // runtime; the sanitizer build accepts that order for these runs.
    const char* asan = std::getenv("ASAN_OPTIONS");
    scoped.set("ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
    TempDir folder;
    std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
    all.push_back(std::string(RG_BIN_DIR) + "/rigscan");
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runCapturing(wrapper.front(), all, folder.path());
}

// A value's text as stored: versions and identifiers exactly as the machine wrote them.
inline std::string shownText(const rg::PlistValue& value) { return std::string(value.stringValue()); }

// One row of a table of hostile values: the value the report shows (or
// nothing), and the one log line expected on standard error, or none that
// starts with noLogPrefix.
inline void expectHostileRow(const rg::PlistValue& value, const char* shown, const std::string& err, const char* log,
                             const std::string& noLogPrefix) {
    if (shown)
        EXPECT_EQ(shownText(value), shown);
    else
        EXPECT_TRUE(value.isNull()) << value.stringValue();
    if (log)
        EXPECT_NE(err.find(std::string(log) + "\n"), std::string::npos) << err;
    else
        EXPECT_EQ(err.find(noLogPrefix), std::string::npos) << err;
}

}  // namespace rgtest
