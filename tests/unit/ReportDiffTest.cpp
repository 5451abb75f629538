// rigscan -diff: two small report documents compared as text, XML and JSON
// against the outputs kept beside them, the levels that decide what counts,
// the exit statuses, and this machine against a report of itself.
#include "ReporterRun.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/ReportDiff.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const std::string kDocuments = std::string(RG_SOURCE_DIR) + "/tests/fixtures/diff";
const std::string kExpected = std::string(RG_SOURCE_DIR) + "/tests/expected/diff";

// English labels, whatever the reader's language.
rgtest::CapturedRun runDiff(const std::vector<std::string>& arguments) {
    return rgtest::runReportTool(arguments, {{"LC_ALL", "C"}, {"LANGUAGE", std::nullopt}, {"LANG", std::nullopt}});
}

// The output with the fixture folder left out of the file names it shows.
std::string withoutFolder(std::string text) {
    for (std::size_t at; (at = text.find(kDocuments + "/")) != std::string::npos;)
        text.erase(at, kDocuments.size() + 1);
    return text;
}

TEST(ReportDiff, GoldenComparisonsOfTwoDocuments) {
    const std::string old = kDocuments + "/old.rgx", now = kDocuments + "/new.rgx";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* expected;  // the file of the expected output; null: nothing
    };
    const Case cases[] = {
        {"text", {"-diff", old, now}, 1, "old-new.txt"},
        {"text at mini: serials and interface names are no facts", {"-diff", old, now, "-detailLevel", "mini"}, 1,
         "old-new-mini.txt"},
        {"json", {"-diff", old, now, "-json"}, 1, "old-new.json"},
        {"xml of the named data types", {"-diff", old, now, "-xml", "usb", "-detailLevel", "basic"}, 1,
         "old-new-usb.xml"},
        {"a data type that neither holds, and one that changed", {"-diff", old, now, "RGLinkbusDataType", "software"}, 1, "old-new-software.txt"},
        {"equal documents", {"-diff", old, old}, 0, nullptr},
        {"equal documents as json", {"-diff", now, now, "-json", "hardware"}, 0, "new-new-hardware.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rgtest::CapturedRun run = runDiff(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(withoutFolder(run.out), c.expected ? rgtest::readWholeFile(kExpected + "/" + c.expected) : "");
    }
}

// A report saved at mini holds no serial numbers: against a full one, the
// serials it lacks are no change, and the comparison is that at mini.
TEST(ReportDiff, AFactHiddenByOneSidesLevelIsNoChange) {
    rgtest::TempDir dir;
    const std::string mini = dir.path() + "/old.rgx";
    const rgtest::CapturedRun save =
        runDiff({"-open", kDocuments + "/old.rgx", "-save", mini, "-detailLevel", "mini"});
    ASSERT_EQ(save.status, 0) << save.err;
    ASSERT_EQ(rgtest::readWholeFile(mini).find("SN-TOWER"), std::string::npos);

    const rgtest::CapturedRun run = runDiff({"-diff", mini, kDocuments + "/new.rgx"});
    EXPECT_EQ(run.status, 1) << run.err;
    std::string expected = rgtest::readWholeFile(kExpected + "/old-new-mini.txt");
    expected.replace(0, expected.find('\n'), "--- " + mini);
    EXPECT_EQ(withoutFolder(run.out), expected);
}

TEST(ReportDiff, ErrorsExitWithTwo) {
    rgtest::TempDir dir;
    const std::string old = kDocuments + "/old.rgx";
    const std::string missing = dir.path() + "/missing.rgx";
    rgtest::writeWholeFile(dir.path() + "/text.rgx", "not a report\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{"-diff", old, missing}, "rigscan: cannot open: " + missing + ": No such file or directory\n"},
        {{"-diff", dir.path() + "/text.rgx", old},
         "rigscan: cannot open: " + dir.path() + "/text.rgx: not a property list (neither XML nor binary)\n"},
        {{"-diff", old}, "rigscan: -diff needs two report documents (\"-\" for this machine now) (see rigscan -help)\n"},
        {{"-diff", old, old, "-txt", "x.txt"},
         "rigscan: -diff goes with -xml or -json only, not with another output mode (see rigscan -help)\n"},
        {{"-open", old, "-diff", old, old},
         "rigscan: -diff names both reports; -open goes with another output (see rigscan -help)\n"},
        {{"-diff", old, old, "nosuchtype"}, ""},  // the data-type names' own line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const rgtest::CapturedRun run = runDiff(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// This machine, gathered once, against itself and against its own saved
// report a moment ago: nothing added or removed, and what changed are facts
// of items that are there on both sides.
TEST(ReportDiff, ThisMachineAgainstItself) {
    const rgtest::CapturedRun same = runDiff({"-diff", "-", "-"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "");

    rgtest::TempDir dir;
    const std::string saved = dir.path() + "/now.rgx";
    ASSERT_EQ(runDiff({"-save", saved}).status, 0);
    const rgtest::CapturedRun run = runDiff({"-diff", saved, "-", "-xml"});
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.err;
    rg::PlistParseResult parsed = rg::parsePlistXml(run.out, rg::PlistMutability::Immutable);
    ASSERT_TRUE(parsed.ok()) << run.out;
    EXPECT_EQ(parsed.value.get("equal").boolValue(), run.status == 0);
    for (const rg::PlistValue& section : parsed.value.get("dataTypes").elements()) {
        SCOPED_TRACE(section.get("dataType").description());
        EXPECT_EQ(section.get("change").description(), "changed");
        for (const rg::PlistValue& item : section.get("items").elements())
            EXPECT_EQ(item.get("change").description(), "changed") << item.get("name").description();
    }
}

}  // namespace
