// The JSON Schema of -json, made by rigscan -json -schema from the reporters'
// definitions: a valid draft 2020-12 schema that this machine's output and
// the fixtures' pass, and that catches a record of the wrong shape.
#include "ReporterRun.h"

#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

namespace {

using rg::PlistValue;

const std::string kValidator = std::string(RG_SOURCE_DIR) + "/tests/fixtures/schema/validate.py";

// The python that has the validator: Debian's python3-jsonschema.
std::string validatingPython() {
    // An interpreter counts only if it can import jsonschema. The system's own is tried first,
    // since the python3 found through PATH may be another one that lacks the module.
    for (const char* python : {"/usr/bin/python3", "python3"})
        if (rgtest::runCommand({python, "-c", "import jsonschema"}).status == 0) return python;
    // Empty means that neither interpreter has the module; the caller then skips, or fails under
    // CI.
    return {};
}

// Validates all files in one run of the script and returns its output lines. Callers match line i
// with file i, so they check the count before they index. The script must exit with 0 for invalid
// files too: a bad file is told by its line, and any other status means that the validation itself
// went wrong.
std::vector<std::string> verdicts(const std::string& python, const std::string& schema,
                                  const std::vector<std::string>& files) {
    std::vector<std::string> argv = {python, kValidator, schema};
    argv.insert(argv.end(), files.begin(), files.end());
    const rgtest::CommandResult result = rgtest::runCommand(argv);
    EXPECT_EQ(result.status, 0) << result.out;
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

PlistValue dict(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistValue d = PlistValue::dictionary();
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
}

// Wraps the records in the top-level object that the schema describes. The default version is the
// one the schema accepts; another is passed only to see it refused.
std::string jsonOf(const PlistValue& records, std::int64_t version = 2) {
    return rg::writePlistJson(dict({{"schemaVersion", PlistValue::integer(version)}, {"records", records}})).bytes;
}

// The smallest document with one item of the given type. The item ends up at /records/0/_items/0,
// the path that the expected verdicts below begin with.
PlistValue oneRecord(std::string_view dataType, const PlistValue& item) {
    PlistValue items = PlistValue::array();
    items.append(item);
    PlistValue records = PlistValue::array();
    records.append(dict({{"_dataType", PlistValue::string(dataType)}, {"_items", items}}));
    return records;
}

TEST(JsonSchema, OutputsOfThisMachineAndTheFixturesAreValid) {
    const std::string python = validatingPython();
    if (python.empty()) {
        // Under CI a missing validator is a failure, because a skipped test would let the schema
        // go unchecked there without notice.
        if (rgtest::underCI()) FAIL() << "python3-jsonschema missing under CI";
        GTEST_SKIP() << "python3-jsonschema missing";
    }
    rgtest::TempDir dir;
    // This one schema serves every output below, whatever the detail level, the machine or the
    // document it came from.
    const rgtest::CapturedRun schema = rgtest::runReportTool({"-json", "-schema"});
    ASSERT_EQ(schema.status, 0) << schema.err;
    rgtest::writeWholeFile(dir.path() + "/schema.json", schema.out);

    // A report document of the fixtures in the binary form, as rigscan opens it.
    const rg::PlistParseResult hostile = rg::parsePlist(
        rgtest::readWholeFile(std::string(RG_SOURCE_DIR) + "/tests/fixtures/documents/hostile-report.plist"),
        rg::kPlistFormsAll);
    ASSERT_TRUE(hostile.ok()) << hostile.error;
    rgtest::writeWholeFile(dir.path() + "/hostile.rgx", rg::writePlistBinary(hostile.value).bytes);

    const std::string machines = std::string(RG_SOURCE_DIR) + "/tests/fixtures/machines";
    const std::string documents = std::string(RG_SOURCE_DIR) + "/tests/fixtures/diff";
    struct Output {
        const char* name;
        std::vector<std::string> arguments;
        rgtest::EnvChanges env;
    };
    const Output outputs[] = {
        {"this machine", {"-json"}, {}},
        {"this machine at mini", {"-json", "-detailLevel", "mini"}, {}},
        {"a captured machine", {"-json"}, {{"RIGSCAN_SYSROOT", machines + "/vm-test"}}},
        {"a report document", {"-open", documents + "/new.rgx", "-json"}, {}},
        {"a hostile report document", {"-open", dir.path() + "/hostile.rgx", "-json"}, {}},
    };
    std::vector<std::string> files;
    for (const Output& output : outputs) {
        const rgtest::CapturedRun run = rgtest::runReportTool(output.arguments, output.env);
        ASSERT_EQ(run.status, 0) << output.name << ": " << run.err;
        // The name is built before the element is added, so the files are 0.json, 1.json and so
        // on, and files[i] belongs to outputs[i].
        files.push_back(dir.path() + "/" + std::to_string(files.size()) + ".json");
        rgtest::writeWholeFile(files.back(), run.out);
    }
    const std::vector<std::string> got = verdicts(python, dir.path() + "/schema.json", files);
    ASSERT_EQ(got.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(got[i], "valid") << outputs[i].name;

    // Each defect of shape or type is caught, where it is.
    struct Broken {
        const char* name;
        std::string json;
        std::string verdict;
    };
    // An _order has to be a number, and this one is text. The definitions are set on the record,
    // beside _items, and the item stays empty, so that the order is the only thing wrong in the
    // document.
    PlistValue definitions = dict({{"serial_number", dict({{"_order", PlistValue::string("first")}})}});
    PlistValue badDefinition = oneRecord("RGStorageDataType", dict({}));
    badDefinition.at(0).set("_properties", definitions);
    // Each document has a single defect, and its verdict is compared as a whole: the path to the
    // offending value, then the message in jsonschema's own wording, so a change of wording in
    // that library shows up here. "False schema" means that the schema names the property but
    // allows no value for it, as for kernel_release_number.
    const Broken broken[] = {
        {"another schema version", jsonOf(PlistValue::array(), 1), "invalid: /schemaVersion: 2 was expected"},
        {"a byte count as text", jsonOf(oneRecord("RGStorageDataType", dict({{"size_in_bytes", PlistValue::string("12 GB")}}))),
         "invalid: /records/0/_items/0/size_in_bytes: '12 GB' is not of type 'integer'"},
        {"a number beside a literal",
         jsonOf(oneRecord("RGSoftwareDataType", dict({{"kernel_release", PlistValue::string("6")},
                                                      {"kernel_release_number", PlistValue::integer(6)}}))),
         "invalid: /records/0/_items/0/kernel_release_number: False schema does not allow 6"},
        {"a yes/no sibling as text",
         jsonOf(oneRecord("RGNetworkDataType", dict({{"ip_assigned_bool", PlistValue::string("yes")}}))),
         "invalid: /records/0/_items/0/ip_assigned_bool: 'yes' is not of type 'boolean'"},
        {"a record without its data type", jsonOf([] {
             // Built by hand because oneRecord always writes a _dataType, which is the very key to
             // be left out.
             PlistValue records = PlistValue::array();
             records.append(dict({{"_items", PlistValue::array()}}));
             return records;
         }()),
         "invalid: /records/0: '_dataType' is a required property"},
        {"an order that is no number", jsonOf(badDefinition),
         "invalid: /records/0/_properties/serial_number/_order: 'first' is not valid under any of the given schemas"},
    };
    std::vector<std::string> brokenFiles;
    for (const Broken& b : broken) {
        brokenFiles.push_back(dir.path() + "/broken" + std::to_string(brokenFiles.size()) + ".json");
        rgtest::writeWholeFile(brokenFiles.back(), b.json);
    }
    // The same schema file as for the valid outputs, so a schema loose enough to accept everything
    // would fail here.
    const std::vector<std::string> caught = verdicts(python, dir.path() + "/schema.json", brokenFiles);
    ASSERT_EQ(caught.size(), brokenFiles.size());
    for (std::size_t i = 0; i < brokenFiles.size(); ++i) EXPECT_EQ(caught[i], broken[i].verdict) << broken[i].name;
}

TEST(JsonSchema, TheSchemaGoesWithJsonAlone) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // In the last case -schema does stand with -json, so the complaint is about the data type
    // after it: the schema takes no selection.
    const Case cases[] = {
        {{"-schema"}, "rigscan: -schema goes with -json only (see rigscan -help)\n"},
        {{"-xml", "-schema"}, "rigscan: -schema goes with -json only (see rigscan -help)\n"},
        {{"-json", "-schema", "usb"}, "rigscan: unexpected argument 'usb' (see rigscan -help)\n"},
    };
    for (const Case& c : cases) {
        const rgtest::CapturedRun run = rgtest::runReportTool(c.arguments);
        // Status 2 marks a usage error. The error text is compared in full, so an additional
        // message would fail the test as well.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
