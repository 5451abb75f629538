// The command line that gathered a record ("_RGCommandLineArguments": the
// tool's path and its arguments) is kept at full only:
// in what rigscan prints and saves at each level, gathered in the tool
// itself or through child tools, and in a saved document opened lower.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

namespace keys = rg::keys;
using rg::PlistValue;
using Lines = std::vector<std::string>;

namespace {

const std::string kTool = std::string(RG_BIN_DIR) + "/rigscan";
const Lines kOneType = {"RGGatherNoVersionDataType"};  // listed at every level
const Lines kTwoTypes = {"RGGatherCtorDataType", "RGGatherNoVersionDataType"};

rgtest::CapturedRun runTool(const Lines& arguments) {
    rgtest::TempDir dir;
    rgtest::ScopedEnv env({{"RIGSCAN_REPORTER_PATH", rgtest::fixtureFolder("partial")},
                           {"RIGSCAN_TOOL", std::nullopt},
                           {"RIGSCAN_HELPER", std::nullopt},
                           {"LC_ALL", "C"}});
    return rgtest::runCapturing(kTool, arguments, dir.path());
}

// Whether each record holds the command line (all must agree), or nullopt
// when there are no records.
std::optional<bool> holdCommandLines(const PlistValue& records) {
    std::optional<bool> held;
    for (const PlistValue& record : records.elements()) {
        const bool has = record.contains(keys::kCommandLineArguments);
        EXPECT_TRUE(!held || *held == has) << "records disagree";
        held = has;
    }
    return held;
}

PlistValue parsed(const std::string& bytes) { return rg::parsePlist(bytes, rg::kPlistFormsDocument).value; }

}  // namespace

TEST(CommandLineByLevel, KeptAtFullOnlyInEveryOutput) {
    rgtest::TempDir dir;
    const std::string saved = dir.path() + "/saved.rgx";
    struct Output {
        const char* what;
        Lines arguments;  // the level and the data types follow
        bool toFile;      // the records are in saved, not on standard output
    } outputs[] = {
        {"-xml", {"-xml"}, false},
        {"-save", {"-save", saved}, true},
    };
    for (const char* level : {"mini", "basic", "full"}) {
        for (const Output& output : outputs) {
            for (const Lines* types : {&kOneType, &kTwoTypes}) {
                SCOPED_TRACE(std::string(output.what) + " at " + level + ", " + std::to_string(types->size()) +
                             " data type(s)");
                Lines arguments = output.arguments;
                arguments.insert(arguments.end(), {"-detailLevel", level});
                arguments.insert(arguments.end(), types->begin(), types->end());
                rgtest::CapturedRun run = runTool(arguments);
                ASSERT_EQ(run.status, 0) << run.err;
                PlistValue records = parsed(output.toFile ? rgtest::readWholeFile(saved) : run.out);
                ASSERT_EQ(records.size(), types->size());
                EXPECT_EQ(holdCommandLines(records), std::string(level) == "full");
            }
        }
    }
    // JSON, for scripts, the same.
    for (const char* level : {"mini", "full"}) {
        rgtest::CapturedRun run = runTool({"-json", "-detailLevel", level, kOneType[0]});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find(keys::kCommandLineArguments) != std::string::npos, std::string(level) == "full")
            << level;
    }
}

// A document saved at full keeps the command line of the run that gathered
// a one-type save (the tool's own run for the data type, never the user's
// output path) and shows it only while it is opened at full.
TEST(CommandLineByLevel, ADocumentSavedAtFullShowsItOnlyAtFull) {
    rgtest::TempDir dir;
    const std::string saved = dir.path() + "/full.rgx";
    ASSERT_EQ(runTool({"-save", saved, kOneType[0]}).status, 0);
    PlistValue arguments = parsed(rgtest::readWholeFile(saved)).at(0).get(keys::kCommandLineArguments);
    PlistValue expected = PlistValue::array();
    for (const std::string& argument : {kTool, std::string("-xml"), kOneType[0], std::string("-detailLevel"),
                                        std::string("full")})
        expected.append(PlistValue::string(argument));
    EXPECT_EQ(arguments, expected);

    for (const char* level : {"mini", "basic", "full"}) {
        SCOPED_TRACE(level);
        rgtest::CapturedRun run = runTool({"-open", saved, "-detailLevel", level, "-xml"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(holdCommandLines(parsed(run.out)), std::string(level) == "full");
    }
    // The same in the library: a document lowered after it was opened.
    auto document = rg::RGDocument::create();
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(document->readFromURL(saved, rg::RGDocument::kSystemReportType, error));
    document->setFileURL(saved);
    document->setFileType(std::string(rg::RGDocument::kSystemReportType));
    EXPECT_TRUE(document->reportForDataType(kOneType[0]).contains(keys::kCommandLineArguments));
    document->setDetailLevel(keys::kDetailBasic);
    PlistValue lowered = document->reportForDataType(kOneType[0]);
    ASSERT_TRUE(lowered.isDictionary());  // the record is kept, only the command line goes
    EXPECT_FALSE(lowered.contains(keys::kCommandLineArguments));
}
