// The shared objects behind PlistValue handles. Private to the platform:
// the codecs use it to build and walk values without extra copies.
#pragma once

#include <RGSupport/PlistValue.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rg::detail {

struct PlistArrayObject : PlistObject {
    std::vector<PlistValue> items;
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

    std::vector<PlistDictEntry> entries;

    // Safe from several threads at once on a dictionary that nobody changes.
    std::ptrdiff_t findPosition(std::string_view key) const noexcept;
    // Adds or replaces; returns the entry's position.
    std::size_t put(std::string_view key, PlistValue value);
    // Appends without looking for the key (the caller knows it is new).
    void appendNew(PlistKey key, PlistValue value);
    bool erase(std::string_view key);
    // Keeps the first kept entries (after the caller moved the ones it keeps there).
    void truncate(std::size_t kept);
    void reserve(std::size_t count);

private:
    // index_[0] is the number of slots (a power of two), then the slots:
    // entry position + 1, 0 is empty. Built at most once between changes;
    // threads that race to build it keep the first one published.
    mutable std::atomic<std::uint32_t*> index_{nullptr};

    const std::uint32_t* indexForLookup() const noexcept;
    static std::uint32_t* buildIndex(const std::vector<PlistDictEntry>& entries, std::size_t capacity) noexcept;
    void dropIndex() noexcept;
    std::size_t slotOf(const std::uint32_t* index, std::size_t position) const noexcept;
};

// Appends the entries to order in byte order of their keys; entries already
// in that order (as parsed documents mostly are) cost one pass, no sort.
void appendSortedEntries(std::span<const PlistDictEntry> entries, std::vector<const PlistDictEntry*>& order);

// Handles and objects: used by the codecs, which build values directly.
PlistValue adoptString(PlistBytes* bytes) noexcept;
PlistValue adoptData(PlistBytes* bytes) noexcept;
PlistKey adoptKey(PlistBytes* bytes) noexcept;  // takes the reference
PlistKey shareKey(PlistBytes* bytes) noexcept;  // adds a reference
PlistValue makeArray(std::vector<PlistValue>&& items, bool isMutable);
PlistValue makeDictionary(PlistDictObject* object) noexcept;  // takes the reference
PlistArrayObject* arrayObject(const PlistValue& value) noexcept;
PlistDictObject* dictObject(const PlistValue& value) noexcept;

}  // namespace rg::detail
