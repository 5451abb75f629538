/*
 * Decodes the raw bytes one character at a time, replaces or drops what does not fit, encodes the
 * rest again and trims the result last.
 */
#include "text/DeviceText.h"

#include "plist/Utf.h"

namespace rg::detail {

std::string cleanDeviceText(std::string_view raw, ControlCharacters controls, std::size_t maxBytes) {
    std::string out;
    out.reserve(raw.size() < maxBytes ? raw.size() : maxBytes);
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    for (std::size_t i = 0; i < raw.size();) {
        char32_t c = 0;
        std::size_t length = decodeUtf8(bytes, raw.size(), i, c);
        if (length == 0) {
            c = 0xFFFD;
            length = 1;
        }
        i += length;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            if (controls == ControlCharacters::Drop && c != '\t') continue;
            c = ' ';
        }
        char buffer[4];
        const char* end = appendUtf8(c, buffer);
        // Tests the whole encoded character: with maxBytes 4 and "abc" written, a three-byte
        // U+FFFD ends the loop.
        if (out.size() + static_cast<std::size_t>(end - buffer) > maxBytes) break;
        out.append(buffer, static_cast<std::size_t>(end - buffer));
    }
    const auto first = out.find_first_not_of(' ');
    // Empty or all-space text ends here, so both erasures below have a character to stop at.
    if (first == std::string::npos) return {};
    out.erase(out.find_last_not_of(' ') + 1);
    out.erase(0, first);
    return out;
}

}  // namespace rg::detail
