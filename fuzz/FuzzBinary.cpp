// libFuzzer target for the binary property-list reader.
#include "RoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return rg::fuzz::fuzzOne(rg::parsePlistBinary, data, size);
}
