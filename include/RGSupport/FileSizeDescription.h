// FileSizeDescription: a byte count written as a size text for the reader,
// with the numbers in the reader's locale and the unit words from the
// library's string tables ("byte", "bytes", "KB", "MB", "GB", "TB", "PB",
// "XB"; XB is the unit above PB).
//
// The three styles (the option word chooses one; when several are set the
// first of this list that is set wins, and with none set the volume style
// is used):
//
//   kFileSizeByteCount (0x4000000)  the volume style followed by the exact
//       count, grouped, in parentheses: "1.23 GB (1,234,567,890 bytes)";
//       below 1000 bytes the count alone: "999 bytes". For byte-size
//       properties, which hold unsigned 64-bit counts.
//   kFileSizeVolume (0x200000)      decimal multiples (1 KB = 1000 bytes),
//       always two fraction digits: "1.00 KB", "500.11 GB"; below 1000
//       bytes the count: "999 bytes".
//   kFileSizeBinary (0x100000)      binary multiples (1 KB = 1024 bytes), at
//       most one fraction digit, a trailing zero dropped: "1 KB", "1.5 KB";
//       below 1024 bytes the count: "1023 bytes".
//
// Every style writes "1 byte" for a count of one. Fractions are rounded half
// up; a value that would round up to 1000 (decimal) or 1024 (binary) of its
// unit is written in the next unit ("1.00 MB", not "1000.00 KB"). A negative
// count (signed form) keeps its sign: "-1.5 KB", "-12 bytes".
#pragma once

#include <RGSupport/Export.h>

#include <cstdint>
#include <string>

namespace rg {

inline constexpr std::uint32_t kFileSizeBinary = 0x100000;
inline constexpr std::uint32_t kFileSizeVolume = 0x200000;
inline constexpr std::uint32_t kFileSizeByteCount = 0x4000000;

// Pass a typed count: a plain int literal matches both forms.
RG_EXPORT std::string FileSizeDescription(std::int64_t byteCount, std::uint32_t options);
RG_EXPORT std::string FileSizeDescription(std::uint64_t byteCount, std::uint32_t options);

}  // namespace rg
