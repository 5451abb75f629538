// The size texts of FileSizeDescription: the magnitude scaled to its unit
// with exact integer rounding, then written through the locale's number
// formatting, with the unit words from the library's string tables.
#include <RGSupport/FileSizeDescription.h>
#include <RGSupport/PluginBundle.h>

#include "LocaleFormat.h"

#include <array>
#include <string_view>

namespace rg {
namespace {

// Unit words, index = power of the base. Keys of the library's string tables.
constexpr std::array<std::string_view, 7> kUnits = {"bytes", "KB", "MB", "GB", "TB", "PB", "XB"};
constexpr std::string_view kOneByte = "byte";

enum class Style { Binary, Volume, ByteCount };

Style styleFor(std::uint32_t options) {
    if (options & kFileSizeByteCount) return Style::ByteCount;
    if (options & kFileSizeVolume) return Style::Volume;
    if (options & kFileSizeBinary) return Style::Binary;
    return Style::Volume;
}

std::string unitWord(std::string_view key) {
    std::shared_ptr<PluginBundle> library = PluginBundle::libraryBundle();
    return library ? library->localizedString(key) : std::string(key);
}

std::string countWords(std::uint64_t magnitude, bool negative) {
    std::string digits = (negative ? "-" : "") + std::to_string(magnitude);
    return locale::formatDecimal(digits, locale::NumberStyle{0, 0, true}) + " " +
           unitWord(magnitude == 1 ? kOneByte : kUnits[0]);
}

struct Scaled {
    std::string decimal;  // plain decimal text with fractionDigits fraction digits
    std::size_t unit = 0;
};

// magnitude / base^unit for the largest unit that keeps the value at 1 or
// more, rounded half up to fractionDigits; a value that rounds up to base
// moves to the next unit.
// Exact: magnitude times 200 needs more than 64 bits.
__extension__ typedef unsigned __int128 Wide;

Scaled scale(std::uint64_t magnitude, unsigned base, int fractionDigits) {
    const Wide scaleFactor = fractionDigits == 1 ? 10 : 100;
    Wide divisor = base;
    std::size_t unit = 1;
    while (unit + 1 < kUnits.size() && magnitude / divisor >= base) {
        divisor *= base;
        ++unit;
    }
    auto roundedFor = [&](Wide d) { return (Wide(magnitude) * scaleFactor * 2 + d) / (d * 2); };
    Wide rounded = roundedFor(divisor);
    if (rounded >= Wide(base) * scaleFactor && unit + 1 < kUnits.size()) {
        divisor *= base;
        ++unit;
        rounded = roundedFor(divisor);
    }
    auto whole = static_cast<std::uint64_t>(rounded / scaleFactor);
    auto fraction = static_cast<unsigned>(rounded % scaleFactor);
    std::string text = std::to_string(whole) + ".";
    if (fractionDigits == 2 && fraction < 10) text += '0';
    text += std::to_string(fraction);
    return {std::move(text), unit};
}

std::string describe(std::uint64_t magnitude, bool negative, std::uint32_t options) {
    Style style = styleFor(options);
    const unsigned base = style == Style::Binary ? 1024 : 1000;
    if (magnitude < base) return countWords(magnitude, negative);
    const int fractionDigits = style == Style::Binary ? 1 : 2;
    Scaled scaled = scale(magnitude, base, fractionDigits);
    locale::NumberStyle numberStyle{style == Style::Binary ? 0 : 2, fractionDigits, true};
    std::string text = locale::formatDecimal((negative ? "-" : "") + scaled.decimal, numberStyle) + " " +
                       unitWord(kUnits[scaled.unit]);
    if (style == Style::ByteCount) text += " (" + countWords(magnitude, negative) + ")";
    return text;
}

}  // namespace

std::string FileSizeDescription(std::int64_t byteCount, std::uint32_t options) {
    bool negative = byteCount < 0;
    // The magnitude of INT64_MIN does not fit in int64_t: negate as unsigned.
    std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(byteCount) + 1 : static_cast<std::uint64_t>(byteCount);
    return describe(magnitude, negative, options);
}

std::string FileSizeDescription(std::uint64_t byteCount, std::uint32_t options) {
    return describe(byteCount, false, options);
}

}  // namespace rg
