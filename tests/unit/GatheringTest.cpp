// Report gathering: the report tool run (stand-in tools and the real rigscan
// of the build tree), its failures and timeout, the asynchronous requests
// on the main queue, the reporters run in this process, and the copy,
// filter and cache of gathered records. Tests that build the catalogue run
// in a process of their own (IsolatedTest.h).
#include <RGSupport/ChildProcess.h>
#include <RGSupport/CrashAnnotation.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportToolSeam.h>
#include <RGSupport/WorkQueue.h>

#include "FixturePackages.h"
#include "IsolatedTest.h"
#include "ProcessProbe.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;
namespace keys = rg::keys;
namespace queues = rg::queues;
using rg::PlistValue;
using rg::RGDocument;
using Keys = std::set<std::string>;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// The script in RIGSCAN_TOOL decides what comes back, so this name matters just as the argument
// passed on, the expected "_dataType" and the key in the report cache.
const std::string kStandIn = "RGStandInDataType";

std::string gatherFolder() { return rgtest::fixtureFolder("gather"); }
std::string partialFolder() { return rgtest::fixtureFolder("partial"); }
std::string standIn(const std::string& script) { return rgtest::fixtureFolder("tools") + "/" + script; }
std::string packagePath(const std::string& name) { return gatherFolder() + "/" + name + ".rgreporter"; }
std::string buildTool() { return std::string(RG_BIN_DIR) + "/rigscan"; }
// The tool and its arguments as the log lines show them.
std::string run(const std::string& tool, const std::string& dataType) {
    return tool + " -xml " + dataType + " -detailLevel full";
}

// Comparing sets ignores the order of the entries but still demands an exact match, so an
// unexpected extra key fails a test just as a missing one does.
Keys keysOf(const PlistValue& dictionary) {
    Keys keys;
    for (const rg::PlistDictEntry& entry : dictionary.entries()) keys.insert(entry.key);
    return keys;
}

PlistValue dictionaryWith(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistValue d = PlistValue::dictionary();
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
}

// The caller must know that the record holds at least one item; nothing is checked here. Tests
// that expect a record without items look at contains(keys::kItems) instead.
PlistValue firstItem(const PlistValue& record) { return record.get(keys::kItems).at(0); }

// The packages whose items a record holds, in order.
Lines itemPackages(const PlistValue& record) {
    Lines packages;
    for (const PlistValue& item : record.get(keys::kItems).elements())
        packages.emplace_back(item.get("package").stringValue());
    return packages;
}

// Drains the main queue until done holds (checked at least every 10 ms), for up to 30 s.
bool drainUntil(const std::function<bool()>& done) {
    // The deadline is fixed once, before the loop, so the 30 s cover the whole wait and not each
    // turn of the queue.
    const auto deadline = queues::Clock::now() + 30s;
    // The condition is tested before the queue runs, so a condition that already holds returns
    // true without running a single task.
    while (!done()) {
        if (queues::Clock::now() >= deadline) return false;
        // Each turn is cut to 10 ms, or to what is left before the deadline, so that control
        // returns here to test the condition and the time again even when no task arrives.
        queues::runMainQueueUntil(done, std::min(deadline, queues::Clock::now() + 10ms));
    }
    return true;
}

double secondsSince(queues::Clock::time_point start) {
    return std::chrono::duration<double>(queues::Clock::now() - start).count();
}

// Replaces the report tool run for one test.
class ScopedToolRun {
public:
    // Installing the new run hands back the one it replaces, which is kept for the destructor.
    // Nested replacements therefore undo correctly as long as they end in reverse order, which
    // scoping ensures.
    explicit ScopedToolRun(rg::ReportToolRun run) : previous_(rg::setReportToolRun(std::move(run))) {}
    ~ScopedToolRun() { rg::setReportToolRun(std::move(previous_)); }

private:
    rg::ReportToolRun previous_;
};

// A date that no property list can hold (far beyond the year 9999).
PlistValue uncopyableRecord() { return dictionaryWith({{"when", PlistValue::date(1e15)}}); }

}  // namespace

TEST(ReportTool, OutputsAndFailuresOfTheToolRun) {
    if (!rgtest::runIsolated({gatherFolder()})) return;
    const std::string garbageError =
        rg::parsePlist("this is not a property list\n", rg::kPlistFormsDocument).error;
    ASSERT_FALSE(garbageError.empty());
    const std::string missing = standIn("missing.sh");
    struct Case {
        std::string tool;
        std::optional<std::string> timeout;
        Keys keys;
        std::optional<int> status;
        Lines logs;  // "{run}" stands for the tool and its four arguments
        double maxSeconds;
    } cases[] = {
        {standIn("two-records.sh"), {}, {"_dataType", "which", "_items", "_RGResponseTime"}, {}, {}, 10},
        {standIn("two-records.sh"), "soon", {"_dataType", "which", "_items", "_RGResponseTime"}, {},
         {"Ignoring RIGSCAN_TOOL_TIMEOUT 'soon': not a positive number of seconds"}, 10},
        {standIn("empty-array.sh"), {}, {"_dataType", "_RGEmptyReason", "_RGResponseTime"}, {},
         {"Failed to parse plist output from '{run}', error: (null)"}, 10},
        {standIn("garbage.sh"), {}, {"_dataType", "_RGEmptyReason", "_RGResponseTime"}, {},
         {"Failed to parse plist output from '{run}', error: " + garbageError}, 10},
        {standIn("dictionary-root.sh"), {}, {"_dataType", "_RGEmptyReason"}, {},
         {"Failed to gather report from '{run}', exception: the root of the output is a dictionary, not an array"},
         10},
        {standIn("last-string.sh"), {}, {"_dataType", "_RGEmptyReason"}, {},
         {"Failed to gather report from '{run}', exception: the last element of the output is a string, not a "
          "dictionary"},
         10},
        {standIn("status-3.sh"), {}, {"_dataType", "_RGEmptyReason", "_RGTerminationStatus", "_RGResponseTime"}, 3,
         {"Non-zero termination status from '{run}', termination status: 3"}, 10},
        {missing, {}, {"_dataType", "_RGEmptyReason"}, {},
         {"Failed to gather report from '{run}', exception: cannot launch " + missing + ": No such file or directory"},
         10},
        // Ended by the termination request after the timeout...
        {standIn("hang.sh"), "0.3", {"_dataType", "_RGEmptyReason", "_RGTimeout", "_RGTerminationStatus", "_RGResponseTime"},
         143,
         {"Terminating '{run}' because it did not respond.",
          "Non-zero termination status from '{run}', termination status: 143"},
         1.3},
        // ...or, when it ignores that, by the group kill after the grace period (as long as the timeout here).
        {standIn("ignore-term.sh"), "0.3",
         {"_dataType", "_RGEmptyReason", "_RGTimeout", "_RGTerminationStatus", "_RGResponseTime"}, 137,
         {"Terminating '{run}' because it did not respond.",
          "Non-zero termination status from '{run}', termination status: 137"},
         1.6},
        // Ended at once, but what it started holds the pipe: killed after the grace, and the record kept.
        {standIn("grandchild.sh"), {}, {"_dataType", "grandchild", "_RGResponseTime"}, {},
         {"Killing what '{run}' left running: it ended, but its output stayed open"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        rgtest::ScopedEnv env({{"RIGSCAN_TOOL", c.tool}, {"RIGSCAN_TOOL_TIMEOUT", c.timeout}});
        auto document = RGDocument::create();
        rgtest::LogCatcher log;
        const auto start = queues::Clock::now();
        PlistValue record = document->reportForDataType(kStandIn);
        EXPECT_LT(secondsSince(start), c.maxSeconds);
        ASSERT_TRUE(record.isDictionary());
        EXPECT_EQ(keysOf(record), c.keys);
        EXPECT_EQ(record.get(keys::kDataType).stringValue(), kStandIn);
        if (c.keys.count("_RGResponseTime")) {
            EXPECT_TRUE(record.get(keys::kResponseTime).isReal());
        }
        if (c.status) {
            EXPECT_EQ(record.get(keys::kTerminationStatus), PlistValue::integer(*c.status));
        }
        // Why the record is empty: stopped by the timeout, ended with a status, or no usable output.
        if (c.keys.count("_RGEmptyReason")) {
            const char* reason = c.keys.count("_RGTimeout") ? "timedOut" : c.status ? "crashed" : "failed";
            EXPECT_EQ(record.get(keys::kEmptyReason), PlistValue::string(reason));
        }
        if (c.keys.count("_RGTimeout")) {
            EXPECT_EQ(record.get(keys::kTimeout), PlistValue::real(0.3));
        }
        Lines expected;
        for (std::string line : c.logs) {
            for (std::size_t at; (at = line.find("{run}")) != std::string::npos;)
                line.replace(at, 5, run(c.tool, kStandIn));
            expected.push_back(line);
        }
        EXPECT_EQ(log.lines, expected);
        EXPECT_TRUE(document->reportCache().get(kStandIn).sameObject(record));
        if (PlistValue grandchild = record.get("grandchild")) {
            EXPECT_TRUE(rgtest::processEnds(static_cast<pid_t>(grandchild.integerValue())));
        }
    }
    // Of two records the last one counts.
    rgtest::ScopedEnv env({{"RIGSCAN_TOOL", standIn("two-records.sh")}});
    EXPECT_EQ(RGDocument::create()->reportForDataType(kStandIn).get("which").stringValue(), "second");
}

// Root runs only a report tool that no other user could have changed, and
// runs the file it checked: a copy of a good stand-in in a folder given to
// another user, or behind a link, is refused; a trusted copy runs.
TEST(ReportTool, RootRunsOnlyAToolNoOtherUserCouldChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (std::optional<std::string> why = rgtest::untrustedScratch())
        GTEST_SKIP() << "the build tree is no trusted place: " << *why;
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir scratch(rgtest::trustedScratchBase());
    auto copyTo = [&](const std::string& folder) {
        fs::create_directories(folder);
        const std::string tool = folder + "/tool.sh";
        fs::copy_file(standIn("two-records.sh"), tool);
        fs::permissions(tool, fs::perms(0755));
        return tool;
    };
    const std::string trusted = copyTo(scratch.path() + "/trusted");
    const std::string given = copyTo(scratch.path() + "/given");
    ASSERT_EQ(::chown((scratch.path() + "/given").c_str(), 65534, 65534), 0);
    const std::string linked = scratch.path() + "/trusted/link.sh";
    fs::create_symlink(trusted, linked);
    const struct {
        std::string tool, refusal;  // no refusal: it runs
    } cases[] = {
        {trusted, ""},
        {given, scratch.path() + "/given: not owned by root"},
        {linked, linked + ": is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        rgtest::ScopedEnv env({{"RIGSCAN_TOOL", c.tool}});
        rgtest::LogCatcher log;
        PlistValue record = RGDocument::create()->reportForDataType(kStandIn);
        if (c.refusal.empty()) {
            EXPECT_EQ(record.get("which").stringValue(), "second");
            EXPECT_EQ(log.lines, Lines{});
        } else {
            EXPECT_FALSE(record.contains("which"));
            EXPECT_EQ(log.lines, (Lines{"Failed to gather report from '" + run(c.tool, kStandIn) +
                                        "', exception: cannot launch " + c.tool + ": " + c.refusal}));
        }
    }
}

TEST(ReportTool, RunsWithExactlyFourArgumentsAndTheHelperSetting) {
    if (!rgtest::runIsolated({})) return;
    // RIGSCAN_HELPER is removed first, so that the "1" seen by the child must come from the
    // request, and the null found here afterwards shows that the setting did not leak into this
    // process.
    rgtest::ScopedEnv env({{"RIGSCAN_TOOL", standIn("arguments.sh")}, {"RIGSCAN_HELPER", std::nullopt}});
    auto document = RGDocument::create();
    PlistValue record = document->reportForDataType("-RGOddDataType");
    // Comparing whole arrays pins the number and the order of the arguments, so an added or
    // swapped one fails as well.
    PlistValue expected = PlistValue::array();
    for (const char* argument : {"-xml", "-RGOddDataType", "-detailLevel", "full"})
        expected.append(PlistValue::string(argument));
    EXPECT_EQ(record.get("arguments"), expected);
    EXPECT_EQ(record.get("helper").stringValue(), "1");  // set for the child only
    EXPECT_EQ(std::getenv("RIGSCAN_HELPER"), nullptr);
}

// In a process named rigscan only the tool's run for a document
// (RIGSCAN_HELPER=1) runs the reporters in-process; any other run of it
// goes through the tool, so that a reporter cannot take the tool down.
TEST(ReportTool, InTheToolOnlyItsRunForADocumentGathersInProcess) {
    if (!rgtest::runIsolated({gatherFolder()})) return;
    ASSERT_EQ(::prctl(PR_SET_NAME, "rigscan"), 0);
    ASSERT_EQ(rg::currentProcessName(), "rigscan");
    for (const std::optional<std::string>& helper : {std::optional<std::string>(), std::optional<std::string>("0"),
                                                     std::optional<std::string>("1")}) {
        SCOPED_TRACE(helper.value_or("unset"));
        rgtest::ScopedEnv env({{"RIGSCAN_TOOL", standIn("arguments.sh")}, {"RIGSCAN_HELPER", helper}});
        PlistValue record = RGDocument::create()->reportForDataType("RGGatherControlDataType");
        const bool inProcess = helper == "1";
        EXPECT_EQ(record.contains("arguments"), !inProcess);
        EXPECT_EQ(record.contains(keys::kItems), inProcess);
    }
}

TEST(ReportTool, AMissingToolSchedulesNoTimeoutCheck) {
    if (!rgtest::runIsolated({})) return;
    ASSERT_EQ(queues::pendingDelayedTasks(), 0u);
    {
        rgtest::ScopedEnv env({{"RIGSCAN_TOOL", standIn("missing.sh")}});
        rgtest::LogCatcher log;
        RGDocument::create()->reportForDataType(kStandIn);
        EXPECT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(queues::pendingDelayedTasks(), 0u);
    }
    // A launched tool's timeout is kept by the thread that waits for it:
    // nothing is left pending after the run either.
    rgtest::ScopedEnv env({{"RIGSCAN_TOOL", standIn("two-records.sh")}});
    EXPECT_TRUE(RGDocument::create()->reportForDataType(kStandIn).contains(keys::kItems));
    EXPECT_EQ(queues::pendingDelayedTasks(), 0u);
}

// The build tree's rigscan is the report tool without any setting; its
// records arrive complete, unfiltered, and are filtered here.
TEST(ReportTool, TheBuildTreeToolGathersForThisDocument) {
    // Each row sets the level of the document, requests one data type from the real tool and hands
    // the record to the row's own check. The tool runs at the full level in each case, so the
    // differences between levels come from the filter in this process.
    if (!rgtest::runIsolated({gatherFolder()})) return;
    rgtest::ScopedEnv env({{"RIGSCAN_TOOL", std::nullopt}, {"RIGSCAN_TOOL_TIMEOUT", std::nullopt}});
    const std::string tool = buildTool();
    struct Case {
        std::string dataType;
        std::int32_t level;
        // The checks must return void because a failing ASSERT returns from the function around
        // it. In a lambda it leaves just that check, and the loop still compares the log lines.
        std::function<void(const PlistValue&)> check;
        Lines logs;
    } cases[] = {
        {"RGGatherRecoverDataType", 1,
         [&](const PlistValue& record) {
             PlistValue arguments = record.get(keys::kCommandLineArguments);
             // The arguments are those of the tool's process: its path, then the four that were
             // passed. The data type is therefore at index 2, behind "-xml" at index 1.
             ASSERT_EQ(arguments.size(), 5u);
             EXPECT_EQ(arguments.at(0).stringValue(), tool);
             EXPECT_EQ(arguments.at(2).stringValue(), "RGGatherRecoverDataType");
             EXPECT_TRUE(record.get(keys::kResponseTime).isReal());
             EXPECT_EQ(itemPackages(record), Lines{"org.rgsupport.gather.recover-b"});
             EXPECT_EQ(record.get(keys::kParentDataType).stringValue(), keys::kRootDataType);
             EXPECT_FALSE(record.contains(keys::kTerminationStatus));
         },
         {}},
        // A property that only lower levels show reaches a basic document...
        {"RGGatherLevelsDataType", 0,
         [](const PlistValue& record) {
             PlistValue item = firstItem(record);
             EXPECT_EQ(item.get("legacy_name").stringValue(), "up to basic");
             EXPECT_TRUE(item.contains("always"));
             EXPECT_FALSE(item.contains("full_only"));
             EXPECT_TRUE(record.get(keys::kProperties).contains("legacy_name"));
             EXPECT_FALSE(record.get(keys::kProperties).contains("full_only"));
             EXPECT_EQ(record.get(keys::kParentDataType).stringValue(), "RGGatherThrowDataType");  // its own
         },
         {}},
        // ...and not a full one.
        {"RGGatherLevelsDataType", 1,
         [](const PlistValue& record) {
             EXPECT_FALSE(firstItem(record).contains("legacy_name"));
             EXPECT_TRUE(firstItem(record).contains("full_only"));
         },
         {}},
        // A control character becomes "?" on the way, and the record keeps its data type.
        {"RGGatherControlDataType", 1,
         [](const PlistValue& record) {
             EXPECT_EQ(firstItem(record).get("control").stringValue(), "a?b");
             EXPECT_EQ(record.get(keys::kDataType).stringValue(), "RGGatherControlDataType");
             EXPECT_FALSE(record.contains(keys::kTerminationStatus));
         },
         {}},
        // A reporter that crashes takes only the tool down.
        {"RGGatherCrashDataType", 1,
         [](const PlistValue& record) {
             // 139 is 128 + 11, the status for an end by SIGSEGV. No items arrive because the
             // record is assembled in the process that died; this process goes on with the
             // request's status alone.
             EXPECT_EQ(record.get(keys::kTerminationStatus), PlistValue::integer(139));
             EXPECT_FALSE(record.contains(keys::kItems));
         },
         {"Non-zero termination status from '" + run(tool, "RGGatherCrashDataType") + "', termination status: 139"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataType + " at " + std::to_string(c.level));
        auto document = RGDocument::create();
        // The level is set before the request, since the record is filtered when it is stored and
        // a later change would empty the cache.
        document->setDetailLevel(c.level);
        rgtest::LogCatcher log;
        PlistValue record = document->reportForDataType(c.dataType);
        ASSERT_TRUE(record.isDictionary());
        c.check(record);
        EXPECT_EQ(log.lines, c.logs);
    }
}

// Starts four slow requests, drops the last strong reference to the document and then drains the
// main queue. Each callback notes what it sees at that moment: its thread, its context, and
// whether the document still lives and already holds the record.
TEST(ReportTool, AsynchronousRequestsRunInParallelAndCallBackOnTheDrainingThread) {
    if (!rgtest::runIsolated({})) return;
    rgtest::ScopedEnv env({{"RIGSCAN_TOOL", standIn("slow-record.sh")}});
    // The thread count belongs to the whole process, so it is put back after the drain. Four
    // threads allow one for each request.
    const std::size_t savedThreads = queues::globalQueueThreads();
    queues::setGlobalQueueThreads(4);
    struct Call {
        std::string dataType;
        std::thread::id thread;
        std::shared_ptr<void> context;
        bool alive = false, cached = false;
    };
    // No lock guards this list: the callbacks are expected on the thread that drains the main
    // queue, which is also the one that reads it.
    std::vector<Call> calls;
    const Lines types = {"RGSlowADataType", "RGSlowBDataType", "RGSlowCDataType", "RGSlowDDataType"};
    std::vector<std::shared_ptr<void>> contexts;
    auto document = RGDocument::create();
    // The callbacks capture this weak reference; a strong one would keep the document alive by
    // itself and prove nothing about the requests holding it.
    std::weak_ptr<RGDocument> weak = document;
    const auto start = queues::Clock::now();
    for (const std::string& type : types) {
        // The value 7 has no meaning; the pointer is compared later to show that the same context
        // object comes back.
        contexts.push_back(std::make_shared<int>(7));
        document->reportForDataType(type, contexts.back(), [&calls, weak](const std::string& dataType,
                                                                          const std::shared_ptr<void>& context) {
            auto held = weak.lock();
            calls.push_back({dataType, std::this_thread::get_id(), context, held != nullptr,
                             held && held->reportCache().contains(dataType)});
        });
    }
    EXPECT_TRUE(calls.empty());  // nothing before the main queue runs
    document.reset();             // the requests hold the document
    ASSERT_TRUE(drainUntil([&] { return calls.size() == types.size(); }));
    // Four requests of about 0.4 s add up to 1.6 s in sequence. Side by side they take little more
    // than 0.4 s, so 1.4 s tells the two apart and leaves room for a loaded machine.
    EXPECT_LT(secondsSince(start), 1.4);  // one after another they would take 1.6 s
    queues::setGlobalQueueThreads(savedThreads);
    for (const Call& call : calls) {
        SCOPED_TRACE(call.dataType);
        EXPECT_EQ(call.thread, std::this_thread::get_id());
        EXPECT_TRUE(call.alive);
        EXPECT_TRUE(call.cached);
        // The requests may finish in any order, so the matching context is looked up by data type.
        // An unknown type yields types.size(), which the assertion below stops before it is used
        // as an index.
        std::size_t index = std::find(types.begin(), types.end(), call.dataType) - types.begin();
        ASSERT_LT(index, types.size());
        EXPECT_EQ(call.context.get(), contexts[index].get());  // handed back unchanged
    }
    EXPECT_TRUE(weak.expired());  // released once the last callback ran

    // A cached record: the callback runs at once, before the request returns.
    auto again = RGDocument::create();
    // Storing a record directly fills the cache without a tool run. The queue is not drained
    // between the request and the check, so a callback that was merely queued would fail the test.
    again->_setReport(dictionaryWith({{"which", PlistValue::string("cached")}}), "RGCachedDataType");
    bool called = false;
    again->reportForDataType("RGCachedDataType", nullptr,
                             [&](const std::string&, const std::shared_ptr<void>&) { called = true; });
    EXPECT_TRUE(called);
}

// A missing data type or callback must raise an exception and write a log line before anything is
// scheduled. The synchronous form differs: without a data type it returns null and raises nothing.
TEST(ReportTool, AsynchronousRequestsAssertTheirParameters) {
    auto document = RGDocument::create();
    // This test shares its process with others, which may have left tasks pending, so the count is
    // compared with this starting value and not with zero.
    const std::size_t pending = queues::pendingDelayedTasks();
    // Turns the outcome into text. A request that is wrongly accepted gives "no exception", which
    // shows up in the comparison instead of passing unnoticed.
    auto reasonOf = [&](std::optional<std::string_view> dataType, RGDocument::CompletionBlock block) {
        try {
            document->reportForDataType(dataType, nullptr, std::move(block));
        } catch (const rg::RGException& e) {
            return e.reason();
        }
        return std::string("no exception");
    };
    rgtest::LogCatcher log;
    auto ignore = [](const std::string&, const std::shared_ptr<void>&) {};
    EXPECT_EQ(reasonOf(std::nullopt, ignore), "Invalid parameter not satisfying: dataType");
    EXPECT_EQ(reasonOf(std::string_view("RGAnyDataType"), nullptr),
              "Invalid parameter not satisfying: completionBlock");
    const std::string assertion = "Assertion failure in RGDocument reportForDataType: ";
    EXPECT_EQ(log.lines, (Lines{assertion + "Invalid parameter not satisfying: dataType",
                                assertion + "Invalid parameter not satisfying: completionBlock"}));
    // Nothing started.
    std::this_thread::sleep_for(50ms);
    // The short sleep before this gives a request that was started by mistake time to reach the
    // main queue, where it would be counted here.
    EXPECT_EQ(queues::drainMainQueue(), 0u);
    EXPECT_EQ(queues::pendingDelayedTasks(), pending);
    EXPECT_TRUE(document->reportCache().empty());
    EXPECT_FALSE(document->reportForDataType(std::nullopt));
}

TEST(ReportTool, ARecordThatCannotBeCopiedIsNotCachedButStillCallsBack) {
    if (!rgtest::runIsolated({})) return;
    // The bad data type gets a record whose date makes the copy fail; others get an empty
    // dictionary, which copies well and gains its "_dataType" when it is stored.
    ScopedToolRun tool([](std::string_view dataType) {
        return dataType == "RGBadDataType" ? uncopyableRecord() : PlistValue::dictionary();
    });
    auto document = RGDocument::create();
    EXPECT_FALSE(document->reportForDataType(std::string_view("RGBadDataType")));
    EXPECT_FALSE(document->reportCache().contains("RGBadDataType"));
    // The good type comes first and the bad one second, so a single entry in the result shows that
    // a failed record leaves no null placeholder in the list.
    PlistValue reports = document->reportsForDataTypes({"RGGoodDataType", "RGBadDataType"});
    ASSERT_EQ(reports.size(), 1u);  // left out
    EXPECT_EQ(reports.at(0).get(keys::kDataType).stringValue(), "RGGoodDataType");

    // Both flags start at the value that would fail the test, so the checks pass just when the
    // callback has run and has looked into the cache itself.
    bool called = false, cached = true;
    document->reportForDataType("RGBadDataType", nullptr,
                                [&](const std::string& dataType, const std::shared_ptr<void>&) {
                                    called = true;
                                    cached = document->reportCache().contains(dataType);
                                });
    ASSERT_TRUE(drainUntil([&] { return called; }));
    EXPECT_FALSE(cached);
    EXPECT_EQ(keysOf(document->reportCache()), Keys{"RGGoodDataType"});  // unchanged
}

TEST(InProcessGathering, ReportersOfADataTypeRunOneAfterAnother) {
    if (!rgtest::runIsolated({gatherFolder(), partialFolder()})) return;
    const std::string failure = "RGTestException: the reporter failed on purpose";
    const std::string reporterLog = "Exception while calling [GatherReporter updateDictionary:]\n" + failure;
    const std::string constructorFailure = "RGTestException: the constructor failed on purpose";
    struct Case {
        std::string dataType;
        std::optional<Lines> items;  // nullopt: no "_items"
        std::optional<std::string> exception;
        Lines logs;
    } cases[] = {
        // A reporter that fails keeps the items of the one before it...
        {"RGGatherThrowDataType", Lines{"org.rgsupport.gather.throw-a"}, failure, {reporterLog}},
        // ...and, when it is the first, the next one starts new items.
        {"RGGatherRecoverDataType", Lines{"org.rgsupport.gather.recover-b"}, failure, {reporterLog}},
        // A constructor that throws costs only its own package.
        {"RGGatherCtorDataType", Lines{"org.rgsupport.gather.ctor-a", "org.rgsupport.gather.ctor-c"},
         constructorFailure, {"Exception while calling [GatherReporter updateDictionary:]\n" + constructorFailure}},
        // A manifest without a version still reports.
        {"RGGatherNoVersionDataType", Lines{"org.rgsupport.gather.no-version"}, std::nullopt, {}},
        // Packages that cannot report are skipped; the rest still run.
        {"RGGatherSkipDataType", Lines{"org.rgsupport.gather.skip-c"},
         "Class NotAReporter in " + packagePath("GatherSkipB") + " is not a reporter",
         {"Error loading " + packagePath("GatherSkipA") + ": class MissingReporter not found in " +
              packagePath("GatherSkipA"),
          "Class NotAReporter in " + packagePath("GatherSkipB") + " is not a reporter class"}},
    };
    PlistValue arguments = PlistValue::array();
    for (const std::string& argument : rg::currentProcessArguments()) arguments.append(PlistValue::string(argument));
    auto document = RGDocument::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataType);
        rgtest::LogCatcher log;
        PlistValue record = document->_reportFromBundlesForDataType(c.dataType);
        EXPECT_EQ(record.get(keys::kCommandLineArguments), arguments);
        EXPECT_TRUE(record.get(keys::kCompletionInterval).isReal());
        EXPECT_EQ(record.contains(keys::kItems), c.items.has_value());
        if (c.items) {  // braces for the macros below
            EXPECT_EQ(itemPackages(record), *c.items);
            // The crash annotation named the data type while the reporter ran, and is clear now.
            EXPECT_EQ(firstItem(record).get("annotation").stringValue(), c.dataType);
        }
        EXPECT_EQ(record.get(keys::kExceptionDescription).stringValue(), c.exception.value_or(""));
        EXPECT_EQ(log.lines, c.logs);
        EXPECT_EQ(rg::crashAnnotationMessage(), std::nullopt);
    }
    // The version that a manifest does not tell is empty; the others are there.
    EXPECT_EQ(document->_reportFromBundlesForDataType("RGGatherNoVersionDataType").get(keys::kVersionInfo),
              dictionaryWith({{"org.rgsupport.gather.no-version", PlistValue::string("")}}));
    EXPECT_EQ(keysOf(document->_reportFromBundlesForDataType("RGGatherCtorDataType").get(keys::kVersionInfo)),
              (Keys{"org.rgsupport.gather.ctor-a", "org.rgsupport.gather.ctor-c"}));
    // No package: the arguments alone.
    EXPECT_EQ(keysOf(document->_reportFromBundlesForDataType("RGNoPackageDataType")), Keys{"_RGCommandLineArguments"});
}

// Feeds one prepared record through the document again and again and follows it through copy,
// filter, completion and cache, with the run counter telling a cached answer from a new gathering.
TEST(SetReport, CopiesFiltersCompletesAndCaches) {
    if (!rgtest::runIsolated({gatherFolder()})) return;
    PlistValue item = dictionaryWith({{"legacy_name", PlistValue::string("old")},
                                      {"full_only", PlistValue::string("detail")},
                                      {"always", PlistValue::string("kept")}});
    PlistValue items = PlistValue::array();
    items.append(item);
    // "legacy_name" is shown up to level 0 and "full_only" from level 1, while "always" has no
    // definition and passes at both. Level 0 thus keeps "legacy_name" and "always", level 1 keeps
    // "full_only" and "always".
    PlistValue definitions =
        dictionaryWith({{"legacy_name", dictionaryWith({{"_maxDetailLevel", PlistValue::integer(0)}})},
                        {"full_only", dictionaryWith({{"_detailLevel", PlistValue::integer(1)}})}});
    PlistValue gathered = dictionaryWith({{keys::kItems, items}, {keys::kProperties, definitions}});
    // The same object is returned by each tool run. Being frozen, it cannot be what the mutability
    // checks below see, so those containers must belong to a copy.
    gathered.freeze();
    int runs = 0;
    ScopedToolRun tool([&](std::string_view) {
        ++runs;
        return gathered;
    });

    auto document = RGDocument::create();
    document->setDetailLevel(0);
    PlistValue cached = document->reportForDataType(std::string_view("RGGatherThrowDataType"));
    ASSERT_TRUE(cached.isDictionary());
    EXPECT_EQ(keysOf(firstItem(cached)), (Keys{"legacy_name", "always"}));
    EXPECT_EQ(keysOf(cached.get(keys::kProperties)), Keys{"legacy_name"});
    EXPECT_EQ(cached.get(keys::kDataType).stringValue(), "RGGatherThrowDataType");
    EXPECT_EQ(cached.get(keys::kParentDataType).stringValue(), keys::kRootDataType);  // catalogued, top level
    // A deep copy with mutable containers; the gathered record is untouched.
    EXPECT_TRUE(cached.isMutable() && cached.get(keys::kItems).isMutable() && firstItem(cached).isMutable());
    EXPECT_FALSE(firstItem(cached).sameObject(item));
    // The filter took "full_only" out of the copy; the source still has its three properties.
    // Without that, the request at level 1 further down could not bring the property back.
    EXPECT_EQ(keysOf(item).size(), 3u);
    EXPECT_TRUE(document->reportCache().get("RGGatherThrowDataType").sameObject(cached));

    // Cached: no second gathering until the record is refreshed.
    EXPECT_TRUE(document->reportForDataType(std::string_view("RGGatherThrowDataType")).sameObject(cached));
    EXPECT_EQ(runs, 1);
    // Refreshing drops the cached record; the request after it is what fills the cache again,
    // which brings the count to 2.
    document->refreshReportForDataType("RGGatherThrowDataType");
    EXPECT_FALSE(document->reportCache().contains("RGGatherThrowDataType"));
    document->reportForDataType(std::string_view("RGGatherThrowDataType"));
    EXPECT_EQ(runs, 2);
    // A new level empties the cache; the next request filters at that level.
    document->setDetailLevel(1);
    EXPECT_TRUE(document->reportCache().empty());
    PlistValue full = document->reportForDataType(std::string_view("RGGatherThrowDataType"));
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(keysOf(firstItem(full)), (Keys{"full_only", "always"}));

    // An uncatalogued data type gets no parent; a parent of the record's own stays.
    EXPECT_EQ(keysOf(document->_setReport(PlistValue::dictionary(), "RGNotCataloguedDataType")), Keys{"_dataType"});
    PlistValue own = document->_setReport(
        dictionaryWith({{keys::kParentDataType, PlistValue::string("RGSomeDataType")}}), "RGGatherThrowDataType");
    EXPECT_EQ(own.get(keys::kParentDataType).stringValue(), "RGSomeDataType");

    // What cannot be copied is not cached and leaves the cache as it was.
    EXPECT_FALSE(document->_setReport(uncopyableRecord(), "RGGatherThrowDataType"));
    EXPECT_FALSE(document->_setReport(PlistValue(), "RGGatherThrowDataType"));
    // Two failed attempts, one with a record that cannot be copied and one with null, must not
    // evict the earlier record: the cache still holds the same object.
    EXPECT_TRUE(document->reportCache().get("RGGatherThrowDataType").sameObject(own));
}

// ---- a document opened from a report document ----

TEST(OpenedDocument, NeverGathersAndRereadsItsFileOnRefresh) {
    if (!rgtest::runIsolated({gatherFolder()})) return;
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/opened.rgx";
    auto fileWith = [&](std::string_view value) {
        PlistValue items = PlistValue::array();
        items.append(dictionaryWith({{"value", PlistValue::string(value)}}));
        PlistValue records = PlistValue::array();
        records.append(
            dictionaryWith({{keys::kDataType, PlistValue::string("RGFileDataType")}, {keys::kItems, items}}));
        rgtest::writeWholeFile(path, rg::writePlistXml(records).bytes);
    };
    fileWith("first");
    int runs = 0;
    ScopedToolRun tool([&](std::string_view) {
        ++runs;
        return PlistValue::dictionary();
    });
    auto document = RGDocument::create();
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(document->readFromURL(path, RGDocument::kSystemReportType, error));
    document->setFileURL(path);
    document->setFileType(std::string(RGDocument::kSystemReportType));
    auto value = [&] {
        return firstItem(document->reportForDataType(std::string_view("RGFileDataType"))).get("value");
    };
    EXPECT_EQ(value().stringValue(), "first");

    // An uncached data type: null synchronously, and the callback at once.
    EXPECT_FALSE(document->reportForDataType(std::string_view("RGGatherControlDataType")));
    bool calledBack = false;
    document->reportForDataType(std::string_view("RGGatherControlDataType"), nullptr,
                                [&](const std::string&, const std::shared_ptr<void>&) { calledBack = true; });
    EXPECT_TRUE(calledBack);

    // A refreshed record comes from the file again, as refreshReports rereads the whole file.
    fileWith("second");
    document->refreshReportForDataType("RGFileDataType");
    EXPECT_EQ(value().stringValue(), "second");
    fileWith("second again");
    document->refreshReports();
    EXPECT_EQ(value().stringValue(), "second again");
    // So does a new level.
    fileWith("third");
    document->setDetailLevel(keys::kDetailMini);
    EXPECT_EQ(value().stringValue(), "third");
    EXPECT_TRUE(document->isLoadedFromFile());
    queues::runMainQueueUntil([] { return false; }, queues::Clock::now() + 50ms);
    EXPECT_EQ(runs, 0);
}

// ---- late answers and refreshed sections ----

namespace {

PlistValue recordWithValue(std::string_view dataType, std::string_view value) {
    PlistValue items = PlistValue::array();
    items.append(dictionaryWith({{"value", PlistValue::string(value)}}));
    return dictionaryWith({{keys::kDataType, PlistValue::string(dataType)}, {keys::kItems, items}});
}

std::string documentOf(std::initializer_list<PlistValue> records) {
    PlistValue array = PlistValue::array();
    for (const PlistValue& record : records) array.append(record);
    return rg::writePlistXml(array).bytes;
}

// The first item's "value" of a cached record, "" when there is none.
std::string cachedValue(const RGDocument& document, std::string_view dataType) {
    PlistValue record = document.reportCache().get(dataType);
    return record ? std::string(firstItem(record).get("value").stringValue()) : std::string();
}

}  // namespace

TEST(OpenedDocument, ALateLiveAnswerIsDroppedOnceTheCacheIsReplaced) {
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/opened.rgx";
    rgtest::writeWholeFile(path, documentOf({recordWithValue("RGLateDataType", "file")}));
    // The tool answers only once the test has replaced the cache (or not).
    std::atomic<bool> release{false};
    ScopedToolRun tool([&](std::string_view) {
        const auto deadline = queues::Clock::now() + 30s;
        while (!release && queues::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return recordWithValue("RGLateDataType", "live");
    });
    const std::string dropped = "Dropping the report of RGLateDataType: the reports were replaced meanwhile";
    struct Case {
        const char* name;
        std::function<bool(RGDocument&)> meanwhile;
        std::string cached;  // the value cached once the answer is in, "" for none
        Lines logs;
    } cases[] = {
        {"nothing replaced", [](RGDocument&) { return true; }, "live", {}},
        {"a file opened",
         [&](RGDocument& document) {
             std::optional<rg::DocumentError> error;
             return document.readFromURL(path, RGDocument::kSystemReportType, error);
         },
         "file", {dropped}},
        {"a live document again",
         [&](RGDocument& document) {
             std::optional<rg::DocumentError> error;
             return document.readFromURL(path, RGDocument::kSystemReporterType, error);
         },
         "", {dropped}},
        {"the level changed",
         [](RGDocument& document) {
             document.setDetailLevel(keys::kDetailBasic);
             return true;
         },
         "", {dropped}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        release = false;
        auto document = RGDocument::create();
        rgtest::LogCatcher log;
        bool called = false;
        document->reportForDataType("RGLateDataType", nullptr,
                                    [&](const std::string&, const std::shared_ptr<void>&) { called = true; });
        ASSERT_TRUE(c.meanwhile(*document));
        release = true;
        ASSERT_TRUE(drainUntil([&] { return called; }));  // called back all the same
        EXPECT_EQ(cachedValue(*document, "RGLateDataType"), c.cached);
        EXPECT_EQ(log.lines, c.logs);
    }
}

TEST(OpenedDocument, ARefreshedSectionComesFromTheFileOrStaysAndIsSaved) {
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/opened.rgx";
    auto write = [&](const std::string& bytes) { return [&path, bytes] { rgtest::writeWholeFile(path, bytes); }; };
    const std::string kept = "Keeping the report of RGSecondDataType as it is: " + path + ": ";
    struct Case {
        const char* name;
        std::function<void()> change;  // what becomes of the file after the open
        std::string value;             // the section's value after its refresh
        Lines logs;
    } cases[] = {
        {"rewritten",
         write(documentOf({recordWithValue("RGFirstDataType", "a2"), recordWithValue("RGSecondDataType", "new")})),
         "new", {}},
        {"deleted", [&] { ::unlink(path.c_str()); }, "old", {kept + "No such file or directory"}},
        {"overwritten with garbage", write("garbage\n"), "old",
         {kept + "not a property list (neither XML nor binary)"}},
        {"without the section", write(documentOf({recordWithValue("RGFirstDataType", "a2")})), "old",
         {kept + "holds no record of RGSecondDataType"}},
    };
    int runs = 0;
    ScopedToolRun tool([&](std::string_view) {
        ++runs;
        return PlistValue::dictionary();
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rgtest::writeWholeFile(path, documentOf({recordWithValue("RGFirstDataType", "a"),
                                                 recordWithValue("RGSecondDataType", "old")}));
        auto document = RGDocument::create();
        std::optional<rg::DocumentError> error;
        ASSERT_TRUE(document->readFromURL(path, RGDocument::kSystemReportType, error));
        document->setFileURL(path);
        document->setFileType(std::string(RGDocument::kSystemReportType));
        c.change();
        rgtest::LogCatcher log;
        document->refreshReportForDataType("RGSecondDataType");
        EXPECT_EQ(cachedValue(*document, "RGSecondDataType"), c.value);
        EXPECT_EQ(cachedValue(*document, "RGFirstDataType"), "a");  // the other section is not reread
        EXPECT_EQ(log.lines, c.logs);

        // A saved copy holds both sections.
        const std::string copy = dir.path() + "/copy.rgx";
        bool saved = false;
        document->saveToURL(copy, RGDocument::kSystemReportType, rg::SaveOperation::SaveTo,
                            [&](const std::optional<rg::DocumentError>& failure) { saved = !failure; });
        ASSERT_TRUE(saved);  // nothing to gather: written at once
        std::map<std::string, std::string> values;
        PlistValue records = rg::parsePlistXml(rgtest::readWholeFile(copy), rg::PlistMutability::Immutable).value;
        for (const PlistValue& record : records.elements())
            values[std::string(record.get(keys::kDataType).stringValue())] =
                firstItem(record).get("value").stringValue();
        using Values = std::map<std::string, std::string>;
        EXPECT_EQ(values, (Values{{"RGFirstDataType", "a"}, {"RGSecondDataType", c.value}}));
    }
    // A section that the file never had stays missing, and says so.
    auto document = RGDocument::create();
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(document->readFromURL(path, RGDocument::kSystemReportType, error));
    document->setFileURL(path);
    document->setFileType(std::string(RGDocument::kSystemReportType));
    rgtest::LogCatcher log;
    document->refreshReportForDataType("RGThirdDataType");
    EXPECT_FALSE(document->reportCache().contains("RGThirdDataType"));
    EXPECT_EQ(log.lines, Lines{"Cannot read the report of RGThirdDataType again: " + path +
                               ": holds no record of RGThirdDataType"});
    EXPECT_EQ(runs, 0);
}
