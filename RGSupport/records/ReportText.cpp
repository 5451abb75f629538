#include <RGSupport/ReportText.h>

#include "locale/LocaleFormat.h"

#include <array>

namespace rg {

namespace {
// The unit suffixes that the renderers split off before reading a number.
constexpr std::array<std::string_view, 11> kUnits = {" XB", " PB", " TB", " GB", " MB", " KB",
                                                      " bytes", " GHz", " MHz", " KHz", " Hz"};
constexpr std::string_view kWordJoiner = "\u2060";
}  // namespace

bool readsAsNumber(std::string_view text) {
    for (std::string_view unit : kUnits) {
        if (text.size() >= unit.size() && text.substr(text.size() - unit.size()) == unit) {
            text.remove_suffix(unit.size());
            break;
        }
    }
    return locale::isPlainDecimal(text);
}

std::string literalText(std::string_view text) {
    if (!readsAsNumber(text)) return std::string(text);
    std::string marked(kWordJoiner);
    marked += text;
    return marked;
}

std::string_view withoutLiteralMark(std::string_view text) {
    if (text.substr(0, kWordJoiner.size()) != kWordJoiner) return text;
    std::string_view rest = text.substr(kWordJoiner.size());
    return readsAsNumber(rest) ? rest : text;
}

std::string deviceText(std::string_view raw) {
    std::string clean;
    clean.reserve(raw.size());
    const auto byte = [&raw](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
    for (std::size_t i = 0; i < raw.size();) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            if (lead >= 0x20 && lead != 0x7f) clean += static_cast<char>(lead);
            else if (lead == '\t') clean += ' ';
            ++i;
            continue;
        }
        // The length of a well-formed sequence (no overlong forms, no surrogates, at most U+10FFFF), else 0.
        std::size_t length = 0;
        if (lead >= 0xc2 && lead <= 0xdf) length = 2;
        else if (lead >= 0xe0 && lead <= 0xef) length = 3;
        else if (lead >= 0xf0 && lead <= 0xf4) length = 4;
        bool valid = length > 0 && i + length <= raw.size();
        for (std::size_t k = 1; valid && k < length; ++k) valid = (byte(i + k) & 0xc0) == 0x80;
        if (valid && length >= 3) {
            const unsigned char second = byte(i + 1);
            if (lead == 0xe0) valid = second >= 0xa0;
            else if (lead == 0xed) valid = second < 0xa0;
            else if (lead == 0xf0) valid = second >= 0x90;
            else if (lead == 0xf4) valid = second < 0x90;
        }
        if (!valid) {
            clean += "\uFFFD";
            ++i;
            continue;
        }
        // C1 controls (U+0080 to U+009F) are dropped like C0 ones.
        if (!(lead == 0xc2 && byte(i + 1) < 0xa0)) clean.append(raw.substr(i, length));
        i += length;
    }
    const auto first = clean.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    clean.erase(clean.find_last_not_of(' ') + 1);
    clean.erase(0, first);
    return clean;
}

}  // namespace rg
