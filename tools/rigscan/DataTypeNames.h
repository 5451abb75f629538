// DataTypeNames: the names by which people pick a data type on the command
// line (its identifier, its short name, its display name in English or in
// the reader's language, in any case), and what -list and the empty
// sections of the text outputs say about each.
#pragma once

#include <RGSupport/RGDocument.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rigscan {

struct DataTypeName {
    std::string identifier;
    std::string shortName;    // the package's "RGShortName", else made from the identifier
    std::string displayName;  // in the reader's language
    std::string englishName;  // for scripts and for people who type English
    std::string parent;       // the parent's identifier, or "RGRootDataType" (listed only)
    std::string description;  // one line, in the reader's language; may be empty
    std::string englishDescription;
};

class DataTypeNames {
public:
    // For -list: the data types that the document lists at its level, in
    // its order, with their display names as the reports show them.
    static DataTypeNames listed(rg::RGDocument& document);
    // For naming data types: every one that a package declares (at any
    // level, since gathering filters), or that an opened document holds.
    // Names come from string tables only, so no reporter's code is loaded;
    // when every one of typed is an identifier, no table is read at all.
    static DataTypeNames catalogued(rg::RGDocument& document, const std::vector<std::string>& typed = {});

    const std::vector<DataTypeName>& all() const noexcept { return names_; }
    const DataTypeName* find(std::string_view identifier) const;

    // The identifier that name stands for; otherwise nullopt and, in error,
    // one line that says the name fits none or several.
    std::optional<std::string> resolve(std::string_view name, std::string& error) const;

private:
    DataTypeNames() = default;
    void add(rg::RGDocument& document, const std::string& identifier, bool computedName);

    std::vector<DataTypeName> names_;
};

// The line that a text output shows for a section with nothing in it: for
// one whose reporters found nothing, the data type's own words ("No USB
// devices found."), else that it is not present on this machine; otherwise
// why it is empty (timed out, could not be read, needs root). Never empty.
std::string emptySectionText(rg::RGDocument& document, const rg::PlistValue& record);

}  // namespace rigscan
