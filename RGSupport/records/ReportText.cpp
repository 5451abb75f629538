/*
 * Marks report text that would read as a number with an invisible word joiner in front, and takes
 * that mark off again. Both directions rely on the same number test, which ignores one trailing
 * unit.
 */
#include <RGSupport/ReportText.h>

#include "locale/LocaleFormat.h"
#include "text/DeviceText.h"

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
        // At most one suffix comes off: "2.4 GHz" is tested as "2.4", while "5 MB MB" still holds
        // a unit and fails.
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
    // A joiner before text that is no number isn't a mark, so that text is returned whole.
    return readsAsNumber(rest) ? rest : text;
}

std::string deviceText(std::string_view raw) {
    return detail::cleanDeviceText(raw, detail::ControlCharacters::Drop);
}

}  // namespace rg
