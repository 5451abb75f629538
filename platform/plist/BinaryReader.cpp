// Reader of the binary property-list form "bplist00": header, objects, an
// offset table and a 32-byte trailer. Every offset, count and reference is
// checked against the file before it is used, so hostile input gives an
// error description instead of a crash, a hang or a huge allocation. Before
// anything is built, one pass over the object graph measures what it
// expands to, since a few kilobytes of shared references can stand for
// gigabytes of values. A large document's top container then has its
// members read on a few threads at once.
#include "Arena.h"
#include "BinaryFormat.h"
#include "PlistObjects.h"
#include "Utf.h"

#include <RGSupport/PlistCodec.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <sched.h>

namespace rg {
namespace {

using detail::PlistBytes;
using detail::PlistDictObject;

using detail::kBinaryHeaderSize;
using detail::kBinaryMagic;
using detail::kBinaryTrailerSize;

// Turns the bytes of a binary property list into a PlistValue tree. Reader::run checks the header
// and trailer, sizes the cache and the value budget, then reads the top object; readObject calls
// itself through readArray and readDictionary for whatever their references name. These steps need
// the offset table, reference size and object count that run sets first. Failure travels up as a
// null PlistValue or false, with the message stored by fail. Strings and data are shared through
// cache_, while dictionary keys are decoded afresh by readKey.
[[gnu::always_inline]] inline std::uint64_t readBigEndian(const unsigned char* p, unsigned width) noexcept {
    switch (width) {
    case 1:
        return p[0];
    case 2:
        return (std::uint64_t(p[0]) << 8) | p[1];
    case 4:
        return (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
    default: {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
        return v;
    }
    }
}

double readDouble(const unsigned char* p) noexcept {
    std::uint64_t bits = readBigEndian(p, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

float readFloat(const unsigned char* p) noexcept {
    auto bits = static_cast<std::uint32_t>(readBigEndian(p, 4));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::string format(const char* pattern, unsigned long long a, unsigned long long b = 0) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, a, b);
    return buffer;
}

// A table of one slot per object, zeroed. Its pages are written, never
// read first, by the thread that uses it: a page first read (the shared zero
// page) and then written costs a TLB flush on every processor that runs the
// process. A large one is asked to be huge pages.
template <typename T>
class ObjectTable {
public:
    ObjectTable() = default;
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;
    ~ObjectTable() { reset(0); }

    void reset(std::size_t count) {
        ::operator delete(slots_);
        slots_ = nullptr;
        if (count == 0) return;
        slots_ = static_cast<T*>(::operator new(count * sizeof(T)));
        detail::adviseHugePages(slots_, count * sizeof(T));
        std::memset(static_cast<void*>(slots_), 0, count * sizeof(T));
    }
    T& operator[](std::uint64_t i) noexcept { return slots_[i]; }

private:
    T* slots_ = nullptr;
};

class Reader {
public:
    Reader(std::string_view bytes, bool immutable, unsigned threads)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())),
          size_(bytes.size()),
          immutable_(immutable),
          threads_(threads) {}

    PlistValue run();
    const std::string& error() const { return error_; }

private:
    // A reader of some of the top container's members on another thread:
    // parent's file, with tables, a cache, an arena and objects of its own,
    // so that no two threads touch one object while they read (a string that
    // members on two threads use is decoded once on each).
    struct Helper {};
    Reader(const Reader& parent, Helper)
        : data_(parent.data_),
          size_(parent.size_),
          immutable_(parent.immutable_),
          threads_(1),
          objectsEnd_(parent.objectsEnd_),
          offsetTable_(parent.offsetTable_),
          offsetSize_(parent.offsetSize_),
          refSize_(parent.refSize_),
          objectCount_(parent.objectCount_),
          byteLimit_(parent.byteLimit_),
          measureLimit_(parent.measureLimit_) {
        arena_.useSmallPages();
    }

    // A slot of cache_: empty, a container on the chain being read, or a
    // string's or data's bytes (tagged), shared by every later reference.
    static constexpr std::uintptr_t kEmpty = 0, kDataTag = 1, kOnChain = 2;

    static PlistValue share(std::uintptr_t slot) noexcept {
        auto* bytes = reinterpret_cast<PlistBytes*>(slot & ~kDataTag);
        detail::retainUnpublished(bytes);
        return slot & kDataTag ? detail::adoptData(bytes) : detail::adoptString(bytes);
    }
    void remember(std::uint64_t ref, const PlistValue& value) noexcept {
        cache_[ref] = reinterpret_cast<std::uintptr_t>(value.object()) | (value.isData() ? kDataTag : 0);
    }

    // Keeps the first message and ignores later ones, and returns the null value that signals
    // failure to callers.
    PlistValue fail(std::string message) {
        if (error_.empty()) error_ = "binary property list: " + std::move(message);
        return PlistValue();
    }

    // An object's marker, where its content starts and, for data, strings
    // and containers, its count (already checked to fit in the file).
    struct Located {
        unsigned marker = 0;
        std::size_t pos = 0;
        std::uint64_t count = 0;
        unsigned type() const noexcept { return marker >> 4; }
    };
    // What an object stands for once every reference is expanded: values,
    // and bytes of strings, keys and data. values is 0 before it is measured.
    struct Expansion {
        std::uint64_t values = 0, bytes = 0;
    };
    static constexpr std::uint64_t kMeasuring = ~std::uint64_t(0);  // in values: on the chain
    static constexpr std::uint64_t kSaturated = std::uint64_t(1) << 62;
    static std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept { return std::min(a + b, kSaturated); }

    // Bytes left between pos and the trailer.
    std::size_t remaining(std::size_t pos) const noexcept { return objectsEnd_ - pos; }
    bool objectStart(std::uint64_t ref, std::size_t& offset);
    bool readCount(std::uint64_t ref, std::size_t& pos, unsigned nibble, std::uint64_t& count);
    bool locate(std::uint64_t ref, Located& object);
    bool measure(std::uint64_t ref, int depth);
    bool measureKey(std::uint64_t ref);
    PlistValue readObject(std::uint64_t ref, int depth);
    PlistValue readString(std::uint64_t ref, unsigned type, std::size_t pos, std::uint64_t count);
    PlistValue readArray(std::uint64_t ref, std::size_t pos, std::uint64_t count, int depth);
    PlistValue readDictionary(std::uint64_t ref, std::size_t pos, std::uint64_t count, int depth);
    bool readKey(std::uint64_t ref, PlistKey& key);
    void addEntry(PlistDictObject* object, bool& sorted, PlistKey&& key, PlistValue&& value);
    unsigned topThreads() const noexcept;
    PlistValue readOnThreads(std::uint64_t top, unsigned threads);
    template <typename Prepare, typename Step>
    bool onThreads(std::vector<std::unique_ptr<Reader>>& helpers, std::size_t count, const Prepare& prepare,
                   const Step& step);
    void startMeasuring();
    void stopMeasuring();
    bool withinBudget(const Expansion& total);
    void startReading(const Expansion& total);
    void newCache();
    std::uint64_t refAt(std::size_t pos) const noexcept { return readBigEndian(data_ + pos, refSize_); }

    const unsigned char* data_;
    std::size_t size_;
    bool immutable_;
    unsigned threads_;  // for the top container's members; 0: by the file's size
    std::size_t objectsEnd_ = 0;  // the trailer's start: no object reaches past it
    std::size_t offsetTable_ = 0;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    ObjectTable<Expansion> sizes_;  // per object, only while measuring
    // The bytes of every string and data object measured so far. Each is
    // expanded at least once, so once they pass the limit so does the
    // whole; checked as they are measured, since many offsets may name one
    // large string and each would be scanned on its own.
    std::uint64_t measuredBytes_ = 0;
    std::uint64_t byteLimit_ = 0;
    // byteLimit_, or its share for one of several threads: together they
    // scan no more than one would.
    std::uint64_t measureLimit_ = 0;
    // n is at most the file's size, and the sum stops growing at the first
    // that passes the limit, so it cannot overflow.
    [[gnu::always_inline]] bool measuredWithin(std::uint64_t n) {
        measuredBytes_ += n;
        if (measuredBytes_ <= measureLimit_) [[likely]]
            return true;
        return measuredTooMuch();
    }
    [[gnu::cold]] bool measuredTooMuch();
    std::vector<bool> measuredText_;  // per object: measured, and a string (so a valid key)
    // The cache holds no references of its own: every cached object stays
    // reachable from the value being built (values that a repeated key
    // replaces are kept in replaced_, and the repeated key itself, which may
    // be another object of the same text, in replacedKeys_), and after a
    // failure nothing is read.
    ObjectTable<std::uintptr_t> cache_;
    std::vector<PlistValue> replaced_;
    std::vector<PlistKey> replacedKeys_;
    std::string error_;
    detail::PlistArena arena_;
};

PlistValue Reader::run() {
    if (size_ < kBinaryHeaderSize + kBinaryTrailerSize + 1) return fail(format("file too short (%llu bytes)", size_));
    if (std::memcmp(data_, kBinaryMagic.data(), kBinaryMagic.size()) != 0) return fail("bad header (not bplist00)");
    const unsigned char* trailer = data_ + size_ - kBinaryTrailerSize;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    std::uint64_t top = readBigEndian(trailer + 16, 8);
    std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    objectsEnd_ = size_ - kBinaryTrailerSize;

    if (offsetSize_ < 1 || offsetSize_ > 8) return fail(format("invalid offset size %llu in trailer", offsetSize_));
    if (refSize_ < 1 || refSize_ > 8) return fail(format("invalid object reference size %llu in trailer", refSize_));
    if (objectCount_ == 0) return fail("no objects");
    if (top >= objectCount_) return fail(format("top object %llu out of range (%llu objects)", top, objectCount_));
    if (tableOffset < kBinaryHeaderSize || tableOffset > objectsEnd_ ||
        objectCount_ > (objectsEnd_ - tableOffset) / offsetSize_)
        return fail(format("offset table out of range (offset %llu, %llu objects)", tableOffset, objectCount_));
    offsetTable_ = static_cast<std::size_t>(tableOffset);

    byteLimit_ = inputLimit();
    if (const unsigned threads = topThreads(); threads > 1) {
        measureLimit_ = byteLimit_ / threads;
        if (PlistValue value = readOnThreads(top, threads); !value.isNull()) return value;
        // Whatever stopped it, the file is read again on this thread alone,
        // for the error that gives.
        error_.clear();
        replaced_.clear();
        replacedKeys_.clear();
    }
    measureLimit_ = byteLimit_;
    startMeasuring();
    if (!measure(top, 0)) return PlistValue();
    const Expansion total = sizes_[top];
    stopMeasuring();
    if (!withinBudget(total)) return PlistValue();
    startReading(total);
    return readObject(top, 0);
}

void Reader::startMeasuring() {
    sizes_.reset(static_cast<std::size_t>(objectCount_));
    measuredText_.assign(static_cast<std::size_t>(objectCount_), false);
    measuredBytes_ = 0;
}

void Reader::stopMeasuring() {
    sizes_.reset(0);
    std::vector<bool>().swap(measuredText_);
}

// Every reference to a container gets its own copy, and every key is copied
// into each dictionary that uses it; a string is shared in memory but
// written out at every reference.
bool Reader::withinBudget(const Expansion& total) {
    const std::uint64_t budget = std::max<std::uint64_t>(16 * objectCount_, 1u << 20);
    if (total.values > budget) {
        fail(format("object graph too large (more than %llu values from %llu objects)", budget, objectCount_));
        return false;
    }
    if (total.bytes > byteLimit_) {
        fail(format("expands beyond %llu bytes", byteLimit_));
        return false;
    }
    return true;
}

void Reader::startReading(const Expansion& total) {
    newCache();
    arena_.expect(total.bytes + total.values * sizeof(PlistValue));
}

void Reader::newCache() {
    static_assert(kEmpty == 0);
    cache_.reset(static_cast<std::size_t>(objectCount_));
}

// Checks ref before touching the offset table, then checks the offset found there. On success the
// marker byte is readable and offset + 1 does not pass objectsEnd_, which remaining() relies on,
// since its subtraction would otherwise wrap.
[[gnu::always_inline]] inline bool Reader::objectStart(std::uint64_t ref, std::size_t& offset) {
    if (ref >= objectCount_) {
        fail(format("object reference %llu out of range (%llu objects)", ref, objectCount_));
        return false;
    }
    std::uint64_t at = readBigEndian(data_ + offsetTable_ + ref * offsetSize_, offsetSize_);
    if (at < kBinaryHeaderSize || at >= objectsEnd_) {
        fail(format("offset %llu of object %llu out of range", at, ref));
        return false;
    }
    offset = static_cast<std::size_t>(at);
    return true;
}

// The count in a marker's low nibble, or 0xF and an integer object after it.
bool Reader::readCount(std::uint64_t ref, std::size_t& pos, unsigned nibble, std::uint64_t& count) {
    if (nibble != 0xF) {
        count = nibble;
        return true;
    }
    if (remaining(pos) < 1) {
        fail(format("object %llu truncated", ref));
        return false;
    }
    unsigned marker = data_[pos];
    if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) {
        fail(format("invalid count marker 0x%02llx in object %llu", marker, ref));
        return false;
    }
    // The low nibble is a power of two, so 0x10 to 0x13 give 1, 2, 4 and 8 bytes. For a string
    // marked 0x5F and followed by 0x10 0x14, the width is 1, the count is 20, and pos ends two
    // bytes on, at the first character.
    unsigned width = 1u << (marker & 0xF);
    if (remaining(pos + 1) < width) {
        fail(format("object %llu truncated", ref));
        return false;
    }
    count = readBigEndian(data_ + pos + 1, width);
    pos += 1 + width;
    return true;
}

// Data, strings and containers carry a count; it is checked here against
// what is left of the file, so nothing later reads past it.
bool Reader::locate(std::uint64_t ref, Located& object) {
    std::size_t offset;
    if (!objectStart(ref, offset)) return false;
    object.marker = data_[offset];
    object.pos = offset + 1;
    object.count = 0;
    const unsigned type = object.type();
    if (type != 0x4 && type != 0x5 && type != 0x6 && type != 0xA && type != 0xC && type != 0xD) return true;
    if (!readCount(ref, object.pos, object.marker & 0xF, object.count)) return false;
    const std::size_t left = remaining(object.pos);
    if (type == 0xA || type == 0xC || type == 0xD) {
        const std::uint64_t refsPerEntry = type == 0xD ? 2 : 1;
        if (object.count <= left / (refsPerEntry * refSize_)) return true;
        fail(format("count %llu of object %llu exceeds the file size", object.count, ref));
        return false;
    }
    if (object.count <= (type == 0x6 ? left / 2 : left)) return true;
    fail(format("object %llu truncated", ref));
    return false;
}

// Bottom-up, each object once: the expanded size of what ref stands for,
// in sizes_[ref]. Only containers recurse, at most kPlistMaxDepth deep, since
// the chain being measured is a path of the expanded tree.
bool Reader::measure(std::uint64_t ref, int depth) {
    if (ref >= objectCount_) {
        fail(format("object reference %llu out of range (%llu objects)", ref, objectCount_));
        return false;
    }
    if (sizes_[ref].values == kMeasuring) {
        fail(format("object reference cycle (object %llu contains itself)", ref));
        return false;
    }
    if (sizes_[ref].values != 0) return true;
    Located object;
    if (!locate(ref, object)) return false;
    const unsigned char* p = data_ + object.pos;
    const auto n = static_cast<std::size_t>(object.count);
    switch (object.type()) {
    case 0x4:
        if (!measuredWithin(n)) return false;
        sizes_[ref] = {1, n};
        return true;
    case 0x5:
        if (!measuredWithin(n)) return false;
        sizes_[ref] = {1, detail::isAscii(p, n) ? n : detail::latin1Utf8Length(p, n)};
        measuredText_[ref] = true;
        return true;
    case 0x6:
        if (!measuredWithin(n)) return false;
        sizes_[ref] = {1, detail::utf16beUtf8Length(p, n)};
        measuredText_[ref] = true;
        return true;
    case 0xA:
    case 0xC:
    case 0xD:
        break;
    default:  // a scalar, checked when it is read
        sizes_[ref] = {1, 0};
        return true;
    }
    if (depth + 1 > kPlistMaxDepth) {
        fail(format("nesting deeper than %llu levels", kPlistMaxDepth));
        return false;
    }
    sizes_[ref].values = kMeasuring;
    Expansion total{1, 0};
    const bool dictionary = object.type() == 0xD;
    const std::size_t valuesPos = object.pos + (dictionary ? n * refSize_ : 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (dictionary) {
            const std::uint64_t key = refAt(object.pos + i * refSize_);
            if (!(key < objectCount_ && measuredText_[key]) && !measureKey(key)) return false;
            total.bytes = add(total.bytes, sizes_[key].bytes);
        }
        // An object measured before (shared strings, most often) needs no call.
        const std::uint64_t child = refAt(valuesPos + i * refSize_);
        const bool known = child < objectCount_ && sizes_[child].values != 0 && sizes_[child].values != kMeasuring;
        if (!known && !measure(child, depth + 1)) return false;
        total.values = add(total.values, sizes_[child].values);
        total.bytes = add(total.bytes, sizes_[child].bytes);
    }
    sizes_[ref] = total;
    return true;
}

bool Reader::measuredTooMuch() {
    fail(format("expands beyond %llu bytes", byteLimit_));
    return false;
}

bool Reader::measureKey(std::uint64_t ref) {
    if (ref < objectCount_ && measuredText_[ref]) return true;  // most keys are used many times
    std::size_t offset;
    if (!objectStart(ref, offset)) return false;
    if (const unsigned type = data_[offset] >> 4; type != 0x5 && type != 0x6) {
        fail(format("dictionary key (object %llu) is not a string", ref));
        return false;
    }
    return measure(ref, 0);
}

PlistValue Reader::readObject(std::uint64_t ref, int depth) {
    if (ref < objectCount_ && cache_[ref] != kEmpty) {
        if (cache_[ref] == kOnChain) return fail(format("object reference cycle (object %llu contains itself)", ref));
        return share(cache_[ref]);
    }
    Located object;
    if (!locate(ref, object)) return PlistValue();

    const unsigned marker = object.marker, type = object.type(), nibble = marker & 0xF;
    const std::size_t pos = object.pos;
    const std::uint64_t count = object.count;
    auto need = [&](std::uint64_t bytes) {
        if (bytes <= remaining(pos)) return true;
        fail(format("object %llu truncated", ref));
        return false;
    };

    switch (type) {
    case 0x0:
        if (marker == 0x08) return PlistValue::boolean(false);
        if (marker == 0x09) return PlistValue::boolean(true);
        if (marker == 0x00) return fail(format("unsupported null object (object %llu)", ref));
        if (marker == 0x0F) return fail(format("unsupported fill object (object %llu)", ref));
        break;
    case 0x1: {
        if (nibble > 4) return fail(format("unsupported integer width %llu bytes (object %llu)", 1ull << nibble, ref));
        unsigned width = 1u << nibble;
        if (!need(width)) return PlistValue();
        if (width < 8) return PlistValue::integer(static_cast<std::int64_t>(readBigEndian(data_ + pos, width)));
        if (width == 8) return PlistValue::integer(static_cast<std::int64_t>(readBigEndian(data_ + pos, 8)));
        // 16 bytes: unsigned when the high half is zero, negative when it is
        // the sign extension of a negative low half; a value beyond 64 bits
        // keeps its low 64 bits.
        std::uint64_t high = readBigEndian(data_ + pos, 8), low = readBigEndian(data_ + pos + 8, 8);
        if (high == ~std::uint64_t(0) && static_cast<std::int64_t>(low) < 0)
            return PlistValue::integer(static_cast<std::int64_t>(low));
        return PlistValue::unsignedInteger(low);
    }
    case 0x2:
        if (nibble == 2) return need(4) ? PlistValue::real(readFloat(data_ + pos)) : PlistValue();
        if (nibble == 3) return need(8) ? PlistValue::real(readDouble(data_ + pos)) : PlistValue();
        return fail(format("unsupported real width %llu bytes (object %llu)", 1ull << nibble, ref));
    case 0x3:
        if (marker != 0x33) break;
        if (!need(8)) return PlistValue();
        if (double date = readDouble(data_ + pos); detail::isBinaryDateInRange(date)) return PlistValue::date(date);
        return fail(format("date outside the years 0001-9999 (object %llu)", ref));
    case 0x4: {
        PlistValue value = detail::adoptData(detail::newBytes(
            &arena_, {reinterpret_cast<const char*>(data_ + pos), static_cast<std::size_t>(count)}));
        remember(ref, value);
        return value;
    }
    case 0x5:
    case 0x6:
        return readString(ref, type, pos, count);
    case 0x8: {
        unsigned width = nibble + 1;
        if (width > 8) return fail(format("unsupported UID width %llu bytes (object %llu)", width, ref));
        if (!need(width)) return PlistValue();
        return PlistValue::unsignedInteger(readBigEndian(data_ + pos, width));
    }
    case 0xA:
    case 0xC:
    case 0xD: {
        if (depth + 1 > kPlistMaxDepth) return fail(format("nesting deeper than %llu levels", kPlistMaxDepth));
        cache_[ref] = kOnChain;
        PlistValue value = type == 0xD ? readDictionary(ref, pos, count, depth + 1) : readArray(ref, pos, count, depth + 1);
        cache_[ref] = kEmpty;
        return value;
    }
    default:
        break;
    }
    return fail(format("unknown object marker 0x%02llx (object %llu)", marker, ref));
}

PlistValue Reader::readString(std::uint64_t ref, unsigned type, std::size_t pos, std::uint64_t count) {
    const unsigned char* p = data_ + pos;
    auto n = static_cast<std::size_t>(count);
    PlistBytes* bytes;
    if (type == 0x5) {
        // An "ASCII" string with bytes above 0x7F: each byte is the code
        // point of the same value, so the result is valid UTF-8.
        if (detail::isAscii(p, n)) {
            bytes = detail::newBytes(&arena_, {reinterpret_cast<const char*>(p), n});
        } else {
            bytes = detail::newBytes(&arena_, detail::latin1Utf8Length(p, n));
            detail::latin1ToUtf8(p, n, bytes->bytes());
        }
    } else {
        bytes = detail::newBytes(&arena_, detail::utf16beUtf8Length(p, n));
        detail::utf16beToUtf8(p, n, bytes->bytes());
    }
    PlistValue value = detail::adoptString(bytes);
    remember(ref, value);
    return value;
}

PlistValue Reader::readArray(std::uint64_t, std::size_t pos, std::uint64_t count, int depth) {
    PlistValue array = detail::newArray(&arena_, static_cast<std::size_t>(count), !immutable_);
    auto& items = detail::arrayObject(array)->items;
    for (std::uint64_t i = 0; i < count; ++i, pos += refSize_) {
        PlistValue item = readObject(refAt(pos), depth);
        if (item.isNull()) return PlistValue();
        items.push_back(std::move(item));
    }
    return array;
}

// Each key object is decoded once and shared by every dictionary that uses
// it, and by the strings that refer to the same object.
bool Reader::readKey(std::uint64_t ref, PlistKey& key) {
    if (ref < objectCount_) {
        const std::uintptr_t slot = cache_[ref];
        if (slot != kEmpty && slot != kOnChain && !(slot & kDataTag)) {
            auto* bytes = reinterpret_cast<PlistBytes*>(slot);
            detail::retainUnpublished(bytes);
            key = detail::adoptKey(bytes);
            return true;
        }
    }
    Located object;
    if (!locate(ref, object)) return false;
    if (object.type() != 0x5 && object.type() != 0x6) {
        fail(format("dictionary key (object %llu) is not a string", ref));
        return false;
    }
    PlistValue text = readString(ref, object.type(), object.pos, object.count);
    detail::retainUnpublished(text.object());
    key = detail::adoptKey(static_cast<PlistBytes*>(text.object()));
    return true;
}

PlistValue Reader::readDictionary(std::uint64_t, std::size_t pos, std::uint64_t count, int depth) {
    PlistValue dict = detail::newDictionary(&arena_, static_cast<std::size_t>(count), !immutable_);
    PlistDictObject* object = detail::dictObject(dict);
    const std::size_t valuesPos = pos + static_cast<std::size_t>(count) * refSize_;
    bool sorted = true;
    for (std::uint64_t i = 0; i < count; ++i) {
        PlistKey key;
        if (!readKey(refAt(pos + i * refSize_), key)) return PlistValue();
        PlistValue value = readObject(refAt(valuesPos + i * refSize_), depth);
        if (value.isNull()) return PlistValue();
        addEntry(object, sorted, std::move(key), std::move(value));
    }
    return dict;
}

// Keys in strictly increasing order (as writers that sort them give) cannot
// repeat; otherwise each is looked up: a repeated key's last value wins.
void Reader::addEntry(PlistDictObject* object, bool& sorted, PlistKey&& key, PlistValue&& value) {
    if (sorted && (object->entries.empty() || object->entries.back().key < key)) {
        object->appendNew(std::move(key), std::move(value));
        return;
    }
    sorted = false;
    if (std::ptrdiff_t at = object->findPosition(key); at >= 0) {
        replaced_.push_back(std::exchange(object->entries[static_cast<std::size_t>(at)].value, std::move(value)));
        replacedKeys_.push_back(std::move(key));
    } else {
        object->appendNew(std::move(key), std::move(value));
    }
}

// Threads for the top container's members: only for a file large enough to
// pay for starting them, one helper and then one more for every 2 MiB (each
// has a cache and partly used pages of its own, which a small document would
// feel in its peak), no more than the processors this process may run on,
// and so few that the helpers' tables (sizes_: 16 bytes an object) take no
// more than twice the file (a hostile file of tiny objects gets fewer).
unsigned Reader::topThreads() const noexcept {
    if (threads_ != 0) return threads_;
    constexpr std::size_t kFrom = std::size_t(1) << 18, kPerHelper = std::size_t(2) << 20;
    constexpr unsigned kMost = 4;
    if (size_ < kFrom) return 1;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    unsigned threads = static_cast<unsigned>(std::min<std::size_t>(2 + size_ / kPerHelper, kMost));
    threads = std::min(threads, static_cast<unsigned>(CPU_COUNT(&cpus)));
    while (threads > 1 && (threads - 1) * sizeof(Expansion) * objectCount_ > 2 * std::uint64_t(size_)) --threads;
    return threads;
}

// Runs step(reader, i) for every member i of the top container, each taken
// by this thread or a helper as it finishes the one it took before, each
// thread's reader prepared on that thread first; the helpers are joined
// before it returns. False when any step failed (no more are taken then);
// what a step throws is thrown here.
template <typename Prepare, typename Step>
bool Reader::onThreads(std::vector<std::unique_ptr<Reader>>& helpers, std::size_t count, const Prepare& prepare,
                       const Step& step) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> thrown(helpers.size() + 1);
    auto work = [&](Reader& reader, std::exception_ptr& exception) noexcept {
        try {
            prepare(reader);
            while (!failed.load(std::memory_order_relaxed)) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count) return;
                if (!step(reader, i)) failed.store(true, std::memory_order_relaxed);
            }
        } catch (...) {
            exception = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> running;
    running.reserve(helpers.size());
    for (std::size_t t = 0; t < helpers.size(); ++t) {
        try {
            running.emplace_back(work, std::ref(*helpers[t]), std::ref(thrown[t + 1]));
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the others take their share
        }
    }
    work(*this, thrown[0]);
    for (std::thread& thread : running) thread.join();
    for (const std::exception_ptr& exception : thrown)
        if (exception) std::rethrow_exception(exception);
    return !failed.load(std::memory_order_relaxed);
}

// The top container's members measured, then read, on a few threads, each
// with tables, a cache and an arena of its own. Null when anything failed,
// and the caller reads the file again on one thread: the depth at which a
// thread first meets a shared container is not the one a single thread
// would, so only that read gives the error a single thread gives. A
// document that it accepts, this accepts too, with the same values.
PlistValue Reader::readOnThreads(std::uint64_t top, unsigned threads) {
    Located object;
    if (!locate(top, object)) return PlistValue();
    const unsigned type = object.type();
    const auto count = static_cast<std::size_t>(object.count);
    if ((type != 0xA && type != 0xC && type != 0xD) || count < 2) return PlistValue();
    const bool dictionary = type == 0xD;
    const std::size_t valuesPos = object.pos + (dictionary ? count * refSize_ : 0);
    auto keyOf = [&](std::size_t i) { return refAt(object.pos + i * refSize_); };
    auto valueOf = [&](std::size_t i) { return refAt(valuesPos + i * refSize_); };

    std::vector<std::unique_ptr<Reader>> helpers;
    for (unsigned t = 1; t < std::min<std::size_t>(threads, count); ++t)
        helpers.push_back(std::unique_ptr<Reader>(new Reader(*this, Helper{})));
    std::vector<Expansion> members(count);
    auto prepareToMeasure = [top](Reader& reader) {
        reader.startMeasuring();
        reader.sizes_[top].values = kMeasuring;  // as it is for a single thread
    };
    const bool measured = onThreads(helpers, count, prepareToMeasure, [&](Reader& reader, std::size_t i) {
        Expansion member;
        if (dictionary) {
            const std::uint64_t key = keyOf(i);
            if (!(key < objectCount_ && reader.measuredText_[key]) && !reader.measureKey(key)) return false;
            member.bytes = reader.sizes_[key].bytes;
        }
        const std::uint64_t child = valueOf(i);
        if (!reader.measure(child, 1)) return false;
        member.values = reader.sizes_[child].values;
        member.bytes = add(member.bytes, reader.sizes_[child].bytes);
        members[i] = member;
        return true;
    });
    stopMeasuring();
    for (auto& helper : helpers) helper->stopMeasuring();
    if (!measured) return PlistValue();
    Expansion total{1, 0};
    for (const Expansion& member : members) {
        total.values = add(total.values, member.values);
        total.bytes = add(total.bytes, member.bytes);
    }
    if (!withinBudget(total)) return PlistValue();

    std::vector<PlistKey> keys(dictionary ? count : 0);
    std::vector<PlistValue> values(count);
    auto prepareToRead = [&total](Reader& reader) { reader.startReading(total); };
    const bool read = onThreads(helpers, count, prepareToRead, [&](Reader& reader, std::size_t i) {
        if (dictionary && !reader.readKey(keyOf(i), keys[i])) return false;
        values[i] = reader.readObject(valueOf(i), 1);
        return !values[i].isNull();
    });
    if (!read) return PlistValue();

    PlistValue container = dictionary ? detail::newDictionary(&arena_, count, !immutable_)
                                      : detail::newArray(&arena_, count, !immutable_);
    if (dictionary) {
        PlistDictObject* entries = detail::dictObject(container);
        bool sorted = true;
        for (std::size_t i = 0; i < count; ++i) addEntry(entries, sorted, std::move(keys[i]), std::move(values[i]));
    } else {
        auto& items = detail::arrayObject(container)->items;
        for (PlistValue& item : values) items.push_back(std::move(item));
    }
    return container;  // what the helpers kept aside (replaced values) goes with them
}

}  // namespace

PlistParseResult detail::parsePlistBinaryOnThreads(std::string_view bytes, PlistMutability mutability,
                                                   unsigned threads) {
    Reader reader(bytes, mutability == PlistMutability::Immutable, threads);
    PlistParseResult result;
    result.value = reader.run();
    result.format = PlistFormat::Binary;
    if (result.value.isNull()) result.error = reader.error();
    return result;
}

PlistParseResult parsePlistBinary(std::string_view bytes, PlistMutability mutability) {
    return detail::parsePlistBinaryOnThreads(bytes, mutability, 0);
}

}  // namespace rg
