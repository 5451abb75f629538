// The oracle shared by the fuzz targets: whatever a parser accepts must
// survive our own writers. The binary form holds every value exactly; XML
// holds dates to the second and has no form for a few characters and for
// dates outside the years 0001-9999. A broken promise aborts with the key
// path of the first difference.
#pragma once

#include <RGSupport/PlistCodec.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace rg::fuzz {

using Parser = PlistParseResult (*)(std::string_view, PlistMutability);

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "round trip: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The same number, whichever way it is flagged: the flag only matters above INT64_MAX.
inline bool sameInteger(const PlistValue& a, const PlistValue& b) {
    if (a.unsignedValue() != b.unsignedValue()) return false;
    return a.isUnsignedInteger() == b.isUnsignedInteger() || a.integerValue() >= 0;
}

// Deep equality; on a difference, path names where.
inline bool same(const PlistValue& a, const PlistValue& b, bool wholeSeconds, std::string& path) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case PlistType::Null: return true;
    case PlistType::String: return a.stringValue() == b.stringValue();
    case PlistType::Data: return a.dataValue() == b.dataValue();
    case PlistType::Integer: return sameInteger(a, b);
    case PlistType::Boolean: return a.boolValue() == b.boolValue();
    case PlistType::Real: {
        double x = a.realValue(), y = b.realValue();
        return (x == y && std::signbit(x) == std::signbit(y)) || (std::isnan(x) && std::isnan(y));
    }
    case PlistType::Date: {
        double x = a.dateValue(), y = b.dateValue();
        if (wholeSeconds) x = std::floor(x);
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    case PlistType::Array: {
        if (a.size() != b.size()) return false;
        auto ea = a.elements(), eb = b.elements();
        for (std::size_t i = 0; i < ea.size(); ++i) {
            if (!same(ea[i], eb[i], wholeSeconds, path)) {
                path.insert(0, "/" + std::to_string(i));
                return false;
            }
        }
        return true;
    }
    case PlistType::Dictionary: {
        if (a.size() != b.size()) return false;
        for (const PlistDictEntry& entry : a.entries()) {
            const PlistValue* other = b.find(entry.key);
            if (!other || !same(entry.value, *other, wholeSeconds, path)) {
                path.insert(0, "/" + entry.key);
                return false;
            }
        }
        return true;
    }
    }
    return false;
}

inline void expectSame(const PlistValue& original, const PlistValue& back, bool wholeSeconds, const char* what) {
    std::string path;
    if (!same(original, back, wholeSeconds, path)) fail(what, path.empty() ? "/" : path);
}

// XML holds every value whose characters all fit, with dates to the second.
inline bool checkXml(const PlistValue& value, const char* what) {
    PlistWriteResult xml = writePlistXml(value, XmlInvalidChars::Fail);
    if (!xml.ok) return false;
    PlistParseResult back = parsePlistXml(xml.bytes, PlistMutability::Immutable);
    if (!back.ok()) fail("our XML output does not read", back.error);
    expectSame(value, back.value, true, what);
    return true;
}

inline void checkRoundTrip(const PlistValue& value) {
    PlistWriteResult binary = writePlistBinary(value);
    if (!binary.ok) fail("binary write failed", binary.error);
    PlistParseResult back = parsePlistBinary(binary.bytes, PlistMutability::Immutable);
    if (!back.ok()) fail("our binary output does not read", back.error);
    expectSame(value, back.value, false, "binary round trip differs at");

    if (checkXml(value, "XML round trip differs at")) return;
    // Some character has no XML form. With "?" in its place the output must
    // read, and what it reads must then make the exact round trip. (Keys
    // that differ only in such characters may collapse into one.)
    PlistWriteResult xml = writePlistXml(value, XmlInvalidChars::Replace);
    if (!xml.ok) return;  // a date outside the years 0001-9999
    back = parsePlistXml(xml.bytes, PlistMutability::Immutable);
    if (!back.ok()) fail("our XML output (characters replaced) does not read", back.error);
    if (!checkXml(back.value, "XML round trip (characters replaced) differs at"))
        fail("what our XML reader read has no XML form", writePlistXml(back.value).error);
}

// One input: the parser in the mode the input's length picks (so the
// mutations exercise both), the form detector, then the oracle.
inline int fuzzOne(Parser parser, const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    PlistMutability mode = size % 2 ? PlistMutability::Immutable : PlistMutability::Mutable;
    PlistParseResult parsed = parser(bytes, mode);
    if (parsed.ok() != parsed.error.empty()) fail("a result must carry a value or an error", parsed.error);
    (void)parsePlist(bytes, kPlistFormsAll, mode);
    if (parsed.ok()) checkRoundTrip(parsed.value);
    return 0;
}

}  // namespace rg::fuzz
