// The shared objects behind PlistValue handles. Private to the platform:
// the codecs use it to build and walk values without extra copies.
#pragma once

#include <RGSupport/PlistValue.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rg::detail {

struct PlistObject {
    std::atomic<std::uint32_t> refs{1};
    bool isMutable = true;
};

// String and data bytes, allocated in one block with the header.
struct PlistBytes : PlistObject {
    std::size_t length = 0;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    std::string_view view() const noexcept { return {bytes(), length}; }

    static PlistBytes* make(std::string_view content);
    static PlistBytes* makeUninitialized(std::size_t length);  // caller fills bytes()
    static void destroy(PlistBytes* object) noexcept;
};

struct PlistArrayObject : PlistObject {
    std::vector<PlistValue> items;
};

// Entries in insertion order (swap-removal reorders), with an open-addressing
// index of entry positions once the dictionary holds more than a few keys.
struct PlistDictObject : PlistObject {
    static constexpr std::size_t kIndexThreshold = 8;

    std::vector<PlistDictEntry> entries;
    std::vector<std::uint32_t> index;  // slot -> entry position + 1; 0 is empty

    std::ptrdiff_t findPosition(std::string_view key) const noexcept;
    // Adds or replaces; returns the entry's position.
    std::size_t put(std::string_view key, PlistValue value);
    // Appends without looking for the key (the caller knows it is new).
    void appendNew(std::string key, PlistValue value);
    bool erase(std::string_view key);
    void reserve(std::size_t count);

private:
    std::size_t slotOf(std::size_t position) const noexcept;  // the index slot of an entry
    void rebuildIndex();
    void indexInsert(std::size_t position);
};

// Handles and objects: used by the codecs, which build values directly.
PlistValue adoptString(PlistBytes* bytes) noexcept;
PlistValue adoptData(PlistBytes* bytes) noexcept;
PlistValue makeArray(std::vector<PlistValue>&& items, bool isMutable);
PlistValue makeDictionary(PlistDictObject* object) noexcept;  // takes the reference
PlistArrayObject* arrayObject(const PlistValue& value) noexcept;
PlistDictObject* dictObject(const PlistValue& value) noexcept;

}  // namespace rg::detail
