// Builds a property-list value from the events of an XML reader (start of an
// element, its end, character data). Shared by the expat reader and the fast
// scanner, so both give the same values and check the same structure.
#pragma once

#include "Arena.h"
#include "Base64.h"
#include "PlistObjects.h"
#include "XmlSupport.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/PlistValue.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace rg::detail {

enum class XmlTag : std::uint8_t { Unknown, Plist, Dict, Array, Key, String, Integer, Real, True, False, Date, Data };

// Element names by length and first letter, so that no string is built per element.
inline XmlTag classifyXmlTag(const char* n, std::size_t len) noexcept {
    auto is = [&](const char* want) { return std::memcmp(n, want, len) == 0; };
    switch (len) {
    case 3:
        return is("key") ? XmlTag::Key : XmlTag::Unknown;
    case 4:
        switch (n[0]) {
        case 'd':
            return is("dict") ? XmlTag::Dict : is("date") ? XmlTag::Date : is("data") ? XmlTag::Data : XmlTag::Unknown;
        case 'r':
            return is("real") ? XmlTag::Real : XmlTag::Unknown;
        case 't':
            return is("true") ? XmlTag::True : XmlTag::Unknown;
        default:
            return XmlTag::Unknown;
        }
    case 5:
        if (is("array")) return XmlTag::Array;
        return is("false") ? XmlTag::False : is("plist") ? XmlTag::Plist : XmlTag::Unknown;
    case 6:
        return is("string") ? XmlTag::String : XmlTag::Unknown;
    case 7:
        return is("integer") ? XmlTag::Integer : XmlTag::Unknown;
    default:
        return XmlTag::Unknown;
    }
}

const char* xmlTagName(XmlTag tag) noexcept;

inline bool isXmlSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Element text parsers; surrounding white space is allowed.
bool parseXmlInteger(std::string_view s, PlistValue& out) noexcept;
bool parseXmlReal(std::string_view s, double& out) noexcept;
// A short, one-line quotation of element text for error messages.
std::string quoteXmlText(std::string_view s);

// A cheap hash of a text's length and ends, for the caches below.
inline std::size_t xmlTextSlot(std::string_view text, std::size_t slots) noexcept {
    std::uint64_t head = 0, tail = 0;
    const std::size_t n = text.size();
    if (n >= 8) {
        std::memcpy(&head, text.data(), 8);
        std::memcpy(&tail, text.data() + n - 8, 8);
    } else if (n > 0) {
        std::memcpy(&head, text.data(), n);
    }
    std::uint64_t x = (head ^ (tail * 0x9E3779B97F4A7C15ull)) + n;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x) & (slots - 1);
}

// How many slots a cache below gets for a document of bytes (0: not known):
// enough for its short texts, at most max, so that a small document (a
// manifest, a string table) does not make and free a large cache.
inline std::size_t xmlCacheSlots(std::size_t bytes, std::size_t max) noexcept {
    if (bytes == 0) return max;
    std::size_t slots = 64;
    while (slots < max && slots < bytes / 8) slots *= 2;
    return slots;
}

// Equal keys of one document share one text: a direct-mapped cache of the
// keys seen last, by a cheap hash of their length and ends. A key that
// another one pushed out is only made again, never mistaken.
class XmlKeyCache {
public:
    void expect(std::size_t bytes) noexcept {
        if (slots_.empty()) count_ = xmlCacheSlots(bytes, kSlots);
    }
    PlistKey intern(std::string_view text) {
        if (slots_.empty()) slots_.resize(count_);
        PlistKey& slot = slots_[xmlTextSlot(text, slots_.size())];
        if (slot.view() != text) slot = PlistKey(text);
        PlistBytes* bytes = keyBytes(slot);
        if (!bytes) return {};
        retainUnpublished(bytes);  // the document's keys are its own until it is returned
        return adoptKey(bytes);
    }

private:
    static constexpr std::size_t kSlots = 1024;

    std::size_t count_ = kSlots;
    std::vector<PlistKey> slots_;  // made on the first key
};

// Short strings repeat in a report (kinds, vendors, "Yes"): equal ones seen
// close together share one object, the same way, which makes the document
// smaller and lets a writer find them by identity.
class XmlStringCache {
public:
    void expect(std::size_t bytes) noexcept {
        if (slots_.empty()) count_ = xmlCacheSlots(bytes, kSlots);
    }
    PlistValue intern(std::string_view text, PlistArena& arena) {
        if (text.size() > kLongest) return adoptString(newBytes(&arena, text));
        if (slots_.empty()) slots_.resize(count_);
        PlistValue& slot = slots_[xmlTextSlot(text, slots_.size())];
        const PlistBytes* held = bytesObject(slot);
        if (!held || held->view() != text) slot = adoptString(newBytes(&arena, text));
        return slot;
    }

private:
    static constexpr std::size_t kSlots = 4096;
    static constexpr std::size_t kLongest = 64;

    std::size_t count_ = kSlots;
    std::vector<PlistValue> slots_;  // made on the first string
};

class XmlPlistBuilder {
public:
    // Called with the first error; the reader adds the position and stops.
    using FailHook = void (*)(void* context, std::string_view message);

    XmlPlistBuilder(bool isMutable, FailHook hook, void* context)
        : mutable_(isMutable), hook_(hook), context_(context) {}

    bool failed() const noexcept { return failed_; }
    // The size of the document, which tells how its values are best allocated.
    void expectDocument(std::size_t bytes) noexcept {
        arena_.expect(bytes);
        keys_.expect(bytes);
        strings_.expect(bytes);
    }
    // The value once the document has ended; null (after an error) when it held none.
    PlistValue finish() {
        if (!failed_ && !root_) fail("no value");
        return failed_ ? PlistValue() : std::move(root_);
    }

    void start(const char* name, std::size_t len) { start(classifyXmlTag(name, len), name, len); }
    // The same for a reader that has classified the name already.
    void start(XmlTag tag, const char* name, std::size_t len) {
        if (failed_) return;
        ++open_;
        if (scalar_ != XmlTag::Unknown) return failNested(name, len);
        if (tag == XmlTag::Unknown) return fail("unknown element <" + std::string(name, len) + ">");
        if (tag == XmlTag::Plist) {
            if (open_ != 1) return fail("unexpected <plist>");
            return;
        }
        if (depth_ == 0) {
            if (tag == XmlTag::Key) return fail("<key> outside a dictionary");
            if (root_) return fail("more than one value in <plist>");
        } else {
            Frame& top = frames_[depth_ - 1];
            if (top.kind == XmlTag::Dict) {
                if (tag == XmlTag::Key && top.haveKey) return fail("missing value for key " + quoteXmlText(top.key));
                if (tag != XmlTag::Key && !top.haveKey)
                    return fail(std::string("<") + xmlTagName(tag) + "> without a key in <dict>");
            } else if (tag == XmlTag::Key) {
                return fail("<key> outside a dictionary");
            }
        }
        if (tag == XmlTag::Dict || tag == XmlTag::Array) return push(tag);
        scalar_ = tag;
        text_.clear();
        inPlace_ = {};
    }

    void end() {
        if (failed_) return;
        --open_;
        if (scalar_ != XmlTag::Unknown) {
            XmlTag tag = scalar_;
            scalar_ = XmlTag::Unknown;
            return finishScalar(tag);
        }
        if (depth_ == 0) {  // </plist>: the only other element that can close here
            if (!root_) fail("no value in <plist>");
            return;
        }
        Frame& frame = frames_[--depth_];
        if (frame.kind == XmlTag::Array) return deliver(finishArray(frame));
        if (frame.haveKey) return fail("missing value for key " + quoteXmlText(frame.key));
        deliver(finishDictionary(frame));
    }

    void text(const char* s, std::size_t len) {
        if (failed_) return;
        if (scalar_ == XmlTag::Unknown || scalar_ == XmlTag::True || scalar_ == XmlTag::False) {
            for (std::size_t i = 0; i < len; ++i)
                if (!isXmlSpace(s[i])) return failText();
            return;
        }
        keepText();
        text_.append(s, len);
    }
    // The same for text that stays where it is until the element ends or
    // keepText() is called: a scalar's text in one piece is not copied.
    void textInPlace(const char* s, std::size_t len) {
        if (!failed_ && text_.empty() && inPlace_.empty() && scalar_ != XmlTag::Unknown &&
            scalar_ != XmlTag::True && scalar_ != XmlTag::False) {
            inPlace_ = std::string_view(s, len);
            return;
        }
        text(s, len);
    }
    // Copies text given in place, which is about to move.
    void keepText() {
        if (inPlace_.empty()) return;
        text_.append(inPlace_);
        inPlace_ = {};
    }

private:
    // An open container. Its members gather in vectors that keep their
    // capacity for the next container at this depth; the container itself is
    // made once, at its end, with exactly the room it needs.
    struct Frame {
        XmlTag kind = XmlTag::Array;
        std::vector<PlistValue> items;        // array elements
        std::vector<PlistDictEntry> entries;  // dictionary entries, in document order
        PlistKey key;                         // the key waiting for its value
        bool haveKey = false;
    };

    void fail(std::string_view message) {
        if (failed_) return;
        failed_ = true;
        if (hook_) hook_(context_, message);
    }
    void failNested(const char* name, std::size_t len);
    void failText();
    void finishScalar(XmlTag tag);

    void push(XmlTag tag) {
        if (depth_ >= static_cast<std::size_t>(kPlistMaxDepth))
            return fail("nesting deeper than " + std::to_string(kPlistMaxDepth) + " levels");
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.kind = tag;
        frame.haveKey = false;
    }

    PlistValue finishArray(Frame& frame) {
        PlistValue array = newArray(&arena_, frame.items.size(), mutable_);
        auto& items = arrayObject(array)->items;
        for (PlistValue& item : frame.items) items.push_back(std::move(item));
        frame.items.clear();
        return array;
    }

    PlistValue finishDictionary(Frame& frame) {
        PlistValue dict = newDictionary(&arena_, frame.entries.size(), mutable_);
        PlistDictObject* object = dictObject(dict);
        // Keys in strictly increasing order (as writers that sort them give)
        // cannot repeat; otherwise a repeated key keeps its first place and
        // takes the later value.
        bool sorted = true;
        for (PlistDictEntry& entry : frame.entries) {
            if (sorted && (object->entries.empty() || object->entries.back().key < entry.key)) {
                object->appendNew(std::move(entry.key), std::move(entry.value));
                continue;
            }
            sorted = false;
            std::ptrdiff_t at = object->findPosition(entry.key);
            if (at >= 0)
                object->entries[static_cast<std::size_t>(at)].value = std::move(entry.value);
            else
                object->appendNew(std::move(entry.key), std::move(entry.value));
        }
        frame.entries.clear();
        return dict;
    }

    void deliver(PlistValue value) {
        if (depth_ == 0) {
            if (root_) return fail("more than one value in <plist>");
            root_ = std::move(value);
            return;
        }
        Frame& top = frames_[depth_ - 1];
        if (top.kind == XmlTag::Array) {
            top.items.push_back(std::move(value));
            return;
        }
        top.entries.push_back(PlistDictEntry{std::move(top.key), std::move(value)});
        top.haveKey = false;
    }

    const bool mutable_;
    const FailHook hook_;
    void* const context_;
    bool failed_ = false;
    std::vector<Frame> frames_;  // frames_[0 .. depth_) are open; the rest are kept for reuse
    std::size_t depth_ = 0;
    std::size_t open_ = 0;          // open elements of any kind
    XmlTag scalar_ = XmlTag::Unknown;  // the open scalar element, if any
    std::string text_;              // its character data
    std::string_view inPlace_;      // or all of it, where the reader holds it
    std::string scratch_;
    XmlKeyCache keys_;
    PlistArena arena_;
    XmlStringCache strings_;
    PlistValue root_;
};

// The fast path for the plain documents that writers produce: UTF-8, no
// entity declarations, no processing instructions. True when it read the
// whole document into builder; false when the document holds anything it
// does not handle or is not well formed, and the caller then reads it with
// expat (which has the final word, and gives the error).
bool scanPlistXml(std::string_view document, XmlPlistBuilder& builder);

// The window through which a document read in pieces is scanned: small
// enough to stay in the processor's cache. Markup shorter than the lookahead
// is always whole in it: the window is topped up before less is left. Longer
// markup (a huge comment or attribute) makes the scanner give up, as any
// oddity does.
inline constexpr std::size_t kXmlPieceBuffer = std::size_t(256) << 10;
inline constexpr std::size_t kXmlPieceLookahead = std::size_t(32) << 10;

// A document read in pieces: buffer (capacity bytes) starts with the first
// filled bytes; read fills up to room bytes at into and gives how many it
// filled, 0 at the end of the document, -1 when reading fails.
struct XmlPieces {
    char* buffer = nullptr;
    std::size_t capacity = kXmlPieceBuffer;
    std::size_t lookahead = kXmlPieceLookahead;  // at most half the capacity
    std::size_t filled = 0;
    std::function<std::ptrdiff_t(char* into, std::size_t room)> read;
};

// The same for a document read in pieces, which is never held whole. The
// caller reads it again (whole) for expat after a false from here.
bool scanPlistXml(XmlPieces& pieces, XmlPlistBuilder& builder);

// True when the start of a document reads as XML in UTF-8 as parsePlist
// sees it (a false answer only means that the scanner is not tried on it).
bool looksLikeUtf8PlistXml(std::string_view start) noexcept;

// The reader without the fast path, for differential tests of the two.
PlistParseResult parsePlistXmlWithExpat(std::string_view document, PlistMutability mutability);

}  // namespace rg::detail
