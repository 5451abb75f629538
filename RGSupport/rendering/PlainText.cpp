// The plain-text report: an indented outline of data types, items and
// properties with localised labels and values, after a two-line header that
// names the computer and the time of the report.
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include "locale/EnvironmentScope.h"
#include "locale/LocaleFormat.h"
#include "rendering/RenderingSupport.h"
#include "rendering/TextMemo.h"
#include "rendering/ValueText.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace rg {
namespace {

constexpr std::string_view kSoftwareDataType = "RGSoftwareDataType";
constexpr std::string_view kLocalHostName = "local_host_name";
const PlistValue kNoDefinition;

// What stays the same through one rendering: all of it depends on the data
// type only, which every nested call passes on unchanged.
struct PlainContext {
    RGDocument& document;
    std::string_view dataType;
    std::string colon;
    PlistValue report;                      // the cached record of dataType
    std::optional<std::string_view> names;  // its "_dataType": names and labels are looked up there
    PlistValue definitions;
    rendering::TextMemo labels;  // property identifier -> shown label
    rendering::TextMemo values;  // string value -> shown localised text

    // key is an item's own key: the record, and so the text it points at,
    // stays as it is through the rendering.
    std::string_view label(std::string_view key) {
        // The keys of an opened document share their text, so most labels are
        // found by where that text is, before any hash of it.
        Recent& recent = recentLabels[(reinterpret_cast<std::uintptr_t>(key.data()) >> 4) % kRecentLabels];
        if (recent.key.data() == key.data() && recent.key.size() == key.size()) return recent.label;
        const std::string_view label = labels.get(key, [&](bool& reusable) {
            return rendering::shownText(rendering::localizedKeyText(document, key, names, reusable));
        });
        if (labels.keeps(label)) recent = Recent{key, label};
        return label;
    }

    struct Recent {
        std::string_view key;
        std::string_view label;
    };
    static constexpr std::size_t kRecentLabels = 64;
    std::array<Recent, kRecentLabels> recentLabels{};
};

// A caller's indentation near the limit of int stays there rather than overflowing.
int deeper(int indentation) {
    return indentation > std::numeric_limits<int>::max() - 4 ? indentation : indentation + 4;
}

void appendPad(std::string& out, int indentation) {
    if (indentation > 0) out.append(static_cast<std::size_t>(indentation), ' ');
}

// What root would add to a section with items, under its heading where the
// items stand; an empty section's line is its caller's.
void appendReason(PlainContext& context, std::string& out, const PlistValue& record, int indentation) {
    if (record.get(keys::kItems).empty() || !record.contains(keys::kNeedsRoot)) return;
    const std::string line = context.document.sectionReasonText(record);
    if (line.empty()) return;
    appendPad(out, indentation);
    out += line;
    out += "\n\n";
}

// Appends to out rather than returning text, so that a deep report is not
// copied once per level.
void appendItem(PlainContext& context, std::string& out, const PlistValue& item, int indentation, bool isUnit) {
    RGDocument& document = context.document;

    if (const PlistValue* name = item.find(keys::kName)) {
        appendPad(out, indentation);
        const PlistValue* nameDefinition = context.definitions.find(keys::kName);
        out += rendering::shownText(
            rendering::titleText(document, *name, nameDefinition ? *nameDefinition : kNoDefinition, context.names));
        out += context.colon;
        out += isUnit ? "\n" : "\n\n";
    } else if (item.isDictionary() && item.sameObject(context.report)) {
        appendPad(out, indentation);
        out += rendering::shownText(document.localizedStringForKey(context.names, context.names));
        out += context.colon;
        out += "\n\n";
        appendReason(context, out, item, deeper(indentation));
    }

    bool wrote = false;
    for (const RGDocument::_OrderedEntry& entry : RGDocument::_orderedEntriesOfItem(item, context.definitions)) {
        const std::string_view key = entry.key;
        if (key.starts_with('_')) continue;
        const PlistValue& def = entry.definition ? *entry.definition : kNoDefinition;
        if (rendering::settingIsTrue(def, keys::kDeprecated)) continue;

        const std::string_view label = context.label(key);
        const PlistValue& value = *entry.value;
        appendPad(out, indentation);
        out += "  ";
        out += label;
        out += context.colon;
        if (value.isDictionary()) {  // shown as a list of that one unit
            out += '\n';
            appendItem(context, out, value, deeper(indentation), true);
        } else if (value.isArray() && value.last().isDictionary()) {
            out += '\n';
            for (const PlistValue& element : value.elements())
                if (element.isDictionary()) appendItem(context, out, element, deeper(indentation), true);
        } else {
            out += ' ';
            std::optional<std::string> size;
            if (rendering::settingIsTrue(def, keys::kIsByteSize)) size = rendering::byteSizeText(value);
            if (size) {
                out += *size;
            } else if (value.isString() && !rendering::settingIsTrue(def, keys::kIsLiteral)) {
                const std::string_view text = value.stringValue();
                out += context.values.get(text, [&](bool& reusable) {
                    return rendering::shownText(rendering::localizedKeyText(document, text, context.dataType, reusable));
                });
            } else {
                out += rendering::shownText(rendering::valueText(document, value, def, context.dataType));
            }
            out += '\n';
        }
        wrote = true;
    }
    if (wrote && !isUnit) out += '\n';

    if (const PlistValue* children = item.find(keys::kItems))
        for (const PlistValue& child : children->elements())
            appendItem(context, out, child, deeper(indentation), false);
}

}  // namespace

AttributedString RGDocument::reportHeader() {
    const locale::EnvironmentScope scope;
    const PlistValue software = reportForDataType(kSoftwareDataType);
    std::string host;
    if (const PlistValue* items = software.find(keys::kItems)) {
        if (const PlistValue* name = items->last().find(kLocalHostName))
            host = rendering::shownText(rendering::textOf(*name));
    }
    std::string when;
    if (const PlistValue* stamp = software.find(keys::kTimeStamp); stamp && stamp->isDate())
        when = locale::formatShortDateTime(stamp->dateValue());

    AttributeSet attributes;
    attributes.font = Font{Font::Weight::Bold, Font::Size::Standard};
    ParagraphStyle centred;  // the default style, centred
    centred.alignment = ParagraphStyle::Alignment::Center;
    attributes.paragraphStyle = centred;
    return AttributedString(host + "\n" + when + "\n\n\n", attributes);
}

std::string RGDocument::stringForDataTypes(const std::vector<std::string>& dataTypes) {
    const locale::EnvironmentScope scope;  // one reading of the locale settings for the whole render
    std::string text;
    const PlistValue reports = reportsForDataTypes(dataTypes);
    for (const PlistValue& record : reports.elements()) {
        if (record.get(keys::kItems).empty()) continue;  // not even a heading
        std::string type = rendering::textOf(record.get(keys::kDataType));
        text += stringForItem(record, type);
    }
    return text;
}

std::string RGDocument::stringForItem(const PlistValue& item, std::string_view dataType) {
    return _stringForItem(item, dataType, 0, false);
}

std::string RGDocument::_stringForItem(const PlistValue& item, std::string_view dataType, int indentation,
                                       bool isUnit) {
    const locale::EnvironmentScope scope;
    PlainContext context{*this, dataType, localizedStringForKey(":", dataType), reportForDataType(dataType), {}, {},
                         {}, {}};
    context.names = rendering::recordDataType(context.report);
    context.definitions = propertiesForDataType(dataType);
    std::string text;
    appendItem(context, text, item, indentation, isUnit);
    // A NUL is rare: memchr skips to each one instead of testing every byte.
    for (char *p = text.data(), *end = p + text.size(); (p = static_cast<char*>(std::memchr(p, '\0', end - p)));)
        *p++ = ' ';
    return text;
}

std::string RGDocument::plainTextRepresentation() {
    const locale::EnvironmentScope scope;
    std::string text = reportHeader().utf8();
    text += stringForDataTypes(dataTypes());
    return text;
}

}  // namespace rg
