// The comparison of two reports. Items (and units) are matched per data type
// by the facts that identify a device, so that a device that moved in the
// list, or one that was added before it, does not show as changed; the facts
// of matched items are compared one by one, in the report's property order.
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportDiff.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ShownText.h>

#include "rendering/RenderingSupport.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <map>
#include <set>

namespace rg::diff {
namespace {

// The identifying facts of each data type, strongest first; "_name" is
// tried after them. Storage volumes are units of their disks: a disk has a
// serial number or a world wide name, a volume its mount point, and both a
// kernel name, which can change between boots and so comes later.
const std::map<std::string, std::vector<std::string>, std::less<>>& identityTable() {
    static const std::vector<std::string> kStorage = {"serial_number", "world_wide_name", "mount_point", "bsd_name",
                                                      "pci_slot"};
    static const std::map<std::string, std::vector<std::string>, std::less<>> kTable = {
        {"RGHardwareDataType", {}},  // the machine itself: a new serial number is a change of it
        {"RGSoftwareDataType", {}},
        {"RGPCIDataType", {"rgpci_slot_name"}},                                // bus address
        {"RGDisplaysDataType", {"rgpci_slot_name", "rgdisplays_drm_card"}},     // bus address, then the card
        {"RGUSBDataType", {"serial_number", "g_location_id"}},                 // serial, then the port path
        {"RGLinkbusDataType", {"guid", "controller_location"}},                // node id, then the card's bus address
        {"RGNetworkDataType", {"interface", "hardware_address"}},              // a MAC can be random per boot
        {"RGZephloDataType", {"rgzephlo_interface_name", "rgzephlo_wireless_mac_address"}},
        {"RGBluetoothDataType", {"controller_address", "device_address", "rfcomm_device"}},
        {"RGMemoryDataType", {}},  // a slot is its title: a module swapped in a slot is a change of that slot
        {"RGSerialATADataType", kStorage},
        {"RGParallelATADataType", kStorage},
        {"RGParallelSCSIDataType", kStorage},
        {"RGFibreChannelDataType", kStorage},
        {"RGNVMeDataType", kStorage},
        {"RGStorageDataType", kStorage},
    };
    return kTable;
}

constexpr int kMaxDepth = kPlistMaxDepth + 8;
// Same-valued candidates looked at per item before it counts as unmatched:
// only a list of many items alike on one key but apart on a stronger one
// gets that far.
constexpr std::size_t kMaxCandidates = 64;

bool isMetadata(std::string_view key) { return key.starts_with('_'); }

// A dictionary, or an array whose last element is one: units, not a value.
bool holdsUnits(const PlistValue& value) { return value.isDictionary() || (value.isArray() && value.last().isDictionary()); }

// Whether one side's definition shows key at level.
bool shownAt(const PlistValue& definitions, std::string_view key, std::int32_t level) {
    const PlistValue definition = definitions.get(key);
    if (!definition.isDictionary()) return true;
    const PlistValue lower = definition.get(keys::kDetailLevel);
    const PlistValue upper = definition.get("_maxDetailLevel");
    if (lower && lower.int32Value() > level) return false;
    if (upper && upper.int32Value() < level) return false;
    return true;
}

bool isDeprecated(const PlistValue& definitions, std::string_view key) {
    const PlistValue definition = definitions.get(key);
    return definition.isDictionary() && definition.get("_deprecated").truthValue();
}

// The two records' definitions, the newer winning: for the order of facts.
PlistValue mergedDefinitions(const PlistValue& older, const PlistValue& newer) {
    PlistValue merged = PlistValue::dictionary();
    for (const PlistValue* side : {&older, &newer})
        if (side->isDictionary())
            for (const PlistDictEntry& entry : side->entries()) merged.set(entry.key, entry.value);
    return merged;
}

struct Side {
    PlistValue record;
    PlistValue definitions;
};

class Comparer {
public:
    Comparer(const PlistValue& oldDefinitions, const PlistValue& newDefinitions, std::int32_t level,
             const std::vector<std::string>& identityKeys, std::vector<ItemChange>& out)
        : oldDefinitions_(oldDefinitions), newDefinitions_(newDefinitions),
          order_(mergedDefinitions(oldDefinitions, newDefinitions)), level_(level), out_(out) {
        keys_ = identityKeys;
        keys_.emplace_back(keys::kName);
    }

    // A fact both sides may show at the compared level and that the report renders.
    bool isFact(std::string_view key) const {
        return !isMetadata(key) && shownAt(oldDefinitions_, key, level_) && shownAt(newDefinitions_, key, level_) &&
               !isDeprecated(oldDefinitions_, key) && !isDeprecated(newDefinitions_, key);
    }

    void compareNodes(const PlistValue& a, const PlistValue& b, const std::vector<std::string>& path,
                      const std::string& name, int depth) {
        if (depth > kMaxDepth) return;
        ItemChange change;
        change.change = Change::Changed;
        change.path = path;
        change.name = name;
        identify(a, b, change);
        std::vector<std::string> keys;
        for (const PlistValue* node : {&a, &b})
            for (const PlistDictEntry& entry : node->entries())
                if (isFact(entry.key)) keys.push_back(entry.key);
        std::sort(keys.begin(), keys.end(), [this](const std::string& x, const std::string& y) {
            const int order = RGDocument::_comparePropertyOrders(x, y, order_);
            return order != 0 ? order < 0 : x < y;
        });
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

        std::vector<std::string> below = path;
        below.push_back(name);
        std::vector<std::string> unitKeys;
        for (const std::string& key : keys) {
            const PlistValue old = a.get(key), now = b.get(key);
            const bool oldUnits = holdsUnits(old), newUnits = holdsUnits(now);
            if ((oldUnits || !old) && (newUnits || !now) && (oldUnits || newUnits)) {
                unitKeys.push_back(key);
                continue;
            }
            if (!(old == now)) change.facts.push_back(FactChange{key, old, now});
        }
        if (!change.facts.empty()) out_.push_back(std::move(change));
        compareLists(a.get(keys::kItems), b.get(keys::kItems), below, std::string(), depth + 1);
        for (const std::string& key : unitKeys) compareLists(unitsOf(a.get(key)), unitsOf(b.get(key)), below, key, depth + 1);
    }

private:
    // A copy of an added or removed item without what the compared level hides.
    PlistValue shown(const PlistValue& value, int depth) const {
        if (depth > kMaxDepth) return PlistValue();
        if (value.isDictionary()) {
            PlistValue copy = PlistValue::dictionary();
            for (const PlistDictEntry& entry : value.entries())
                if (isMetadata(entry.key) ? true : shownAt(oldDefinitions_, entry.key, level_) &&
                                                       shownAt(newDefinitions_, entry.key, level_))
                    if (PlistValue kept = shown(entry.value, depth + 1)) copy.set(entry.key, kept);
            return copy;
        }
        if (value.isArray()) {
            PlistValue copy = PlistValue::array();
            for (const PlistValue& element : value.elements())
                if (PlistValue kept = shown(element, depth + 1)) copy.append(kept);
            return copy;
        }
        return value;
    }

    static PlistValue unitsOf(const PlistValue& value) {
        if (value.isArray()) return value;
        PlistValue list = PlistValue::array();
        if (value.isDictionary()) list.append(value);
        return list;
    }

    // The title of an item or unit: its name, else the property it stands
    // in, else its place in its list ("#2").
    static std::string titleOf(const PlistValue& node, const std::string& key, std::size_t index) {
        const PlistValue name = node.get(keys::kName);
        if (name.isString()) return std::string(name.stringValue());
        if (name) return name.description();
        return key.empty() ? "#" + std::to_string(index + 1) : key;
    }

    static bool identifies(const PlistValue& value) { return value.isString() || value.isNumber(); }

    // An identifying value as a hash key: its kind and its text, as equal
    // values (PlistValue ==) give equal keys.
    static std::optional<std::string> valueKey(const PlistValue& value) {
        if (value.isString()) return "s" + std::string(value.stringValue());
        if (value.isInteger()) return "i" + value.description();
        if (value.isReal()) return "r" + value.description();
        return std::nullopt;
    }

    // The first identifying fact that the item carries.
    void identify(const PlistValue& a, const PlistValue& b, ItemChange& change) const {
        for (const std::string& key : keys_) {
            const PlistValue value = b ? b.get(key) : a.get(key);
            if (identifies(value) && (key == keys::kName || isFact(key))) {
                change.identityKey = key;
                change.identity = value;
                return;
            }
        }
    }

    bool hasIdentity(const PlistValue& node) const {
        return std::any_of(keys_.begin(), keys_.end(), [&](const std::string& key) {
            return identifies(node.get(key)) && (key == keys::kName || isFact(key));
        });
    }

    // Paired on key only when no stronger key that both carry tells them apart.
    bool pairs(const PlistValue& a, const PlistValue& b, std::size_t keyIndex) const {
        const std::string& key = keys_[keyIndex];
        if (key != keys::kName && !isFact(key)) return false;
        const PlistValue x = a.get(key), y = b.get(key);
        if (!identifies(x) || !(x == y)) return false;
        for (std::size_t i = 0; i < keyIndex; ++i) {
            if (keys_[i] != keys::kName && !isFact(keys_[i])) continue;
            const PlistValue p = a.get(keys_[i]), q = b.get(keys_[i]);
            if (identifies(p) && identifies(q) && !(p == q)) return false;
        }
        return true;
    }

    void compareLists(const PlistValue& olds, const PlistValue& news, const std::vector<std::string>& path,
                      const std::string& key, int depth) {
        if (depth > kMaxDepth) return;
        std::vector<PlistValue> a, b;
        for (const PlistValue& v : olds.elements())
            if (v.isDictionary()) a.push_back(v);
        for (const PlistValue& v : news.elements())
            if (v.isDictionary()) b.push_back(v);
        std::vector<std::ptrdiff_t> partnerOfA(a.size(), -1), partnerOfB(b.size(), -1);
        // Per key, the newer items by its value, in order: a long list is
        // matched in about linear time; only candidates that a stronger key
        // tells apart are passed over, and at most kMaxCandidates of them.
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            std::unordered_map<std::string, std::deque<std::size_t>> byValue;
            for (std::size_t j = 0; j < b.size(); ++j)
                if (partnerOfB[j] < 0)
                    if (std::optional<std::string> value = valueKey(b[j].get(keys_[k]))) byValue[*value].push_back(j);
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (partnerOfA[i] >= 0) continue;
                std::optional<std::string> value = valueKey(a[i].get(keys_[k]));
                if (!value) continue;
                auto found = byValue.find(*value);
                if (found == byValue.end()) continue;
                std::deque<std::size_t>& candidates = found->second;
                for (std::size_t n = 0; n < candidates.size() && n < kMaxCandidates; ++n) {
                    const std::size_t j = candidates[n];
                    if (!pairs(a[i], b[j], k)) continue;
                    partnerOfA[i] = static_cast<std::ptrdiff_t>(j);
                    partnerOfB[j] = static_cast<std::ptrdiff_t>(i);
                    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(n));
                    break;
                }
            }
        }
        // Items without any identity: by their order among such items.
        std::vector<std::size_t> anonymousA, anonymousB;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (partnerOfA[i] < 0 && !hasIdentity(a[i])) anonymousA.push_back(i);
        for (std::size_t j = 0; j < b.size(); ++j)
            if (partnerOfB[j] < 0 && !hasIdentity(b[j])) anonymousB.push_back(j);
        for (std::size_t n = 0; n < std::min(anonymousA.size(), anonymousB.size()); ++n) {
            partnerOfA[anonymousA[n]] = static_cast<std::ptrdiff_t>(anonymousB[n]);
            partnerOfB[anonymousB[n]] = static_cast<std::ptrdiff_t>(anonymousA[n]);
        }

        // In the newer order, each removed item just before the first newer
        // item whose partner came after it.
        std::size_t nextOld = 0;
        auto removedUpTo = [&](std::size_t end) {
            for (; nextOld < end; ++nextOld)
                if (partnerOfA[nextOld] < 0) whole(Change::Removed, a[nextOld], path, titleOf(a[nextOld], key, nextOld));
        };
        for (std::size_t j = 0; j < b.size(); ++j) {
            if (partnerOfB[j] < 0) {
                whole(Change::Added, b[j], path, titleOf(b[j], key, j));
                continue;
            }
            const auto i = static_cast<std::size_t>(partnerOfB[j]);
            removedUpTo(std::max(nextOld, i));
            compareNodes(a[i], b[j], path, titleOf(b[j], key, j), depth);
        }
        removedUpTo(a.size());
    }

    void whole(Change kind, const PlistValue& node, const std::vector<std::string>& path, const std::string& title) {
        ItemChange change;
        change.change = kind;
        change.path = path;
        change.name = title;
        change.item = shown(node, 0);
        identify(kind == Change::Removed ? node : PlistValue(), kind == Change::Added ? node : PlistValue(), change);
        out_.push_back(std::move(change));
    }

    const PlistValue& oldDefinitions_;
    const PlistValue& newDefinitions_;
    PlistValue order_;
    std::int32_t level_;
    std::vector<std::string> keys_;
    std::vector<ItemChange>& out_;
};

// A record's own facts beside its metadata make it a node too; its items are
// the top-level list. An absent record side is an empty dictionary.
std::map<std::string, PlistValue> recordsByDataType(const PlistValue& records, std::int32_t level,
                                                    const std::vector<std::string>& only) {
    std::map<std::string, PlistValue> out;
    for (const PlistValue& record : records.elements()) {
        const PlistValue type = record.get(keys::kDataType);
        if (!record.isDictionary() || !type.isString() || type.stringValue().empty()) continue;
        // A data type listed only from a higher level is not on this side at the compared level.
        if (record.get(keys::kDetailLevel).int32Value() > level) continue;
        std::string dataType(type.stringValue());
        if (!only.empty() && std::find(only.begin(), only.end(), dataType) == only.end()) continue;
        out[dataType] = record;  // a later record replaces an earlier one, as a document opens it
    }
    return out;
}

const char* changeName(Change change) {
    switch (change) {
    case Change::Added: return "added";
    case Change::Removed: return "removed";
    default: return "changed";
    }
}

PlistValue stringList(const std::vector<std::string>& texts) {
    PlistValue list = PlistValue::array();
    for (const std::string& text : texts) list.append(PlistValue::string(text));
    return list;
}

// A value as stored, in one line: a list of values joined by commas.
std::string valueText(const PlistValue& value) {
    if (!value) return "(none)";
    if (value.isString()) return shownText(value.stringValue());
    if (value.isBoolean()) return value.boolValue() ? "true" : "false";
    if (value.isDictionary()) return "(" + std::to_string(value.size()) + " facts)";
    if (value.isArray()) {
        std::string text;
        for (const PlistValue& element : value.elements()) {
            if (!text.empty()) text += ", ";
            text += element.isContainer() ? "(" + std::to_string(element.size()) + " facts)" : valueText(element);
        }
        return "[" + text + "]";
    }
    return shownText(value.description());
}

}  // namespace

const std::vector<std::string>& identityKeysForDataType(std::string_view dataType) {
    static const std::vector<std::string> kDefault = {"serial_number"};
    const auto& table = identityTable();
    auto found = table.find(dataType);
    return found != table.end() ? found->second : kDefault;
}

ReportDiff compareRecords(const PlistValue& oldRecords, std::int32_t oldLevel, const PlistValue& newRecords,
                          std::int32_t newLevel, const std::vector<std::string>& onlyDataTypes) {
    ReportDiff diff;
    diff.detailLevel = std::min(oldLevel, newLevel);
    const std::map<std::string, PlistValue> olds = recordsByDataType(oldRecords, diff.detailLevel, onlyDataTypes);
    const std::map<std::string, PlistValue> news = recordsByDataType(newRecords, diff.detailLevel, onlyDataTypes);
    std::set<std::string> dataTypes;
    for (const auto& [type, record] : olds) dataTypes.insert(type);
    for (const auto& [type, record] : news) dataTypes.insert(type);
    for (const std::string& dataType : dataTypes) {
        DataTypeDiff section;
        section.dataType = dataType;
        auto a = olds.find(dataType), b = news.find(dataType);
        if (a == olds.end() || b == news.end()) {
            section.change = a == olds.end() ? Change::Added : Change::Removed;
            diff.dataTypes.push_back(std::move(section));
            continue;
        }
        const PlistValue oldDefinitions = a->second.get(keys::kProperties), newDefinitions = b->second.get(keys::kProperties);
        Comparer comparer(oldDefinitions, newDefinitions, diff.detailLevel, identityKeysForDataType(dataType),
                          section.items);
        comparer.compareNodes(a->second, b->second, {}, dataType, 0);
        // The record itself is the node of the data type's own facts: no path of its own.
        for (ItemChange& item : section.items)
            if (!item.path.empty()) item.path.erase(item.path.begin());
        if (!section.items.empty()) diff.dataTypes.push_back(std::move(section));
    }
    return diff;
}

ReportDiff compareDocuments(RGDocument& oldDocument, RGDocument& newDocument,
                            const std::vector<std::string>& onlyDataTypes) {
    // Only the data types asked for are gathered.
    auto recordsOf = [&onlyDataTypes](RGDocument& document) {
        std::vector<std::string> listed = document.dataTypes();
        if (!onlyDataTypes.empty())
            std::erase_if(listed, [&](const std::string& type) {
                return std::find(onlyDataTypes.begin(), onlyDataTypes.end(), type) == onlyDataTypes.end();
            });
        return document.reportsForDataTypes(listed);
    };
    const PlistValue olds = recordsOf(oldDocument);
    const PlistValue news = &oldDocument == &newDocument ? olds : recordsOf(newDocument);
    return compareRecords(olds, oldDocument.detailLevel(), news, newDocument.detailLevel(), onlyDataTypes);
}

PlistValue diffAsPlist(const ReportDiff& diff) {
    PlistValue sections = PlistValue::array();
    for (const DataTypeDiff& section : diff.dataTypes) {
        PlistValue items = PlistValue::array();
        for (const ItemChange& change : section.items) {
            PlistValue item = PlistValue::dictionary();
            item.set("change", PlistValue::string(changeName(change.change)));
            item.set("path", stringList(change.path));
            item.set("name", PlistValue::string(change.name));
            if (!change.identityKey.empty()) {
                PlistValue identity = PlistValue::dictionary();
                identity.set("key", PlistValue::string(change.identityKey));
                identity.set("value", change.identity);
                item.set("identity", identity);
            }
            if (change.item) item.set("item", change.item);
            if (change.change == Change::Changed) {
                PlistValue facts = PlistValue::array();
                for (const FactChange& fact : change.facts) {
                    PlistValue entry = PlistValue::dictionary();
                    entry.set("key", PlistValue::string(fact.key));
                    entry.set("old", fact.old);  // null: absent, an added fact
                    entry.set("new", fact.now);
                    facts.append(entry);
                }
                item.set("facts", facts);
            }
            items.append(item);
        }
        PlistValue entry = PlistValue::dictionary();
        entry.set("dataType", PlistValue::string(section.dataType));
        entry.set("change", PlistValue::string(changeName(section.change)));
        entry.set("items", items);
        sections.append(entry);
    }
    PlistValue root = PlistValue::dictionary();
    root.set("detailLevel", PlistValue::integer(diff.detailLevel));
    root.set("equal", PlistValue::boolean(diff.equal()));
    root.set("dataTypes", sections);
    return root;
}

std::string diffAsText(const ReportDiff& diff, RGDocument& document) {
    if (diff.equal()) return {};
    std::string text;
    if (diff.detailLevel < 1) {
        static constexpr const char* kLevelNames[] = {"mini", "basic"};
        const int index = std::clamp(diff.detailLevel + 1, 0, 1);
        text += std::string("Compared at the ") + kLevelNames[index] +
                " detail level, the lower of the two reports' levels.\n\n";
    }
    for (const DataTypeDiff& section : diff.dataTypes) {
        const std::string& type = section.dataType;
        const std::string title = shownText(document.localizedStringForKey(type, type));
        if (section.change != Change::Changed) {
            text += title + (section.change == Change::Added ? ": only in the new report\n\n" : ": only in the old report\n\n");
            continue;
        }
        text += title + ":\n";
        // A byte count reads as the report shows it ("2.67 GB (2670608384 bytes)").
        const PlistValue definitions = document.propertiesForDataType(type);
        const auto factText = [&](const std::string& key, const PlistValue& value) {
            if (rendering::settingIsTrue(definitions.get(key), keys::kIsByteSize))
                if (std::optional<std::string> size = rendering::byteSizeText(value)) return *size;
            return valueText(value);
        };
        for (const ItemChange& change : section.items) {
            std::string line = change.change == Change::Added ? "  + " : change.change == Change::Removed ? "  - " : "  ~ ";
            for (const std::string& above : change.path) line += shownText(document.localizedStringForKey(above, type)) + " / ";
            line += shownText(document.localizedStringForKey(change.name, type));
            if (!change.identityKey.empty() && change.identityKey != keys::kName &&
                valueText(change.identity) != shownText(change.name))
                line += " (" + shownText(document.localizedStringForKey(change.identityKey, type)) + ": " +
                        valueText(change.identity) + ")";
            text += line + "\n";
            for (const FactChange& fact : change.facts)
                text += "      " + shownText(document.localizedStringForKey(fact.key, type)) + ": " +
                        factText(fact.key, fact.old) + " -> " + factText(fact.key, fact.now) + "\n";
        }
        text += "\n";
    }
    return text;
}

}  // namespace rg::diff
