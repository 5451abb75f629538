// Placeholder: the report document file and the exports.
#include <RGSupport/RGDocument.h>

namespace rg {

std::string RGDocument::xmlPropertyListRepresentation() { return {}; }
std::string RGDocument::xmlPropertyListRepresentationForDataTypes(const std::vector<std::string>&) { return {}; }
std::string RGDocument::_xmlPropertyListRepresentationForArray(const PlistValue&) { return {}; }
AttributedString RGDocument::richTextRepresentation() { return {}; }
std::optional<std::string> RGDocument::dataOfType(std::string_view, std::optional<DocumentError>& error) {
    error.reset();
    return std::nullopt;
}
bool RGDocument::readFromURL(const std::string&, std::string_view, std::optional<DocumentError>& error) {
    error.reset();
    return false;
}
void RGDocument::saveToURL(const std::string&, std::string_view, SaveOperation, SaveCompletion) {}
std::vector<std::string> RGDocument::writableTypes() const { return {}; }
std::vector<std::string> RGDocument::writableTypesForSaveOperation(SaveOperation) const { return {}; }

}  // namespace rg
