// How the text outputs show a property's value and an item's title: through
// the document's localisation, except what the machine wrote and the report
// must show as written.
#pragma once

#include <RGSupport/PlistValue.h>

#include <optional>
#include <string>
#include <string_view>

namespace rg {
class RGDocument;
}

namespace rg::rendering {

// The text of a property's value: with "_isLiteral" in its definition the
// value exactly as stored (a version "5.0" or a serial "0012" stays as the
// machine wrote it in every locale), otherwise its localised description.
std::string valueText(RGDocument& document, const PlistValue& value, const PlistValue& definition,
                      std::optional<std::string_view> dataType);

// The text of an item's or unit's title, given the definition of "_name":
// translated by the string tables and the reporters, but never read as a
// number (a slot, disk or device named "0" or "1.0" keeps its name); with
// "_isLiteral" exactly as stored.
std::string titleText(RGDocument& document, const PlistValue& name, const PlistValue& definition,
                      std::optional<std::string_view> dataType);

// localizedStringForKey(key, dataType), and whether the same text may serve
// the same key again within one render: not when a reporter failed on it.
std::string localizedKeyText(RGDocument& document, std::string_view key, std::optional<std::string_view> dataType,
                             bool& reusable);

}  // namespace rg::rendering
