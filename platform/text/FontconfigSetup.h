// The process's fontconfig set-up, for the modules that lay out text with
// Pango: loaded once before any font map exists and kept (else Pango loads
// one on a thread of its own, and a set-up that loses the race to become
// current is freed). Loading it leaks a few bytes inside fontconfig; the
// leak checker is told to look away.
#pragma once

#include <fontconfig/fontconfig.h>

#include <cstddef>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define RG_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define RG_LEAK_CHECKER 1
#endif
#endif
#ifndef RG_LEAK_CHECKER
#define RG_LEAK_CHECKER 0
#endif
#if RG_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace rg::detail {

// True when fontconfig is set up; call it once (from a function-local static).
inline bool loadFontconfig() {
#if RG_LEAK_CHECKER
    __lsan_disable();
#endif
    bool loaded = FcInit();
#if RG_LEAK_CHECKER
    __lsan_enable();
#endif
    return loaded;
}

// The code unit at index as a code point (a lone surrogate as U+FFFD, NUL as
// a space: Pango stops at NUL); index moves past a surrogate pair.
inline char32_t codePointForPango(const std::u16string& units, std::size_t& index) {
    char32_t c = units[index];
    if (c >= 0xD800 && c <= 0xDBFF && index + 1 < units.size() && units[index + 1] >= 0xDC00 &&
        units[index + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[index + 1] - 0xDC00);
        ++index;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
    } else if (c == 0) {
        c = ' ';
    }
    return c;
}

}  // namespace rg::detail
