// Placeholder: localised labels and values.
#include <RGSupport/RGDocument.h>

namespace rg {

std::string RGDocument::localizedStringForKey(std::optional<std::string_view> key, std::optional<std::string_view>) {
    return key ? std::string(*key) : std::string();
}
std::string RGDocument::localizedDescriptionForObject(const PlistValue& object, std::optional<std::string_view>) {
    return object.description();
}
bool RGDocument::shouldUseRightToLeftLayout() const { return false; }

}  // namespace rg
