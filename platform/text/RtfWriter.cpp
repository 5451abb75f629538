// RTF export of styled text (placeholder until the writer lands).
#include <RGSupport/AttributedString.h>

namespace rg {

std::string writeRTF(const AttributedString&) { return "{\\rtf1}"; }

}  // namespace rg
