// Placeholder: the data-type catalogue.
#include <RGSupport/RGDocument.h>

namespace rg {

std::vector<std::string> RGDocument::dataTypes() { return {}; }
void RGDocument::_addDataType(std::string_view, std::optional<std::string_view>, std::int32_t) {}
std::optional<std::string> RGDocument::parentOfDataType(std::string_view) { return std::nullopt; }
std::vector<std::string> RGDocument::dataTypesWithParent(std::optional<std::string_view>) { return {}; }
PlistValue RGDocument::propertiesForDataType(std::optional<std::string_view>) { return {}; }

}  // namespace rg
