// Raw values read from device properties, decoded into text.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PlistValue.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rg::RGStringValue {

// Text when the bytes read as printable strings separated by NUL bytes
// ("abc\0def\0" gives "abc,def"), else "0x" and the bytes in hexadecimal.
// Bytes 0x80 to 0xFE kept in the text stand for the code points of the
// same value, so the result is always valid UTF-8.
RG_EXPORT std::string stringValueOfData(std::string_view bytes);

// A data value decoded as above; a string is itself; anything else is its
// plain description.
RG_EXPORT std::string stringValue(const PlistValue& value);

// The first four bytes as a signed little-endian 32-bit integer; 0 when
// there are fewer.
RG_EXPORT std::int32_t intValue(std::string_view bytes);
RG_EXPORT std::int32_t intValue(const PlistValue& data);

// Every four bytes as one dotted IPv4 address, joined with ","; "" when
// the length is 0 or not a multiple of 4.
RG_EXPORT std::string ipv4Addresses(std::string_view bytes);
RG_EXPORT std::string ipv4Addresses(const PlistValue& data);

}  // namespace rg::RGStringValue
