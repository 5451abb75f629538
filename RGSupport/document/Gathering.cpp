// Placeholder: report gathering.
#include <RGSupport/RGDocument.h>

namespace rg {

PlistValue RGDocument::reportForDataType(std::optional<std::string_view>) { return {}; }
void RGDocument::reportForDataType(std::optional<std::string_view>, std::shared_ptr<void>, CompletionBlock) {}
PlistValue RGDocument::reportsForDataTypes(const std::vector<std::string>&) { return PlistValue::array(); }
void RGDocument::refreshReports() { _rigscanDictionary = PlistValue::dictionary(); }
void RGDocument::refreshReportForDataType(std::string_view) {}
PlistValue RGDocument::_reportFromHelperToolForDataType(std::string_view) { return {}; }
PlistValue RGDocument::_reportFromBundlesForDataType(std::string_view) { return {}; }
PlistValue RGDocument::_setReport(const PlistValue&, std::string_view) { return {}; }

}  // namespace rg
