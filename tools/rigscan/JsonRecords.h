// JsonRecords: the records as -json gives them to scripts. The values stay
// as stored (never localised); beside each text that holds a size, speed or
// count, its number (and unit), and beside each yes/no text, a boolean.
#pragma once

#include <RGSupport/PlistValue.h>

#include <span>
#include <string_view>

namespace rigscan {

inline constexpr int kJsonSchemaVersion = 2;

// Sibling keys after the text's own key.
inline constexpr std::string_view kNumberSuffix = "_number";
inline constexpr std::string_view kUnitSuffix = "_unit";
inline constexpr std::string_view kBooleanSuffix = "_bool";

// The units that a "_unit" sibling can hold.
std::span<const std::string_view> jsonUnits();

// The records in identifier order, with the sibling values added;
// definitions are each record's "_properties" ("_isLiteral" texts, such as
// versions and serial numbers, get no number). The records given are left
// as they are: only the containers that gain a value, and those above them,
// are new, and share everything else with them.
rg::PlistValue recordsForJson(const rg::PlistValue& records);

}  // namespace rigscan
