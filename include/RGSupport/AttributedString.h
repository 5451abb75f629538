// Styled text: characters (counted in UTF-16 code units) that each carry an
// attribute set — font, paragraph style, colour, underline, link, cursor.
// Adjacent characters with equal attribute sets form a run. The report's
// rich text, its header and printed pages are made of it.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PlistValue.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

// The user-interface typeface, regular or bold, at one of two sizes.
struct Font {
    enum class Weight { Regular, Bold };
    enum class Size { Small, Standard };  // Small is the smaller
    Weight weight = Weight::Regular;
    Size size = Size::Standard;
    RG_EXPORT double points() const noexcept;
    RG_EXPORT static const char* family() noexcept;  // the fontconfig family name
    friend bool operator==(const Font&, const Font&) = default;
};

struct Color {
    double red = 0, green = 0, blue = 0;  // 0..1, sRGB
    static Color redColor() noexcept { return {1, 0, 0}; }
    static Color blueColor() noexcept { return {0, 0, 1}; }
    friend bool operator==(const Color&, const Color&) = default;
};

struct TabStop {
    enum class Kind { Left, Right };
    Kind kind = Kind::Left;
    float location = 0;  // points from the leading edge
    friend bool operator==(const TabStop&, const TabStop&) = default;
};

struct ParagraphStyle {
    enum class Alignment { Natural, Center };
    enum class Direction { LeftToRight, RightToLeft };
    Alignment alignment = Alignment::Natural;
    float firstLineHeadIndent = 0;
    float headIndent = 0;
    std::vector<TabStop> tabStops;  // when not empty, they replace the default tab stops
    Direction direction = Direction::LeftToRight;
    friend bool operator==(const ParagraphStyle&, const ParagraphStyle&) = default;
};

enum class Cursor { PointingHand };

// Each attribute is present or absent; absent means the consumer's default.
struct AttributeSet {
    std::optional<Font> font;
    std::optional<ParagraphStyle> paragraphStyle;
    std::optional<Color> foregroundColor;
    std::optional<int> underlineStyle;  // 1: single underline
    PlistValue link;                    // a URL string, or an action's value itself; null when absent
    std::optional<Cursor> cursor;
    RG_EXPORT friend bool operator==(const AttributeSet& a, const AttributeSet& b) noexcept;
    bool empty() const noexcept {
        return !font && !paragraphStyle && !foregroundColor && !underlineStyle && link.isNull() && !cursor;
    }
};

// An attribute set that many characters, and many strings, share.
using SharedAttributes = std::shared_ptr<const AttributeSet>;

class RG_EXPORT AttributedString {
public:
    struct Run {
        std::size_t location = 0;  // UTF-16 code units
        std::size_t length = 0;
        AttributeSet attributes;
    };
    // A run that refers to the string's own attribute set, valid until the
    // string changes: what a writer walks, without copying every set.
    struct RunView {
        std::size_t location = 0;
        std::size_t length = 0;
        const AttributeSet* attributes = nullptr;
    };

    AttributedString();
    // Text (UTF-8) with one attribute set for all of it.
    explicit AttributedString(std::string_view utf8, const AttributeSet& attributes = {});
    AttributedString(const AttributedString&);
    AttributedString(AttributedString&&) noexcept;
    AttributedString& operator=(const AttributedString&);
    AttributedString& operator=(AttributedString&&) noexcept;
    ~AttributedString();

    void append(const AttributedString& other);
    // Text (UTF-8) with a set that its characters share; what a renderer
    // that appends many pieces with a few sets uses.
    void append(std::string_view utf8, const SharedAttributes& attributes);
    static SharedAttributes share(const AttributeSet& attributes);
    // Sets each attribute present in attributes on every character of the
    // range; attributes absent from it stay as they were.
    void addAttributes(const AttributeSet& attributes, std::size_t location, std::size_t length);
    // The new characters take the attribute set of the first replaced one.
    void replaceCharacters(std::size_t location, std::size_t length, std::string_view utf8);
    std::size_t length() const noexcept;  // UTF-16 code units
    // Room for about this many code units and runs, so that a large text
    // being built is not copied as it grows (capacity never written costs
    // no memory).
    void reserve(std::size_t units, std::size_t runs);
    void beginEditing();
    void endEditing();

    const std::u16string& utf16() const noexcept;
    std::string utf8() const;  // the characters as UTF-8
    std::vector<Run> runs() const;
    std::vector<RunView> runViews() const;
    AttributeSet attributesAt(std::size_t index) const;

private:
    struct Storage;
    std::unique_ptr<Storage> storage_;
};

// Operation 6: the width in points of the text laid out on one line of
// unlimited width, with the fonts of its attributes.
class RG_EXPORT TextMeasurer {
public:
    virtual ~TextMeasurer();
    virtual double width(const AttributedString& text) = 0;
};

// The measurer in use: Pango with fontconfig unless one is installed.
RG_EXPORT TextMeasurer& textMeasurer();
// Installs a measurer (tests use fixed metrics); null restores the default.
RG_EXPORT void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer);

// RTF of the whole text (ASCII bytes).
RG_EXPORT std::string writeRTF(const AttributedString& text);
// The same bytes handed to sink in pieces as they are made, so that the
// whole RTF is never held. Stops at the first piece that sink refuses
// (returns false) and returns false; true when all of it was taken.
RG_EXPORT bool writeRTF(const AttributedString& text, const std::function<bool(std::string_view)>& sink);

}  // namespace rg
