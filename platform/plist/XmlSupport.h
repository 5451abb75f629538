// Helpers shared by the XML reader and the XML and JSON writers: ISO 8601
// dates, UTF-8 sequence checks, key paths for error messages and a growable
// output buffer.
#pragma once

#include <RGSupport/PlistCodec.h>
#include <RGSupport/PlistValue.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rg::detail {

// "YYYY-MM-DDTHH:MM:SSZ": exactly this many characters.
inline constexpr std::size_t kIsoDateLength = 20;

// Writes the date in whole seconds (rounded down) into out; false when it is
// not finite or falls outside the years 0001 to 9999.
bool formatIsoDate(double secondsSince2001, char out[kIsoDateLength]) noexcept;

// Reads "YYYY[-MM[-DD[THH[:MM[:SS[.fraction]]]]]]Z" (UTC), with white space
// around it; false for anything else or an impossible date.
bool parseIsoDate(std::string_view text, double& secondsSince2001) noexcept;

// The UTF-8 sequence at p: its length (1 to 4) when it is well formed, with
// the code point in cp; otherwise minus the length of the maximal ill-formed
// subpart (at least 1 byte), which is what one replacement character stands for.
inline int utf8Sequence(const unsigned char* p, const unsigned char* end, char32_t& cp) noexcept {
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (p + k >= end) return -k;
        unsigned char b = p[k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

// The character (or ill-formed run) at p, a byte that needs attention: its
// length in bytes, and whether XML 1.0 cannot hold it (invalid UTF-8, C0
// controls, U+FFFE, U+FFFF). Tab, line feed and carriage return are held.
inline std::size_t xmlCharAt(const unsigned char* p, const unsigned char* end, bool& forbidden) noexcept {
    char32_t cp = *p;
    int len = *p < 0x80 ? 1 : utf8Sequence(p, end, cp);
    forbidden = len < 0 || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF;
    return static_cast<std::size_t>(len < 0 ? -len : len);
}

// One step of a key path: a dictionary key or an array position.
struct PlistPathStep {
    const PlistKey* key = nullptr;  // null for an array position
    std::size_t index = 0;
};

// "/_items/0/name"; "/" for the root. Characters that would break a one-line
// message (controls, invalid UTF-8) show as "?".
std::string formatPlistPath(const std::vector<PlistPathStep>& path, std::size_t count);

// Appends bytes through a raw pointer: the writers put out many small pieces.
class OutBuffer {
public:
    explicit OutBuffer(std::size_t initial = 1 << 16) { grow(initial); }
    ~OutBuffer() {
        if (expected_.empty()) std::free(data_);
    }
    OutBuffer(const OutBuffer&) = delete;
    OutBuffer& operator=(const OutBuffer&) = delete;

    // Makes room for about n bytes in all, so that a good estimate means no
    // growth. Asked before anything is written, the room is the text that
    // finish() hands over, with no copy unless it has to grow after all.
    void expect(std::size_t n);

    void put(const char* data, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
        std::memcpy(p_, data, n);
        p_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put(char c) {
        if (p_ == end_) grow(1);
        *p_++ = c;
    }
    // Room for n more bytes; the caller writes them there, then calls advance().
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
        return p_;
    }
    void advance(std::size_t n) noexcept { p_ += n; }

    // The bytes written: the room that expect() gave, or else a copy of
    // their exact size.
    std::string finish();

    // From now on, whenever the buffer fills, its bytes go to sink and it
    // starts again, so the whole output is never held; a false from sink
    // stops that (the rest is dropped) and is remembered in sinkFailed().
    // Pieces are about kStreamPiece bytes.
    void streamTo(const std::function<bool(std::string_view)>* sink) {
        expect(kStreamPiece);
        sink_ = sink;
    }
    static constexpr std::size_t kStreamPiece = std::size_t(1) << 20;
    // Gives what is left to the sink; false when the sink failed, now or before.
    bool flush();
    bool sinkFailed() const noexcept { return sinkFailed_; }
    // Ends a write that succeeded: result gets the bytes of a write in
    // memory, or the sink what is left (its failure is result's error).
    void complete(PlistWriteResult& result);

private:
    void grow(std::size_t n);

    const std::function<bool(std::string_view)>* sink_ = nullptr;
    bool sinkFailed_ = false;
    // Raw memory (data_ is malloc's) unless expected_ holds the room: growing
    // never fills new room with zeros, and a large buffer moves by remapping
    // its pages, not by copying them.
    std::string expected_;
    char* data_ = nullptr;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

// Tabs for indentation, at least kPlistMaxDepth + 2 of them.
std::string_view xmlTabs(std::size_t count) noexcept;

}  // namespace rg::detail
