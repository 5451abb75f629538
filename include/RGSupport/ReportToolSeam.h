// A seam in front of the report tool run, for tests: a function that stands
// in for the whole run (child process, output and parse) of
// RGDocument::_reportFromHelperToolForDataType. Without one, the tool runs.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PlistValue.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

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
// Ends the fork server and reaps it; later runs spawn the tool.
RG_EXPORT void stopForkedGathering();

}  // namespace rg
