// The shared reference corpora (captured device trees, EDID and SMBIOS dumps,
// property lists, the upload server) come from the project's shared folder
// beside the clone, RG_CORPORA_DIR. A test that reads one names it first with
// RG_REQUIRE_CORPUS: where it is missing the test skips with one line that
// names it, and under CI=true fails instead, so a green CI run read them all.
#pragma once

#include "PeerTools.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace rgtest {

// A file or folder of the corpora, by its path inside them.
inline std::string corpusPath(std::string_view relative) {
    return std::string(RG_CORPORA_DIR) + "/" + std::string(relative);
}

inline bool corpusPresent(std::string_view relative) {
    std::error_code ignored;
    return std::filesystem::exists(corpusPath(relative), ignored);
}

}  // namespace rgtest

// In a test body, or in the SetUp() of a fixture.
#define RG_REQUIRE_CORPUS(relative)                                                            \
    do {                                                                                       \
        if (!::rgtest::corpusPresent(relative)) {                                              \
            if (::rgtest::underCI()) FAIL() << "corpus missing under CI: " << ::rgtest::corpusPath(relative); \
            GTEST_SKIP() << "corpus missing: " << ::rgtest::corpusPath(relative)                \
                         << " (the project's shared folder, beside the clone)";                \
        }                                                                                      \
    } while (0)
