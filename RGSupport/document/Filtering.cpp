// Placeholder: detail-level filtering and property order.
#include <RGSupport/RGDocument.h>

namespace rg {

void RGDocument::_enforceDetailLevelForPlist(const PlistValue&, const PlistValue&) {}
std::vector<std::string> RGDocument::orderedIdentifiersForItem(const PlistValue&, std::optional<std::string_view>) {
    return {};
}
int RGDocument::_comparePropertyOrders(std::string_view, std::string_view, const PlistValue&) { return 0; }

}  // namespace rg
