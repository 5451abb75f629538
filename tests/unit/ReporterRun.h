// Running the built reporters through the built report tool, as a user does:
// RIGSCAN_REPORTER_PATH points at the packages built beside the library, and
// RIGSCAN_SYSROOT (when given) at a captured tree.
#pragma once

#include "FixturePackages.h"
#include "PeerTools.h"

#include <RGSupport/PathContext.h>
#include <RGSupport/PlistCodec.h>

#include <dlfcn.h>

#include <filesystem>
#include <optional>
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

using EnvChanges = std::vector<std::pair<const char*, std::optional<std::string>>>;

// rigscan with the built reporters; env adds or removes variables for the run.
inline CapturedRun runReportTool(const std::vector<std::string>& arguments, const EnvChanges& env = {}) {
    ScopedEnv scoped;
    scoped.set("RIGSCAN_REPORTER_PATH", builtReportersFolder());
    for (const auto& [name, value] : env) scoped.set(name, value);
    TempDir folder;
    return runCapturing(std::string(RG_BIN_DIR) + "/rigscan", arguments, folder.path());
}

// The records of an XML report, or an empty array.
inline rg::PlistValue reportRecords(const std::string& xml) {
    rg::PlistParseResult parsed = rg::parsePlistXml(xml, rg::PlistMutability::Immutable);
    if (!parsed.ok() || !parsed.value.isArray()) return rg::PlistValue::array();
    return parsed.value;
}

// The "_items" of the first record of an XML report, or an empty array.
inline rg::PlistValue reportItems(const std::string& xml) {
    rg::PlistValue records = reportRecords(xml);
    if (records.size() == 0) return rg::PlistValue::array();
    rg::PlistValue items = records.at(0).get("_items");
    return items.isArray() ? items : rg::PlistValue::array();
}

// A value as text: a string as it is, a number as its digits, an array's
// elements joined by commas.
inline std::string valueText(const rg::PlistValue& value) {
    if (value.isArray()) {
        std::string joined;
        for (const rg::PlistValue& element : value.elements()) joined += (joined.empty() ? "" : ",") + valueText(element);
        return joined;
    }
    if (value.isString()) return std::string(value.stringValue());
    return value.isInteger() ? std::to_string(value.intValue()) : value.description();
}

// A property of an item as valueText gives it; "-" when the item has none.
inline std::string itemText(const rg::PlistValue& item, std::string_view key) {
    const rg::PlistValue* value = item.find(key);
    return value ? valueText(*value) : std::string("-");
}

// The first item of the first record, or null.
inline rg::PlistValue firstReportItem(const std::string& xml) {
    rg::PlistValue items = reportItems(xml);
    return items.size() > 0 ? items.at(0) : rg::PlistValue();
}

}  // namespace rgtest
