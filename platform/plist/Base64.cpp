// Base64 encoding and strict decoding.
#include "Base64.h"

#include <array>
#include <cstdint>

namespace rg::detail {
namespace {

// Converts bytes to padded base64 text and back. The encoder takes three bytes at a time, cuts
// their 24 bits into four sextets and looks each up in the alphabet. The decoder goes the other
// way through a 256-entry table built from that same alphabet at compile time, so the two
// directions cannot disagree. The encoder writes into a buffer that the caller has already sized
// with base64Length, while the decoder sizes its own string.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextets take 0 to 63, so these classes start at 64 and one table lookup tells them from data.
constexpr std::uint8_t kSpace = 0x40, kPad = 0x41, kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kBad;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    table[' '] = table['\t'] = table['\n'] = table['\r'] = kSpace;
    table['='] = kPad;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

}  // namespace

void base64Encode(std::string_view bytes, char* out) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One byte left: its 8 bits fill two sextets, the second ending in four zero bits. "M" (0x4D)
    // gives 19 and 16, so the output is "TQ==".
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

bool base64Decode(std::string_view text, std::string& out, std::string& error) {
    // Decoded in place in out, whose capacity is reused from call to call.
    std::string& decoded = out;
    // Three bytes for every four characters, plus spare room, so the unchecked writes through d
    // stay inside. text must not view out, whose content is overwritten from here on.
    decoded.resize(text.size() / 4 * 3 + 3);
    char* d = decoded.data();
    std::uint32_t quad = 0;
    int have = 0;     // sextets in the current group
    int padding = 0;  // '=' seen so far; only more '=' and white space may follow
    for (char ch : text) {
        std::uint8_t v = kDecode[static_cast<unsigned char>(ch)];
        if (v == kSpace) continue;
        if (v == kBad) {
            error = "invalid character in base64 data";
            return false;
        }
        if (v == kPad) {
            // Padding completes a group of two or three sextets.
            if (have + padding < 2) {
                error = "misplaced padding in base64 data";
                return false;
            }
            // After two sextets a second '=' makes 4 and passes; a third makes 5 and fails.
            if (++padding + have > 4) {
                error = "misplaced padding in base64 data";
                return false;
            }
            continue;
        }
        if (padding) {
            error = "data after padding in base64 data";
            return false;
        }
        quad = (quad << 6) | v;
        if (++have == 4) {
            *d++ = static_cast<char>(quad >> 16);
            *d++ = static_cast<char>((quad >> 8) & 0xFF);
            *d++ = static_cast<char>(quad & 0xFF);
            quad = 0;
            have = 0;
        }
    }
    if (padding) {
        if (have + padding != 4) {
            error = "misplaced padding in base64 data";
            return false;
        }
        // Two sextets hold 12 bits, one byte and 4 spare; three hold 18 bits, two bytes and 2
        // spare. The shifts drop the spare bits.
        if (have == 2) {
            *d++ = static_cast<char>(quad >> 4);
        } else {
            *d++ = static_cast<char>(quad >> 10);
            *d++ = static_cast<char>((quad >> 2) & 0xFF);
        }
    } else if (have != 0) {
        error = "base64 data length is not a multiple of four";
        return false;
    }
    decoded.resize(static_cast<std::size_t>(d - decoded.data()));
    return true;
}

}  // namespace rg::detail
