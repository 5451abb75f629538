// The XML property-list reader and writer: round trips, the exact layout,
// what the reader accepts, hostile input, and the invalid-character policies.
#include <RGSupport/PlistCodec.h>

#include "WrittenInPieces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

using rg::PlistFormat;
using rg::PlistMutability;
using rg::PlistValue;
using rg::XmlInvalidChars;

namespace {

// Usable in expected values because PlistValue treats two NaN values as equal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Seconds since 2001 of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr double kFirstDate = -63113904000.0;
// From 2001 to the start of year 10000 is 2921574 days of 86400 seconds; one second less gives
// this value. Hence kLastDate + 1 is the first date past the range.
constexpr double kLastDate = 252423993599.0;

// Containers come back mutable unless a test asks otherwise. Since parsePlist also reads the
// binary form, tests check the format it reports as well as the value.
rg::PlistParseResult parse(const std::string& xml, PlistMutability m = PlistMutability::Mutable) {
    return rg::parsePlist(xml, rg::kPlistFormsDocument, m);
}

// For values that are expected to be writable. The check is an EXPECT because ASSERT cannot be
// used in a function that returns a value, so after a failure the caller carries on with whatever
// bytes there are.
std::string writeXml(const PlistValue& v, XmlInvalidChars invalid = XmlInvalidChars::Fail) {
    rg::PlistWriteResult r = rg::writePlistXml(v, invalid);
    EXPECT_TRUE(r.ok) << r.error;
    return r.bytes;
}

// Writes the value and parses the result, so the value returned has passed through both writer and
// reader. A parse failure prints the whole XML with the error.
PlistValue readBack(const PlistValue& v) {
    std::string xml = writeXml(v);
    rg::PlistParseResult r = parse(xml);
    EXPECT_TRUE(r.ok()) << r.error << "\n" << xml;
    EXPECT_EQ(r.format, PlistFormat::Xml);
    return r.value;
}

// The opening tag is 21 characters long, which the column numbers expected in the error tests
// depend on.
std::string wrap(const std::string& body) { return "<plist version=\"1.0\">" + body + "</plist>"; }

// Builds from the inside out, each turn wrapping what exists so far. The string at the bottom is
// not a container and does not count as a level: nested(2, false) is an array in an array holding
// "bottom".
PlistValue nested(int levels, bool dictionaries) {
    PlistValue inner = PlistValue::string("bottom");
    for (int i = 0; i < levels; ++i) {
        PlistValue outer = dictionaries ? PlistValue::dictionary() : PlistValue::array();
        if (dictionaries)
            outer.set("k", inner);
        else
            outer.append(inner);
        inner = outer;
    }
    return inner;
}

// Assembled as text because the writer refuses documents past the nesting limit, which are the
// ones the reader has to be tried on.
std::string nestedXml(int levels) {
    std::string xml;
    for (int i = 0; i < levels; ++i) xml += "<array>";
    for (int i = 0; i < levels; ++i) xml += "</array>";
    return wrap(xml);
}

}  // namespace

TEST(PlistXml, EveryKindComesBackUnchanged) {
    std::mt19937 rng(7);
    // Pseudo-random bytes from a fixed seed, so the data values cover arbitrary bytes and a
    // failing run can be repeated.
    std::string large(300000, '\0');
    for (char& c : large) c = static_cast<char>(rng());

    PlistValue strings = PlistValue::array();
    for (const char* s : {"", "plain", "carriage\rreturn\r\nand CRLF", "tab\tline\nfeed", "<&>\"'", "]]>",
                          "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 astral", "  leading and trailing  ", "\x7F"})
        strings.append(PlistValue::string(s));

    PlistValue numbers = PlistValue::array();
    numbers.append(PlistValue::integer(0));
    numbers.append(PlistValue::integer(-1));
    numbers.append(PlistValue::integer(std::numeric_limits<std::int64_t>::min()));
    numbers.append(PlistValue::integer(std::numeric_limits<std::int64_t>::max()));
    numbers.append(PlistValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()));
    for (double d : {0.1, -0.0, 1e300, 5e-324, -2.5, kNaN, kInf, -kInf}) numbers.append(PlistValue::real(d));

    PlistValue dates = PlistValue::array();
    for (double d : {0.0, -1e9, kFirstDate, kLastDate, 700000000.0}) dates.append(PlistValue::date(d));

    PlistValue data = PlistValue::array();
    // Lengths 0 to 3 go through the base64 padding cases: one byte needs two padding signs, two
    // need one, three need none. 56 to 58 lie around the full output line, where 57 bytes make 76
    // characters.
    for (std::size_t n : {0, 1, 2, 3, 56, 57, 58, 300000}) data.append(PlistValue::data(large.substr(0, n)));

    PlistValue root = PlistValue::dictionary();
    root.set("strings", strings);
    root.set("numbers", numbers);
    root.set("dates", dates);
    root.set("data", data);
    root.set("yes", PlistValue::boolean(true));
    root.set("no", PlistValue::boolean(false));
    root.set("empty dict", PlistValue::dictionary());
    root.set("empty array", PlistValue::array());
    root.set("", PlistValue::string("empty key"));
    root.set("key <&> \r with \xF0\x9F\x98\x80", PlistValue::string("odd key"));

    PlistValue back = readBack(root);
    EXPECT_EQ(back, root);
    // Index 4 is the largest uint64, after the four signed integers. It must come back as unsigned
    // and not as -1, which has the same bits.
    EXPECT_TRUE(back.get("numbers").at(4).isUnsignedInteger());
    // Index 6 is -0.0. As doubles, -0.0 and 0.0 compare equal, so the sign has to be looked at
    // directly.
    EXPECT_TRUE(std::signbit(back.get("numbers").at(6).realValue()));
    // An XML parser turns a raw carriage return into a line feed, so this text survives only
    // because the writer emits a character reference for it.
    EXPECT_EQ(back.get("strings").at(2).stringValue(), "carriage\rreturn\r\nand CRLF");

    // Scalars and empty containers at the root too.
    for (const PlistValue& v : {PlistValue::string("x"), PlistValue::integer(5), PlistValue::boolean(false),
                                PlistValue::array(), PlistValue::dictionary(), PlistValue::data("")})
        EXPECT_EQ(readBack(v), v);
}

// Fractions are rounded down, not towards zero: 10.75 becomes 10, and -0.5 becomes -1, the last
// second of 2000. Dropping the fraction of -0.5 would give 0 and move the date into 2001.
TEST(PlistXml, DatesAreWrittenInWholeSeconds) {
    EXPECT_EQ(readBack(PlistValue::date(10.75)), PlistValue::date(10.0));
    EXPECT_EQ(readBack(PlistValue::date(-0.5)), PlistValue::date(-1.0));
    EXPECT_NE(writeXml(PlistValue::date(-0.5)).find("<date>2000-12-31T23:59:59Z</date>"), std::string::npos);
}

TEST(PlistXml, ExactLayout) {
    PlistValue root = PlistValue::dictionary();
    // Keys are set out of order on purpose. The writer sorts them by their bytes, so "_items"
    // comes first, as the underscore (0x5F) precedes the lowercase letters.
    root.set("b", PlistValue::integer(-7));
    root.set("a", PlistValue::string("x & <y>\r"));
    root.set("_items", PlistValue::array());
    PlistValue inner = PlistValue::dictionary();
    inner.set("z", PlistValue::boolean(true));
    // 60 bytes encode to 80 base64 characters, enough to break the line after 76 and leave four on
    // a second one.
    inner.set("data", PlistValue::data(std::string(60, 'A')));
    inner.set("empty", PlistValue::dictionary());
    inner.set("when", PlistValue::date(-31622400.0));
    inner.set("r", PlistValue::real(1.5));
    PlistValue list = PlistValue::array();
    list.append(inner);
    list.append(PlistValue::unsignedInteger(18446744073709551615u));
    root.set("list", list);

    // The root container stands flush with <plist>, and each level inside adds one tab. Base64
    // lines share the indent of their <data> tag, and empty containers are written as a single
    // closed tag. Any change of layout in the writer has to be matched here byte for byte.
    EXPECT_EQ(writeXml(root),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>_items</key>\n"
              "\t<array/>\n"
              "\t<key>a</key>\n"
              "\t<string>x &amp; &lt;y&gt;&#13;</string>\n"
              "\t<key>b</key>\n"
              "\t<integer>-7</integer>\n"
              "\t<key>list</key>\n"
              "\t<array>\n"
              "\t\t<dict>\n"
              "\t\t\t<key>data</key>\n"
              "\t\t\t<data>\n"
              "\t\t\tQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB\n"
              "\t\t\tQUFB\n"
              "\t\t\t</data>\n"
              "\t\t\t<key>empty</key>\n"
              "\t\t\t<dict/>\n"
              "\t\t\t<key>r</key>\n"
              "\t\t\t<real>1.5</real>\n"
              "\t\t\t<key>when</key>\n"
              "\t\t\t<date>2000-01-01T00:00:00Z</date>\n"
              "\t\t\t<key>z</key>\n"
              "\t\t\t<true/>\n"
              "\t\t</dict>\n"
              "\t\t<integer>18446744073709551615</integer>\n"
              "\t</array>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(PlistXml, NestingLimit) {
    // Arrays and dictionaries are both tried at the limit itself, which must still work, and one
    // level beyond it. The expected message spells out 512, so a change of kPlistMaxDepth needs a
    // change here too.
    for (bool dictionaries : {false, true}) {
        PlistValue deepest = nested(rg::kPlistMaxDepth, dictionaries);
        EXPECT_EQ(readBack(deepest), deepest);
        rg::PlistWriteResult tooDeep = rg::writePlistXml(nested(rg::kPlistMaxDepth + 1, dictionaries));
        EXPECT_FALSE(tooDeep.ok);
        EXPECT_NE(tooDeep.error.find("nesting deeper than 512 levels"), std::string::npos) << tooDeep.error;
    }
    // The reader keeps the same limit as the writer, so a document written at full depth can be
    // read again.
    EXPECT_TRUE(parse(nestedXml(rg::kPlistMaxDepth)).ok());
    rg::PlistParseResult r = parse(nestedXml(rg::kPlistMaxDepth + 1));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("nesting deeper than 512 levels"), std::string::npos) << r.error;
    // Far deeper input fails the same way, without recursion.
    EXPECT_FALSE(parse(nestedXml(200000)).ok());
}

TEST(PlistXml, ReaderAcceptsTheUsualForms) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string xml;
        PlistValue want;
    };
    // Expected result for a dictionary that gives key "a" twice, first 1 and then 2: the later
    // value wins. The self-closed <string/> under "b" is an empty string, not a missing value.
    PlistValue dupes = PlistValue::dictionary();
    dupes.set("a", PlistValue::integer(2));
    dupes.set("b", PlistValue::string(""));
    // Raw line ends in text become line feeds, while the reference &#13; stays a carriage return.
    // A leading zero does not mean octal, so 0123 is 123. Reals too large become infinity and
    // those too small become 0. Dates may stop after any part from the year on, and the parts left
    // out take their first value: 2002Z is 365 days, or 31536000 seconds, after the start of 2001.
    // The Z is required in every form.
    const Case cases[] = {
        {"<string>bare root</string>", PlistValue::string("bare root")},
        {bom + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.invalid/plist.dtd\">\n"
               "<plist version=\"1.0\">\n<string>with a DOCTYPE</string>\n</plist>\n",
         PlistValue::string("with a DOCTYPE")},
        {"<!DOCTYPE plist [<!ENTITY unused \"never expanded\">]>" + wrap("<true/>"), PlistValue::boolean(true)},
        {"<?xml version='1.0'?><!-- a comment --><?some instruction?>" + wrap("<!-- x --><false/><?pi?>"),
         PlistValue::boolean(false)},
        {wrap("<string/>"), PlistValue::string("")},
        {wrap("<dict><key/><string>empty key</string></dict>"), [] {
             // Containers have no one-line factory with contents, so a lambda called on the spot
             // builds the expected value.
             PlistValue d = PlistValue::dictionary();
             d.set("", PlistValue::string("empty key"));
             return d;
         }()},
        {wrap("<string>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#x1F600;</string>"),
         PlistValue::string("<&>\"'AB\xF0\x9F\x98\x80")},
        {wrap("<string>a<![CDATA[<b>&amp;]]>c</string>"), PlistValue::string("a<b>&amp;c")},
        {wrap("<string>x\r\ny\rz&#13;</string>"), PlistValue::string("x\ny\nz\r")},
        {wrap("<integer> 42 </integer>"), PlistValue::integer(42)},
        {wrap("<integer>+7</integer>"), PlistValue::integer(7)},
        {wrap("<integer>0x2a</integer>"), PlistValue::integer(42)},
        {wrap("<integer>0XFF</integer>"), PlistValue::integer(255)},
        {wrap("<integer>-0x2a</integer>"), PlistValue::integer(-42)},
        {wrap("<integer>0123</integer>"), PlistValue::integer(123)},
        {wrap("<integer>18446744073709551615</integer>"), PlistValue::unsignedInteger(18446744073709551615u)},
        {wrap("<integer>9223372036854775807</integer>"), PlistValue::integer(9223372036854775807)},
        {wrap("<integer>-9223372036854775808</integer>"),
         PlistValue::integer(std::numeric_limits<std::int64_t>::min())},
        {wrap("<real>1.5</real>"), PlistValue::real(1.5)},
        {wrap("<real> -2.5e-3 </real>"), PlistValue::real(-2.5e-3)},
        {wrap("<real>3</real>"), PlistValue::real(3.0)},
        {wrap("<real>.5</real>"), PlistValue::real(0.5)},
        {wrap("<real>NaN</real>"), PlistValue::real(kNaN)},
        {wrap("<real>inf</real>"), PlistValue::real(kInf)},
        {wrap("<real>+Infinity</real>"), PlistValue::real(kInf)},
        {wrap("<real>-INF</real>"), PlistValue::real(-kInf)},
        {wrap("<real>1e999</real>"), PlistValue::real(kInf)},
        {wrap("<real>1e-999</real>"), PlistValue::real(0.0)},
        {wrap("<date>2001-01-01T00:00:00Z</date>"), PlistValue::date(0)},
        {wrap("<date> 1969-07-20T20:17:40Z </date>"), PlistValue::date(-992490140.0)},
        {wrap("<date>2001-01-01T00:00:01.25Z</date>"), PlistValue::date(1.25)},
        {wrap("<date>2002Z</date>"), PlistValue::date(31536000.0)},
        {wrap("<date>2001-02Z</date>"), PlistValue::date(2678400.0)},
        {wrap("<date>2001-01-02Z</date>"), PlistValue::date(86400.0)},
        {wrap("<date>2001-01-01T01Z</date>"), PlistValue::date(3600.0)},
        {wrap("<date>2001-01-01T00:02Z</date>"), PlistValue::date(120.0)},
        {wrap("<date>2000-02-29T00:00:00Z</date>"), PlistValue::date(-26524800.0)},
        {wrap("<date>0001-01-01T00:00:00Z</date>"), PlistValue::date(kFirstDate)},
        {wrap("<date>9999-12-31T23:59:59Z</date>"), PlistValue::date(kLastDate)},
        {wrap("<data>\n\tAAEC\n\t/w==\n</data>"), PlistValue::data(std::string("\x00\x01\x02\xFF", 4))},
        {wrap("<data> </data>"), PlistValue::data("")},
        {wrap("<dict><key>a</key><integer>1</integer><key>b</key><string/><key>a</key><integer>2</integer></dict>"),
         dupes},
        {wrap("<array>\n  <true/>\n  <false />\n</array>"), [] {
             PlistValue a = PlistValue::array();
             a.append(PlistValue::boolean(true));
             a.append(PlistValue::boolean(false));
             return a;
         }()},
    };
    for (const Case& c : cases) {
        rg::PlistParseResult r = parse(c.xml);
        ASSERT_TRUE(r.ok()) << c.xml << "\n" << r.error;
        EXPECT_EQ(r.format, PlistFormat::Xml);
        EXPECT_EQ(r.value, c.want) << c.xml;
        // Equality does not depend on how an integer is held, as an unsigned 5 equals a signed 5,
        // so the kind is compared separately.
        EXPECT_EQ(r.value.isUnsignedInteger(), c.want.isUnsignedInteger()) << c.xml;
    }
}

TEST(PlistXml, ReaderAcceptsUtf16WithByteOrderMark) {
    // The text begins with U+FEFF, which becomes the byte order mark when encoded below: FF FE in
    // little-endian order, FE FF in big-endian. The declaration names only UTF-16, so the mark is
    // what tells the two apart.
    const std::u16string text =
        u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>h\u00E9 \U0001F600</string></plist>";
    for (bool little : {true, false}) {
        std::string bytes;
        // Works on code units, so the emoji goes out as its surrogate pair D83D DE00; in
        // little-endian order those are the bytes 3D D8 00 DE. The reader has to join the pair
        // again to give one four-byte UTF-8 character.
        for (char16_t unit : text) {
            char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
            bytes += little ? lo : hi;
            bytes += little ? hi : lo;
        }
        rg::PlistParseResult r = parse(bytes);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.value.stringValue(), "h\xC3\xA9 \xF0\x9F\x98\x80");
    }
}

TEST(PlistXml, HostileAndMalformedInputFailsWithAClearError) {
    // Entity a0 is ten characters, and each later one refers ten times to the one before. Fully
    // expanded, a9 would be 10 to the power 10 characters from a document of well under a
    // kilobyte.
    std::string bomb = "<!DOCTYPE plist [<!ENTITY a0 \"0123456789\">";
    for (int i = 1; i < 10; ++i) {
        bomb += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) bomb += "&a" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    bomb += "]>";

    struct Case {
        std::string xml;
        std::string error;  // a fragment of the description
    };
    // The integer cases lie one step outside each end of the range: 18446744073709551616 is one
    // more than the largest uint64 and -9223372036854775809 one less than the smallest int64.
    // Declaring an entity is allowed, as the accepted forms show; it is the reference in a string
    // that fails, whatever the entity holds. Where a key lacks its value, the message names that
    // key, so <key>a</key><key>b</key> reports "a".
    const Case cases[] = {
        {"<plist><dict><key>a</key><string>x</string></plist>", "mismatched tag"},
        {"<plist><array><string>x</string>", "no element found"},
        {"<plist><string>x</string></plist>junk", "junk after document element"},
        {"<plist><string>a\xFF</string></plist>", "not well-formed"},
        {"<plist><string>a\x01</string></plist>", "not well-formed"},
        {"<?xml version=\"1.0\" encoding=\"Bogus\"?><plist/>", "unknown encoding"},
        {wrap("<foo/>"), "unknown element <foo>"},
        {wrap("<true/><false/>"), "more than one value in <plist>"},
        {wrap(""), "no value in <plist>"},
        {wrap("<plist/>"), "unexpected <plist>"},
        {"<array><key>a</key></array>", "<key> outside a dictionary"},
        {wrap("<key>a</key>"), "<key> outside a dictionary"},
        {wrap("<dict><string>a</string></dict>"), "<string> without a key in <dict>"},
        {wrap("<dict><key>lonely</key></dict>"), "missing value for key \"lonely\""},
        {wrap("<dict><key>a</key><key>b</key><true/></dict>"), "missing value for key \"a\""},
        {wrap("<array>text</array>"), "unexpected text in a container"},
        {wrap("x<true/>"), "unexpected text"},
        {wrap("<true>yes</true>"), "unexpected text in <true>"},
        {wrap("<string>a<b/></string>"), "unexpected element <b> inside <string>"},
        {wrap("<dict><key><true/>k</key></dict>"), "unexpected element <true> inside <key>"},
        {wrap("<integer></integer>"), "invalid integer \"\""},
        {wrap("<integer>not integer</integer>"), "invalid integer \"not integer\""},
        {wrap("<integer>0x</integer>"), "invalid integer"},
        {wrap("<integer>1.5</integer>"), "invalid integer"},
        {wrap("<integer>--1</integer>"), "invalid integer"},
        {wrap("<integer>18446744073709551616</integer>"), "invalid integer"},
        {wrap("<integer>-9223372036854775809</integer>"), "invalid integer"},
        {wrap("<real>helo</real>"), "invalid real \"helo\""},
        {wrap("<real>1.5x</real>"), "invalid real"},
        {wrap("<real></real>"), "invalid real"},
        {wrap("<date>*@&amp;%#helo</date>"), "invalid date \"*@&%#helo\""},
        {wrap("<date>2001-13-01T00:00:00Z</date>"), "invalid date"},
        {wrap("<date>2001-02-29T00:00:00Z</date>"), "invalid date"},
        {wrap("<date>2001-01-01T24:00:00Z</date>"), "invalid date"},
        {wrap("<date>2001-01-01T00:60:00Z</date>"), "invalid date"},
        {wrap("<date>2001-01-01T00:00:00</date>"), "invalid date"},
        {wrap("<date>2001-01-01T00:00:00.Z</date>"), "invalid date"},
        {wrap("<date>2001-01-01T00:00:00Z junk</date>"), "invalid date"},
        {wrap("<date>0000-01-01T00:00:00Z</date>"), "invalid date"},
        {wrap("<date>1-01-01T00:00:00Z</date>"), "invalid date"},
        {wrap("<data>*@&amp;%#helo</data>"), "invalid character in base64 data"},
        {wrap("<data>AAA</data>"), "base64 data length is not a multiple of four"},
        {wrap("<data>A===</data>"), "misplaced padding in base64 data"},
        {wrap("<data>=AAA</data>"), "misplaced padding in base64 data"},
        {wrap("<data>AA=A</data>"), "data after padding in base64 data"},
        {wrap("<data>AA==AAAA</data>"), "data after padding in base64 data"},
        {wrap("<string>&foo;</string>"), "undefined entity"},
        {"<!DOCTYPE plist [<!ENTITY e \"text\">]>" + wrap("<string>&e;</string>"),
         "entity references are not supported"},
        {"<!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + wrap("<string>&e;</string>"),
         "entity references are not supported"},
        {bomb + wrap("<string>&a9;</string>"), "entity references are not supported"},
        // Attribute values are ignored, but expat expands references in them: its
        // amplification limit stops the bomb there.
        {bomb + "<plist version=\"&a9;\"><true/></plist>", "amplification"},
        {"", "empty input"},
        {"   \n", "not a property list"},
    };
    for (const Case& c : cases) {
        rg::PlistParseResult r = parse(c.xml);
        EXPECT_FALSE(r.ok()) << c.xml;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.xml << "\ngot: " << r.error;
        // The message has to fit on one line, even where the input contains line breaks.
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
    }
}

TEST(PlistXml, ErrorsGiveLineAndColumn) {
    // Lines and columns count from 1. Column 3 is the tag name itself, just after the "</" of the
    // wrong closing tag.
    EXPECT_EQ(parse("<?xml version=\"1.0\"?>\n<plist>\n<dict>\n  <key>a</key>\n</array>\n</plist>\n").error,
              "XML property list, line 5, column 3: mismatched tag");
    // The missing value is noticed only when the dictionary closes: <dict><key>a</key> takes 18
    // characters, so </dict> starts at column 19.
    EXPECT_EQ(parse("<plist>\n<dict><key>a</key></dict></plist>").error,
              "XML property list, line 2, column 19: missing value for key \"a\"");
    // An integer is checked once its text is complete, so the position is that of the closing tag:
    // 21 characters from wrap, 9 for <integer> and 3 for the digits put it at column 34.
    EXPECT_EQ(parse(wrap("<integer>12x</integer>")).error,
              "XML property list, line 1, column 34: invalid integer \"12x\"");
}

TEST(PlistXml, InvalidCharactersFailWithTheKeyPathOrBecomeQuestionMarks) {
    auto record = [](const std::string& key, const std::string& text) {
        PlistValue item = PlistValue::dictionary();
        item.set("name", PlistValue::string("fine"));
        item.set(key, PlistValue::string(text));
        PlistValue items = PlistValue::array();
        // An empty dictionary takes index 0, so the record under test is at index 1 and the
        // expected paths show that array positions are really counted.
        items.append(PlistValue::dictionary());
        items.append(item);
        PlistValue root = PlistValue::dictionary();
        root.set("_items", items);
        return root;
    };
    struct Case {
        std::string key, text;
        std::string error;     // with XmlInvalidChars::Fail
        std::string replaced;  // the element written with XmlInvalidChars::Replace
    };
    const Case cases[] = {
        {"serial_number", "a\x01z", "invalid character U+0001 in string at /_items/1/serial_number",
         "<string>a?z</string>"},
        {"serial_number", "\x1F\x0B\x0C", "invalid character U+001F in string at /_items/1/serial_number",
         "<string>\?\?\?</string>"},
        {"s", "x\xEF\xBF\xBEy\xEF\xBF\xBF", "invalid character U+FFFE in string at /_items/1/s",
         "<string>x?y?</string>"},
        {"s", "lone \xFF byte", "invalid UTF-8 byte 0xFF in string at /_items/1/s", "<string>lone ? byte</string>"},
        {"s", "cut \xE2\x82", "invalid UTF-8 byte 0xE2 in string at /_items/1/s", "<string>cut ?</string>"},
        {"s", "surrogate \xED\xA0\x80", "invalid UTF-8 byte 0xED in string at /_items/1/s",
         "<string>surrogate \?\?\?</string>"},
        {"s", "overlong \xC0\xAF", "invalid UTF-8 byte 0xC0 in string at /_items/1/s",
         "<string>overlong \?\?</string>"},
        {"bad\x02key", "text", "invalid character U+0002 in key at /_items/1/bad?key", "<key>bad?key</key>"},
    };
    for (const Case& c : cases) {
        PlistValue root = record(c.key, c.text);
        rg::PlistWriteResult failed = rg::writePlistXml(root, XmlInvalidChars::Fail);
        EXPECT_FALSE(failed.ok);
        // A bad key is cleaned in the path as well, so the message itself contains no control
        // character.
        EXPECT_EQ(failed.error, c.error);

        std::string replaced = writeXml(root, XmlInvalidChars::Replace);
        EXPECT_NE(replaced.find(c.replaced), std::string::npos) << replaced;
        rg::PlistParseResult back = parse(replaced);
        EXPECT_TRUE(back.ok()) << back.error;
        // The cleaning copy holds what a reader of that form gets, in new containers.
        PlistValue copy = rg::plistWithXmlText(root);
        // Cleaning in memory must agree with writing in Replace mode and reading back; a
        // difference in how either counts question marks shows up here.
        EXPECT_EQ(copy, back.value) << c.key;
        EXPECT_FALSE(copy.sameObject(root));
        EXPECT_FALSE(copy.get("_items").sameObject(root.get("_items")));
    }
    // Allowed controls and valid characters pass either way, and are shared by the copy.
    PlistValue fine = PlistValue::string("tab\tlf\ncr\r\xC2\x85\xEF\xBF\xBD\xF4\x8F\xBF\xBF");
    // The string holds U+0085, U+FFFD and U+10FFFF besides the three allowed controls. U+FFFD is
    // valid although its neighbour U+FFFE is not. With nothing to replace, both policies must give
    // the same bytes.
    EXPECT_EQ(writeXml(fine, XmlInvalidChars::Fail), writeXml(fine, XmlInvalidChars::Replace));
    EXPECT_TRUE(rg::plistWithXmlText(fine).sameObject(fine));
}

TEST(PlistXml, WriterRefusesWhatCannotBeWritten) {
    // A null has no XML form. At the root there is no key to name, so the path is just a slash.
    rg::PlistWriteResult null = rg::writePlistXml(PlistValue());
    EXPECT_FALSE(null.ok);
    EXPECT_EQ(null.error, "null value at /");

    PlistValue root = PlistValue::dictionary();
    PlistValue list = PlistValue::array();
    list.append(PlistValue::date(kLastDate + 1));
    root.set("when", list);
    rg::PlistWriteResult late = rg::writePlistXml(root);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error, "date outside the years 0001-9999 at /when/0");
    EXPECT_FALSE(rg::writePlistXml(PlistValue::date(kFirstDate - 1)).ok);
    // NaN is neither less than the first date nor greater than the last, so a range check made of
    // those two comparisons alone would let it through.
    EXPECT_FALSE(rg::writePlistXml(PlistValue::date(kNaN)).ok);

    // The cleaning copy refuses the same, with the same reasons.
    std::string error;
    // A refusal gives a value that tests false and puts the reason in error. Unlike the writer's
    // message, this one carries no path.
    EXPECT_FALSE(rg::plistWithXmlText(root, &error));
    EXPECT_EQ(error, "date outside the years 0001-9999");
    PlistValue deep = PlistValue::array();
    // Starts from one array and wraps it kPlistMaxDepth times, which makes 513 levels, one more
    // than allowed.
    for (int depth = 0; depth < rg::kPlistMaxDepth; ++depth) {
        PlistValue outer = PlistValue::array();
        outer.append(deep);
        deep = outer;
    }
    EXPECT_FALSE(rg::plistWithXmlText(deep, &error));
    EXPECT_EQ(error, "nesting deeper than 512 levels");
}

TEST(PlistXml, MutabilityOfParsedContainers) {
    // Three containers inside one another, so that mutability is checked at each depth and not
    // just at the root.
    const std::string xml = wrap("<dict><key>list</key><array><dict/></array></dict>");
    rg::PlistParseResult frozen = parse(xml, PlistMutability::Immutable);
    ASSERT_TRUE(frozen.ok()) << frozen.error;
    EXPECT_FALSE(frozen.value.isMutable());
    EXPECT_FALSE(frozen.value.get("list").isMutable());
    EXPECT_FALSE(frozen.value.get("list").at(0).isMutable());
    EXPECT_THROW(frozen.value.set("x", PlistValue::integer(1)), std::logic_error);
    EXPECT_THROW(frozen.value.get("list").append(PlistValue::integer(1)), std::logic_error);

    rg::PlistParseResult open = parse(xml, PlistMutability::Mutable);
    ASSERT_TRUE(open.ok()) << open.error;
    EXPECT_TRUE(open.value.isMutable());
    // get and at return handles to the stored containers, so changes made through these
    // temporaries stay in the document, as the last two checks confirm.
    open.value.get("list").at(0).set("added", PlistValue::boolean(true));
    open.value.get("list").append(PlistValue::integer(1));
    EXPECT_EQ(open.value.get("list").size(), 2u);
    EXPECT_TRUE(open.value.get("list").at(0).get("added").boolValue());
}

TEST(PlistXml, WrittenInPiecesItIsTheSameDocument) {
    PlistValue items = PlistValue::array();
    for (int i = 0; i < 60000; ++i) items.append(PlistValue::string("item & <" + std::to_string(i) + ">"));
    PlistValue root = PlistValue::dictionary();
    root.set("_items", items);
    const std::string whole = rg::writePlistXml(root).bytes;
    // Makes sure the document is big enough for writing in pieces to mean something; a small one
    // might go out in a single piece.
    ASSERT_GT(whole.size(), std::size_t(2) << 20);

    // The same writer is called with a sink as its third argument, and the bytes it returned
    // without one serve as the reference.
    rgtest::expectWrittenInPieces(
        [&](const rgtest::PieceSink& sink) { return rg::writePlistXml(root, XmlInvalidChars::Fail, sink); }, whole);

    // A bad character fails the write too.
    root.set("bad", PlistValue::string("a\x01"));
    // The sink accepts everything, so the failure can come only from the character. In key order
    // "bad" follows "_items", which places it behind all 60000 strings.
    EXPECT_FALSE(rg::writePlistXml(root, XmlInvalidChars::Fail, [](std::string_view) { return true; }).ok);
}
