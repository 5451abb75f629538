// Small pieces that the plain-text and rich-text reports share: how a
// property's settings and byte counts are read, and the text of a title.
#pragma once

#include <RGSupport/PlistValue.h>
#include <RGSupport/ReportKeys.h>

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

// A byte count read as unsigned 64 bits: integers by their bit pattern (so an
// unsigned count above INT64_MAX stays exact), reals truncated and clamped,
// strings by their leading digits (saturating), anything else 0.
inline std::uint64_t byteCountOf(const PlistValue& value) {
    switch (value.type()) {
    case PlistType::Integer:
        return value.unsignedValue();
    case PlistType::Real: {
        double d = value.realValue();
        if (!(d > 0)) return 0;
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    case PlistType::Boolean:
        return value.boolValue() ? 1 : 0;
    case PlistType::String: {
        std::string_view text = value.stringValue();
        std::size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] == '-') return static_cast<std::uint64_t>(value.intValue());
        if (i < text.size() && text[i] == '+') ++i;
        std::uint64_t count = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            unsigned digit = static_cast<unsigned>(text[i] - '0');
            if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return std::numeric_limits<std::uint64_t>::max();
            count = count * 10 + digit;
        }
        return count;
    }
    default:
        return 0;
    }
}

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
