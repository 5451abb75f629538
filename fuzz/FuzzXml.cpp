// libFuzzer target for the XML property-list reader. Besides the round trip,
// the fast scanner and expat must agree: same verdict, same value.
#include "RoundTrip.h"

#include "plist/XmlBuilder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    rg::PlistParseResult both = rg::parsePlistXml(bytes, rg::PlistMutability::Mutable);
    rg::PlistParseResult expat = rg::detail::parsePlistXmlWithExpat(bytes, rg::PlistMutability::Mutable);
    if (both.ok() != expat.ok() || (both.ok() && !(both.value == expat.value))) std::abort();

    // Read in pieces through a small window (its size from the input's), in
    // reads of a few bytes: the scanner gives up, or it gives expat's value.
    std::string window(8 + size % 61, '\0');
    rg::detail::XmlPieces pieces;
    pieces.buffer = window.data();
    pieces.capacity = window.size();
    pieces.lookahead = 2 + size % 13;
    std::size_t offset = 0;
    pieces.read = [&](char* into, std::size_t room) -> std::ptrdiff_t {
        std::size_t n = std::min({room, bytes.size() - offset, 1 + offset % 7});
        std::memcpy(into, bytes.data() + offset, n);
        offset += n;
        return static_cast<std::ptrdiff_t>(n);
    };
    rg::detail::XmlPlistBuilder builder(true, nullptr, nullptr);
    if (rg::detail::scanPlistXml(pieces, builder)) {
        rg::PlistValue value = builder.finish();
        if (value && (!expat.ok() || !(value == expat.value))) std::abort();
    }
    return rg::fuzz::fuzzOne(rg::parsePlistXml, data, size);
}
