// Placeholder until the styled-text model lands: plain characters, one run.
#include <RGSupport/AttributedString.h>

namespace rg {

double Font::points() const noexcept { return size == Size::Small ? 11.0 : 13.0; }
const char* Font::family() noexcept { return "DejaVu Sans"; }
bool operator==(const AttributeSet& a, const AttributeSet& b) noexcept {
    return a.font == b.font && a.paragraphStyle == b.paragraphStyle && a.foregroundColor == b.foregroundColor &&
           a.underlineStyle == b.underlineStyle && a.link == b.link && a.cursor == b.cursor;
}

struct AttributedString::Storage {
    std::u16string text;
};

AttributedString::AttributedString() : storage_(std::make_unique<Storage>()) {}
AttributedString::AttributedString(std::string_view utf8, const AttributeSet&) : AttributedString() {
    for (char c : utf8) storage_->text.push_back(static_cast<unsigned char>(c));
}
AttributedString::AttributedString(const AttributedString& o) : storage_(std::make_unique<Storage>(*o.storage_)) {}
AttributedString::AttributedString(AttributedString&&) noexcept = default;
AttributedString& AttributedString::operator=(const AttributedString& o) {
    storage_ = std::make_unique<Storage>(*o.storage_);
    return *this;
}
AttributedString& AttributedString::operator=(AttributedString&&) noexcept = default;
AttributedString::~AttributedString() = default;
void AttributedString::append(const AttributedString& o) { storage_->text += o.storage_->text; }
void AttributedString::addAttributes(const AttributeSet&, std::size_t, std::size_t) {}
void AttributedString::replaceCharacters(std::size_t, std::size_t, std::string_view) {}
std::size_t AttributedString::length() const noexcept { return storage_->text.size(); }
void AttributedString::beginEditing() {}
void AttributedString::endEditing() {}
const std::u16string& AttributedString::utf16() const noexcept { return storage_->text; }
std::string AttributedString::utf8() const { return std::string(storage_->text.begin(), storage_->text.end()); }
std::vector<AttributedString::Run> AttributedString::runs() const { return {}; }
AttributeSet AttributedString::attributesAt(std::size_t) const { return {}; }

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
std::string writeRTF(const AttributedString&) { return "{\\rtf1}"; }

}  // namespace rg
