// Every reporter opens each file of the machine once per gathering, on this
// machine and on the captured ones (the path context traces every open).
#include "DataTypeList.h"
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Asks the tool itself through -list, so a data type it newly lists is tested without a change
// here.
std::vector<std::string> dataTypes() {
    return rgtest::listedIdentifiers(rgtest::runReportTool({"-list"}).out);
}

// Each pair of root and data type gets its own run of the tool, so a count of 2 means that one
// gathering opened a path twice; two data types may read the same file.
TEST(ReporterFileReads, EachFileIsOpenedOncePerGathering) {
    const std::vector<std::string> types = dataTypes();
    ASSERT_FALSE(types.empty());
    // The empty entry stands for this machine.
    std::vector<std::optional<std::string>> roots = {std::nullopt};
    std::error_code ec;
    // With ec, a folder that cannot be read yields no entries instead of throwing, which leaves
    // this machine alone.
    for (const auto& entry : fs::directory_iterator(fs::path(RG_SOURCE_DIR) / "tests/fixtures/machines", ec))
        roots.push_back(entry.path().string());
    for (const auto& root : roots) {
        for (const std::string& type : types) {
            SCOPED_TRACE(type + " on " + root.value_or("this machine"));
            rgtest::TempDir folder;
            const std::string trace = folder.path() + "/trace";
            const rgtest::CapturedRun run = rgtest::runReportTool(
                {"-xml", type, "-detailLevel", "full"}, {{"RIGSCAN_SYSROOT", root}, {"RIGSCAN_TRACE_PATHS", trace}});
            ASSERT_EQ(run.status, 0) << run.err;
            std::map<std::string, int> opens;
            std::istringstream lines(rgtest::readWholeFile(trace));
            // "O /proc/stat" counts under "/proc/stat"; lines with another prefix are skipped.
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("O ", 0) == 0) ++opens[line.substr(2)];
            for (const auto& [path, count] : opens) EXPECT_EQ(count, 1) << path;
        }
    }
}

}  // namespace
