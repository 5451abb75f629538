// The fast path of the XML reader, for the documents that writers produce:
// UTF-8, an XML declaration, a DOCTYPE without internal subset, comments,
// elements with simple attributes, character data with the predefined
// entities, character references and CDATA. It checks well-formedness of
// what it accepts as strictly as expat does; on anything else (another
// encoding, a processing instruction, an entity reference, any error) it
// gives up, and the caller reads the document with expat instead.
#include "Utf.h"
#include "XmlBuilder.h"

#include <algorithm>
#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace rg::detail {
namespace {

// Classes of bytes in character data, comments and CDATA.
enum : std::uint8_t { kPlain, kLess, kAmp, kCr, kBracket, kHigh, kBad };

// The table starts zeroed, so each byte not set below is kPlain. Tab, line feed and carriage
// return must be set after the loop over the controls, which marks them kBad first.
constexpr std::array<std::uint8_t, 256> makeClasses() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = kBad;
    table['\t'] = table['\n'] = kPlain;
    table['\r'] = kCr;
    table['<'] = kLess;
    table['&'] = kAmp;
    table[']'] = kBracket;
    for (int c = 0x80; c < 0x100; ++c) table[c] = kHigh;
    return table;
}

// skipPlain() stops where this table says, and content() looks the byte up here again to choose
// what to do, so the vector tests in skipPlain() have to stop at the same bytes.
constexpr std::array<std::uint8_t, 256> kClass = makeClasses();

// The first byte at or after q that is not plain character data.
inline const char* skipPlain(const char* q, const char* end) noexcept {
#ifdef __SSE2__
    // Sixteen bytes at a time: controls other than tab and line feed, bytes
    // of multi-byte sequences (negative as signed), '<', '&' and ']'.
    const __m128i space = _mm_set1_epi8(0x20), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n');
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), bracket = _mm_set1_epi8(']');
    // A load reads sixteen bytes whatever they are, so it needs that many before the end; the loop
    // at the bottom takes the remaining tail.
    while (end - q >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // andnot inverts its first operand: a byte counts as low if it is below 0x20 as signed and
        // is neither tab nor line feed. 0xC3 is -61 as signed and so is caught by the same
        // comparison as the controls.
        __m128i low = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                       _mm_cmplt_epi8(v, space));
        __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                     _mm_cmpeq_epi8(v, bracket));
        // Bit i of the mask stands for byte i, so the lowest set bit is the first byte to stop at:
        // mask 0x0120 gives q + 5. __builtin_ctz is undefined for zero, hence the test.
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, marks)));
        if (mask) return q + __builtin_ctz(mask);
        q += 16;
    }
#endif
    while (q < end && kClass[static_cast<unsigned char>(*q)] == kPlain) ++q;
    return q;
}

// Name characters (ASCII only: a name with any other gives the document to expat).
enum : std::uint8_t { kNameStart = 1, kNameChar = 2 };

constexpr std::array<std::uint8_t, 256> makeNameClasses() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        const bool other = (c >= '0' && c <= '9') || c == '.' || c == '-';
        table[c] = static_cast<std::uint8_t>((start ? kNameStart | kNameChar : 0) | (other ? kNameChar : 0));
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kNameClass = makeNameClasses();

// The names of the elements that can be open, by tag.
constexpr std::string_view kTagNames[] = {"", "plist", "dict", "array", "key", "string", "integer",
                                          "real", "true", "false", "date", "data"};
static_assert(std::size(kTagNames) == static_cast<std::size_t>(XmlTag::Data) + 1);

constexpr bool isNameStart(unsigned char c) noexcept { return kNameClass[c] & kNameStart; }
constexpr bool isNameChar(unsigned char c) noexcept { return kNameClass[c] & kNameChar; }

bool isPubidChar(unsigned char c, char quote) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // An apostrophe may stand in a public identifier only when the quotes around it are double.
    if (c == '\'') return quote != '\'';
    // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
    // first.
    return c == ' ' || c == '\r' || c == '\n' || (c != 0 && std::strchr("-()+,./:=?;!*#@$_%", c) != nullptr);
}

// A code point that XML 1.0 allows as a character.
constexpr bool isXmlChar(std::uint32_t cp) noexcept {
    // The gaps between the ranges are the surrogates D800 to DFFF and the noncharacters FFFE and
    // FFFF, so a reference such as &#xD800; is refused.
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Returns the number of bytes written; out needs room for four, the longest UTF-8 sequence.
std::size_t encodeUtf8(std::uint32_t cp, char* out) noexcept {
    return static_cast<std::size_t>(appendUtf8(static_cast<char32_t>(cp), out) - out);
}

class Scanner {
public:
    Scanner(std::string_view doc, XmlPlistBuilder& builder)
        : p_(doc.data()), end_(doc.data() + doc.size()), b_(builder) {}
    Scanner(XmlPieces& pieces, XmlPlistBuilder& builder)
        : p_(pieces.buffer), end_(pieces.buffer + pieces.filled), b_(builder), pieces_(&pieces),
          lookahead_(std::min(pieces.lookahead, pieces.capacity / 2)), eof_(false) {}

    bool run() {
        if (!topUp()) return false;
        if (left() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) p_ += 3;
        if (startsWith("<?xml") && left() > 5 && (isXmlSpace(p_[5]) || p_[5] == '?') && !xmlDeclaration())
            return false;
        if (!misc(true)) return false;
        if (left() < 2 || *p_ != '<' || !isNameStart(u(1))) return false;
        ++p_;
        if (!startTag() || !content()) return false;
        if (!misc(false)) return false;
        return p_ == end_ && eof_ && !b_.failed();
    }

private:
    // Moves what is left of the window to the front of the buffer and fills
    // the rest from the source; false when the source fails. Nothing may
    // point into the window across a call.
    bool refill() {
        b_.keepText();
        char* buffer = pieces_->buffer;
        const std::size_t kept = left();
        std::memmove(buffer, p_, kept);
        std::size_t filled = kept;
        while (filled < pieces_->capacity) {
            std::ptrdiff_t got = pieces_->read(buffer + filled, pieces_->capacity - filled);
            if (got < 0) return false;
            if (got == 0) {
                eof_ = true;
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        p_ = buffer;
        end_ = buffer + filled;
        return true;
    }
    // At a point where nothing points into the window: at least the
    // lookahead ahead unless the document ends sooner.
    bool topUp() { return eof_ || left() >= lookahead_ || refill(); }

    std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }
    // Does not check the bound; callers make sure that i is below left().
    unsigned char u(std::size_t i) const noexcept { return static_cast<unsigned char>(p_[i]); }
    bool startsWith(std::string_view s) const noexcept {
        return left() >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
    }
    // Moves p_ only on a full match, so alternatives can be tried one after another from the same
    // place.
    bool consume(std::string_view s) noexcept {
        if (!startsWith(s)) return false;
        p_ += s.size();
        return true;
    }
    bool skipSpace() noexcept {
        const char* start = p_;
        while (p_ < end_ && isXmlSpace(*p_)) ++p_;
        return p_ != start;
    }
    // Returns an empty view and leaves p_ alone if no name starts here. The result points into the
    // document rather than owning its text.
    std::string_view name() noexcept {
        const char* start = p_;
        if (p_ < end_ && isNameStart(u(0)))
            while (++p_ < end_ && isNameChar(u(0))) {
            }
        return {start, static_cast<std::size_t>(p_ - start)};
    }
    // One character of a literal or comment: a valid XML character.
    bool character() noexcept {
        // The caller has checked that p_ is before end_. A carriage return has its own class, not
        // kBad, and so passes here.
        unsigned char c = u(0);
        if (c < 0x80) {
            if (kClass[c] == kBad) return false;
            ++p_;
            return true;
        }
        char32_t cp;
        int n = utf8Sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_),
                             cp);
        if (n < 0 || !isXmlChar(cp)) return false;
        p_ += n;
        return true;
    }
    // A quoted value up to the closing quote, without markup or references.
    bool literal(std::string_view* value = nullptr) noexcept {
        if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
        char quote = *p_++;
        const char* start = p_;
        while (p_ < end_ && *p_ != quote) {
            if (*p_ == '<' || *p_ == '&' || !character()) return false;
        }
        if (p_ == end_) return false;
        // The value is the raw text between the quotes, viewed in place.
        if (value) *value = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }
    bool pseudoAttribute(std::string_view attribute, std::string_view& value) noexcept {
        if (!consume(attribute)) return false;
        skipSpace();
        if (!consume("=")) return false;
        skipSpace();
        return literal(&value);
    }

    bool xmlDeclaration() noexcept {
        p_ += 5;
        std::string_view value;
        if (!skipSpace() || !pseudoAttribute("version", value) || value != "1.0") return false;
        // Remembers whether white space came before the next part: without it neither optional
        // part is tried, and version="1.0"encoding= fails at the final "?>".
        bool space = skipSpace();
        if (space && startsWith("encoding")) {
            if (!pseudoAttribute("encoding", value) || value.size() != 5) return false;
            // Setting bit 0x20 turns ASCII capitals into small letters, so "UTF-8" matches. The
            // hyphen is compared exactly, because a carriage return, which literal() lets through,
            // would become one: 0x0D | 0x20 is 0x2D.
            for (std::size_t i = 0; i < 5; ++i)
                if ((value[i] | (i == 3 ? 0 : 0x20)) != "utf-8"[i]) return false;
            space = skipSpace();
        }
        if (space && startsWith("standalone")) {
            if (!pseudoAttribute("standalone", value) || (value != "yes" && value != "no")) return false;
            skipSpace();
        }
        return consume("?>");
    }

    // White space and comments, and (in the prolog) one DOCTYPE without internal subset.
    bool misc(bool prolog) {
        for (;;) {
            if (!topUp()) return false;
            if (skipSpace()) continue;  // and top up again before looking further
            if (p_ == end_) return true;  // the end of the document, after a top-up
            if (startsWith("<!--")) {
                if (!comment()) return false;
            } else if (prolog && !sawDoctype_ && startsWith("<!DOCTYPE")) {
                if (!doctype()) return false;
            } else {
                return *p_ == '<';
            }
        }
    }

    bool doctype() noexcept {
        // With the flag set, misc() no longer accepts a second DOCTYPE but stops at its '<', where
        // run() finds no name and gives up.
        sawDoctype_ = true;
        p_ += 9;
        if (!skipSpace() || name().empty()) return false;
        bool space = skipSpace();
        if (space && consume("SYSTEM")) {
            if (!skipSpace() || !literal()) return false;
        } else if (space && consume("PUBLIC")) {
            // PUBLIC takes two literals: the public identifier with its narrower character set,
            // then, after white space, the system identifier.
            if (!skipSpace() || p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
            char quote = *p_++;
            while (p_ < end_ && *p_ != quote)
                if (!isPubidChar(u(0), quote)) return false;
                else ++p_;
            if (p_ == end_) return false;
            ++p_;
            if (!skipSpace() || !literal()) return false;
        }
        skipSpace();
        // An internal subset opens with '[', which fails here.
        return consume(">");
    }

    // At "<!--": the comment, which may not hold "--".
    bool comment() noexcept {
        p_ += 4;
        while (p_ < end_) {
            // Two hyphens must be followed at once by '>', so a comment ending in "--->" is
            // refused.
            if (*p_ == '-' && left() >= 2 && p_[1] == '-') {
                if (left() < 3 || p_[2] != '>') return false;
                p_ += 3;
                return true;
            }
            if (!character()) return false;
        }
        return false;
    }

    void flush(const char* run) {
        if (p_ != run) b_.textInPlace(run, static_cast<std::size_t>(p_ - run));
    }

    // At "<![CDATA[": its content as text, line ends normalised.
    bool cdata() {
        p_ += 9;
        const char* run = p_;
        while (p_ < end_) {
            unsigned char c = u(0);
            // In "]]]>" the first bracket does not match and is taken as content; the match comes
            // one byte later and leaves a single "]" in the text.
            if (c == ']' && left() >= 3 && p_[1] == ']' && p_[2] == '>') {
                flush(run);
                p_ += 3;
                return true;
            }
            // A carriage return, alone or with a line feed after it, becomes one line feed. The
            // run is cut around it so that the original bytes are not sent.
            if (c == '\r') {
                flush(run);
                b_.text("\n", 1);
                if (++p_ < end_ && *p_ == '\n') ++p_;
                run = p_;
            } else if (!character()) {
                return false;
            }
        }
        return false;
    }

    // At '&': one of the predefined entities or a character reference.
    bool reference() {
        static constexpr struct {
            std::string_view entity;
            char value;
        } kPredefined[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto& entry : kPredefined) {
            if (consume(entry.entity)) {
                b_.text(&entry.value, 1);
                return true;
            }
        }
        // Any other named entity ends the scan here. A character reference is passed on as it is,
        // so &#13; gives a real carriage return, unlike one typed in the text.
        if (!consume("&#")) return false;
        int base = 10;
        if (p_ < end_ && *p_ == 'x') {
            base = 16;
            ++p_;
        }
        std::uint32_t cp = 0;
        int digits = 0;
        for (; p_ < end_ && *p_ != ';'; ++p_, ++digits) {
            unsigned char c = u(0);
            unsigned d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            // At most eight digits, leading zeros included, keep cp from overflowing: eight
            // hexadecimal digits reach 0xFFFFFFFF at most and eight decimal ones 99,999,999. For
            // example, "&#x41;" gives 4 * 16 + 1 = 65, the letter A.
            if (digits == 8) return false;
            cp = cp * static_cast<std::uint32_t>(base) + d;
        }
        // Refuses a missing semicolon, a reference without digits and a code point such as 0 that
        // XML does not allow.
        if (p_ == end_ || digits == 0 || !isXmlChar(cp)) return false;
        ++p_;
        char buffer[4];
        b_.text(buffer, encodeUtf8(cp, buffer));
        return true;
    }

    // After '<' at a name: the start tag (attributes are checked and ignored).
    bool startTag() {
        std::string_view element = name();
        // Attributes are kept only to find duplicates, by a linear search in a fixed array; a
        // ninth one makes the scanner give up.
        constexpr int kMaxAttributes = 8;
        std::string_view attributes[kMaxAttributes];
        int count = 0;
        for (;;) {
            bool space = skipSpace();
            if (p_ == end_) return false;
            if (*p_ == '>') {
                ++p_;
                return open(element);
            }
            if (*p_ == '/') {
                if (left() < 2 || p_[1] != '>') return false;
                p_ += 2;
                // An empty element gives the builder the same start and end calls as a pair of
                // tags.
                return open(element) && close();
            }
            std::string_view attribute = name();
            // White space is required before each attribute, so a="1"b="2" fails, but not before
            // '>' or "/>".
            if (!space || attribute.empty() || count == kMaxAttributes) return false;
            for (int i = 0; i < count; ++i)
                if (attributes[i] == attribute) return false;
            attributes[count++] = attribute;
            skipSpace();
            if (!consume("=")) return false;
            skipSpace();
            if (!literal()) return false;
        }
    }

    // The builder refuses every element it does not know, so the open ones
    // are known by their tags alone (names in the window do not last).
    bool open(std::string_view element) {
        if (open_.size() > static_cast<std::size_t>(kPlistMaxDepth) + 4) return false;
        const XmlTag tag = classifyXmlTag(element.data(), element.size());
        open_.push_back(tag);
        b_.start(tag, element.data(), element.size());
        return !b_.failed();
    }

    bool close() {
        // Needs an open element: startTag() calls this right after open(), and content() only
        // while open_ is not empty.
        open_.pop_back();
        b_.end();
        return !b_.failed();
    }

    // Inside the document element: character data and markup until it closes.
    bool content() {
        while (!open_.empty()) {
            // Character data up to the next '<', in runs of plain bytes.
            const char* q = p_;
            const char* run = q;
            for (;;) {
                q = skipPlain(q, end_);
                if (!eof_ && static_cast<std::size_t>(end_ - q) < lookahead_) {
                    // Near the end of the window: hand over the text so far and move on.
                    p_ = q;
                    flush(run);
                    if (!refill()) return false;
                    q = run = p_;
                    continue;
                }
                if (q == end_) return false;
                std::uint8_t kind = kClass[static_cast<unsigned char>(*q)];
                if (kind == kLess) break;
                p_ = q;
                if (kind == kHigh) {
                    char32_t cp;
                    int n = utf8Sequence(reinterpret_cast<const unsigned char*>(q),
                                         reinterpret_cast<const unsigned char*>(end_), cp);
                    if (n < 0 || cp == 0xFFFE || cp == 0xFFFF) return false;
                    q += n;
                    continue;
                }
                if (kind == kBracket) {
                    if (left() >= 3 && q[1] == ']' && q[2] == '>') return false;
                    ++q;
                    continue;
                }
                flush(run);
                if (kind == kAmp) {
                    if (!reference()) return false;
                } else if (kind == kCr) {
                    b_.text("\n", 1);
                    if (++p_ < end_ && *p_ == '\n') ++p_;
                } else {
                    return false;
                }
                q = run = p_;
            }
            p_ = q;
            flush(run);
            if (b_.failed() || left() < 2) return false;
            unsigned char next = u(1);
            if (next == '/') {
                p_ += 2;
                // Mostly the plain end tag of the open element, as writers give it.
                const std::string_view expected = kTagNames[static_cast<std::size_t>(open_.back())];
                if (left() > expected.size() && std::memcmp(p_, expected.data(), expected.size()) == 0 &&
                    p_[expected.size()] == '>') {
                    p_ += expected.size() + 1;
                    if (!close()) return false;
                    continue;
                }
                std::string_view element = name();
                skipSpace();
                if (!consume(">") || classifyXmlTag(element.data(), element.size()) != open_.back() || !close())
                    return false;
            } else if (isNameStart(next)) {
                ++p_;
                if (!startTag()) return false;
            } else if (startsWith("<!--")) {
                if (!comment()) return false;
            } else if (startsWith("<![CDATA[")) {
                if (!cdata()) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    const char* p_;
    const char* end_;
    XmlPlistBuilder& b_;
    XmlPieces* const pieces_ = nullptr;  // the source of a document read in pieces
    const std::size_t lookahead_ = 0;
    bool eof_ = true;                    // the window holds the rest of the document
    std::vector<XmlTag> open_;           // the open elements
    bool sawDoctype_ = false;
};

}  // namespace

bool scanPlistXml(std::string_view document, XmlPlistBuilder& builder) {
    Scanner scanner(document, builder);
    return scanner.run();
}

bool scanPlistXml(XmlPieces& pieces, XmlPlistBuilder& builder) {
    Scanner scanner(pieces, builder);
    return scanner.run();
}

}  // namespace rg::detail
