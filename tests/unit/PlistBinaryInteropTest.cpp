// The binary form against real peers: python3's plistlib and plistutil read
// what we write and give the same value, and we read what they write.
// Values are compared through a canonical dump with type tags (exact bits
// for reals, UTF-8 as hex), so no other codec of ours takes part.
#include "PeerTools.h"
#include "PlistPeerDump.h"

#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

using rg::PlistValue;

namespace {

// python3 -c SCRIPT MODE IN [OUT]: "dump" prints the canonical dump of IN,
// "rewrite" writes IN again as binary to OUT, "extras" writes to IN a file
// with what only the peer makes (UIDs, one container referenced twice).
constexpr const char* kPythonMain = R"PY(
DATE_STEP = datetime.timedelta(microseconds=1)
mode, path = sys.argv[1], sys.argv[2]
if mode == 'extras':
    shared = {'k': 'v'}
    value = {'uid': plistlib.UID(7), 'shared': [shared, shared], 'big': 2**64 - 1, 'min': -2**63}
    with open(path, 'wb') as f: plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
    sys.exit(0)
with open(path, 'rb') as f: value = plistlib.load(f)
if mode == 'dump':
    out = []
    dump(value, out)
    sys.stdout.write('\n'.join(out) + '\n')
else:
    with open(sys.argv[3], 'wb') as f: plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
)PY";

// Both sides are compared as text, so the date step has to match DATE_STEP in the Python script,
// one microsecond; a different step here would make equal dates print as different lines.
std::string canonical(const PlistValue& v) { return rgtest::peerDump(v, rgtest::DateStep::Microseconds); }

PlistValue list(std::initializer_list<PlistValue> values) {
    PlistValue a = PlistValue::array();
    for (const PlistValue& v : values) a.append(v);
    return a;
}

// Everything the peers must agree on; dates are whole seconds, which every
// peer holds exactly.
PlistValue sampleDocument() {
    PlistValue doc = PlistValue::dictionary();
    // The text mixes 2-, 3- and 4-byte UTF-8 sequences. The last two characters, U+1F600 and
    // U+1D11E, lie above U+FFFF, so each takes a surrogate pair in UTF-16.
    doc.set("unicode", PlistValue::string("h\xC3\xA9llo w\xC3\xB6rld \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC "
                                          "\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E"));
    // Nothing in the binary form folds line ends, so the lone CR and the CR LF must both come back
    // as they are.
    doc.set("carriage returns", PlistValue::string("one\r\ntwo\rthree"));
    doc.set("empty string", PlistValue::string(""));
    doc.set("cl\xC3\xA9", PlistValue::string("non-ASCII key"));
    doc.set("\xF0\x9D\x84\x9E", PlistValue::string("astral key"));
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The positive values sit on both sides of each width limit: 255/256 for one byte, 65535/65536
    // for two, 4294967295/4294967296 for four. A wrong width or sign in either codec changes at
    // least one of them.
    doc.set("integers", list({PlistValue::integer(0), PlistValue::integer(255), PlistValue::integer(256),
                              PlistValue::integer(65535), PlistValue::integer(65536), PlistValue::integer(4294967295),
                              PlistValue::integer(4294967296), PlistValue::integer(kMax), PlistValue::integer(-1),
                              PlistValue::integer(-65536), PlistValue::integer(std::numeric_limits<std::int64_t>::min())}));
    // The cast comes before the addition because kMax + 1 would overflow as a signed sum. The
    // result, 9223372036854775808, is the first value that needs the unsigned kind.
    doc.set("above INT64_MAX", PlistValue::unsignedInteger(std::uint64_t(kMax) + 1));
    doc.set("UINT64_MAX", PlistValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()));
    // 1e-310 is subnormal and 0.1 has no exact binary form, so a peer that rounds or goes through
    // decimal text would show up in the bits.
    doc.set("reals", list({PlistValue::real(0.0), PlistValue::real(1.5), PlistValue::real(-1e300),
                           PlistValue::real(1e-310), PlistValue::real(0.1),
                           PlistValue::real(std::numeric_limits<double>::infinity())}));
    // Dates count seconds from the start of 2001 UTC, which makes -978307200.0 the Unix epoch.
    doc.set("dates", list({PlistValue::date(-3.0e9), PlistValue::date(-978307200.0), PlistValue::date(0.0),
                           PlistValue::date(2.5e11)}));  // 1905, 1970, 2001, year 8923
    doc.set("booleans", list({PlistValue::boolean(true), PlistValue::boolean(false)}));
    doc.set("empty data", PlistValue::data(""));
    // With 300000 bytes the count no longer fits in two bytes, and objects stored after this one
    // have offsets above 65535. The fill varies with the index, so a shifted or lost block does
    // not compare equal.
    std::string large(300000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
    doc.set("large data", PlistValue::data(large));
    doc.set("empty array", PlistValue::array());
    doc.set("empty dictionary", PlistValue::dictionary());
    // Copies of a PlistValue container refer to the same array, so appending through inner extends
    // deep. The loop adds 99 arrays to the first one, giving 100 levels with the string in the
    // innermost.
    PlistValue deep = PlistValue::array(), inner = deep;
    for (int i = 1; i < 100; ++i) {
        PlistValue next = PlistValue::array();
        inner.append(next);
        inner = next;
    }
    inner.append(PlistValue::string("seed"));
    doc.set("deep", deep);
    PlistValue items = PlistValue::array();
    for (int i = 0; i < 300; ++i) {  // enough objects for 2-byte references
        PlistValue item = PlistValue::dictionary();
        item.set("_name", PlistValue::string("item " + std::to_string(i)));
        item.set("kind", PlistValue::string(i % 2 ? "odd" : "even"));
        items.append(item);
    }
    doc.set("_items", items);
    return doc;
}

// Gives each test a temporary directory of its own, so the fixed file names used below cannot
// clash between runs.
class PlistBinaryInterop : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "rg-bplist-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer. On failure the
        // assertion leaves dir_ empty, and TearDown, which still runs, then removes nothing.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failed cleanup instead of throwing, so
        // leftovers do not fail the test.
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const char* name) const { return (std::filesystem::path(dir_) / name).string(); }

    std::string writeOurs(const PlistValue& value) {
        rg::PlistWriteResult written = rg::writePlistBinary(value);
        // A function that returns a value cannot use ASSERT, so a failed write is recorded here
        // and the test goes on with whatever bytes there are.
        EXPECT_TRUE(written.ok) << written.error;
        std::string file = path("ours.bin");
        rgtest::writeWholeFile(file, written.bytes);
        return file;
    }

    rgtest::CommandResult python(std::vector<std::string> args) {
        // The shared dump script goes first because the main script uses its imports and its dump
        // function. After -c, Python puts the remaining arguments from sys.argv[1] on, so args
        // must start with the mode.
        args.insert(args.begin(), {"python3", "-c", std::string(rgtest::kPythonPeerDump) + kPythonMain});
        return rgtest::runCommand(args);
    }

    static rg::PlistParseResult readBack(const std::string& file) {
        return rg::parsePlist(rgtest::readWholeFile(file), rg::kPlistFormsDocument);
    }

    std::string dir_;
};

}  // namespace

TEST_F(PlistBinaryInterop, PlistlibReadsOursAndWeReadPlistlibs) {
    RG_REQUIRE_PEER("python3");
    const PlistValue doc = sampleDocument();
    const std::string ours = writeOurs(doc);

    rgtest::CommandResult dumped = python({"dump", ours});
    ASSERT_EQ(dumped.status, 0) << dumped.out;
    EXPECT_EQ(dumped.out, canonical(doc));

    const std::string theirs = path("plistlib.bin");
    // plistlib lays the file out in its own way here, so the reader is tested on a layout our
    // writer did not choose.
    ASSERT_EQ(python({"rewrite", ours, theirs}).status, 0);
    rg::PlistParseResult back = readBack(theirs);
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(back.value, doc);
    // Comparing the dumps as well means the result does not rest on the equality operator of
    // PlistValue alone.
    EXPECT_EQ(canonical(back.value), canonical(doc));
}

TEST_F(PlistBinaryInterop, WeReadUidsAndSharedContainersFromPlistlib) {
    RG_REQUIRE_PEER("python3");
    const std::string theirs = path("extras.bin");
    ASSERT_EQ(python({"extras", theirs}).status, 0);
    rg::PlistParseResult back = readBack(theirs);
    ASSERT_TRUE(back.ok()) << back.error;
    // PlistValue receives a UID as a plain integer, so UID(7) reads as 7 and its kind is not kept.
    EXPECT_EQ(back.value.get("uid"), PlistValue::integer(7));
    EXPECT_EQ(back.value.get("big"), PlistValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(back.value.get("min"), PlistValue::integer(std::numeric_limits<std::int64_t>::min()));
    PlistValue shared = back.value.get("shared");
    // Stops the test before at(0) and at(1) are used on a list of the wrong length.
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared.at(0).get("k").stringValue(), "v");
    EXPECT_EQ(shared.at(0), shared.at(1));
    EXPECT_FALSE(shared.at(0).sameObject(shared.at(1)));  // mutable: each reference is its own copy
}

TEST_F(PlistBinaryInterop, PlistutilReadsOursAndWeReadPlistutils) {
    RG_REQUIRE_PEER("plistutil");
    RG_REQUIRE_PEER("python3");
    const PlistValue doc = sampleDocument();
    const std::string ours = writeOurs(doc);

    // plistutil exits 0 even when it fails, so its output is what counts.
    const std::string theirs = path("plistutil.bin");
    // The document passes through plistutil once, and the two checks below then judge the same
    // output file independently.
    rgtest::CommandResult converted = rgtest::runCommand({"plistutil", "-i", ours, "-o", theirs, "-f", "bin"});
    ASSERT_EQ(converted.status, 0) << converted.out;
    std::string output = rgtest::readWholeFile(theirs);
    // substr accepts a short or empty string, so missing output fails this comparison and prints
    // what plistutil said.
    ASSERT_EQ(output.substr(0, 8), "bplist00") << converted.out;

    // plistlib judges what plistutil made of our file ...
    rgtest::CommandResult dumped = python({"dump", theirs});
    ASSERT_EQ(dumped.status, 0) << dumped.out;
    EXPECT_EQ(dumped.out, canonical(doc));
    // ... and we read plistutil's own binary.
    rg::PlistParseResult back = readBack(theirs);
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(back.value, doc);
}
