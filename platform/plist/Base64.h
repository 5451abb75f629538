// Base64 (RFC 4648, standard alphabet, padded) for <data> in XML and data in JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rg::detail {

inline constexpr std::size_t base64Length(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// Writes base64Length(bytes.size()) characters at out.
void base64Encode(std::string_view bytes, char* out) noexcept;

// Decodes text into out (replacing its content), skipping XML white space
// anywhere in it. Strict otherwise: a character outside the alphabet, a
// length that is not a multiple of four or misplaced padding is an error;
// error then says why, and out holds nothing meaningful.
bool base64Decode(std::string_view text, std::string& out, std::string& error);

}  // namespace rg::detail
