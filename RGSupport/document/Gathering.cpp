// Report gathering: the report cache, the synchronous and asynchronous
// requests, the reporters run in this process, and the report tool run as a
// child per data type, bounded by its timeout.
#include <RGSupport/ChildProcess.h>
#include <RGSupport/CrashAnnotation.h>
#include <RGSupport/Log.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportToolSeam.h>
#include <RGSupport/TrustedPath.h>
#include <RGSupport/WorkQueue.h>

#include "bundle/BundleInternal.h"
#include "process/Descriptors.h"
#include "process/ForkServer.h"
#include "records/LiteralMarks.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#ifndef RG_TOOL_PATH
#define RG_TOOL_PATH "/usr/bin/rigscan"
#endif
#ifndef RG_LIB_TO_TOOL
#define RG_LIB_TO_TOOL "../bin/rigscan"
#endif

namespace rg {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kToolProcessName = "rigscan";
// Set in the report tool's environment: gather in that process and print
// the records as gathered, unfiltered, since this document filters them
// with their own definitions.
constexpr const char* kHelperVariable = "RIGSCAN_HELPER";
constexpr double kDefaultTimeoutSeconds = 180.0;
constexpr double kMaxTimeoutSeconds = 365.0 * 24 * 60 * 60;
constexpr double kMaxGraceSeconds = 2.0;
// How long the end of the output may lag behind the tool's own end: its
// output is complete once it has ended, so a pipe still open after this is
// held by something it started.
constexpr double kOutputEndGraceSeconds = 1.0;
// Tool output beyond this is not a report but a runaway tool.
constexpr std::size_t kMaxToolOutput = std::size_t(512) << 20;

constexpr std::string_view kTerminatingMessage = "Terminating '%@ %@' because it did not respond.";
constexpr std::string_view kNonZeroMessage = "Non-zero termination status from '%@ %@', termination status: %d";
constexpr std::string_view kParseMessage = "Failed to parse plist output from '%@ %@', error: %@";
constexpr std::string_view kHeldOpenMessage = "Killing what '%@ %@' left running: it ended, but its output stayed open";
constexpr std::string_view kGatherMessage = "Failed to gather report from '%@ %@', exception: %@";
constexpr std::string_view kReporterExceptionMessage = "Exception while calling [%@ updateDictionary:]\n%@";
constexpr std::string_view kLoadMessage = "Error loading %@: %@";
constexpr std::string_view kStoreMessage = "Cannot store the report of %@: %@";
constexpr std::string_view kLateResultMessage = "Dropping the report of %@: the reports were replaced meanwhile";
constexpr std::string_view kRevertMessage =
    "Cannot reread the report document (%@); the reports held are filtered to detail level %d instead";
constexpr std::string_view kSectionKeptMessage = "Keeping the report of %@ as it is: %@";
constexpr std::string_view kSectionMissingMessage = "Cannot read the report of %@ again: %@";
constexpr std::string_view kForkFailedMessage =
    "Cannot gather %@ in a copy of this process (%@); running the report tool instead";

// What ends a report tool run early; its text goes into the log line.
class ToolRunFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ToolSeam {
    std::mutex mutex;
    ReportToolRun run;
};

ToolSeam& toolSeam() {
    static ToolSeam* seam = new ToolSeam();
    return *seam;
}

ReportToolRun currentToolSeam() {
    ToolSeam& seam = toolSeam();
    std::lock_guard<std::mutex> lock(seam.mutex);
    return seam.run;
}

std::string toolPath();

// The fork server of the report tool, once started; never freed, since
// worker threads may still hold it while the process ends.
std::mutex gForkServerMutex;
ForkServer* gForkServer = nullptr;
std::atomic<bool> gForkServerUsable{false};

// The server, or null when runs spawn the tool.
ForkServer* forkServer() {
    if (!gForkServerUsable.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(gForkServerMutex);
    return gForkServer;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::string> toolArguments(std::string_view dataType) {
    return {"-xml", std::string(dataType), "-detailLevel", "full"};
}

// What a copy does for one data type: the library's run of the report
// tool, without the program's start, so its record names that run's
// command line as the log lines do. The record goes back in the binary
// form, else (text that the binary form cannot hold) as the XML the tool
// prints; nullopt (logged) when it cannot be written at all. A copy that
// shares a queue gives the time it took, since the reader of its parts may
// see them late on a busy machine.
std::optional<std::string> recordInCopy(RGDocument& document, const std::string& path, std::string_view dataType,
                                        std::optional<Clock::time_point> started = std::nullopt) {
    PlistValue record = document._reportFromBundlesForDataType(dataType);
    if (started) record.set(keys::kResponseTime, PlistValue::real(secondsSince(*started)));
    PlistValue arguments = PlistValue::array();
    arguments.append(PlistValue::string(path));
    for (const std::string& argument : toolArguments(dataType)) arguments.append(PlistValue::string(argument));
    record.set(keys::kCommandLineArguments, arguments);
    if (!record.contains(keys::kDataType)) record.set(keys::kDataType, PlistValue::string(dataType));
    PlistValue records = PlistValue::array();
    records.append(record);
    PlistWriteResult written = writePlistBinary(records);
    if (!written.ok) written = writePlistXml(records, XmlInvalidChars::Replace);
    if (!written.ok) {
        logFormat("Cannot write the report of %@: %@", {dataType, written.error});
        return std::nullopt;
    }
    return std::move(written.bytes);
}

bool writeAll(std::string_view left) {
    while (!left.empty()) {
        ssize_t put = ::write(STDOUT_FILENO, left.data(), left.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        left.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// The exit status is the tool's: 0 once the record is written.
int gatherInCopy(RGDocument& document, const std::string& path, std::string_view dataType) {
    std::optional<std::string> bytes = recordInCopy(document, path, dataType);
    return bytes && writeAll(*bytes) ? 0 : 1;
}

// A copy that takes several data types reads their names from a queue, a
// pipe that holds them all before the first copy starts: entries of a fixed
// size, so that each read takes one whole name whichever copy reads. What it
// writes is parts: a tag, the length of what follows (4 bytes, little
// endian), and that; "S" and the name before a data type is gathered, "R"
// and its record (as a copy of one data type writes it) after.
constexpr std::size_t kQueueEntry = 128;
constexpr std::size_t kMaxQueued = 65536 / kQueueEntry;  // what a pipe holds unread
constexpr char kStartPart = 'S';
constexpr char kRecordPart = 'R';
constexpr std::size_t kPartHeader = 5;

bool writePart(char tag, std::string_view bytes) {
    char header[kPartHeader] = {tag};
    const auto size = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return writeAll(std::string_view(header, sizeof header)) && writeAll(bytes);
}

int gatherQueueInCopy(RGDocument& document, const std::string& path, int queue) {
    char entry[kQueueEntry];
    while (true) {
        ssize_t got = ::read(queue, entry, sizeof entry);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return 0;
        if (got != static_cast<ssize_t>(sizeof entry)) {
            logMessage("Cannot read the next data type to gather: " +
                       std::string(got < 0 ? std::strerror(errno) : "a part of a name"));
            return 1;
        }
        const std::string_view dataType(entry, ::strnlen(entry, sizeof entry));
        const Clock::time_point started = Clock::now();
        if (!writePart(kStartPart, dataType)) return 1;
        std::optional<std::string> bytes = recordInCopy(document, path, dataType, started);
        if (!bytes || !writePart(kRecordPart, *bytes)) return 1;
    }
}

// Only the report tool's run for a document gathers in its own process;
// every other run, the tool's own included, runs a child per data type, so
// that a reporter that hangs or crashes costs its own data type only. Read
// with getenv even in a set-id tool, where secure_getenv would hide it and
// each helper would start another without end; all it grants is gathering
// in-process.
bool gathersInProcess() {
    const char* helper = std::getenv(kHelperVariable);
    return helper && std::string_view(helper) == "1" && currentProcessName() == kToolProcessName;
}

std::string toolPath() {
    if (const char* path = ::secure_getenv("RIGSCAN_TOOL"); path && *path) return path;
    std::string libraryDir = bundle_detail::libraryDirectory(true);
    if (!libraryDir.empty()) {
        std::string beside = bundle_detail::joinPath(libraryDir, RG_LIB_TO_TOOL);
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return RG_TOOL_PATH;
}

// RIGSCAN_TOOL_TIMEOUT in seconds (fractions allowed, at most a year), else 180.
double toolTimeoutSeconds() {
    const char* text = ::secure_getenv("RIGSCAN_TOOL_TIMEOUT");
    if (!text || !*text) return kDefaultTimeoutSeconds;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end && *end == '\0' && std::isfinite(value) && value > 0) return std::min(value, kMaxTimeoutSeconds);
    logFormat("Ignoring RIGSCAN_TOOL_TIMEOUT '%@': not a positive number of seconds", {text});
    return kDefaultTimeoutSeconds;
}

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// Holds the data type in the crash annotation while one reporter runs.
class CrashAnnotationScope {
public:
    explicit CrashAnnotationScope(std::string_view dataType) { setCrashAnnotationMessage(dataType); }
    ~CrashAnnotationScope() { setCrashAnnotationMessage(std::nullopt); }
    CrashAnnotationScope(const CrashAnnotationScope&) = delete;
    CrashAnnotationScope& operator=(const CrashAnnotationScope&) = delete;
};

// Reaps a launched child on every way out of a run, exceptions included.
class ReapGuard {
public:
    explicit ReapGuard(ChildProcess& child) : child_(child) {}
    ~ReapGuard() {
        if (child_.launched() && !child_.reaped()) child_.killAndReap();
    }
    ReapGuard(const ReapGuard&) = delete;
    ReapGuard& operator=(const ReapGuard&) = delete;

private:
    ChildProcess& child_;
};

std::string exceptionDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RGException& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Why the reporters' record has no items: one of them failed, a root-only
// source was skipped, or they looked and found nothing.
void noteEmptyReason(PlistValue& record) {
    const PlistValue* items = record.find(keys::kItems);
    if (items && !items->empty()) return;
    std::string_view reason = keys::kReasonNotPresent;
    if (record.contains(keys::kExceptionDescription))
        reason = keys::kReasonFailed;
    else if (const PlistValue* facts = record.find(keys::kNeedsRoot); facts && !facts->empty())
        reason = keys::kReasonNeedsRoot;
    record.set(keys::kEmptyReason, PlistValue::string(reason));
}

// The record of a run that ended with status != 0: the status, and why.
PlistValue failedRunRecord(int status, bool timedOut, double timeout, const std::string& path,
                           const std::string& joined) {
    logFormat(kNonZeroMessage, {path, joined, std::to_string(status)});
    PlistValue result = PlistValue::dictionary();
    result.set(keys::kTerminationStatus, PlistValue::integer(status));
    if (timedOut) {
        result.set(keys::kEmptyReason, PlistValue::string(keys::kReasonTimedOut));
        result.set(keys::kTimeout, PlistValue::real(timeout));
    } else {
        result.set(keys::kEmptyReason, PlistValue::string(keys::kReasonCrashed));
    }
    return result;
}

// The record in the output of a run that ended with status 0; throws
// ToolRunFailure for output that is no report.
PlistValue recordFromToolOutput(std::string_view bytes, const std::string& path, const std::string& joined) {
    PlistValue result = PlistValue::dictionary();
    PlistParseResult parsed = parsePlist(bytes, kPlistFormsDocument, PlistMutability::Mutable);
    const PlistValue& root = parsed.value;
    if (parsed.ok() && root.isArray() && !root.empty()) {
        PlistValue last = root.last();
        if (!last.isDictionary())
            throw ToolRunFailure(std::string("the last element of the output is ") + plistKindName(last) +
                                 ", not a dictionary");
        result = last;
        records::removeLiteralMarks(result);  // an older tool marks versions and serials
    } else if (!parsed.ok() || (root.isContainer() && root.empty())) {
        std::optional<std::string_view> error;
        if (!parsed.ok()) error = parsed.error;
        logFormat(kParseMessage, {path, joined, error});
        result.set(keys::kEmptyReason, PlistValue::string(keys::kReasonFailed));
    } else {
        throw ToolRunFailure(std::string("the root of the output is ") + plistKindName(root) + ", not an array");
    }
    return result;
}

[[noreturn]] void assertionFailure(std::string_view parameter) {
    std::string reason = "Invalid parameter not satisfying: " + std::string(parameter);
    logMessage("Assertion failure in RGDocument reportForDataType: " + reason);
    throw RGException("RGInternalInconsistencyException", reason);
}

}  // namespace

bool gatherInForkedCopies(std::shared_ptr<RGDocument> document, std::size_t copies) {
    if (!document) return false;
    if (const char* tool = ::secure_getenv("RIGSCAN_TOOL"); tool && *tool) return false;
    std::lock_guard<std::mutex> lock(gForkServerMutex);
    if (gForkServer) return gForkServerUsable.load();
    RGReporter::discoverReporterBundles();  // discovered once, here, for every copy
    std::string why;
    std::unique_ptr<ForkServer> server = ForkServer::start(
        [document = std::move(document), path = toolPath()](std::string_view request, int queue) {
            return queue >= 0 ? gatherQueueInCopy(*document, path, queue) : gatherInCopy(*document, path, request);
        },
        why, copies);
    if (!server) return false;
    gForkServer = server.release();
    gForkServerUsable.store(true, std::memory_order_release);
    return true;
}

void stopForkedGathering() {
    std::lock_guard<std::mutex> lock(gForkServerMutex);
    gForkServerUsable.store(false, std::memory_order_release);
    if (gForkServer) gForkServer->stop();
}

ReportToolRun setReportToolRun(ReportToolRun run) {
    ToolSeam& seam = toolSeam();
    std::lock_guard<std::mutex> lock(seam.mutex);
    ReportToolRun previous = std::move(seam.run);
    seam.run = std::move(run);
    return previous;
}

PlistValue RGDocument::reportForDataType(std::optional<std::string_view> dataType) {
    if (!dataType) return {};
    if (PlistValue cached = _rigscanDictionary.get(*dataType)) return cached;
    if (_loadedFromFile) return {};  // a document that shows a file never gathers
    PlistValue gathered =
        gathersInProcess() ? _reportFromBundlesForDataType(*dataType) : _reportFromHelperToolForDataType(*dataType);
    return _setReport(gathered, *dataType);
}

void RGDocument::reportForDataType(std::optional<std::string_view> dataType, std::shared_ptr<void> context,
                                   CompletionBlock completionBlock) {
    if (!dataType) assertionFailure("dataType");
    if (!completionBlock) assertionFailure("completionBlock");
    std::string type(*dataType);
    if (_loadedFromFile || _rigscanDictionary.contains(type)) {
        completionBlock(type, context);
        return;
    }
    // The document, the data type, the context and the callback live until
    // the callback has run on the main queue; the worker hands them on and
    // keeps none, so the document is never released off the main queue.
    // The answer belongs to the cache of the moment of asking: once that is
    // replaced (a file opened, the level changed) it is dropped, never
    // stored over what the new cache holds.
    queues::dispatchGlobal([self = shared_from_this(), type = std::move(type), context = std::move(context),
                            completionBlock = std::move(completionBlock),
                            generation = _cacheGeneration]() mutable {
        PlistValue record = self->_reportFromHelperToolForDataType(type);
        queues::dispatchMain([self = std::move(self), type = std::move(type), context = std::move(context),
                              completionBlock = std::move(completionBlock), record = std::move(record),
                              generation]() {
            try {
                if (self->_cacheGeneration == generation)
                    self->_setReport(record, type);
                else
                    logFormat(kLateResultMessage, {type});
            } catch (...) {
                completionBlock(type, context);  // called whatever happened
                throw;
            }
            completionBlock(type, context);
        });
    });
}

PlistValue RGDocument::reportsForDataTypes(const std::vector<std::string>& dataTypes) {
    PlistValue reports = PlistValue::array();
    for (const std::string& dataType : dataTypes) {
        if (PlistValue report = reportForDataType(dataType)) reports.append(report);
    }
    return reports;
}

bool RGDocument::refreshReports() {
    if (!_loadedFromFile) {
        _rigscanDictionary = PlistValue::dictionary();
        ++_cacheGeneration;
        return true;
    }
    std::optional<DocumentError> error;
    if (fileURL() && revertToContentsOfURL(*fileURL(), fileType().value_or(""), error)) return true;
    // The file is gone or no longer a report: what is held stays, but
    // never above the level the document now has.
    if (!fileURL()) error = DocumentError{"the document has no file"};
    if (!error) error = DocumentError{*fileURL() + ": cannot be read again"};
    logFormat(kRevertMessage, {error->message, std::to_string(_detailLevel)});
    _enforceDetailLevelForCache();
    return false;
}

void RGDocument::releaseReportForDataType(std::string_view dataType) { _rigscanDictionary.remove(dataType); }

void RGDocument::refreshReportForDataType(std::string_view dataType) {
    if (!_loadedFromFile) {
        _rigscanDictionary.remove(dataType);
        return;
    }
    // A document that shows a file never gathers: the section comes from the
    // file again, or stays as it is, so that a save never loses it.
    std::optional<DocumentError> error;
    if (_rereadReportFromFile(dataType, error)) return;
    logFormat(_rigscanDictionary.contains(dataType) ? kSectionKeptMessage : kSectionMissingMessage,
              {dataType, error ? error->message : std::string("no file")});
}

PlistValue RGDocument::_reportFromHelperToolForDataType(std::string_view dataType) {
    if (ReportToolRun seam = currentToolSeam()) return seam(dataType);
    PlistValue result = PlistValue::dictionary();
    const std::string path = toolPath();
    auto child = std::make_shared<ChildProcess>(path, toolArguments(dataType));
    child->setEnvironmentEntry(kHelperVariable, "1");
    const std::string joined = child->joinedArguments();
    try {
        ReapGuard reap(*child);
        const Clock::time_point start = Clock::now();
        std::optional<std::string> launchError;
        // A privileged process runs only a tool that no other user could have
        // changed, from the very file it checked.
        TrustedOpen trustedTool;
        auto spawn = [&]() -> std::optional<std::string> {
            if (isPrivilegedProcess()) {
                trustedTool = openTrusted(std::filesystem::absolute(path).lexically_normal().string(),
                                          TrustedKind::File);
                if (trustedTool.problem == TrustProblem::Missing) return std::string(std::strerror(ENOENT));
                if (!trustedTool) return trustedTool.error;
                child->setExecutableDescriptor(trustedTool.fd.get());
            }
            return child->launch();
        };
        if (ForkServer* server = forkServer()) {
            launchError = child->launchFrom(*server, dataType);
            if (launchError) {
                // The server is given up, and this run and the later ones spawn the tool.
                logFormat(kForkFailedMessage, {dataType, *launchError});
                gForkServerUsable.store(false, std::memory_order_release);
                launchError = spawn();
            }
        } else {
            launchError = spawn();
        }
        if (launchError) throw ToolRunFailure("cannot launch " + path + ": " + *launchError);

        // At the timeout the child is asked to end; after a grace period its
        // whole group is killed. This thread keeps the time while it waits
        // for the child, so that a run of one child starts no timer thread.
        const double timeout = toolTimeoutSeconds();
        const double grace = std::min(kMaxGraceSeconds, timeout);
        bool stopped = false;
        ChildProcess& running = *child;
        running.setAlarm(Clock::now() + seconds(timeout), [&]() -> std::optional<Clock::time_point> {
            if (stopped) {
                running.killProcessGroup();
                return std::nullopt;
            }
            if (!running.isRunning()) return std::nullopt;
            stopped = true;
            logFormat(kTerminatingMessage, {path, joined});
            running.terminate();
            return Clock::now() + seconds(grace);
        });

        // Something the tool started that still holds the pipe once the tool
        // has ended is killed with the tool's group, and what the tool wrote
        // counts. One that left the group cannot hold this thread either.
        const Clock::time_point deadline = start + seconds(timeout + grace + 1.0);
        ChildProcess::Output output =
            child->readOutput(deadline, kMaxToolOutput, seconds(kOutputEndGraceSeconds));
        if (output.heldOpen) {
            logFormat(kHeldOpenMessage, {path, joined});
            child->killProcessGroup();
        }
        std::optional<int> exited = child->waitUntil(std::max(deadline, Clock::now() + seconds(grace + 1.0)));
        const int status = exited ? *exited : child->killAndReap();
        if (status == 0 && !output.complete && !output.heldOpen) throw ToolRunFailure(output.error);

        running.setAlarm({}, nullptr);
        result = status != 0 ? failedRunRecord(status, stopped, timeout, path, joined)
                             : recordFromToolOutput(output.bytes, path, joined);
        result.set(keys::kResponseTime, PlistValue::real(secondsSince(start)));
        return result;
    } catch (...) {
        logFormat(kGatherMessage, {path, joined, exceptionDescription(std::current_exception())});
        PlistValue failed = PlistValue::dictionary();
        failed.set(keys::kEmptyReason, PlistValue::string(keys::kReasonFailed));
        return failed;
    }
}

PlistValue RGDocument::_reportFromBundlesForDataType(std::string_view dataType) {
    PlistValue result = PlistValue::dictionary();
    PlistValue arguments = PlistValue::array();
    for (const std::string& argument : currentProcessArguments()) arguments.append(PlistValue::string(argument));
    result.set(keys::kCommandLineArguments, arguments);

    const std::vector<std::shared_ptr<PluginBundle>>* bundles = RGReporter::reporterBundlesForDataType(dataType);
    if (!bundles) return result;
    for (const std::shared_ptr<PluginBundle>& bundle : *bundles) {
        CrashAnnotationScope annotation(dataType);
        const Clock::time_point start = Clock::now();

        // A package whose code does not load, or whose principal class is
        // missing or no reporter, is skipped; the others still run.
        std::string error;
        const ClassInfo* principal = bundle->principalClass(&error);
        if (!principal) {
            logFormat(kLoadMessage, {bundle->path(), error});
            result.set(keys::kExceptionDescription, PlistValue::string(error));
            continue;
        }
        // A reporter whose constructor throws costs its own package only.
        RGReporter* reporter = nullptr;
        try {
            reporter = RGReporter::sharedReporter(principal);
        } catch (...) {
            const std::string failure = exceptionDescription(std::current_exception());
            logFormat(kReporterExceptionMessage, {principal->name, failure});
            result.set(keys::kExceptionDescription, PlistValue::string(failure));
            result.set(keys::kCompletionInterval, PlistValue::real(secondsSince(start)));
            continue;
        }
        if (!reporter) {
            // sharedReporter has logged why.
            result.set(keys::kExceptionDescription,
                       PlistValue::string("Class " + principal->name + " in " + bundle->path() + " is not a reporter"));
            continue;
        }

        // The items as the earlier packages left them: a reporter that fails
        // takes back only what it added itself.
        PlistValue earlierItems;
        if (PlistValue items = result.get(keys::kItems); items.isArray()) {
            earlierItems = PlistValue::array();
            for (const PlistValue& item : items.elements()) earlierItems.append(item);
        }
        std::optional<std::string> failure;
        try {
            reporter->updateDictionary(result);
            if (!result.contains(keys::kItems)) result.set(keys::kItems, PlistValue::array());
        } catch (...) {
            failure = exceptionDescription(std::current_exception());
        }
        if (failure) {
            logFormat(kReporterExceptionMessage, {reporter->className(), *failure});
            if (earlierItems)
                result.set(keys::kItems, earlierItems);
            else
                result.remove(keys::kItems);
            result.set(keys::kExceptionDescription, PlistValue::string(*failure));
        }
        result.set(keys::kCompletionInterval, PlistValue::real(secondsSince(start)));
    }
    noteEmptyReason(result);
    return result;
}

PlistValue RGDocument::_setReport(const PlistValue& report, std::string_view dataType) {
    if (!report.isDictionary()) {
        // Nothing gathered is nothing lost; anything else is a gatherer's fault.
        if (!report.isNull()) {
            const std::string reason = std::string("the record is ") + plistKindName(report) + ", not a dictionary";
            logFormat(kStoreMessage, {dataType, reason});
        }
        return {};
    }
    // A deep copy with mutable containers whose text is what the report tool
    // prints, so that a record gathered here holds the same text as one
    // gathered through the tool: invalid UTF-8 and characters that XML cannot
    // hold become "?" in keys and strings. What a property list cannot hold
    // at all fails here, is logged and is not cached.
    std::string error;
    PlistValue copy = plistWithXmlText(report, &error);
    if (!copy) {
        logFormat(kStoreMessage, {dataType, error});
        return {};
    }

    // The definitions as gathered, with their identifiers cleaned like the
    // keys they judge; all are read before anything is removed.
    _enforceDetailLevelForPlist(copy, copy.get(keys::kProperties));
    if (!copy.contains(keys::kDataType)) copy.set(keys::kDataType, PlistValue::string(dataType));
    if (!copy.contains(keys::kParentDataType)) {
        if (std::optional<std::string> parent = parentOfDataType(dataType))
            copy.set(keys::kParentDataType, PlistValue::string(*parent));
    }
    _rigscanDictionary.set(dataType, copy);
    return copy;
}

namespace {

// At most this many copies share the queue: each costs its clone and the
// faults of the code it runs, so a few that each take the next data type cost
// far less than a copy per data type and keep as many processors busy.
constexpr std::size_t kMaxSharedCopies = 4;
// The manifest key of a reporter that takes long.
constexpr std::string_view kGatherFirstKey = "RGGatherFirst";

std::size_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

std::string joinedToolArguments(std::string_view dataType) {
    return process_detail::joinArguments(toolArguments(dataType));
}

// One gathering of several data types by copies that share a queue.
struct SharedGathering {
    std::vector<std::string> dataTypes;
    std::unordered_map<std::string_view, std::size_t> index;
    ForkServer* server = nullptr;
    int queue = -1;  // its read end, sent with each copy's request
    std::string path;
    double timeout = 0;
    double grace = 0;

    std::mutex mutex;
    std::condition_variable changed;  // a record came, or a worker ended
    std::vector<PlistValue> records;  // null where not gathered
    std::vector<std::size_t> arrived;  // records not cached yet
    std::vector<char> started;
    std::size_t startedCount = 0;
    std::size_t workers = 0;  // still running
    bool serverFailed = false;
};

void storeRecord(SharedGathering& gathering, std::size_t at, PlistValue record) {
    {
        std::lock_guard<std::mutex> shared(gathering.mutex);
        gathering.records[at] = std::move(record);
        gathering.arrived.push_back(at);
    }
    gathering.changed.notify_all();
}

// What one copy is doing; only the thread that reads its output touches it,
// the timeout of its current data type included.
struct CopyState {
    std::optional<std::size_t> current;    // started, its record not read yet
    Clock::time_point since;               // when it started, or when the last part came
    std::uint64_t sequence = 0;            // one more for each data type started
    std::optional<std::uint64_t> stopped;  // the data type whose timeout stopped the copy
    std::vector<std::size_t> done;
};

// The timeout of the data type that a copy has just started, kept by the
// thread that reads the copy's output: the copy is asked to end, then its
// group is killed after the grace, as a spawned tool's would be. A copy
// that has moved on since is left alone.
void armTimeout(const SharedGathering& gathering, ChildProcess& child, CopyState& state, std::string joined) {
    const std::uint64_t sequence = state.sequence;
    child.setAlarm(Clock::now() + seconds(gathering.timeout),
                   [&gathering, &child, &state, sequence, joined = std::move(joined)]() -> std::optional<Clock::time_point> {
                       if (state.stopped) {  // the grace is over
                           child.killProcessGroup();
                           return std::nullopt;
                       }
                       if (state.sequence != sequence || !state.current || !child.isRunning()) return std::nullopt;
                       state.stopped = sequence;
                       logFormat(kTerminatingMessage, {gathering.path, joined});
                       child.terminate();
                       return Clock::now() + seconds(gathering.grace);
                   });
}

// Takes one part of a copy's output; false for one that makes no sense there.
bool takePart(SharedGathering& gathering, CopyState& state, ChildProcess& child, char tag, std::string_view body) {
    const Clock::time_point now = Clock::now();
    if (tag == kStartPart) {
        if (state.current) return false;
        auto found = gathering.index.find(body);
        if (found == gathering.index.end()) return false;
        {
            std::lock_guard<std::mutex> shared(gathering.mutex);
            if (gathering.started[found->second]) return false;
            gathering.started[found->second] = 1;
            ++gathering.startedCount;
        }
        state.current = found->second;
        state.since = now;
        ++state.sequence;
        // A stopped copy keeps the kill that its grace ends with.
        if (!state.stopped) armTimeout(gathering, child, state, joinedToolArguments(body));
        return true;
    }
    if (tag != kRecordPart || !state.current) return false;
    if (!state.stopped) child.setAlarm({}, nullptr);
    const std::size_t at = *state.current;
    const std::string joined = joinedToolArguments(gathering.dataTypes[at]);
    PlistValue record;
    try {
        record = recordFromToolOutput(body, gathering.path, joined);
    } catch (...) {
        logFormat(kGatherMessage, {gathering.path, joined, exceptionDescription(std::current_exception())});
        record = PlistValue::dictionary();
        record.set(keys::kEmptyReason, PlistValue::string(keys::kReasonFailed));
    }
    // The copy's own time, else the time between its parts.
    const PlistValue own = record.get(keys::kResponseTime);
    if (!own.isReal() || !std::isfinite(own.realValue()) || own.realValue() < 0)
        record.set(keys::kResponseTime, PlistValue::real(std::chrono::duration<double>(now - state.since).count()));
    storeRecord(gathering, at, std::move(record));
    state.done.push_back(at);
    state.current.reset();
    state.since = now;
    return true;
}

// The names not taken yet, for a log line.
std::string namesLeft(SharedGathering& gathering) {
    std::lock_guard<std::mutex> shared(gathering.mutex);
    std::string left;
    for (std::size_t i = 0; i < gathering.dataTypes.size(); ++i)
        if (!gathering.started[i]) left += (left.empty() ? "" : " ") + gathering.dataTypes[i];
    return left;
}

// A copy that could not be made: the server is given up, and what is left
// goes the tool path.
void serverFailed(SharedGathering& gathering, const std::string& error) {
    {
        std::lock_guard<std::mutex> shared(gathering.mutex);
        if (gathering.serverFailed) return;
        gathering.serverFailed = true;
    }
    logFormat(kForkFailedMessage, {namesLeft(gathering), error});
    gForkServerUsable.store(false, std::memory_order_release);
}

std::shared_ptr<ChildProcess> newCopy(const SharedGathering& gathering) {
    return std::make_shared<ChildProcess>(gathering.path, toolArguments(""));
}

// Runs copies one after another until the queue is empty: each takes data
// types until it ends, and one that crashes or times out costs the data type
// it was gathering, which gets the record a spawned tool's failure gives;
// the next copy goes on with the rest. A copy that takes nothing ends this
// run, so that one that fails at once cannot be made again and again; what
// no copy gathered is left to the tool path.
void runSharedCopies(SharedGathering& gathering, std::shared_ptr<ChildProcess> first) {
    for (std::shared_ptr<ChildProcess> child = std::move(first);; child.reset()) {
        {
            std::lock_guard<std::mutex> shared(gathering.mutex);
            if (gathering.serverFailed || gathering.startedCount == gathering.dataTypes.size()) return;
        }
        if (!child) {
            child = newCopy(gathering);
            if (std::optional<std::string> error = child->launchFrom(*gathering.server, "queue", gathering.queue)) {
                serverFailed(gathering, *error);
                return;
            }
        }
        ReapGuard reap(*child);
        CopyState state;
        state.since = Clock::now();
        const double bound = gathering.timeout + gathering.grace + 1.0;
        auto progress = [&](std::string& pending) -> std::optional<Clock::time_point> {
            std::size_t at = 0;
            while (pending.size() - at >= kPartHeader) {
                std::uint32_t size = 0;
                for (int i = 3; i >= 0; --i)
                    size = (size << 8) | static_cast<unsigned char>(pending[at + 1 + static_cast<std::size_t>(i)]);
                if (size > kMaxToolOutput) return std::nullopt;
                if (pending.size() - at - kPartHeader < size) break;
                const char tag = pending[at];
                const std::string_view body(pending.data() + at + kPartHeader, size);
                if (!takePart(gathering, state, *child, tag, body)) return std::nullopt;
                at += kPartHeader + size;
            }
            pending.erase(0, at);
            return state.since + seconds(bound);
        };
        ChildProcess::Output output =
            child->readOutput(state.since + seconds(bound), kMaxToolOutput, seconds(kOutputEndGraceSeconds), progress);

        // Stopped here: its output made no sense, or came to no end in time.
        const bool cut = !output.complete && !output.heldOpen;
        if (!output.complete) child->killProcessGroup();
        std::optional<int> exited = child->waitUntil(Clock::now() + seconds(gathering.grace + 1.0));
        const int status = exited ? *exited : child->killAndReap();
        child->setAlarm({}, nullptr);  // reaped: nothing is left to stop
        // The run that this copy stands for: the data types it gathered.
        std::vector<std::string> ran = {"-xml"};
        for (std::size_t at : state.done) ran.push_back(gathering.dataTypes[at]);
        ran.insert(ran.end(), {"-detailLevel", "full"});
        const std::string copyRun = process_detail::joinArguments(ran);
        if (output.heldOpen) logFormat(kHeldOpenMessage, {gathering.path, copyRun});
        if (state.current) {
            const std::size_t at = *state.current;
            const std::string joined = joinedToolArguments(gathering.dataTypes[at]);
            PlistValue record;
            if (state.stopped && *state.stopped != state.sequence) {
                // Stopped for the data type before, whose record came just
                // in time: this one is left to the tool path.
            } else if (state.stopped || (status != 0 && !cut)) {
                record = failedRunRecord(status, state.stopped.has_value(), gathering.timeout, gathering.path, joined);
            } else {
                logFormat(kGatherMessage, {gathering.path, joined,
                                           output.error.empty() ? std::string("the output ended before the record")
                                                                : output.error});
                record = PlistValue::dictionary();
                record.set(keys::kEmptyReason, PlistValue::string(keys::kReasonFailed));
            }
            if (record) {
                record.set(keys::kResponseTime, PlistValue::real(secondsSince(state.since)));
                storeRecord(gathering, at, std::move(record));
            }
        } else if (status != 0 || (!output.complete && !output.heldOpen)) {
            // Between two data types: nothing gathered is lost.
            logFormat(kGatherMessage, {gathering.path, copyRun,
                                       output.error.empty() ? "termination status " + std::to_string(status)
                                                            : output.error});
        }
        if (state.done.empty() && !state.current) return;
        if (status == 0 && output.complete && !state.current) return;  // it found the queue empty
    }
}

}  // namespace

struct SharedCopies::State {
    RGDocument& document;
    SharedGathering gathering;
    std::vector<std::thread> workers;
    explicit State(RGDocument& d) : document(d) {}
};

std::unique_ptr<SharedCopies> SharedCopies::start(RGDocument& document, const std::vector<std::string>& dataTypes) {
    if (currentToolSeam()) return nullptr;
    ForkServer* server = forkServer();
    if (!server) return nullptr;
    auto state = std::make_unique<State>(document);
    SharedGathering& gathering = state->gathering;
    for (const std::string& dataType : dataTypes) {
        // A name that a queue entry cannot hold goes the tool path.
        if (dataType.empty() || dataType.size() >= kQueueEntry || dataType.find('\0') != std::string::npos) continue;
        if (gathering.dataTypes.size() == kMaxQueued) break;
        if (document.reportCache().contains(dataType)) continue;
        if (std::find(gathering.dataTypes.begin(), gathering.dataTypes.end(), dataType) != gathering.dataTypes.end())
            continue;
        gathering.dataTypes.push_back(dataType);
    }
    if (gathering.dataTypes.size() < 2) return nullptr;
    // A reporter that says it takes long is gathered first, so that it does
    // not finish last, after the others.
    std::stable_partition(gathering.dataTypes.begin(), gathering.dataTypes.end(), [](const std::string& dataType) {
        const auto* bundles = RGReporter::reporterBundlesForDataType(dataType);
        return bundles && std::any_of(bundles->begin(), bundles->end(), [](const std::shared_ptr<PluginBundle>& bundle) {
                   return bundle->manifestValue(kGatherFirstKey).boolValue();
               });
    });
    for (std::size_t i = 0; i < gathering.dataTypes.size(); ++i) gathering.index.emplace(gathering.dataTypes[i], i);
    gathering.records.resize(gathering.dataTypes.size());
    gathering.started.assign(gathering.dataTypes.size(), 0);

    int ends[2];
    if (std::optional<std::string> error = process_detail::makePipe(ends[0], ends[1])) {
        logFormat(kForkFailedMessage, {"the report", *error});
        return nullptr;
    }
    std::string entries(gathering.dataTypes.size() * kQueueEntry, '\0');
    for (std::size_t i = 0; i < gathering.dataTypes.size(); ++i)
        std::memcpy(entries.data() + i * kQueueEntry, gathering.dataTypes[i].data(), gathering.dataTypes[i].size());
    bool queued = true;
    for (std::string_view left = entries; queued && !left.empty();) {
        ssize_t put = ::write(ends[1], left.data(), left.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0)
            queued = false;
        else
            left.remove_prefix(static_cast<std::size_t>(put));
    }
    const int error = errno;
    ::close(ends[1]);  // the end of the queue, once every name is read
    if (!queued) {
        logFormat(kForkFailedMessage, {"the report", std::string("cannot fill the queue: ") + std::strerror(error)});
        ::close(ends[0]);
        return nullptr;
    }
    gathering.queue = ends[0];
    gathering.server = server;
    gathering.path = toolPath();
    gathering.timeout = toolTimeoutSeconds();
    gathering.grace = std::min(kMaxGraceSeconds, gathering.timeout);

    // The first copies are asked for together, so that the server makes them
    // back to back; each worker then makes its own after a failure.
    const std::size_t copies = std::min(
        {kMaxSharedCopies, gathering.dataTypes.size(), usableProcessors(), queues::globalQueueThreads()});
    std::vector<std::shared_ptr<ChildProcess>> children;
    std::vector<ChildProcess*> launching;
    for (std::size_t i = 0; i < copies; ++i) {
        children.push_back(newCopy(gathering));
        launching.push_back(children.back().get());
    }
    std::vector<std::optional<std::string>> launched =
        ChildProcess::launchEachFrom(*server, "queue", gathering.queue, launching);
    for (std::size_t i = 0; i < copies; ++i) {
        if (launched[i]) {
            serverFailed(gathering, *launched[i]);
            continue;
        }
        {
            std::lock_guard<std::mutex> shared(gathering.mutex);
            ++gathering.workers;
        }
        state->workers.emplace_back([&gathering, child = std::move(children[i])]() mutable {
            runSharedCopies(gathering, std::move(child));
            {
                std::lock_guard<std::mutex> shared(gathering.mutex);
                --gathering.workers;
            }
            gathering.changed.notify_all();
        });
    }
    return std::unique_ptr<SharedCopies>(new SharedCopies(std::move(state)));
}

SharedCopies::SharedCopies(std::unique_ptr<State> state) : state_(std::move(state)) {}

SharedCopies::~SharedCopies() { finish(); }

void SharedCopies::finish() {
    if (!state_) return;
    // Each record is cached as it comes, while the copies gather the rest.
    SharedGathering& gathering = state_->gathering;
    while (true) {
        std::vector<std::size_t> arrived;
        {
            std::unique_lock<std::mutex> shared(gathering.mutex);
            gathering.changed.wait(shared, [&] { return !gathering.arrived.empty() || gathering.workers == 0; });
            if (gathering.arrived.empty()) break;
            arrived.swap(gathering.arrived);
        }
        for (std::size_t at : arrived) state_->document._setReport(gathering.records[at], gathering.dataTypes[at]);
    }
    for (std::thread& worker : state_->workers) worker.join();
    ::close(gathering.queue);
    state_.reset();
}

void gatherInSharedCopies(RGDocument& document, const std::vector<std::string>& dataTypes) {
    if (std::unique_ptr<SharedCopies> copies = SharedCopies::start(document, dataTypes)) copies->finish();
}

}  // namespace rg
