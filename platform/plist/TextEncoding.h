// Character encodings of the text property-list form: every input is turned
// into checked UTF-8 before it is parsed, so the parser sees one encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rg::detail {

struct TextDecodeResult {
    std::string text;   // UTF-8 without a byte-order mark
    bool ok = false;
    std::string error;  // set when !ok; includes the line where it applies
    bool wasUtf16 = false;
};

// UTF-8 (with or without a byte-order mark) or UTF-16 LE/BE (with a byte-order
// mark, or without one when the first two bytes show a zero high or low byte).
// Invalid UTF-8 and unpaired UTF-16 surrogates are errors, never replaced.
TextDecodeResult decodeTextPlist(std::string_view bytes);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void appendUtf8(std::string& out, char32_t c);

// 1-based line of a byte offset in text: "\n", "\r\n" and a lone "\r" end a line.
std::size_t lineAt(std::string_view text, std::size_t offset);

}  // namespace rg::detail
