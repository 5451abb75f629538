// The packages data type's items as the tests read them: each item's listed
// facts in order, and its install date in seconds since 1970.
#pragma once

#include "ReporterRun.h"

#include <RGSupport/PlistValue.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rgtest {

// -1 when the item has no install date.
inline std::int64_t installDate(const rg::PlistValue& item) {
    const rg::PlistValue* date = item.find("package_install_date");
    return date && date->isDate() ? static_cast<std::int64_t>(date->dateValue()) + 978307200 : -1;
}

struct PackageRow {
    const char *name, *version, *architecture, *size, *state;
    std::optional<std::int64_t> installed = std::nullopt;  // not compared when absent
};

inline void expectPackageRows(const rg::PlistValue& items, std::span<const PackageRow> expected,
                              const std::string& document) {
    ASSERT_EQ(items.size(), expected.size()) << document;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const rg::PlistValue item = items.at(i);
        EXPECT_EQ(itemText(item, "_name"), expected[i].name);
        EXPECT_EQ(itemText(item, "package_version"), expected[i].version);
        EXPECT_EQ(itemText(item, "package_architecture"), expected[i].architecture);
        EXPECT_EQ(itemText(item, "package_size"), expected[i].size);
        EXPECT_EQ(itemText(item, "package_state"), expected[i].state);
        if (expected[i].installed) {
            EXPECT_EQ(installDate(item), *expected[i].installed);
        }
    }
}

}  // namespace rgtest
