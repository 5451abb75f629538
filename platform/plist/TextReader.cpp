// Reader for the text property-list form: string tables ("key" = "value";
// pairs, with or without braces) and the general old-style form they belong to:
// quoted and unquoted strings, { k = v; } dictionaries, ( a, b ) arrays,
// <0fbd 7777> data, and the typed values <*I5> <*R1.5> <*BY> <*D...> <[base64]>.
// The input is decoded to UTF-8 first (TextEncoding.h); nesting is bounded by
// kPlistMaxDepth, so recursion depth is bounded too.
#include <RGSupport/PlistCodec.h>

#include "PlistObjects.h"
#include "TextEncoding.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rg {
namespace {

using detail::PlistDictObject;

// ASCII only and independent of the locale. Bytes of multi-byte UTF-8 characters are never white
// space here, so a non-breaking space outside quotes is an unexpected character.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The characters of an unquoted string.
bool isUnquoted(char c) {
    // Since '/' belongs to the set, a comment is recognised only where skipSpace runs: a//b is one
    // unquoted string, not a string followed by a comment.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict base64: white space is skipped, anything else outside the alphabet is
// an error, padding is optional but only at the end.
bool decodeBase64(std::string_view text, std::string& out) {
    // Symbols are shifted in six bits at a time and a byte is taken off whenever eight are
    // waiting. For "TWE=" the values 19, 22 and 4 give 0x4D after the second symbol and 0x61 after
    // the third, with two bits left over. Older bits fall off the top of the unsigned accumulator,
    // which is harmless because their bytes are already written.
    std::uint32_t accumulator = 0;
    int bits = 0;
    std::size_t symbols = 0, padding = 0;
    for (char c : text) {
        if (isSpace(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = base64Value(c);
        // Rejecting a symbol once padding has been seen is what confines '=' to the end.
        if (v < 0 || padding > 0) return false;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        ++symbols;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    // One symbol beyond a group of four carries six bits, too few for a byte.
    if (symbols % 4 == 1 || padding > 2) return false;
    // When padding is present it must complete the group: "TWE=" passes with 3 + 1, "TWFu=" fails
    // with 4 + 1, and "TWE" passes with none.
    if (padding > 0 && (symbols + padding) % 4 != 0) return false;
    return true;
}

// Days since 1970-01-01 in the Gregorian calendar, negative before it. Years are counted from
// March, which puts the leap day last, so January and February belong to the year before. For
// 2001-01-01, y becomes 2000, era 5, yoe 0 and doy 306, giving 5 * 146097 + 306 - 719468 = 11323.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down first to get the floor:
    // January of year 0 has y = -1, era -1 and yoe 399.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    // The fraction reproduces the month lengths counted from March: April gives 155 / 5 = 31 days
    // before it, May 308 / 5 = 61.
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "2013-11-27 00:34:00 +0000" to seconds since 2001-01-01T00:00:00Z.
bool parseTextDate(std::string_view text, double& out) {
    // The layout has a fixed width, so this one check makes each index used below valid.
    if (text.size() != 25) return false;
    auto number = [&](std::size_t at, std::size_t length, int& value) {
        value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second, offsetHours, offsetMinutes;
    if (!number(0, 4, year) || text[4] != '-' || !number(5, 2, month) || text[7] != '-' || !number(8, 2, day) ||
        text[10] != ' ' || !number(11, 2, hour) || text[13] != ':' || !number(14, 2, minute) || text[16] != ':' ||
        !number(17, 2, second) || text[19] != ' ' || (text[20] != '+' && text[20] != '-') ||
        !number(21, 2, offsetHours) || !number(23, 2, offsetMinutes))
        return false;
    static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be tested before it indexes the table. February is allowed 29 days here, and
    // the leap-year test below narrows that.
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || hour > 23 || minute > 59 ||
        second > 59 || offsetHours > 23 || offsetMinutes > 59)
        return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                        daysFromCivil(2001, 1, 1);
    // The written time is local to its offset, so the offset is subtracted to reach UTC: 01:00:00
    // +0100 is 00:00:00 UTC.
    std::int64_t offset = (offsetHours * 3600 + offsetMinutes * 60) * (text[20] == '-' ? -1 : 1);
    // For 2013-11-27 00:34:00 +0000 this is 4713 days * 86400 + 2040 = 407205240 seconds.
    out = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset);
    return true;
}

// Recursive descent over one view of checked UTF-8. pos_ is the next unread byte. A parse method
// that succeeds leaves it just past what was read; one that fails has set error_, and its callers
// return false at once. The view does not own the text, so the decoded string must outlive the
// parser. pos_ is never reset between runs, so a parser serves for one run.
class TextParser {
public:
    TextParser(std::string_view text, bool isMutable) : text_(text), mutable_(isMutable) {}

    PlistParseResult run() {
        PlistParseResult result;
        PlistValue root;
        if (!parseDocument(root)) {
            result.error = std::move(error_);
            return result;
        }
        result.value = std::move(root);
        result.format = PlistFormat::Text;
        return result;
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    bool next(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    // Returns false so that callers can write "return fail(...)". The line is found by rescanning
    // the text from its start, a cost paid only on failure.
    bool fail(std::size_t at, std::string_view what) {
        error_ = "text property list, line " + std::to_string(detail::lineAt(text_, at)) + ": " + std::string(what);
        return false;
    }

    // The character at a position, for messages: 'x' for printable ASCII, else U+XXXX.
    std::string characterAt(std::size_t at) const {
        auto c = static_cast<unsigned char>(text_[at]);
        if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
        char32_t code = c;
        if (c >= 0x80) {  // the text is checked UTF-8
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            // The mask keeps the payload bits of the lead byte. For C3 A9, extra is 1 and the mask
            // 0x1F, so C3 gives 3, and (3 << 6) | 0x29 is U+00E9.
            code = c & (0x3F >> extra);
            for (int i = 1; i <= extra && at + i < text_.size(); ++i)
                code = (code << 6) | (static_cast<unsigned char>(text_[at + i]) & 0x3F);
        }
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(code));
        return buffer;
    }

    // Skips white space, /* block */ and // line comments.
    bool skipSpace() {
        // White space and comments may alternate in any number, so the loop ends only when neither
        // is next.
        for (;;) {
            while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
            if (text_.substr(pos_, 2) == "//") {
                // The line break itself is left for the white-space loop; a comment on the last
                // line may end with the input.
                std::size_t end = text_.find_first_of("\r\n", pos_);
                pos_ = end == std::string_view::npos ? text_.size() : end;
            } else if (text_.substr(pos_, 2) == "/*") {
                std::size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return fail(pos_, "unterminated comment");
                pos_ = end + 2;
            } else {
                return true;
            }
        }
    }

    bool parseDocument(PlistValue& root) {
        if (!skipSpace()) return false;
        if (atEnd()) {  // only white space and comments: an empty table
            root = emptyDictionary();
            return true;
        }
        std::size_t start = pos_;
        // Noted before parseValue moves pos_, because only a text that starts with a string can be
        // a table without braces.
        bool startsWithString = text_[pos_] == '"' || isUnquoted(text_[pos_]);
        // The first attempt reads a single value. For "a" = "b"; it takes "a" as the root, then
        // finds '=' instead of the end, and the table branch below starts over. A text holding one
        // string and nothing more stays a string.
        if (!parseValue(root, 1)) return false;
        if (!skipSpace()) return false;
        if (atEnd()) return true;
        // A string table without braces: "key" = "value"; ...
        if (startsWithString) {
            // Going back to the start lets parseDictionary read the first string again as a key;
            // root is then overwritten.
            pos_ = start;
            return parseDictionary(root, 1, false);
        }
        return fail(pos_, "junk after the root value: " + characterAt(pos_));
    }

    PlistValue emptyDictionary() {
        auto* object = new PlistDictObject();
        object->isMutable = mutable_;
        return detail::makeDictionary(object);
    }

    // Expects white space to be skipped already. depth is the level a container starting here
    // would have, with the root at 1. Only '{' and '(' are checked against the limit, so strings
    // and data may still sit inside the deepest container allowed.
    bool parseValue(PlistValue& out, int depth) {
        if (atEnd()) return fail(pos_, "unexpected end of input, expected a value");
        char c = text_[pos_];
        if (c == '{' || c == '(') {
            if (depth > kPlistMaxDepth) return fail(pos_, "nesting deeper than 512 levels");
            ++pos_;
            return c == '{' ? parseDictionary(out, depth, true) : parseArray(out, depth);
        }
        if (c == '<') return parseAngle(out);
        std::string s;
        if (c == '"') {
            if (!parseQuoted(s)) return false;
        } else if (isUnquoted(c)) {
            s = parseUnquoted();
        } else {
            return fail(pos_, "unexpected character " + characterAt(pos_));
        }
        out = PlistValue::string(s);
        return true;
    }

    // After '{' when braced; a braceless table runs to the end of the input.
    bool parseDictionary(PlistValue& out, int depth, bool braced) {
        // The raw pointer is kept to add entries while dict holds the object; out is assigned only
        // after the whole dictionary has parsed.
        auto* object = new PlistDictObject();
        PlistValue dict = detail::makeDictionary(object);
        for (;;) {
            if (!skipSpace()) return false;
            if (atEnd()) {
                if (braced) return fail(pos_, "missing '}' at end of input");
                break;
            }
            char c = text_[pos_];
            if (c == '}') {
                // A table without braces has nothing to close, so it can end only with the input.
                if (!braced) return fail(pos_, "unexpected '}'");
                ++pos_;
                break;
            }
            std::string key;
            if (c == '"') {
                if (!parseQuoted(key)) return false;
            } else if (isUnquoted(c)) {
                key = parseUnquoted();
            } else {
                return fail(pos_, "expected a string key, found " + characterAt(pos_));
            }
            // Kept so that a missing '=' is reported on the line where the key ends, not on a
            // later line reached by skipping white space and comments.
            std::size_t keyEnd = pos_;
            if (!skipSpace()) return false;
            PlistValue value;
            if (next(';')) {  // "key"; stands for "key" = "key";
                ++pos_;
                value = PlistValue::string(key);
            } else if (next('=')) {
                ++pos_;
                if (!skipSpace()) return false;
                if (!parseValue(value, depth + 1)) return false;
                std::size_t valueEnd = pos_;
                if (!skipSpace()) return false;
                // The ';' is required after the last entry too, even right before '}'.
                if (!next(';')) return fail(valueEnd, "missing ';' after value");
                ++pos_;
            } else {
                return fail(keyEnd, "missing '=' after key");
            }
            object->put(key, std::move(value));  // a repeated key keeps the last value
        }
        object->isMutable = mutable_;
        out = std::move(dict);
        return true;
    }

    // After '('.
    bool parseArray(PlistValue& out, int depth) {
        std::vector<PlistValue> items;
        if (!skipSpace()) return false;
        if (next(')')) {
            ++pos_;
        } else {
            for (;;) {
                if (atEnd()) return fail(pos_, "missing ')' at end of input");
                PlistValue item;
                // An empty element is not accepted: in (a,,b) the second ',' reaches parseValue,
                // which rejects it as an unexpected character.
                if (!parseValue(item, depth + 1)) return false;
                items.push_back(std::move(item));
                std::size_t itemEnd = pos_;
                if (!skipSpace()) return false;
                if (atEnd()) return fail(pos_, "missing ')' at end of input");
                if (next(')')) {
                    ++pos_;
                    break;
                }
                if (!next(',')) return fail(itemEnd, "missing ',' between array elements");
                ++pos_;
                if (!skipSpace()) return false;
                if (next(')')) {  // a trailing comma
                    ++pos_;
                    break;
                }
            }
        }
        out = detail::makeArray(std::move(items), mutable_);
        return true;
    }

    // Callers have already tested the first character, so the result is not empty. Digits get no
    // special treatment: 12 or 1.5 comes out as a string, and numbers need the typed form.
    std::string parseUnquoted() {
        std::size_t start = pos_;
        while (pos_ < text_.size() && isUnquoted(text_[pos_])) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    // Up to maxDigits hex digits; returns the count read.
    int readHex(int maxDigits, char32_t& value) {
        value = 0;
        int count = 0;
        // Stops early at the first character that is not a hex digit, so short escapes are
        // accepted and a count of 0 tells the caller there were none.
        while (count < maxDigits && pos_ < text_.size() && hexValue(text_[pos_]) >= 0) {
            value = (value << 4) | static_cast<char32_t>(hexValue(text_[pos_++]));
            ++count;
        }
        return count;
    }

    // After "\u" or "\U": up to four hex digits, a surrogate pair written as two escapes.
    bool parseUnicodeEscape(std::size_t escape, std::string& out) {
        char32_t c;
        if (readHex(4, c) == 0) return fail(escape, "\\U escape without hex digits");
        // The length test must precede the two lookups, since the first escape may be the last
        // thing in the text.
        if (c >= 0xD800 && c <= 0xDBFF && text_.substr(pos_, 2).size() == 2 && text_[pos_] == '\\' &&
            (text_[pos_ + 1] == 'U' || text_[pos_ + 1] == 'u')) {
            std::size_t save = pos_;
            pos_ += 2;
            char32_t low;
            if (readHex(4, low) > 0 && low >= 0xDC00 && low <= 0xDFFF) {
                detail::appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                return true;
            }
            pos_ = save;
        }
        // Catches a low surrogate that comes first as well as a high one with no partner. Neither
        // may reach appendUtf8, which takes no surrogates.
        if (c >= 0xD800 && c <= 0xDFFF) return fail(escape, "unpaired surrogate in \\U escape");
        detail::appendUtf8(out, c);
        return true;
    }

    bool parseQuoted(std::string& out) {
        // The position of the opening quote is kept for errors, so an unterminated string is
        // reported where it began rather than at the end of the input.
        std::size_t start = pos_++;
        for (;;) {
            // Everything up to the next quote or backslash is copied in one piece. Both are ASCII
            // and cannot occur inside a multi-byte UTF-8 character, so no character is split. Line
            // breaks inside quotes are kept as they are.
            std::size_t stop = text_.find_first_of("\"\\", pos_);
            if (stop == std::string_view::npos) return fail(start, "unterminated string");
            out.append(text_.substr(pos_, stop - pos_));
            pos_ = stop + 1;
            if (text_[stop] == '"') return true;
            // A backslash as the last character has nothing to escape, and reading on would pass
            // the end.
            if (atEnd()) return fail(start, "unterminated string");
            char e = text_[pos_++];
            switch (e) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'x': {
                char32_t c;
                if (readHex(2, c) == 0) return fail(stop, "\\x escape without hex digits");
                // The number is a code point, not a raw byte: \xE9 adds U+00E9, which takes two
                // bytes, so the string stays valid UTF-8.
                detail::appendUtf8(out, c);
                break;
            }
            case 'u':
            case 'U':
                if (!parseUnicodeEscape(stop, out)) return false;
                break;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                // One to three octal digits: \101 is 1 * 64 + 0 * 8 + 1 = 65, 'A'. The largest,
                // \777, is U+01FF.
                char32_t c = static_cast<char32_t>(e - '0');
                for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7'; ++i)
                    c = (c << 3) | static_cast<char32_t>(text_[pos_++] - '0');
                detail::appendUtf8(out, c);
                break;
            }
            default:  // \" \\ \' and any other character stand for themselves
                // Before a non-ASCII character e is only its lead byte; the next run copies the
                // bytes that follow, so the character stays whole.
                out += e;
                break;
            }
        }
    }

    // At '<': <hex data>, <*typed value> or <[base64 data]>.
    bool parseAngle(PlistValue& out) {
        std::size_t start = pos_++;
        if (next('*')) return parseTyped(out, start);
        if (next('[')) return parseBase64(out, start);
        std::string bytes;
        // Holds the first digit of a pair, or -1 between pairs. It survives white space, so <0 f>
        // is the single byte 0x0F, and <> gives empty data.
        int high = -1;
        for (;;) {
            if (atEnd()) return fail(start, "unterminated data");
            char c = text_[pos_];
            if (c == '>') break;
            ++pos_;
            if (isSpace(c)) continue;
            int v = hexValue(c);
            // pos_ has already moved past the character, hence the step back.
            if (v < 0) return fail(pos_ - 1, "invalid character " + characterAt(pos_ - 1) + " in data");
            if (high < 0) {
                high = v;
            } else {
                bytes += static_cast<char>((high << 4) | v);
                high = -1;
            }
        }
        if (high >= 0) return fail(start, "odd number of hex digits in data");
        ++pos_;
        out = PlistValue::data(bytes);
        return true;
    }

    bool parseBase64(PlistValue& out, std::size_t start) {
        // Moves past '[' first. ']' is not in the base64 alphabet, so the first one found must be
        // the end of the data.
        std::size_t close = text_.find(']', ++pos_);
        if (close == std::string_view::npos) return fail(start, "unterminated base64 data");
        std::string bytes;
        if (!decodeBase64(text_.substr(pos_, close - pos_), bytes)) return fail(start, "invalid base64 data");
        pos_ = close + 1;
        // No white space is skipped here: '>' must follow ']' directly.
        if (!next('>')) return fail(pos_, "missing '>' after base64 data");
        ++pos_;
        out = PlistValue::data(bytes);
        return true;
    }

    // Reads a type letter and then its content, bare or in quotes, so <*I5> and <*I"5"> mean the
    // same. The content is cut out first and interpreted afterwards according to the letter.
    bool parseTyped(PlistValue& out, std::size_t start) {
        ++pos_;  // '*'
        if (atEnd()) return fail(start, "unterminated typed value");
        if (next('>')) return fail(start, "typed value without a type");
        std::size_t typeAt = pos_++;
        std::string_view content;
        if (next('"')) {
            // Quoted content has no escapes; it runs to the next quote whatever lies between.
            std::size_t close = text_.find('"', ++pos_);
            if (close == std::string_view::npos) return fail(start, "unterminated quoted typed value");
            content = text_.substr(pos_, close - pos_);
            pos_ = close + 1;
            if (!next('>')) return fail(pos_, "missing '>' after quoted typed value");
        } else {
            std::size_t close = text_.find('>', pos_);
            if (close == std::string_view::npos) return fail(start, "unterminated typed value");
            content = text_.substr(pos_, close - pos_);
            // Both branches leave pos_ on the '>', which is then stepped over once for both.
            pos_ = close;
        }
        ++pos_;  // '>'
        // The cases below look at content[0], so empty content has to be turned away first.
        if (content.empty()) return fail(start, "empty typed value");
        switch (text_[typeAt]) {
        case 'I':
            return typedInteger(content, start, out);
        case 'R': {
            // std::from_chars does not accept a leading '+', so it is removed here. A lone "+"
            // leaves no digits and is refused below.
            std::string_view digits = content.substr(content[0] == '+' ? 1 : 0);
            double value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // Comparing end with the end of the digits refuses trailing characters, as in 1.5x.
            if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
                return fail(start, "invalid real in typed value");
            out = PlistValue::real(value);
            return true;
        }
        case 'B':
            if (content != "Y" && content != "N") return fail(start, "invalid boolean in typed value (Y or N)");
            out = PlistValue::boolean(content == "Y");
            return true;
        case 'D': {
            double seconds;
            if (!parseTextDate(content, seconds)) return fail(start, "invalid date in typed value");
            out = PlistValue::date(seconds);
            return true;
        }
        default:
            return fail(start, "unknown typed value type " + characterAt(typeAt));
        }
    }

    // Takes the sign off and reads the rest as an unsigned 64-bit magnitude, so one conversion
    // covers everything from the signed minimum to the unsigned maximum. The content must not be
    // empty.
    bool typedInteger(std::string_view content, std::size_t start, PlistValue& out) {
        bool negative = content[0] == '-';
        std::string_view digits = content.substr(negative || content[0] == '+' ? 1 : 0);
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // Malformed text is tested before range. When the number is too large, end still points
        // past its digits, so an overlong number followed by a letter is reported as invalid, not
        // as out of range.
        if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument)
            return fail(start, "invalid integer in typed value");
        constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;
        // A negative value may have a magnitude of up to 2^63, one more than the largest signed
        // positive value.
        if (ec == std::errc::result_out_of_range || (negative && magnitude > kMinMagnitude))
            return fail(start, "integer out of range in typed value");
        // The magnitude 2^63 has no positive signed counterpart to negate, so it maps straight to
        // the minimum. Positive values stay signed up to 9223372036854775807; from
        // 9223372036854775808 on they become unsigned integers.
        if (negative)
            out = PlistValue::integer(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(magnitude));
        else if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out = PlistValue::unsignedInteger(magnitude);
        else
            out = PlistValue::integer(static_cast<std::int64_t>(magnitude));
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // Applied to each dictionary and array that is built, not just to the root.
    bool mutable_;
    std::string error_;
};

// A file in XML form that the form detector did not recognise (UTF-16 without
// a byte-order mark) starts with "<?", "<!" or "<plist" once decoded.
bool decodedLooksLikeXml(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    std::string_view rest = text.substr(i);
    // None of these can begin a valid text property list: after '<' only hex digits, white space,
    // '*', '[' or '>' are accepted. substr shortens itself at the end of the text, so short input
    // simply does not match.
    return rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!" || rest.substr(0, 6) == "<plist";
}

}  // namespace

PlistParseResult parsePlistText(std::string_view bytes, PlistMutability mutability) {
    // Must stay alive until run() returns, because the parser only views its text.
    detail::TextDecodeResult decoded = detail::decodeTextPlist(bytes);
    if (!decoded.ok) {
        PlistParseResult result;
        result.error = std::move(decoded.error);
        return result;
    }
    // The XML parser is given the original bytes, not the decoded text.
    if (decodedLooksLikeXml(decoded.text)) return parsePlistXml(bytes, mutability);
    return TextParser(decoded.text, mutability == PlistMutability::Mutable).run();
}

}  // namespace rg
