// Texts that devices report about themselves (string descriptors, names in
// firmware, names that a controller stores), made fit for a report: each
// byte of invalid UTF-8 becomes U+FFFD, control characters (C0, DEL, C1)
// are dropped or become spaces, and spaces are trimmed at both ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rg::detail {

enum class ControlCharacters {
    Drop,     // dropped, except a tab, which becomes a space
    AsSpace,  // each becomes a space
};

// At most maxBytes bytes before trimming, never cutting a character.
std::string cleanDeviceText(std::string_view raw, ControlCharacters controls,
                            std::size_t maxBytes = std::string::npos);

}  // namespace rg::detail
