// The binary property-list form: round trips of every kind, the encodings
// chosen by the writer, and hand-made hostile files for the reader.
#include <RGSupport/PlistCodec.h>

#include "InputLimitSupport.h"
#include "WrittenInPieces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using rg::PlistMutability;
using rg::PlistValue;

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();

// Takes ints so that markers such as 0xA1 can be written without a cast at each use. Only the low
// eight bits of a number are kept, so a reference above 255 has to be written with bigEndian.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// Fills the text from its last byte backwards, taking the low eight bits each time: bigEndian(301,
// 2) gives 0x01 0x2D. High bytes that do not fit the width are dropped, and a width of 0 gives an
// empty text.
std::string bigEndian(std::uint64_t value, unsigned width) {
    std::string out(width, '\0');
    for (unsigned i = width; i-- > 0; value >>= 8) out[i] = static_cast<char>(value & 0xFF);
    return out;
}

// Copies the bit pattern instead of converting the number, so 1.5 becomes 3F F8 followed by six
// zero bytes, and a NaN can be written as well.
std::string doubleBits(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bigEndian(bits, 8);
}

// A file made by hand from encoded objects; the overrides garble it.
struct Bplist {
    // Each entry is a complete encoded object with its marker, and its index is the number by
    // which other objects refer to it. References inside the entries are written by the test
    // itself; build() does not adjust them.
    std::vector<std::string> objects;
    // This goes into the trailer alone. A test with more than 256 objects sets it to 2 and also
    // writes its references two bytes wide.
    unsigned refSize = 1;
    // Two bytes reach offsets up to 65535, enough for the small files built here.
    unsigned offsetSize = 2;
    std::uint64_t top = 0;
    std::string magic = "bplist00";
    // When set, these replace the true values in the trailer while the objects and the table stay
    // as they are. That gives a file whose trailer disagrees with its contents.
    std::optional<std::uint64_t> objectCount, tableOffset;
    std::optional<std::pair<std::size_t, std::uint64_t>> offsetOverride;  // object, offset

    // Lays out the header, the objects, the offset table and the 32-byte trailer: six zero bytes,
    // the two sizes, then object count, top object and table offset in eight bytes each.
    std::string build() const {
        std::string out = magic;
        std::vector<std::uint64_t> offsets;
        for (const std::string& o : objects) {
            // The offset is taken before the object is appended, so object 0 starts at 8, right
            // after the header.
            offsets.push_back(out.size());
            out += o;
        }
        // The index must name an existing object. Only its table entry changes; the object itself
        // stays where it was.
        if (offsetOverride) offsets[offsetOverride->first] = offsetOverride->second;
        // The table's position has to be taken here, after the objects and before the first entry
        // is added.
        std::uint64_t table = out.size();
        for (std::uint64_t offset : offsets) out += bigEndian(offset, offsetSize);
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize);
        out += bigEndian(objectCount.value_or(objects.size()), 8);
        out += bigEndian(top, 8);
        out += bigEndian(tableOffset.value_or(table), 8);
        return out;
    }
};

// Goes through the general entry point for documents, which finds out the form itself. Tests of
// the binary reader's own messages call parsePlistBinary instead.
rg::PlistParseResult parse(const std::string& data, PlistMutability mutability = PlistMutability::Mutable) {
    return rg::parsePlist(data, rg::kPlistFormsDocument, mutability);
}

// A failed write is reported, but the function still returns, so the caller goes on with whatever
// bytes there are. Tests that expect a failure call writePlistBinary themselves.
std::string write(const PlistValue& value) {
    rg::PlistWriteResult written = rg::writePlistBinary(value);
    EXPECT_TRUE(written.ok) << written.error;
    return written.bytes;
}

// The trailer's fields of a file we wrote.
struct Trailer {
    unsigned offsetSize, refSize;
    std::uint64_t objectCount;
};

Trailer trailerOf(const std::string& file) {
    // The trailer is the last 32 bytes, so the file must be at least that long. The two sizes are
    // in its bytes 6 and 7 and the object count in bytes 8 to 15.
    const char* t = file.data() + file.size() - 32;
    std::uint64_t count = 0;
    // Without the cast, a byte of 0x80 or more could become a negative number where char is
    // signed, and its sign bits would overwrite the part already gathered.
    for (int i = 8; i < 16; ++i) count = (count << 8) | static_cast<unsigned char>(t[i]);
    return {static_cast<unsigned char>(t[6]), static_cast<unsigned char>(t[7]), count};
}

// Writes once and reads twice, because mutable and immutable results may be built differently from
// the same bytes. The NaN case relies on PlistValue comparing NaN equal to itself.
void expectRoundTrip(const PlistValue& value) {
    std::string file = write(value);
    for (PlistMutability mutability : {PlistMutability::Mutable, PlistMutability::Immutable}) {
        rg::PlistParseResult back = parse(file, mutability);
        // A failed assertion leaves this helper only; the calling test goes on with its next case.
        ASSERT_TRUE(back.ok()) << back.error;
        EXPECT_EQ(back.format, rg::PlistFormat::Binary);
        EXPECT_EQ(back.value, value) << value.description();
        // The mode asked for is compared for containers only, and only for the outermost one.
        // Tests that care about inner containers look at them separately.
        if (back.value.isContainer()) {
            EXPECT_EQ(back.value.isMutable(), mutability == PlistMutability::Mutable);
        }
    }
}

PlistValue nestedArrays(int levels) {
    // Both names must stand for the same array: inner moves down the chain while root keeps its
    // outermost end.
    PlistValue root = PlistValue::array(), inner = root;
    // Counts from 1 because root is the first level. nestedArrays(3) gives [[["seed"]]], and the
    // string does not count as a level.
    for (int i = 1; i < levels; ++i) {
        PlistValue next = PlistValue::array();
        inner.append(next);
        inner = next;
    }
    inner.append(PlistValue::string("seed"));
    return root;
}

}  // namespace

TEST(PlistBinary, ScalarsRoundTripInTheSmallestEncoding) {
    struct Case {
        PlistValue value;
        int marker;  // the first object's marker byte
    };
    // The low half of an integer marker is a power of two: 0x12 means 2^2 = 4 bytes. Widths up to
    // 4 are unsigned and 8 is signed, so -1 needs 8 bytes and 2^63 needs 16. For strings and data
    // the low half is the length, or 0xF when a separate count follows, as for the text of 21
    // characters. Strings beyond ASCII are counted in UTF-16 units: the clef takes two, plus five
    // for " clef", hence 0x67.
    const Case cases[] = {
        {PlistValue::integer(0), 0x10},
        {PlistValue::integer(255), 0x10},
        {PlistValue::integer(256), 0x11},
        {PlistValue::integer(65535), 0x11},
        {PlistValue::integer(65536), 0x12},
        {PlistValue::integer(4294967295), 0x12},
        {PlistValue::integer(4294967296), 0x13},
        {PlistValue::integer(kInt64Max), 0x13},
        {PlistValue::unsignedInteger(std::uint64_t(kInt64Max) + 1), 0x14},
        {PlistValue::unsignedInteger(kUint64Max), 0x14},
        {PlistValue::integer(-1), 0x13},
        {PlistValue::integer(-256), 0x13},
        {PlistValue::integer(kInt64Min), 0x13},
        {PlistValue::real(0.0), 0x23},
        {PlistValue::real(-0.0), 0x23},
        {PlistValue::real(1.5), 0x23},
        {PlistValue::real(1e-310), 0x23},
        {PlistValue::real(std::numeric_limits<double>::infinity()), 0x23},
        {PlistValue::real(std::nan("")), 0x23},
        {PlistValue::date(-3.0e9), 0x33},    // 1905
        {PlistValue::date(-0.5), 0x33},
        {PlistValue::date(2.5e11), 0x33},    // year 8923
        {PlistValue::date(-63113904000.0), 0x33},  // 0001-01-01T00:00:00Z
        {PlistValue::date(252423993599.5), 0x33},  // the last half second of 9999
        {PlistValue::boolean(false), 0x08},
        {PlistValue::boolean(true), 0x09},
        {PlistValue::string(""), 0x50},
        {PlistValue::string("plain ASCII, fifteen+"), 0x5F},
        {PlistValue::string("line\r\nbreak\r"), 0x5C},
        {PlistValue::string("h\xC3\xA9llo"), 0x65},                    // é
        {PlistValue::string("\xF0\x9D\x84\x9E clef"), 0x67},           // U+1D11E: a surrogate pair
        {PlistValue::string("\xEF\xBF\xBD\xE2\x82\xAC\xC2\x80"), 0x63},  // U+FFFD, U+20AC, U+0080
        {PlistValue::data(""), 0x40},
        {PlistValue::data(std::string("\0\xFF\x01", 3)), 0x43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.description());
        std::string file = write(c.value);
        ASSERT_GT(file.size(), 8u);
        // A scalar is the only object of its file and starts right after the eight header bytes,
        // so its marker is at index 8.
        EXPECT_EQ(static_cast<unsigned char>(file[8]), c.marker);
        expectRoundTrip(c.value);
    }
    // 2^64-1 keeps its sign, and a value above INT64_MAX is not read back negative.
    PlistValue big = parse(write(PlistValue::unsignedInteger(kUint64Max))).value;
    EXPECT_TRUE(big.isUnsignedInteger());
    // The value itself is checked as well as the kind, since 2^64 - 1 has the same low 64 bits as
    // -1.
    EXPECT_EQ(big.unsignedValue(), kUint64Max);
    EXPECT_EQ(parse(write(PlistValue::integer(kInt64Min))).value.integerValue(), kInt64Min);
}

TEST(PlistBinary, DocumentRoundTrips) {
    PlistValue doc = PlistValue::dictionary();
    doc.set("string", PlistValue::string("value with \"quotes\" & <angles>"));
    doc.set("cr", PlistValue::string("a\rb\r\n"));
    doc.set("\xE6\x97\xA5\xE6\x9C\xAC", PlistValue::string("\xF0\x9F\x98\x80"));  // key 日本, value U+1F600
    doc.set("\xF0\x9D\x84\x9E", PlistValue::integer(-42));                         // an astral key
    doc.set("empty data", PlistValue::data(""));
    // One MiB of data pushes later offsets past 65535, so this document also needs wider table
    // entries.
    std::string large(1 << 20, '\0');
    // The product runs through all 256 byte values in turn, and the shifted term moves that cycle
    // on by one every 512 bytes. A block that is lost or put in the wrong place therefore changes
    // the contents.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 9));
    doc.set("large data", PlistValue::data(large));
    doc.set("empty array", PlistValue::array());
    doc.set("empty dict", PlistValue::dictionary());
    doc.set("", PlistValue::string("empty key"));
    PlistValue items = PlistValue::array();
    // Names repeat after three items while sizes, dates and most ratios differ, so the document
    // mixes shared objects with distinct ones. The sizes lie just below 2^64 and need the 16-byte
    // integer.
    for (int i = 0; i < 40; ++i) {
        PlistValue item = PlistValue::dictionary();
        item.set("_name", PlistValue::string("item " + std::to_string(i % 3)));
        item.set("size_in_bytes", PlistValue::unsignedInteger(kUint64Max - std::uint64_t(i)));
        item.set("when", PlistValue::date(-1e9 + i));
        item.set("ratio", PlistValue::real(i / 3.0));
        item.set("on", PlistValue::boolean(i % 2 == 0));
        items.append(item);
    }
    doc.set("_items", items);
    doc.set("deep", nestedArrays(100));
    expectRoundTrip(doc);
    PlistValue frozen = parse(write(doc), PlistMutability::Immutable).value;
    // The round trip looks at the mutability of the top container only, so two containers further
    // down are checked here.
    EXPECT_FALSE(frozen.get("_items").at(3).isMutable());
    EXPECT_FALSE(frozen.get("deep").at(0).at(0).isMutable());
}

TEST(PlistBinary, OutputIsDeterministicAndDeduplicated) {
    PlistValue a = PlistValue::dictionary(), b = PlistValue::dictionary();
    for (int i = 0; i < 50; ++i) a.set("k" + std::to_string(i), PlistValue::integer(i));
    // The same fifty entries are put in from the other end. Equal bytes then show that the file
    // does not depend on the order of insertion.
    for (int i = 49; i >= 0; --i) b.set("k" + std::to_string(i), PlistValue::integer(i));
    EXPECT_EQ(write(a), write(b));

    // 1000 records that repeat the same keys and values: one object for each
    // distinct string and scalar, one for each container.
    PlistValue records = PlistValue::array();
    for (int i = 0; i < 1000; ++i) {
        PlistValue record = PlistValue::dictionary();
        record.set("_name", PlistValue::string("same"));
        record.set("count", PlistValue::integer(1));
        record.set("same", PlistValue::string("_name"));  // a value equal to a key shares its object
        records.append(record);
    }
    std::string file = write(records);
    // One array, 1000 dictionaries and four shared objects: the strings "_name", "same" and
    // "count" and the integer 1. "same" and "_name" occur both as key and as value, and each is
    // still counted once.
    EXPECT_EQ(trailerOf(file).objectCount, 1u + 1000u + 4u);
    expectRoundTrip(records);
}

TEST(PlistBinary, ReferenceAndOffsetSizesGrowWithTheDocument) {
    struct Case {
        int count;
        unsigned refSize;
    };
    // The array is an object too, so 254 strings make 255 objects and 65534 make 65535, both near
    // the end of what their reference size can number. The 70001 objects of the last case would
    // fit in three bytes, but four are expected.
    for (Case c : {Case{254, 1}, Case{300, 2}, Case{65534, 2}, Case{70000, 4}}) {
        SCOPED_TRACE(c.count);
        PlistValue list = PlistValue::array();
        for (int i = 0; i < c.count; ++i) list.append(PlistValue::string("s" + std::to_string(i)));
        std::string file = write(list);
        Trailer trailer = trailerOf(file);
        EXPECT_EQ(trailer.refSize, c.refSize);
        // What remains without the trailer and the table is the position at which the table
        // starts. Offsets take four bytes once that lies past 65535 and two otherwise; one byte is
        // never expected, as even the smallest case has well over 255 bytes of objects.
        EXPECT_EQ(trailer.offsetSize, file.size() - 32 - trailer.objectCount * trailer.offsetSize > 0xFFFF ? 4u : 2u);
        expectRoundTrip(list);
    }
}

TEST(PlistBinary, WrittenInPiecesItIsTheSameFile) {
    // Long strings in both encodings and more than 2^16 objects, so pieces end
    // inside objects, their references and the offset table.
    PlistValue items = PlistValue::array();
    // Each round adds an integer, and each thousandth round also a long string, 70 in all.
    for (int i = 0; i < 70000; ++i) {
        items.append(PlistValue::integer(i));
        if (i % 1000 != 0) continue;
        std::string text;
        // Rounds divisible by 2000 give a string of omegas, stored as UTF-16, and the other
        // thousands one of ASCII. The length grows with i, from 50000 omegas at 0 to 51000 times
        // "ab" at 1000, so that no two strings are equal and share an object.
        for (int n = 0; n < 50000 + i; ++n) text += i % 2000 ? "ab" : "\xCE\xA9";
        items.append(PlistValue::string(text));
    }
    PlistValue root = PlistValue::dictionary();
    root.set("_items", items);
    root.set("data", PlistValue::data(std::string(300000, '\x01')));
    const rg::PlistWriteResult whole = rg::writePlistBinary(root);
    ASSERT_TRUE(whole.ok) << whole.error;

    rgtest::expectWrittenInPieces([&](const rgtest::PieceSink& sink) { return rg::writePlistBinary(root, sink); },
                                  whole.bytes);

    // What cannot be written fails before any piece.
    std::size_t calls = 0;
    // Counts its calls and refuses each piece, so the count alone tells whether the writer had
    // begun to hand out the file.
    auto refuse = [&](std::string_view) {
        ++calls;
        return false;
    };
    // The same root was written without trouble above, so the failure comes from this date. It has
    // to be found before the first piece, or a caller would be left with part of a file.
    root.set("date", PlistValue::date(1e300));
    EXPECT_FALSE(rg::writePlistBinary(root, refuse).ok);
    EXPECT_EQ(calls, 0u);
}

TEST(PlistBinary, NestingLimitIs512Levels) {
    // The string inside the innermost array is not a level, so 512 arrays around it are still
    // accepted.
    expectRoundTrip(nestedArrays(512));
    rg::PlistWriteResult tooDeep = rg::writePlistBinary(nestedArrays(513));
    EXPECT_FALSE(tooDeep.ok);
    EXPECT_NE(tooDeep.error.find("nesting deeper than 512 levels"), std::string::npos) << tooDeep.error;

    // The reader counts the same way.
    for (int levels : {512, 513}) {
        Bplist file;
        // Up to 514 objects are numbered here, more than one-byte references can reach.
        file.refSize = 2;
        // Object i is an array that holds object i + 1 alone. The last array refers to the boolean
        // added next, which does not count as a level.
        for (int i = 0; i < levels; ++i) file.objects.push_back(bytes({0xA1}) + bigEndian(i + 1, 2));
        file.objects.push_back(bytes({0x09}));
        rg::PlistParseResult result = parse(file.build());
        EXPECT_EQ(result.ok(), levels == 512) << levels << ": " << result.error;
        if (levels == 513) {
            EXPECT_NE(result.error.find("nesting deeper than 512 levels"), std::string::npos);
        }
    }

    // A chain of 300 arrays, first reached at the top and then again at the
    // end of another chain of 300: measured once, too deep the second time.
    Bplist shared;
    shared.refSize = 2;
    // The top array refers to objects 1 and 301, the heads of the two chains.
    shared.objects.push_back(bytes({0xA2}) + bigEndian(1, 2) + bigEndian(301, 2));
    // Object 300 ends the first chain at the boolean, object 601, and object 600 leads from the
    // second chain back to object 1. The first way down has 1 + 300 = 301 levels and the second 1
    // + 300 + 300 = 601. A reader that passed over objects already measured without adding their
    // depth would accept the file.
    for (int i = 1; i <= 600; ++i) shared.objects.push_back(bytes({0xA1}) + bigEndian(i == 300 ? 601 : i == 600 ? 1 : i + 1, 2));
    shared.objects.push_back(bytes({0x09}));
    rg::PlistParseResult result = parse(shared.build());
    EXPECT_NE(result.error.find("nesting deeper than 512 levels"), std::string::npos) << result.error;
}

TEST(PlistBinary, WriterRejectsWhatItCannotEncode) {
    PlistValue doc = PlistValue::dictionary();
    PlistValue list = PlistValue::array();
    list.append(PlistValue::string("fine"));
    // 0xC3 begins a two-byte character, but "(" cannot continue it. The fault is in the second
    // element, which the message names by its index, 1.
    list.append(PlistValue::string("bad \xC3("));
    doc.set("records", list);
    rg::PlistWriteResult result = rg::writePlistBinary(doc);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "binary property list: invalid UTF-8 at /records/1");

    PlistValue badKey = PlistValue::dictionary();
    badKey.set("ok", PlistValue::dictionary());
    // The bytes would stand for U+D800, which valid UTF-8 may not contain. The message cannot
    // repeat such a key and shows "?" in its place in the path.
    badKey.get("ok").set("\xED\xA0\x80", PlistValue::integer(1));  // an encoded surrogate
    result = rg::writePlistBinary(badKey);
    EXPECT_EQ(result.error, "binary property list: invalid UTF-8 in a dictionary key at /ok/?");

    // The null is the document itself, so the path in the message is the bare "/".
    result = rg::writePlistBinary(PlistValue());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "binary property list: a null value cannot be written at /");

    // Dates that the XML form cannot hold either.
    for (double date : {252423993600.0, -63113904000.5, std::nan(""), -std::numeric_limits<double>::infinity()}) {
        PlistValue dated = PlistValue::dictionary();
        dated.set("when", PlistValue::date(date));
        result = rg::writePlistBinary(dated);
        EXPECT_EQ(result.error, "binary property list: date outside the years 0001-9999 at /when") << date;
    }
}

TEST(PlistBinary, ReadsEveryObjectKind) {
    struct Case {
        const char* name;
        std::vector<std::string> objects;
        PlistValue expected;
    };
    auto list = [](std::initializer_list<PlistValue> values) {
        PlistValue a = PlistValue::array();
        for (const PlistValue& v : values) a.append(v);
        return a;
    };
    // For the files in which a key occurs twice, with 1 first and 2 second.
    PlistValue lastKeyWins = PlistValue::dictionary();
    lastKeyWins.set("k", PlistValue::integer(2));
    // Object 0 is the top, and references are one byte wide. A dictionary lists its key references
    // before its values: D2 1 1 2 3 has object 1 as both keys, with objects 2 and 3 as values. The
    // low half of a UID marker is its width less one, so 0x81 takes two bytes, here 0x0100 = 256.
    // Several of these encodings, such as the 4-byte real and the set, are not expected from the
    // writer in any test here, so only files made by hand reach them.
    const Case cases[] = {
        {"1-byte int is unsigned", {bytes({0x10, 0xFF})}, PlistValue::integer(255)},
        {"2-byte int is unsigned", {bytes({0x11, 0xFF, 0xFF})}, PlistValue::integer(65535)},
        {"4-byte int is unsigned", {bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF})}, PlistValue::integer(4294967295)},
        {"8-byte int is signed", {bytes({0x13}) + bigEndian(kUint64Max, 8)}, PlistValue::integer(-1)},
        {"16-byte unsigned", {bytes({0x14}) + bigEndian(0, 8) + bigEndian(kUint64Max, 8)},
         PlistValue::unsignedInteger(kUint64Max)},
        {"16-byte negative", {bytes({0x14}) + bigEndian(kUint64Max, 8) + bigEndian(std::uint64_t(-5), 8)},
         PlistValue::integer(-5)},
        {"16-byte beyond 64 bits: low half",
         {bytes({0x14}) + bigEndian(0x0102030405060708, 8) + bigEndian(0x090a0b0c0d0e0f10, 8)},
         PlistValue::integer(0x090a0b0c0d0e0f10)},
        {"4-byte real", {bytes({0x22, 0x3F, 0xC0, 0x00, 0x00})}, PlistValue::real(1.5)},
        {"8-byte real", {bytes({0x23}) + doubleBits(-2.25)}, PlistValue::real(-2.25)},
        {"date", {bytes({0x33}) + doubleBits(-1e9)}, PlistValue::date(-1e9)},
        {"data with long count", {bytes({0x4F, 0x10, 0x10}) + std::string(16, 'z')}, PlistValue::data(std::string(16, 'z'))},
        {"ASCII with high bytes", {bytes({0x53, 'a', 0xE9, 0xFF})}, PlistValue::string("a\xC3\xA9\xC3\xBF")},
        {"UTF-16 pair", {bytes({0x62, 0xD8, 0x34, 0xDD, 0x1E})}, PlistValue::string("\xF0\x9D\x84\x9E")},
        {"UTF-16 lone surrogates", {bytes({0x63, 0xD8, 0x00, 0x00, 0x41, 0xDC, 0x00})},
         PlistValue::string("\xEF\xBF\xBD" "A\xEF\xBF\xBD")},
        {"UID as integer", {bytes({0x81, 0x01, 0x00})}, PlistValue::integer(256)},
        {"set as array", {bytes({0xC2, 1, 2}), bytes({0x09}), bytes({0x10, 7})},
         list({PlistValue::boolean(true), PlistValue::integer(7)})},
        {"shared string", {bytes({0xA2, 1, 1}), bytes({0x51, 'x'})}, list({PlistValue::string("x"), PlistValue::string("x")})},
        {"repeated key", {bytes({0xD2, 1, 1, 2, 3}), bytes({0x51, 'k'}), bytes({0x10, 1}), bytes({0x10, 2})}, lastKeyWins},
        // The repeated key is another object of the same text, which a later
        // dictionary uses again: it must outlive the entry it lost to.
        {"repeated key of its own, used again",
         {bytes({0xA2, 1, 6}), bytes({0xD2, 2, 3, 4, 5}), bytes({0x51, 'k'}), bytes({0x51, 'k'}), bytes({0x10, 1}),
          bytes({0x10, 2}), bytes({0xD1, 3, 4})},
         list({lastKeyWins, [] {
                   // The second dictionary, D1 3 4, has the repeated key's own object as its key
                   // and the integer 1 as its value.
                   PlistValue d = PlistValue::dictionary();
                   d.set("k", PlistValue::integer(1));
                   return d;
               }()})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bplist file;
        file.objects = c.objects;
        rg::PlistParseResult result = parse(file.build());
        ASSERT_TRUE(result.ok()) << result.error;
        // Comparing with a value built through the API also shows that the kind is right, not just
        // the number or text.
        EXPECT_EQ(result.value, c.expected) << result.value.description();
    }
}

TEST(PlistBinary, HostileFilesGiveSpecificErrors) {
    // Starts from a valid file, an array that holds the string "x", and applies one change before
    // building it. The error can then be put down to that change.
    auto with = [](auto change) {
        Bplist file;
        file.objects = {bytes({0xA1, 1}), bytes({0x51, 'x'})};
        change(file);
        return file.build();
    };
    std::vector<std::string> dagBomb;
    // Each of the 60 arrays refers to the next one twice, so 181 bytes of objects describe 2^60
    // paths to the boolean at the end. There is no cycle and the depth is far below the limit, so
    // neither of those checks stops it.
    for (int i = 0; i < 60; ++i) dagBomb.push_back(bytes({0xA2, i + 1, i + 1}));
    dagBomb.push_back(bytes({0x09}));
    struct Case {
        const char* name;
        std::string file;
        const char* error;
    };
    // The counts near 2^64 test the arithmetic as well as the comparison: a UTF-16 count of 2^64 -
    // 1 doubled to bytes would wrap around in 64 bits. An object count of 3 with two objects makes
    // the table run into the trailer, which the reader must notice before it uses an entry.
    const Case cases[] = {
        {"too short", "bplist00" + std::string(20, '\0'), "file too short (28 bytes)"},
        {"wrong version", with([](Bplist& f) { f.magic = "bplist01"; }), "bad header"},
        {"offset size 0", with([](Bplist& f) { f.offsetSize = 0; }), "invalid offset size 0 in trailer"},
        {"ref size 9", with([](Bplist& f) { f.refSize = 9; }), "invalid object reference size 9 in trailer"},
        {"ref size 16", with([](Bplist& f) { f.refSize = 16; }), "invalid object reference size 16 in trailer"},
        {"no objects", with([](Bplist& f) { f.objectCount = 0; }), "no objects"},
        {"top out of range", with([](Bplist& f) { f.top = 2; }), "top object 2 out of range (2 objects)"},
        {"top overflow", with([](Bplist& f) { f.top = kUint64Max; }), "top object 18446744073709551615 out of range"},
        {"table past the end", with([](Bplist& f) { f.tableOffset = 1ull << 40; }), "offset table out of range"},
        {"table in the header", with([](Bplist& f) { f.tableOffset = 2; }), "offset table out of range"},
        {"table overflow", with([](Bplist& f) { f.tableOffset = kUint64Max; }), "offset table out of range"},
        {"count beyond the table", with([](Bplist& f) { f.objectCount = 3; }), "offset table out of range"},
        {"huge object count", with([](Bplist& f) { f.objectCount = 1ull << 62; }), "offset table out of range"},
        {"offset past the objects", with([](Bplist& f) { f.offsetOverride = {{1, 0x7FFF}}; }),
         "offset 32767 of object 1 out of range"},
        {"offset in the header", with([](Bplist& f) { f.offsetOverride = {{0, 3}}; }), "offset 3 of object 0 out of range"},
        {"reference out of range", with([](Bplist& f) { f.objects[0] = bytes({0xA1, 42}); }),
         "object reference 42 out of range (2 objects)"},
        {"array contains itself", with([](Bplist& f) { f.objects[0] = bytes({0xA1, 0}); }), "object reference cycle"},
        {"dictionary contains its ancestor",
         with([](Bplist& f) {
             // The top array holds the dictionary, whose value is an array that refers back to
             // object 0. The way round thus passes through a dictionary's value and not only
             // through arrays.
             f.objects = {bytes({0xA1, 1}), bytes({0xD1, 2, 3}), bytes({0x51, 'k'}), bytes({0xA2, 2, 0})};
         }),
         "object reference cycle"},
        {"key is the dictionary itself", with([](Bplist& f) { f.objects[0] = bytes({0xD1, 0, 1}); }),
         "dictionary key (object 0) is not a string"},
        {"key is a boolean", with([](Bplist& f) { f.objects = {bytes({0xD1, 1, 1}), bytes({0x09})}; }),
         "dictionary key (object 1) is not a string"},
        {"huge array count", with([](Bplist& f) { f.objects[0] = bytes({0xAF, 0x13}) + bigEndian(kUint64Max, 8); }),
         "count 18446744073709551615 of object 0 exceeds the file size"},
        {"huge dictionary count", with([](Bplist& f) { f.objects[0] = bytes({0xDF, 0x12}) + bigEndian(0x80000000, 4); }),
         "count 2147483648 of object 0 exceeds the file size"},
        {"huge data count", with([](Bplist& f) { f.objects[1] = bytes({0x4F, 0x13}) + bigEndian(kUint64Max >> 1, 8); }),
         "object 1 truncated"},
        {"huge ASCII count", with([](Bplist& f) { f.objects[1] = bytes({0x5F, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}); }),
         "object 1 truncated"},
        {"huge UTF-16 count", with([](Bplist& f) { f.objects[1] = bytes({0x6F, 0x13}) + bigEndian(kUint64Max, 8); }),
         "object 1 truncated"},
        {"count that is not an integer", with([](Bplist& f) { f.objects[1] = bytes({0x5F, 0x51, 'x'}); }),
         "invalid count marker 0x51 in object 1"},
        {"null object", with([](Bplist& f) { f.objects[1] = bytes({0x00}); }), "unsupported null object (object 1)"},
        {"fill object", with([](Bplist& f) { f.objects[1] = bytes({0x0F}); }), "unsupported fill object (object 1)"},
        {"unknown marker 0x70", with([](Bplist& f) { f.objects[1] = bytes({0x70}); }), "unknown object marker 0x70"},
        {"unknown marker 0xE0", with([](Bplist& f) { f.objects[1] = bytes({0xE0}); }), "unknown object marker 0xe0"},
        {"date of 4 bytes", with([](Bplist& f) { f.objects[1] = bytes({0x32, 0, 0, 0, 0}); }), "unknown object marker 0x32"},
        {"integer of 32 bytes", with([](Bplist& f) { f.objects[1] = bytes({0x15}) + std::string(32, '\0'); }),
         "unsupported integer width 32 bytes"},
        {"real of 2 bytes", with([](Bplist& f) { f.objects[1] = bytes({0x21, 0, 0}); }), "unsupported real width 2 bytes"},
        {"date past 9999", with([](Bplist& f) { f.objects[1] = bytes({0x33}) + doubleBits(252423993600.0); }),
         "date outside the years 0001-9999 (object 1)"},
        {"NaN date", with([](Bplist& f) { f.objects[1] = bytes({0x33}) + doubleBits(std::nan("")); }),
         "date outside the years 0001-9999 (object 1)"},
        {"DAG bomb", with([&](Bplist& f) { f.objects = dagBomb; }), "object graph too large"},
    };
    for (const Case& c : cases) {
        for (PlistMutability mutability : {PlistMutability::Mutable, PlistMutability::Immutable}) {
            SCOPED_TRACE(std::string(c.name) + (mutability == PlistMutability::Mutable ? " (mutable)" : " (immutable)"));
            // Called directly, so that files without the usual header or length also reach this
            // reader and get its messages.
            rg::PlistParseResult result = rg::parsePlistBinary(c.file, mutability);
            EXPECT_FALSE(result.ok());
            // The messages stay on one line, also where they quote numbers from the file.
            EXPECT_EQ(result.error.find('\n'), std::string::npos);
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the prefix.
            EXPECT_EQ(result.error.rfind("binary property list: ", 0), 0u) << result.error;
            // The expected text is only a part of the message, so a case may leave out the details
            // that follow it, such as the object count.
            EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
        }
    }
}

TEST(PlistBinary, TruncatedAndGarbledFilesFailCleanly) {
    PlistValue doc = PlistValue::dictionary();
    doc.set("name", PlistValue::string("n\xC3\xA4me"));
    PlistValue list = PlistValue::array();
    list.append(PlistValue::integer(-7));
    list.append(PlistValue::data("abc"));
    list.append(PlistValue::date(12.5));
    list.append(PlistValue::dictionary());
    doc.set("list", list);
    doc.set("big", PlistValue::unsignedInteger(kUint64Max));
    // The document holds a UTF-16 string, a negative integer, data, a date, an empty dictionary
    // and a 16-byte integer, so that the loops below meet the reader's code for each of them.
    const std::string file = write(doc);
    // Stops short of the full length, as the whole file is valid. The trailer is looked for at the
    // end, so in a shortened file other bytes are read in its place.
    for (std::size_t length = 0; length < file.size(); ++length) {
        rg::PlistParseResult result = rg::parsePlistBinary(file.substr(0, length), PlistMutability::Mutable);
        EXPECT_FALSE(result.ok()) << length;
        EXPECT_FALSE(result.error.empty());
    }
    // Every byte replaced by a few telling values: an error or some value, never a crash.
    for (std::size_t at = 8; at < file.size(); ++at) {
        for (int b : {0x00, 0x01, 0x0F, 0x7F, 0x80, 0xAF, 0xDF, 0xFF}) {
            std::string garbled = file;
            garbled[at] = static_cast<char>(b);
            rg::PlistParseResult result = rg::parsePlistBinary(garbled, PlistMutability::Immutable);
            // Exactly one of the two must hold: a value without an error text, or a failure with
            // one. A changed byte inside a string may well leave a readable file, so success is
            // allowed.
            EXPECT_NE(result.ok(), !result.error.empty());
        }
    }
}

TEST(PlistBinary, SharedContainersAreCopiedWhenMutable) {
    // The array refers to one dictionary twice (a DAG, which is legal).
    Bplist file;
    // Object 0 lists object 1 twice, and object 1 maps "k" to "v".
    file.objects = {bytes({0xA2, 1, 1}), bytes({0xD1, 2, 3}), bytes({0x51, 'k'}), bytes({0x51, 'v'})};
    rg::PlistParseResult result = parse(file.build(), PlistMutability::Mutable);
    ASSERT_TRUE(result.ok()) << result.error;
    PlistValue first = result.value.at(0), second = result.value.at(1);
    EXPECT_EQ(first, second);
    // Equal contents are not enough here: the two must be separate objects, or a change to one
    // would appear in the other.
    EXPECT_FALSE(first.sameObject(second));
    first.set("k", PlistValue::string("changed"));
    EXPECT_EQ(second.get("k").stringValue(), "v");

    result = parse(file.build(), PlistMutability::Immutable);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value.at(0), result.value.at(1));
    // An immutable result is held to equal contents and to refusing changes. Whether both places
    // share one object is left open.
    EXPECT_FALSE(result.value.at(1).isMutable());
}

TEST(PlistBinary, SharedObjectsCountTheirBytesAtEveryReference) {
    // Each leaf stands for 100 UTF-8 bytes, and is reached 10 x 10 times.
    struct Case {
        const char* name;
        // Returns the objects that make up one leaf, the leaf itself first. The argument is the
        // number its first object will have, which the dictionary needs to refer to its key and
        // value. Being a plain function pointer, it takes lambdas without captures only.
        std::vector<std::string> (*leaf)(int first);
    };
    // The bytes counted are those of the UTF-8 text, not those in the file: 50 Latin-1 bytes of
    // 0xE9 become two bytes each, and so do 50 units of U+00E4. The dictionary reaches 100 with a
    // key of 60 and a value of 40, so leaving out keys would show.
    const Case cases[] = {
        {"ASCII string", [](int) { return std::vector<std::string>{rgtest::countedMarker(0x5, 100) + std::string(100, 'a')}; }},
        {"Latin-1 string",
         [](int) { return std::vector<std::string>{rgtest::countedMarker(0x5, 50) + std::string(50, '\xE9')}; }},
        {"UTF-16 string",
         [](int) {
             std::string units;
             for (int i = 0; i < 50; ++i) units += bytes({0x00, 0xE4});
             return std::vector<std::string>{rgtest::countedMarker(0x6, 50) + units};
         }},
        {"data", [](int) { return std::vector<std::string>{rgtest::countedMarker(0x4, 100) + std::string(100, '\0')}; }},
        {"dictionary: its key and its value",
         [](int first) {
             return std::vector<std::string>{bytes({0xD1, first + 1, first + 2}),
                                             rgtest::countedMarker(0x5, 60) + std::string(60, 'k'),
                                             rgtest::countedMarker(0x5, 40) + std::string(40, 'v')};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = rgtest::sharedReferencePlist(10, 2, c.leaf);
        {
            // 10 x 10 references of 100 bytes make 10000, which is still allowed. With 9999 below,
            // the pair pins the limit to the byte. The block ends this limit before the next one
            // is set.
            rgtest::ScopedInputLimit limit(10000);
            rg::PlistParseResult result = parse(file);
            ASSERT_TRUE(result.ok()) << result.error;
            EXPECT_EQ(result.value.at(9).size(), 10u);
        }
        rgtest::ScopedInputLimit limit(9999);
        EXPECT_EQ(parse(file).error, "binary property list: expands beyond 9999 bytes");
    }
}

// A million offsets that name one string of 1 MiB: each is an object of its
// own, so measuring them one by one would scan a terabyte before the size
// of the whole was known. The reader stops as soon as what it has measured
// passes the limit.
TEST(PlistBinary, ManyOffsetsOfOneLargeStringAreRefusedBeforeEachIsScanned) {
    constexpr std::uint32_t kOffsets = 1000000, kLength = 1 << 20;
    // Hides the helper of the same name in this test and appends to the text in place, which
    // avoids a temporary string for each of the two million numbers.
    auto bigEndian = [](std::string& out, std::uint64_t value, int bytes) {
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    };
    std::string file = "bplist00";
    file += "\xAF\x12";  // an array of kOffsets references of three bytes: objects 1 ..
    bigEndian(file, kOffsets, 4);
    // Three bytes are enough for the references, since 1000000 is below 2^24.
    for (std::uint32_t ref = 1; ref <= kOffsets; ++ref) bigEndian(file, ref, 3);
    // Where the string's object begins; all table entries but the first will name this offset.
    const std::uint64_t string = file.size();
    file += "\x5F\x12";
    bigEndian(file, kLength, 4);
    file += std::string(kLength, 's');
    const std::uint64_t table = file.size();
    // Entry 0 is the array, which starts right after the eight header bytes.
    bigEndian(file, 8, 4);
    for (std::uint32_t ref = 1; ref <= kOffsets; ++ref) bigEndian(file, string, 4);
    file += std::string(6, '\0');
    file += '\x04';  // offset size
    file += '\x03';  // reference size
    // The array counts as an object too, hence one more than the number of references.
    bigEndian(file, kOffsets + 1, 8);
    bigEndian(file, 0, 8);
    bigEndian(file, table, 8);

    // The file itself has about 8 MB and stays below this limit. 64 strings of 1 MiB fill it
    // exactly, so the reader can stop at the 65th of the million.
    rgtest::ScopedInputLimit limit(std::size_t(64) << 20);
    EXPECT_EQ(parse(file).error, "binary property list: expands beyond 67108864 bytes");
}

TEST(PlistBinary, MemoryBombsAreRefusedBeforeAnythingIsBuilt) {
    // 30 KB: one dictionary with a 30,000-byte key, reached 79^3 = 493,039
    // times, which is 15 GB of keys if each copy were made.
    const std::string keys = rgtest::sharedKeyPlist(30000, 79, 3);
    // 2.4 KB: one 2,000-byte string, 986 MB when every reference is written out.
    const std::string text = rgtest::sharedStringPlist(2000, 79, 3);
    struct Case {
        const char* name;
        const std::string& file;
        std::size_t limit;
    };
    // Each limit is well below what the file would expand to: 1 GiB against 15 GB of keys, and 512
    // MiB against 986 MB of text. The limit itself is part of the expected message.
    for (const Case& c : {Case{"shared key", keys, std::size_t(1) << 30}, Case{"shared string", text, 512u << 20}}) {
        SCOPED_TRACE(c.name);
        rgtest::ScopedInputLimit limit(c.limit);
        for (PlistMutability mutability : {PlistMutability::Mutable, PlistMutability::Immutable}) {
            EXPECT_EQ(parse(c.file, mutability).error,
                      "binary property list: expands beyond " + std::to_string(c.limit) + " bytes");
        }
    }
}

namespace {

// A document whose binary form is large enough for the reader to take the
// members of its top container on several threads: members of very
// different sizes (the first is the largest, so the others are finished
// first) that share keys and strings, each ending in a string "fault N"
// for the hostile cases to garble.
PlistValue largeDocument(bool dictionary, int deepMember = -1) {
    PlistValue top = dictionary ? PlistValue::dictionary() : PlistValue::array();
    for (int m = 0; m < 12; ++m) {
        PlistValue member = PlistValue::array();
        // The items are then appended to the outermost array of this chain, so the member keeps
        // its 511 levels and still ends in its fault string. The default of -1 matches no member.
        if (m == deepMember) member = nestedArrays(511);  // 512 levels with the top
        for (int i = 0; i < (m == 0 ? 6000 : 800); ++i) {
            PlistValue item = PlistValue::dictionary();
            item.set("kind", PlistValue::string(i % 2 ? "disk" : "port"));
            // The serial differs for each item of the document, which keeps the file large
            // although the other strings are shared.
            item.set("serial", PlistValue::string("S" + std::to_string(m) + "-" + std::to_string(i)));
            item.set("size_in_bytes", PlistValue::integer(i * 4096));
            item.set("removable", PlistValue::boolean(i % 3 == 0));
            member.append(item);
        }
        // Distinct for each member, so that the object can be found in the file by searching for
        // its text.
        member.append(PlistValue::string("fault " + std::to_string(m)));
        if (dictionary)
            top.set("member " + std::to_string(m), member);
        else
            top.append(member);
    }
    return top;
}

// Where things are in a file we wrote.
struct Layout {
    // Refers to the text and does not copy it, so offsets are read from the file as it is at that
    // moment, after any bytes already replaced.
    const std::string& file;
    std::uint64_t field(std::size_t at, unsigned width) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(file[at + i]);
        return v;
    }
    // The last 16 bytes of the trailer are the top object's number and then the table's offset.
    std::uint64_t top() const { return field(file.size() - 16, 8); }
    std::size_t offsetOf(std::uint64_t ref) const {
        const Trailer t = trailerOf(file);
        // The inner call reads the table's offset from the last eight bytes; the outer one reads
        // the entry of ref in that table.
        return field(field(file.size() - 8, 8) + ref * t.offsetSize, t.offsetSize);
    }
    // Where the references of the container at offset start.
    std::size_t refsOf(std::size_t at) const {
        const unsigned nibble = static_cast<unsigned char>(file[at]) & 0xF;
        // With fewer than 15 elements the references follow the marker directly. Otherwise an
        // integer object holds the count: its marker is one more byte, and its low half gives the
        // width, so after AF 11 and two count bytes the references begin at at + 4.
        return nibble != 0xF ? at + 1 : at + 2 + (1u << (static_cast<unsigned char>(file[at + 1]) & 0xF));
    }
    // Reads the i-th reference of the top container. In an array that is element i; in a
    // dictionary the first references are those of the keys.
    std::uint64_t memberOfTop(std::size_t i) const {
        const unsigned refSize = trailerOf(file).refSize;
        return field(refsOf(offsetOf(top())) + i * refSize, refSize);
    }
    std::size_t faultOf(int member) const {
        // The marker 0x57 means an ASCII string of seven characters, so this finds members 0 to 9.
        // "fault 10" has eight and the marker 0x58, so a search for member 1 does not stop at it.
        const std::string text = "\x57" "fault " + std::to_string(member);
        const std::size_t at = file.find(text);
        EXPECT_NE(at, std::string::npos) << member;
        return at;
    }
};

// The object at offset at (of at least 8 bytes) made an array of ref alone.
void makeArrayOf(std::string& file, std::size_t at, std::uint64_t ref) {
    const unsigned refSize = trailerOf(file).refSize;
    // Replaces as many bytes as it removes, so nothing moves and the offset table stays right. The
    // rest of the old object remains behind it, where no offset points.
    file.replace(at, 1 + refSize, bytes({0xA1}) + bigEndian(ref, refSize));
}

// Counts bytes as the reader does against its limit: strings, data and keys at each place they
// appear, even if the file holds them once. Numbers, booleans and dates add nothing. The last test
// compares this sum with the reader's to the byte.
std::uint64_t expandedBytes(const PlistValue& value) {
    std::uint64_t bytes = value.isString() ? value.stringValue().size() : value.isData() ? value.dataValue().size() : 0;
    for (const PlistValue& element : value.isArray() ? value.elements() : std::span<const PlistValue>())
        bytes += expandedBytes(element);
    if (value.isDictionary())
        for (const rg::PlistDictEntry& entry : value.entries()) bytes += entry.key.size() + expandedBytes(entry.value);
    return bytes;
}

}  // namespace

TEST(PlistBinary, LargeDocumentsReadAsTheyWereWritten) {
    for (bool dictionary : {false, true}) {
        SCOPED_TRACE(dictionary ? "dictionary" : "array");
        const PlistValue doc = largeDocument(dictionary);
        const std::string file = write(doc);
        // The size is asserted so that a smaller test document cannot quietly turn this into a
        // test of the plain path.
        ASSERT_GT(file.size(), 256u << 10);  // large enough to be read on threads
        for (PlistMutability mutability : {PlistMutability::Mutable, PlistMutability::Immutable}) {
            rg::PlistParseResult result = parse(file, mutability);
            ASSERT_TRUE(result.ok()) << result.error;
            EXPECT_EQ(result.value, doc);
            // Writing the result again must give the same bytes, which also shows that the members
            // came back in their own order whichever was finished first.
            EXPECT_EQ(write(result.value), file);
            const PlistValue member = dictionary ? result.value.get("member 3") : result.value.at(3);
            // Looks below the top container, at a value that was read as one of its members.
            EXPECT_EQ(member.isMutable(), mutability == PlistMutability::Mutable);
        }
    }

    // The top dictionary's second key made the first's: the later value wins.
    const PlistValue doc = largeDocument(true);
    std::string file = write(doc);
    const Layout layout{file};
    const unsigned refSize = trailerOf(file).refSize;
    // A dictionary stores the references of all its keys first and those of its values after them,
    // so the first two keys are next to each other here.
    const std::size_t keys = layout.refsOf(layout.offsetOf(layout.top()));
    const std::string firstKey = file.substr(keys, refSize);
    // Only the second key's reference is changed; its value stays in second place. "member 0" is
    // then named twice, so one entry fewer is left and it holds the array that belonged to "member
    // 1".
    file.replace(keys + refSize, refSize, firstKey);
    rg::PlistParseResult result = parse(file);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value.size(), doc.size() - 1);
    EXPECT_EQ(result.value.get("member 0"), doc.get("member 1"));
}

// Each garbled in a member of the top container: the error is the one of
// the member that comes first, as a single thread reads them.
TEST(PlistBinary, LargeHostileDocumentsGiveTheErrorsOfAReadInOrder) {
    struct Case {
        const char* name;
        int deepMember;
        void (*garble)(std::string& file);
        const char* error;
    };
    // In the first case member 7 gets a null object and member 0 a fill object. Member 0 is the
    // largest and likely to be finished last, yet its error is the one expected, because it comes
    // first in the array.
    const Case cases[] = {
        {"the largest member and a later one garbled", -1,
         [](std::string& file) {
             const Layout layout{file};
             file[layout.faultOf(7)] = '\x00';
             file[layout.faultOf(0)] = '\x0F';
         },
         "unsupported fill object"},
        {"a late member contains the top", -1,
         [](std::string& file) {
             const Layout layout{file};
             // The string at the end of member 9 becomes an array that holds the top container,
             // which closes a cycle through a member other than the first.
             makeArrayOf(file, layout.faultOf(9), layout.top());
         },
         "object reference cycle"},
        {"a late member reaches a deep one's chain, 514 levels deep", 3,
         [](std::string& file) {
             const Layout layout{file};
             // The depth adds up as the top, member 8, the new array and the 511 levels of member
             // 3: 1 + 1 + 1 + 511 = 514. Member 3 in its own place reaches 512 and is allowed.
             makeArrayOf(file, layout.faultOf(8), layout.memberOfTop(3));
         },
         "nesting deeper than 512 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = write(largeDocument(false, c.deepMember));
        // The file must be readable before it is changed, so that the error below comes from the
        // change. For the deep case this also shows that 512 levels pass.
        ASSERT_TRUE(parse(file).ok());
        c.garble(file);
        rg::PlistParseResult result = parse(file);
        EXPECT_FALSE(result.ok());
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    }

    // The bytes of every member count against the limit, keys included.
    const PlistValue doc = largeDocument(true);
    const std::string file = write(doc);
    const std::uint64_t expanded = expandedBytes(doc);
    {
        // A limit equal to the sum is still accepted, so the members' shares must add up exactly,
        // with nothing counted twice.
        rgtest::ScopedInputLimit limit(expanded);
        EXPECT_TRUE(parse(file).ok());
    }
    // One byte less must be refused, and with the message for the whole document, whichever member
    // the count runs over in.
    rgtest::ScopedInputLimit limit(expanded - 1);
    EXPECT_EQ(parse(file).error, "binary property list: expands beyond " + std::to_string(expanded - 1) + " bytes");
}
