// The shared objects behind PlistValue handles. Private to the platform:
// the codecs use it to build and walk values without extra copies.
#pragma once

#include <RGSupport/PlistValue.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace rg::detail {

class PlistArena;

// The elements of a container: a vector whose first storage may be part of
// the container's own allocation (a parsed container gets exactly the room
// it needs, with it); growing past it moves them to the heap.
template <typename T>
class PlistStorage {
public:
    PlistStorage() = default;
    PlistStorage(const PlistStorage&) = delete;
    PlistStorage& operator=(const PlistStorage&) = delete;
    ~PlistStorage() {
        truncate(0);
        if (onHeap_) ::operator delete(data_);
    }

    // Room for capacity elements that this storage does not free; only on an empty storage.
    void useRoom(T* room, std::size_t capacity) noexcept {
        data_ = room;
        capacity_ = capacity;
        onHeap_ = false;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }
    operator std::span<const T>() const noexcept { return {data_, size_}; }

    void reserve(std::size_t count) {
        if (count > capacity_) moveTo(count);
    }
    void push_back(T&& value) {
        if (size_ == capacity_) moveTo(capacity_ < 4 ? 4 : capacity_ * 2);
        new (data_ + size_) T(std::move(value));
        ++size_;
    }
    void pop_back() noexcept { data_[--size_].~T(); }
    // Keeps the first count elements.
    void truncate(std::size_t count) noexcept {
        while (size_ > count) pop_back();
    }
    void insert(std::size_t at, T&& value) {
        push_back(std::move(value));
        for (std::size_t i = size_ - 1; i > at; --i) std::swap(data_[i], data_[i - 1]);
    }
    void erase(std::size_t at) noexcept {
        for (std::size_t i = at; i + 1 < size_; ++i) data_[i] = std::move(data_[i + 1]);
        pop_back();
    }

private:
    void moveTo(std::size_t capacity) {
        T* fresh = static_cast<T*>(::operator new(capacity * sizeof(T)));
        for (std::size_t i = 0; i < size_; ++i) {
            new (fresh + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (onHeap_) ::operator delete(data_);
        data_ = fresh;
        capacity_ = capacity;
        onHeap_ = true;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool onHeap_ = true;  // data_ is this storage's own allocation (or null)
};

struct PlistArrayObject : PlistObject {
    PlistStorage<PlistValue> items;
};

// Entries in insertion order (swap-removal reorders). A dictionary of more
// than a few keys gets an open-addressing index of entry positions at its
// first lookup, not when it is built: a parsed document is mostly walked,
// and most of its dictionaries are never looked up by key at all.
struct PlistDictObject : PlistObject {
    static constexpr std::size_t kIndexThreshold = 8;

    PlistDictObject() = default;
    PlistDictObject(const PlistDictObject&) = delete;
    PlistDictObject& operator=(const PlistDictObject&) = delete;
    ~PlistDictObject() { dropIndex(); }

    PlistStorage<PlistDictEntry> entries;

    // Safe from several threads at once on a dictionary that nobody changes.
    std::ptrdiff_t findPosition(std::string_view key) const noexcept;
    // Adds or replaces; returns the entry's position.
    std::size_t put(std::string_view key, PlistValue value);
    std::size_t putSharedKey(const PlistKey& key, PlistValue value);  // a new entry shares key's text
    // Appends without looking for the key (the caller knows it is new).
    void appendNew(PlistKey key, PlistValue value);
    bool erase(std::string_view key);
    // Keeps the first kept entries (after the caller moved the ones it keeps there).
    void truncate(std::size_t kept);
    void reserve(std::size_t count);
    // Takes other's index, when it has one, for the same entries in the same places.
    void copyIndexOf(const PlistDictObject& other) noexcept;

private:
    // put's work, with the key made (makeKey()) only for a new entry.
    template <typename MakeKey>
    std::size_t place(std::string_view key, MakeKey&& makeKey, PlistValue& value);

    // index_[0] is the number of slots (a power of two), then the slots:
    // entry position + 1, 0 is empty. Built at most once between changes;
    // threads that race to build it keep the first one published.
    mutable std::atomic<std::uint32_t*> index_{nullptr};

    const std::uint32_t* indexForLookup() const noexcept;
    static std::uint32_t* buildIndex(const PlistStorage<PlistDictEntry>& entries, std::size_t capacity) noexcept;
    void dropIndex() noexcept;
    std::size_t slotOf(const std::uint32_t* index, std::size_t position) const noexcept;
};

// Another reference to an object that no other thread can reach yet (one
// that a parser is building): a plain increment, no locked instruction.
inline void retainUnpublished(PlistObject* object) noexcept {
    object->refs.store(object->refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Appends the entries to order in byte order of their keys; entries already
// in that order (as parsed documents mostly are) cost one pass, no sort.
void appendSortedEntries(std::span<const PlistDictEntry> entries, std::vector<const PlistDictEntry*>& order);

// Handles and objects: used by the codecs, which build values directly.
PlistValue adoptString(PlistBytes* bytes) noexcept;
PlistValue adoptData(PlistBytes* bytes) noexcept;
PlistKey adoptKey(PlistBytes* bytes) noexcept;  // takes the reference
PlistBytes* keyBytes(const PlistKey& key) noexcept;  // null for an empty key made in code
PlistValue makeArray(std::vector<PlistValue>&& items, bool isMutable);
PlistValue makeDictionary(PlistDictObject* object) noexcept;  // takes the reference
// New empty containers with room for capacity members, in arena when it is
// given and they fit there; the handle holds the only reference.
PlistValue newArray(PlistArena* arena, std::size_t capacity, bool isMutable);
PlistValue newDictionary(PlistArena* arena, std::size_t capacity, bool isMutable);
// Bytes of a string or data, uninitialised, in arena when given and small enough.
PlistBytes* newBytes(PlistArena* arena, std::size_t length);
PlistBytes* newBytes(PlistArena* arena, std::string_view content);
// Inline, as the codecs call these for every value they walk.
inline PlistArrayObject* arrayObject(const PlistValue& value) noexcept {
    return value.isArray() ? static_cast<PlistArrayObject*>(value.object()) : nullptr;
}
inline PlistDictObject* dictObject(const PlistValue& value) noexcept {
    return value.isDictionary() ? static_cast<PlistDictObject*>(value.object()) : nullptr;
}
// The bytes of a string or data value (null for any other).
inline const PlistBytes* bytesObject(const PlistValue& value) noexcept {
    return value.isString() || value.isData() ? static_cast<const PlistBytes*>(value.object()) : nullptr;
}

}  // namespace rg::detail
