// ReportDiff: what changed between two reports, per data type: the items
// added, removed and changed, and for a changed item the facts as old and
// new value. Both reports are compared at the lower of their two detail
// levels, so that a fact that one side hides by its level is no change.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PlistValue.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

class RGDocument;

namespace diff {

enum class Change { Added, Removed, Changed };

// A fact (a property of an item or unit) that differs: null old for an
// added fact, null now for a removed one.
struct FactChange {
    std::string key;
    PlistValue old;
    PlistValue now;
};

// An item or unit of one side alone, or on both sides with facts that
// differ. path holds the titles of the items and units above it.
struct ItemChange {
    Change change = Change::Changed;
    std::vector<std::string> path;
    std::string name;         // its "_name", or the property that holds a nameless unit
    std::string identityKey;  // the fact that matched it ("" for position, "_name" for the title)
    PlistValue identity;      // that fact's value
    PlistValue item;          // the item itself, for added and removed ones
    std::vector<FactChange> facts;
};

struct DataTypeDiff {
    std::string dataType;
    Change change = Change::Changed;  // Added or Removed: the data type is on one side only
    std::vector<ItemChange> items;
};

struct ReportDiff {
    std::int32_t detailLevel = 1;  // the level both sides were compared at
    std::vector<DataTypeDiff> dataTypes;  // by identifier
    bool equal() const noexcept { return dataTypes.empty(); }
};

// The facts that identify an item of a data type, tried in order before
// its "_name"; items that have none of them and no name are matched by
// their position among such items.
RG_EXPORT const std::vector<std::string>& identityKeysForDataType(std::string_view dataType);

// Compares record arrays (report documents' contents), each filtered to
// its level; records and facts beyond the lower level are left out of both.
RG_EXPORT ReportDiff compareRecords(const PlistValue& oldRecords, std::int32_t oldLevel, const PlistValue& newRecords,
                                    std::int32_t newLevel, const std::vector<std::string>& onlyDataTypes = {});

// Compares the reports of two documents (gathering what is not cached),
// each at its own level; the same document on both sides is equal.
RG_EXPORT ReportDiff compareDocuments(RGDocument& oldDocument, RGDocument& newDocument,
                                      const std::vector<std::string>& onlyDataTypes = {});

// For scripts: a dictionary with "detailLevel", "equal" and "dataTypes"
// (each with "dataType", "change" and "items"), values as stored.
RG_EXPORT PlistValue diffAsPlist(const ReportDiff& diff);

// For people: one line per item, facts indented below as "label: old -> new",
// labels and titles as document (the newer side) shows them, values as stored
// with control characters shown as "?". Empty when equal.
RG_EXPORT std::string diffAsText(const ReportDiff& diff, RGDocument& document);

}  // namespace diff
}  // namespace rg
