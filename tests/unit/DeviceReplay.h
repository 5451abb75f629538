// Additions to ReporterRun.h for the device reporters: the report tool run
// under a wrapper program (umockdev-run replays a recorded device tree for
// the programs it starts), and values as the report shows them.
#pragma once

#include "ReporterRun.h"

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
inline CapturedRun runReportToolUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& arguments,
                                      const EnvChanges& env = {}) {
    ScopedEnv scoped;
    scoped.set("RIGSCAN_REPORTER_PATH", builtReportersFolder());
    for (const auto& [name, value] : env) scoped.set(name, value);
    TempDir folder;
    std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
    all.push_back(std::string(RG_BIN_DIR) + "/rigscan");
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runCapturing(wrapper.front(), all, folder.path());
}

// A value as the report shows it, without the invisible mark that keeps a
// version or identifier from being read as a number.
inline std::string shownText(const rg::PlistValue& value) {
    std::string text(value.stringValue());
    const std::string joiner = "\u2060";
    if (text.rfind(joiner, 0) == 0) text.erase(0, joiner.size());
    return text;
}

}  // namespace rgtest
