/*
 * Sorts a copy of the record list by data type, then walks each record for texts that read as
 * yes/no, a bare number or a number with a unit, and stores what it parsed under suffixed keys.
 * annotatedItem handles a dictionary and annotated dispatches on a value's kind; the two call each
 * other down through nested values, while siblingsOf decides what one text yields. Both walkers
 * return nullopt for "unchanged", and a changed child makes its parent build a copy, so changes
 * travel up to recordsForJson. The record's definitions are passed down as they are, so a key is
 * judged alike at every depth.
 */
#include "JsonRecords.h"

#include <RGSupport/ReportKeys.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace rigscan {
namespace {

namespace keys = rg::keys;
using rg::PlistDictEntry;
using rg::PlistValue;

// The units that reporters write after a number (one space between).
constexpr std::string_view kUnits[] = {
    "XB",  "PB",  "TB",    "GB",   "MB",     "KB",     "bytes", "byte", "GHz", "MHz", "KHz", "Hz",
    "MT/s", "GT/s", "Mb/s", "Gb/s", "Mbit/s", "Gbit/s", "mA",    "mW",   "W",   "V",   "mm",
};

// Nesting is bounded by the parsers (512 levels); this walk follows it.
constexpr int kMaxDepth = 600;

// Empty text is refused, which is what makes numberOf turn down "-", ".5" and "5.".
bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2.6", "512", "-3": a plain decimal, as reporters write numbers; no
// grouping, exponent or sign other than a leading minus.
std::optional<PlistValue> numberOf(std::string_view text) {
    // The sign is dropped for the shape check only; the conversions below read the whole text,
    // minus included.
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    const std::size_t dot = digits.find('.');
    const std::string_view whole = digits.substr(0, dot);
    if (!isDigits(whole)) return std::nullopt;
    // A second dot lands in the part checked here, so "1.2.3" is refused.
    if (dot != std::string_view::npos && !isDigits(digits.substr(dot + 1))) return std::nullopt;
    if (dot == std::string_view::npos) {
        // A whole number too large for 64 bits makes from_chars report an error, so it gets no
        // number rather than a wrapped one.
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return PlistValue::integer(value);
    }
    // from_chars ignores the locale, so "2.6" is read with its dot even where the decimal sign is
    // a comma.
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return PlistValue::real(value);
}

char asciiLower(char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Only text is folded, so the second argument must already be in lower case.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (asciiLower(text[i]) != lower[i]) return false;
    return true;
}

std::optional<bool> yesNo(std::string_view text) {
    if (equalsIgnoringCase(text, "yes")) return true;
    if (equalsIgnoringCase(text, "no")) return false;
    return std::nullopt;
}

// The flag counts as a boolean or as a "yes" text in any case; without a definition for the key,
// the text is open to annotation.
bool isLiteral(const PlistValue& definitions, std::string_view key) {
    const PlistValue* definition = definitions.find(key);
    const PlistValue* literal = definition ? definition->find(keys::kIsLiteral) : nullptr;
    if (!literal) return false;
    return (literal->isBoolean() && literal->boolValue()) ||
           (literal->isString() && yesNo(literal->stringValue()).value_or(false));
}

// The values that a text gets beside it, by its key with the suffix.
void siblingsOf(std::string_view key, std::string_view text, std::vector<PlistDictEntry>& out) {
    // Appends one entry named after the text's key: "16 GB" under "size" ends as "size_number" 16
    // and "size_unit" "GB".
    auto add = [&](std::string_view suffix, PlistValue value) {
        std::string name(key);
        name += suffix;
        out.push_back(PlistDictEntry{std::move(name), std::move(value)});
    };
    if (std::optional<bool> flag = yesNo(text)) {
        add(kBooleanSuffix, PlistValue::boolean(*flag));
        return;
    }
    // Any text that is wholly a number ends here, with or without a sibling: "42" gives 42 and "0"
    // passes by its length, but "007" and a bare "2.6" give nothing.
    if (std::optional<PlistValue> number = numberOf(text)) {
        // A bare number: a count (leading zeros would make it an identifier).
        if (number->isInteger() && (text.size() == 1 || text[0] != '0')) add(kNumberSuffix, std::move(*number));
        return;
    }
    // The last space splits number from unit, so "1 000 MB" leaves "1 000", which numberOf
    // refuses. The unit must match in case as well.
    const std::size_t space = text.rfind(' ');
    if (space == std::string_view::npos) return;
    const std::string_view unit = text.substr(space + 1);
    if (std::find(std::begin(kUnits), std::end(kUnits), unit) == std::end(kUnits)) return;
    // Number and unit are added together or not at all. Unlike a bare number, one with a unit may
    // have decimals: "2.6 GHz" gives 2.6.
    if (std::optional<PlistValue> number = numberOf(text.substr(0, space))) {
        add(kNumberSuffix, std::move(*number));
        add(kUnitSuffix, PlistValue::string(unit));
    }
}

// The annotated form of a value, or nullopt when it is the value itself:
// only the containers that gain a value, and those above them, are new;
// everything else is shared with the record.
std::optional<PlistValue> annotated(const PlistValue& value, const PlistValue& definitions, int depth);

// Gathers the changes first and copies afterwards, so item stays untouched and entries, a view
// into it, stays valid to the end.
std::optional<PlistValue> annotatedItem(const PlistValue& item, const PlistValue& definitions, int depth) {
    std::vector<PlistDictEntry> added;
    std::vector<std::pair<std::size_t, PlistValue>> replaced;
    const std::span<const PlistDictEntry> entries = item.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PlistDictEntry& entry = entries[i];
        const std::string_view key = entry.key;
        // Keys with a leading underscore are metadata and are passed over, except the nested
        // items, which must be walked. Other values that are not texts may be containers and go
        // down a level.
        if (key.starts_with('_') || !entry.value.isString()) {
            if (!key.starts_with('_') || key == keys::kItems) {
                if (std::optional<PlistValue> changed = annotated(entry.value, definitions, depth + 1))
                    replaced.emplace_back(i, std::move(*changed));
            }
            continue;
        }
        if (!isLiteral(definitions, key)) siblingsOf(key, entry.value.stringValue(), added);
    }
    // Never over a stored value.
    std::erase_if(added, [&](const PlistDictEntry& entry) { return item.contains(entry.key); });
    // Tells the caller that it can go on sharing this item.
    if (added.empty() && replaced.empty()) return std::nullopt;
    // The item's own entries come over with its index; only what changes is looked up.
    PlistValue copy = item.shallowCopy(added.size());
    for (auto& [position, value] : replaced) copy.set(entries[position].key, std::move(value));
    for (PlistDictEntry& entry : added) copy.set(entry.key, std::move(entry.value));
    return copy;
}

std::optional<PlistValue> annotated(const PlistValue& value, const PlistValue& definitions, int depth) {
    // Below the limit a value is kept as it is instead of failing the run. A nested item takes two
    // steps, one for the array and one for the element.
    if (depth > kMaxDepth) return std::nullopt;
    if (value.isDictionary()) return annotatedItem(value, definitions, depth);
    if (!value.isArray()) return std::nullopt;
    const std::span<const PlistValue> elements = value.elements();
    // Stays empty until an element changes. With three elements of which the second changes, the
    // first is copied over unchanged, the new second is appended, and the inner loop deals with
    // the third.
    std::optional<PlistValue> copy;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        std::optional<PlistValue> changed = annotated(elements[i], definitions, depth + 1);
        if (!changed) continue;
        if (!copy) {
            copy = PlistValue::array();
            copy->reserve(elements.size());
            for (std::size_t k = 0; k < i; ++k) copy->append(elements[k]);
        }
        copy->append(std::move(*changed));
        changed.reset();
        // The rest go in as they come.
        for (std::size_t k = i + 1; k < elements.size(); ++k) {
            std::optional<PlistValue> later = annotated(elements[k], definitions, depth + 1);
            copy->append(later ? std::move(*later) : elements[k]);
        }
        // The inner loop has consumed the remaining elements; going on would append them twice.
        break;
    }
    return copy;
}

// A record without a text for its data type yields an empty identifier and so sorts first.
std::string identifierOf(const PlistValue& record) {
    const PlistValue type = record.isDictionary() ? record.get(keys::kDataType) : PlistValue();
    return type.isString() ? std::string(type.stringValue()) : std::string();
}

}  // namespace

// The view is of a static array, so it stays valid for the whole run.
std::span<const std::string_view> jsonUnits() { return kUnits; }

PlistValue recordsForJson(const PlistValue& records) {
    // Sorting works on a copy of the list, so the caller's order is kept; the stable sort leaves
    // records of the same data type in their given order.
    std::vector<PlistValue> sorted(records.elements().begin(), records.elements().end());
    // Byte order of the identifiers: the same in every locale.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PlistValue& a, const PlistValue& b) { return identifierOf(a) < identifierOf(b); });
    PlistValue out = PlistValue::array();
    out.reserve(sorted.size());
    // A record that is not a dictionary passes through unchanged, and one without definitions has
    // no literal texts.
    for (const PlistValue& record : sorted) {
        std::optional<PlistValue> changed;
        if (record.isDictionary()) {
            const PlistValue* definitions = record.find(keys::kProperties);
            changed = annotatedItem(record, definitions ? *definitions : PlistValue(), 0);
        }
        out.append(changed ? std::move(*changed) : record);
    }
    return out;
}

}  // namespace rigscan
