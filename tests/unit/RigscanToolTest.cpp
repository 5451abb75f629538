// The report tool rigscan, run as a program: the library's invocation, the
// output modes and usage errors, what it prints for a crashing reporter,
// several data types in parallel with the timeout, and an installed copy.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/ReportKeys.h>

#include "FixturePackages.h"
#include "PeerTools.h"
#include "ProcessProbe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
namespace keys = rg::keys;
using rg::PlistValue;
using Lines = std::vector<std::string>;
using Environment = std::initializer_list<std::pair<const char*, std::optional<std::string>>>;

namespace {

const std::string kTool = std::string(RG_BIN_DIR) + "/rigscan";

std::string gatherFolder() { return rgtest::fixtureFolder("gather"); }

struct ToolRun {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out, err;
    double seconds = 0;
    PlistValue records;  // the parsed output, when it is a property list
};

// Runs the tool with the environment changed as given (and the variables
// of the library unset unless given), standard output and error to files.
ToolRun runTool(const std::vector<std::string>& arguments, Environment environment = {},
                const std::string& tool = kTool) {
    rgtest::TempDir dir;
    rgtest::ScopedEnv env({{"RIGSCAN_TOOL", std::nullopt},
                           {"RIGSCAN_TOOL_TIMEOUT", std::nullopt},
                           {"RIGSCAN_HELPER", std::nullopt},
                           {"RIGSCAN_QUEUE_THREADS", std::nullopt},
                           {"RIGSCAN_REPORTER_PATH", gatherFolder()},
                           {"LC_ALL", "C"}});
    for (const auto& [name, value] : environment) env.set(name, value);
    rgtest::CapturedRun run = rgtest::runCapturing(tool, arguments, dir.path());
    ToolRun result;
    result.status = run.status;
    result.out = std::move(run.out);
    result.err = std::move(run.err);
    result.seconds = run.seconds;
    result.records = rg::parsePlist(result.out, rg::kPlistFormXml).value;
    return result;
}

Lines linesOf(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::set<std::string> keysOf(const PlistValue& dictionary) {
    std::set<std::string> keys;
    for (const rg::PlistDictEntry& entry : dictionary.entries()) keys.insert(entry.key);
    return keys;
}

PlistValue stringArray(const Lines& strings) {
    PlistValue array = PlistValue::array();
    for (const std::string& s : strings) array.append(PlistValue::string(s));
    return array;
}

PlistValue firstItem(const PlistValue& record) { return record.get(keys::kItems).at(0); }

std::string commandLine(const Lines& arguments) {
    std::string line = "rigscan";
    for (const std::string& argument : arguments) line += " " + argument;
    return line;
}

// The reporter packages whose code a run loaded: the lines "load <name>"
// that their code writes to the file named by RG_TEST_LOAD_LOG.
std::set<std::string> loadedPackages(const std::string& loadLog) {
    std::set<std::string> names;
    for (const std::string& line : linesOf(rgtest::readWholeFile(loadLog)))
        if (line.rfind("load ", 0) == 0) names.insert(line.substr(5));
    return names;
}

}  // namespace

// The library's run (RIGSCAN_HELPER=1) gathers in its own process; a user's
// run of the same command gathers through a child of its own.
TEST(Rigscan, OnlyTheLibrarysRunGathersInProcess) {
    const Lines invocation = {"-xml", "RGGatherRecoverDataType", "-detailLevel", "full"};
    for (bool helper : {false, true}) {
        SCOPED_TRACE(helper ? "the library's run" : "a user's run");
        rgtest::TempDir logs;
        const std::string loadLog = logs.path() + "/loads";
        ToolRun run = runTool(invocation, {{"RIGSCAN_HELPER", helper ? std::optional<std::string>("1") : std::nullopt},
                                           {"RG_TEST_LOAD_LOG", loadLog}});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.records.size(), 1u) << run.out;
        PlistValue record = run.records.at(0);
        Lines arguments = {kTool};
        arguments.insert(arguments.end(), invocation.begin(), invocation.end());
        EXPECT_EQ(record.get(keys::kCommandLineArguments), stringArray(arguments));
        EXPECT_EQ(record.contains(keys::kResponseTime), !helper);  // through another tool
        EXPECT_EQ(record.get(keys::kItems).size(), 1u);
        EXPECT_EQ(record.get(keys::kExceptionDescription).stringValue(),
                  "RGTestException: the reporter failed on purpose");
        EXPECT_NE(run.err.find("rigscan: Exception while calling [GatherReporter updateDictionary:]\n"
                               "RGTestException: the reporter failed on purpose\n"),
                  std::string::npos)
            << run.err;
        // Only the packages of the data type are loaded.
        EXPECT_EQ(loadedPackages(loadLog), (std::set<std::string>{"GatherRecoverA", "GatherRecoverB"}));
    }
}

// What -xml prints, by level, for the library (RIGSCAN_HELPER=1: as
// gathered) and for users (filtered to the level).
TEST(Rigscan, RecordsByLevelForTheLibraryAndForUsers) {
    struct Case {
        Lines arguments;
        bool helper;
        std::set<std::string> itemKeys;
    } cases[] = {
        {{"-xml", "RGGatherLevelsDataType", "-detailLevel", "full"}, true,
         {"_name", "package", "annotation", "legacy_name", "full_only", "always"}},
        {{"-xml", "RGGatherLevelsDataType", "-detailLevel", "full"}, false,
         {"_name", "package", "annotation", "full_only", "always"}},
        {{"-xml", "RGGatherLevelsDataType", "-detailLevel", "basic"}, false,
         {"_name", "package", "annotation", "legacy_name", "always"}},
        {{"-detailLevel", "-1", "-xml", "RGGatherLevelsDataType"}, false,
         {"_name", "package", "annotation", "legacy_name", "always"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[3] + (c.helper ? " for the library" : " for a user"));
        std::optional<std::string> helper;
        if (c.helper) helper = "1";
        ToolRun run = runTool(c.arguments, {{"RIGSCAN_HELPER", helper}});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.records.size(), 1u);
        EXPECT_EQ(keysOf(firstItem(run.records.at(0))), c.itemKeys);
    }
}

TEST(Rigscan, BareRecordsLiteralDataTypesAndTheQuestionMark) {
    // No package: for the library, the bare record and status 0; the word
    // after -xml is a data type whatever it begins with.
    for (const std::string type : {"RGNoPackageDataType", "-RGOddDataType"}) {
        ToolRun run = runTool({"-xml", type, "-detailLevel", "full"}, {{"RIGSCAN_HELPER", "1"}});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.records.size(), 1u);
        EXPECT_EQ(keysOf(run.records.at(0)), (std::set<std::string>{"_RGCommandLineArguments", "_dataType"}));
        EXPECT_EQ(run.records.at(0).get(keys::kDataType).stringValue(), type);
    }
    // A control character does not cost the record, for the library or a user.
    for (const char* helper : {"1", "0"}) {
        ToolRun run = runTool({"-xml", "RGGatherControlDataType"}, {{"RIGSCAN_HELPER", helper}});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.records.size(), 1u) << run.out;
        EXPECT_EQ(firstItem(run.records.at(0)).get("control").stringValue(), "a?b");
    }
}

// Packages without a short name, string tables or descriptions: names
// made from the identifiers, display names that are the identifiers.
TEST(Rigscan, ListsTheDataTypesWithNameAndParent) {
    ToolRun run = runTool({"-list"});
    ASSERT_EQ(run.status, 0) << run.err;
    Lines expected = {"NAME              IDENTIFIER                  DISPLAY NAME                PARENT       DESCRIPTION"};
    for (const char* type : {"Control", "Crash", "Fail", "Grandchild", "HangA", "HangB", "Levels", "Recover", "Skip",
                             "Slow", "Stray", "Stubborn", "Throw"}) {
        std::string identifier = std::string("RGGather") + type + "DataType", name = "gather";
        for (const char* c = type; *c; ++c) name += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        name.resize(18, ' ');
        identifier.resize(28, ' ');
        expected.push_back(name + identifier + identifier + (std::string(type) == "Levels" ? "gatherthrow" : "-"));
    }
    EXPECT_EQ(linesOf(run.out), expected) << run.out;
}

TEST(Rigscan, UsageErrorsAndTheOtherModes) {
    struct Case {
        Lines arguments;
        std::string error;
    } errors[] = {
        {{"-foo"}, "unknown option '-foo'"},
        {{"-xml", "RGGatherThrowDataType", "-foo"}, "unknown option '-foo'"},
        {{"-detailLevel"}, "-detailLevel needs a level: mini, basic, full, -1, 0 or 1"},
        {{"-xml", "-detailLevel", "most"}, "invalid detail level 'most': use mini, basic, full, -1, 0 or 1"},
        {{"-xml", "-list"}, "-list goes with -json only, not with another output mode"},
        {{"-json", "-save", "x.rgx"}, "only one output mode per run; -save is a second"},
        {{"-list", "RGGatherThrowDataType"}, "unexpected argument 'RGGatherThrowDataType'"},
    };
    for (const Case& c : errors) {
        ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, 2) << c.error;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "rigscan: " + c.error + " (see rigscan -help)\n");
    }
    ToolRun help = runTool({"-help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: rigscan ", 0), 0u) << help.out;
    ToolRun version = runTool({"-version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(linesOf(version.out).size(), 1u);
    EXPECT_EQ(version.out.rfind("rigscan ", 0), 0u);
    // Without a mode: the plain-text report (its outputs are tested with the document files).
    ToolRun text = runTool({"RGGatherControlDataType"});
    EXPECT_EQ(text.status, 0);
    EXPECT_FALSE(text.out.empty());
}

TEST(Rigscan, ACrashingReporterIsNamedOnStandardError) {
    ToolRun run = runTool({"-xml", "RGGatherCrashDataType", "-detailLevel", "full"}, {{"RIGSCAN_HELPER", "1"}});
    EXPECT_EQ(run.status, 128 + SIGSEGV);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("rigscan: fatal signal 11 while gathering RGGatherCrashDataType\n"), std::string::npos)
        << run.err;
}

// Several data types: each in a rigscan of its own, in parallel, bounded
// by the timeout; the tool ends right after the last record, whatever
// timeout checks are still pending.
TEST(Rigscan, SeveralDataTypesRunInParallelWithinTheTimeout) {
    const std::string hangA = "RGGatherHangADataType", hangB = "RGGatherHangBDataType";
    ToolRun hung = runTool({"-xml", hangA, hangB}, {{"RIGSCAN_QUEUE_THREADS", "2"}, {"RIGSCAN_TOOL_TIMEOUT", "1.5"}});
    EXPECT_EQ(hung.status, 1) << hung.err;  // no data type gave a record
    EXPECT_LT(hung.seconds, 3.0);  // twice the timeout: one after the other would take that at least
    ASSERT_EQ(hung.records.size(), 2u);
    for (const PlistValue& record : hung.records.elements()) {
        EXPECT_EQ(record.get(keys::kTerminationStatus), PlistValue::integer(143));
        EXPECT_TRUE(record.get(keys::kResponseTime).isReal());
    }
    for (const std::string& type : {hangA, hangB})
        EXPECT_NE(hung.err.find("rigscan: Terminating '" + kTool + " -xml " + type +
                                " -detailLevel full' because it did not respond.\n"),
                  std::string::npos)
            << hung.err;

    // A reporter that ignores the termination request: killed after the grace period.
    ToolRun stubborn = runTool({"-xml", "RGGatherStubbornDataType", "RGGatherSkipDataType"},
                               {{"RIGSCAN_TOOL_TIMEOUT", "0.5"}});
    ASSERT_EQ(stubborn.status, 0) << stubborn.err;
    EXPECT_LT(stubborn.seconds, 2.5);
    ASSERT_EQ(stubborn.records.size(), 2u);
    EXPECT_EQ(stubborn.records.at(0).get(keys::kTerminationStatus), PlistValue::integer(137));

    // The default timeout's checks stay pending after quick runs, and hold nothing up.
    ToolRun quick = runTool({"-xml", "RGGatherRecoverDataType", "RGGatherSkipDataType"});
    ASSERT_EQ(quick.status, 0) << quick.err;
    EXPECT_LT(quick.seconds, 10.0);
    ASSERT_EQ(quick.records.size(), 2u);
    for (const PlistValue& record : quick.records.elements()) {
        EXPECT_TRUE(record.get(keys::kResponseTime).isReal());  // through the tool, also inside rigscan
        EXPECT_EQ(record.get(keys::kItems).size(), 1u);
    }
}

// Each reporter runs in a rigscan of its own, one data type named or
// several: a crash, a hang, a reporter that ignores the termination request
// and one that leaves a process holding the output cost only their own data
// type, within the timeout, in every output.
TEST(Rigscan, EveryRunIsolatesItsReportersWithinTheTimeout) {
    const std::string good = "RGGatherControlDataType";
    struct Reporter {
        std::string dataType;
        std::optional<int> status;  // its record's termination status; nullopt: its record is kept
        std::string failure;         // why it gave no record, run alone
    } reporters[] = {
        {"RGGatherCrashDataType", 128 + SIGSEGV, "its report tool ended with status 139"},
        {"RGGatherHangADataType", 128 + SIGTERM, "its report tool timed out after 0.5 s"},
        {"RGGatherStubbornDataType", 128 + SIGKILL, "its report tool timed out after 0.5 s"},
        {"RGGatherGrandchildDataType", std::nullopt, ""},
    };
    for (const Reporter& reporter : reporters) {
        const Lines runs[] = {{"-xml", reporter.dataType},
                              {"-xml", reporter.dataType, good},
                              {"-json", reporter.dataType},
                              {reporter.dataType}};
        for (const Lines& arguments : runs) {
            SCOPED_TRACE(commandLine(arguments));
            ToolRun run = runTool(arguments, {{"RIGSCAN_TOOL_TIMEOUT", "0.5"}});
            EXPECT_LT(run.seconds, 10.0);  // the hanging reporter sleeps for ten minutes
            const bool alone = arguments.size() == 1 || arguments.back() == reporter.dataType;
            const bool failed = reporter.status && alone;
            EXPECT_EQ(run.status, failed ? 1 : 0) << run.err;
            EXPECT_EQ(run.err.find("rigscan: " + reporter.dataType + " gave no record: " + reporter.failure + "\n") !=
                          std::string::npos,
                      failed)
                << run.err;
            if (arguments[0] != "-xml") continue;
            ASSERT_EQ(run.records.size(), arguments.size() - 1) << run.out;
            PlistValue record = run.records.at(0);
            EXPECT_TRUE(record.get(keys::kResponseTime).isReal());
            if (reporter.status) {
                EXPECT_EQ(record.get(keys::kTerminationStatus), PlistValue::integer(*reporter.status));
                EXPECT_FALSE(record.contains(keys::kItems));
            } else {
                ASSERT_EQ(record.get(keys::kItems).size(), 1u);
                PlistValue grandchild = firstItem(record).get("grandchild");
                ASSERT_TRUE(grandchild.isInteger()) << run.out;
                EXPECT_TRUE(rgtest::processEnds(static_cast<pid_t>(grandchild.integerValue())));
                EXPECT_NE(run.err.find("left running: it ended, but its output stayed open\n"), std::string::npos)
                    << run.err;
            }
            if (!alone) {
                EXPECT_EQ(run.records.at(1).get(keys::kItems).size(), 1u);
            }
        }
    }
}

// Copies that take several data types each, one at a time or a few at once:
// a crash, a hang, a reporter that ignores the termination request, one that
// throws, one that leaves a process holding the output and one that prints
// to it each cost their own data type, with the record that a run of their
// own gives, and the data types after them are still gathered. Each record's
// response time is the time its copy spent on it.
TEST(Rigscan, SharedCopiesKeepEachFailureToItsDataType) {
    struct Expected {
        std::string dataType;
        std::optional<int> status;  // its termination status, or nullopt for a record with items
        std::string reason;
    } expected[] = {
        {"RGGatherCrashDataType", 128 + SIGSEGV, "crashed"},
        {"RGGatherControlDataType", std::nullopt, ""},
        {"RGGatherHangADataType", 128 + SIGTERM, "timedOut"},
        {"RGGatherFailDataType", std::nullopt, "failed"},
        {"RGGatherStubbornDataType", 128 + SIGKILL, "timedOut"},
        {"RGGatherStrayDataType", std::nullopt, "failed"},
        {"RGGatherGrandchildDataType", std::nullopt, ""},
        {"RGGatherRecoverDataType", std::nullopt, ""},
        {"RGGatherSlowDataType", std::nullopt, ""},
    };
    Lines arguments = {"-xml"};
    for (const Expected& e : expected) arguments.push_back(e.dataType);
    for (const char* copies : {"1", "3"}) {
        SCOPED_TRACE(std::string("copies at once: ") + copies);
        ToolRun run = runTool(arguments, {{"RIGSCAN_TOOL_TIMEOUT", "0.5"}, {"RIGSCAN_QUEUE_THREADS", copies}});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_LT(run.seconds, 10.0);
        ASSERT_EQ(run.records.size(), std::size(expected)) << run.out << run.err;
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            const Expected& e = expected[i];
            SCOPED_TRACE(e.dataType);
            const PlistValue& record = run.records.at(i);
            EXPECT_EQ(record.get(keys::kDataType).stringValue(), e.dataType);
            const PlistValue responseTime = record.get(keys::kResponseTime);
            ASSERT_TRUE(responseTime.isReal());
            if (e.dataType == "RGGatherSlowDataType") {
                EXPECT_GE(responseTime.realValue(), 0.2);
                EXPECT_LT(responseTime.realValue(), 5.0);
            }
            if (e.status) {
                EXPECT_EQ(record.get(keys::kTerminationStatus), PlistValue::integer(*e.status));
                EXPECT_FALSE(record.contains(keys::kItems));
            } else {
                EXPECT_FALSE(record.contains(keys::kTerminationStatus));
            }
            if (!e.reason.empty())
                EXPECT_EQ(record.get(keys::kEmptyReason).stringValue(), e.reason);
            else
                EXPECT_EQ(record.get(keys::kItems).size(), 1u);
        }
        PlistValue grandchild = firstItem(run.records.at(6)).get("grandchild");
        ASSERT_TRUE(grandchild.isInteger()) << run.out;
        EXPECT_TRUE(rgtest::processEnds(static_cast<pid_t>(grandchild.integerValue())));
        EXPECT_NE(run.err.find("left running: it ended, but its output stayed open\n"), std::string::npos) << run.err;
        for (const std::string& line : linesOf(run.err)) {
            if (line.find("Failed to gather") == std::string::npos) continue;
            EXPECT_NE(line.find("RGGatherStrayDataType -detailLevel full', exception: the output stopped making sense"),
                      std::string::npos)
                << line;
        }
    }
}

// A user's run gathers each data type in a copy of itself, one data type or
// several: the program is linked once, with no second start; a tool that
// RIGSCAN_TOOL names is spawned as before. A copy that ends with status 0
// but without a whole record gives the parse failure of a spawned tool.
TEST(Rigscan, AUsersRunGathersInCopiesOfItself) {
    const std::string control = "RGGatherControlDataType";
    struct Case {
        Lines arguments;
        Environment environment;
        int links;  // how many processes linked the library
    } cases[] = {
        {{"-xml", control}, {}, 1},
        {{"-xml", control, "RGGatherRecoverDataType"}, {}, 1},
        {{"-xml", control}, {{"RIGSCAN_TOOL", kTool}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandLine(c.arguments));
        rgtest::ScopedEnv debug({{"LD_DEBUG", "files"}});
        ToolRun run = runTool(c.arguments, c.environment);
        ASSERT_EQ(run.status, 0) << run.err;
        int links = 0;
        for (const std::string& line : linesOf(run.err))
            if (line.find("file=librgsupport.so") != std::string::npos && line.find("needed by") != std::string::npos)
                ++links;
        EXPECT_EQ(links, c.links) << run.err;
        ASSERT_EQ(run.records.size(), c.arguments.size() - 1) << run.out;
        EXPECT_EQ(run.records.at(0).get(keys::kItems).size(), 1u);
        EXPECT_TRUE(run.records.at(0).get(keys::kResponseTime).isReal());
    }

    const std::string answers = rgtest::fixtureFolder("answers");
    for (const std::string type : {"RGGatherExitDataType", "RGGatherTruncateDataType"}) {
        SCOPED_TRACE(type);
        ToolRun run = runTool({"-xml", type, "-detailLevel", "full"}, {{"RIGSCAN_REPORTER_PATH", answers}});
        EXPECT_EQ(run.status, 1) << run.err;
        const std::string parseLine = "rigscan: Failed to parse plist output from '" + kTool + " -xml " + type +
                                      " -detailLevel full', error: ";
        const std::size_t at = run.err.find(parseLine);
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_NE(run.err[at + parseLine.size()], '\n') << "the parser's error is named";
        EXPECT_NE(run.err.find("rigscan: " + type + " gave no record: its report tool gave no usable output\n"),
                  std::string::npos)
            << run.err;
        ASSERT_EQ(run.records.size(), 1u) << run.out;
        EXPECT_EQ(keysOf(run.records.at(0)),
                  (std::set<std::string>{std::string(keys::kDataType), std::string(keys::kParentDataType),
                                          std::string(keys::kResponseTime), std::string(keys::kEmptyReason)}));
        EXPECT_EQ(run.records.at(0).get(keys::kEmptyReason), PlistValue::string(keys::kReasonFailed));
    }
}

// A fork server that is gone gives way to spawning the tool: the data types
// after it are gathered all the same, with one line for each that says so.
TEST(Rigscan, AGoneForkServerGivesWayToTheTool) {
    const std::string control = "RGGatherControlDataType";
    const std::string crash = "RGGatherCrashDataType";
    // One copy at a time: the first kills the server, then crashes in the
    // next data type, so the copy for the last one cannot be made.
    ToolRun run = runTool({"-xml", "RGGatherKillServerDataType", crash, control},
                          {{"RIGSCAN_REPORTER_PATH", rgtest::fixtureFolder("answers") + ":" + gatherFolder()},
                           {"RIGSCAN_QUEUE_THREADS", "1"}});
    ASSERT_EQ(run.records.size(), 3u) << run.out << run.err;
    EXPECT_EQ(run.records.at(0).get(keys::kItems).size(), 1u);
    EXPECT_EQ(run.records.at(1).get(keys::kTerminationStatus), PlistValue::integer(128 + SIGSEGV));
    EXPECT_EQ(run.records.at(2).get(keys::kItems).size(), 1u);
    EXPECT_NE(run.err.find("rigscan: Cannot gather " + control +
                           " in a copy of this process (the fork server has ended); running the report tool instead\n"),
              std::string::npos)
        << run.err;
}

// With its standard output closed, what rigscan prints reaches nothing it
// opened itself (its fork server's socket included): one line, status 1.
TEST(Rigscan, AClosedStandardOutputIsAnError) {
    rgtest::TempDir dir;
    rgtest::ScopedEnv env({{"RIGSCAN_TOOL", std::nullopt}, {"RIGSCAN_HELPER", std::nullopt},
                           {"RIGSCAN_REPORTER_PATH", gatherFolder()}});
    const std::string errPath = dir.path() + "/err";
    // The XML, and the plain text, which is written a section at a time.
    for (std::vector<std::string> arguments : {std::vector<std::string>{kTool, "-xml", "RGGatherControlDataType"},
                                               std::vector<std::string>{kTool, "RGGatherControlDataType"}}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, 1);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << arguments[1];
        const std::string err = rgtest::readWholeFile(errPath);
        EXPECT_TRUE(err.starts_with("rigscan: standard output: ")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// The exit status is 1 when no data type asked for gave a record, with one
// line for each on standard error. Items count, even beside a failure; so
// does the bare record of a data type that no reporter provides.
TEST(Rigscan, TheExitStatusSaysWhetherAnyDataTypeGaveARecord) {
    const std::string tools = rgtest::fixtureFolder("tools") + "/";
    struct Case {
        Lines arguments;
        Environment environment;
        Lines failures;  // the lines on standard error, after "rigscan: "; status 1 when there are any
    } cases[] = {
        {{"-xml", "RGGatherFailDataType"}, {},
         {"RGGatherFailDataType gave no record: its reporter failed: RGTestException: the reporter failed on purpose"}},
        {{"-json", "-detailLevel", "mini", "RGGatherCrashDataType", "RGGatherFailDataType"}, {},
         {"RGGatherCrashDataType gave no record: its report tool ended with status 139",
          "RGGatherFailDataType gave no record: its reporter failed: RGTestException: the reporter failed on purpose"}},
        {{"-xml", "RGGatherControlDataType"}, {{"RIGSCAN_TOOL", tools + "garbage.sh"}},
         {"RGGatherControlDataType gave no record: its report tool gave no usable output"}},
        {{"-xml", "RGGatherControlDataType"}, {{"RIGSCAN_TOOL", tools + "missing.sh"}},
         {"RGGatherControlDataType gave no record: its report tool did not run"}},
        // A failure beside a record: status 0.
        {{"-xml", "RGGatherFailDataType", "RGGatherControlDataType"}, {}, {}},
        // Items beside the failure of a later reporter of the data type.
        {{"-xml", "RGGatherThrowDataType"}, {}, {}},
        // A data type that no reporter provides is no name a user may give
        // (a usage error); the library's run of it gives the bare record.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandLine(c.arguments));
        ToolRun run = runTool(c.arguments, c.environment);
        EXPECT_EQ(run.status, c.failures.empty() ? 0 : 1) << run.err;
        Lines failures;
        for (const std::string& line : linesOf(run.err))
            if (line.find(" gave no record: ") != std::string::npos) failures.push_back(line.substr(9));
        EXPECT_EQ(failures, c.failures) << run.err;
        EXPECT_FALSE(run.out.empty());  // the records are printed all the same
    }
    // The library's own run prints its failure record and exits 0, since the
    // library reads no output after another status.
    ToolRun helper = runTool({"-xml", "RGGatherFailDataType", "-detailLevel", "full"}, {{"RIGSCAN_HELPER", "1"}});
    EXPECT_EQ(helper.status, 0) << helper.err;
    ASSERT_EQ(helper.records.size(), 1u);
    EXPECT_TRUE(helper.records.at(0).contains(keys::kExceptionDescription));
}

// After an install to any prefix, the installed rigscan finds the library,
// its package and the reporters under that prefix, and runs itself as the
// report tool, with no variable set.
TEST(Rigscan, AnInstalledToolWorksWithNoSetting) {
    RG_REQUIRE_PEER("cmake");
    // Root loads reporters only from folders that no other user can change.
    if (geteuid() == 0)
        if (std::optional<std::string> why = rgtest::untrustedScratch())
            GTEST_SKIP() << "the build tree is no trusted place: " << *why;
    rgtest::TempDir prefix(rgtest::trustedScratchBase()), data;
    rgtest::CommandResult install = rgtest::runCommand({"cmake", "--install", RG_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.status, 0) << install.out;
    std::string libraryDir, tool;
    for (const auto& entry : fs::recursive_directory_iterator(prefix.path())) {
        if (entry.path().filename() == "librgsupport.so.0") libraryDir = entry.path().parent_path().string();
        if (entry.path().filename() == "rigscan" && entry.is_regular_file()) tool = entry.path().string();
    }
    ASSERT_FALSE(libraryDir.empty());
    ASSERT_FALSE(tool.empty());
    const std::string reporters = libraryDir + "/rigscan/reporters";
    fs::create_directories(reporters);
    for (const char* name : {"GatherRecoverA", "GatherRecoverB", "GatherLevels"})
        fs::copy(gatherFolder() + "/" + name + ".rgreporter", reporters + "/" + name + ".rgreporter",
                 fs::copy_options::recursive);

    Environment none = {{"RIGSCAN_REPORTER_PATH", std::nullopt}, {"LD_LIBRARY_PATH", std::nullopt},
                        {"XDG_DATA_HOME", data.path()}};
    ToolRun one = runTool({"-xml", "RGGatherRecoverDataType", "-detailLevel", "full"}, none, tool);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(one.records.size(), 1u) << one.out;
    EXPECT_EQ(firstItem(one.records.at(0)).get("package").stringValue(), "org.rgsupport.gather.recover-b");

    ToolRun two = runTool({"-xml", "RGGatherRecoverDataType", "RGGatherLevelsDataType"}, none, tool);
    ASSERT_EQ(two.status, 0) << two.err;
    ASSERT_EQ(two.records.size(), 2u) << two.out;
    for (const PlistValue& record : two.records.elements()) {
        EXPECT_TRUE(record.contains(keys::kResponseTime));
        EXPECT_EQ(record.get(keys::kCommandLineArguments).at(0).stringValue(), tool);  // itself as the report tool
        EXPECT_EQ(record.get(keys::kItems).size(), 1u);
    }
    // The fixture packages beside the installed reporters that ship with it.
    const std::string listed = runTool({"-list"}, none, tool).out;
    for (const char* dataType : {"RGGatherRecoverDataType", "RGGatherLevelsDataType", "RGSoftwareDataType"})
        EXPECT_NE(listed.find(dataType), std::string::npos) << dataType << " not in:\n" << listed;
}
