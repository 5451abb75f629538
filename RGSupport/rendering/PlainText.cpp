// Placeholder: the plain-text report.
#include <RGSupport/RGDocument.h>

namespace rg {

AttributedString RGDocument::reportHeader() { return AttributedString(); }
std::string RGDocument::stringForDataTypes(const std::vector<std::string>&) { return {}; }
std::string RGDocument::stringForItem(const PlistValue& item, std::string_view dataType) {
    return _stringForItem(item, dataType, 0, false);
}
std::string RGDocument::_stringForItem(const PlistValue&, std::string_view, int, bool) { return {}; }
std::string RGDocument::plainTextRepresentation() { return {}; }

}  // namespace rg
