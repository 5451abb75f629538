// libFuzzer target for the binary property-list reader.
#include "RoundTrip.h"

#include "plist/BinaryFormat.h"

namespace {

// A large document's top container is read on several threads; every input
// is read that way too, whatever its size, and must give what one thread
// gives: the same value or the same error.
void checkThreads(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    rg::PlistParseResult one = rg::detail::parsePlistBinaryOnThreads(bytes, rg::PlistMutability::Immutable, 1);
    rg::PlistParseResult three = rg::detail::parsePlistBinaryOnThreads(bytes, rg::PlistMutability::Immutable, 3);
    if (one.ok() != three.ok() || one.error != three.error)
        rg::fuzz::fail("three threads read it otherwise than one", one.error + " | " + three.error);
    if (one.ok()) rg::fuzz::expectSame(one.value, three.value, false, "three threads read another value at");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkThreads(data, size);
    return rg::fuzz::fuzzOne(rg::parsePlistBinary, data, size);
}
