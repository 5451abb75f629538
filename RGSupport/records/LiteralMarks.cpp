#include "records/LiteralMarks.h"

#include "locale/LocaleFormat.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace rg::records {
namespace {

constexpr std::string_view kWordJoiner = "\u2060";
// The unit suffixes after which the old mark still made a number.
constexpr std::array<std::string_view, 11> kUnits = {" XB", " PB", " TB", " GB", " MB", " KB",
                                                      " bytes", " GHz", " MHz", " KHz", " Hz"};

bool readsAsNumber(std::string_view text) {
    for (std::string_view unit : kUnits) {
        if (text.ends_with(unit)) {
            text.remove_suffix(unit.size());
            break;
        }
    }
    return locale::isPlainDecimal(text);
}

// The bare string, or null when value is no marked string.
PlistValue bare(const PlistValue& value) {
    if (!value.isString()) return {};
    std::string_view text = value.stringValue();
    std::string_view rest = withoutLiteralMark(text);
    if (rest.size() == text.size()) return {};
    return PlistValue::string(rest);
}

}  // namespace

std::string_view withoutLiteralMark(std::string_view text) {
    if (!text.starts_with(kWordJoiner)) return text;
    std::string_view rest = text.substr(kWordJoiner.size());
    return readsAsNumber(rest) ? rest : text;
}

void removeLiteralMarks(PlistValue& value) {
    // An explicit stack: records may nest as deep as the parsers allow. It
    // holds pointers, not handles, so that the walk changes no counts: each
    // container is changed only after its own walk, and only in the values
    // of entries that hold no container, so the pointers stay valid.
    std::vector<const PlistValue*> pending{&value};
    while (!pending.empty()) {
        const PlistValue& container = *pending.back();
        pending.pop_back();
        if (!container.isMutable()) continue;  // nothing of ours hands these out; never changed
        if (container.isDictionary()) {
            std::vector<std::pair<PlistKey, PlistValue>> changed;
            for (const PlistDictEntry& entry : container.entries()) {
                if (entry.value.isContainer())
                    pending.push_back(&entry.value);
                else if (PlistValue replaced = bare(entry.value))
                    changed.emplace_back(entry.key, std::move(replaced));
            }
            if (changed.empty()) continue;
            PlistValue handle = container;
            for (auto& [key, replaced] : changed) handle.set(key, std::move(replaced));
        } else if (container.isArray()) {
            std::vector<std::pair<std::size_t, PlistValue>> changed;
            const std::span<const PlistValue> elements = container.elements();
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (elements[i].isContainer())
                    pending.push_back(&elements[i]);
                else if (PlistValue replaced = bare(elements[i]))
                    changed.emplace_back(i, std::move(replaced));
            }
            if (changed.empty()) continue;
            PlistValue handle = container;
            for (auto& [index, replaced] : changed) handle.replaceAt(index, std::move(replaced));
        }
    }
    if (PlistValue replaced = bare(value)) value = std::move(replaced);
}

}  // namespace rg::records
