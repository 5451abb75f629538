// Form detection for the three property-list parsers, and reading one from a file.
#include "XmlBuilder.h"

#include <RGSupport/PlistCodec.h>

namespace rg {
namespace {

// Chooses a parser by how the bytes begin, then checks that the caller accepts that form. Binary
// input is known by its magic and XML by its first significant characters; whatever remains goes
// to the text parser if text is allowed. The file functions load a whole regular file and send its
// bytes through the same choice, and the dictionary reader reduces the outcome to a dictionary or
// null. Failures found here travel as messages in the result or through the error pointer.
constexpr std::string_view kBinaryMagic = "bplist00";

bool isXmlSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isHexDigit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Larger than any byte or UTF-16 unit, so it cannot be confused with real input.
constexpr char32_t kEndOfInput = 0xFFFFFFFF;

// After a leading '<': true unless the text form's data follows, <0fbd 7777>,
// <*I5> or <[base64]>, which an XML document cannot begin with.
template <typename Next>
bool xmlAfterAngle(Next next) {
    char32_t c = next();
    if (c == '*' || c == '[') return false;
    while (isHexDigit(c) || isXmlSpace(c)) c = next();
    // "<dict>" stops at i, which is not a hex digit, and counts as XML; "<0fbd>" runs through to
    // '>' and does not. Input that ends before a decision does not count as XML either.
    return c != '>' && c != kEndOfInput;
}

// True when the first significant character (after a byte-order mark and
// white space) is '<' and what follows is not the text form's data.
bool looksLikeXml(std::string_view bytes) {
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // A UTF-16 byte-order mark means that characters are read in pairs of bytes, in the order the
    // mark shows.
    if (bytes.size() >= 2 && ((u8(0) == 0xFF && u8(1) == 0xFE) || (u8(0) == 0xFE && u8(1) == 0xFF))) {
        bool little = u8(0) == 0xFF;
        std::size_t i = 2;
        auto next = [&]() -> char32_t {
            // An odd last byte cannot form a unit and is treated as the end.
            if (i + 1 >= bytes.size()) return kEndOfInput;
            char32_t c = little ? (u8(i) | (u8(i + 1) << 8)) : ((u8(i) << 8) | u8(i + 1));
            i += 2;
            return c;
        };
        for (char32_t c = next(); c != kEndOfInput; c = next()) {
            if (isXmlSpace(c)) continue;
            // next holds i by reference, so the copy passed on continues right after the '<'.
            return c == '<' && xmlAfterAngle(next);
        }
        return false;
    }
    std::size_t i = 0;
    if (bytes.size() >= 3 && u8(0) == 0xEF && u8(1) == 0xBB && u8(2) == 0xBF) i = 3;
    while (i < bytes.size() && isXmlSpace(static_cast<unsigned char>(bytes[i]))) ++i;
    if (i >= bytes.size() || bytes[i] != '<') return false;
    ++i;
    return xmlAfterAngle([&]() -> char32_t { return i < bytes.size() ? u8(i++) : kEndOfInput; });
}

PlistParseResult failure(std::string message) {
    PlistParseResult result;
    result.error = std::move(message);
    return result;
}

}  // namespace

bool detail::looksLikeUtf8PlistXml(std::string_view start) noexcept {
    return !start.starts_with("\xFF\xFE") && !start.starts_with("\xFE\xFF") && looksLikeXml(start);
}

const char* plistFormatName(PlistFormat format) noexcept {
    switch (format) {
    case PlistFormat::Xml:
        return "xml";
    case PlistFormat::Binary:
        return "binary";
    case PlistFormat::Text:
        return "text";
    case PlistFormat::None:
        break;
    }
    return "none";
}

PlistParseResult parsePlist(std::string_view bytes, unsigned forms, PlistMutability mutability) {
    // An empty string table is a table without entries, as one of only comments is.
    if (bytes.empty()) return (forms & kPlistFormText) ? parsePlistText(bytes, mutability) : failure("empty input");
    if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
        if (!(forms & kPlistFormBinary)) return failure("binary property lists are not accepted here");
        return parsePlistBinary(bytes, mutability);
    }
    if (looksLikeXml(bytes)) {
        // A string table may also be written in XML form.
        if (!(forms & (kPlistFormXml | kPlistFormText))) return failure("XML property lists are not accepted here");
        return parsePlistXml(bytes, mutability);
    }
    // Comes before the version check, so input such as "bplist01" goes to the text parser when
    // text is accepted and gets the version message only when it is not.
    if (forms & kPlistFormText) return parsePlistText(bytes, mutability);
    if (bytes.size() >= 6 && bytes.substr(0, 6) == "bplist") return failure("unsupported binary property list version");
    return failure("not a property list (neither XML nor binary)");
}

// The error text is dropped: an unreadable file, a failed parse without a dictionary and a root of
// another type all give a null value.
PlistValue readPlistDictionary(const std::string& path) {
    PlistParseResult result = readPlistFile(path, kPlistFormsDocument, PlistMutability::Immutable);
    return result.value.isDictionary() ? result.value : PlistValue();
}

}  // namespace rg
