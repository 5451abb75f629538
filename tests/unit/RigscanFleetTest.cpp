// rigscan-fleet over a store filled with reports of this machine, of a
// captured machine and of a few made-up ones, on both back ends.
#include "FixturePackages.h"
#include "FleetReports.h"
#include "PostgresServer.h"
#include "ReporterRun.h"

#include "FleetStore.h"
#include "SqlBackends.h"

#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace rgtest::fleet;
using rg::fleet::FleetStore;

// Runs the built program to its end. The folder for its captured output lasts only for this call,
// so the result has to carry the text itself.
rgtest::CapturedRun fleet(const std::vector<std::string>& arguments) {
    rgtest::TempDir folder;
    return rgtest::runCapturing(std::string(RG_BIN_DIR) + "/rigscan-fleet", arguments, folder.path());
}

// What a Python expression over a -json answer ("d") prints, line by line.
std::vector<std::string> fromJson(const std::string& json, const std::string& expression) {
    // The expression is pasted into a Python for loop, so it must give something to iterate over,
    // and a printed value that holds a newline would come back as two lines.
    const rgtest::CommandResult ran = rgtest::runCommand(
        {"python3", "-c", "import json, sys\nd = json.load(sys.stdin)\nfor x in " + expression + ": print(x)"}, json);
    // A Python failure, such as output that is no JSON, is recorded without ending the test. The
    // caller then compares whatever lines were printed before it.
    EXPECT_EQ(ran.status, 0) << json;
    std::vector<std::string> lines;
    std::istringstream in(ran.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keeps the order of the answer, so a caller can check the sorting as well as the membership.
std::vector<std::string> jsonSerials(const std::string& json) {
    return fromJson(json, "[m['serialNumber'] for m in d['machines']]");
}

// Each test runs once per back end. The same location_ opens the store inside the test and goes to
// the program as --database, so both see the same data.
class RigscanFleetTest : public BackendTest {
protected:
    // Takes its own copy of the arguments because it puts the --database pair in front of the
    // command.
    rgtest::CapturedRun ask(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--database", location_});
        return fleet(arguments);
    }
};

TEST_P(RigscanFleetTest, ListFindHistoryAndShowAnswerFromTheStore) {
    RG_REQUIRE_PEER("python3");  // reads the JSON answers
    // The saved document is kept in memory for two uses: it is stored below as a report, and
    // written to a file for rigscan to open. Comparing the two renderings later needs the same
    // bytes in both places.
    const rgtest::CapturedRun saved = rgtest::runReportTool({"-save", "-"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    {
        // The scope closes the store before the program, a separate process, opens the same
        // location.
        std::unique_ptr<FleetStore> store = FleetStore::open(location_);
        // Times are milliseconds since 1970: this one is 2026-01-01T00:00:00Z. The laptop's is
        // 1500 ms later, which shows whether an output keeps fractions of a second.
        store->addReport(incoming("THIS-MACHINE", saved.out, 1'767'225'600'000));
        store->addReport(incoming("CAPTURED", fixtureDocument(), 1'767'225'600'000));
        store->addReport(synthetic("laptop", "Laptop 14", 4 * kGB, "1.2", "Debian GNU/Linux 12 (bookworm)",
                                   256 * kGB, 1'767'225'601'500));
        store->addReport(synthetic("tower", "Tower 7", 64 * kGB, "2.0", "Debian GNU/Linux 11 (bullseye)",
                                   4000 * kGB, 1'767'225'602'000));
    }

    const rgtest::CapturedRun list = ask({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    // A column is as wide as its longest cell plus two spaces: the 12 letters of THIS-MACHINE make
    // the first one 14 wide. Changing a serial number or a fact above can therefore move the whole
    // header.
    const std::string header = "SERIAL        MODEL      MEMORY    DISK       FIRMWARE  OS                              LAST SEEN\n";
    EXPECT_EQ(list.out.substr(0, header.size()), header) << list.out;
    // The leading newline ties the match to the start of a row. The table cuts the time to whole
    // seconds, so 1.5 s after midnight reads 00:00:01Z.
    EXPECT_NE(list.out.find("\nlaptop        Laptop 14  4.00 GB   256.00 GB  1.2       Debian GNU/Linux 12 (bookworm)  "
                            "2026-01-01T00:00:01Z\n"),
              std::string::npos)
        << list.out;
    // The captured machine reports no model and no firmware version, and the table shows a dash
    // for each.
    EXPECT_NE(list.out.find("\nCAPTURED      -          25.27 GB  274.88 GB  -         Debian GNU/Linux 12 (bookworm)  "
                            "2026-01-01T00:00:00Z\n"),
              std::string::npos)
        << list.out;

    const rgtest::CapturedRun json = ask({"list", "-json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The order is by serial number with capitals before small letters, not the order of adding.
    // Both back ends must agree on it, whatever collation a database would use by itself.
    EXPECT_EQ(jsonSerials(json.out), (std::vector<std::string>{"CAPTURED", "THIS-MACHINE", "laptop", "tower"}));
    // Index 2 is the laptop by the order just checked. JSON gives sizes in plain bytes and keeps
    // the milliseconds. Index 0 is CAPTURED, whose missing model and firmware leave their keys out
    // altogether instead of giving null.
    EXPECT_EQ(fromJson(json.out, "[d['schemaVersion']] + [d['machines'][2][k] for k in ('model', 'memoryBytes', "
                                 "'diskBytes', 'firmwareVersion', 'lastSeen')] + [sorted(d['machines'][0])]"),
              (std::vector<std::string>{"1", "Laptop 14", "4000000000", "256000000000", "1.2", "2026-01-01T00:00:01.500Z",
                                        "['diskBytes', 'firstSeen', 'lastSeen', 'latestReport', 'memoryBytes', "
                                        "'osVersion', 'serialNumber']"}));

    struct Find {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    };
    // GB counts in powers of 1000 and GiB in powers of 1024: 23.5 GiB is 25232932864 bytes, just
    // under the 25270337536 that CAPTURED has. A missing fact matches no comparison, not even !=,
    // so firmware != 1.2 finds the tower but not CAPTURED.
    const Find finds[] = {
        {{"memory < 8 GB"}, {"laptop"}},
        {{"memory", "<", "8", "GB"}, {"laptop"}},  // the words of a condition, given apart
        {{"memory >= 25270337536"}, {"CAPTURED", "tower"}},
        {{"memory > 23.5 GiB and disk <= 274.88 GB"}, {"CAPTURED"}},
        {{"os ~ bookworm AND model ~ 'Laptop'"}, {"laptop"}},
        {{"model = \"Tower 7\""}, {"tower"}},
        {{"firmware != 1.2"}, {"tower"}},
        {{"disk > 1 TB"}, {"tower"}},
    };
    for (const Find& find : finds) {
        SCOPED_TRACE(::testing::PrintToString(find.words));
        std::vector<std::string> words = {"find"};
        words.insert(words.end(), find.words.begin(), find.words.end());
        words.push_back("-json");
        const rgtest::CapturedRun found = ask(words);
        ASSERT_EQ(found.status, 0) << found.err;
        // This machine's facts are whatever it has: only the others are known here.
        std::vector<std::string> serials = jsonSerials(found.out);
        // Removes the entry if it is there and does nothing otherwise, so the comparison holds
        // whether or not this machine meets the condition.
        std::erase(serials, "THIS-MACHINE");
        EXPECT_EQ(serials, find.expected);
    }

    // The laptop's report is number 3 because it was the third one added: reports are numbered
    // across the store, not per machine.
    const rgtest::CapturedRun history = ask({"history", "laptop"});
    ASSERT_EQ(history.status, 0) << history.err;
    // Records that say no level open at basic.
    EXPECT_EQ(history.out, "REPORT  RECEIVED              LEVEL  SENDER\n"
                           "3       2026-01-01T00:00:01Z  basic  [::1]\n");

    // show renders the stored document as rigscan renders the same file.
    const std::string file = folder_.path() + "/this.rgx";
    rgtest::writeWholeFile(file, saved.out);
    // Once with no types, for the whole report, and once with a short name and a full identifier,
    // which both programs must understand alike.
    for (const std::vector<std::string>& types :
         {std::vector<std::string>{}, std::vector<std::string>{"software", "RGStorageDataType"}}) {
        std::vector<std::string> open = {"-open", file}, show = {"show", "THIS-MACHINE"};
        open.insert(open.end(), types.begin(), types.end());
        show.insert(show.end(), types.begin(), types.end());
        // This machine's facts differ from host to host, so the expected text comes from rigscan
        // itself and not from a literal.
        const rgtest::CapturedRun expected = rgtest::runReportTool(open);
        ASSERT_EQ(expected.status, 0) << expected.err;
        const rgtest::CapturedRun shown = ask(show);
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out, expected.out);
    }
}

// The parameter also serves as the test name's suffix, so a failure names its back end.
INSTANTIATE_TEST_SUITE_P(Backends, RigscanFleetTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

// Report text is a machine's, or an attacker's: terminal escapes in a serial
// number and the facts reach no output raw, and JSON escapes them.
TEST(RigscanFleet, EscapesInReportTextNeverReachTheTerminal) {
    rgtest::TempDir folder;
    const std::string database = folder.path() + "/fleet.sqlite";
    // C0 escapes, and a C1 one, which an XML document can hold.
    const std::string escape = "\x1b]0;title\x07\x1b[2J\xc2\x9b" "2J";
    const std::string serial = "SN" + escape;
    rg::fleet::IncomingReport report =
        synthetic(serial, "Laptop" + escape, 8 * kGB, "1.0" + escape, "OS" + escape, 256 * kGB, 0);
    report.document = rg::writePlistXml(report.records, rg::XmlInvalidChars::Replace).bytes;  // as the collector keeps it
    // The temporary store is closed at the end of this statement, before the program first runs.
    FleetStore::open(database)->addReport(report);
    struct Case {
        std::vector<std::string> command;
        int status;
        const char* shown;  // a value as it is shown, its escapes made harmless
    };
    const Case cases[] = {
        {{"list"}, 0, "Laptop?]0;title??[2J?2J"},
        {{"find", "model ~ Laptop"}, 0, "SN?]0;title??[2J?2J"},
        {{"history", serial}, 0, "basic"},
        {{"show", serial}, 0, "Laptop?]0;title??[2J?2J"},
        {{"history", "no" + serial}, 1, "'noSN?]0;title??[2J?2J'"},
    };
    for (const auto& [command, status, shown] : cases) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> arguments = {"--database", database};
        arguments.insert(arguments.end(), command.begin(), command.end());
        const rgtest::CapturedRun ran = fleet(arguments);
        EXPECT_EQ(ran.status, status) << ran.err;
        // Both streams are searched together, since the value is on standard output for the
        // answers and on standard error for the failing case.
        EXPECT_NE((ran.out + ran.err).find(shown), std::string::npos) << ran.out << ran.err;
        for (const char* raw : {"\x1b", "\x07", "\xc2\x9b"})
            EXPECT_EQ((ran.out + ran.err).find(raw), std::string::npos) << ran.out << ran.err;
    }
    const rgtest::CapturedRun json = fleet({"--database", database, "list", "-json"});
    EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
    EXPECT_NE(json.out.find("\"SN\\u001b]0;title\\u0007\\u001b[2J"), std::string::npos) << json.out;
}

TEST(RigscanFleet, BadArgumentsAndDatabasesSayWhyInOneLine) {
    rgtest::TempDir folder;
    const std::string database = folder.path() + "/fleet.sqlite";
    FleetStore::open(database)->addReport(incoming("A", fixtureDocument(), 0));
    const std::string newer = folder.path() + "/newer.sqlite";
    // Opening a store creates its schema, and the temporary closes at once. The next line then
    // raises the recorded version past the one the program knows.
    FleetStore::open(newer);
    rg::fleet::detail::openSqlite(newer)->execute("UPDATE schema_version SET version = 7");
    // Only a path: nothing creates this file, and listing it has to fail instead of making an
    // empty database.
    const std::string missing = folder.path() + "/missing.sqlite";

    struct Case {
        std::vector<std::string> arguments;
        int status;
        // Empty when the wording is not compared; the status and the single line are still
        // checked.
        std::string err;
    };
    // Status 2 is for a wrong command line, 1 for a database or machine that cannot be used. Most
    // usage cases name no database, so the arguments must be judged before one is opened. An
    // unquoted value runs on to the next "and", which makes "8 GB or" one bad size, while a quoted
    // value ends at its quote.
    const std::vector<Case> cases = {
        {{}, 2, "a command is needed: list, show, history or find"},
        {{"list", "extra"}, 2, "unexpected argument 'extra'"},
        {{"erase"}, 2, "unknown command 'erase' (list, show, history or find)"},
        {{"list", "-x"}, 2, "unknown option '-x'"},
        {{"--database"}, 2, "--database needs a SQLite file or a postgresql:// URI"},
        {{"show"}, 2, "show needs a serial number"},
        {{"show", "A", "-json"}, 2, "-json goes with list, history and find"},
        {{"find"}, 2, "find needs a condition, like 'memory < 8 GB'"},
        {{"find", "speed > 3"}, 2, "unknown fact 'speed' (model, memory, firmware, os or disk)"},
        {{"find", "memory 8 GB"}, 2, "'memory' needs an operator: < <= = != >= > or ~"},
        {{"find", "memory <"}, 2, "'memory <' needs a value"},
        {{"find", "memory < 8 GB or"}, 2, "'8 GB or' is not a size (like 8 GB, 512 MiB or 1.5 TB)"},
        {{"find", "disk ~ 1"}, 2, "~ (contains) goes with model, firmware and os, not with disk"},
        {{"find", "model = 'x"}, 2, "a quoted value of 'model' has no closing quote"},
        {{"find", "model = 'x' os = y"}, 2, "expected 'and' before 'os = y'"},
        {{"find", "memory < 8 GB and"}, 2, "a condition needs a fact: model, memory, firmware, os or disk"},
        {{"--database", database, "show", "NOPE"}, 1, "no reports of a machine with serial number 'NOPE'"},
        {{"--database", database, "history", "NOPE"}, 1, "no reports of a machine with serial number 'NOPE'"},
        {{"--database", database, "show", "A", "no-such-type"}, 2, ""},
        {{"--database", missing, "list"}, 1,
         missing + ": no such database (the collector makes it when it stores its first report)"},
        {{"--database", newer, "list"}, 1, "the database's schema version 7 is newer than this program knows (1)"},
        {{"--database", folder.path(), "list"}, 1, folder.path() + ": not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const rgtest::CapturedRun ran = fleet(c.arguments);
        EXPECT_EQ(ran.status, c.status);
        EXPECT_EQ(ran.out, "");
        if (!c.err.empty()) {
            EXPECT_EQ(ran.err, "rigscan-fleet: " + c.err + "\n");
        }
        EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    }
    // "--" lets a serial number start with "-".
    FleetStore::open(database)->addReport(incoming("-dash", fixtureDocument(), 0));
    // Without the separator the serial number would be taken for an option and refused, as "-x" is
    // above.
    EXPECT_EQ(fleet({"--database", database, "history", "--", "-dash"}).status, 0);
}

}  // namespace
