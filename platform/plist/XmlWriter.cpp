// XML property-list writer: tab-indented, one element per line, dictionary
// keys in byte order. Characters that XML 1.0 cannot hold either fail the
// write (naming the key path) or are written as "?".
#include "Base64.h"
#include "PlistObjects.h"
#include "XmlSupport.h"

#include <RGSupport/PlistCodec.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <optional>

namespace rg {
namespace {

using detail::OutBuffer;
using detail::PlistPathStep;

// Bytes that need more than a copy: markup, carriage return, the C0
// controls other than tab and line feed, and every byte of a multi-byte sequence.
constexpr std::array<bool, 256> makeAttention() {
    // Bytes not marked here are copied unchanged, so tab, line feed and 0x7F go straight through.
    // All bytes from 0x80 up are marked because a UTF-8 sequence has to be checked as a whole.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = c != '\t' && c != '\n';
    for (int c = 0x80; c < 0x100; ++c) table[c] = true;
    table['&'] = table['<'] = table['>'] = true;
    return table;
}

// Built at compile time and indexed by an unsigned byte. text() and xmlText() both scan with it,
// so a change to the table affects the written output and the cleaned copies alike.
constexpr std::array<bool, 256> kAttention = makeAttention();

// Must stay a multiple of 4, since 4 characters encode 3 bytes: 76 / 4 * 3 gives the 57 input
// bytes of a full line.
constexpr std::size_t kBase64Line = 76;

// Serves one write: run() puts out the frame, and write() recurses through writeArray() and
// writeDict(). The depth they pass down is at once the number of tabs, the length of the key path
// and the index into path_ and sorted_. A false return unwinds the whole recursion, with the
// reason already in error_.
class Writer {
public:
    // Both vectors get their full size here and never grow. path_[depth] is therefore in range
    // once enter() has passed, and the reference into sorted_ that writeDict() holds stays valid
    // while nested dictionaries are written.
    explicit Writer(XmlInvalidChars invalid)
        : replace_(invalid == XmlInvalidChars::Replace), path_(kPlistMaxDepth), sorted_(kPlistMaxDepth) {}

    // With a sink, the output leaves in pieces and no estimate is made. A failure late in the
    // value can then come after the sink has taken earlier pieces; without a sink, a failed write
    // hands over only the error.
    PlistWriteResult run(const PlistValue& value, const std::function<bool(std::string_view)>* sink) {
        PlistWriteResult result;
        if (sink) {
            out_.streamTo(sink);
        } else {
            // The added thirty-second leaves room for some escaping: a sum of 3200 asks for 3300
            // bytes. A low estimate costs a growth of the buffer, not a wrong result.
            std::size_t size = 64 + estimate(value, 0);
            out_.expect(size + size / 32);
        }
        out_.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n");
        // On failure complete() is skipped, so what is still in the buffer goes neither to the
        // result nor to the sink.
        if (!write(value, 0)) {
            result.error = std::move(error_);
            return result;
        }
        out_.put("</plist>\n");
        out_.complete(result);
        return result;
    }

private:
    // Returns false so that callers can write "return fail(...)". The depth is the number of steps
    // of path_ to name: 0 gives "/", and 2 uses path_[0] and path_[1]. Entries beyond it may be
    // left over from values written earlier.
    bool fail(std::string what, std::size_t depth) {
        error_ = std::move(what) + " at " + detail::formatPlistPath(path_, depth);
        return false;
    }

    // The size of the output when nothing needs escaping, found in a walk
    // that is much cheaper than the write: one allocation for the output.
    std::size_t estimate(const PlistValue& value, std::size_t depth) const noexcept {
        // Each case mirrors the layout that write() produces, so a change to the tags or the
        // indentation there belongs here too.
        switch (value.type()) {
        case PlistType::String:
            // One tab per level, then 8 characters for the opening tag, 9 for the closing tag and
            // 1 for the line feed make 18.
            return depth + 18 + value.stringValue().size();
        case PlistType::Integer:
            // The tags and the line feed take 20, which leaves 10 for the digits; a longer number
            // draws on the slack that run() adds.
            return depth + 30;
        case PlistType::Real:
            return depth + 26;
        case PlistType::Boolean:
            return depth + 9;
        case PlistType::Date:
            return depth + 34;
        case PlistType::Data: {
            std::size_t n = value.dataValue().size();
            constexpr std::size_t kChunk = kBase64Line / 4 * 3;
            // The division rounds up, so 58 bytes count as two lines. Each line adds its tabs and
            // a line feed to the encoded characters.
            return 2 * depth + 16 + (n + kChunk - 1) / kChunk * (depth + 1) + detail::base64Length(n);
        }
        case PlistType::Array: {
            // write() fails at this depth anyway, so the size no longer matters, and stopping here
            // bounds the recursion of the walk.
            if (depth >= static_cast<std::size_t>(kPlistMaxDepth)) return 0;
            std::size_t n = 2 * depth + 18;
            for (const PlistValue& element : value.elements()) n += estimate(element, depth + 1);
            return n;
        }
        case PlistType::Dictionary: {
            if (depth >= static_cast<std::size_t>(kPlistMaxDepth)) return 0;
            std::size_t n = 2 * depth + 16;
            for (const PlistDictEntry& entry : value.entries())
                n += depth + 12 + entry.key.size() + estimate(entry.value, depth + 1);
            return n;
        }
        case PlistType::Null:
            break;
        }
        return 0;
    }

    // A plain value inside the deepest allowed container sits at depth kPlistMaxDepth, which is
    // within the number of tabs that xmlTabs() can give.
    void indent(std::size_t depth) { out_.put(detail::xmlTabs(depth)); }

    // <tag>content</tag> on one line; content is plain ASCII.
    void simple(std::size_t depth, std::string_view open, std::string_view content, std::string_view close) {
        // One check of the room covers the whole line, and the copies below then write without
        // further checks. This sum and the one given to advance() must match the bytes copied.
        char* p = out_.room(depth + open.size() + content.size() + close.size() + 1);
        std::string_view tabs = detail::xmlTabs(depth);
        std::memcpy(p, tabs.data(), tabs.size());
        p += tabs.size();
        std::memcpy(p, open.data(), open.size());
        p += open.size();
        std::memcpy(p, content.data(), content.size());
        p += content.size();
        std::memcpy(p, close.data(), close.size());
        p += close.size();
        *p = '\n';
        out_.advance(tabs.size() + open.size() + content.size() + close.size() + 1);
    }

    // Escapes s; depth is the length of the key path to name in an error.
    bool text(std::string_view s, const char* what, std::size_t depth) {
        // Read as unsigned bytes: with a signed char, bytes from 0x80 up would be negative and
        // could not index the table.
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* end = p + s.size();
        // The first byte not yet written. For "a<b" the "a" goes out as one piece, then the
        // escape, and run moves on to "b", which the last put() after the loop writes.
        const unsigned char* run = p;
        while (p < end) {
            if (!kAttention[*p]) {
                ++p;
                continue;
            }
            // The pending plain bytes must go out before the replacement for this byte, or the
            // text would change order.
            if (p != run) out_.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            unsigned char c = *p;
            if (c == '&') {
                out_.put("&amp;");
                ++p;
            } else if (c == '<') {
                out_.put("&lt;");
                ++p;
            } else if (c == '>') {
                out_.put("&gt;");
                ++p;
            } else if (c == '\r') {
                // A bare carriage return would come back as a line feed, because XML parsers
                // normalise line ends; a character reference survives.
                out_.put("&#13;");
                ++p;
            } else {
                bool bad = false;
                // Both multi-byte sequences and the remaining control characters arrive here. A
                // valid sequence such as C3 A9 has length 2 and is copied whole.
                std::size_t len = detail::xmlCharAt(p, end, bad);
                if (!bad) {
                    out_.put(reinterpret_cast<const char*>(p), len);
                    p += len;
                } else if (replace_) {
                    // One mark stands for the whole ill-formed run: E2 82 followed by "a" gives
                    // "?a", not two marks.
                    out_.put('?');
                    p += len;
                } else {
                    char buffer[64];
                    // xmlCharAt() does not hand back the code point, so it is decoded again for
                    // the message. The byte 0x01 is reported as U+0001, EF BF BE as U+FFFE, and a
                    // stray FF as an invalid UTF-8 byte.
                    char32_t cp = c;
                    if (c >= 0x80 && detail::utf8Sequence(p, end, cp) < 0)
                        std::snprintf(buffer, sizeof buffer, "invalid UTF-8 byte 0x%02X in %s", c, what);
                    else
                        std::snprintf(buffer, sizeof buffer, "invalid character U+%04X in %s",
                                      static_cast<unsigned>(cp), what);
                    return fail(buffer, depth);
                }
            }
            run = p;
        }
        if (p != run) out_.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        return true;
    }

    // Writes one value on lines of its own, indented by depth. When it returns false, the start of
    // the element may already be in the buffer.
    bool write(const PlistValue& value, std::size_t depth) {
        switch (value.type()) {
        case PlistType::Null:
            return fail("null value", depth);
        case PlistType::String:
            indent(depth);
            out_.put("<string>");
            if (!text(value.stringValue(), "string", depth)) return false;
            out_.put("</string>\n");
            return true;
        case PlistType::Integer: {
            // Room for any 64-bit integer, which takes at most 20 characters with its sign. The
            // unsigned branch keeps values above the signed range from turning negative.
            char buffer[24];
            auto r = value.isUnsignedInteger() ? std::to_chars(buffer, buffer + sizeof buffer, value.unsignedValue())
                                               : std::to_chars(buffer, buffer + sizeof buffer, value.integerValue());
            simple(depth, "<integer>", std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)),
                   "</integer>");
            return true;
        }
        case PlistType::Real: {
            double d = value.realValue();
            char buffer[32];
            std::string_view digits;
            // Handled apart from to_chars() to fix the spelling: a NaN gives "nan" whatever its
            // sign bit.
            if (std::isnan(d)) {
                digits = "nan";
            } else if (std::isinf(d)) {
                digits = d > 0 ? "inf" : "-inf";
            } else {
                // Without a precision, to_chars() gives the shortest digits that read back as the
                // same double, so 0.1 stays "0.1". It also ignores the locale, so the decimal
                // point is never a comma.
                auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
                digits = std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer));
            }
            simple(depth, "<real>", digits, "</real>");
            return true;
        }
        case PlistType::Boolean:
            indent(depth);
            out_.put(value.boolValue() ? "<true/>\n" : "<false/>\n");
            return true;
        case PlistType::Date: {
            char buffer[detail::kIsoDateLength];
            // Whole seconds: other readers do not take fractions.
            if (!detail::formatIsoDate(value.dateValue(), buffer))
                return fail("date outside the years 0001-9999", depth);
            // The date fills the buffer completely and has no terminating null, so the length must
            // be passed.
            simple(depth, "<date>", std::string_view(buffer, sizeof buffer), "</date>");
            return true;
        }
        case PlistType::Data:
            writeData(value.dataValue(), depth);
            return true;
        case PlistType::Array:
            return writeArray(value, depth);
        case PlistType::Dictionary:
            return writeDict(value, depth);
        }
        // Reached only when type() is none of the cases above, as each of those returns.
        return fail("unknown value", depth);
    }

    void writeData(std::string_view bytes, std::size_t depth) {
        if (bytes.empty()) {
            indent(depth);
            out_.put("<data></data>\n");
            return;
        }
        indent(depth);
        out_.put("<data>\n");
        // Lines of kBase64Line characters: 57 input bytes each.
        constexpr std::size_t kChunk = kBase64Line / 4 * 3;
        // For 100 bytes at depth 1 this gives two lines, of 57 and 43 input bytes, each with one
        // tab and a line feed.
        std::size_t lines = (bytes.size() + kChunk - 1) / kChunk;
        // Because 57 is a multiple of 3, only the last piece can end in an incomplete group, so
        // the encoded lengths of the pieces add up to that of the whole. The room is one block, so
        // even with a sink a data value is encoded in full in the buffer.
        char* p = out_.room(lines * (depth + 1) + detail::base64Length(bytes.size()));
        char* start = p;
        std::string_view tabs = detail::xmlTabs(depth);
        for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
            std::string_view piece = bytes.substr(at, kChunk);
            std::memcpy(p, tabs.data(), tabs.size());
            p += tabs.size();
            detail::base64Encode(piece, p);
            p += detail::base64Length(piece.size());
            *p++ = '\n';
        }
        out_.advance(static_cast<std::size_t>(p - start));
        indent(depth);
        out_.put("</data>\n");
    }

    // A container at depth (the root is 0): at most kPlistMaxDepth levels.
    bool enter(std::size_t depth) {
        // Must pass before path_[depth] or sorted_[depth] is touched: depths 0 to kPlistMaxDepth -
        // 1 are their valid indexes. An empty container beyond the limit fails as well, since the
        // callers ask this first.
        if (depth >= static_cast<std::size_t>(kPlistMaxDepth))
            return fail("nesting deeper than " + std::to_string(kPlistMaxDepth) + " levels", depth);
        return true;
    }

    bool writeArray(const PlistValue& value, std::size_t depth) {
        if (!enter(depth)) return false;
        auto elements = value.elements();
        if (elements.empty()) {
            indent(depth);
            out_.put("<array/>\n");
            return true;
        }
        indent(depth);
        out_.put("<array>\n");
        for (std::size_t i = 0; i < elements.size(); ++i) {
            // Set before the element is written, so that an error anywhere inside it names this
            // position.
            path_[depth] = PlistPathStep{nullptr, i};
            if (!write(elements[i], depth + 1)) return false;
        }
        indent(depth);
        out_.put("</array>\n");
        return true;
    }

    bool writeDict(const PlistValue& value, std::size_t depth) {
        if (!enter(depth)) return false;
        auto entries = value.entries();
        if (entries.empty()) {
            indent(depth);
            out_.put("<dict/>\n");
            return true;
        }
        // One scratch vector per level, reused for every dictionary at that level.
        std::vector<const PlistDictEntry*>& order = sorted_[depth];
        // Keeps the capacity from the last dictionary at this level. A nested dictionary has a
        // greater depth and so another vector, which leaves this order intact while the loop below
        // runs.
        order.clear();
        // The vector gets pointers to the entries, not copies; they hold because the value is not
        // changed during the write.
        detail::appendSortedEntries(entries, order);
        indent(depth);
        out_.put("<dict>\n");
        for (const PlistDictEntry* entry : order) {
            // Set before the key is written, so an invalid character in the key itself is reported
            // under that key. That is also why text() gets depth + 1: the path already includes
            // this step.
            path_[depth] = PlistPathStep{&entry->key, 0};
            indent(depth + 1);
            out_.put("<key>");
            if (!text(entry->key, "key", depth + 1)) return false;
            out_.put("</key>\n");
            if (!write(entry->value, depth + 1)) return false;
        }
        indent(depth);
        out_.put("</dict>\n");
        return true;
    }

    const bool replace_;
    OutBuffer out_;
    std::vector<PlistPathStep> path_;                          // path_[d]: the step taken at level d
    std::vector<std::vector<const PlistDictEntry*>> sorted_;  // per level
    // Set by fail() and moved into the result by run().
    std::string error_;
};

}  // namespace

PlistWriteResult writePlistXml(const PlistValue& value, XmlInvalidChars invalid) {
    Writer writer(invalid);
    return writer.run(value, nullptr);
}

PlistWriteResult writePlistXml(const PlistValue& value, XmlInvalidChars invalid,
                               const std::function<bool(std::string_view)>& sink) {
    Writer writer(invalid);
    // Only the address of the sink is kept, and the writer ends with this call, so the caller's
    // function object outlives every use of it.
    return writer.run(value, &sink);
}

namespace {

// text as the writer writes it with Replace, or nullopt when it is held as it is.
std::optional<std::string> xmlText(std::string_view text) {
    // Markup characters are passed over because the writer escapes them and they read back
    // unchanged. A carriage return is looked at but kept. For "a", 0x01, "b" the result is "a?b".
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    std::string cleaned;
    const unsigned char* kept = begin;  // the start of what is not yet in cleaned
    for (const unsigned char* p = begin; p < end;) {
        if (!kAttention[*p] || *p == '&' || *p == '<' || *p == '>') {
            ++p;
            continue;
        }
        bool bad = false;
        std::size_t len = detail::xmlCharAt(p, end, bad);
        if (bad) {
            cleaned.append(reinterpret_cast<const char*>(kept), static_cast<std::size_t>(p - kept));
            cleaned += '?';
            kept = p + len;
        }
        p += len;
    }
    // Each replacement moves kept at least one byte past the start, so equality means that nothing
    // was replaced, which also holds for empty text.
    if (kept == begin) return std::nullopt;
    cleaned.append(reinterpret_cast<const char*>(kept), static_cast<std::size_t>(end - kept));
    return cleaned;
}

bool copyWithXmlText(const PlistValue& value, PlistValue& copy, std::size_t depth, std::string& error) {
    switch (value.type()) {
    case PlistType::String:
        if (std::optional<std::string> cleaned = xmlText(value.stringValue()))
            copy = PlistValue::string(*cleaned);
        else
            copy = value;  // strings are shared, never changed
        return true;
    case PlistType::Array:
    case PlistType::Dictionary:
        // The limits are those of the writer: nesting, null values and dates outside its range
        // fail here too, though the messages carry no key path. On failure copy may be partly
        // filled.
        if (depth >= static_cast<std::size_t>(kPlistMaxDepth)) {
            error = "nesting deeper than " + std::to_string(kPlistMaxDepth) + " levels";
            return false;
        }
        if (value.isArray()) {
            copy = PlistValue::array();
            copy.reserve(value.size());
            for (const PlistValue& element : value.elements()) {
                PlistValue item;
                if (!copyWithXmlText(element, item, depth + 1, error)) return false;
                copy.append(std::move(item));
            }
        } else {
            copy = PlistValue::dictionary();
            for (const PlistDictEntry& entry : value.entries()) {
                PlistValue item;
                if (!copyWithXmlText(entry.value, item, depth + 1, error)) return false;
                std::optional<std::string> key = xmlText(entry.key);
                // Distinct keys can become equal once cleaned: "a" with 0x01 and "a" with 0x02
                // both give "a?", so set() may then be called twice with one key.
                copy.set(key ? std::string_view(*key) : entry.key.view(), std::move(item));
            }
        }
        return true;
    case PlistType::Null:
        error = "null value";
        return false;
    case PlistType::Date: {
        char buffer[detail::kIsoDateLength];
        // Only the range check matters here; the formatted text is dropped and the date is copied
        // as it is.
        if (!detail::formatIsoDate(value.dateValue(), buffer)) {
            error = "date outside the years 0001-9999";
            return false;
        }
        copy = value;
        return true;
    }
    // Numbers and booleans hold no text, and data is written as Base64, so its bytes need no
    // cleaning.
    default:
        copy = value;
        return true;
    }
}

}  // namespace

// A failure gives a default-constructed value, not the partly filled copy. error may be null, and
// it is left untouched on success.
PlistValue plistWithXmlText(const PlistValue& value, std::string* error) {
    PlistValue copy;
    std::string failure;
    if (copyWithXmlText(value, copy, 0, failure)) return copy;
    if (error) *error = std::move(failure);
    return {};
}

}  // namespace rg
