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
#include "process/ForkServer.h"
#include "records/LiteralMarks.h"

#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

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

std::vector<std::string> toolArguments(std::string_view dataType) {
    return {"-xml", std::string(dataType), "-detailLevel", "full"};
}

// What a copy does for one data type: the library's run of the report
// tool, without the program's start, so its record names that run's
// command line as the log lines do. The record goes back in the binary
// form, else (text that the binary form cannot hold) as the XML the tool
// prints; the exit status is the tool's: 0 once the record is written.
int gatherInCopy(RGDocument& document, const std::string& path, std::string_view dataType) {
    PlistValue record = document._reportFromBundlesForDataType(dataType);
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
        return 1;
    }
    std::string_view left = written.bytes;
    while (!left.empty()) {
        ssize_t put = ::write(STDOUT_FILENO, left.data(), left.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return 1;
        left.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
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

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
    RGReporter::reporterBundles();  // discovered once, here, for every copy
    std::string why;
    std::unique_ptr<ForkServer> server = ForkServer::start(
        [document = std::move(document), path = toolPath()](std::string_view dataType) {
            return gatherInCopy(*document, path, dataType);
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

        // The check holds the child until it has run; after the termination
        // request and a grace period the child's whole group is killed.
        const double timeout = toolTimeoutSeconds();
        const double grace = std::min(kMaxGraceSeconds, timeout);
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        queues::dispatchAfter(seconds(timeout), [child, path, joined, grace, stopped]() {
            if (!child->isRunning()) return;
            stopped->store(true);
            logFormat(kTerminatingMessage, {path, joined});
            child->terminate();
            queues::dispatchAfter(seconds(grace), [child]() { child->killProcessGroup(); });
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

        if (status != 0) {
            logFormat(kNonZeroMessage, {path, joined, std::to_string(status)});
            result.set(keys::kTerminationStatus, PlistValue::integer(status));
            if (stopped->load()) {
                result.set(keys::kEmptyReason, PlistValue::string(keys::kReasonTimedOut));
                result.set(keys::kTimeout, PlistValue::real(timeout));
            } else {
                result.set(keys::kEmptyReason, PlistValue::string(keys::kReasonCrashed));
            }
        } else {
            PlistParseResult parsed = parsePlist(output.bytes, kPlistFormsDocument, PlistMutability::Mutable);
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
        }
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

}  // namespace rg
