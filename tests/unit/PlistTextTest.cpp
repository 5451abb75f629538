// The text property-list reader: string tables, the old-style form, typed
// values, encodings, and the errors with their line numbers.
#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

using rg::PlistValue;

namespace {

PlistValue str(std::string_view s) { return PlistValue::string(s); }

// Pairs go through set(), so a repeated key keeps its last value, as the reader is expected to do.
PlistValue dict(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistValue d = PlistValue::dictionary();
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
}

// Items must not be null, because append() throws on a null value.
PlistValue arr(std::initializer_list<PlistValue> items) {
    PlistValue a = PlistValue::array();
    for (const PlistValue& item : items) a.append(item);
    return a;
}

// Encodes by hand so that the byte order is under the test's control. U+00E9 becomes E9 00 in
// little-endian and 00 E9 in big-endian order. Characters beyond U+FFFF are already two units in a
// u"" literal and need no extra work.
std::string utf16(std::u16string_view text, bool little, bool bom) {
    std::string out;
    auto put = [&](char16_t unit) {
        char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
        out += little ? lo : hi;
        out += little ? hi : lo;
    };
    // The mark goes through put() like any other unit, which yields FF FE or FE FF to suit the
    // byte order.
    if (bom) put(0xFEFF);
    for (char16_t unit : text) put(unit);
    return out;
}

// One input with the value it must give; name serves to identify the case in failure messages.
struct ValidCase {
    const char* name;
    std::string input;
    PlistValue expected;
};

}  // namespace

TEST(PlistText, ReadsStringTablesAndTheOldStyleForm) {
    // Some expectations need working out. An octal escape takes at most three digits, so \0101 is
    // a backspace followed by "1", and \377 is U+00FF, two bytes in UTF-8; the length 6 is needed
    // because the text contains a zero byte. Unquoted 12 stays a string, as numbers need the typed
    // form. The date 1999-12-31 23:00 at -0100 is midnight UTC on 2000-01-01, which is 366 days
    // before 2001 because 2000 was a leap year. Empty input gives an empty dictionary.
    const ValidCase cases[] = {
        {"pairs", "\"a\" = \"b\";\n\"c\" = \"d\";\n", dict({{"a", str("b")}, {"c", str("d")}})},
        {"unquoted keys and values", "key_1 = value.2;\n$x:y/z-+ = 12;",
         dict({{"key_1", str("value.2")}, {"$x:y/z-+", str("12")}})},
        {"escapes", R"("e" = "\n\t\r\"\\\a\b\f\v\'\w";)", dict({{"e", str("\n\t\r\"\\\a\b\f\v'w")}})},
        {"unicode escapes", R"("u" = "\U00e9\u20AC\x41\U1";)", dict({{"u", str("\u00e9\u20ac" "A\x01")}})},
        {"surrogate pair escape", R"("s" = "\UD83D\UDE00";)", dict({{"s", str("\U0001F600")}})},
        {"octal escapes", R"("o" = "\101\0\377\0101";)",
         dict({{"o", str(std::string("A\0\u00ff\b1", 6))}})},
        {"raw control characters in quotes", "\"k\t\r\" = \"line\nbreak\";", dict({{"k\t\r", str("line\nbreak")}})},
        {"comments", "/* head\n */ \"a\" = /* in */ \"b\"; // tail\n\"c\" = \"d\"; // end",
         dict({{"a", str("b")}, {"c", str("d")}})},
        {"slashes inside unquoted strings", "S = /not/a/comment/; T = a//b;",
         dict({{"S", str("/not/a/comment/")}, {"T", str("a//b")}})},
        {"key without value", "\"k\";\n\"k2\" ;", dict({{"k", str("k")}, {"k2", str("k2")}})},
        {"repeated key keeps the last value", "a = 1; a = 2;", dict({{"a", str("2")}})},
        {"empty key and value", "\"\" = \"\";", dict({{"", str("")}})},
        {"old-style containers", "{ a = (1, \"two\", <0fbd 7777>, { b = c; }, (), {}); e = {}; }",
         dict({{"a", arr({str("1"), str("two"), PlistValue::data("\x0f\xbd\x77\x77"),
                          dict({{"b", str("c")}}), arr({}), dict({})})},
               {"e", dict({})}})},
        {"trailing comma", "( a, b, )", arr({str("a"), str("b")})},
        {"data root", "<0FBD 77\n77>", PlistValue::data("\x0f\xbd\x77\x77")},
        {"empty data", "<>", PlistValue::data("")},
        {"string root", "Hello", str("Hello")},
        {"quoted string root", " \"'\" ", str("'")},
        {"typed values",
         "(<*I5>, <*I-9223372036854775808>, <*I18446744073709551615>, <*R1.5>, <*R-Inf>, <*BY>, <*BN>, "
         "<*D2001-01-01 00:00:00 +0000>, <*D1999-12-31 23:00:00 -0100>, <*I\"7\">, <[aGVs bG8=]>, <[aGk]>)",
         arr({PlistValue::integer(5), PlistValue::integer(std::numeric_limits<std::int64_t>::min()),
              PlistValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()), PlistValue::real(1.5),
              PlistValue::real(-std::numeric_limits<double>::infinity()), PlistValue::boolean(true),
              PlistValue::boolean(false), PlistValue::date(0), PlistValue::date(-366 * 86400),
              PlistValue::integer(7), PlistValue::data("hello"), PlistValue::data("hi")})},
        {"empty input", "", dict({})},
        {"only white space and comments", " \n\t/* nothing */ // here\n", dict({})},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF\"k\" = \"\xC3\xA9\";", dict({{"k", str("\u00e9")}})},
        {"UTF-16LE with a byte-order mark", utf16(u"\"k\" = \"\u00e9\U0001F600\";", true, true),
         dict({{"k", str("\u00e9\U0001F600")}})},
        {"UTF-16BE with a byte-order mark", utf16(u"\"k\" = \"\u20ac\";", false, true),
         dict({{"k", str("\u20ac")}})},
        {"UTF-16BE without a byte-order mark", utf16(u"\"Hello, \u4e16\u754c\"", false, false),
         str("Hello, \u4e16\u754c")},
    };
    for (const ValidCase& c : cases) {
        // All forms are allowed, so each case also checks that detection settles on text; the
        // format is compared below.
        rg::PlistParseResult result = rg::parsePlist(c.input, rg::kPlistFormsAll);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error;
        EXPECT_EQ(result.format, rg::PlistFormat::Text) << c.name;
        EXPECT_EQ(result.value, c.expected) << c.name << ": got " << result.value.description();
        EXPECT_TRUE(result.error.empty()) << c.name;
    }
}

TEST(PlistText, DatesWithOffsetsAreConvertedToUtc) {
    // The second time is one hour ahead of UTC, so 01:34 becomes 00:34 and both elements name the
    // same moment.
    rg::PlistParseResult result = rg::parsePlistText(
        "(<*D2013-11-27 00:34:00 +0000>, <*D2013-11-27 01:34:00 +0100>)", rg::PlistMutability::Mutable);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value.at(0).description(), "2013-11-27T00:34:00Z");
    EXPECT_EQ(result.value.at(1).description(), "2013-11-27T00:34:00Z");
}

TEST(PlistText, ErrorsNameTheLine) {
    // The line is the one where the trouble starts, not where it is noticed: a missing ';' is put
    // on the line of its value though the next key is a line further on, and an unclosed string or
    // comment on the line that opens it. A lone carriage return also ends a line. The two integers
    // out of range are 2^64 and one below the lowest signed 64-bit value, each the first number
    // that no longer fits.
    const std::pair<std::string, std::string> cases[] = {
        {"\"a\" = \"b\";\n\"c\" = \"d\";\n\"e\" = \"f\"\n\"g\" = \"h\";", "line 3: missing ';' after value"},
        {"\"a\" = \"b\";\r\"c\" = \"d\"\r\"e\";", "line 2: missing ';' after value"},
        {"{\"A\"=A}", "line 1: missing ';' after value"},
        {"\"a\" \"b\";", "line 1: missing '=' after key"},
        {"a = b;\n\"c = d;\n", "line 2: unterminated string"},
        {"\"a\" = \"b\\", "line 1: unterminated string"},
        {"a = b;\n/* never closed\n", "line 2: unterminated comment"},
        {"{ a = b; } junk", "line 1: junk after the root value: 'j'"},
        {"<ab> cde", "line 1: junk after the root value: 'c'"},
        {"{ a = b;\n", "line 2: missing '}' at end of input"},
        {"a = b; }", "line 1: unexpected '}'"},
        {"( a b )", "line 1: missing ',' between array elements"},
        {"( a,\n", "line 2: missing ')' at end of input"},
        {"(A,,B)", "line 1: unexpected character ','"},
        {"a = ;", "line 1: unexpected character ';'"},
        {"a =", "line 1: unexpected end of input, expected a value"},
        {"{ (a) = b; }", "line 1: expected a string key, found '('"},
        {"{\xC2\xAC=A;}", "line 1: expected a string key, found U+00AC"},
        {"\n<0fb>", "line 2: odd number of hex digits in data"},
        {"(<0fzz>)", "line 1: invalid character 'z' in data"},
        {"(<0f", "line 1: unterminated data"},
        {"\"\\UD800\"", "line 1: unpaired surrogate in \\U escape"},
        {"\"\\UDC00\\UD800\"", "line 1: unpaired surrogate in \\U escape"},
        {"\"\\Uxyz\"", "line 1: \\U escape without hex digits"},
        {"a = b;\n\"\xFF\";", "line 2: invalid UTF-8"},
        {"\"\xED\xA0\x80\"", "line 1: invalid UTF-8"},  // a surrogate encoded in UTF-8
        {"\"\xC0\xAF\"", "line 1: invalid UTF-8"},      // overlong
        {"<*F33>", "line 1: unknown typed value type 'F'"},
        {"<*I>", "line 1: empty typed value"},
        {"<*>", "line 1: typed value without a type"},
        {"<*I3", "line 1: unterminated typed value"},
        {"<*Ix>", "line 1: invalid integer in typed value"},
        {"<*I18446744073709551616>", "line 1: integer out of range in typed value"},
        {"<*I-9223372036854775809>", "line 1: integer out of range in typed value"},
        {"<*R1.5x>", "line 1: invalid real in typed value"},
        {"<*BT>", "line 1: invalid boolean in typed value (Y or N)"},
        {"<*D2001-02-29 00:00:00 +0000>", "line 1: invalid date in typed value"},
        {"<*D5>", "line 1: invalid date in typed value"},
        {"<*D\"5>", "line 1: unterminated quoted typed value"},
        {"<*I\"5\"x>", "line 1: missing '>' after quoted typed value"},
        {"<[a]>", "line 1: invalid base64 data"},
        {"<[aGVs^^bG8=]>", "line 1: invalid base64 data"},
        {"<[aGk=]", "line 1: missing '>' after base64 data"},
        {"<[aGk=", "line 1: unterminated base64 data"},
    };
    for (const auto& [input, error] : cases) {
        rg::PlistParseResult result = rg::parsePlist(input, rg::kPlistFormsAll);
        EXPECT_FALSE(result.ok()) << input;
        // An error must leave a null value, never the part that was read before it.
        EXPECT_TRUE(result.value.isNull()) << input;
        // The table leaves out the prefix that all these errors share.
        EXPECT_EQ(result.error, "text property list, " + error) << input;
    }
}

TEST(PlistText, BadUtf16IsAnError) {
    // The mark and three characters make eight bytes, so the extra "x" leaves a ninth without a
    // partner. This error names no line.
    std::string odd = utf16(u"\"k\"", true, true) + "x";
    EXPECT_EQ(rg::parsePlist(odd, rg::kPlistFormsAll).error,
              "text property list: truncated UTF-16 (odd number of bytes)");
    std::string lone = utf16(u"\"a\" = \"b\";\n\"c\" = \"", false, true) + std::string("\xD8\x00", 2) +
                       utf16(u"\";", false, false);
    EXPECT_EQ(rg::parsePlist(lone, rg::kPlistFormsAll).error,
              "text property list, line 2: invalid UTF-16 (unpaired surrogate)");
}

TEST(PlistText, NestingIsLimited) {
    // nested(3) gives "((()))", three arrays with the innermost one empty.
    auto nested = [](int depth) { return std::string(depth, '(') + std::string(depth, ')'); };
    rg::PlistParseResult deepest = rg::parsePlist(nested(rg::kPlistMaxDepth), rg::kPlistFormsAll);
    ASSERT_TRUE(deepest.ok()) << deepest.error;
    PlistValue v = deepest.value;
    int depth = 0;
    // Walks down through the first elements and counts each array. at(0) of the innermost, empty
    // array gives null, which ends the loop, so the count equals the nesting depth.
    for (; v.isArray(); v = v.at(0)) ++depth;
    EXPECT_EQ(depth, rg::kPlistMaxDepth);

    // One level more than the limit must fail, which together with the check above fixes the
    // boundary exactly.
    EXPECT_EQ(rg::parsePlist(nested(rg::kPlistMaxDepth + 1), rg::kPlistFormsAll).error,
              "text property list, line 1: nesting deeper than 512 levels");
    // Far deeper input, mixed containers, unclosed: still one clean error.
    std::string bomb;
    // Even rounds open an array and odd rounds a dictionary, so both kinds must count towards one
    // shared limit. The error has to come at the limit: recursing through all 200000 levels could
    // exhaust the stack, and reading on to the end would report an unclosed container instead.
    for (int i = 0; i < 200000; ++i) bomb += i % 2 ? "{a=" : "(";
    EXPECT_EQ(rg::parsePlist(bomb, rg::kPlistFormsAll).error,
              "text property list, line 1: nesting deeper than 512 levels");
}

TEST(PlistText, MutabilityFollowsTheRequest) {
    // Element 1 of "a" is a dictionary inside an array inside the root, so the checks below reach
    // three levels of containers.
    const std::string input = "a = (b, {c = d;});";
    PlistValue frozen = rg::parsePlistText(input, rg::PlistMutability::Immutable).value;
    ASSERT_TRUE(frozen.isDictionary());
    EXPECT_FALSE(frozen.isMutable());
    // Being immutable has to hold for nested containers too, or a caller could change a frozen
    // root through its children.
    EXPECT_FALSE(frozen.get("a").isMutable());
    EXPECT_FALSE(frozen.get("a").at(1).isMutable());
    PlistValue open = rg::parsePlistText(input, rg::PlistMutability::Mutable).value;
    EXPECT_TRUE(open.isMutable());
    EXPECT_TRUE(open.get("a").at(1).isMutable());
    // Equality compares contents and ignores whether a value may be changed.
    EXPECT_EQ(open, frozen);
}

TEST(PlistText, FormDetectionKeepsTextDataApartFromXml) {
    // Text data and typed values start with '<' like XML does.
    EXPECT_EQ(rg::parsePlist("<0fbd>", rg::kPlistFormsAll).format, rg::PlistFormat::Text);
    // A leading space must not change the decision.
    EXPECT_EQ(rg::parsePlist(" <*BY>", rg::kPlistFormsAll).format, rg::PlistFormat::Text);
    EXPECT_EQ(rg::parsePlist("<[aGk=]>", rg::kPlistFormsAll).format, rg::PlistFormat::Text);
    // Detection has to look at decoded characters here, since in UTF-16 the '<' is followed by a
    // zero byte.
    EXPECT_EQ(rg::parsePlist(utf16(u"<0fbd>", true, true), rg::kPlistFormsAll).format, rg::PlistFormat::Text);
    // XML in UTF-16 without a byte-order mark reaches the text reader, which hands it on.
    rg::PlistParseResult xml =
        rg::parsePlist(utf16(u"<plist version=\"1.0\"><string>x\u00e9</string></plist>", true, false),
                       rg::kPlistFormsAll);
    EXPECT_EQ(xml.format, rg::PlistFormat::Xml) << xml.error;
    // The accented character shows that the UTF-16 text was decoded properly on its way to the XML
    // reader.
    EXPECT_EQ(xml.value, str("x\u00e9"));
    // Documents do not accept the text form at all.
    EXPECT_FALSE(rg::parsePlist("<0fbd>", rg::kPlistFormsDocument).ok());
    EXPECT_FALSE(rg::parsePlist("a = b;", rg::kPlistFormsDocument).ok());
    // With all forms allowed, empty input is an empty text dictionary; without the text form it is
    // an error.
    EXPECT_EQ(rg::parsePlist("", rg::kPlistFormsDocument).error, "empty input");
}
