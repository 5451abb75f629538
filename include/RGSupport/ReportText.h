// Text helpers for reporters.
#pragma once

#include <RGSupport/Export.h>

#include <string>
#include <string_view>

namespace rg {

// A value that the report must show as written: a version ("6.1", "2.00"),
// a serial or identifier of digits ("0012"). The renderers rewrite any
// value that reads as a number (optionally with a size or frequency unit)
// in the reader's locale, so such a text gets a leading U+2060 WORD JOINER:
// invisible, not white space, and no longer a number. Any other text comes
// back unchanged.
RG_EXPORT std::string literalText(std::string_view text);

// The inverse of literalText, for outputs that never rewrite numbers (the
// micro report): the text without the leading mark where literalText would
// have put it; any other text unchanged.
RG_EXPORT std::string_view withoutLiteralMark(std::string_view text);

// True when the renderers would read text as a number (with or without a
// unit) and rewrite it.
RG_EXPORT bool readsAsNumber(std::string_view text);

// A text that a device reports about itself (a string descriptor, a name
// leaf of a configuration ROM), made fit for a report: control characters
// dropped, each byte of invalid UTF-8 replaced with U+FFFD, white space
// trimmed at both ends. Such texts come from the device's firmware and may
// hold anything; one that the report stores as a value still goes through
// literalText (a serial of digits).
RG_EXPORT std::string deviceText(std::string_view raw);

}  // namespace rg
