// A seam in front of the report tool run, for tests: a function that stands
// in for the whole run (child process, output and parse) of
// RGDocument::_reportFromHelperToolForDataType. Without one, the tool runs.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PlistValue.h>

#include <functional>
#include <string_view>

namespace rg {

using ReportToolRun = std::function<PlistValue(std::string_view dataType)>;

// Installs run (an empty function restores the tool) and returns the previous one.
RG_EXPORT ReportToolRun setReportToolRun(ReportToolRun run);

}  // namespace rg
