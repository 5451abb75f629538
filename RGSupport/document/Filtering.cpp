// Detail-level filtering of a gathered record, and the display order of an
// item's keys; both are steered by the record's property definitions.
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include "locale/LocaleFormat.h"
#include "plist/PlistObjects.h"


#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace rg {
namespace {

// ---- filtering ----

// The level limits of one definition; an absent limit follows the document's level.
struct Limits {
    std::optional<std::int64_t> lower;  // "_detailLevel"
    std::optional<std::int64_t> upper;  // "_maxDetailLevel"
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// The limits of every definition that has one, read before anything is
// removed: a definitions dictionary that is itself part of the value being
// filtered (a record's own "_properties") then judges every key the same way,
// whatever order the keys are visited in.
class LimitTable {
public:
    explicit LimitTable(const PlistValue& properties) {
        for (const PlistDictEntry& entry : properties.entries()) {
            const PlistValue* lower = entry.value.find(keys::kDetailLevel);
            const PlistValue* upper = entry.value.find(keys::kMaxDetailLevel);
            if (!lower && !upper) continue;
            Limits limits;
            if (lower) limits.lower = lower->intValue();
            if (upper) limits.upper = upper->intValue();
            table_.emplace(entry.key, limits);
            if (entry.key.size() < 64)
                lengths_ |= std::uint64_t(1) << entry.key.size();
            else
                longKeys_ = true;
        }
    }

    bool empty() const noexcept { return table_.empty(); }

    // The limits of key, or null when its definition has none. Most keys have
    // a length that no limited definition has, and cost no hash.
    const Limits* find(std::string_view key) const {
        if (key.size() < 64 ? !(lengths_ >> key.size() & 1) : !longKeys_) return nullptr;
        auto it = table_.find(key);
        return it == table_.end() ? nullptr : &it->second;
    }

private:
    std::unordered_map<std::string, Limits, KeyHash, std::equal_to<>> table_;
    std::uint64_t lengths_ = 0;
    bool longKeys_ = false;
};

class DetailFilter {
public:
    DetailFilter(const LimitTable& limits, const std::int32_t& level) : limits_(limits), level_(level) {}

    // One pass over every container, changed in place. An immutable
    // container is the caller's mistake: it is left as it is, with everything
    // in it, rather than failing half-way. A value built in code may nest
    // deeper than any parser allows or share containers, even hold itself:
    // nothing deeper than kPlistMaxDepth is descended into, and a shared
    // container is visited once.
    void visit(const PlistValue& value, int depth) {
        if (depth > kPlistMaxDepth || !value.isMutable()) return;
        if (!firstVisit(value)) return;
        if (detail::PlistDictObject* dictionary = detail::dictObject(value)) {
            auto& entries = dictionary->entries;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!keeps(entries[i].key)) continue;
                if (kept != i) entries[kept] = std::move(entries[i]);
                ++kept;
            }
            dictionary->truncate(kept);
            // Each container is changed only here, before anything below it
            // is visited, so the entries walked now stay where they are, and so
            // does every container on the path down to them.
            for (const PlistDictEntry& entry : dictionary->entries)
                if (entry.value.isContainer()) visit(entry.value, depth + 1);
        } else if (detail::PlistArrayObject* array = detail::arrayObject(value)) {
            for (const PlistValue& element : array->items)
                if (element.isContainer()) visit(element, depth + 1);
        }
    }

private:
    bool keeps(std::string_view key) const {
        const Limits* limits = limits_.find(key);
        if (!limits) return true;
        const std::int64_t level = level_;  // the document's level, read for every key
        return limits->lower.value_or(level) <= level && limits->upper.value_or(level) >= level;
    }

    // A container with one reference is reached through that one handle only;
    // only shared ones need to be remembered. (Handles are never copied on the
    // way down, so a gathered record costs no bookkeeping at all.)
    bool firstVisit(const PlistValue& value) {
        const detail::PlistObject* object = value.object();
        if (object->refs.load(std::memory_order_relaxed) == 1) return true;
        return visited_.insert(object).second;
    }

    const LimitTable& limits_;
    const std::int32_t& level_;
    std::unordered_set<const detail::PlistObject*> visited_;
};

// ---- order ----

constexpr std::uint32_t kNoOrder = 0xFFFFFFFF;

// "_order" as an unsigned 32-bit value, so that negative orders sort last.
// The 64-bit value is clamped into the signed 32-bit range first: cutting
// it to 32 bits would make 2^32 and -2^32 order 0 and sort first.
std::uint32_t orderOfDefinition(const PlistValue* definition) {
    const PlistValue* order = definition ? definition->find(keys::kOrder) : nullptr;
    return order ? static_cast<std::uint32_t>(order->int32Value()) : kNoOrder;
}

std::uint32_t orderOf(std::string_view key, const PlistValue& properties) {
    return orderOfDefinition(properties.find(key));
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

constexpr unsigned char asciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Full Unicode case folding, the same in every locale, of UTF-8 text into
// UTF-8 (ill-formed bytes read as U+FFFD). Empty when ICU fails, which only
// a text too long for it can make happen.
std::string foldCase(std::string_view text) {
    std::optional<std::string> folded = locale::foldCaseReplacingInvalid(text);
    return folded ? std::move(*folded) : std::string();
}

// Compares two case-folded texts in code point order (the byte order of
// UTF-8). ASCII text stands for its own folding: its upper-case letters are
// lowered here, which leaves the lower-case output of a real folding as it is.
int compareFolded(std::string_view a, std::string_view b) {
    std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        unsigned char ca = asciiLower(static_cast<unsigned char>(a[i]));
        unsigned char cb = asciiLower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int sign(int value) { return (value > 0) - (value < 0); }

// Case-insensitive, then byte order for keys that differ only in case, so
// that the order is total and the same on every run.
int compareIdentifiers(std::string_view a, std::string_view b) {
    std::string foldedA, foldedB;
    std::string_view viewA = a, viewB = b;
    if (!isAscii(a)) viewA = foldedA = foldCase(a);
    if (!isAscii(b)) viewB = foldedB = foldCase(b);
    if (int c = compareFolded(viewA, viewB)) return c;
    return sign(a.compare(b));
}

struct SortKey {
    std::uint32_t order;
    std::string_view folded;  // the key itself when it is ASCII
    RGDocument::_OrderedEntry entry;
};

}  // namespace

void RGDocument::_enforceDetailLevelForPlist(const PlistValue& plist, const PlistValue& properties) {
    // The command line that gathered a record names the tool's path and, for
    // a save of one data type, the user's own files: full only, whatever the
    // record's definitions say, so that no lower level shows it.
    if (_detailLevel < keys::kDetailFull && plist.isDictionary() && plist.isMutable()) {
        PlistValue record = plist;
        record.remove(keys::kCommandLineArguments);
    }
    LimitTable limits(properties);
    if (limits.empty()) return;  // no definition can remove anything
    DetailFilter(limits, _detailLevel).visit(plist, 1);
}

int RGDocument::_comparePropertyOrders(std::string_view a, std::string_view b, const PlistValue& properties) {
    std::uint32_t orderA = orderOf(a, properties), orderB = orderOf(b, properties);
    if (orderA != orderB) return orderA < orderB ? -1 : 1;
    return compareIdentifiers(a, b);
}

std::vector<std::string> RGDocument::orderedIdentifiersForItem(const PlistValue& item,
                                                               std::optional<std::string_view> dataType) {
    const std::vector<std::string_view> keys = _orderedKeysOfItem(item, propertiesForDataType(dataType));
    return std::vector<std::string>(keys.begin(), keys.end());
}

std::vector<std::string_view> RGDocument::_orderedKeysOfItem(const PlistValue& item, const PlistValue& properties) {
    const std::vector<_OrderedEntry> entries = _orderedEntriesOfItem(item, properties);
    std::vector<std::string_view> result;
    result.reserve(entries.size() + 1);
    result.push_back(keys::kName);  // first, whether or not the item has one
    for (const _OrderedEntry& entry : entries)
        if (entry.key != keys::kName) result.push_back(entry.key);
    return result;
}

std::vector<RGDocument::_OrderedEntry> RGDocument::_orderedEntriesOfItem(const PlistValue& item,
                                                                        const PlistValue& properties) {
    std::span<const PlistDictEntry> entries = item.entries();
    // Each key's order and folding is found once, not once per comparison.
    std::vector<std::string> foldings;
    foldings.reserve(entries.size());  // never reallocates: the views below point into it
    std::vector<SortKey> sorted;
    sorted.reserve(entries.size());
    const PlistDictEntry* name = nullptr;
    for (const PlistDictEntry& entry : entries) {
        if (entry.key == keys::kName) {
            name = &entry;
            continue;
        }
        std::string_view folded = entry.key;
        if (!isAscii(entry.key)) folded = foldings.emplace_back(foldCase(entry.key));
        const PlistValue* definition = properties.find(entry.key);
        sorted.push_back({orderOfDefinition(definition), folded, {entry.key, &entry.value, definition}});
    }
    std::sort(sorted.begin(), sorted.end(), [](const SortKey& a, const SortKey& b) {
        if (a.order != b.order) return a.order < b.order;
        if (int c = compareFolded(a.folded, b.folded)) return c < 0;
        return a.entry.key < b.entry.key;
    });
    std::vector<_OrderedEntry> result;
    result.reserve(sorted.size() + 1);
    if (name) result.push_back({name->key, &name->value, properties.find(keys::kName)});
    for (const SortKey& key : sorted) result.push_back(key.entry);
    return result;
}

}  // namespace rg
