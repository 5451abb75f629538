// Small pieces that the text outputs share: how a property's settings and
// byte counts are read, the text of a title, and report text made safe to show.
#pragma once

#include <RGSupport/FileSizeDescription.h>
#include <RGSupport/PlistValue.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ShownText.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace rg::rendering {

inline bool settingIsTrue(const PlistValue& definition, std::string_view setting) {
    const PlistValue* value = definition.find(setting);
    return value && value->truthValue();
}

// "_isWarning" and "_suppressLocalization" count only as the string "YES".
inline bool settingIsYes(const PlistValue& definition, std::string_view setting) {
    const PlistValue* value = definition.find(setting);
    return value && value->isString() && value->stringValue() == "YES";
}

// A byte count, when the value is one: a non-negative integer (an unsigned
// count above INT64_MAX stays exact), a non-negative finite real (truncated,
// clamped at the largest count), or a string of digits with optional blanks
// around it (saturating). Anything else (a negative number, "n/a", a
// boolean, an empty string) is no count and is shown as its ordinary text.
inline std::optional<std::uint64_t> byteCountOf(const PlistValue& value) {
    switch (value.type()) {
    case PlistType::Integer:
        if (!value.isUnsignedInteger() && value.integerValue() < 0) return std::nullopt;
        return value.unsignedValue();
    case PlistType::Real: {
        const double d = value.realValue();
        if (!std::isfinite(d) || d < 0) return std::nullopt;
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    case PlistType::String: {
        std::string_view text = value.stringValue();
        auto blank = [](char c) { return c == ' ' || c == '\t'; };
        while (!text.empty() && blank(text.front())) text.remove_prefix(1);
        while (!text.empty() && blank(text.back())) text.remove_suffix(1);
        if (text.empty()) return std::nullopt;
        std::uint64_t count = 0;
        bool saturated = false;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<unsigned>(c - '0');
            if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) saturated = true;
            if (!saturated) count = count * 10 + digit;
        }
        return saturated ? std::numeric_limits<std::uint64_t>::max() : count;
    }
    default:
        return std::nullopt;
    }
}

// The size text of a byte-size property's value; null when the value is no
// byte count (the caller then shows its ordinary text).
inline std::optional<std::string> byteSizeText(const PlistValue& value) {
    std::optional<std::uint64_t> count = byteCountOf(value);
    if (!count) return std::nullopt;
    return FileSizeDescription(*count, kFileSizeByteCount);
}

// Report text made safe to show (ShownText.h): every text output passes
// labels, names and values through it.
using rg::shownText;

// A string value's text, or the plain text form of any other value.
inline std::string textOf(const PlistValue& value) {
    if (value.isString()) return std::string(value.stringValue());
    return value.description();
}

// The data type that a cached record names, if it names one.
inline std::optional<std::string_view> recordDataType(const PlistValue& record) {
    const PlistValue* type = record.find(keys::kDataType);
    if (type && type->isString()) return type->stringValue();
    return std::nullopt;
}

}  // namespace rg::rendering
