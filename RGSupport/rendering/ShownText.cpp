/*
 * Copies UTF-8 text for display, putting a space for tab, newline and NUL, and a question mark for
 * other control characters and undecodable bytes.
 */
#include <RGSupport/ShownText.h>

#include "plist/Utf.h"

namespace rg {

std::string shownText(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t clean = 0;  // ASCII without controls needs no walk
    while (clean < text.size() && bytes[clean] >= 0x20 && bytes[clean] < 0x7F) ++clean;
    if (clean == text.size()) return std::string(text);
    std::string out(text.substr(0, clean));
    // Enough for the whole result: each replacement writes one byte for at least one read.
    out.reserve(text.size());
    for (std::size_t i = clean; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = detail::decodeUtf8(bytes, text.size(), i, c);
        if (length == 0) {
            out += '?';
            // Only one byte is skipped, so a valid character right after a bad byte survives.
            ++i;
            continue;
        }
        // Tested on the decoded character, so the two bytes C2 85 (U+0085) give one '?'.
        if (c == '\t' || c == '\n' || c == 0)
            out += ' ';
        else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            out += '?';
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace rg
