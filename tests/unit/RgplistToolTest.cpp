// The rgplist tool, run as a separate process on files in a temporary folder.
#include <RGSupport/PlistCodec.h>

#include "Corpora.h"
#include "FixturePackages.h"
#include "InputLimitSupport.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the command-line tool from outside, through its exit status, its two output streams and
// the files it leaves behind. Each test writes its inputs into a fresh folder, runs the tool there
// and compares the text exactly wherever the wording is part of the contract. The status is 0 for
// success, 1 for input or output that fails and 2 for wrong usage. Validate reports bad files on
// standard output as results, while the other commands keep standard output empty on failure and
// write to standard error.
const std::string kTool = RG_BIN_DIR "/rgplist";

// The status starts at -1, which matches none of the exit codes the tests expect.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Nothing may stay behind in the folder from the capturing itself, since two tests check exactly
// which or how many files it holds.
ToolRun runTool(const std::vector<std::string>& args, const fs::path& folder) {
    rgtest::CapturedRun run = rgtest::runCapturing(kTool, args, folder.string());
    return ToolRun{run.status, std::move(run.out), std::move(run.err)};
}

// googletest makes a new fixture object for each test, so each has its own folder and names cannot
// collide between tests.
class RgplistTool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "rgplist-test-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer, and dir_ is set only afterwards. A failure here skips the test body,
        // but TearDown still runs, with an empty dir_.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload does not throw for file system errors, so a failed clean-up does
        // not turn a passing test into a failing one.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Returns the full path, because the tool repeats names as they were given and the expected
    // messages are built from this same string.
    std::string file(const std::string& name, const std::string& bytes) {
        std::string path = (dir_ / name).string();
        rgtest::writeWholeFile(path, bytes);
        return path;
    }
    // Only forms the name and creates nothing, so it also serves for outputs and for files that
    // must not exist.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    ToolRun tool(const std::vector<std::string>& args) { return runTool(args, dir_); }

    fs::path dir_;
};

constexpr const char* kXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>name</key>\n\t<string>disk0</string>\n\t<key>size</key>\n\t<integer>500</integer>\n"
    "</dict>\n</plist>\n";

// Joined by the compiler from adjacent literals, so RG_CORPORA_DIR has to be a string literal.
// Tests that use this file ask for the corpus first.
const std::string kCorpusBinary = RG_CORPORA_DIR "/plist/go-plist/common/03_basic_structure.bplist";

}  // namespace

TEST_F(RgplistTool, ValidatePrintsOneLinePerFile) {
    RG_REQUIRE_CORPUS("plist/go-plist/common/03_basic_structure.bplist");
    std::string xml = file("a.plist", kXml);
    std::string text = file("b.strings", "\"k\" = \"v\";\n");
    std::string bad = file("c.strings", "\"k\" = \"v\";\n\"k2\" = \"v2\"\n");
    std::string missing = path("none.plist");

    ToolRun ok = tool({"validate", xml, kCorpusBinary, text});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, xml + ": valid (xml)\n" + kCorpusBinary + ": valid (binary)\n" + text + ": valid (text)\n");
    EXPECT_EQ(ok.err, "");

    // The bad file is second of three, and the missing one after it is still reported. One failure
    // is enough for status 1, and the valid file keeps its line.
    ToolRun failed = tool({"validate", text, bad, missing});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, text + ": valid (text)\n" + bad +
                              ": error: text property list, line 2: missing ';' after value\n" + missing +
                              ": error: No such file or directory\n");
}

TEST_F(RgplistTool, ConvertsToXmlAndBinaryAndBack) {
    std::string input = file("in.strings", "/* a table */\n\"name\" = \"disk0\";\n\"list\" = (a, <0fbd>);\n");
    // The expected value comes from reading the input through the library, so the test compares
    // what the documents mean and not how they are laid out.
    rg::PlistValue expected = rg::readPlistFile(input, rg::kPlistFormsAll).value;
    ASSERT_TRUE(expected.isDictionary());

    for (const char* command : {"to-xml", "to-binary"}) {
        std::string out = path(std::string(command) + ".out");
        ToolRun run = tool({command, input, "-o", out});
        ASSERT_EQ(run.status, 0) << command << ": " << run.err;
        EXPECT_EQ(run.out, "") << command;
        rg::PlistParseResult back = rg::readPlistFile(out, rg::kPlistFormsDocument);
        ASSERT_TRUE(back.ok()) << command << ": " << back.error;
        // Equal values alone would not show that the command wrote the form it is named after, so
        // the detected format is checked as well.
        EXPECT_EQ(back.format, std::string(command) == "to-xml" ? rg::PlistFormat::Xml : rg::PlistFormat::Binary);
        EXPECT_EQ(back.value, expected) << command;

        // And from that form to the other one, on standard output.
        ToolRun again = tool({std::string(command) == "to-xml" ? "to-binary" : "to-xml", out});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(rg::parsePlist(again.out, rg::kPlistFormsDocument).value, expected) << command;
    }
    // Only the outputs are left: no temporary files.
    std::vector<std::string> names;
    // Directory order is unspecified, so the names are sorted before they are compared.
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.strings", "to-binary.out", "to-xml.out"}));
}

TEST_F(RgplistTool, OutputReplacesAFileAndKeepsItsPermissions) {
    std::string input = file("in.plist", kXml);
    std::string out = file("out.plist", "old content");
    // A mode that a newly created file would not get under the common umask of 022, which gives
    // 0644. Finding 0640 afterwards shows that it was taken from the old file.
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    // Here the option comes before the input and in its long form. The conversion test uses -o
    // after the input, so both orders are covered.
    ToolRun run = tool({"to-binary", "--output", out, input});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::readWholeFile(out).substr(0, 8), "bplist00");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask keeps the permission and set-id bits and drops the file type, which st_mode also
    // holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The failure is reported under the output's name, not the input's, and counts as a failed run
    // (1), not as wrong usage (2).
    ToolRun nowhere = tool({"to-xml", input, "-o", path("no/such/folder/out.plist")});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err, "rgplist: " + path("no/such/folder/out.plist") + ": No such file or directory\n");
}

TEST_F(RgplistTool, InvalidXmlCharactersFailUnlessReplaced) {
    // The file holds \U0001b. The escape takes four hexadecimal digits, so this is the character
    // U+0001 followed by a plain letter b. XML 1.0 cannot hold U+0001, and replacing it gives
    // "a?b".
    std::string input = file("ctl.strings", "\"k\" = \"a\\U0001b\";");
    ToolRun strict = tool({"to-xml", input});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, "");
    EXPECT_EQ(strict.err.rfind("rgplist: " + input + ": ", 0), 0u) << strict.err;
    EXPECT_EQ(std::count(strict.err.begin(), strict.err.end(), '\n'), 1) << strict.err;

    // Into a file, the XML is written as it is made: a failure half-way
    // leaves the old file as it was and no temporary file beside it.
    std::string out = file("out.plist", "old content");
    ToolRun intoFile = tool({"to-xml", input, "-o", out});
    EXPECT_EQ(intoFile.status, 1);
    EXPECT_EQ(intoFile.err.rfind("rgplist: " + input + ": ", 0), 0u) << intoFile.err;
    EXPECT_EQ(rgtest::readWholeFile(out), "old content");
    // Two entries are the input and the old output. A third would be a temporary file left over
    // from the failed write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("")), std::filesystem::directory_iterator()), 2);

    ToolRun replaced = tool({"to-xml", "--replace-invalid", input});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    rg::PlistValue back = rg::parsePlist(replaced.out, rg::kPlistFormXml).value;
    EXPECT_EQ(back.get("k").stringValue(), "a?b");
}

TEST_F(RgplistTool, DumpShowsTypesAndSortsKeys) {
    std::string input = file("d.strings",
                             "{ b = (1, <0fbd>, {}, ()); a = \"x\\ny\"; c = <*R2>; d = <*I-3>; e = <*BY>;\n"
                             "  f = <*D2001-01-01 00:00:00 +0000>; g = <*R0.5>; }");
    ToolRun run = tool({"dump", input});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "{\n"
              "  \"a\": \"x\\ny\"\n"
              "  \"b\": [\n"
              "    \"1\"\n"
              "    <data 2 bytes: 0fbd>\n"
              "    {}\n"
              "    []\n"
              "  ]\n"
              "  \"c\": 2.0\n"
              "  \"d\": -3\n"
              "  \"e\": true\n"
              "  \"f\": 2001-01-01T00:00:00Z\n"
              "  \"g\": 0.5\n"
              "}\n");
}

TEST_F(RgplistTool, ToJsonWritesJson) {
    RG_REQUIRE_PEER("python3");
    std::string input = file("j.strings", "{ name = disk0; sizes = (<*I1>, <*R2.5>, <*BN>); }");
    ToolRun run = tool({"to-json", input});
    ASSERT_EQ(run.status, 0) << run.err;
    // Python parses the output strictly and prints it again with sorted keys, so the test fixes
    // the JSON's meaning and leaves its spacing and key order free.
    rgtest::CommandResult normalised = rgtest::runCommand(
        {"python3", "-c", "import json, sys; print(json.dumps(json.load(sys.stdin), sort_keys=True))"}, run.out);
    EXPECT_EQ(normalised.status, 0) << run.out;
    EXPECT_EQ(normalised.out, "{\"name\": \"disk0\", \"sizes\": [1, 2.5, false]}\n");
}

TEST_F(RgplistTool, ReadAndParseErrorsExitWithStatusOne) {
    // After b the reader expects a comma or the closing bracket. It meets ';' instead, and the
    // message speaks of the array and not of the entry.
    std::string bad = file("bad.strings", "a = (b;");
    ToolRun parse = tool({"dump", bad});
    EXPECT_EQ(parse.status, 1);
    EXPECT_EQ(parse.out, "");
    EXPECT_EQ(parse.err, "rgplist: " + bad + ": text property list, line 1: missing ',' between array elements\n");

    ToolRun missing = tool({"to-json", path("none")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "rgplist: " + path("none") + ": No such file or directory\n");

    // A name that a terminal would act on is shown, not obeyed.
    ToolRun escape = tool({"to-json", path("\x1b[31mred")});
    EXPECT_EQ(escape.status, 1);
    // Only the escape character itself becomes '?'. The rest of the sequence, [31m, is harmless
    // without it and stays readable.
    EXPECT_EQ(escape.err, "rgplist: " + path("?[31mred") + ": No such file or directory\n");
}

TEST_F(RgplistTool, UsageErrorsExitWithStatusTwo) {
    std::string input = file("in.plist", kXml);
    // Covers no command, unknown commands and options, too few or too many inputs, an option
    // without its value, and options that belong to another command: --replace-invalid with
    // to-binary, -o with dump.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"convert", input},
        {"--frobnicate"},
        {"validate"},
        {"to-xml"},
        {"to-xml", input, input},
        {"to-xml", input, "-o"},
        {"to-binary", input, "--replace-invalid"},
        {"dump", input, "-o", path("x")},
        {"to-json", input, "-x"},
    };
    for (const auto& args : cases) {
        ToolRun run = tool(args);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(run.err.rfind("rgplist: ", 0), 0u) << shown << ": " << run.err;
        EXPECT_NE(run.err.find("usage: rgplist"), std::string::npos) << shown << ": " << run.err;
        // The complaint and the usage hint share one line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << ": " << run.err;
    }
    // The refused dump named x as its output. Arguments are checked before any file is created.
    EXPECT_FALSE(fs::exists(path("x")));

    ToolRun help = tool({"--help"});
    // Help that was asked for is a result: status 0 and standard output, unlike the hint after a
    // mistake.
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: rgplist COMMAND", 0), 0u);
    ToolRun version = tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("rgplist ", 0), 0u);
}

TEST_F(RgplistTool, EmptyAndBlankFilesAreNoPropertyLists) {
    struct Case {
        std::string name, bytes;
        std::string error;  // empty: a valid file
    } cases[] = {
        {"empty.plist", "", "an empty file, not a property list"},
        {"blank.strings", " \n\t\r\n", "only white space, not a property list"},
        {"marked.strings", "\xEF\xBB\xBF\n", "only white space, not a property list"},
        {"comment.strings", "/* no entries yet */\n", ""},  // a strings table without entries still is one
        {"table.strings", " \"k\" = \"v\";\n", ""},
    };
    for (const Case& c : cases) {
        const std::string input = file(c.name, c.bytes);
        // The same wording has to come from both routes: after "error: " on standard output for
        // validate, and after the tool's name on standard error for the other commands.
        ToolRun validate = tool({"validate", input});
        EXPECT_EQ(validate.status, c.error.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(validate.out, input + (c.error.empty() ? ": valid (text)" : ": error: " + c.error) + "\n");
        for (const char* command : {"to-xml", "to-binary", "to-json", "dump"}) {
            ToolRun run = tool({command, input});
            EXPECT_EQ(run.status, c.error.empty() ? 0 : 1) << c.name << " " << command;
            if (c.error.empty()) {
                // Even a table without entries converts to something, so an empty output would be
                // a failure.
                EXPECT_FALSE(run.out.empty()) << c.name << " " << command;
            } else {
                EXPECT_EQ(run.out, "") << c.name << " " << command;
                EXPECT_EQ(run.err, "rgplist: " + input + ": " + c.error + "\n") << command;
            }
        }
    }
}

TEST_F(RgplistTool, SharedReferenceBombsAreRefusedByTheInputLimit) {
    // A 30 KB file that stands for 15 GB of copies of one key, and a 2.4 KB
    // one that stands for 986 MB of one string written out.
    const std::string keys = file("keys.bplist", rgtest::sharedKeyPlist(30000, 79, 3));
    const std::string text = file("text.bplist", rgtest::sharedStringPlist(2000, 79, 3));
    auto refused = [](const std::string& input, const char* limit) {
        return input + ": error: binary property list: expands beyond " + limit + " bytes\n";
    };
    struct Case {
        std::optional<std::string> limit;
        std::string out, err;
    };
    // The default limit is 1073741824 bytes (1 GiB). 986 MB fits below it, so the text file is
    // valid there and refused only at 536870912 (512 MiB), while the 15 GB file is refused at
    // both. "10M" is not a plain number, so it is ignored with one warning, and the default
    // applies.
    const Case cases[] = {
        {std::nullopt, refused(keys, "1073741824") + text + ": valid (binary)\n", ""},
        {"536870912", refused(keys, "536870912") + refused(text, "536870912"), ""},
        {"10M", refused(keys, "1073741824") + text + ": valid (binary)\n",
         "rgplist: Ignoring RIGSCAN_INPUT_LIMIT '10M': not a positive number of bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit.value_or("(unset)"));
        // Set before the tool starts, because the child process inherits it, and undone at the end
        // of each round so that no limit carries over.
        rgtest::ScopedEnv env{{"RIGSCAN_INPUT_LIMIT", c.limit}};
        ToolRun run = tool({"validate", keys, text});
        // The same in every case, because the keys file is over the limit each time.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }

    // A conversion meets the same limit as validate, but reports it on standard error and writes
    // no partial document.
    rgtest::ScopedEnv env{{"RIGSCAN_INPUT_LIMIT", "536870912"}};
    ToolRun convert = tool({"to-json", text});
    EXPECT_EQ(convert.status, 1);
    EXPECT_EQ(convert.out, "");
    EXPECT_EQ(convert.err, "rgplist: " + text + ": binary property list: expands beyond 536870912 bytes\n");
}

// Standard input may be a regular file read from where it stands: a large
// document is read from there in pieces, and from there again when the fast
// reader leaves it to expat (here for the processing instruction at its end).
TEST_F(RgplistTool, StandardInputIsReadFromWhereItStandsInAFile) {
    std::string body;
    // Grows past 600 * 1024 = 614400 bytes, to be large enough for reading in pieces. The index
    // keeps each key distinct.
    for (int i = 0; body.size() < (std::size_t(600) << 10); ++i)
        body += "\t<key>k" + std::to_string(i) + "</key>\n\t<string>value " + std::to_string(i) + "</string>\n";
    for (const std::string tail : {"", "<?note x?>"}) {
        SCOPED_TRACE(tail);
        const std::string document =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n" + tail +
            "</plist>\n";
        // "garbage" is seven bytes long, the same as the block size given to dd below. A reader
        // that went back to the start of the file would meet it and fail.
        const std::string input = file("input.plist", "garbage" + document);
        const std::string plain = file("plain.plist", document);
        ToolRun expected = tool({"to-json", plain});
        ASSERT_EQ(expected.status, 0) << expected.err;
        // dd skips one block of seven bytes and copies none, which only moves the file position.
        // The tool then inherits the same open file and starts at the XML declaration. sh takes
        // the words after the script as $0 and $1, so the paths need no quoting of their own.
        rgtest::CapturedRun run = rgtest::runCapturing(
            "/bin/sh", {"-c", "{ dd bs=7 skip=1 count=0 2>/dev/null; exec \"$0\" to-json -; } < \"$1\"", kTool, input},
            dir_.string());
        EXPECT_EQ(run.status, 0) << run.err;
        // The expected text comes from the same document read by name, so both ways of reading
        // must agree for each tail.
        EXPECT_EQ(run.out, expected.out);
    }
}
