// The command line as people type it: data types by any of their names, the
// list of them, empty sections in the text outputs, the help and version
// words of both tools, one-line errors, and -json for scripts.
#include "DataTypeList.h"
#include "ReporterRun.h"

#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Lines = std::vector<std::string>;

// The built reporters over an empty machine: every section is empty.
rgtest::CapturedRun runOnEmptyMachine(const Lines& arguments, const rgtest::EnvChanges& extra = {}) {
    // One folder for the whole process, made at the first call and shared by all later runs, so
    // nothing a test does may put files in it or the machine stops being empty.
    static rgtest::TempDir root;
    // The defaults fix the machine root and the language, so that the expected texts do not depend
    // on the settings of whoever runs the tests.
    rgtest::EnvChanges env = {{"RIGSCAN_SYSROOT", root.path()}, {"RIGSCAN_TOOL", std::nullopt},
                              {"RIGSCAN_HELPER", std::nullopt}, {"LC_ALL", "C"},
                              {"LANGUAGE", std::nullopt},      {"LANG", std::nullopt}};
    // The extra changes go behind the defaults, so a name can stand in the list twice: the German
    // cases give LANGUAGE first as nullopt and then as "de", and count on the later entry taking
    // effect. Putting them in front would give English output.
    env.insert(env.end(), extra.begin(), extra.end());
    return rgtest::runReportTool(arguments, env);
}

// Counts the places where what begins in text. The search goes on one character after each hit, so
// overlapping hits count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each row is a separate run of the tool, checked for exit status, standard output and standard
// error. The statuses follow one scheme: 0 for success, 1 when an output file cannot be written, 2
// when the arguments are wrong or ambiguous.
TEST(RigscanCommandLine, NamesListsEmptySectionsAndErrors) {
    // LC_ALL stays "C" from the defaults, so these rows also show that LANGUAGE alone is enough to
    // switch names and lines to German. The error about "speicher" is expected in English all the
    // same.
    const rgtest::EnvChanges german = {{"LANGUAGE", "de"}};
    // Only the beginning of the help text is fixed, but it must occur exactly once, so the help
    // may not repeat this phrase with its trailing space further down.
    const std::string usage = "usage: rigscan ";
    // The rows are filled by position, so a new field belongs at the end or every row has to
    // change. Because outHas means exactly once, it also catches repeats: {"USB", "rgusbdatatype",
    // "Usb"} would print "USB:\n" three times if the names were not recognised as one data type.
    struct Case {
        Lines arguments;
        rgtest::EnvChanges env;
        int status;
        Lines outHas;     // each once in standard output
        Lines outHasNot;  // none in standard output
        std::string err;  // the whole of standard error
    } cases[] = {
        // Short names, display names and identifiers, in any case; named twice, shown once.
        {{"usb"}, {}, 0, {"\nUSB:\n\n    No USB devices found.\n\n"}, {}, ""},
        {{"USB", "rgusbdatatype", "Usb"}, {}, 0, {"USB:\n"}, {}, ""},
        {{"wifi", "Network"}, {}, 0, {"Wi-Fi:\n", "Network:\n\n    No network interfaces found.\n"}, {"USB:"}, ""},
        {{"Fibre Channel"}, {}, 0, {"No Fibre Channel adapters found."}, {}, ""},
        {{"-xml", "NVMe"}, {}, 0, {"<key>_dataType</key>\n\t\t<string>RGNVMeDataType</string>"}, {}, ""},
        {{"-json", "sata", "SATA"}, {}, 0, {"\"_dataType\": \"RGSerialATADataType\""}, {}, ""},
        // German: its display names and its own lines; "Speicher" is memory and storage.
        {{"netzwerk"}, german, 0, {"Netzwerk:\n\n    Keine Netzwerkschnittstellen gefunden.\n"}, {}, ""},
        {{"speicher"}, german, 2, {}, {},
         "rigscan: data type 'speicher' fits several: memory (RGMemoryDataType), storage (RGStorageDataType) "
         "(see rigscan -list)\n"},
        // Unknown names, wherever a data type is taken.
        {{"memry"}, {}, 2, {}, {}, "rigscan: unknown data type 'memry' (see rigscan -list)\n"},
        {{"-xml", "RGFooDataType"}, {}, 2, {}, {}, "rigscan: unknown data type 'RGFooDataType' (see rigscan -list)\n"},
        {{"-json", "usb", "Hardwar"}, {}, 2, {}, {}, "rigscan: unknown data type 'Hardwar' (see rigscan -list)\n"},
        {{"-txt", "out.txt", "-section", "\x1b[2Jx"}, {}, 2, {}, {},
         "rigscan: unknown data type '?[2Jx' (see rigscan -list)\n"},
        // The words for help and version, alike.
        {{"-h"}, {}, 0, {usage}, {}, ""},
        {{"-help"}, {}, 0, {usage}, {}, ""},
        {{"--help"}, {}, 0, {usage}, {}, ""},
        {{"-version"}, {}, 0, {"rigscan "}, {"\n\n"}, ""},
        {{"--version"}, {}, 0, {"rigscan "}, {"\n\n"}, ""},
        {{"-list", "-xml"}, {}, 2, {}, {}, "rigscan: -list goes with -json only, not with another output mode (see rigscan -help)\n"},
        {{"-list", "usb"}, {}, 2, {}, {}, "rigscan: unexpected argument 'usb' (see rigscan -help)\n"},
        // One line per failed write, the path once.
        {{"-txt", "/nonexistent/x.txt"}, {}, 1, {}, {},
         "rigscan: cannot write /nonexistent/x.txt: No such file or directory\n"},
        {{"-save", "/nonexistent/x.rgx", "usb"}, {}, 1, {}, {},
         "rigscan: cannot write /nonexistent/x.rgx: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& word : c.arguments) shown += word + " ";
        // The only environment change used in the table is the German one, so a row with a
        // non-empty env can be labelled that way.
        SCOPED_TRACE(shown + (c.env.empty() ? "" : "(German)"));
        rgtest::CapturedRun run = runOnEmptyMachine(c.arguments, c.env);
        EXPECT_EQ(run.status, c.status);
        // Compared as a whole, so a successful row with an empty err also requires that the run
        // printed no warning. The row with an escape character expects "?" in its place in the
        // message.
        EXPECT_EQ(run.err, c.err);
        for (const std::string& wanted : c.outHas) EXPECT_EQ(count(run.out, wanted), 1u) << wanted << "\n" << run.out;
        for (const std::string& unwanted : c.outHasNot) EXPECT_EQ(run.out.find(unwanted), std::string::npos) << run.out;
        // A run that fails must not leave a partial report on standard output, whichever kind of
        // failure it was.
        if (c.status != 0) {
            EXPECT_EQ(run.out, "");
        }
    }
}

// Both exports say what is empty; the plain text is UTF-8 without a mark,
// the same text that standard output gets.
TEST(RigscanCommandLine, ExportsSayWhatIsEmpty) {
    rgtest::TempDir dir;
    const std::string txt = dir.path() + "/usb.txt", rtf = dir.path() + "/usb.rtf";
    // An assertion rather than an expectation, since everything below reads the file that this run
    // writes.
    ASSERT_EQ(runOnEmptyMachine({"-txt", txt, "-section", "usb"}).status, 0);
    ASSERT_EQ(runOnEmptyMachine({"-rtf", rtf, "-section", "usb"}, {{"LANGUAGE", "de"}}).status, 0);
    const std::string text = rgtest::readWholeFile(txt);
    // The same as standard output but for the header, whose time may be a minute on.
    auto sections = [](const std::string& report) { return report.substr(std::min(report.find("USB:\n"), report.size())); };
    // The lambda cuts each report at its "USB:" heading. When the heading is missing, find gives
    // npos, which min brings down to the length; substr then returns an empty text instead of
    // throwing.
    EXPECT_EQ(sections(text), sections(runOnEmptyMachine({"usb"}).out));
    // Two reports that both lack the section would be cut to empty texts and pass the comparison
    // above, so this rules that out.
    EXPECT_NE(sections(text), "");
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(text.ends_with("USB:\n\n    No USB devices found.\n\n")) << text;
    const std::string rich = rgtest::readWholeFile(rtf);
    EXPECT_TRUE(rich.starts_with("{\\rtf1")) << rich.substr(0, 20);
    // The searched text stops before the umlaut of the German word, because RTF commonly writes
    // letters outside ASCII as escapes.
    EXPECT_NE(rich.find("Keine USB-Ger"), std::string::npos) << rich;
}

// The sections of a document saved before records named their reason: one
// whose run ended with a status was a crash, and one without its own line
// that found nothing takes the generic form with its display name.
TEST(RigscanCommandLine, FailedAndUnworded) {
    // runCapturing gets no environment of its own here, so the settings are made in this process
    // for the tool to inherit.
    rgtest::ScopedEnv env({{"RIGSCAN_REPORTER_PATH", rgtest::fixtureFolder("gather")},
                           {"RIGSCAN_HELPER", std::nullopt}, {"RIGSCAN_TOOL", std::nullopt}, {"LC_ALL", "C"}});
    rgtest::TempDir dir;
    const std::string document = dir.path() + "/failed.rgx";
    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    // Both records have an empty item list and no reason. They differ only in the termination
    // status, which is what must lead to the two different sentences below.
    rgtest::writeWholeFile(document, header +
                                         "<dict><key>_dataType</key><string>RGBrokenDataType</string>"
                                         "<key>_RGTerminationStatus</key><integer>143</integer>"
                                         "<key>_items</key><array/></dict>\n"
                                         "<dict><key>_dataType</key><string>RGQuietDataType</string>"
                                         "<key>_items</key><array/></dict>\n</array>\n</plist>\n");
    rgtest::CapturedRun run = rgtest::runCapturing(std::string(RG_BIN_DIR) + "/rigscan", {"-open", document},
                                                   dir.path());
    // Opening the document succeeds even though one of its sections reports a crash.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("RGBrokenDataType:\n\n    RGBrokenDataType could not be read: its reporter crashed.\n\n"),
              std::string::npos)
        << run.out;
    // With no status and no display name to draw on, the identifier serves both as heading and as
    // the name in the generic sentence.
    EXPECT_NE(run.out.find("RGQuietDataType:\n\n    RGQuietDataType: not present on this machine.\n\n"), std::string::npos)
        << run.out;
}

TEST(RigscanCommandLine, ListForPeopleAndForScripts) {
    const std::vector<rgtest::DataTypeRow> rows = rgtest::parseDataTypeList(runOnEmptyMachine({"-list"}).out);
    const auto usb = std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.at("NAME") == "usb"; });
    // Stops the test before the iterator is dereferenced in the next check.
    ASSERT_NE(usb, rows.end());
    // The whole row is compared, so adding, renaming or removing a column of the list fails here,
    // as does changing the USB description.
    EXPECT_EQ(*usb, (rgtest::DataTypeRow{{"NAME", "usb"},
                                         {"IDENTIFIER", "RGUSBDataType"},
                                         {"DISPLAY NAME", "USB"},
                                         {"PARENT", "hardware"},
                                         {"DESCRIPTION", "USB buses and the devices on them, in port order"}}));
    std::set<std::string> names;
    for (const rgtest::DataTypeRow& row : rows) {
        EXPECT_FALSE(row.at("DESCRIPTION").empty()) << row.at("IDENTIFIER");
        names.insert(row.at("NAME"));
    }
    // The set drops duplicates, so it has as many names as there are rows only when no short name
    // occurs twice.
    EXPECT_EQ(names.size(), rows.size()) << "short names are unique";
    // These names must be present, but others may be added without touching the test.
    for (const char* name : {"pci", "network", "wifi", "storage", "nvme", "memory", "displays", "bluetooth",
                             "software", "hardware"})
        EXPECT_TRUE(names.count(name)) << name;

    // For scripts: English whatever the reader's language, by identifier.
    RG_REQUIRE_PEER("python3");
    // Run with German set, while the expected display name and description below are English.
    const std::string json = runOnEmptyMachine({"-json", "-list"}, {{"LANGUAGE", "de"}}).out;
    // A failed assert in the script ends Python before it prints, so the output is then empty and
    // the comparison below fails; that is why the exit status needs no check of its own.
    rgtest::CommandResult shape = rgtest::runCommand(
        {"python3", "-c",
         "import json,sys; d=json.load(sys.stdin); assert d['schemaVersion']==2; t=d['dataTypes']; "
         "ids=[x['identifier'] for x in t]; assert ids==sorted(ids); "
         "s=[x for x in t if x['name']=='storage'][0]; "
         "print(s['identifier'], s['displayName'], s['parent'], s['description'])"},
        json);
    // The parent is given by identifier here, RGHardwareDataType, where the list for people shows
    // the short name "hardware".
    EXPECT_EQ(shape.out,
              "RGStorageDataType Storage RGHardwareDataType Other block devices: virtio, memory cards, USB storage, "
              "RAID, loop\n")
        << json;
}

// -json: records by identifier; beside a size, speed or count text its
// number and unit, beside a yes/no text a boolean; literals stay text only.
TEST(RigscanCommandLine, JsonGivesNumbersAndBooleansBesideTheTexts) {
    RG_REQUIRE_PEER("python3");
    rgtest::ScopedEnv env({{"RIGSCAN_REPORTER_PATH", "/nonexistent"}, {"RIGSCAN_HELPER", std::nullopt}});
    rgtest::TempDir dir;
    const std::string document = dir.path() + "/widgets.rgx";
    // The widget record stands before the aardvark one, so sorted output cannot come from keeping
    // the file's order. The item holds one key for each rule, including speed_number, which
    // clashes with the name that would be derived from speed.
    rgtest::writeWholeFile(
        document,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
        "<dict><key>_dataType</key><string>RGWidgetDataType</string>"
        "<key>_properties</key><dict><key>serial</key><dict><key>_isLiteral</key><true/></dict></dict>"
        "<key>_items</key><array><dict><key>_name</key><string>w</string>"
        "<key>speed</key><string>2.6 GHz</string><key>size</key><string>274.88 GB</string>"
        "<key>cores</key><string>4</string><key>serial</key><string>0012</string>"
        "<key>slot</key><string>07</string><key>assigned</key><string>YES</string>"
        "<key>removable</key><string>no</string><key>note</key><string>2.6 GHz fast</string>"
        "<key>units</key><array><dict><key>rate</key><string>100 Mb/s</string></dict></array>"
        "<key>speed_number</key><string>kept</string>"
        "</dict></array></dict>\n"
        "<dict><key>_dataType</key><string>RGAardvarkDataType</string><key>_items</key><array/></dict>\n"
        "</array>\n</plist>\n");
    // The German locale uses a decimal comma, yet both rounds expect the same output: 2.6 and
    // 274.88 must be read and written with a point.
    for (const char* language : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(language);
        env.set("LC_ALL", language);
        rgtest::CapturedRun run =
            rgtest::runCapturing(std::string(RG_BIN_DIR) + "/rigscan", {"-open", document, "-json"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        // Python prints the values in its own notation, so types show as well: 4 is an integer,
        // not 4.0 or '4', and True is a boolean. The units list is printed apart, to show that
        // nested dictionaries are treated like the item itself.
        rgtest::CommandResult shape = rgtest::runCommand(
            {"python3", "-c",
             "import json,sys; d=json.load(sys.stdin); assert d['schemaVersion']==2; r=d['records']; "
             "print([x['_dataType'] for x in r]); i=r[1]['_items'][0]; "
             "print(sorted((k, v) for k, v in i.items() if k != '_name' and k != 'units')); "
             "print(i['units'])"},
            run.out);
        // "274.88 GB" gives size_number 274.88 and size_unit GB. Text after the unit, as in "2.6
        // GHz fast", or a leading zero, as in "07", leaves the value as text only; "0012" is
        // marked literal. The record's own speed_number keeps its value, while speed_unit is still
        // added.
        EXPECT_EQ(shape.out,
                  "['RGAardvarkDataType', 'RGWidgetDataType']\n"
                  "[('assigned', 'YES'), ('assigned_bool', True), ('cores', '4'), ('cores_number', 4), "
                  "('note', '2.6 GHz fast'), ('removable', 'no'), ('removable_bool', False), ('serial', '0012'), "
                  "('size', '274.88 GB'), ('size_number', 274.88), ('size_unit', 'GB'), ('slot', '07'), "
                  "('speed', '2.6 GHz'), ('speed_number', 'kept'), ('speed_unit', 'GHz')]\n"
                  "[{'rate': '100 Mb/s', 'rate_number': 100, 'rate_unit': 'Mb/s'}]\n")
            << run.out;
    }
}

TEST(RgplistCommandLine, HelpAndVersionWordsAlike) {
    const std::string tool = std::string(RG_BIN_DIR) + "/rgplist";
    rgtest::TempDir dir;
    for (const char* word : {"-h", "-help", "--help"}) {
        rgtest::CapturedRun run = rgtest::runCapturing(tool, {word}, dir.path());
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_TRUE(run.out.starts_with("Usage: rgplist COMMAND")) << word;
    }
    for (const char* word : {"-version", "--version"}) {
        rgtest::CapturedRun run = rgtest::runCapturing(tool, {word}, dir.path());
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_TRUE(run.out.starts_with("rgplist ")) << word;
        // Exactly one line feed: the version is a single line.
        EXPECT_EQ(count(run.out, "\n"), 1u) << word;
    }
}

}  // namespace

namespace {

// The bash completion, sourced as bash-completion does, asked as bash asks
// it (COMP_WORDS, COMP_CWORD): one line of candidates per command line.
TEST(RigscanCompletion, OptionsDataTypesAndFiles) {
    RG_REQUIRE_PEER("bash");
    rgtest::TempDir dir;
    // Only the name matters for completing file arguments, so the file can be empty.
    rgtest::writeWholeFile(dir.path() + "/report.rgx", "");
    // ask puts its arguments in COMP_WORDS and points COMP_CWORD at the last one, the word being
    // completed: "ask rigscan us" gives index 1. The candidates are echoed on one line, joined by
    // spaces. ask does not clear COMPREPLY between calls, so _rigscan has to, or an earlier answer
    // would show up again.
    const std::string script =
        "source \"$1\"; cd \"$2\"\n"
        "ask() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _rigscan; echo \"${COMPREPLY[*]}\"; }\n"
        "ask rigscan us; ask rigscan -det; ask rigscan -detailLevel b; ask rigscan -section wi; "
        "ask rigscan -xml ha; ask rigscan -xml -js; ask rigscan -open rep; ask rigscan usb -upload x; "
        "ask rigscan -diff rep; ask rigscan -diff report.rgx rep; ask rigscan -diff a b us; ask rigscan -upload u -pre\n";
    // The build folder goes in front of the existing PATH, so the built rigscan is found before an
    // installed one, and the usual commands remain reachable.
    rgtest::ScopedEnv env({{"RIGSCAN_REPORTER_PATH", rgtest::builtReportersFolder()},
                           {"PATH", std::string(RG_BIN_DIR) + ":" + std::getenv("PATH")}});
    // The startup files are skipped so that a user's own completions do not interfere. After the
    // script text, "bash" becomes $0, the completion file $1 and the folder $2.
    rgtest::CommandResult run = rgtest::runCommand(
        {"bash", "--norc", "--noprofile", "-c", script, "bash", std::string(RG_SOURCE_DIR) + "/tools/rigscan/completion.bash",
         dir.path()});
    EXPECT_EQ(run.status, 0) << run.out;
    // One line for each of the twelve questions, in order. The eighth is empty because the
    // argument of -upload has no candidates. After -diff the first two words complete as files,
    // and the third as a data type again.
    EXPECT_EQ(run.out, "usb\n-detailLevel\nbasic\nwifi\nhardware\n-json\nreport.rgx\n\nreport.rgx\nreport.rgx\nusb\n-preview\n");
}

}  // namespace
