// Decoding of text property lists to UTF-8 (see TextEncoding.h).
#include "TextEncoding.h"
#include "Utf.h"

namespace rg::detail {
namespace {

// The wording matches TextParser::fail, so decoding and parsing errors read alike.
std::string lineError(std::size_t line, std::string_view what) {
    return "text property list, line " + std::to_string(line) + ": " + std::string(what);
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well formed).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // break the range tests below.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = at(i);
    if (c < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // E0 A0 80 is U+0800, the first code point that needs three bytes; a lower second byte
        // would be overlong.
        if (c == 0xE0) low = 0xA0;
        // ED A0 80 would be U+D800, so the cap at 9F keeps surrogates out.
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // This must come before the second byte is read: a sequence cut off by the end of the input
    // counts as malformed.
    if (i + length > text.size()) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

TextDecodeResult checkUtf8(std::string_view text) {
    TextDecodeResult result;
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            result.error = lineError(lineAt(text, i), "invalid UTF-8");
            return result;
        }
        i += length;
    }
    // The text is copied only once all of it has passed, so a failed result carries no partial
    // text.
    result.text.assign(text);
    result.ok = true;
    return result;
}

TextDecodeResult fromUtf16(std::string_view bytes, bool little) {
    TextDecodeResult result;
    result.wasUtf16 = true;
    if (bytes.size() % 2 != 0) {
        result.error = "text property list: truncated UTF-16 (odd number of bytes)";
        return result;
    }
    auto unit = [&](std::size_t i) -> char32_t {
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        return little ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
    };
    std::string& out = result.text;
    out.reserve(bytes.size() / 2 + bytes.size() / 8);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // The size is even, so i + 2 < size means a whole unit follows. A high surrogate at the
        // very end stays in c and fails below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 2 < bytes.size()) {
            char32_t next = unit(i + 2);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                i += 2;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            // The line is counted in the UTF-8 written so far, which holds everything before the
            // bad unit.
            result.error = lineError(lineAt(out, out.size()), "invalid UTF-16 (unpaired surrogate)");
            result.text.clear();
            return result;
        }
        appendUtf8(out, c);
    }
    result.ok = true;
    return result;
}

}  // namespace

void appendUtf8(std::string& out, char32_t c) {
    char buffer[4];
    out.append(buffer, appendUtf8(c, buffer));
}

std::size_t lineAt(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        // In "\r\n" only the "\n" counts, so the pair adds one line.
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
    }
    return line;
}

TextDecodeResult decodeTextPlist(std::string_view bytes) {
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 3 && u8(0) == 0xEF && u8(1) == 0xBB && u8(2) == 0xBF) return checkUtf8(bytes.substr(3));
    if (bytes.size() >= 2) {
        if (u8(0) == 0xFF && u8(1) == 0xFE) return fromUtf16(bytes.substr(2), true);
        if (u8(0) == 0xFE && u8(1) == 0xFF) return fromUtf16(bytes.substr(2), false);
        // No mark: text in UTF-16 begins with an ASCII character, whose other byte is zero.
        // UTF-8 text never holds a zero byte there.
        if (u8(0) == 0 && u8(1) != 0) return fromUtf16(bytes, false);
        // For example 7B 00 is '{' in little-endian order, while 00 7B was taken as big-endian
        // above.
        if (u8(0) != 0 && u8(1) == 0) return fromUtf16(bytes, true);
    }
    // Empty input also lands here and decodes to empty text with ok set.
    return checkUtf8(bytes);
}

}  // namespace rg::detail
