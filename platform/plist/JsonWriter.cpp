// JSON for scripts: two-space indentation, keys in byte order, exact
// integers, dates as ISO 8601 strings, data as base64, non-finite reals as null.
#include "Base64.h"
#include "PlistObjects.h"
#include "XmlSupport.h"

#include <RGSupport/PlistCodec.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace rg {
namespace {

using detail::OutBuffer;
using detail::PlistPathStep;

// Bytes a JSON string cannot hold as they are: '"', '\', the C0 controls,
// and every byte of a multi-byte sequence (checked, not changed, when valid).
constexpr std::array<bool, 256> makeAttention() {
    std::array<bool, 256> table{};
    // Only bytes below 0x20 and from 0x80 up are marked by range; 0x7F stays plain, since JSON
    // lets it stand unescaped.
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    for (int c = 0x80; c < 0x100; ++c) table[c] = true;
    table['"'] = table['\\'] = true;
    return table;
}

// Both string() and the tail loop of skipPlain() use this table, and the SSE2 test must mark
// exactly the same bytes. If it stopped at a byte that the table calls plain, string() would call
// skipPlain() again at the same place for ever.
constexpr std::array<bool, 256> kAttention = makeAttention();

// The first byte at or after p that needs attention.
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) noexcept {
#ifdef __SSE2__
    // Sixteen bytes at a time: below 0x20 as signed bytes are the controls
    // and every byte of a multi-byte sequence; then '"' and '\'.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    // A block is loaded only when 16 bytes are left, so nothing past end is read; the table loop
    // takes the last 15 or fewer.
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes 0x80 to 0xFF are -128 to -1, so one comparison with 0x20 catches them
        // along with the controls, while 0x7F is 127 and passes.
        __m128i marks = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(marks));
        // Bit i of the mask stands for byte i, so a mask of binary 101000 gives p + 3. The zero
        // test has to come first because __builtin_ctz(0) is undefined.
        if (mask) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && !kAttention[*p]) ++p;
    return p;
}

// Walks a value recursively, with depth counting the containers around the current one. A false
// return unwinds the whole walk, leaving the reason in error_. Use one Writer for one run, as its
// output and error are not reset.
class Writer {
public:
    // Both vectors get their full size here and never grow, so a reference to sorted_[depth] stays
    // valid while deeper levels are written.
    Writer() : path_(kPlistMaxDepth), sorted_(kPlistMaxDepth) {}

    PlistWriteResult run(const PlistValue& value, const std::function<bool(std::string_view)>* sink) {
        PlistWriteResult result;
        // The sink has to be set before the first byte is written; without one the text is
        // collected in memory.
        if (sink) out_.streamTo(sink);
        if (!write(value, 0)) {
            result.error = std::move(error_);
            return result;
        }
        out_.put('\n');
        out_.complete(result);
        return result;
    }

private:
    // Must be called before path_ changes at a level above depth, since those steps name the
    // place. It returns false so that callers can return its result directly.
    bool fail(std::string what, std::size_t depth) {
        error_ = std::move(what) + " at " + detail::formatPlistPath(path_, depth);
        return false;
    }

    void newline(std::size_t depth) {
        // room() gives space to write into directly and advance() counts what was used. Depth 2
        // takes 5 bytes: the newline and four spaces.
        char* p = out_.room(1 + 2 * depth);
        *p = '\n';
        std::memset(p + 1, ' ', 2 * depth);
        out_.advance(1 + 2 * depth);
    }

    // A quoted string; invalid UTF-8 becomes U+FFFD.
    void string(std::string_view s) {
        static const char kHex[] = "0123456789abcdef";
        out_.put('"');
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* end = p + s.size();
        // Start of the bytes not yet copied. Plain stretches go out in one piece: for a"b the
        // letter a is flushed at the quote, then the escape is written, and b follows after the
        // loop.
        const unsigned char* run = p;
        while (p < end) {
            if (!kAttention[*p]) {
                p = skipPlain(p, end);
                continue;
            }
            if (p != run) out_.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            unsigned char c = *p;
            if (c >= 0x80) {
                char32_t cp;
                // A positive length is a valid sequence, copied unchanged; otherwise the negated
                // result is how many bytes one U+FFFD replaces.
                int len = detail::utf8Sequence(p, end, cp);
                if (len > 0) {
                    out_.put(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
                    p += len;
                } else {
                    out_.put("\xEF\xBF\xBD");
                    p += -len;
                }
                run = p;
                continue;
            }
            switch (c) {
            case '"': out_.put("\\\""); break;
            case '\\': out_.put("\\\\"); break;
            case '\n': out_.put("\\n"); break;
            case '\r': out_.put("\\r"); break;
            case '\t': out_.put("\\t"); break;
            case '\b': out_.put("\\b"); break;
            case '\f': out_.put("\\f"); break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out_.put(escape, sizeof escape);
            }
            }
            run = ++p;
        }
        if (p != run) out_.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        out_.put('"');
    }

    bool write(const PlistValue& value, std::size_t depth) {
        switch (value.type()) {
        case PlistType::Null:
            return fail("null value", depth);
        case PlistType::String:
            string(value.stringValue());
            return true;
        case PlistType::Integer: {
            // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run
            // out of space and its error code is not checked.
            char* p = out_.room(24);
            // The unsigned branch keeps values above the signed maximum from being printed as
            // negative numbers.
            auto r = value.isUnsignedInteger() ? std::to_chars(p, p + 24, value.unsignedValue())
                                               : std::to_chars(p, p + 24, value.integerValue());
            out_.advance(static_cast<std::size_t>(r.ptr - p));
            return true;
        }
        case PlistType::Real: {
            double d = value.realValue();
            if (!std::isfinite(d)) {
                out_.put("null");
                return true;
            }
            // The two bytes beyond the 32 given to to_chars are for the ".0" below. 100.0 comes
            // out as "100" and becomes "100.0", while 1e22 comes out as "1e+22" and is left alone.
            char* p = out_.room(34);
            auto r = std::to_chars(p, p + 32, d);
            std::size_t n = static_cast<std::size_t>(r.ptr - p);
            // Keep it a real for readers that tell 1.0 from 1.
            if (std::find_if(p, r.ptr, [](char c) { return c == '.' || c == 'e'; }) == r.ptr) {
                p[n++] = '.';
                p[n++] = '0';
            }
            out_.advance(n);
            return true;
        }
        case PlistType::Boolean:
            out_.put(value.boolValue() ? std::string_view("true") : std::string_view("false"));
            return true;
        case PlistType::Date: {
            char buffer[detail::kIsoDateLength];
            if (!detail::formatIsoDate(value.dateValue(), buffer))
                return fail("date outside the years 0001-9999", depth);
            out_.put('"');
            out_.put(buffer, sizeof buffer);
            out_.put('"');
            return true;
        }
        case PlistType::Data: {
            std::string_view bytes = value.dataValue();
            std::size_t n = detail::base64Length(bytes.size());
            // Encoded straight into the output with room for both quotes: 3 bytes of data make 4
            // characters, so 6 in all. Base64 text has nothing to escape.
            char* p = out_.room(n + 2);
            *p = '"';
            detail::base64Encode(bytes, p + 1);
            p[n + 1] = '"';
            out_.advance(n + 2);
            return true;
        }
        case PlistType::Array:
            return writeArray(value, depth);
        case PlistType::Dictionary:
            return writeDict(value, depth);
        }
        return fail("unknown value", depth);
    }

    bool enter(std::size_t depth) {
        // Must pass before path_[depth] or sorted_[depth] is touched, as both have kPlistMaxDepth
        // entries. The outermost container is at depth 0, and a scalar may still stand at depth
        // kPlistMaxDepth.
        if (depth >= static_cast<std::size_t>(kPlistMaxDepth))
            return fail("nesting deeper than " + std::to_string(kPlistMaxDepth) + " levels", depth);
        return true;
    }

    bool writeArray(const PlistValue& value, std::size_t depth) {
        if (!enter(depth)) return false;
        auto elements = value.elements();
        if (elements.empty()) {
            out_.put("[]");
            return true;
        }
        out_.put('[');
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i) out_.put(',');
            newline(depth + 1);
            // Set before descending, so that an error inside the element names its index; the null
            // key marks an array step.
            path_[depth] = PlistPathStep{nullptr, i};
            if (!write(elements[i], depth + 1)) return false;
        }
        newline(depth);
        out_.put(']');
        return true;
    }

    bool writeDict(const PlistValue& value, std::size_t depth) {
        if (!enter(depth)) return false;
        auto entries = value.entries();
        if (entries.empty()) {
            out_.put("{}");
            return true;
        }
        // Each level has its own list because the loop below is still going through it while
        // nested dictionaries fill theirs. Clearing keeps the capacity for the next dictionary at
        // this level.
        std::vector<const PlistDictEntry*>& order = sorted_[depth];
        order.clear();
        detail::appendSortedEntries(entries, order);
        out_.put('{');
        bool first = true;
        for (const PlistDictEntry* entry : order) {
            if (!first) out_.put(',');
            first = false;
            newline(depth + 1);
            // Points at the key inside the value being written, which therefore has to stay
            // unchanged during the run.
            path_[depth] = PlistPathStep{&entry->key, 0};
            string(entry->key);
            out_.put(": ");
            if (!write(entry->value, depth + 1)) return false;
        }
        newline(depth);
        out_.put('}');
        return true;
    }

    OutBuffer out_;
    std::vector<PlistPathStep> path_;                          // path_[d]: the step taken at level d
    std::vector<std::vector<const PlistDictEntry*>> sorted_;  // per level, reused
    std::string error_;
};

// Whether the writer takes value: no null, no date outside the years it
// writes, no nesting deeper than it goes. Its checks, without the output.
bool writable(const PlistValue& value, std::size_t depth) {
    switch (value.type()) {
    case PlistType::Null:
        return false;
    case PlistType::Date: {
        char buffer[detail::kIsoDateLength];
        return detail::formatIsoDate(value.dateValue(), buffer);
    }
    case PlistType::Array:
        // The same bound as Writer::enter(), and likewise applied to empty containers.
        if (depth >= static_cast<std::size_t>(kPlistMaxDepth)) return false;
        for (const PlistValue& element : value.elements())
            if (!writable(element, depth + 1)) return false;
        return true;
    case PlistType::Dictionary:
        if (depth >= static_cast<std::size_t>(kPlistMaxDepth)) return false;
        for (const PlistDictEntry& entry : value.entries())
            if (!writable(entry.value, depth + 1)) return false;
        return true;
    // These cannot be refused: bad UTF-8 is replaced and a non-finite real becomes null. A new
    // refusal in Writer::write() needs its match here, or a sink could receive part of a document
    // before the error.
    default:
        return true;
    }
}

}  // namespace

PlistWriteResult writePlistJson(const PlistValue& value) {
    Writer writer;
    return writer.run(value, nullptr);
}

PlistWriteResult writePlistJson(const PlistValue& value, const std::function<bool(std::string_view)>& sink) {
    // A value the writer refuses is found before any piece goes out; the
    // whole write then runs again in memory for its error, which names the
    // path in the order the output would have taken.
    if (!writable(value, 0)) {
        Writer writer;
        PlistWriteResult refused = writer.run(value, nullptr);
        // Should this run succeed after all, its text is dropped and the value is streamed below.
        if (!refused.ok) return refused;
    }
    Writer writer;
    return writer.run(value, &sink);
}

}  // namespace rg
