// Facts of the binary property-list form shared by its reader and writer.
#pragma once

#include <RGSupport/PlistCodec.h>

#include <cmath>
#include <cstddef>
#include <string_view>

namespace rg::detail {

inline constexpr std::string_view kBinaryMagic = "bplist00";
inline constexpr std::size_t kBinaryHeaderSize = 8;
inline constexpr std::size_t kBinaryTrailerSize = 32;

// A date that the XML form can also hold: finite, and its whole second in
// the years 0001 to 9999. Others are bad dates in either form.
inline bool isBinaryDateInRange(double secondsSince2001) noexcept {
    constexpr double kFirstSecond = -63113904000.0;  // 0001-01-01T00:00:00Z
    constexpr double kLastSecond = 252423993599.0;   // 9999-12-31T23:59:59Z
    if (!std::isfinite(secondsSince2001)) return false;
    double whole = std::floor(secondsSince2001);
    return whole >= kFirstSecond && whole <= kLastSecond;
}

// parsePlistBinary, with the top container's members read on threads
// threads (1: on this one alone; 0: as many as the file's size pays for).
PlistParseResult parsePlistBinaryOnThreads(std::string_view bytes, PlistMutability mutability, unsigned threads);

}  // namespace rg::detail
