// Localised labels and values: the string tables of a data type's reporter
// packages and of the library, numbers with units written in the reader's
// locale, the reporters' own texts, and the display text of any value.
#include <RGSupport/LayoutDirection.h>
#include <RGSupport/Log.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>

#include "locale/LocaleFormat.h"
#include "rendering/RenderingSupport.h"
#include "rendering/ValueText.h"

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace rg {
namespace {

// Older names of two data types, applied to keys and data types alike.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kDataTypeAliases = {{
    {"RGIDEDataType", "RGParallelATADataType"},
    {"RGSCSIDataType", "RGParallelSCSIDataType"},
}};
constexpr std::string_view kOldKeyPrefix = "rgide";
constexpr std::string_view kKeyPrefix = "rgata";
constexpr std::string_view kTable = "Localizable";
constexpr std::string_view kReporterTextError = "Reporter of %@ failed to localise '%@': %@";

std::string_view applyDataTypeAlias(std::string_view name) {
    for (const auto& [given, used] : kDataTypeAliases)
        if (name == given) return used;
    return name;
}

// Number texts in the "en_US" convention: an optional "-", digits, and at
// most one "." with digits after it (no grouping, exponent, "+" or spaces).
// With a "." the number keeps its count of fraction digits and is grouped;
// without, it is written without grouping ("0012" gives "12"). Every digit
// is kept, however long the number.
std::optional<std::string> localizedNumber(std::string_view text) {
    if (!locale::isPlainDecimal(text)) return std::nullopt;
    std::size_t point = text.find('.');
    if (point == std::string_view::npos) return locale::formatDecimal(text, locale::NumberStyle{0, 0, false});
    int fractionDigits = static_cast<int>(text.size() - point - 1);
    return locale::formatDecimal(text, locale::NumberStyle{fractionDigits, fractionDigits, true});
}

// The shared reporters of packages, asked for texts that no table has. A
// package whose reporter cannot be had is logged once and skipped from then
// on (asking again would log, and load, again for every key).
class PackageReporters {
public:
    RGReporter* reporterOf(const std::shared_ptr<PluginBundle>& package) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto it = reporters_.find(package.get()); it != reporters_.end()) return it->second;
        }
        // Made outside the lock: loading runs the package's code.
        std::string error;
        RGReporter* reporter = nullptr;
        if (const ClassInfo* principal = package->principalClass(&error)) {
            try {
                reporter = RGReporter::sharedReporter(principal);  // logs a class that is no reporter
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown exception";
            }
        }
        if (!reporter && !error.empty()) logFormat("Error loading %@: %@", {package->path(), error});
        std::lock_guard<std::mutex> lock(mutex_);
        reporters_.emplace(package.get(), reporter);  // packages live until the process ends
        return reporter;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const PluginBundle*, RGReporter*> reporters_;
};

PackageReporters& packageReporters() {
    static PackageReporters* instance = new PackageReporters();  // never freed, like the packages
    return *instance;
}

// A reporter's own text for key; nullopt when it has none or fails (then
// failed is set).
std::optional<std::string> reporterText(RGReporter& reporter, const std::string& key, const PluginBundle& package,
                                        bool& failed) {
    try {
        std::string text = reporter.localizedStringForKey(key);
        if (text != key) return text;
    } catch (const std::exception& e) {
        failed = true;
        logFormat(kReporterTextError, {package.path(), key, std::string_view(e.what())});
    } catch (...) {
        failed = true;
        logFormat(kReporterTextError, {package.path(), key, "unknown exception"});
    }
    return std::nullopt;
}

// The steps of localizedStringForKey; without readNumbers a text that reads
// as a number is left as it is rather than written in the reader's locale.
// reusable is cleared when a reporter failed on the key (the text may differ
// next time, and the failure should be logged again).
std::string localizedText(RGDocument& document, std::string_view key, std::optional<std::string_view> dataType,
                          bool readNumbers, bool& reusable) {
    const std::shared_ptr<PluginBundle>& library = document.frameworkBundle();
    // 1. Aliases.
    std::optional<std::string_view> type;
    if (dataType) type = applyDataTypeAlias(*dataType);
    std::string_view aliased = applyDataTypeAlias(key);
    std::string prefixed;
    if (aliased.starts_with(kOldKeyPrefix)) {
        prefixed.reserve(aliased.size());
        prefixed.append(kKeyPrefix).append(aliased.substr(kOldKeyPrefix.size()));
        aliased = prefixed;
    }
    const std::string_view k = aliased;

    // 2, 3. The data type's packages, in order; an entry equal to its key counts.
    const std::vector<std::shared_ptr<PluginBundle>>* packages =
        type ? RGReporter::reporterBundlesForDataType(*type) : nullptr;
    if (packages) {
        for (const std::shared_ptr<PluginBundle>& package : *packages)
            if (std::optional<std::string> text = package->localizedEntry(k, kTable)) return std::move(*text);
    }
    // 4. The library's own table.
    if (library) {
        if (std::optional<std::string> text = library->localizedEntry(k, kTable)) return std::move(*text);
    }

    // 5, 6. A number, with or without a unit.
    std::string_view number = k;
    std::string_view unit;
    for (const std::string& suffix : document.localizableUnits()) {
        if (!suffix.empty() && number.ends_with(suffix)) {
            unit = k.substr(k.size() - suffix.size());
            number.remove_suffix(suffix.size());
            break;
        }
    }
    if (locale::isPlainDecimal(number)) {
        if (!readNumbers) return std::string(k);  // a number is never a question for the reporters
        std::optional<std::string> written = localizedNumber(number);
        if (unit.empty()) return std::move(*written);
        std::string_view unitKey = unit.substr(1);  // without its leading space
        std::string unitText = library ? library->localizedString(unitKey, {}, kTable) : std::string(unitKey);
        return *written + " " + unitText;
    }

    // 7. The reporters' own texts, for the records of a live document only,
    // and never for a data type's name: listing the data types and showing a
    // document read from a file use the tables alone, as code is loaded only
    // to gather.
    if (packages && !document.isLoadedFromFile() && k != *type) {
        const std::string asked(k);
        for (const std::shared_ptr<PluginBundle>& package : *packages) {
            RGReporter* reporter = packageReporters().reporterOf(package);
            if (!reporter) continue;
            bool failed = false;
            std::optional<std::string> text = reporterText(*reporter, asked, *package, failed);
            if (failed) reusable = false;
            if (text) return std::move(*text);
        }
    }
    // 8.
    return std::string(k);
}

// A literal value's text: strings as stored, the elements of a list joined
// as the localised form joins them, numbers by their digits.
std::string literalDescription(RGDocument& document, const PlistValue& value,
                               std::optional<std::string_view> dataType) {
    switch (value.type()) {
    case PlistType::String:
        return std::string(value.stringValue());
    case PlistType::Array: {
        std::string text;
        bool first = true;
        for (const PlistValue& element : value.elements()) {
            if (!first) text += ", ";
            first = false;
            text += rendering::textOf(element);
        }
        return text;
    }
    case PlistType::Date:  // a point in time, not a text of the machine
        return document.localizedDescriptionForObject(value, dataType);
    default:
        return value.description();
    }
}

}  // namespace

std::string rendering::valueText(RGDocument& document, const PlistValue& value, const PlistValue& definition,
                                 std::optional<std::string_view> dataType) {
    if (settingIsTrue(definition, keys::kIsLiteral)) return literalDescription(document, value, dataType);
    return document.localizedDescriptionForObject(value, dataType);
}

std::string rendering::titleText(RGDocument& document, const PlistValue& name, const PlistValue& definition,
                                 std::optional<std::string_view> dataType) {
    std::string text = textOf(name);
    if (settingIsTrue(definition, keys::kIsLiteral)) return text;
    bool reusable = true;
    return localizedText(document, text, dataType, false, reusable);
}

std::string rendering::localizedKeyText(RGDocument& document, std::string_view key,
                                        std::optional<std::string_view> dataType, bool& reusable) {
    return localizedText(document, key, dataType, true, reusable);
}

// A null key is a key without any entry: its text is empty.
std::string RGDocument::localizedStringForKey(std::optional<std::string_view> key,
                                              std::optional<std::string_view> dataType) {
    if (!key) return {};
    bool reusable = true;
    return localizedText(*this, *key, dataType, true, reusable);
}

std::string RGDocument::localizedDescriptionForObject(const PlistValue& object,
                                                      std::optional<std::string_view> dataType) {
    switch (object.type()) {
    case PlistType::Null:
        return {};
    case PlistType::String:
        return localizedStringForKey(object.stringValue(), dataType);
    case PlistType::Array: {
        std::string text;
        bool first = true;
        for (const PlistValue& element : object.elements()) {
            if (!first) text += ", ";
            first = false;
            text += localizedStringForKey(element.description(), dataType);
        }
        return text;
    }
    case PlistType::Date:
        return locale::formatShortDateTime(object.dateValue());
    default:
        return localizedStringForKey(object.description(), dataType);
    }
}

// Right to left only when an application says so; the report tool has none.
bool RGDocument::shouldUseRightToLeftLayout() const {
    return applicationLayoutDirection() == LayoutDirection::RightToLeft;
}

}  // namespace rg
