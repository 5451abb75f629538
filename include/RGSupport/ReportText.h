// Text helpers for reporters.
#pragma once

#include <RGSupport/Export.h>

#include <string>
#include <string_view>

namespace rg {

// A text that a device reports about itself (a string descriptor, a name
// leaf of a configuration ROM), made fit for a report: control characters
// dropped, each byte of invalid UTF-8 replaced with U+FFFD, white space
// trimmed at both ends. Such texts come from the device's firmware and may
// hold anything; a serial of digits among them is stored as it is, and its
// property definition ("_isLiteral") keeps the renderers from reading it as
// a number.
RG_EXPORT std::string deviceText(std::string_view raw);

}  // namespace rg
