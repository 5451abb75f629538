// Writer of the binary property-list form "bplist00". The value is first
// flattened into a table of objects (equal strings, data and scalars become
// one object, containers never do), then written in one pass, into a buffer
// of the exact size or a piece at a time to a sink. The table points into
// the value's own objects, so no string is copied before it reaches the
// output.
#include "Arena.h"
#include "BinaryFormat.h"
#include "PlistObjects.h"
#include "Utf.h"
#include "XmlSupport.h"

#include <RGSupport/PlistCodec.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>

namespace rg {
namespace {

using detail::PlistBytes;

// Writes a PlistValue as a binary property list in two stages. flatten walks the value depth
// first, appending to objects_ and refs_ and adding up payloadBytes_, while a DedupTable finds
// strings, data and numbers already listed. run then derives the reference and offset widths from
// those totals, sizes the output once and fills it without further bounds checks. The sizes
// counted in the first stage must therefore equal the bytes written in the second. A failure in
// flatten unwinds through the recursion, gathering the path to the bad value.
enum class Kind : std::uint8_t { False, True, Integer, Unsigned, Real, Date, Ascii, Utf16, Data, Array, Dictionary };

// One object of the output. word: a scalar's bits, the start of a string's
// or data's bytes, or a container's first entry in the reference list;
// length: the byte length, or the number of elements or entries.
struct Object {
    std::uint64_t word;
    // For UTF-16 strings too this is the UTF-8 byte length; the number of units is worked out
    // again when writing.
    std::uint32_t length;
    Kind kind;
};

// Means "not found" in the dedup table and "not yet added" in booleans_.
constexpr std::uint32_t kNoObject = std::numeric_limits<std::uint32_t>::max();

// A growing array of plain values that grows with realloc: a large one is a
// mapping of its own, which the system extends in place or moves without
// copying, so it never needs its old and new room at once as a vector does.
template <typename T>
class PlainArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PlainArray() = default;
    PlainArray(const PlainArray&) = delete;
    PlainArray& operator=(const PlainArray&) = delete;
    ~PlainArray() { std::free(data_); }

    std::size_t size() const noexcept { return size_; }
    T* data() noexcept { return data_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    void push_back(const T& value) {
        if (size_ == capacity_) reserve(size_ + 1);
        data_[size_++] = value;
    }
    // Grows by count values that the caller sets before reading them.
    void extend(std::size_t count) {
        if (size_ + count > capacity_) reserve(size_ + count);
        size_ += count;
    }

private:
    void reserve(std::size_t needed) {
        std::size_t capacity = std::max<std::size_t>({needed, capacity_ * 2, 1024});
        void* grown = std::realloc(data_, capacity * sizeof(T));
        if (!grown) throw std::bad_alloc();
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Open-addressing set of object indices keyed by content; the table doubles
// when it is three quarters full, so the cost per object stays flat at any
// document size. (The hash kept in each slot keeps probes off the objects.)
class DedupTable {
public:
    explicit DedupTable(std::size_t expected) {
        std::size_t capacity = 1024;
        while (capacity * 3 < expected * 4) capacity <<= 1;
        slots_.assign(capacity, 0);
    }

    // The index of an equal object, or kNoObject after recording candidate.
    template <typename Equal>
    std::uint32_t findOrAdd(std::uint32_t hash, std::uint32_t candidate, Equal&& equal) {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            std::uint64_t stored = slots_[slot];
            if (stored == 0) {
                slots_[slot] = (std::uint64_t(hash) << 32) | (std::uint64_t(candidate) + 1);
                if (++used_ * 4 > slots_.size() * 3) grow();
                return kNoObject;
            }
            if (static_cast<std::uint32_t>(stored >> 32) == hash) {
                auto index = static_cast<std::uint32_t>(stored) - 1;
                if (equal(index)) return index;
            }
        }
    }

private:
    // Moves entries by their stored hash alone; they are already known to differ, so no contents
    // are compared.
    void grow() {
        std::vector<std::uint64_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        std::size_t mask = slots_.size() - 1;
        for (std::uint64_t stored : old) {
            if (stored == 0) continue;
            std::size_t slot = (stored >> 32) & mask;
            while (slots_[slot] != 0) slot = (slot + 1) & mask;
            slots_[slot] = stored;
        }
    }

    std::vector<std::uint64_t> slots_;  // (hash << 32) | (index + 1); 0 is empty
    std::size_t used_ = 0;
};

std::uint32_t mix(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb3f99e6f2a9bull;
    x ^= x >> 33;
    return static_cast<std::uint32_t>(x);
}

// Bytes of the marker and count of an object with count elements.
std::size_t headerSize(std::uint64_t count) noexcept {
    // Must agree with putHeader byte for byte. A count of 14 fits in the marker; 15 needs the
    // marker, an integer marker and one byte, 3 in all; 256 needs 4.
    if (count < 15) return 1;
    return count <= 0xFF ? 3 : count <= 0xFFFF ? 4 : count <= 0xFFFFFFFF ? 6 : 10;
}

// Returns only widths that log2Width can express, so 65536 takes 4 bytes and not 3.
unsigned widthFor(std::uint64_t value) noexcept {
    return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
}

unsigned char log2Width(unsigned width) noexcept { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

unsigned char* putBigEndian(unsigned char* out, std::uint64_t value, unsigned width) noexcept {
    for (unsigned i = width; i-- > 0;) {
        out[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
    return out + width;
}

// A string of 20 characters gives 0x5F, 0x10, 0x14: the nibble 15 says that the count follows as
// an integer.
unsigned char* putHeader(unsigned char* out, unsigned type, std::uint64_t count) noexcept {
    if (count < 15) {
        *out++ = static_cast<unsigned char>((type << 4) | count);
        return out;
    }
    *out++ = static_cast<unsigned char>((type << 4) | 0xF);
    unsigned width = widthFor(count);
    *out++ = static_cast<unsigned char>(0x10 | log2Width(width));
    return putBigEndian(out, count, width);
}

class Writer {
public:
    // Keeps a reference to root and later takes pointers into it, so root must stay alive and
    // unchanged until run() returns.
    explicit Writer(const PlistValue& root) : root_(root), dedup_(estimateObjects(root)) {}

    PlistWriteResult run(const std::function<bool(std::string_view)>* sink);

private:
    static std::size_t estimateObjects(const PlistValue& root) { return root.size() * 8 + 64; }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool flatten(const PlistValue& value, int depth, std::uint32_t& index);
    bool addBytes(std::string_view bytes, bool isString, std::uint32_t& index);
    bool addScalar(Kind kind, std::uint64_t bits, std::uint32_t& index);
    // A key or a string: by the identity of its text first.
    bool addText(std::string_view text, std::uint32_t& index);
    bool roomForObject() {
        return objects_.size() < kNoObject - 1 || fail("too many objects");
    }
    std::uint32_t addObject(Object object) {
        objects_.push_back(object);
        return static_cast<std::uint32_t>(objects_.size() - 1);
    }
    static std::string_view bytesOf(const Object& object) {
        return {reinterpret_cast<const char*>(static_cast<std::uintptr_t>(object.word)), object.length};
    }
    void prependPath(std::string component) { path_.push_back(std::move(component)); }
    std::string pathText() const;

    const PlistValue& root_;
    PlainArray<Object> objects_;
    PlainArray<std::uint32_t> refs_;
    std::vector<const PlistDictEntry*> order_;  // a stack of sorted entries, one range per open dictionary
    DedupTable dedup_;
    // The object of each key or string text seen last, by identity: a parsed
    // document's keys and many of its short strings are shared texts, so
    // most of them skip the hash and the comparison.
    struct TextSlot {
        const char* text = nullptr;
        std::uint32_t index = 0;
    };
    static constexpr std::size_t kTextSlots = 4096;
    std::vector<TextSlot> textSlots_ = std::vector<TextSlot>(kTextSlots);
    std::uint32_t booleans_[2] = {kNoObject, kNoObject};
    std::uint64_t payloadBytes_ = 0;  // every object's bytes except container references
    std::vector<std::string> path_;   // innermost first, filled while a failure unwinds
    std::string error_;
};

bool Writer::addBytes(std::string_view bytes, bool isString, std::uint32_t& index) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return fail("string or data too long");
    if (!roomForObject()) return false;
    auto candidate = static_cast<std::uint32_t>(objects_.size());
    // Strings and data share one table. The extra constant gives the same bytes a different hash
    // in each role, and the comparison below tells the roles apart in any case.
    std::uint32_t hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(bytes)) ^ (isString ? 0 : 0x9e3779b9u);
    std::uint32_t found = dedup_.findOrAdd(hash, candidate, [&](std::uint32_t other) {
        const Object& o = objects_[other];
        bool otherIsString = o.kind == Kind::Ascii || o.kind == Kind::Utf16;
        // The kind is tested before bytesOf is called, since a scalar's word is not an address.
        return (o.kind == Kind::Data || otherIsString) && otherIsString == isString && bytesOf(o) == bytes;
    });
    if (found != kNoObject) {
        index = found;
        return true;
    }
    Kind kind = Kind::Data;
    std::uint64_t encoded = bytes.size();
    if (isString) {
        kind = Kind::Ascii;
        if (!detail::isAscii(bytes)) {
            std::size_t units;
            // A failure leaves the slot recorded for candidate without an object, but the write
            // ends here and the table is not searched again.
            if (!detail::utf16Length(bytes, units)) return fail("invalid UTF-8");
            kind = Kind::Utf16;
            encoded = units;
        }
    }
    // The header counts UTF-16 units, not bytes. For a single "é", held as 2 UTF-8 bytes, encoded
    // is 1 and the object takes 1 + 2 = 3 bytes.
    payloadBytes_ += headerSize(encoded) + (kind == Kind::Utf16 ? encoded * 2 : encoded);
    index = addObject({reinterpret_cast<std::uintptr_t>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), kind});
    return true;
}

bool Writer::addText(std::string_view text, std::uint32_t& index) {
    // Texts are never moved while the value is written, so one address is one text.
    TextSlot& slot = textSlots_[(reinterpret_cast<std::uintptr_t>(text.data()) >> 4) & (kTextSlots - 1)];
    if (slot.text == text.data() && text.data()) {
        index = slot.index;
        return true;
    }
    if (!addBytes(text, true, index)) return false;
    slot = {text.data(), index};
    return true;
}

// Equality is by kind and exact bits: 0.0 and -0.0 stay two objects, and a date never merges with
// a real of the same number.
bool Writer::addScalar(Kind kind, std::uint64_t bits, std::uint32_t& index) {
    if (!roomForObject()) return false;
    auto candidate = static_cast<std::uint32_t>(objects_.size());
    std::uint32_t found = dedup_.findOrAdd(mix(bits ^ (std::uint64_t(kind) << 59)), candidate, [&](std::uint32_t other) {
        return objects_[other].kind == kind && objects_[other].word == bits;
    });
    if (found != kNoObject) {
        index = found;
        return true;
    }
    // Marker plus 8 bytes, for reals, dates and negative integers. An Integer of 300 takes 1 + 2 =
    // 3 bytes. These sizes must match the cases in run().
    std::size_t size = 9;
    if (kind == Kind::Unsigned)
        size = 17;
    else if (kind == Kind::Integer && static_cast<std::int64_t>(bits) >= 0)
        size = 1 + widthFor(bits);
    payloadBytes_ += size;
    index = addObject({bits, 0, kind});
    return true;
}

bool Writer::flatten(const PlistValue& value, int depth, std::uint32_t& index) {
    switch (value.type()) {
    case PlistType::Null:
        return fail("a null value cannot be written");
    case PlistType::Boolean: {
        std::uint32_t& slot = booleans_[value.boolValue() ? 1 : 0];
        if (slot == kNoObject) {
            slot = addObject({0, 0, value.boolValue() ? Kind::True : Kind::False});
            payloadBytes_ += 1;
        }
        index = slot;
        return true;
    }
    case PlistType::Integer:
        return addScalar(value.isUnsignedInteger() ? Kind::Unsigned : Kind::Integer, value.unsignedValue(), index);
    case PlistType::Real: {
        double d = value.realValue();
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return addScalar(Kind::Real, bits, index);
    }
    case PlistType::Date: {
        double d = value.dateValue();
        if (!detail::isBinaryDateInRange(d)) return fail("date outside the years 0001-9999");
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return addScalar(Kind::Date, bits, index);
    }
    case PlistType::String:
        return addText(detail::bytesObject(value)->view(), index);
    case PlistType::Data:
        return addBytes(detail::bytesObject(value)->view(), false, index);
    case PlistType::Array:
    case PlistType::Dictionary:
        break;
    }

    if (depth + 1 > kPlistMaxDepth) return fail("nesting deeper than " + std::to_string(kPlistMaxDepth) + " levels");
    const bool isArray = value.isArray();
    const detail::PlistArrayObject* array = detail::arrayObject(value);
    const detail::PlistDictObject* dict = detail::dictObject(value);
    const std::size_t count = isArray ? array->items.size() : dict->entries.size();
    if (count > std::numeric_limits<std::uint32_t>::max() / 2) return fail("container too large");
    if (!roomForObject()) return false;
    const std::size_t refCount = isArray ? count : 2 * count;
    const std::size_t first = refs_.size();
    index = addObject({first, static_cast<std::uint32_t>(count), isArray ? Kind::Array : Kind::Dictionary});
    payloadBytes_ += headerSize(count);
    refs_.extend(refCount);

    if (isArray) {
        const PlistValue* elements = array->items.data();
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t child;
            if (!flatten(elements[i], depth + 1, child)) {
                prependPath(std::to_string(i));
                return false;
            }
            refs_[first + i] = child;
        }
        return true;
    }

    // Keys in byte order, so that equal values give equal files.
    const std::size_t base = order_.size();
    detail::appendSortedEntries(dict->entries, order_);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t key;
        if (!addText(order_[base + i]->key, key)) {
            error_ += " in a dictionary key";
            prependPath(order_[base + i]->key);
            return false;
        }
        refs_[first + i] = key;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const PlistDictEntry* entry = order_[base + i];  // order_ may grow below, so read it each time
        std::uint32_t child;
        if (!flatten(entry->value, depth + 1, child)) {
            prependPath(entry->key);
            return false;
        }
        refs_[first + count + i] = child;
    }
    order_.resize(base);
    return true;
}

// path_ was filled from the inside out, so it is read backwards: "2" then "items" becomes
// "/items/2". A failure at the root itself leaves it empty and gives "/".
std::string Writer::pathText() const {
    std::string text;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        text += '/';
        // Invalid UTF-8 in a key would make the message itself invalid.
        if (detail::isAscii(*it)) {
            text += *it;
        } else {
            std::size_t units;
            text += detail::utf16Length(*it, units) ? *it : std::string("?");
        }
    }
    return text.empty() ? "/" : text;
}

PlistWriteResult Writer::run(const std::function<bool(std::string_view)>* sink) {
    PlistWriteResult result;
    std::uint32_t top;
    if (!flatten(root_, 0, top)) {
        result.error = "binary property list: " + error_ + " at " + pathText();
        return result;
    }
    const std::uint64_t objectCount = objects_.size();
    const unsigned refSize = objectCount <= 0x100 ? 1 : objectCount <= 0x10000 ? 2 : 4;
    const std::uint64_t tableOffset = detail::kBinaryHeaderSize + payloadBytes_ + refs_.size() * refSize;
    const unsigned offsetSize = widthFor(tableOffset);
    const std::uint64_t total = tableOffset + objectCount * offsetSize + detail::kBinaryTrailerSize;

    // A whole output in one buffer of its exact size, handed over as it is.
    detail::OutBuffer out;
    if (sink)
        out.streamTo(sink);
    else
        out.expect(static_cast<std::size_t>(total));
    out.put(detail::kBinaryMagic.data(), detail::kBinaryHeaderSize);
    std::uint64_t offset = detail::kBinaryHeaderSize;

    auto putRefs = [&](unsigned char* p, std::size_t first, std::size_t n) {
        const std::uint32_t* r = refs_.data() + first;
        switch (refSize) {
        case 1:
            for (std::size_t i = 0; i < n; ++i) *p++ = static_cast<unsigned char>(r[i]);
            break;
        case 2:
            for (std::size_t i = 0; i < n; ++i, p += 2) {
                p[0] = static_cast<unsigned char>(r[i] >> 8);
                p[1] = static_cast<unsigned char>(r[i]);
            }
            break;
        default:
            for (std::size_t i = 0; i < n; ++i) p = putBigEndian(p, r[i], 4);
            break;
        }
        return p;
    };

    constexpr std::size_t kHeaderRoom = 10;
    for (Object& object : objects_) {
        // Room for the largest form the object can take.
        std::size_t room = 17;
        if (object.kind == Kind::Ascii || object.kind == Kind::Data) room = kHeaderRoom + object.length;
        if (object.kind == Kind::Utf16) room = kHeaderRoom + 2 * std::size_t(object.length);
        if (object.kind == Kind::Array) room = kHeaderRoom + std::size_t(object.length) * refSize;
        if (object.kind == Kind::Dictionary) room = kHeaderRoom + 2 * std::size_t(object.length) * refSize;
        auto* const start = reinterpret_cast<unsigned char*>(out.room(room));
        unsigned char* p = start;
        switch (object.kind) {
        case Kind::False:
            *p++ = 0x08;
            break;
        case Kind::True:
            *p++ = 0x09;
            break;
        case Kind::Integer: {
            // Non-negative values in the smallest width (1, 2 and 4 bytes read
            // as unsigned); negative ones need all 8 bytes.
            unsigned width = static_cast<std::int64_t>(object.word) < 0 ? 8 : widthFor(object.word);
            *p++ = static_cast<unsigned char>(0x10 | log2Width(width));
            p = putBigEndian(p, object.word, width);
            break;
        }
        case Kind::Unsigned:  // above INT64_MAX: 16 bytes, high half zero
            *p++ = 0x14;
            p = putBigEndian(p, 0, 8);
            p = putBigEndian(p, object.word, 8);
            break;
        case Kind::Real:
            *p++ = 0x23;
            p = putBigEndian(p, object.word, 8);
            break;
        case Kind::Date:
            *p++ = 0x33;
            p = putBigEndian(p, object.word, 8);
            break;
        case Kind::Ascii:
        case Kind::Data: {
            std::string_view bytes = bytesOf(object);
            p = putHeader(p, object.kind == Kind::Ascii ? 0x5 : 0x4, bytes.size());
            if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
            p += bytes.size();
            break;
        }
        case Kind::Utf16: {
            std::string_view bytes = bytesOf(object);
            std::size_t units = 0;
            detail::utf16Length(bytes, units);
            p = putHeader(p, 0x6, units);
            p = detail::utf8ToUtf16be(bytes, p);
            break;
        }
        case Kind::Array:
            p = putHeader(p, 0xA, object.length);
            p = putRefs(p, static_cast<std::size_t>(object.word), object.length);
            break;
        case Kind::Dictionary:
            p = putHeader(p, 0xD, object.length);
            p = putRefs(p, static_cast<std::size_t>(object.word), 2 * std::size_t(object.length));
            break;
        }
        const auto written = static_cast<std::size_t>(p - start);
        out.advance(written);
        object.word = offset;  // written: from now on, where it starts
        offset += written;
    }

    for (const Object& object : objects_) {
        auto* p = reinterpret_cast<unsigned char*>(out.room(offsetSize));
        putBigEndian(p, object.word, offsetSize);
        out.advance(offsetSize);
    }
    auto* trailer = reinterpret_cast<unsigned char*>(out.room(detail::kBinaryTrailerSize));
    std::memset(trailer, 0, 6);
    trailer[6] = static_cast<unsigned char>(offsetSize);
    trailer[7] = static_cast<unsigned char>(refSize);
    putBigEndian(trailer + 8, objectCount, 8);
    putBigEndian(trailer + 16, top, 8);
    putBigEndian(trailer + 24, tableOffset, 8);
    out.advance(detail::kBinaryTrailerSize);
    out.complete(result);
    return result;
}

}  // namespace

PlistWriteResult writePlistBinary(const PlistValue& value) { return Writer(value).run(nullptr); }

PlistWriteResult writePlistBinary(const PlistValue& value, const std::function<bool(std::string_view)>& sink) {
    return Writer(value).run(&sink);
}

}  // namespace rg
