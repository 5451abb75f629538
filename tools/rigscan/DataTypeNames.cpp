#include "DataTypeNames.h"

#include <RGSupport/PluginBundle.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ShownText.h>

#include <algorithm>

namespace rigscan {
namespace {

namespace keys = rg::keys;

constexpr std::string_view kShortNameKey = "RGShortName";
// String table keys, after the data type's identifier.
constexpr std::string_view kDescriptionSuffix = ".description";
constexpr std::string_view kEmptySuffix = ".empty";

std::string lowered(std::string_view text) {
    std::string out(text);
    // ASCII only: the names people type are identifiers and English words;
    // other bytes must match exactly.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A short name is typed and completed by shells: lower-case letters, digits and "-".
bool isShortName(std::string_view name) {
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// "RGUSBDataType" -> "usb": for data types whose package names none.
std::string madeShortName(std::string_view identifier) {
    std::string_view core = identifier;
    if (core.starts_with("RG")) core.remove_prefix(2);
    if (core.ends_with("DataType")) core.remove_suffix(8);
    std::string name;
    for (char c : lowered(core))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') name += c;
    return name.empty() ? lowered(identifier) : name;
}

const std::vector<std::shared_ptr<rg::PluginBundle>>& packagesOf(std::string_view dataType) {
    static const std::vector<std::shared_ptr<rg::PluginBundle>> none;
    const auto* packages = rg::RGReporter::reporterBundlesForDataType(dataType);
    return packages ? *packages : none;
}

// The text of key in the reader's language from the data type's packages,
// as the renderers look names up (the first package that has it); no code
// is loaded for it.
std::optional<std::string> packageText(std::string_view dataType, std::string_view key) {
    for (const std::shared_ptr<rg::PluginBundle>& package : packagesOf(dataType)) {
        bool found = false;
        if (!package) continue;
        std::string text = package->localizedString(key, {}, "Localizable", &found);
        if (found) return text;
    }
    return std::nullopt;
}

std::string englishText(const rg::PlistValue& table, std::string_view key) {
    const rg::PlistValue* text = table.isDictionary() ? table.find(key) : nullptr;
    return text && text->isString() ? std::string(text->stringValue()) : std::string();
}

std::string oneLine(std::string text) { return rg::shownText(text); }


}  // namespace

DataTypeNames DataTypeNames::listed(rg::RGDocument& document) {
    DataTypeNames names;
    for (const std::string& identifier : document.dataTypes()) {
        names.add(document, identifier, true);
        names.names_.back().parent =
            document.parentOfDataType(identifier).value_or(std::string(keys::kRootDataType));
    }
    return names;
}

DataTypeNames DataTypeNames::catalogued(rg::RGDocument& document, const std::vector<std::string>& typed) {
    DataTypeNames names;
    // Every name typed a data type that packages declare: nothing else is
    // looked up, so that a run of named data types discovers only theirs.
    if (!document.isLoadedFromFile() && !typed.empty() &&
        std::all_of(typed.begin(), typed.end(), [](const std::string& name) {
            return rg::RGReporter::reporterBundlesForDataType(name) != nullptr;
        })) {
        for (const std::string& name : typed)
            if (!names.find(name)) names.names_.push_back(DataTypeName{.identifier = name});
        return names;
    }
    std::vector<std::string> identifiers;
    if (document.isLoadedFromFile()) {
        identifiers = document.dataTypes();
    } else {
        for (const auto& [bundleIdentifier, package] : rg::RGReporter::reporterBundles()) {
            const rg::PlistValue dataType = package ? package->manifestValue(keys::kManifestDataType) : rg::PlistValue();
            if (dataType.isString()) identifiers.emplace_back(dataType.stringValue());
        }
        std::sort(identifiers.begin(), identifiers.end());
        identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());
    }
    const auto isIdentifier = [&](const std::string& name) {
        return std::find(identifiers.begin(), identifiers.end(), name) != identifiers.end();
    };
    if (!typed.empty() && std::all_of(typed.begin(), typed.end(), isIdentifier)) {
        // What is asked for is named exactly: nothing else is resolved.
        for (std::string& identifier : identifiers) names.names_.push_back(DataTypeName{.identifier = std::move(identifier)});
        return names;
    }
    for (const std::string& identifier : identifiers) names.add(document, identifier, false);
    return names;
}

void DataTypeNames::add(rg::RGDocument& document, const std::string& identifier, bool computedName) {
    DataTypeName name;
    name.identifier = identifier;
    const std::vector<std::shared_ptr<rg::PluginBundle>>& packages = packagesOf(identifier);
    rg::PlistValue shortName =
        packages.empty() || !packages.back() ? rg::PlistValue() : packages.back()->manifestValue(kShortNameKey);
    name.shortName = shortName.isString() && isShortName(shortName.stringValue())
                         ? std::string(shortName.stringValue())
                         : madeShortName(identifier);
    // A reporter may compute its display name in code: only the reports
    // and -list load code for it.
    if (computedName) {
        name.displayName = document.localizedStringForKey(identifier, identifier);
    } else {
        name.displayName = packageText(identifier, identifier).value_or(identifier);
    }
    const rg::PlistValue english = rg::RGDocument::_stringsDictForDataType(identifier);
    name.englishName = englishText(english, identifier);
    if (name.englishName.empty()) name.englishName = name.displayName;
    const std::string descriptionKey = identifier + std::string(kDescriptionSuffix);
    name.description = packageText(identifier, descriptionKey).value_or(std::string());
    name.englishDescription = englishText(english, descriptionKey);
    names_.push_back(std::move(name));
}

const DataTypeName* DataTypeNames::find(std::string_view identifier) const {
    for (const DataTypeName& name : names_)
        if (name.identifier == identifier) return &name;
    return nullptr;
}

std::optional<std::string> DataTypeNames::resolve(std::string_view typed, std::string& error) const {
    const std::string wanted = lowered(typed);
    std::vector<const DataTypeName*> fits;
    for (const DataTypeName& name : names_) {
        // An exact identifier is never ambiguous, whatever other names say.
        if (name.identifier == typed) return name.identifier;
        if (lowered(name.identifier) == wanted || lowered(name.shortName) == wanted ||
            lowered(name.displayName) == wanted || lowered(name.englishName) == wanted)
            fits.push_back(&name);
    }
    if (fits.size() == 1) return fits.front()->identifier;
    const std::string shown = oneLine(std::string(typed));
    if (fits.empty()) {
        error = "unknown data type '" + shown + "' (see rigscan -list)";
        return std::nullopt;
    }
    std::sort(fits.begin(), fits.end(),
              [](const DataTypeName* a, const DataTypeName* b) { return a->shortName < b->shortName; });
    error = "data type '" + shown + "' fits several:";
    for (std::size_t i = 0; i < fits.size(); ++i)
        error += (i ? ", " : " ") + fits[i]->shortName + " (" + oneLine(fits[i]->identifier) + ")";
    error += " (see rigscan -list)";
    return std::nullopt;
}

std::string emptySectionText(rg::RGDocument& document, const rg::PlistValue& record) {
    const std::string dataType =
        record.get(keys::kDataType).isString() ? std::string(record.get(keys::kDataType).stringValue()) : std::string();
    // A run that was stopped, a reporter that failed or one that needed root
    // found nothing because it could not look: that is not "no devices".
    const std::string reason = rg::RGDocument::emptyReasonOfRecord(record);
    if (reason.empty() || reason == keys::kReasonNotPresent) {
        if (std::optional<std::string> own = packageText(dataType, dataType + std::string(kEmptySuffix)))
            return oneLine(*own);
    }
    return oneLine(document.sectionReasonText(record));
}

}  // namespace rigscan
