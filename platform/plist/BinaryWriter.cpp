// Placeholder until the writer lands.
#include <RGSupport/PlistCodec.h>

namespace rg {

PlistWriteResult writePlistBinary(const PlistValue&) {
    PlistWriteResult result;
    result.error = "not implemented";
    return result;
}

}  // namespace rg
