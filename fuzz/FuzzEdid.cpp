// libFuzzer target for the EDID decoder: any bytes decode without a crash,
// and whatever comes out keeps the promises the reporters rely on (texts in
// printable ASCII, timings with pixels, problems as single lines).
#include <RGSupport/Edid.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void requirePrintable(std::string_view text) {
    for (unsigned char c : text) require(c >= 0x20 && c <= 0x7E);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const rg::EdidParseResult parsed = rg::parseEdid(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const std::string& problem : parsed.problems) require(!problem.empty() && problem.find('\n') == std::string::npos);
    if (!parsed.edid) {
        require(!parsed.problems.empty());
        return 0;
    }
    const rg::Edid& edid = *parsed.edid;
    requirePrintable(edid.displayName());
    requirePrintable(edid.serialString.value_or(""));
    requirePrintable(edid.manufacturerId);
    if (edid.preferredTiming) {
        require(edid.preferredTiming->width > 0 && edid.preferredTiming->height > 0);
        require(edid.preferredTiming->refreshHz >= 0);
    }
    return 0;
}
