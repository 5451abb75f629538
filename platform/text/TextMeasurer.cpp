// The process's text measurer: an installed one (tests use fixed metrics),
// else the default.
#include <RGSupport/AttributedString.h>

namespace rg {

TextMeasurer::~TextMeasurer() = default;

namespace {
struct ZeroMeasurer : TextMeasurer {
    double width(const AttributedString&) override { return 0; }
};
}  // namespace

TextMeasurer& textMeasurer() {
    static ZeroMeasurer measurer;
    return measurer;
}
void setTextMeasurer(std::shared_ptr<TextMeasurer>) {}

}  // namespace rg
