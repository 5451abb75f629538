// Captured machines (scripts/capture-machine.py) replayed through every
// built reporter: the report equals the one kept beside the capture.
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;

// The keys that depend on the run, not on the captured files; the capture
// script leaves the same ones out.
// (_RGResponseTime: the report tool's run time, present once several data
// types are gathered through the tool.)
const std::set<std::string, std::less<>> kVolatileKeys = {"_RGCommandLineArguments", "_RGCompletionInterval",
                                                          "_RGResponseTime", "_timeStamp", "user_name"};

rg::PlistValue withoutVolatile(const rg::PlistValue& value) {
    if (value.isDictionary()) {
        rg::PlistValue copy = rg::PlistValue::dictionary();
        for (const rg::PlistDictEntry& entry : value.entries())
            if (kVolatileKeys.count(entry.key) == 0) copy.set(entry.key, withoutVolatile(entry.value));
        return copy;
    }
    if (value.isArray()) {
        rg::PlistValue copy = rg::PlistValue::array();
        for (const rg::PlistValue& element : value.elements()) copy.append(withoutVolatile(element));
        return copy;
    }
    return value;
}

// The path of the first difference, for a readable failure.
std::string firstDifference(const rg::PlistValue& a, const rg::PlistValue& b, const std::string& where) {
    if (a == b) return {};
    if (a.isDictionary() && b.isDictionary()) {
        std::set<std::string> keys;
        for (const auto& e : a.entries()) keys.insert(e.key);
        for (const auto& e : b.entries()) keys.insert(e.key);
        for (const std::string& key : keys) {
            std::string found = firstDifference(a.get(key), b.get(key), where + "/" + key);
            if (!found.empty()) return found;
        }
    } else if (a.isArray() && b.isArray() && a.size() == b.size()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            std::string found = firstDifference(a.at(i), b.at(i), where + "[" + std::to_string(i) + "]");
            if (!found.empty()) return found;
        }
    }
    return where + ": got " + a.description() + ", expected " + b.description();
}

TEST(MachineReplay, CapturedMachinesGiveTheirExpectedReports) {
    const fs::path captures = fs::path(RG_SOURCE_DIR) / "tests" / "fixtures" / "machines";
    const fs::path expectations = fs::path(RG_SOURCE_DIR) / "tests" / "expected" / "machines";
    std::vector<fs::path> machines;
    for (const auto& entry : fs::directory_iterator(captures))
        if (entry.is_directory()) machines.push_back(entry.path());
    ASSERT_FALSE(machines.empty());
    for (const fs::path& machine : machines) {
        SCOPED_TRACE(machine.filename().string());
        const rg::PlistValue expected =
            rg::readPlistFile((expectations / (machine.filename().string() + ".xml")).string(), ~0u).value;
        ASSERT_TRUE(expected.isArray()) << "no expected report";
        const rgtest::CapturedRun run = rgtest::runReportTool({"-xml"}, {{"RIGSCAN_SYSROOT", machine.string()}});
        ASSERT_EQ(run.status, 0) << run.err;
        // Data types that came after the capture are not compared: their
        // files were not captured, so a fresh capture is what tests them.
        std::set<std::string, std::less<>> captured;
        for (const rg::PlistValue& record : expected.elements()) captured.insert(record.get("_dataType").description());
        const rg::PlistValue records = rgtest::reportRecords(run.out);
        rg::PlistValue got = rg::PlistValue::array();
        for (const rg::PlistValue& record : records.elements())
            if (captured.count(record.get("_dataType").description()) != 0) got.append(withoutVolatile(record));
        EXPECT_EQ(firstDifference(got, expected, ""), "");
    }
}

}  // namespace
