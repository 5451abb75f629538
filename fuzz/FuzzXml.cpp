// libFuzzer target for the XML property-list reader. Besides the round trip,
// the fast scanner and expat must agree: same verdict, same value.
#include "RoundTrip.h"

#include "plist/XmlBuilder.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    rg::PlistParseResult both = rg::parsePlistXml(bytes, rg::PlistMutability::Mutable);
    rg::PlistParseResult expat = rg::detail::parsePlistXmlWithExpat(bytes, rg::PlistMutability::Mutable);
    if (both.ok() != expat.ok() || (both.ok() && !(both.value == expat.value))) std::abort();
    return rg::fuzz::fuzzOne(rg::parsePlistXml, data, size);
}
