// Size texts for reporters: a byte count written as a volume or disk
// capacity ("500.11 GB") or in binary multiples ("1.5 KB" = 1536 bytes).
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PlistValue.h>

#include <cstdint>
#include <string>

namespace rg::RGVolumeSize {

// The number read as a signed 64-bit byte count (a non-number counts as 0).
RG_EXPORT std::string volumeSizeString(const PlistValue& number);
RG_EXPORT std::string volumeSizeString(std::int64_t byteCount);
RG_EXPORT std::string base2SizeString(const PlistValue& number);
RG_EXPORT std::string base2SizeString(std::int64_t byteCount);

}  // namespace rg::RGVolumeSize
