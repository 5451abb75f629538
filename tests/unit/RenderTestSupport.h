// Helpers for the rendering tests: records built in place, documents with
// records in their cache, and an English or other reader environment.
#pragma once

#include <RGSupport/PlistValue.h>
#include <RGSupport/RGDocument.h>

#include "FixturePackages.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace rgtest {

inline rg::PlistValue str(std::string_view text) { return rg::PlistValue::string(text); }

inline rg::PlistValue dict(std::initializer_list<std::pair<const char*, rg::PlistValue>> entries) {
    rg::PlistValue d = rg::PlistValue::dictionary();
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
}

inline rg::PlistValue arr(std::initializer_list<rg::PlistValue> values) {
    rg::PlistValue a = rg::PlistValue::array();
    for (const rg::PlistValue& value : values) a.append(value);
    return a;
}

// String tables and numbers of a locale ("en_US.UTF-8", "fr_FR.UTF-8").
inline ScopedEnv readerEnvironment(const char* locale = "en_US.UTF-8") {
    return ScopedEnv({{"LANGUAGE", std::nullopt},
                      {"LC_ALL", locale},
                      {"LC_MESSAGES", std::nullopt},
                      {"LC_NUMERIC", std::nullopt},
                      {"LC_TIME", std::nullopt},
                      {"LANG", std::nullopt}});
}

inline std::shared_ptr<rg::RGDocument> newDocument() {
    std::shared_ptr<rg::RGDocument> document = rg::RGDocument::create();
    EXPECT_TRUE(document && document->frameworkBundle()) << "the library's package is missing from the build tree";
    return document;
}

// The example record of the reports: data type "Widgets" (its own display
// name, as no table has it), one item with a list of one unit and a child.
inline rg::PlistValue widgetsRecord() {
    using rg::PlistValue;
    PlistValue beta = dict({{"_name", str("Beta")}, {"kind", str("x")}});
    PlistValue alpha = dict({{"_name", str("Alpha")},
                             {"speed", str("12")},
                             {"ports", arr({dict({{"_name", str("Port 1")}, {"state", str("on")}})})},
                             {"_items", arr({beta})}});
    return dict({{"_items", arr({alpha})}});
}

}  // namespace rgtest
