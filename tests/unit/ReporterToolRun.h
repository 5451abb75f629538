// Runs the built report tool over the built reporter packages, for the
// tests of the machine reporters: with a replayed tree (RIGSCAN_SYSROOT),
// or under a wrapper program such as umockdev-run.
#pragma once

#include "FixturePackages.h"
#include "PeerTools.h"

#include <RGSupport/PathContext.h>
#include <RGSupport/PlistCodec.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace rgtest {

// The built packages sit beside the library, in rigscan/reporters.
inline std::string builtReportersFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&rg::PathContext::system), &info) == 0 || !info.dli_fname) return {};
    return (std::filesystem::path(info.dli_fname).parent_path() / "rigscan" / "reporters").string();
}

// The full path of a program found on PATH, or empty.
inline std::string programPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return {};
}

// rigscan with arguments; with a wrapper, `wrapper... rigscan arguments...`.
inline CapturedRun runReportTool(const std::vector<std::string>& arguments,
                                 std::initializer_list<std::pair<const char*, std::optional<std::string>>> env,
                                 const std::vector<std::string>& wrapper = {}) {
    ScopedEnv scoped(env);
    scoped.set("RIGSCAN_REPORTER_PATH", builtReportersFolder());
    TempDir folder;
    const std::string tool = std::string(RG_BIN_DIR) + "/rigscan";
    if (wrapper.empty()) return runCapturing(tool, arguments, folder.path());
    std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
    all.push_back(tool);
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runCapturing(wrapper.front(), all, folder.path());
}

// The items of the first record of a report tool's XML output, or null.
inline rg::PlistValue reportItems(const std::string& xml) {
    rg::PlistParseResult parsed = rg::parsePlistXml(xml, rg::PlistMutability::Immutable);
    if (!parsed.ok() || !parsed.value.isArray() || parsed.value.size() == 0) return {};
    return parsed.value.at(0).get("_items");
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
