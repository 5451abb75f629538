// A seam in front of the report tool run, for tests: a function that stands
// in for the whole run (child process, output and parse) of
// RGDocument::_reportFromHelperToolForDataType. Without one, the tool runs.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PlistValue.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

class RGDocument;

using ReportToolRun = std::function<PlistValue(std::string_view dataType)>;

// Installs run (an empty function restores the tool) and returns the previous one.
RG_EXPORT ReportToolRun setReportToolRun(ReportToolRun run);

// For the report tool itself: from now on each report tool run of this
// process is a copy of it, made by a fork server started here, that gathers
// the data type with the reporters found by then (discovery runs first) and
// sends its record back in the binary form. Every run stays a child of this
// process with its own timeout, output and exit status, as a spawned tool
// is; it only saves the program's start. Call it while this process has one
// thread, before the first gathering; false (runs spawn the tool as before)
// when it has more, when RIGSCAN_TOOL names a tool, or when the server
// cannot be made. copies, when not 0, is how many data types the run
// gathers: the server then becomes the last copy itself, which saves a
// clone (a run that gathers more spawns the tool for the rest).
RG_EXPORT bool gatherInForkedCopies(std::shared_ptr<RGDocument> document, std::size_t copies = 0);
// With the fork server started: gathers those of dataTypes that the
// document has not cached in a few copies, each taking the next data type
// from a queue until none is left, and caches their records. Each data type
// keeps its timeout, and a crash or a hang costs the data type being
// gathered, with the record that a failed run of its own gives; the next
// copy goes on with the rest. What this leaves ungathered (no server, one
// data type, a copy that could not be made) is gathered as before.
RG_EXPORT void gatherInSharedCopies(RGDocument& document, const std::vector<std::string>& dataTypes);

// The same, started and finished apart, so that the caller can go on with
// other work while the copies gather: start returns at once (null when
// there is nothing to gather this way), and finish, from the thread that
// uses the document, waits for the copies and caches the records. The
// document must outlive it.
class RG_EXPORT SharedCopies {
public:
    static std::unique_ptr<SharedCopies> start(RGDocument& document, const std::vector<std::string>& dataTypes);
    ~SharedCopies();  // finish()
    SharedCopies(const SharedCopies&) = delete;
    SharedCopies& operator=(const SharedCopies&) = delete;
    void finish();

private:
    struct State;
    explicit SharedCopies(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
// Ends the fork server and reaps it; later runs spawn the tool.
RG_EXPORT void stopForkedGathering();

}  // namespace rg
