/*
 * Builds the JSON Schema of the -json output from the property definitions of the library and the
 * reporter packages. recordsJsonSchema groups packages by data type, definitionsOf merges their
 * definitions over the library's, and nodeSchema turns each merged set into an entry of "$defs".
 * The record schema then picks the entry by the record's data type, with "node" as the fallback.
 * Schemas refer to each other by name instead of being nested, which lets items hold items.
 * Suffixes, units and the version number come from JsonRecords, so a change to those names reaches
 * both the output and its schema.
 */
#include "JsonSchema.h"

#include "JsonRecords.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include <map>
#include <string>
#include <vector>

namespace rigscan {
namespace {

namespace keys = rg::keys;
using rg::PlistDictEntry;
using rg::PlistValue;

PlistValue dict(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistValue d = PlistValue::dictionary();
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
}
PlistValue str(std::string_view text) { return PlistValue::string(text); }
PlistValue strings(std::initializer_list<std::string_view> texts) {
    PlistValue list = PlistValue::array();
    for (std::string_view text : texts) list.append(str(text));
    return list;
}
// Only a pointer is made, such as "#/$defs/node", so the target may be added to "$defs" later and
// a schema may refer to itself.
PlistValue schemaRef(std::string_view name) { return dict({{"$ref", str("#/$defs/" + std::string(name))}}); }
PlistValue type(std::string_view name) { return dict({{"type", str(name)}}); }
// A value that fits more than one choice still passes; "oneOf" would refuse it.
PlistValue anyOf(std::initializer_list<PlistValue> choices) {
    PlistValue list = PlistValue::array();
    for (const PlistValue& choice : choices) list.append(choice);
    return dict({{"anyOf", list}});
}

// An integer setting: a number, or a text of digits (integer conversion).
PlistValue integerSetting() {
    // The pattern is anchored at the start only: " 3rd" passes, "x3" does not.
    return anyOf({type("integer"), dict({{"type", str("string")}, {"pattern", str("^\\s*[-+]?[0-9]")}})});
}

// What a definition may hold: its settings, typed as they are read.
PlistValue definitionSchema() {
    // A flag may be stored as a boolean, a number or a text, so the schema takes all three.
    PlistValue truth = dict({{"type", strings({"boolean", "number", "string"})}});
    PlistValue properties = dict({
        {keys::kOrder, integerSetting()},
        {keys::kDetailLevel, integerSetting()},
        {keys::kMaxDetailLevel, integerSetting()},
        {keys::kDeprecated, truth},
        {keys::kIsByteSize, truth},
        {keys::kIsLiteral, truth},
        {"_isURL", truth},
        {"_urlLinkText", type("string")},
    });
    // With neither "required" nor "additionalProperties", a definition may leave out any of these
    // settings and carry others.
    return dict({{"type", str("object")}, {"properties", properties}});
}

// The metadata of a record (and of any item that carries it).
PlistValue metadataProperties() {
    PlistValue stringList = dict({{"type", str("array")}, {"items", type("string")}});
    // nodeSchema starts from this set and adds the items and the defined keys. Nothing is required
    // here; the record schema alone demands the data type. The property names inside the
    // definitions are free, but each value must fit "definition". A timeout of 0 is refused, since
    // the minimum is exclusive.
    return dict({
        {keys::kDataType, dict({{"type", str("string")}, {"minLength", PlistValue::integer(1)}})},
        {keys::kParentDataType, type("string")},
        {keys::kDetailLevel, integerSetting()},
        {"_versionInfo", dict({{"type", str("object")}, {"additionalProperties", type("string")}})},
        {keys::kProperties, dict({{"type", str("object")}, {"additionalProperties", schemaRef("definition")}})},
        {"_timeStamp", dict({{"type", str("string")}, {"format", str("date-time")}})},
        {keys::kCommandLineArguments, stringList},
        {"_RGCompletionInterval", type("number")},
        {keys::kExceptionDescription, type("string")},
        {keys::kTerminationStatus, type("integer")},
        {keys::kEmptyReason, dict({{"enum", strings({keys::kReasonTimedOut, keys::kReasonCrashed, keys::kReasonFailed,
                                                     keys::kReasonNeedsRoot, keys::kReasonNotPresent})},
                                   {"description", str("why the record has no items")}})},
        {keys::kTimeout, dict({{"type", str("number")}, {"exclusiveMinimum", PlistValue::integer(0)},
                               {"description", str("the seconds after which the run was stopped")}})},
        {keys::kNeedsRoot, dict({{"type", str("array")}, {"items", type("string")},
                                 {"description", str("the facts that a run as root would add")}})},
        {keys::kResponseTime, type("number")},
        {keys::kSavedDetailLevel, type("integer")},
        {keys::kName, type("string")},
    });
}

// A property's value where its definition says nothing of its type: a
// text, number or yes/no, a unit, or a list of them.
PlistValue valueSchema(std::string_view node) {
    PlistValue scalar = dict({{"type", strings({"string", "number", "boolean"})}});
    // An element that is itself a list is accepted whatever it holds, so checking stops at the
    // second level of nested lists.
    PlistValue element = anyOf({scalar, schemaRef(node), type("array")});
    return anyOf({scalar, schemaRef(node), dict({{"type", str("array")}, {"items", element}})});
}

// Levels outside -1 to 1 fall in with the nearest name: -2 is "mini" and 2 is "full".
std::string levelName(std::int64_t level) {
    return level < 0 ? "mini" : level == 0 ? "basic" : "full";
}

// One defined property, as the definition describes it.
PlistValue propertySchema(const PlistValue& definition, std::string_view node) {
    // The byte size flag is tested first, so a definition with both flags gets the integer schema.
    // Neither flagged form refers to the node, so a nested item under such a key does not fit.
    PlistValue schema;
    if (definition.get(keys::kIsByteSize).truthValue())
        schema = dict({{"type", str("integer")}});  // a byte count
    else if (definition.get(keys::kIsLiteral).truthValue())
        schema = anyOf({type("string"), dict({{"type", str("array")}, {"items", type("string")}})});  // as written
    else
        schema = valueSchema(node);
    std::string description;
    if (const PlistValue lower = definition.get(keys::kDetailLevel)) {
        // The number is kept beside the wording, because "full" does not tell 1 from 2. Validators
        // treat an unknown "x-" keyword as a mere annotation.
        schema.set("x-detailLevel", PlistValue::integer(lower.intValue()));
        description = "shown from the " + levelName(lower.intValue()) + " level";
    }
    if (const PlistValue upper = definition.get(keys::kMaxDetailLevel)) {
        schema.set("x-maxDetailLevel", PlistValue::integer(upper.intValue()));
        // The wording depends on whether a lower level came first: -1 and 0 give "shown from the
        // mini level, up to the basic level", an upper level of 0 alone gives "shown up to the
        // basic level".
        description += (description.empty() ? "shown up to the " : ", up to the ") + levelName(upper.intValue()) +
                       " level";
    }
    if (!description.empty()) schema.set("description", str(description));
    return schema;
}

// The items and units of one data type: its definitions apply at every depth.
PlistValue nodeSchema(const std::string& node, const PlistValue& definitions) {
    PlistValue properties = metadataProperties();
    // The items refer back to this same node, so one entry covers nesting of any depth.
    properties.set(keys::kItems, dict({{"type", str("array")}, {"items", schemaRef(node)}}));
    PlistValue units = PlistValue::array();
    for (std::string_view unit : jsonUnits()) units.append(str(unit));
    for (const std::string_view key : definitions.sortedKeys()) {
        // Skipping these keeps a definition from replacing the metadata schemas set above.
        if (key.starts_with('_')) continue;
        const PlistValue definition = definitions.get(key);
        properties.set(key, propertySchema(definition, node));
        // The siblings that -json adds beside a text; none beside a literal.
        const bool literal = definition.get(keys::kIsLiteral).truthValue();
        const std::pair<std::string_view, PlistValue> siblings[] = {
            {kNumberSuffix, type("number")}, {kUnitSuffix, dict({{"enum", units}})}, {kBooleanSuffix, type("boolean")}};
        for (const auto& [suffix, schema] : siblings) {
            const std::string sibling = std::string(key) + std::string(suffix);
            // A sibling name that is itself a defined property keeps its own schema, in line with
            // recordsForJson, which does not write over stored values.
            if (definitions.contains(sibling)) continue;
            // The schema false refuses any value: for a literal "version", a "version_number" or
            // "version_unit" makes the item invalid, while "version_bool" keeps its boolean
            // schema.
            properties.set(sibling, literal && suffix != kBooleanSuffix ? PlistValue::boolean(false) : schema);
        }
    }
    // Keys without a definition are allowed, provided that their value has one of the general
    // forms.
    return dict({{"type", str("object")}, {"properties", properties}, {"additionalProperties", valueSchema(node)}});
}

// A missing bundle, a missing file and content that is not a dictionary all come back as an empty
// dictionary, so callers can go through the entries without a check.
PlistValue readDefinitions(const std::shared_ptr<rg::PluginBundle>& bundle) {
    if (!bundle) return PlistValue::dictionary();
    std::optional<std::string> file = bundle->pathForResource(keys::kPropertiesResource, "plist");
    PlistValue definitions = file ? rg::readPlistDictionary(*file) : PlistValue();
    return definitions.isDictionary() ? definitions : PlistValue::dictionary();
}

// The library's definitions, then each package's, the later replacing the
// earlier whole; a size and free space also as byte counts.
PlistValue definitionsOf(const PlistValue& library, const std::vector<std::shared_ptr<rg::PluginBundle>>& packages) {
    PlistValue merged = PlistValue::dictionary();
    for (const PlistDictEntry& entry : library.entries()) merged.set(entry.key, entry.value);
    for (const auto& package : packages) {
        // Held in a local because entries() is a view into it, which must last for the loop.
        const PlistValue definitions = readDefinitions(package);
        for (const PlistDictEntry& entry : definitions.entries()) merged.set(entry.key, entry.value);
    }
    // Looked up after the merge, so a package's own definitions count. Both must be there: a size
    // without free space gets no byte count definition.
    const PlistValue size = merged.get(keys::kSize), freeSpace = merged.get(keys::kFreeSpace);
    if (size.isDictionary() && freeSpace.isDictionary()) {
        for (const auto& [key, from] : {std::pair{keys::kSizeInBytes, size}, std::pair{keys::kFreeSpaceInBytes, freeSpace}}) {
            // The flag goes on a copy, so the plain size keeps its text schema while
            // propertySchema makes the byte count an integer. A merged definition that already has
            // the byte count's key is replaced.
            PlistValue copy = from.deepCopy();
            copy.set(keys::kIsByteSize, PlistValue::boolean(true));
            merged.set(key, copy);
        }
    }
    return merged;
}

}  // namespace

PlistValue recordsJsonSchema(rg::RGDocument& document) {
    const PlistValue library = readDefinitions(document.frameworkBundle());
    // An ordered map, so the schema lists data types by identifier, whatever order the packages
    // were found in.
    std::map<std::string, std::vector<std::shared_ptr<rg::PluginBundle>>> packagesByDataType;
    for (const auto& [identifier, bundle] : rg::RGReporter::reporterBundles()) {
        const PlistValue dataType = bundle->manifestValue(keys::kManifestDataType);
        // Several packages may declare one data type. The lookup below fetches them together, so
        // the first one met is enough and the rest are skipped.
        if (!dataType.isString() || packagesByDataType.count(std::string(dataType.stringValue()))) continue;
        if (const auto* packages = rg::RGReporter::reporterBundlesForDataType(dataType.stringValue()))
            packagesByDataType[std::string(dataType.stringValue())] = *packages;
    }

    PlistValue defs = PlistValue::dictionary();
    defs.set("definition", definitionSchema());
    defs.set("node", nodeSchema("node", library));  // a data type that no package here declares
    PlistValue checks = PlistValue::array();
    PlistValue declared = PlistValue::array();
    for (const auto& [dataType, packages] : packagesByDataType) {
        defs.set(dataType, nodeSchema(dataType, definitionsOf(library, packages)));
        // "required" matters inside the "if": "properties" alone also holds when the key is
        // absent, and a record without a data type would then be checked against each node in
        // turn.
        checks.append(dict({{"if", dict({{"properties", dict({{keys::kDataType, dict({{"const", str(dataType)}})}})},
                                          {"required", strings({keys::kDataType})}})},
                            {"then", schemaRef(dataType)}}));
        declared.append(str(dataType));
    }
    // Catches the data types that no check above names: outside the declared list, the "else"
    // applies the library-only node. There is no "then", as a declared type is covered by its own
    // check.
    checks.append(dict({{"if", dict({{"properties", dict({{keys::kDataType, dict({{"enum", declared}})}})}})},
                        {"else", schemaRef("node")}}));
    // All checks are applied, but their constants differ, so at most one "then" takes effect for a
    // record.
    defs.set("record", dict({{"type", str("object")}, {"required", strings({keys::kDataType})}, {"allOf", checks}}));

    // The top level is closed: a key besides these two, or another schema version, makes the
    // output invalid.
    return dict({
        {"$schema", str("https://json-schema.org/draft/2020-12/schema")},
        {"title", str("rigscan -json, schema version " + std::to_string(kJsonSchemaVersion))},
        {"type", str("object")},
        {"required", strings({"schemaVersion", "records"})},
        {"additionalProperties", PlistValue::boolean(false)},
        {"properties", dict({{"schemaVersion", dict({{"const", PlistValue::integer(kJsonSchemaVersion)}})},
                             {"records", dict({{"type", str("array")}, {"items", schemaRef("record")}})}})},
        {"$defs", defs},
    });
}

}  // namespace rigscan
