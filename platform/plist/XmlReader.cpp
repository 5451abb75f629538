// XML property-list reader. Plain documents go through a fast scanner;
// anything else, and every document with an error, is read by expat, which
// fetches no DOCTYPE and expands no entity beyond the predefined ones and
// character references.
#include "XmlBuilder.h"

#include <RGSupport/PlistCodec.h>

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace rg {
namespace detail {
namespace {

// The result points into the same storage as s. The second loop stops at b, so text of nothing but
// white space gives an empty view.
std::string_view trimmed(std::string_view s) noexcept {
    std::size_t b = 0, e = s.size();
    while (b < e && isXmlSpace(s[b])) ++b;
    while (e > b && isXmlSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool equalsNoCase(std::string_view s, std::string_view lower) noexcept {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

const char* xmlTagName(XmlTag tag) noexcept {
    switch (tag) {
    case XmlTag::Plist: return "plist";
    case XmlTag::Dict: return "dict";
    case XmlTag::Array: return "array";
    case XmlTag::Key: return "key";
    case XmlTag::String: return "string";
    case XmlTag::Integer: return "integer";
    case XmlTag::Real: return "real";
    case XmlTag::True: return "true";
    case XmlTag::False: return "false";
    case XmlTag::Date: return "date";
    case XmlTag::Data: return "data";
    case XmlTag::Unknown: break;
    }
    return "?";
}

// For error messages: at most 40 bytes of the trimmed text, so a 41-byte text ends in "..." inside
// the quotes.
std::string quoteXmlText(std::string_view s) {
    s = trimmed(s);
    constexpr std::size_t kMax = 40;
    std::string out = "\"";
    std::size_t i = 0;
    for (; i < s.size() && i < kMax; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    if (i < s.size()) out += "...";
    out += '"';
    return out;
}

// Decimal with an optional sign, or 0x hex (also negative); leading zeros
// are decimal. Magnitudes up to 2^64-1 are kept exact.
bool parseXmlInteger(std::string_view s, PlistValue& out) noexcept {
    s = trimmed(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is too short to count as hex; it is read as decimal, stops at the 'x' and is
    // refused below.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // Overflow sets ec, while trailing characters, as in "12 3", leave end short of the text's
    // end.
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // 2^63 is allowed after a minus sign, but does not fit in an int64_t before negation, so
        // the minimum is given directly: -9223372036854775808 passes and -9223372036854775809
        // fails.
        if (magnitude > kMax + 1) return false;
        out = PlistValue::integer(magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude));
    } else {
        out = PlistValue::unsignedInteger(magnitude);
    }
    return true;
}

bool parseXmlReal(std::string_view s, double& out) noexcept {
    s = trimmed(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A sign before "nan" is accepted and dropped.
    if (equalsNoCase(s, "nan")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (equalsNoCase(s, "inf") || equalsNoCase(s, "infinity")) {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    // from_chars would itself take a minus sign, "inf" or "nan(...)"; demanding a digit or a point
    // refuses "--1" and leaves the special names to the two tests above.
    if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return false;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // Checked before the range error, since from_chars reports the end of the whole number even
    // then; trailing characters are refused after huge values too.
    if (end != s.data() + s.size()) return false;
    if (ec == std::errc::result_out_of_range) {
        // Too large becomes infinity, too small zero, as strtod would give.
        std::size_t e = s.find_first_of("eE");
        // from_chars leaves value untouched on a range error. With an exponent, its sign decides:
        // "1e999" gives infinity and "1e-999" gives zero.
        bool tiny = e != std::string_view::npos ? (e + 1 < s.size() && s[e + 1] == '-')
                                                : s.find_first_not_of("0.") == std::string_view::npos;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return false;
    }
    out = negative ? -value : value;
    return true;
}

void XmlPlistBuilder::failNested(const char* name, std::size_t len) {
    fail("unexpected element <" + std::string(name, len) + "> inside <" + xmlTagName(scalar_) + ">");
}

void XmlPlistBuilder::failText() {
    // scalar_ is Unknown while no scalar element is open; depth_ then tells a container from the
    // top level.
    if (scalar_ == XmlTag::Unknown)
        fail(depth_ ? "unexpected text in a container" : "unexpected text");
    else
        fail(std::string("unexpected text in <") + xmlTagName(scalar_) + ">");
}

// Turns the text collected for a closing scalar element into a value and delivers it. A key is not
// delivered but parked in the innermost frame, which must exist, for the value that follows. A
// failed conversion returns through fail() before deliver(), so a bad value does not reach the
// tree.
void XmlPlistBuilder::finishScalar(XmlTag tag) {
    PlistValue value;
    const std::string_view text = inPlace_.empty() ? std::string_view(text_) : inPlace_;
    switch (tag) {
    case XmlTag::Key: {
        Frame& top = frames_[depth_ - 1];
        top.key = keys_.intern(text);
        top.haveKey = true;
        return;
    }
    case XmlTag::String:
        value = strings_.intern(text, arena_);
        break;
    case XmlTag::Integer:
        if (!parseXmlInteger(text, value)) return fail("invalid integer " + quoteXmlText(text));
        break;
    case XmlTag::Real: {
        double d;
        if (!parseXmlReal(text, d)) return fail("invalid real " + quoteXmlText(text));
        value = PlistValue::real(d);
        break;
    }
    case XmlTag::True:
    case XmlTag::False:
        value = PlistValue::boolean(tag == XmlTag::True);
        break;
    case XmlTag::Date: {
        double d;
        if (!parseIsoDate(text, d)) return fail("invalid date " + quoteXmlText(text));
        value = PlistValue::date(d);
        break;
    }
    case XmlTag::Data: {
        std::string why;
        if (!base64Decode(text, scratch_, why)) return fail(why);
        value = adoptData(newBytes(&arena_, scratch_));
        break;
    }
    default:
        return;
    }
    deliver(std::move(value));
}

}  // namespace detail

namespace {

using detail::XmlPlistBuilder;

// Feeds expat's events to an XmlPlistBuilder. Expat gets this as user data and the builder gets it
// as the context for onFail, so the object must stay where it is. The first error, whether from
// expat, the builder or an entity reference, ends up in error_ and later ones are dropped. An
// object serves one run().
class ExpatReader {
public:
    explicit ExpatReader(bool isMutable) : builder_(isMutable, &ExpatReader::onFail, this) {}

    PlistParseResult run(std::string_view bytes) {
        PlistParseResult result;
        builder_.expectDocument(bytes.size());
        parser_ = XML_ParserCreate(nullptr);
        if (!parser_) {
            result.error = "XML property list: out of memory";
            return result;
        }
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &ExpatReader::onStart, &ExpatReader::onEnd);
        XML_SetCharacterDataHandler(parser_, &ExpatReader::onText);
        // A default handler turns off the expansion of declared internal entities:
        // their references come here instead, and are refused. (In attribute values,
        // which are ignored, expat's own amplification limit bounds any expansion.)
        XML_SetDefaultHandler(parser_, &ExpatReader::onDefault);

        // As few calls as possible: expat re-scans an unfinished token on every
        // call, so feeding small pieces is quadratic on a huge token.
        constexpr std::size_t kMaxChunk = std::size_t(1) << 30;
        bool ok = true;
        std::size_t done = 0;
        parsing_ = true;
        // The body runs once even for empty input, so expat sees a final call and reports the
        // missing root element.
        do {
            // XML_Parse takes an int length, which a chunk of 2^30 bytes fits; 2.5 GiB goes in
            // three calls, with last set on the third.
            std::size_t n = std::min(bytes.size() - done, kMaxChunk);
            bool last = done + n == bytes.size();
            if (XML_Parse(parser_, bytes.data() + done, static_cast<int>(n), last) != XML_STATUS_OK) {
                ok = false;
                break;
            }
            done += n;
        } while (done < bytes.size());
        parsing_ = false;

        // After a stop by a handler, error_ already holds the real cause, and expat's own code
        // only says that parsing was aborted. describe() asks the parser for the position, so this
        // must come before XML_ParserFree.
        if (!ok && error_.empty()) describe(XML_ErrorString(XML_GetErrorCode(parser_)));
        PlistValue value;
        if (error_.empty()) {
            value = builder_.finish();
        }
        XML_ParserFree(parser_);
        parser_ = nullptr;
        // Tested again because finish() can report an error through onFail even after expat has
        // accepted the document.
        if (!error_.empty()) {
            result.error = std::move(error_);
            return result;
        }
        result.value = std::move(value);
        result.format = PlistFormat::Xml;
        return result;
    }

private:
    // Records the first error at the current position (columns counted from 1).
    void describe(std::string_view message) {
        if (!error_.empty()) return;
        error_ = "XML property list, line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                 std::to_string(XML_GetCurrentColumnNumber(parser_) + 1) + ": ";
        error_ += message;
    }

    // parsing_ tells whether the parser stands at a meaningful position: during XML_Parse the
    // message gets a line and column and parsing is stopped for good, afterwards neither happens.
    // Expat may still make a callback after the stop, hence the early return.
    static void onFail(void* self, std::string_view message) {
        auto* reader = static_cast<ExpatReader*>(self);
        if (!reader->error_.empty()) return;
        if (reader->parsing_) {
            reader->describe(message);
            XML_StopParser(reader->parser_, XML_FALSE);
        } else {
            reader->error_ = "XML property list: ";
            reader->error_ += message;
        }
    }

    static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
        static_cast<ExpatReader*>(self)->builder_.start(name, std::strlen(name));
    }
    static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<ExpatReader*>(self)->builder_.end(); }
    // Expat may split one run of text over several calls, so a piece need not be a whole value;
    // conversion waits for the end tag.
    static void XMLCALL onText(void* self, const XML_Char* s, int len) {
        static_cast<ExpatReader*>(self)->builder_.text(s, static_cast<std::size_t>(len));
    }
    // Comments, the XML declaration and the DOCTYPE arrive here too and are ignored; only a piece
    // starting with '&' is an error.
    static void XMLCALL onDefault(void* self, const XML_Char* s, int len) {
        auto* reader = static_cast<ExpatReader*>(self);
        if (len > 0 && s[0] == '&' && reader->error_.empty()) {
            reader->describe("entity references are not supported");
            XML_StopParser(reader->parser_, XML_FALSE);
        }
    }

    XML_Parser parser_ = nullptr;
    bool parsing_ = false;
    XmlPlistBuilder builder_;
    std::string error_;
};

}  // namespace

// The scanner's builder has no failure callback, so a failed fast pass is silent and its partial
// tree is thrown away. The inner block destroys that builder before expat starts, so the two
// builders do not exist at once.
PlistParseResult parsePlistXml(std::string_view bytes, PlistMutability mutability) {
    const bool isMutable = mutability == PlistMutability::Mutable;
    {
        XmlPlistBuilder builder(isMutable, nullptr, nullptr);
        builder.expectDocument(bytes.size());
        if (detail::scanPlistXml(bytes, builder)) {
            PlistParseResult result;
            result.value = builder.finish();
            // An empty value means that the builder has no result for a document the scanner
            // accepted; expat's pass then decides and supplies any error text.
            if (result.value) {
                result.format = PlistFormat::Xml;
                return result;
            }
        }
    }
    return detail::parsePlistXmlWithExpat(bytes, mutability);
}

PlistParseResult detail::parsePlistXmlWithExpat(std::string_view bytes, PlistMutability mutability) {
    ExpatReader reader(mutability == PlistMutability::Mutable);
    return reader.run(bytes);
}

}  // namespace rg
