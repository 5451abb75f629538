// Placeholder until the parser lands.
#include <RGSupport/PlistCodec.h>

namespace rg {

PlistParseResult parsePlistText(std::string_view, PlistMutability) {
    PlistParseResult result;
    result.error = "not implemented";
    return result;
}

}  // namespace rg
