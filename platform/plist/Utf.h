// UTF-8 / UTF-16 conversions for the property-list codecs. Private to the
// platform; every function works on raw bytes and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace rg::detail {

// True when every byte is below 0x80.
inline bool isAscii(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i)
        if (p[i] & 0x80) return false;
    return true;
}

inline bool isAscii(std::string_view s) noexcept {
    return isAscii(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Bytes as code points of the same value (U+0000..U+00FF) in UTF-8.
inline std::size_t latin1Utf8Length(const unsigned char* p, std::size_t n) noexcept {
    std::size_t length = n;
    for (std::size_t i = 0; i < n; ++i) length += p[i] >> 7;
    return length;
}

inline char* latin1ToUtf8(const unsigned char* p, std::size_t n, char* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char b = p[i];
        if (b < 0x80) {
            *out++ = static_cast<char>(b);
        } else {
            *out++ = static_cast<char>(0xC0 | (b >> 6));
            *out++ = static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Big-endian UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
// Calls emit(codePoint) for each character.
template <typename Emit>
inline void forEachUtf16beCodePoint(const unsigned char* p, std::size_t units, Emit&& emit) {
    for (std::size_t i = 0; i < units; ++i) {
        char32_t u = static_cast<char32_t>((p[2 * i] << 8) | p[2 * i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            char32_t low = static_cast<char32_t>((p[2 * i + 2] << 8) | p[2 * i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                emit(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        emit(u >= 0xD800 && u <= 0xDFFF ? char32_t(0xFFFD) : u);
    }
}

inline std::size_t utf8Length(char32_t c) noexcept { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

inline char* appendUtf8(char32_t c, char* out) noexcept {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

inline std::size_t utf16beUtf8Length(const unsigned char* p, std::size_t units) {
    std::size_t length = 0;
    forEachUtf16beCodePoint(p, units, [&](char32_t c) { length += utf8Length(c); });
    return length;
}

inline char* utf16beToUtf8(const unsigned char* p, std::size_t units, char* out) {
    forEachUtf16beCodePoint(p, units, [&](char32_t c) { out = appendUtf8(c, out); });
    return out;
}

// Decodes one UTF-8 character at s[i] (strict: no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns its length, or 0 when invalid.
inline std::size_t decodeUtf8(const unsigned char* s, std::size_t n, std::size_t i, char32_t& c) noexcept {
    unsigned char b = s[i];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    std::size_t length;
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
        length = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char t = s[i + k];
        if ((t & 0xC0) != 0x80) return 0;
        c = (c << 6) | (t & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

// The number of UTF-16 code units of a UTF-8 string, or false when it is
// not valid UTF-8.
inline bool utf16Length(std::string_view s, std::size_t& units) noexcept {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    units = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        std::size_t length = decodeUtf8(p, s.size(), i, c);
        if (length == 0) return false;
        units += c >= 0x10000 ? 2 : 1;
        i += length;
    }
    return true;
}

// Valid UTF-8 to big-endian UTF-16; returns the end of the output.
inline unsigned char* utf8ToUtf16be(std::string_view s, unsigned char* out) noexcept {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        std::size_t length = decodeUtf8(p, s.size(), i, c);
        if (length == 0) break;  // the caller validated the string
        i += length;
        if (c >= 0x10000) {
            char32_t v = c - 0x10000;
            char32_t high = 0xD800 + (v >> 10), low = 0xDC00 + (v & 0x3FF);
            *out++ = static_cast<unsigned char>(high >> 8);
            *out++ = static_cast<unsigned char>(high);
            *out++ = static_cast<unsigned char>(low >> 8);
            *out++ = static_cast<unsigned char>(low);
        } else {
            *out++ = static_cast<unsigned char>(c >> 8);
            *out++ = static_cast<unsigned char>(c);
        }
    }
    return out;
}

}  // namespace rg::detail
