// The data-type catalogue of a document: which data types exist, their
// parents and detail levels (from the reporter packages' manifests, or from
// a report document), and the property definitions of a data type.
#include <RGSupport/Log.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include "locale/EnvironmentScope.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace rg {
namespace {

constexpr std::string_view kLoadError = "Error loading %@: %@";

std::optional<std::string_view> stringOrNull(const PlistValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.stringValue();
}

// The merged definitions of one package's reporter into result. A package
// whose code or class cannot be had is logged once and contributes nothing.
// A document read from a file runs no reporter: it takes the definitions
// from the package's files.
void mergeDefinitions(PlistValue& result, const std::shared_ptr<PluginBundle>& bundle, bool fromFiles) {
    auto merge = [&](const PlistValue& definitions) {
        for (const PlistDictEntry& entry : definitions.entries()) result.set(entry.key, entry.value);
    };
    if (fromFiles) {
        merge(RGReporter::propertiesDictionaryOfBundle(bundle));
        return;
    }
    try {
        std::string error;
        const ClassInfo* principal = bundle->principalClass(&error);
        if (!principal) {
            logFormat(kLoadError, {bundle->path(), error});
            return;
        }
        RGReporter* reporter = RGReporter::sharedReporter(principal);  // logs when it is no reporter
        if (!reporter) return;
        merge(reporter->propertiesDictionary());
    } catch (const std::exception& exception) {
        // A reporter's constructor or definitions failing must not take the renderer down.
        logFormat(kLoadError, {bundle->path(), std::string_view(exception.what())});
    }
}

// Builds the catalogue from the reporter packages while it is absent. With
// no package at all it stays absent, so a later call tries again.
void buildCatalogueIfAbsent(RGDocument& document, const PlistValue& catalogue) {
    if (!catalogue.isNull()) return;
    for (const auto& [identifier, bundle] : RGReporter::reporterBundles()) {
        PlistValue dataType = bundle->manifestValue(keys::kManifestDataType);
        if (!dataType.isString()) continue;
        PlistValue parent = bundle->manifestValue(keys::kManifestParentDataType);
        std::int32_t level = bundle->manifestValue(keys::kManifestDetailLevel).int32Value();  // absent: 0
        document._addDataType(dataType.stringValue(), stringOrNull(parent), level);
    }
}

}  // namespace

void RGDocument::_addDataType(std::string_view dataType, std::optional<std::string_view> parent,
                              std::int32_t detailLevel) {
    if (_dataTypes.isNull()) {
        _dataTypes = PlistValue::dictionary();
        _detailLevelsForDataTypes = PlistValue::dictionary();
    }
    _dataTypes.set(dataType, PlistValue::string(parent ? *parent : keys::kRootDataType));
    _detailLevelsForDataTypes.set(dataType, PlistValue::integer(detailLevel));
    _maximumDetailLevel = std::max(_maximumDetailLevel, detailLevel);
}

std::vector<std::string> RGDocument::dataTypes() {
    buildCatalogueIfAbsent(*this, _dataTypes);
    // Display names are looked up once per data type, not once per comparison.
    const locale::EnvironmentScope scope;
    std::vector<std::pair<std::string, std::string>> named;  // display name, identifier
    for (const PlistDictEntry& entry : _dataTypes.entries()) {
        if (_detailLevelsForDataTypes.get(entry.key).intValue() > _detailLevel) continue;
        named.emplace_back(localizedStringForKey(entry.key, entry.key), entry.key);
    }
    // Plain byte order, no locale rules; equal names fall back to the identifier.
    std::sort(named.begin(), named.end());
    std::vector<std::string> result;
    result.reserve(named.size());
    for (auto& [name, identifier] : named) result.push_back(std::move(identifier));
    return result;
}

std::vector<std::string> RGDocument::dataTypesUnordered() {
    buildCatalogueIfAbsent(*this, _dataTypes);
    std::vector<std::string> result;
    for (const PlistDictEntry& entry : _dataTypes.entries())
        if (_detailLevelsForDataTypes.get(entry.key).intValue() <= _detailLevel) result.push_back(entry.key);
    return result;
}

std::optional<std::string> RGDocument::parentOfDataType(std::string_view dataType) {
    // Only the catalogue is needed: the display names that dataTypes() would
    // also look up can load reporter code, which a lookup of one parent must not.
    if (_dataTypes.isNull() && RGReporter::isDiscoveryFocused()) {
        // What the catalogue would hold, from the data type's own packages
        // alone (the last one in table order names it there), so that a run
        // of named data types checks no other package's code for it.
        const auto* bundles = RGReporter::reporterBundlesForDataType(dataType);
        if (!bundles) return std::nullopt;
        const std::optional<std::string_view> parent =
            stringOrNull(bundles->back()->manifestValue(keys::kManifestParentDataType));
        return std::string(parent ? *parent : keys::kRootDataType);
    }
    buildCatalogueIfAbsent(*this, _dataTypes);
    const PlistValue* parent = _dataTypes.find(dataType);
    if (!parent || !parent->isString()) return std::nullopt;
    return std::string(parent->stringValue());
}

std::vector<std::string> RGDocument::dataTypesWithParent(std::optional<std::string_view> parent) {
    std::vector<std::string> result;
    if (parent) {
        for (std::string& dataType : dataTypes())
            if (_dataTypes.get(dataType).stringValue() == *parent) result.push_back(std::move(dataType));
        return result;
    }
    // The top level is ordered by identifier, so the display names are not needed.
    buildCatalogueIfAbsent(*this, _dataTypes);
    for (const PlistDictEntry& entry : _dataTypes.entries()) {
        if (_detailLevelsForDataTypes.get(entry.key).intValue() > _detailLevel) continue;
        std::string_view catalogued = entry.value.stringValue();
        if (catalogued == keys::kRootDataType || !_dataTypes.contains(catalogued)) result.push_back(entry.key);
    }
    std::sort(result.begin(), result.end());
    return result;
}

PlistValue RGDocument::propertiesForDataType(std::optional<std::string_view> dataType) {
    if (!dataType) return {};
    // Checked first, so that asking for the definitions never gathers a report.
    if (reportCache().contains(*dataType)) {
        PlistValue definitions = reportForDataType(dataType).get(keys::kProperties);
        return definitions.isDictionary() ? definitions : PlistValue();
    }
    PlistValue merged = PlistValue::dictionary();
    if (const auto* bundles = RGReporter::reporterBundlesForDataType(*dataType))
        for (const std::shared_ptr<PluginBundle>& bundle : *bundles) mergeDefinitions(merged, bundle, _loadedFromFile);
    return merged;
}

}  // namespace rg
