// Placeholder: the rich-text report.
#include <RGSupport/RGDocument.h>

namespace rg {

AttributedString RGDocument::attributedStringForDataTypes(const std::vector<std::string>&) { return {}; }
AttributedString RGDocument::attributedStringForItem(const PlistValue& item, std::string_view dataType) {
    return _attributedStringForItem(item, dataType, 0.0f, false);
}
AttributedString RGDocument::_attributedStringForItem(const PlistValue&, std::string_view, float, bool) { return {}; }

}  // namespace rg
