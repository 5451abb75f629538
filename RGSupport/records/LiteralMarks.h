// Records written before versions, serials and identifiers were marked
// literal by their property definitions carry an invisible U+2060 WORD
// JOINER in front of such values instead. Reading them takes it off, so that
// every record holds the machine's own text.
#pragma once

#include <RGSupport/PlistValue.h>

#include <string_view>

namespace rg::records {

// text without a leading U+2060 where the rest reads as a number (with or
// without a size or frequency unit), as the old mark was only ever put
// there; any other text, a U+2060 before a word among them, unchanged.
std::string_view withoutLiteralMark(std::string_view text);

// Takes the old mark off every string of value, at any depth, in place
// (containers are mutable, as a parser hands them out). Keys are left alone:
// the mark was only put in values.
void removeLiteralMarks(PlistValue& value);

}  // namespace rg::records
