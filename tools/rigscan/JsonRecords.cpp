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
using rg::PlistValue;

// The units that reporters write after a number (one space between).
constexpr std::string_view kUnits[] = {
    "XB",  "PB",  "TB",    "GB",   "MB",     "KB",     "bytes", "byte", "GHz", "MHz", "KHz", "Hz",
    "MT/s", "GT/s", "Mb/s", "Gb/s", "Mbit/s", "Gbit/s", "mA",    "mW",   "W",   "V",   "mm",
};

// Nesting is bounded by the parsers (512 levels); this walk follows it.
constexpr int kMaxDepth = 600;

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2.6", "512", "-3": a plain decimal, as reporters write numbers; no
// grouping, exponent or sign other than a leading minus.
std::optional<PlistValue> numberOf(std::string_view text) {
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    const std::size_t dot = digits.find('.');
    const std::string_view whole = digits.substr(0, dot);
    if (!isDigits(whole)) return std::nullopt;
    if (dot != std::string_view::npos && !isDigits(digits.substr(dot + 1))) return std::nullopt;
    if (dot == std::string_view::npos) {
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return PlistValue::integer(value);
    }
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return PlistValue::real(value);
}

std::optional<bool> yesNo(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "yes") return true;
    if (lower == "no") return false;
    return std::nullopt;
}

bool isLiteral(const PlistValue& definitions, std::string_view key) {
    const PlistValue definition = definitions.isDictionary() ? definitions.get(key) : PlistValue();
    const PlistValue literal = definition.isDictionary() ? definition.get(keys::kIsLiteral) : PlistValue();
    return (literal.isBoolean() && literal.boolValue()) ||
           (literal.isString() && yesNo(literal.stringValue()).value_or(false));
}

void addBeside(PlistValue& item, const std::string& key, std::string_view suffix, PlistValue value) {
    const std::string name = key + std::string(suffix);
    if (!item.contains(name)) item.set(name, std::move(value));  // never over a stored value
}

void annotate(PlistValue& value, const PlistValue& definitions, int depth);

void annotateItem(PlistValue& item, const PlistValue& definitions, int depth) {
    std::vector<std::string> names;
    for (const rg::PlistDictEntry& entry : item.entries()) names.push_back(entry.key);
    std::sort(names.begin(), names.end());
    for (const std::string& key : names) {
        PlistValue value = item.get(key);
        if (key.starts_with('_') || !value.isString()) {
            if (!key.starts_with('_') || key == keys::kItems) annotate(value, definitions, depth + 1);
            continue;
        }
        if (isLiteral(definitions, key)) continue;
        const std::string text(value.stringValue());
        if (std::optional<bool> flag = yesNo(text)) {
            addBeside(item, key, kBooleanSuffix, PlistValue::boolean(*flag));
            continue;
        }
        if (std::optional<PlistValue> number = numberOf(text)) {
            // A bare number: a count (leading zeros would make it an identifier).
            if (number->isInteger() && (text.size() == 1 || text[0] != '0'))
                addBeside(item, key, kNumberSuffix, *number);
            continue;
        }
        const std::size_t space = text.rfind(' ');
        if (space == std::string::npos) continue;
        const std::string_view unit = std::string_view(text).substr(space + 1);
        if (std::find(std::begin(kUnits), std::end(kUnits), unit) == std::end(kUnits)) continue;
        if (std::optional<PlistValue> number = numberOf(std::string_view(text).substr(0, space))) {
            addBeside(item, key, kNumberSuffix, *number);
            addBeside(item, key, kUnitSuffix, PlistValue::string(unit));
        }
    }
}

void annotate(PlistValue& value, const PlistValue& definitions, int depth) {
    if (depth > kMaxDepth) return;
    if (value.isDictionary()) {
        annotateItem(value, definitions, depth);
    } else if (value.isArray()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            PlistValue element = value.at(i);
            annotate(element, definitions, depth + 1);
        }
    }
}

std::string identifierOf(const PlistValue& record) {
    const PlistValue type = record.isDictionary() ? record.get(keys::kDataType) : PlistValue();
    return type.isString() ? std::string(type.stringValue()) : std::string();
}

}  // namespace

std::span<const std::string_view> jsonUnits() { return kUnits; }

PlistValue recordsForJson(const PlistValue& records) {
    std::vector<PlistValue> sorted;
    for (const PlistValue& record : records.elements()) sorted.push_back(record.deepCopy());
    // Byte order of the identifiers: the same in every locale.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PlistValue& a, const PlistValue& b) { return identifierOf(a) < identifierOf(b); });
    PlistValue out = PlistValue::array();
    for (PlistValue& record : sorted) {
        if (record.isDictionary()) annotateItem(record, record.get(keys::kProperties), 0);
        out.append(record);
    }
    return out;
}

}  // namespace rigscan
