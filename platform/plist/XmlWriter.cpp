// Placeholder until the writer lands.
#include <RGSupport/PlistCodec.h>

namespace rg {

PlistWriteResult writePlistXml(const PlistValue&, XmlInvalidChars) {
    PlistWriteResult result;
    result.error = "not implemented";
    return result;
}

}  // namespace rg
