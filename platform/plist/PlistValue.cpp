// PlistValue handles, the shared objects behind them, and the conversions.
#include "Arena.h"
#include "PlistObjects.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

namespace rg {
namespace detail {

// Implements a value handle that carries either a scalar in place or a pointer to a
// reference-counted object, so copying a handle shares strings, data and containers. The factories
// build an object and hand over its first reference; retain and release move the count, and the
// last release destroys the object by the route that allocated it. A change to a container goes
// through the shared object, so other handles on it see the change. A dictionary pairs its entry
// list with a hash index built by the first lookup that needs one, and each change to the entries
// must update or drop that index.
struct PlistAccess {
    static PlistValue make(PlistType type, PlistObject* object) noexcept {
        PlistValue v;
        v.type_ = type;
        v.obj_ = object;
        return v;
    }
    static PlistBytes* bytes(const PlistKey& key) noexcept { return key.bytes_; }
    static PlistKey key(PlistBytes* bytes) noexcept {
        PlistKey k;
        k.bytes_ = bytes;
        return k;
    }
};

// Header and payload share one raw allocation, with one more byte for a terminating zero that
// length does not count. The payload is left unset, so the caller must fill all length bytes.
PlistBytes* PlistBytes::makeUninitialized(std::size_t length) {
    void* raw = ::operator new(sizeof(PlistBytes) + length + 1);
    auto* object = new (raw) PlistBytes();
    object->length = length;
    object->bytes()[length] = '\0';
    return object;
}

PlistBytes* PlistBytes::make(std::string_view content) {
    PlistBytes* object = makeUninitialized(content.size());
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!content.empty()) std::memcpy(object->bytes(), content.data(), content.size());
    return object;
}

void PlistBytes::destroy(PlistBytes* object) noexcept {
    // Read before the destructor runs, since the object's fields may not be read once its lifetime
    // has ended.
    const bool inArena = object->inArena;
    object->~PlistBytes();
    if (inArena)
        PlistArena::release(object);
    else
        ::operator delete(object);
}

PlistBytes* newBytes(PlistArena* arena, std::size_t length) {
    // No arena, or no room from it, falls back to the heap. inArena records which way was taken,
    // and destroy() relies on it to give the memory back to the right owner.
    void* room = arena ? arena->allocate(sizeof(PlistBytes) + length + 1) : nullptr;
    if (!room) return PlistBytes::makeUninitialized(length);
    auto* object = new (room) PlistBytes();
    object->inArena = true;
    object->length = length;
    object->bytes()[length] = '\0';
    return object;
}

PlistBytes* newBytes(PlistArena* arena, std::string_view content) {
    PlistBytes* object = newBytes(arena, content.size());
    if (!content.empty()) std::memcpy(object->bytes(), content.data(), content.size());
    return object;
}

namespace {

// The object and room for its members in one piece of arena, when they fit.
template <typename Object, typename Member>
Object* newContainer(PlistArena* arena, std::size_t capacity, PlistStorage<Member> Object::*members) {
    // The members start directly behind the object, so its size must be a multiple of their
    // alignment.
    static_assert(sizeof(Object) % alignof(Member) == 0);
    // The capacity is compared before it is multiplied, so a huge count goes to the heap path
    // instead of into the size calculation.
    void* room = arena && capacity <= PlistArena::kLargest ? arena->allocate(sizeof(Object) + capacity * sizeof(Member))
                                                           : nullptr;
    if (!room) {
        auto* object = new Object();
        (object->*members).reserve(capacity);
        return object;
    }
    auto* object = new (room) Object();
    // The member room belongs to this same piece, so the storage must not free it. If the
    // container later outgrows it, the members move to the heap while the object itself stays
    // here.
    object->inArena = true;
    (object->*members).useRoom(reinterpret_cast<Member*>(object + 1), capacity);
    return object;
}

template <typename Object>
void destroyContainer(Object* object) noexcept {
    // The destructor releases the members first, which may destroy nested values in turn; only
    // then does the object's own memory go back.
    if (object->inArena) {
        object->~Object();
        PlistArena::release(object);
    } else {
        delete object;
    }
}

}  // namespace

PlistValue newArray(PlistArena* arena, std::size_t capacity, bool isMutable) {
    auto* object = newContainer(arena, capacity, &PlistArrayObject::items);
    object->isMutable = isMutable;
    return PlistAccess::make(PlistType::Array, object);
}

PlistValue newDictionary(PlistArena* arena, std::size_t capacity, bool isMutable) {
    auto* object = newContainer(arena, capacity, &PlistDictObject::entries);
    object->isMutable = isMutable;
    return PlistAccess::make(PlistType::Dictionary, object);
}

namespace {

std::size_t hashKey(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

// Returns a power of two, so that a mask can replace a division, of at least 16 and at least twice
// the count: 9 entries need 18 slots and get 32. The free half keeps probe chains short and makes
// each probe end.
std::size_t indexCapacityFor(std::size_t count) noexcept {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    return capacity;
}

}  // namespace

// Returns null when memory runs out. Should two entries have equal keys, the earlier one lies
// first on the probe chain and is the one found, as in a linear search.
std::uint32_t* PlistDictObject::buildIndex(const PlistStorage<PlistDictEntry>& entries, std::size_t capacity) noexcept {
    // The trailing parentheses zero the array, which marks every slot as empty.
    auto* index = new (std::nothrow) std::uint32_t[capacity + 1]();
    if (!index) return nullptr;
    index[0] = static_cast<std::uint32_t>(capacity);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t slot = hashKey(entries[i].key) & mask;
        while (index[1 + slot] != 0) slot = (slot + 1) & mask;
        index[1 + slot] = static_cast<std::uint32_t>(i + 1);
    }
    return index;
}

// The relaxed order is enough only because a dictionary being changed or destroyed must have no
// other users; a concurrent lookup could still be reading the array freed here.
void PlistDictObject::dropIndex() noexcept {
    delete[] index_.exchange(nullptr, std::memory_order_relaxed);
}

const std::uint32_t* PlistDictObject::indexForLookup() const noexcept {
    // For so few entries, comparing the keys one after another needs neither a hash nor an
    // allocation.
    if (entries.size() <= kIndexThreshold) return nullptr;
    // Acquire pairs with the publishing exchange below, so a thread that sees the pointer also
    // sees the filled slots.
    std::uint32_t* index = index_.load(std::memory_order_acquire);
    if (index) return index;
    std::uint32_t* built = buildIndex(entries, indexCapacityFor(entries.size()));
    if (!built) return nullptr;  // out of memory: a linear search still finds the key
    // When the exchange fails, it stores the winner's pointer in index, which is what the last
    // line returns.
    if (index_.compare_exchange_strong(index, built, std::memory_order_acq_rel, std::memory_order_acquire))
        return built;
    delete[] built;  // another thread published one first
    return index;
}

std::ptrdiff_t PlistDictObject::findPosition(std::string_view key) const noexcept {
    const std::uint32_t* index = indexForLookup();
    if (!index) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].key == key) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    const std::size_t mask = index[0] - 1;
    // The loop has no bound of its own. It ends because the index is dropped as soon as more than
    // half of its slots would be used, so an empty slot exists. Probing wraps from the last slot
    // to the first through the mask.
    for (std::size_t slot = hashKey(key) & mask;; slot = (slot + 1) & mask) {
        std::uint32_t stored = index[1 + slot];
        if (stored == 0) return -1;
        if (entries[stored - 1].key == key) return static_cast<std::ptrdiff_t>(stored - 1);
    }
}

void PlistDictObject::reserve(std::size_t count) { entries.reserve(count); }

// Call this only after the entries have been copied to the same positions, because the slots hold
// positions, not keys. If the allocation fails, nothing is lost: a later lookup builds an index.
void PlistDictObject::copyIndexOf(const PlistDictObject& other) noexcept {
    const std::uint32_t* from = other.index_.load(std::memory_order_acquire);
    if (!from) return;  // made at the first lookup, as for any dictionary
    auto* index = new (std::nothrow) std::uint32_t[from[0] + 1];
    if (!index) return;
    std::memcpy(index, from, (from[0] + std::size_t(1)) * sizeof(std::uint32_t));
    delete[] index_.exchange(index, std::memory_order_relaxed);
}

// A key that is already present would give a second entry, so callers must know that it is new. An
// existing index is kept up to date here, which spares a rebuild at the next lookup.
void PlistDictObject::appendNew(PlistKey key, PlistValue value) {
    entries.push_back(PlistDictEntry{std::move(key), std::move(value)});
    std::uint32_t* index = index_.load(std::memory_order_relaxed);
    if (!index) return;  // made at the next lookup
    // An index of 32 slots serves up to 16 entries; the 17th gives 34 > 32 and drops it, and the
    // next lookup builds one of 64.
    if (entries.size() * 2 > index[0]) {
        dropIndex();  // the next lookup makes a larger one
        return;
    }
    const std::size_t mask = index[0] - 1;
    std::size_t slot = hashKey(entries.back().key) & mask;
    while (index[1 + slot] != 0) slot = (slot + 1) & mask;
    // The entry is already in the list, so the new size equals its position plus one, the form
    // that slots store.
    index[1 + slot] = static_cast<std::uint32_t>(entries.size());
}

template <typename MakeKey>
std::size_t PlistDictObject::place(std::string_view key, MakeKey&& makeKey, PlistValue& value) {
    // Null means either a small dictionary or a failed allocation; both take the slower path,
    // which needs no index.
    const std::uint32_t* lookup = indexForLookup();
    if (!lookup) {
        const std::ptrdiff_t found = findPosition(key);
        if (found >= 0) {
            entries[static_cast<std::size_t>(found)].value = std::move(value);
            return static_cast<std::size_t>(found);
        }
        // appendNew() rather than a plain push, because findPosition() may have tried again and
        // built an index after all.
        appendNew(makeKey(), std::move(value));
        return entries.size() - 1;
    }
    // One hash for both: the search ends at the free slot that a new entry takes.
    const std::size_t mask = lookup[0] - 1;
    std::size_t slot = hashKey(key) & mask;
    for (; lookup[1 + slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t position = lookup[1 + slot] - 1;
        if (entries[position].key == key) {
            // Only the value changes; the entry keeps its key object and its position, so the
            // index stays valid.
            entries[position].value = std::move(value);
            return position;
        }
    }
    // The key is made only now, so replacing a value never allocates key text. Growing the entry
    // list leaves the index array where it is, and slot still names the free place found above.
    entries.push_back(PlistDictEntry{makeKey(), std::move(value)});
    if (entries.size() * 2 > lookup[0]) {
        dropIndex();  // the next lookup makes a larger one
    } else {
        // lookup points to const data, so the same array is fetched again for writing.
        index_.load(std::memory_order_relaxed)[1 + slot] = static_cast<std::uint32_t>(entries.size());
    }
    return entries.size() - 1;
}

std::size_t PlistDictObject::put(std::string_view key, PlistValue value) {
    return place(key, [key] { return PlistKey(key); }, value);
}

// Many dictionaries with the same keys can refer to one key text this way, where put() allocates a
// new one for each new entry.
std::size_t PlistDictObject::putSharedKey(const PlistKey& key, PlistValue value) {
    return place(key.view(), [&key] { return key; }, value);
}

// Searches for the stored position number, not the key text, so it compares no strings. The
// position must be in the index and its key still in place, or the loop would not find its end.
std::size_t PlistDictObject::slotOf(const std::uint32_t* index, std::size_t position) const noexcept {
    const std::size_t mask = index[0] - 1;
    std::size_t slot = hashKey(entries[position].key) & mask;
    while (index[1 + slot] != position + 1) slot = (slot + 1) & mask;
    return slot;
}

bool PlistDictObject::erase(std::string_view key) {
    // key is not used after this search, so it may be a view of the text of the very entry being
    // removed.
    std::ptrdiff_t found = findPosition(key);
    if (found < 0) return false;
    auto position = static_cast<std::size_t>(found);
    const std::size_t last = entries.size() - 1;
    // Loaded after the search, which may itself have built the index.
    if (std::uint32_t* index = index_.load(std::memory_order_relaxed)) {
        // Backward-shift deletion keeps every probe chain unbroken without
        // tombstones or a rebuild, so removing many keys stays linear.
        std::uint32_t* slots = index + 1;
        const std::size_t mask = index[0] - 1;
        std::size_t hole = slotOf(index, position);
        slots[hole] = 0;
        for (std::size_t next = (hole + 1) & mask; slots[next] != 0; next = (next + 1) & mask) {
            std::size_t home = hashKey(entries[slots[next] - 1].key) & mask;
            // An entry may stay when its home slot lies cyclically after the hole and no later
            // than its own slot, as a probe for it then never crosses the hole. With the hole at
            // 5, an entry in slot 6 stays if its home is 6 but moves if it is 5. Across the end,
            // with the hole at 31, an entry in slot 0 stays if its home is 0 and moves if it is
            // 31.
            bool staysPut = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (staysPut) continue;
            slots[hole] = slots[next];
            slots[next] = 0;
            hole = next;
        }
        // The last entry is about to take the freed position, so its slot is renumbered. This has
        // to come before the move below, because slotOf() hashes the key where it still stands.
        if (position != last) slots[slotOf(index, last)] = static_cast<std::uint32_t>(position + 1);
    }
    // Filling the gap with the last entry avoids shifting the rest but changes the order: removing
    // a from a, b, c, d leaves d, b, c.
    if (position != last) entries[position] = std::move(entries[last]);
    entries.pop_back();
    // Keeps the rule that a dictionary small enough for linear search has no index, which later
    // appends would otherwise go on updating for nothing.
    if (entries.size() <= kIndexThreshold) dropIndex();
    return true;
}

// The caller may have moved entries forward, so the positions in the index can no longer be relied
// on and it is dropped whole. When nothing is cut off, the index stays, which is right only if no
// entry was moved.
void PlistDictObject::truncate(std::size_t kept) {
    if (kept >= entries.size()) return;
    dropIndex();
    entries.truncate(kept);
}

void appendSortedEntries(std::span<const PlistDictEntry> entries, std::vector<const PlistDictEntry*>& order) {
    // Only the part added here is checked and sorted; pointers already in order keep their places.
    // The new pointers refer into the entries themselves and are void once the dictionary changes.
    const std::size_t base = order.size();
    bool sorted = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && sorted && !(entries[i - 1].key < entries[i].key)) sorted = false;
        order.push_back(&entries[i]);
    }
    if (!sorted)
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(base), order.end(),
                  [](const PlistDictEntry* a, const PlistDictEntry* b) { return a->key < b->key; });
}

// The adopt functions take over the caller's reference without raising the count, so the caller
// must not release the object afterwards.
PlistValue adoptString(PlistBytes* bytes) noexcept { return PlistAccess::make(PlistType::String, bytes); }
PlistValue adoptData(PlistBytes* bytes) noexcept { return PlistAccess::make(PlistType::Data, bytes); }

PlistKey adoptKey(PlistBytes* bytes) noexcept { return PlistAccess::key(bytes); }

PlistBytes* keyBytes(const PlistKey& key) noexcept { return PlistAccess::bytes(key); }

PlistValue makeArray(std::vector<PlistValue>&& items, bool isMutable) {
    // The exact capacity is reserved at once, so none of the pushes below has to move the members.
    PlistValue array = newArray(nullptr, items.size(), isMutable);
    PlistStorage<PlistValue>& members = arrayObject(array)->items;
    for (PlistValue& item : items) members.push_back(std::move(item));
    return array;
}

PlistValue makeDictionary(PlistDictObject* object) noexcept {
    return PlistAccess::make(PlistType::Dictionary, object);
}

}  // namespace detail

using detail::PlistArrayObject;
using detail::PlistBytes;
using detail::PlistDictObject;

// ---- keys ----

PlistKey::PlistKey(std::string_view text) : bytes_(text.empty() ? nullptr : PlistBytes::make(text)) {}

// bytes_ must not be null, as it is for an empty key. The pointer is not cleared, so the caller
// must overwrite it or be finished with the key.
void PlistKey::release() noexcept {
    if (bytes_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) PlistBytes::destroy(bytes_);
}

// ---- lifetime ----

void PlistValue::retain() const noexcept {
    // Relaxed order suffices for an increment: the caller already holds a reference, so the object
    // cannot vanish meanwhile.
    if (hasObject()) obj_->refs.fetch_add(1, std::memory_order_relaxed);
}

// Leaves type_ and the payload as they were, so whoever calls it must overwrite them or be the
// destructor; a second call would drop a reference that this handle no longer owns.
void PlistValue::release() noexcept {
    if (!hasObject()) return;
    // Release order publishes this thread's use of the object, and acquire order lets the thread
    // that drops the last reference see all other uses before it destroys the object.
    if (obj_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    switch (type_) {
    case PlistType::String:
    case PlistType::Data:
        PlistBytes::destroy(static_cast<PlistBytes*>(obj_));
        break;
    case PlistType::Array:
        detail::destroyContainer(static_cast<PlistArrayObject*>(obj_));
        break;
    case PlistType::Dictionary:
        detail::destroyContainer(static_cast<PlistDictObject*>(obj_));
        break;
    default:
        break;
    }
}

// i_ stands for the whole payload: the object pointer, the double and the boolean share its
// storage, so one copy carries whichever is in use.
PlistValue::PlistValue(const PlistValue& other) noexcept
    : type_(other.type_), unsigned_(other.unsigned_), i_(other.i_) {
    retain();
}

PlistValue::PlistValue(PlistValue&& other) noexcept
    : type_(other.type_), unsigned_(other.unsigned_), i_(other.i_) {
    // The source becomes null, so its destructor releases nothing and the reference passes over
    // without touching the count.
    other.type_ = PlistType::Null;
    other.unsigned_ = false;
    other.i_ = 0;
}

PlistValue& PlistValue::operator=(const PlistValue& other) noexcept {
    if (this != &other) {
        other.retain();
        release();
        type_ = other.type_;
        unsigned_ = other.unsigned_;
        i_ = other.i_;
    }
    return *this;
}

PlistValue& PlistValue::operator=(PlistValue&& other) noexcept {
    if (this != &other) {
        release();
        type_ = other.type_;
        unsigned_ = other.unsigned_;
        i_ = other.i_;
        other.type_ = PlistType::Null;
        other.unsigned_ = false;
        other.i_ = 0;
    }
    return *this;
}

PlistValue::~PlistValue() { release(); }

// ---- factories ----

PlistValue PlistValue::string(std::string_view utf8) { return detail::adoptString(PlistBytes::make(utf8)); }

PlistValue PlistValue::integer(std::int64_t value) noexcept {
    PlistValue v;
    v.type_ = PlistType::Integer;
    v.i_ = value;
    return v;
}

PlistValue PlistValue::unsignedInteger(std::uint64_t value) noexcept {
    PlistValue v = integer(static_cast<std::int64_t>(value));
    // The flag is set only for values that a signed integer cannot hold. So 5 made here equals
    // integer(5), while 2^63 keeps its bits in i_, reads there as the smallest signed value, and
    // needs the flag to be told apart.
    v.unsigned_ = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v;
}

PlistValue PlistValue::real(double value) noexcept {
    PlistValue v;
    v.type_ = PlistType::Real;
    v.d_ = value;
    return v;
}

PlistValue PlistValue::boolean(bool value) noexcept {
    PlistValue v;
    v.type_ = PlistType::Boolean;
    // b_ covers only part of the payload, and copies read all of i_, so the rest is given a value
    // first.
    v.i_ = 0;
    v.b_ = value;
    return v;
}

PlistValue PlistValue::date(double secondsSince2001) noexcept {
    PlistValue v;
    v.type_ = PlistType::Date;
    v.d_ = secondsSince2001;
    return v;
}

PlistValue PlistValue::data(std::string_view bytes) { return detail::adoptData(PlistBytes::make(bytes)); }

PlistValue PlistValue::dictionary() { return detail::makeDictionary(new PlistDictObject()); }

PlistValue PlistValue::array() { return detail::makeArray({}, true); }

// ---- scalars ----

std::string_view PlistValue::stringValue() const noexcept {
    // The view points into the shared object and holds no reference, so it must not outlive the
    // last handle. A value of another type gives the same result as an empty string.
    return isString() ? static_cast<const PlistBytes*>(obj_)->view() : std::string_view();
}

std::string_view PlistValue::dataValue() const noexcept {
    return isData() ? static_cast<const PlistBytes*>(obj_)->view() : std::string_view();
}

std::int64_t PlistValue::integerValue() const noexcept {
    // For a value flagged as unsigned, this returns the raw bits: 2^64 - 1 comes out as -1.
    // unsignedValue() casts them back, and intValue() clamps instead.
    if (isInteger()) return i_;
    if (isReal()) return static_cast<std::int64_t>(realValue());
    return 0;
}

std::uint64_t PlistValue::unsignedValue() const noexcept { return static_cast<std::uint64_t>(integerValue()); }

double PlistValue::realValue() const noexcept {
    if (isReal()) return d_;
    if (isInteger()) return unsigned_ ? static_cast<double>(static_cast<std::uint64_t>(i_)) : static_cast<double>(i_);
    return 0.0;
}

// Strict: a string "YES" or the integer 1 gives false here, while truthValue() accepts both.
bool PlistValue::boolValue() const noexcept { return isBoolean() && b_; }

double PlistValue::dateValue() const noexcept { return isDate() ? d_ : 0.0; }

// ---- conversions ----

namespace {

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturateDouble(double d) noexcept {
    // NaN has to be handled first, since both comparisons below are false for it and the cast
    // would then be undefined.
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, the first value that does not fit, hence >= and
    // not >. The cast at the end drops the fraction, so -2.9 becomes -2.
    if (d >= 9223372036854775807.0) return kInt64Max;
    if (d <= -9223372036854775808.0) return kInt64Min;
    return static_cast<std::int64_t>(d);
}

// Leading white space, an optional sign, then digits; stops at anything else.
std::int64_t parseLeadingInteger(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::uint64_t magnitude = 0;
    // The negative range reaches one further than the positive one, so the limit on the magnitude
    // depends on the sign.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(kInt64Max) + 1 : static_cast<std::uint64_t>(kInt64Max);
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(s[i] - '0');
        // Tests for overflow before it can happen. With the positive limit 9223372036854775807 and
        // 922337203685477580 read so far, a next digit 7 still passes, while an 8 lowers the
        // quotient to 922337203685477579 and the result saturates. Any digits after that are
        // ignored.
        if (magnitude > (limit - digit) / 10) return negative ? kInt64Min : kInt64Max;
        magnitude = magnitude * 10 + digit;
    }
    // A magnitude of 2^63 has no positive signed form to negate, so the minimum is returned
    // directly.
    if (negative) return magnitude == limit ? kInt64Min : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

void appendHex(std::string& out, std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    // Sized once and written in place: data values run to many bytes.
    const std::size_t n = bytes.size();
    const std::size_t start = out.size();
    // Two brackets, two digits for each byte and a space between groups of four: 5 bytes need 2 +
    // 10 + 1 = 13 characters, as in <01020304 05>. The loop below must write exactly this many.
    out.resize(start + 2 + 2 * n + (n == 0 ? 0 : (n - 1) / 4));
    char* p = out.data() + start;
    *p++ = '<';
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0 && i % 4 == 0) *p++ = ' ';
        // Where char is signed, a byte of 0x80 or more would be negative and index outside the
        // digit table.
        auto b = static_cast<unsigned char>(bytes[i]);
        *p++ = digits[b >> 4];
        *p++ = digits[b & 15];
    }
    *p = '>';
}

}  // namespace

bool PlistValue::truthValue() const noexcept {
    switch (type_) {
    case PlistType::Boolean:
        return b_;
    case PlistType::Integer:
        return i_ != 0;
    case PlistType::Real:
        // NaN differs from 0.0, so without the second test it would count as true.
        return d_ != 0.0 && !std::isnan(d_);
    case PlistType::String: {
        std::string_view s = stringValue();
        // After white space, one sign and leading zeros are skipped, a single character decides.
        // So "007" and " Yes" are true, while "-0", "no" and "0.5" are false, the last because it
        // stops at the point.
        std::size_t i = 0;
        while (i < s.size() && isSpace(s[i])) ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < s.size() && s[i] == '0') ++i;
        if (i >= s.size()) return false;
        char c = s[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default:
        return false;
    }
}

std::int64_t PlistValue::intValue() const noexcept {
    switch (type_) {
    case PlistType::Integer:
        // The flag is set only above the signed maximum, so the answer is known without looking at
        // the bits.
        return unsigned_ ? kInt64Max : i_;
    case PlistType::Real:
        return saturateDouble(d_);
    case PlistType::Boolean:
        return b_ ? 1 : 0;
    case PlistType::String:
        return parseLeadingInteger(stringValue());
    default:
        return 0;
    }
}

std::int32_t PlistValue::int32Value() const noexcept {
    std::int64_t v = intValue();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

namespace {

std::string isoDate(double secondsSince2001) {
    constexpr double kEpochOffset = 978307200.0;  // 1970 to 2001
    // Rounds down, not towards zero: half a second before the start of 2001 gives
    // 2000-12-31T23:59:59Z.
    double unixSeconds = std::floor(secondsSince2001 + kEpochOffset);
    // Infinity, NaN and values outside the bounds are written as plain seconds. This must precede
    // the cast, which is undefined for a double that the integer type cannot hold.
    if (!std::isfinite(unixSeconds) || unixSeconds > 253402300799.0 || unixSeconds < -62135596800.0)
        return std::to_string(secondsSince2001);
    auto t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

void describe(const PlistValue& value, std::string& out, int depth);

void describeContainer(const PlistValue& value, std::string& out, int depth) {
    // Besides very deep nesting, this stops a container that was added to itself, which would
    // otherwise be described without end.
    if (depth > kPlistMaxDepth) {
        out += "...";
        return;
    }
    if (value.isArray()) {
        out += '(';
        bool first = true;
        for (const PlistValue& element : value.elements()) {
            if (!first) out += ", ";
            first = false;
            describe(element, out, depth + 1);
        }
        out += ')';
        return;
    }
    out += '{';
    bool first = true;
    // Sorted keys make the text independent of the order of insertion. A dictionary with b = (2,
    // 3) and a = 1 gives {a = 1; b = (2, 3);}.
    for (std::string_view key : value.sortedKeys()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += " = ";
        // find() cannot return null here, as the key was just taken from this same dictionary.
        describe(*value.find(key), out, depth + 1);
        out += ';';
    }
    out += '}';
}

void describe(const PlistValue& value, std::string& out, int depth) {
    // Containers do not go through description(), which would start counting the depth from zero
    // again and defeat the limit.
    if (value.isContainer())
        describeContainer(value, out, depth);
    else
        out += value.description();
}

}  // namespace

std::string PlistValue::description() const {
    switch (type_) {
    case PlistType::Null:
        return {};
    case PlistType::String:
        return std::string(stringValue());
    case PlistType::Integer:
        return unsigned_ ? std::to_string(static_cast<std::uint64_t>(i_)) : std::to_string(i_);
    case PlistType::Real: {
        char buffer[64];
        // Gives the shortest digits that read back as the same double, whatever the locale: 0.1
        // becomes "0.1" and 1.0 becomes "1".
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d_);
        return ec == std::errc() ? std::string(buffer, end) : std::string();
    }
    case PlistType::Boolean:
        return b_ ? "1" : "0";
    case PlistType::Date:
        return isoDate(d_);
    case PlistType::Data: {
        std::string out;
        appendHex(out, dataValue());
        return out;
    }
    case PlistType::Array:
    case PlistType::Dictionary: {
        std::string out;
        describeContainer(*this, out, 0);
        return out;
    }
    }
    return {};
}

// ---- containers ----

namespace {

[[noreturn]] void immutableError() { throw std::logic_error("attempt to change an immutable property-list container"); }

}  // namespace

bool PlistValue::isMutable() const noexcept { return isContainer() && obj_->isMutable; }

std::size_t PlistValue::size() const noexcept {
    if (auto* d = detail::dictObject(*this)) return d->entries.size();
    if (auto* a = detail::arrayObject(*this)) return a->items.size();
    return 0;
}

// The pointer refers into the entry list, so adding, removing or reserving entries can invalidate
// it. get() returns a handle of its own that stays usable.
const PlistValue* PlistValue::find(std::string_view key) const noexcept {
    auto* d = detail::dictObject(*this);
    if (!d) return nullptr;
    std::ptrdiff_t position = d->findPosition(key);
    return position < 0 ? nullptr : &d->entries[static_cast<std::size_t>(position)].value;
}

PlistValue PlistValue::get(std::string_view key) const {
    const PlistValue* found = find(key);
    return found ? *found : PlistValue();
}

namespace {

// The dictionary that set() changes, or why it cannot.
detail::PlistDictObject& dictionaryToSet(const PlistValue& value) {
    auto* d = detail::dictObject(value);
    if (!d) throw std::logic_error("set() on a property-list value that is not a dictionary");
    if (!d->isMutable) immutableError();
    return *d;
}

}  // namespace

void PlistValue::set(std::string_view key, PlistValue value) {
    detail::PlistDictObject& d = dictionaryToSet(*this);
    // A null value means removal, so no entry with a null value is ever stored here. Setting null
    // for an absent key changes nothing.
    if (value.isNull())
        d.erase(key);
    else
        d.put(key, std::move(value));
}

void PlistValue::setSharedKey(const PlistKey& key, PlistValue value) {
    detail::PlistDictObject& d = dictionaryToSet(*this);
    if (value.isNull())
        d.erase(key.view());
    else
        d.putSharedKey(key, std::move(value));
}

bool PlistValue::remove(std::string_view key) {
    auto* d = detail::dictObject(*this);
    if (!d) return false;
    // An immutable dictionary throws even when the key is absent, whereas a value that is not a
    // dictionary merely returns false.
    if (!d->isMutable) immutableError();
    return d->erase(key);
}

std::span<const PlistDictEntry> PlistValue::entries() const noexcept {
    auto* d = detail::dictObject(*this);
    return d ? std::span<const PlistDictEntry>(d->entries) : std::span<const PlistDictEntry>();
}

std::vector<std::string_view> PlistValue::sortedKeys() const {
    std::vector<std::string_view> keys;
    keys.reserve(size());
    // The views refer to the key texts held by the entries, so they last only as long as those
    // entries do.
    for (const PlistDictEntry& entry : entries()) keys.emplace_back(entry.key);
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    return keys;
}

PlistValue PlistValue::at(std::size_t index) const {
    auto* a = detail::arrayObject(*this);
    // An index past the end gives null, unlike replaceAt() and removeAt(), which throw.
    return a && index < a->items.size() ? a->items[index] : PlistValue();
}

PlistValue PlistValue::last() const {
    auto* a = detail::arrayObject(*this);
    return a && !a->items.empty() ? a->items.back() : PlistValue();
}

std::span<const PlistValue> PlistValue::elements() const noexcept {
    auto* a = detail::arrayObject(*this);
    return a ? std::span<const PlistValue>(a->items) : std::span<const PlistValue>();
}

namespace {

// Takes a const handle yet returns a changeable object: what counts is the flag on the shared
// object, not the constness of the handle.
PlistArrayObject& mutableArray(const PlistValue& value) {
    auto* a = detail::arrayObject(value);
    if (!a) throw std::logic_error("array operation on a property-list value that is not an array");
    if (!a->isMutable) immutableError();
    return *a;
}

void requireValue(const PlistValue& value) {
    if (value.isNull()) throw std::invalid_argument("a property-list array cannot hold a null value");
}

}  // namespace

void PlistValue::append(PlistValue value) {
    PlistArrayObject& a = mutableArray(*this);
    requireValue(value);
    // value is this call's own handle, so moving the elements during growth cannot disturb it,
    // even if the caller passed an element of this array.
    a.items.push_back(std::move(value));
}

void PlistValue::insert(std::size_t index, PlistValue value) {
    PlistArrayObject& a = mutableArray(*this);
    requireValue(value);
    // An index equal to the size is allowed and appends. The storage pushes the value at the end
    // and swaps it down, so x at 1 in a, b, c goes through a, b, x, c to a, x, b, c.
    if (index > a.items.size()) throw std::out_of_range("property-list array index out of range");
    a.items.insert(index, std::move(value));
}

void PlistValue::replaceAt(std::size_t index, PlistValue value) {
    PlistArrayObject& a = mutableArray(*this);
    requireValue(value);
    if (index >= a.items.size()) throw std::out_of_range("property-list array index out of range");
    a.items[index] = std::move(value);
}

void PlistValue::removeAt(std::size_t index) {
    PlistArrayObject& a = mutableArray(*this);
    if (index >= a.items.size()) throw std::out_of_range("property-list array index out of range");
    // Later elements shift down by one, so the order is kept, unlike removal from a dictionary.
    a.items.erase(index);
}

void PlistValue::reserve(std::size_t count) {
    if (auto* d = detail::dictObject(*this)) {
        if (!d->isMutable) immutableError();
        d->reserve(count);
    } else {
        // A value that is neither dictionary nor array also comes here and gets the exception from
        // mutableArray().
        mutableArray(*this).items.reserve(count);
    }
}

// ---- copies, identity, equality ----

namespace {

PlistValue deepCopyOf(const PlistValue& value, int depth) {
    if (!value.isContainer() || depth > kPlistMaxDepth) {
        if (value.isContainer()) throw std::length_error("property list nested too deeply to copy");
        // Scalars are copied with the handle, and strings and data stay shared with the source;
        // only containers get new objects.
        return value;
    }
    if (value.isArray()) {
        std::vector<PlistValue> items;
        items.reserve(value.size());
        for (const PlistValue& element : value.elements()) items.push_back(deepCopyOf(element, depth + 1));
        return detail::makeArray(std::move(items), true);
    }
    auto* copy = new PlistDictObject();
    // The handle owns the new object before the recursion starts, so an exception from a level
    // below frees what was built so far.
    PlistValue result = detail::makeDictionary(copy);
    copy->reserve(value.size());
    // The keys of the source entries are taken as distinct, so no search is needed, and the key
    // texts are shared rather than copied.
    for (const PlistDictEntry& entry : value.entries()) copy->appendNew(entry.key, deepCopyOf(entry.value, depth + 1));
    return result;
}

void freezeAll(const PlistValue& value, int depth) {
    if (!value.isContainer() || depth > kPlistMaxDepth) return;
    // The flag lies on the object, so every other handle on it becomes unable to change it too.
    // The walk goes on below containers that are already immutable, as those may hold mutable
    // ones.
    value.object()->isMutable = false;
    if (value.isArray())
        for (const PlistValue& element : value.elements()) freezeAll(element, depth + 1);
    else
        for (const PlistDictEntry& entry : value.entries()) freezeAll(entry.value, depth + 1);
}

bool deepEqual(const PlistValue& a, const PlistValue& b, int depth) noexcept {
    // Types must match exactly: the integer 1 and the real 1.0 are not equal.
    if (a.type() != b.type()) return false;
    // Handles on one object need no walk. This is false for scalars, which are compared by value
    // below.
    if (a.sameObject(b)) return true;
    switch (a.type()) {
    case PlistType::Null:
        return true;
    case PlistType::String:
        return a.stringValue() == b.stringValue();
    case PlistType::Data:
        return a.dataValue() == b.dataValue();
    case PlistType::Integer:
        // The raw bits alone would make -1 equal to 2^64 - 1, so the flag is compared as well.
        return a.integerValue() == b.integerValue() && a.isUnsignedInteger() == b.isUnsignedInteger();
    case PlistType::Real:
        // NaN counts as equal to NaN here, so that a value holding one still equals its own copy.
        return a.realValue() == b.realValue() || (std::isnan(a.realValue()) && std::isnan(b.realValue()));
    case PlistType::Date:
        return a.dateValue() == b.dateValue() || (std::isnan(a.dateValue()) && std::isnan(b.dateValue()));
    case PlistType::Boolean:
        return a.boolValue() == b.boolValue();
    case PlistType::Array: {
        // Distinct arrays nested beyond the depth limit compare as unequal, even if their contents
        // agree.
        if (a.size() != b.size() || depth > kPlistMaxDepth) return false;
        auto ea = a.elements(), eb = b.elements();
        for (std::size_t i = 0; i < ea.size(); ++i)
            if (!deepEqual(ea[i], eb[i], depth + 1)) return false;
        return true;
    }
    case PlistType::Dictionary: {
        if (a.size() != b.size() || depth > kPlistMaxDepth) return false;
        for (const PlistDictEntry& entry : a.entries()) {
            // Looking each key up makes the order of entries irrelevant. With equal sizes and
            // distinct keys, checking one direction is enough.
            const PlistValue* other = b.find(entry.key);
            if (!other || !deepEqual(entry.value, *other, depth + 1)) return false;
        }
        return true;
    }
    }
    return false;
}

}  // namespace

PlistValue PlistValue::deepCopy() const { return deepCopyOf(*this, 0); }

PlistValue PlistValue::shallowCopy(std::size_t extra) const {
    if (const auto* d = detail::dictObject(*this)) {
        // extra is room for members that the caller means to add, so those additions need not move
        // the storage. The copy is mutable even when the source is not.
        PlistValue copy = detail::newDictionary(nullptr, d->entries.size() + extra, true);
        auto* made = detail::dictObject(copy);
        // The new object has no index yet, so the entries can be pushed directly. Nested
        // containers are shared: a change inside one shows in both copies.
        for (const PlistDictEntry& entry : d->entries) made->entries.push_back(PlistDictEntry(entry));
        // The same keys in the same places: the index holds as it is, and no key is hashed.
        made->copyIndexOf(*d);
        return copy;
    }
    if (const auto* a = detail::arrayObject(*this)) {
        PlistValue copy = detail::newArray(nullptr, a->items.size() + extra, true);
        auto* made = detail::arrayObject(copy);
        for (const PlistValue& element : a->items) made->items.push_back(PlistValue(element));
        return copy;
    }
    return *this;
}

void PlistValue::freeze() noexcept { freezeAll(*this, 0); }

// Scalars have no object, so this is false for them even when a value is compared with itself.
bool PlistValue::sameObject(const PlistValue& other) const noexcept {
    if (type_ != other.type_) return false;
    return hasObject() ? obj_ == other.obj_ : false;
}

bool operator==(const PlistValue& a, const PlistValue& b) noexcept { return deepEqual(a, b, 0); }

// The names carry their article so that they fit into a message. They are string literals, which
// the caller must not free.
const char* plistKindName(const PlistValue& value) noexcept {
    switch (value.type()) {
    case PlistType::Dictionary: return "a dictionary";
    case PlistType::Array: return "an array";
    case PlistType::String: return "a string";
    case PlistType::Integer: return "an integer";
    case PlistType::Real: return "a real number";
    case PlistType::Boolean: return "a boolean";
    case PlistType::Date: return "a date";
    case PlistType::Data: return "data";
    case PlistType::Null: break;
    }
    return "nothing";
}

}  // namespace rg
