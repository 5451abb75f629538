// The report tool's files: -save and -open in separate processes, the JSON
// for scripts (read by python3), the -txt and -rtf exports, the level of an
// opened document, and the errors of the file commands.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/ReportKeys.h>

#include "DataTypeList.h"
#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace keys = rg::keys;
using rg::PlistValue;
using Lines = std::vector<std::string>;
using Environment = std::vector<std::pair<const char*, std::optional<std::string>>>;

namespace {

const std::string kTool = std::string(RG_BIN_DIR) + "/rigscan";

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs the tool with the catalogue's reporters (unless the environment says
// otherwise), standard output and error to files.
ToolRun runTool(const std::vector<std::string>& arguments, Environment environment = {}) {
    // The captured output gets a folder of its own, apart from the folder in which a test looks
    // for its files.
    rgtest::TempDir dir;
    // The first three variables are unset so that settings of the calling shell cannot reach the
    // tool, and the C locale keeps messages such as "No such file or directory" in English.
    rgtest::ScopedEnv env({{"RIGSCAN_TOOL", std::nullopt},
                           {"RIGSCAN_TOOL_TIMEOUT", std::nullopt},
                           {"RIGSCAN_HELPER", std::nullopt},
                           {"RIGSCAN_REPORTER_PATH", rgtest::fixtureFolder("catalogue")},
                           {"LC_ALL", "C"}});
    // The caller's values are set last and so replace the defaults above; openingEnvironment
    // relies on this to replace the reporter path.
    for (const auto& [name, value] : environment) env.set(name, value);
    rgtest::CapturedRun run = rgtest::runCapturing(kTool, arguments, dir.path());
    return ToolRun{run.status, std::move(run.out), std::move(run.err)};
}

// getline drops the line ends and adds no empty line after the last one: "a\nb\n" gives two lines,
// and an empty text gives none. The number of lines can therefore serve as the number of listed
// data types.
Lines linesOf(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The records of a report document by data type: another machine may list
// them in another order (display names come from its own packages).
std::map<std::string, PlistValue> recordsByDataType(const std::string& xml) {
    // emplace keeps the first record of a data type, so a repeated one would make the map smaller
    // than the number of records.
    std::map<std::string, PlistValue> result;
    PlistValue records = rg::parsePlist(xml, rg::kPlistFormsDocument, rg::PlistMutability::Immutable).value;
    for (const PlistValue& record : records.elements())
        result.emplace(std::string(record.get(keys::kDataType).stringValue()), record);
    return result;
}

bool exists(const std::string& path) {
    // Any failure of stat counts as absent, not only a missing file.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A report tool that only leaves a mark when it is run.
std::string markingTool(const std::string& dir) {
    // The script finds its own folder from $0, so the mark lands in dir whatever the working
    // directory is. It needs the execute permission set below, and it exits with 3 so that a run
    // could not pass for a successful one.
    const std::string path = dir + "/marking-tool.sh";
    rgtest::writeWholeFile(path, "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 3\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Opening must never gather: no reporter packages and a tool that marks being run.
Environment openingEnvironment(const std::string& tool) {
    return {{"RIGSCAN_REPORTER_PATH", "/nonexistent"}, {"RIGSCAN_TOOL", tool}};
}

}  // namespace

TEST(RigscanFiles, ASavedDocumentOpensInAnotherProcessWithTheSameRecords) {
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/report.rgx";
    ToolRun saved = runTool({"-save", path});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "");
    EXPECT_EQ(saved.err.find("Saving"), std::string::npos) << "progress only on a terminal: " << saved.err;
    const std::string bytes = rgtest::readWholeFile(path);
    rg::PlistParseResult records = rg::parsePlistXml(bytes, rg::PlistMutability::Immutable);
    ASSERT_TRUE(records.value.isArray());
    // Every record was gathered by a report tool run of its own.
    ToolRun listed = runTool({"-list"});
    ASSERT_EQ(records.value.size(), rgtest::listedIdentifiers(listed.out).size());
    for (const PlistValue& record : records.value.elements()) {
        EXPECT_TRUE(record.contains("_RGResponseTime")) << record.get(keys::kDataType).stringValue();
        EXPECT_TRUE(record.get(keys::kParentDataType).isString());
    }

    const std::string tool = markingTool(dir.path());
    ToolRun xml = runTool({"-open", path, "-xml"}, openingEnvironment(tool));
    EXPECT_EQ(xml.status, 0) << xml.err;
    EXPECT_TRUE(recordsByDataType(xml.out) == recordsByDataType(bytes));
    EXPECT_EQ(recordsByDataType(xml.out).size(), records.value.size());
    // The same data types with the same parents (the names need the packages, the order with them).
    ToolRun openedList = runTool({"-open", path, "-list"}, openingEnvironment(tool));
    auto typesAndParents = [](const std::string& list) {
        std::set<std::string> result;
        for (const rgtest::DataTypeRow& row : rgtest::parseDataTypeList(list))
            result.insert(row.at("IDENTIFIER") + " " + row.at("PARENT"));
        return result;
    };
    EXPECT_EQ(typesAndParents(openedList.out), typesAndParents(listed.out));
    ToolRun text = runTool({"-open", path}, openingEnvironment(tool));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("fixture_label"), std::string::npos) << text.out;
    EXPECT_FALSE(exists(dir.path() + "/ran")) << "opening a document ran the report tool";

    // Named data types: only those are saved.
    const std::string two = dir.path() + "/two.rgx";
    ASSERT_EQ(runTool({"-save", two, "RGCatMiniDataType", "RGCatFullDataType"}).status, 0);
    PlistValue named = rg::parsePlist(rgtest::readWholeFile(two), rg::kPlistFormsDocument).value;
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named.at(0).get(keys::kDataType).stringValue(), "RGCatMiniDataType");
}

// Listing the data types and opening a document read the packages'
// manifests and string tables only: their code loads to gather, and then only.
TEST(RigscanFiles, ListingAndOpeningLoadNoReporterCode) {
    rgtest::TempDir dir;
    const std::string loads = dir.path() + "/loads", path = dir.path() + "/report.rgx";
    const Environment lazy = {{"RIGSCAN_REPORTER_PATH", rgtest::fixtureFolder("lazy")}, {"RG_TEST_LOAD_LOG", loads}};
    ToolRun listed = runTool({"-list"}, lazy);
    ASSERT_EQ(listed.status, 0) << listed.err;
    // A data type that no table names is listed by its identifier.
    auto words = [](const std::string& line) {
        Lines result;
        std::istringstream in(line);
        for (std::string word; in >> word;) result.push_back(word);
        return result;
    };
    const Lines rows = linesOf(listed.out);
    ASSERT_EQ(rows.size(), 3u) << listed.out;
    EXPECT_EQ(words(rows[1]), (Lines{"lazynamed", "RGLazyNamedDataType", "Lazy", "Named", "-"}));
    EXPECT_EQ(words(rows[2]), (Lines{"lazybare", "RGLazyBareDataType", "RGLazyBareDataType", "-"}));
    EXPECT_EQ(rgtest::readWholeFile(loads), "");

    // Gathering loads the code of the data type gathered.
    ToolRun saved = runTool({"-save", path, "RGLazyBareDataType"}, lazy);
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(rgtest::readWholeFile(loads), "load LazyBare\n");

    const std::string package = "org.rgsupport.test.lazybare";
    const std::vector<std::pair<Lines, std::string>> outputs = {
        {{}, package},
        {{"-xml"}, package},
        {{"-json"}, package},
        {{"-list"}, "RGLazyBareDataType"},
        {{"-list", "-json"}, "\"RGLazyBareDataType\""},
        {{"-micro"}, "Model:"},  // no line of its own for this data type
        {{"-detailLevel", "basic"}, package},
    };
    for (const auto& [output, shown] : outputs) {
        SCOPED_TRACE(output.empty() ? "text" : output.front());
        std::remove(loads.c_str());
        Lines arguments = {"-open", path};
        arguments.insert(arguments.end(), output.begin(), output.end());
        ToolRun opened = runTool(arguments, lazy);
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_EQ(opened.err, "");
        EXPECT_NE(opened.out.find(shown), std::string::npos) << opened.out;
        EXPECT_EQ(rgtest::readWholeFile(loads), "");
    }
}

TEST(RigscanFiles, JsonTextAndRichTextOutputs) {
    RG_REQUIRE_PEER("python3");
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/report.rgx";
    ASSERT_EQ(runTool({"-save", path}).status, 0);
    const std::string tool = markingTool(dir.path());

    struct Case {
        Lines arguments;
    } jsonCases[] = {{{"-json"}}, {{"-json", "RGCatMiniDataType"}}, {{"-open", path, "-json"}}};
    for (const Case& c : jsonCases) {
        ToolRun json = runTool(c.arguments);
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(rgtest::runCommand({"python3", "-m", "json.tool"}, json.out).status, 0) << json.out;
        rgtest::CommandResult shape = rgtest::runCommand(
            {"python3", "-c",
             "import json,sys; d=json.load(sys.stdin); assert set(d)=={'schemaVersion','records'}, d.keys(); "
             "assert d['schemaVersion']==2; print(len(d['records'])); "
             "print(all(isinstance(r.get('_dataType'), str) for r in d['records']))"},
            json.out);
        EXPECT_EQ(shape.status, 0) << json.out;
        Lines counts = linesOf(shape.out);
        ASSERT_EQ(counts.size(), 2u) << shape.out;
        EXPECT_EQ(counts[0], c.arguments.size() == 2 && c.arguments[0] == "-json" ? "1" : "7");
        EXPECT_EQ(counts[1], "True");
    }

    // The exports, from the live document and from the opened one.
    for (bool opened : {false, true}) {
        const std::string txt = dir.path() + "/report.txt", rtf = dir.path() + "/report.rtf";
        Lines txtArguments = {"-txt", txt}, rtfArguments = {"-rtf", rtf};
        if (opened) {
            txtArguments.insert(txtArguments.begin(), {"-open", path});
            rtfArguments.insert(rtfArguments.begin(), {"-open", path});
        }
        ASSERT_EQ(runTool(txtArguments, opened ? openingEnvironment(tool) : Environment{}).status, 0);
        ASSERT_EQ(runTool(rtfArguments, opened ? openingEnvironment(tool) : Environment{}).status, 0);
        // UTF-8 without a byte-order mark: what grep, less and diff read.
        const std::string text = rgtest::readWholeFile(txt);
        EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF")) << text.substr(0, 3);
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_NE(text.find("fixture_label"), std::string::npos);
        const std::string rich = rgtest::readWholeFile(rtf);
        EXPECT_EQ(rich.rfind("{\\rtf1", 0), 0u) << rich.substr(0, 40);
        EXPECT_NE(rich.find("fixture_label"), std::string::npos);
    }
    EXPECT_FALSE(exists(dir.path() + "/ran"));
}

TEST(RigscanFiles, AnOpenedDocumentKeepsItsLevelOrLowersIt) {
    rgtest::TempDir dir;
    const std::string basic = dir.path() + "/basic.rgx";
    ASSERT_EQ(runTool({"-save", basic, "-detailLevel", "basic"}).status, 0);
    const std::string tool = markingTool(dir.path());
    auto identifiers = [](const std::string& list) {
        const std::vector<std::string> listed = rgtest::listedIdentifiers(list);
        return std::set<std::string>(listed.begin(), listed.end());
    };
    const std::set<std::string> basicTypes = identifiers(runTool({"-list", "-detailLevel", "basic"}).out);
    const std::set<std::string> miniTypes = identifiers(runTool({"-list", "-detailLevel", "mini"}).out);
    ASSERT_LT(miniTypes.size(), basicTypes.size());
    struct Case {
        const char* level;
        const std::set<std::string>& expected;
    } cases[] = {{"full", basicTypes}, {"basic", basicTypes}, {"mini", miniTypes}};
    for (const Case& c : cases) {
        ToolRun list = runTool({"-open", basic, "-detailLevel", c.level, "-list"}, openingEnvironment(tool));
        EXPECT_EQ(identifiers(list.out), c.expected) << c.level;
    }
    // Not raised by -detailLevel full: the file's own records, as saved.
    ToolRun full = runTool({"-open", basic, "-detailLevel", "full", "-xml"}, openingEnvironment(tool));
    EXPECT_TRUE(recordsByDataType(full.out) == recordsByDataType(rgtest::readWholeFile(basic)));
    EXPECT_FALSE(exists(dir.path() + "/ran"));
}

TEST(RigscanFiles, ErrorsOfTheFileCommands) {
    rgtest::TempDir dir;
    const std::string garbage = dir.path() + "/garbage.rgx";
    rgtest::writeWholeFile(garbage, "not a report\n");
    // Report documents that fail to open, each for its own reason.
    auto document = [&](const std::string& name, const std::string& bytes) {
        rgtest::writeWholeFile(dir.path() + "/" + name, bytes);
        return dir.path() + "/" + name;
    };
    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    const std::string empty = document("empty.rgx", "");
    const std::string truncated = document("truncated.rgx", header + "<array>\n<dict>\n<key>_dataType</key>\n");
    const std::string deep = document("deep.rgx", header + [] {
        std::string open;
        for (int i = 0; i < 600; ++i) open += "<array>";
        return open;
    }());
    const std::string dictionary = document("dictionary.rgx", header + "<dict/>\n</plist>\n");
    // Opens (512 levels are allowed), but the JSON's root adds one more: refused
    // before any of the output is written, though more than a piece of it
    // comes first.
    std::string levels, deepestPath = "/records/0/_items/0/deep";
    for (int i = 0; i < 508; ++i) levels += "<array>";
    for (int i = 0; i < 508; ++i) levels += "</array>";
    for (int i = 0; i < 507; ++i) deepestPath += "/0";
    const std::string deepest = document(
        "deepest.rgx", header + "<array><dict><key>_dataType</key><string>RGSoftwareDataType</string><key>_items</key>"
                                "<array><dict><key>_name</key><string>x</string><key>big</key><string>" +
                           std::string(std::size_t(3) << 20, 'x') + "</string><key>deep</key>" +
                           levels + "</dict></array></dict></array>\n</plist>\n");
    struct Case {
        Lines arguments;
        int status;
        std::string error;  // the whole of standard error
    } cases[] = {
        {{"-save"}, 2, "rigscan: -save needs a file name (see rigscan -help)\n"},
        {{"-txt"}, 2, "rigscan: -txt needs a file name (see rigscan -help)\n"},
        {{"-open"}, 2, "rigscan: -open needs a file name (see rigscan -help)\n"},
        {{"-open", garbage, "-open", garbage}, 2, "rigscan: only one -open per run (see rigscan -help)\n"},
        {{"-save", "a.rgx", "-rtf", "b.rtf"}, 2,
         "rigscan: only one output mode per run; -rtf is a second (see rigscan -help)\n"},
        {{"-txt", "a.txt", "RGCatMiniDataType"}, 2,
         "rigscan: unexpected argument 'RGCatMiniDataType' (see rigscan -help)\n"},
        {{"-open", garbage, "-version"}, 2,
         "rigscan: -open goes with an output, not with -help or -version (see rigscan -help)\n"},
        {{"-open", dir.path() + "/missing.rgx"}, 1,
         "rigscan: cannot open: " + dir.path() + "/missing.rgx: No such file or directory\n"},
        {{"-open", dir.path() + "/\x1b[31mred.rgx"}, 1,
         "rigscan: cannot open: " + dir.path() + "/?[31mred.rgx: No such file or directory\n"},
        {{"-open", garbage, "-xml"}, 1,
         "rigscan: cannot open: " + garbage + ": not a property list (neither XML nor binary)\n"},
        {{"-open", empty}, 1, "rigscan: cannot open: " + empty + ": an empty file, not a report document\n"},
        {{"-open", truncated, "-json"}, 1,
         "rigscan: cannot open: " + truncated + ": XML property list, line 6, column 1: no element found\n"},
        {{"-open", deep, "-list"}, 1,
         "rigscan: cannot open: " + deep +
             ": XML property list, line 3, column 3585: nesting deeper than 512 levels\n"},
        {{"-open", dictionary, "-micro"}, 1,
         "rigscan: cannot open: " + dictionary +
             ": not a report document (its root is a dictionary, not an array of records)\n"},
        {{"-save", dir.path() + "/no/such/folder.rgx"}, 1,
         "rigscan: cannot write " + dir.path() + "/no/such/folder.rgx: No such file or directory\n"},
        {{"-txt", dir.path() + "/no/such/folder.txt"}, 1,
         "rigscan: cannot write " + dir.path() + "/no/such/folder.txt: No such file or directory\n"},
        // Both exports are written as they are made: a device that refuses them is still an error.
        {{"-rtf", dir.path() + "/no/such/folder.rtf"}, 1,
         "rigscan: cannot write " + dir.path() + "/no/such/folder.rtf: No such file or directory\n"},
        {{"-rtf", "/dev/full"}, 1, "rigscan: cannot write /dev/full: No space left on device\n"},
        {{"-txt", "/dev/full"}, 1, "rigscan: cannot write /dev/full: No space left on device\n"},
    };
    for (const Case& c : cases) {
        ToolRun run = runTool(c.arguments, {{"RIGSCAN_REPORTER_PATH", "/nonexistent"}});
        EXPECT_EQ(run.status, c.status) << c.error;
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out, "") << c.error;
    }
    ToolRun refused = runTool({"-open", deepest, "-json"}, {{"RIGSCAN_REPORTER_PATH", "/nonexistent"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "rigscan: cannot write the records: nesting deeper than 512 levels at " + deepestPath + "\n");
    EXPECT_TRUE(refused.out.empty()) << refused.out.size() << " bytes written";
    EXPECT_FALSE(exists("a.rgx"));

    // An endless device, a large file and a folder are refused, never read without bound.
    const std::string large = document("large.rgx", header + std::string(200000, ' ') + "<array/>\n</plist>\n");
    for (const auto& [path, reason] : std::initializer_list<std::pair<std::string, std::string>>{
             {"/dev/zero", "larger than 100000 bytes"}, {large, "larger than 100000 bytes"},
             {dir.path(), "Is a directory"}}) {
        ToolRun run = runTool({"-open", path, "-xml"},
                              {{"RIGSCAN_REPORTER_PATH", "/nonexistent"}, {"RIGSCAN_INPUT_LIMIT", "100000"}});
        EXPECT_EQ(run.status, 1) << path;
        EXPECT_EQ(run.err, "rigscan: cannot open: " + path + ": " + reason + "\n");
    }
}

namespace {

TEST(RigscanFiles, ExportsOfOneSection) {
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/report.rgx";
    ASSERT_EQ(runTool({"-save", path}).status, 0);
    const std::string tool = markingTool(dir.path());
    // Display names by data type, as the opened document lists them.
    std::map<std::string, std::string> names;
    for (const rgtest::DataTypeRow& row :
         rgtest::parseDataTypeList(runTool({"-open", path, "-list"}, openingEnvironment(tool)).out))
        names[row.at("IDENTIFIER")] = row.at("DISPLAY NAME");
    ASSERT_TRUE(names.count("RGCatMiniDataType"));
    const std::string txt = dir.path() + "/one.txt", rtf = dir.path() + "/one.rtf";
    ToolRun text = runTool({"-open", path, "-txt", txt, "-section", "RGCatMiniDataType"}, openingEnvironment(tool));
    ASSERT_EQ(text.status, 0) << text.err;
    ToolRun rich = runTool({"-open", path, "-rtf", rtf, "-section", "RGCatMiniDataType"}, openingEnvironment(tool));
    ASSERT_EQ(rich.status, 0) << rich.err;
    const std::string shown = rgtest::readWholeFile(txt), richText = rgtest::readWholeFile(rtf);
    EXPECT_EQ(richText.rfind("{\\rtf1", 0), 0u);
    for (const auto& [type, name] : names) {
        const bool wanted = type == "RGCatMiniDataType";
        EXPECT_EQ(shown.find(name + ":") != std::string::npos, wanted) << name << "\n" << shown;
        EXPECT_EQ(richText.find(type) != std::string::npos, wanted) << type;
    }
    // A data type that the report does not hold, and -section without an export.
    EXPECT_EQ(runTool({"-open", path, "-txt", txt, "-section", "RGNoSuchDataType"}, openingEnvironment(tool)).status, 2);
    EXPECT_EQ(runTool({"-xml", "-section", "RGCatMiniDataType"}).status, 2);
    EXPECT_FALSE(exists(dir.path() + "/ran"));
}

}  // namespace

namespace {

const std::string kHostileFixture = std::string(RG_SOURCE_DIR) + "/tests/fixtures/documents/hostile-report.plist";

// Where text holds a control character (C0 but the allowed ones, DEL, C1 in
// UTF-8): the offset, or npos.
std::size_t controlAt(const std::string& text, std::string_view allowed = "\n\f") {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && allowed.find(text[i]) == std::string_view::npos) || c == 0x7F) return i;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return i;
    }
    return std::string::npos;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A report document from anyone plants nothing: it is made from the fixture as
// a binary document, since XML cannot hold the escape sequences. No control
// character reaches a text output, only web links link, actions are labels,
// and the stores keep the values that the report holds.
TEST(RigscanFiles, AHostileDocumentPlantsNothingInAnyOutput) {
    RG_REQUIRE_PEER("pdftotext");
    RG_REQUIRE_PEER("python3");
    rgtest::TempDir dir;
    rg::PlistParseResult source = rg::parsePlist(rgtest::readWholeFile(kHostileFixture), rg::kPlistFormsAll);
    ASSERT_TRUE(source.ok()) << source.error;
    const std::string path = dir.path() + "/hostile.rgx";
    rgtest::writeWholeFile(path, rg::writePlistBinary(source.value).bytes);
    const Environment opening = openingEnvironment(markingTool(dir.path()));
    auto run = [&](Lines arguments) {
        arguments.insert(arguments.begin(), {"-open", path});
        ToolRun result = runTool(arguments, opening);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    };

    // Plain text, and the same lines in the export.
    const std::string text = run({});
    EXPECT_EQ(controlAt(text), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("host?]0;pwned?name\n")) << text;
    const std::string txt = dir.path() + "/report.txt";
    run({"-txt", txt});
    EXPECT_EQ(rgtest::readWholeFile(txt), text);
    for (const char* line : {"    Item?[31m:", "      title: ?]0;pwned?", "      clear: ?[2J", "      csi: ?",
                             "      del: a?b", "      label?[1m: plain", "      run: file:///bin/sh",
                             "      count: 12345", "      size_minus_one: -1", "      size_na: n/a",
                             "RGTitle?DataType:"})
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;

    // Rich text and PDF: one link, to the web; the action's value is text.
    const std::string rtf = dir.path() + "/report.rtf", pdf = dir.path() + "/report.pdf";
    run({"-rtf", rtf});
    const std::string rich = rgtest::readWholeFile(rtf);
    EXPECT_EQ(controlAt(rich), std::string::npos);
    EXPECT_EQ(count(rich, "HYPERLINK"), 1u) << rich;
    EXPECT_NE(rich.find("HYPERLINK \"HTTPS://ok.example\""), std::string::npos);
    EXPECT_NE(rich.find("?]0;pwned?"), std::string::npos);
    run({"-pdf", pdf});
    const std::string printed = rgtest::readWholeFile(pdf);
    EXPECT_EQ(count(printed, "/URI ("), 1u);
    EXPECT_NE(printed.find("/URI (HTTPS://ok.example)"), std::string::npos);
    const std::string pages = rgtest::runCommand({"pdftotext", "-layout", "-enc", "UTF-8", pdf, "-"}).out;
    EXPECT_EQ(controlAt(pages), std::string::npos) << pages;
    for (const char* shown : {"Item?[31m:", "?]0;pwned?", "a?b", "file:///bin/sh", "-1", "n/a"})
        EXPECT_NE(pages.find(shown), std::string::npos) << shown << "\n" << pages;

    // The micro report's text and the list of data types.
    EXPECT_EQ(run({"-micro"}), "Model: Model?[2J, BootROM ,  processors, ?cpu, SMC \n");
    const std::string list = run({"-list"});
    EXPECT_EQ(controlAt(list), std::string::npos) << list;
    EXPECT_NE(list.find(" RGTitle?DataType "), std::string::npos) << list;

    // The stores keep what the report holds: C1 and DEL as they are.
    PlistValue records = rg::parsePlist(run({"-xml"}), rg::kPlistFormsDocument).value;
    PlistValue item;
    for (const PlistValue& record : records.elements())
        if (record.get(keys::kDataType) == PlistValue::string("RGHostileDataType")) item = record.get("_items").at(0);
    ASSERT_TRUE(item.isDictionary());
    EXPECT_EQ(item.get("csi"), PlistValue::string("\u009B"));
    EXPECT_EQ(item.get("del"), PlistValue::string("a\x7f" "b"));
    EXPECT_EQ(item.get("run"), PlistValue::string("file:///bin/sh"));
    EXPECT_EQ(item.get("count"), PlistValue::integer(12345));
    EXPECT_EQ(item.get("size_minus_one"), PlistValue::integer(-1));
    rgtest::CommandResult json = rgtest::runCommand(
        {"python3", "-c",
         "import json,sys; d=json.load(sys.stdin)['records']; "
         "i=[r for r in d if r['_dataType']=='RGHostileDataType'][0]['_items'][0]; "
         "print(i['csi']=='\\x9b', i['del']=='a\\x7fb', i['size_minus_one'], i['site'])"},
        run({"-json"}));
    EXPECT_EQ(json.out, "True True -1 HTTPS://ok.example\n") << json.out;
}

}  // namespace
