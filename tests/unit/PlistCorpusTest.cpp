// Other projects' property-list test vectors (the shared corpus, MANIFEST.tsv):
// every valid one is read, every malformed one is rejected cleanly, the fuzz
// regressions never crash, and what we read is written back as XML and
// binary unchanged. tests/plist-corpus-verdicts.tsv holds the verdict chosen
// wherever the peers disagree or we differ from the manifest's intent.
#include <RGSupport/PlistCodec.h>

#include "Corpora.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using rg::PlistValue;

namespace {

// Literal concatenation builds both paths, so RG_CORPORA_DIR and RG_SOURCE_DIR have to expand to
// quoted strings.
const std::string kCorpus = RG_CORPORA_DIR "/plist";
const std::string kVerdicts = RG_SOURCE_DIR "/tests/plist-corpus-verdicts.tsv";

// Filled by position from the first four columns in loadManifest, so the member order has to
// follow the column order. All four are strings, so a swap would still compile. `file` is relative
// to kCorpus and is also the key into the verdict table and kExpectedValues.
struct ManifestRow {
    std::string file, intent, note, holds;
};

// An entry here takes precedence over the outcome that the manifest's intent column would give;
// see EveryFileGetsItsVerdict.
struct Verdict {
    std::string verdict;  // accept, accept-noxml (holds characters XML cannot), reject, either
    std::string reason;
};

// Empty fields are kept, since columns are addressed by index. std::getline yields nothing after a
// final tab, hence the extra step below: "a\tb\t" gives "a" and "b" from the loop and then an
// empty third field. An empty line gives no fields at all.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    return fields;
}

std::vector<ManifestRow> loadManifest() {
    std::vector<ManifestRow> rows;
    std::ifstream in(kCorpus + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f = splitTabs(line);
        // Blank and short lines are dropped without a report, and columns past the fourth are
        // ignored. A file that cannot be opened likewise gives an empty list, not an error.
        if (f.size() < 4) continue;
        rows.push_back({f[0], f[1], f[2], f[3]});
    }
    return rows;
}

std::map<std::string, Verdict> loadVerdicts() {
    std::map<std::string, Verdict> verdicts;
    std::ifstream in(kVerdicts);
    std::string line;
    while (std::getline(in, line)) {
        // Skipping empty lines also makes f[0] below valid, as splitTabs returns at least one
        // field for any other line.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = splitTabs(line);
        // Missing columns become empty strings, which VerdictTableMatchesTheManifest then reports
        // as an unknown verdict or a missing reason. If a file is listed twice, the later line
        // wins.
        verdicts[f[0]] = {f.size() > 1 ? f[1] : "", f.size() > 2 ? f[2] : ""};
    }
    return verdicts;
}

// Values that the manifest does not spell out but that our verdicts decide,
// in the text form (read with parsePlistText).
const std::map<std::string, std::string> kExpectedValues = {
    {"cpython/integer_leading_zero.plist", "<*I123>"},
    {"go-plist/common/14_octal_integers_treated_as_decimal.xml.plist",
     "(<*I111>, <*I99>, <*I116>, <*I105>, <*I110>, <*I116>, <*I-42>)"},
    {"go-plist/common/13_hexadecimal_integers.xml.plist",
     "(<*I104>, <*I101>, <*I120>, <*I105>, <*I110>, <*I116>, <*I-42>)"},
    {"go-plist/invalid/valid_bplist_int128_low64_0x090a0b0c0d0e0f10.bplist", "<*I651345242494996240>"},
    {"go-plist/xml_unusual_cases/s01.plist", "{ copyright = \"\\U00a9\"; }"},
    {"go-plist/xml_unusual_cases/s11.plist", "{ test = libplist; }"},
    {"go-plist/common/60_duplicate_dictionary_keys.xml.plist", "{ key = \"second value\"; }"},
    {"go-plist/common/60_duplicate_dictionary_keys.bplist", "{ key = \"second value\"; }"},
    {"go-plist/common/60_duplicate_dictionary_keys.oldstyle.txt", "{ key = \"second value\"; }"},
    {"go-plist/common/53_strings_file_shortcut_format_no_values.oldstyle.txt", "{ Key = Key; Key2 = Key2; }"},
    {"go-plist/common/43_escapes.oldstyle.txt",
     "{ W = w; A = \"\\007\"; B = \"\\010\"; V = \"\\013\"; F = \"\\014\"; T = \"\\011\"; R = \"\\015\"; "
     "N = \"\\012\"; Hex1 = \"\\U00ab\"; Unicode1 = \"\\U00ac\"; Unicode2 = \"\\U00ad\"; Octal1 = \"\\033\"; }"},
    {"go-plist/common/54_various_truncated_escapes.oldstyle.txt", "\"\\001\\002\\003\\004\\0057\""},
    {"go-plist/common/51_utf_16be_with_high_characters.oldstyle.txt", "\"Hello, \\U4e16\\U754c\""},
    {"go-plist/common/19_map_containing_all_variations_of_all_types.gnustep.txt",
     "{ booleans = (<*BY>, <*BN>); data = <01020304>; date = <*D2013-11-27 00:34:00 +0000>; "
     "floats = (<*R32>, <*R64>); intarray = (<*I1>, <*I8>, <*I16>, <*I32>, <*I64>, <*I2>, <*I9>, <*I17>, <*I33>, "
     "<*I65>); strings = (\"Hello, ASCII\", \"Hello, \\U4e16\\U754c\"); }"},
};

// Gathers the text of integers and dates from anywhere in the tree, because the manifest names
// such values without saying where they sit. Both loops run whatever the kind of value, so
// elements() and entries() have to be callable on scalars too. The root counts as depth 0, and
// values at depth kPlistMaxDepth are still taken.
void collect(const PlistValue& value, std::set<std::string>& integers, std::set<std::string>& dates, int depth) {
    if (depth > rg::kPlistMaxDepth) return;
    if (value.isInteger()) integers.insert(value.description());
    if (value.isDate()) dates.insert(value.description());
    for (const PlistValue& element : value.elements()) collect(element, integers, dates, depth + 1);
    for (const rg::PlistDictEntry& entry : value.entries()) collect(entry.value, integers, dates, depth + 1);
}

// The checkable facts of the manifest's value_holds and upstream_note columns:
// the root's kind and size, an integer root, the extreme integers, a date.
void checkFacts(const ManifestRow& row, const PlistValue& value) {
    // Static, so the patterns are compiled once and not for each row. For a column starting with
    // "dict[3]", the first captures "dict" and "3"; "(max 127)" gives just "127" from the third,
    // since its max/min group does not capture.
    static const std::regex container(R"(^(dict|array)\[(\d+)\])");
    static const std::regex integerNote(R"(^integer (-?\d+)$)");
    static const std::regex extreme(R"(\((?:max|min) (-?\d+)\))");
    static const std::regex date(R"(\bdate (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d))");
    std::smatch m;
    // The match object points into the searched string and is reused by the searches below, so
    // each block has to use its captures before the next search.
    if (std::regex_search(row.holds, m, container)) {
        // A scalar root becomes "other", which the pattern can never capture, so it fails here.
        EXPECT_EQ(value.isDictionary() ? "dict" : value.isArray() ? "array" : "other", m[1].str()) << row.file;
        EXPECT_EQ(std::to_string(value.size()), m[2].str()) << row.file;
    }
    if (std::regex_search(row.note, m, integerNote)) {
        EXPECT_TRUE(value.isInteger()) << row.file;
        // Compared as text, so description() has to give plain decimal digits with an optional
        // minus sign.
        EXPECT_EQ(value.description(), m[1].str()) << row.file;
    }
    std::set<std::string> integers, dates;
    collect(value, integers, dates, 0);
    // One row may name several extremes, for instance a max and a min, so every match is visited
    // and not only the first.
    for (auto it = std::sregex_iterator(row.holds.begin(), row.holds.end(), extreme); it != std::sregex_iterator();
         ++it)
        EXPECT_EQ(integers.count((*it)[1].str()), 1u) << row.file << ": no integer " << (*it)[1].str();
    if (std::regex_search(row.holds, m, date)) {
        // The manifest's date has no zone, while description() is expected to end in Z: "date
        // 2013-11-27T00:34:00" is looked up as "2013-11-27T00:34:00Z".
        EXPECT_EQ(dates.count(m[1].str() + "Z"), 1u) << row.file << ": no date " << m[1].str();
    }
}

// Writes the value as XML and as binary and reads each back.
void checkRoundTrip(const std::string& file, const PlistValue& value, bool xmlMayFail) {
    rg::PlistWriteResult xml = rg::writePlistXml(value);
    // xmlMayFail allows a refusal but does not demand one: if the write succeeds, the value still
    // has to survive unchanged.
    if (xml.ok) {
        rg::PlistParseResult back = rg::parsePlist(xml.bytes, rg::kPlistFormXml);
        EXPECT_TRUE(back.ok()) << file << ": our XML does not read back: " << back.error;
        EXPECT_TRUE(back.value == value) << file << ": XML round trip changed the value";
    } else {
        EXPECT_TRUE(xmlMayFail) << file << ": XML write failed: " << xml.error;
        EXPECT_FALSE(xml.error.empty()) << file;
        rg::PlistWriteResult replaced = rg::writePlistXml(value, rg::XmlInvalidChars::Replace);
        EXPECT_TRUE(replaced.ok) << file << ": XML write with replacement failed: " << replaced.error;
        if (replaced.ok) {
            // Only readability is asked for here, since replacing characters changes the value and
            // an equality check could not hold.
            EXPECT_TRUE(rg::parsePlist(replaced.bytes, rg::kPlistFormXml).ok()) << file << ": replaced XML unreadable";
        }
    }
    rg::PlistWriteResult binary = rg::writePlistBinary(value);
    // In a helper, ASSERT leaves only this function, so the calling loop goes on to the next file.
    ASSERT_TRUE(binary.ok) << file << ": binary write failed: " << binary.error;
    rg::PlistParseResult back = rg::parsePlist(binary.bytes, rg::kPlistFormBinary);
    EXPECT_TRUE(back.ok()) << file << ": our binary does not read back: " << back.error;
    EXPECT_TRUE(back.value == value) << file << ": binary round trip changed the value";
}

}  // namespace

TEST(PlistCorpus, VerdictTableMatchesTheManifest) {
    RG_REQUIRE_CORPUS("plist/MANIFEST.tsv");
    std::map<std::string, std::string> intents;
    for (const ManifestRow& row : loadManifest()) intents[row.file] = row.intent;
    // loadManifest stays silent when it finds no file or no usable rows, so this floor stops an
    // empty or truncated manifest from passing for a complete one.
    ASSERT_GT(intents.size(), 400u);
    std::map<std::string, Verdict> verdicts = loadVerdicts();
    ASSERT_FALSE(verdicts.empty()) << kVerdicts;
    static const std::set<std::string> kKinds = {"accept", "accept-noxml", "reject", "either"};
    for (const auto& [file, verdict] : verdicts) {
        // A verdict under a renamed or mistyped path would never be looked up, and the file it was
        // meant for would quietly fall back to its intent.
        EXPECT_EQ(intents.count(file), 1u) << file << ": in the verdict table but not in the manifest";
        EXPECT_EQ(kKinds.count(verdict.verdict), 1u) << file << ": unknown verdict '" << verdict.verdict << "'";
        EXPECT_FALSE(verdict.reason.empty()) << file << ": verdict without a reason";
    }
    for (const auto& [file, intent] : intents) {
        // Without an entry such a file would be judged "either" in EveryFileGetsItsVerdict, which
        // accepts reading and rejection alike.
        if (intent == "differential") {
            EXPECT_EQ(verdicts.count(file), 1u) << file << ": differential without a verdict";
        }
    }
}

TEST(PlistCorpus, EveryFileGetsItsVerdict) {
    RG_REQUIRE_CORPUS("plist/MANIFEST.tsv");
    std::map<std::string, Verdict> verdicts = loadVerdicts();
    for (const ManifestRow& row : loadManifest()) {
        std::string path = kCorpus + "/" + row.file;
        if (!std::filesystem::is_regular_file(path)) {
            ADD_FAILURE() << row.file << ": listed in the manifest but missing";
            continue;
        }
        std::string bytes = rgtest::readWholeFile(path);
        auto found = verdicts.find(row.file);
        // The verdict table comes first, then the intent. A "valid" file with the verdict "reject"
        // must therefore fail to parse, and an intent that is neither "valid" nor "malformed"
        // leaves the outcome open.
        std::string expected = found != verdicts.end() ? found->second.verdict
                               : row.intent == "valid"     ? "accept"
                               : row.intent == "malformed" ? "reject"
                                                           : "either";
        // Every form is allowed, so the parser has to work out the format from the bytes; the file
        // name is not passed to it.
        rg::PlistParseResult result = rg::parsePlist(bytes, rg::kPlistFormsAll);
        if (!result.ok()) {
            EXPECT_FALSE(result.error.empty()) << row.file << ": rejected without an error";
            EXPECT_EQ(result.error.find('\n'), std::string::npos) << row.file << ": error of more than one line";
            EXPECT_TRUE(expected == "reject" || expected == "either")
                << row.file << ": expected to read (" << row.intent << "), got: " << result.error;
            continue;
        }
        EXPECT_TRUE(result.error.empty()) << row.file;
        EXPECT_NE(result.format, rg::PlistFormat::None) << row.file;
        if (expected == "reject") {
            ADD_FAILURE() << row.file << ": expected to be rejected (" << row.intent << "), read as "
                          << rg::plistFormatName(result.format);
            continue;
        }
        // "reject" has already left the loop, so this covers "accept" and "accept-noxml" for files
        // the manifest calls valid. For other intents its facts need not describe what we read.
        if (expected != "either" && row.intent == "valid") checkFacts(row, result.value);
        auto value = kExpectedValues.find(row.file);
        if (value != kExpectedValues.end()) {
            PlistValue want = rg::parsePlistText(value->second, rg::PlistMutability::Mutable).value;
            // A null here means the entry in kExpectedValues does not parse, not that the corpus
            // file was misread. Unlike the ASSERT in checkRoundTrip, this one ends the whole test
            // and leaves later files unchecked.
            ASSERT_FALSE(want.isNull()) << "bad expected value for " << row.file;
            EXPECT_TRUE(result.value == want) << row.file << ": read " << result.value.description() << ", want "
                                              << want.description();
        }
        checkRoundTrip(row.file, result.value, expected == "accept-noxml" || expected == "either");
    }
}
