// libFuzzer target for the text (string table) property-list reader.
#include "RoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return rg::fuzz::fuzzOne(rg::parsePlistText, data, size);
}
