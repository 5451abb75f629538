// The shared reference corpora (captured device trees, EDID and SMBIOS dumps,
// property lists, the upload server) come from the project's shared folder
// beside the clone, RG_CORPORA_DIR. A test that reads them names what it
// reads first with RG_REQUIRE_CORPUS: where that is missing the test skips
// with one line that names it, and under CI=true fails instead, so that a
// green CI run read them all.
#pragma once

#include "PeerTools.h"

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace rgtest {

// A file or folder of the corpora, by its path inside them.
inline std::string corpusPath(std::string_view relative) {
    return std::string(RG_CORPORA_DIR) + "/" + std::string(relative);
}

// The first of the paths that is missing, or empty when all are there.
inline std::string missingCorpus(std::initializer_list<std::string_view> relatives) {
    for (std::string_view relative : relatives) {
        std::error_code ignored;
        if (!std::filesystem::exists(corpusPath(relative), ignored)) return corpusPath(relative);
    }
    return {};
}

}  // namespace rgtest

// RG_REQUIRE_CORPUS("edid/linuxhw-EDID", ...): in a test body, or in the
// SetUp() of a fixture.
#define RG_REQUIRE_CORPUS(...)                                                                \
    do {                                                                                      \
        const std::string rgMissingCorpus = ::rgtest::missingCorpus({__VA_ARGS__});            \
        if (!rgMissingCorpus.empty()) {                                                       \
            if (::rgtest::underCI()) FAIL() << "corpus missing under CI: " << rgMissingCorpus; \
            GTEST_SKIP() << "corpus missing: " << rgMissingCorpus                              \
                         << " (the project's shared folder, beside the clone)";               \
        }                                                                                     \
    } while (0)
