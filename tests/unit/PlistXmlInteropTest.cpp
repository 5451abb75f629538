// The XML form against real peers: python3's plistlib and plistutil read the
// XML we write and get the same value, and we read the XML they write.
// plistlib's view of a value is compared through a canonical dump with type
// tags (exact bits for reals, UTF-8 as hex), so none of our other codecs take part.
#include "PeerTools.h"
#include "PlistPeerDump.h"

#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

using rg::PlistValue;

namespace {

// python3 -c SCRIPT IN OUT: prints the canonical dump of the XML file IN as
// plistlib reads it, and writes the value to OUT with plistlib's XML writer.
constexpr const char* kPythonMain = R"PY(
DATE_STEP = datetime.timedelta(seconds=1)
with open(sys.argv[1], 'rb') as f: value = plistlib.load(f)
out = []
dump(value, out)
sys.stdout.write('\n'.join(out) + '\n')
with open(sys.argv[2], 'wb') as f: plistlib.dump(value, f, fmt=plistlib.FMT_XML)
)PY";

struct Options {
    bool carriageReturns = true;  // plistlib writes them as line feeds; libplist as raw line ends
    bool signedZero = true;       // libplist loses the sign of -0.0
    bool yearOne = true;          // libplist writes year 1 as "1-01-01"
};

PlistValue sample(Options options) {
    PlistValue root = PlistValue::dictionary();
    root.set("unicode",
             PlistValue::string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF0\x90\x8D\x88 <&> \"q\" ]]> \x7F"));
    root.set("key \xF0\x9F\x98\x80 & <tag>", PlistValue::string("unicode key"));
    root.set("", PlistValue::string("empty key"));
    root.set("empty string", PlistValue::string(""));
    if (options.carriageReturns) root.set("line ends", PlistValue::string("windows\r\nmac\runix\n"));

    PlistValue integers = PlistValue::array();
    for (std::int64_t i : {std::int64_t(0), std::int64_t(-1), std::int64_t(-42), std::int64_t(4294967296),
                           std::int64_t(9007199254740993), std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()})
        integers.append(PlistValue::integer(i));
    integers.append(PlistValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()));
    integers.append(PlistValue::unsignedInteger(9223372036854775808u));
    root.set("integers", integers);

    PlistValue reals = PlistValue::array();
    for (double d : {0.1, -2.5, 1e300, 5e-324, 123456789.125, std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        reals.append(PlistValue::real(d));
    if (options.signedZero) reals.append(PlistValue::real(-0.0));
    root.set("reals", reals);

    PlistValue dates = PlistValue::array();
    // 1901-12-13T20:45:51Z, 1969-07-20T20:17:40Z, the epoch, 2345-06-07T08:00:00Z, 9999-12-31T23:59:59Z.
    for (double d : {-3125790849.0, -992490140.0, 0.0, 10869148800.0, 252423993599.0})
        dates.append(PlistValue::date(d));
    if (options.yearOne) dates.append(PlistValue::date(-63113904000.0));
    root.set("dates", dates);

    std::mt19937 rng(11);
    std::string large(200000, '\0');
    for (char& c : large) c = static_cast<char>(rng());
    PlistValue data = PlistValue::array();
    data.append(PlistValue::data(""));
    data.append(PlistValue::data(std::string(1, '\0')));
    data.append(PlistValue::data(large));
    root.set("data", data);

    PlistValue flags = PlistValue::array();
    flags.append(PlistValue::boolean(true));
    flags.append(PlistValue::boolean(false));
    root.set("booleans", flags);
    root.set("empty dict", PlistValue::dictionary());
    root.set("empty array", PlistValue::array());

    // 100 levels, dictionaries and arrays in turn.
    PlistValue deep = PlistValue::string("bottom");
    for (int level = 0; level < 100; ++level) {
        PlistValue outer = level % 2 ? PlistValue::array() : PlistValue::dictionary();
        if (outer.isArray()) {
            outer.append(PlistValue::integer(level));
            outer.append(deep);
        } else {
            outer.set("level " + std::to_string(level), deep);
        }
        deep = outer;
    }
    root.set("deep", deep);
    return root;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "rg-xml-interop-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string writeXml(const PlistValue& v) {
    rg::PlistWriteResult r = rg::writePlistXml(v);
    EXPECT_TRUE(r.ok) << r.error;
    return r.bytes;
}

}  // namespace

TEST(PlistXmlInterop, PlistlibReadsWhatWeWriteAndWeReadWhatItWrites) {
    RG_REQUIRE_PEER("python3");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const PlistValue value = sample({});
    rgtest::writeWholeFile(dir.file("ours.plist"), writeXml(value));

    rgtest::CommandResult run =
        rgtest::runCommand({"python3", "-c", std::string(rgtest::kPythonPeerDump) + kPythonMain,
                            dir.file("ours.plist"), dir.file("theirs.plist")});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, rgtest::peerDump(value, rgtest::DateStep::Seconds));

    // plistlib writes line ends in strings as line feeds; everything else comes back as it was.
    PlistValue written = value.deepCopy();
    written.set("line ends", PlistValue::string("windows\nmac\nunix\n"));
    rg::PlistParseResult back = rg::parsePlist(rgtest::readWholeFile(dir.file("theirs.plist")),
                                               rg::kPlistFormsDocument);
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(back.format, rg::PlistFormat::Xml);
    EXPECT_EQ(back.value, written);
}

TEST(PlistXmlInterop, PlistutilReadsWhatWeWriteAndWeReadWhatItWrites) {
    RG_REQUIRE_PEER("plistutil");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Options options;
    options.carriageReturns = false;
    options.signedZero = false;
    options.yearOne = false;
    const PlistValue value = sample(options);
    rgtest::writeWholeFile(dir.file("ours.plist"), writeXml(value));

    // Through its binary form and back to XML, so that it decodes every value.
    // plistutil exits 0 even when it fails: look at what it wrote.
    rgtest::CommandResult toBinary = rgtest::runCommand(
        {"plistutil", "-i", dir.file("ours.plist"), "-o", dir.file("theirs.bplist"), "-f", "bin"});
    EXPECT_EQ(toBinary.out.find("ERROR"), std::string::npos) << toBinary.out;
    ASSERT_EQ(rgtest::readWholeFile(dir.file("theirs.bplist")).substr(0, 8), "bplist00");
    rgtest::CommandResult toXml = rgtest::runCommand(
        {"plistutil", "-i", dir.file("theirs.bplist"), "-o", dir.file("theirs.plist"), "-f", "xml"});
    EXPECT_EQ(toXml.out.find("ERROR"), std::string::npos) << toXml.out;

    std::string theirs = rgtest::readWholeFile(dir.file("theirs.plist"));
    ASSERT_NE(theirs.find("<plist"), std::string::npos) << theirs.substr(0, 200);
    rg::PlistParseResult back = rg::parsePlist(theirs, rg::kPlistFormsDocument);
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(back.format, rg::PlistFormat::Xml);
    EXPECT_EQ(back.value, value);
}
