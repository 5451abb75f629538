// The plain-text report: the outline of the worked example line by line, the
// header, and the cases where lines are left out, padded or rewritten.
#include <RGSupport/FileSizeDescription.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportToolSeam.h>
#include <RGSupport/ShownText.h>

#include "IsolatedTest.h"
#include "RenderTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using rg::PlistValue;
using namespace rgtest;

namespace {

// Splits at each line feed and drops it, so "a\n\nb\n" gives "a", "" and "b". Text after the last
// line feed is not returned, but it fails the expectation at the end, so a comparison by line
// count cannot hide an unfinished last line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_TRUE(line.empty()) << "the text does not end with a line break";
    return lines;
}

// The text of one record cached under dataType.
std::string textOf(const PlistValue& record, const char* dataType = "T") {
    // The empty text returned when no document can be made cannot pass for a result: the texts
    // compared with textOf all begin with the heading "T:".
    auto document = newDocument();
    if (!document) return {};
    // The value that _setReport returns is rendered, not the record passed in. The heading is
    // written for the cached record itself, and a copy of it gets none.
    PlistValue cached = document->_setReport(record, dataType);
    return document->stringForItem(cached, dataType);
}

}  // namespace

TEST(PlainText, TheWorkedExampleLineByLine) {
    auto env = readerEnvironment();
    auto document = newDocument();
    ASSERT_TRUE(document);
    PlistValue record = document->_setReport(widgetsRecord(), "Widgets");
    // Each pair is the number of leading spaces and the text after them. An item's title stands at
    // 4 and its properties at 6; the child item Beta is 4 further in, at 8 and 10. Empty lines
    // follow the heading, a title and an item's properties, but the unit "Port 1" under "ports"
    // has none.
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "Widgets:"}, {0, ""}, {4, "Alpha:"}, {0, ""}, {6, "ports:"}, {8, "Port 1:"},  {10, "state: on"},
        {6, "speed: 12"}, {0, ""}, {8, "Beta:"}, {0, ""}, {10, "kind: x"}, {0, ""},
    };
    std::vector<std::string> lines = linesOf(document->stringForItem(record, "Widgets"));
    // The counts must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [spaces, text] = expected[i];
        EXPECT_EQ(lines[i], std::string(spaces, ' ') + text) << "line " << i + 1;
    }
    // The same record through the list of data types, and nothing for an absent one.
    EXPECT_EQ(document->stringForDataTypes({"Widgets"}), document->stringForItem(record, "Widgets"));
}

TEST(PlainText, PropertyCases) {
    auto env = readerEnvironment();
    const PlistValue yes = str("YES");
    // The definitions are keyed by property name and go into the record's "_properties". Here
    // "size" is marked deprecated, so it is left out, and "size_in_bytes" is marked as a byte
    // size. Three of the cases below share them.
    const PlistValue sizes = dict({{"size", dict({{"_deprecated", PlistValue::boolean(true)}})},
                                   {"size_in_bytes", dict({{"_isByteSize", yes}})}});
    // This is 2^64 - 1, which no signed 64-bit integer holds, so the case that uses it has to
    // build an unsigned value.
    const std::uint64_t huge = 18446744073709551615ull;
    struct Case {
        const char* what;
        PlistValue item;
        PlistValue definitions;  // null: none
        std::string expected;
        bool prefixOnly = false;  // the text begins with expected
    };
    // The expected texts begin after the heading, which the loop adds. Properties do not follow
    // the order in which the item names them: the last case gives "home" before "alarm", and the
    // text shows "alarm" first.
    const Case cases[] = {
        {"byte size shown as a size text, its deprecated twin left out",
         dict({{"_name", str("Disk")}, {"size", str("1.23 GB")}, {"size_in_bytes", PlistValue::integer(1234567890)}}),
         sizes,
         "    Disk:\n\n      size_in_bytes: " + rg::FileSizeDescription(std::uint64_t{1234567890}, 0x4000000) +
             "\n\n"},
        {"byte size above the signed range", dict({{"_name", str("Big")}, {"size_in_bytes",
                                                   PlistValue::unsignedInteger(huge)}}),
         sizes, "    Big:\n\n      size_in_bytes: " + rg::FileSizeDescription(huge, 0x4000000) + "\n\n"},
        {"dictionary value as a list of one unit",
         dict({{"_name", str("A")}, {"port", dict({{"_name", str("P")}, {"state", str("on")}})}}), {},
         "    A:\n\n      port:\n        P:\n          state: on\n\n"},
        {"array of strings on one line", dict({{"_name", str("A")}, {"modes", arr({str("a"), str("b")})}}), {},
         "    A:\n\n      modes: a, b\n\n"},
        {"array whose last element is not a dictionary", dict({{"_name", str("A")},
                                                              {"mixed", arr({dict({{"k", str("v")}}), str("z")})}}),
         {}, "    A:\n\n      mixed: ", true},  // the dictionary's own text follows on that line
        {"a NUL character is cached as \"?\", as XML cannot hold it",
         dict({{"_name", str("A")}, {"raw", str(std::string_view("a\0b", 3))}}), {}, "    A:\n\n      raw: a?b\n\n"},
        {"only deprecated, underscored or absent properties: no second empty line",
         dict({{"_name", str("Only")}, {"size", str("1 GB")}, {"_hidden", str("x")}}), sizes, "    Only:\n\n"},
        {"no name: no title", dict({{"kind", str("x")}}), {}, "      kind: x\n\n"},
        {"settings of the rich text have no effect",
         dict({{"_name", str("A")}, {"home", str("http://example.org/")}, {"alarm", str("YES")}}),
         dict({{"home", dict({{"_isURL", yes}, {"_urlLinkText", str("Site")}})},
               {"alarm", dict({{"_isWarning", yes}, {"_isAction", yes}})}}),
         "    A:\n\n      alarm: YES\n      home: http://example.org/\n\n"},
    };
    // Each item becomes the single element of "_items". A case whose definitions are {} holds a
    // null value, which tests false, so its record has no "_properties" at all.
    for (const Case& c : cases) {
        PlistValue record = dict({{"_items", arr({c.item})}});
        if (c.definitions) record.set("_properties", c.definitions);
        std::string text = textOf(record);
        // "T" is the default data type of textOf, and it stands as the heading because no name is
        // cached for it.
        std::string expected = "T:\n\n" + c.expected;
        if (c.prefixOnly)
            EXPECT_TRUE(text.starts_with(expected)) << c.what << "\n" << text;
        else
            EXPECT_EQ(text, expected) << c.what;
    }
}

TEST(PlainText, UnitsAndChildrenAndIndentation) {
    auto env = readerEnvironment();
    auto document = newDocument();
    ASSERT_TRUE(document);
    PlistValue record = document->_setReport(widgetsRecord(), "Widgets");
    // Alpha is taken out of the cached record, and its own "_items" holds Beta, the item rendered
    // on its own below.
    PlistValue alpha = record.get("_items").at(0);
    // An item on its own has no heading; a unit has no empty lines; a negative indentation pads nothing.
    EXPECT_EQ(document->_stringForItem(alpha.get("_items").at(0), "Widgets", 2, false), "  Beta:\n\n    kind: x\n\n");
    // The indentation given is that of the title; properties stand two further in. With 2, the
    // title has two spaces and "kind" has four.
    EXPECT_EQ(document->_stringForItem(alpha.get("_items").at(0), "Widgets", 2, true), "  Beta:\n    kind: x\n");
    // The negative value counts as 0 before the two for properties are added: "kind" still has two
    // spaces, where -3 + 2 would have left it none.
    EXPECT_EQ(document->_stringForItem(alpha.get("_items").at(0), "Widgets", -3, true), "Beta:\n  kind: x\n");
    // A copy of the record is not the record: no heading.
    EXPECT_EQ(document->stringForItem(record.deepCopy(), "Widgets").substr(0, 11), "    Alpha:\n");
}

TEST(PlainText, RecordsWithoutItemsGiveNothing) {
    auto env = readerEnvironment();
    auto document = newDocument();
    ASSERT_TRUE(document);
    // "Empty" has a list without elements and "Absent" has no list; both must be skipped in the
    // same way.
    document->_setReport(dict({{"_items", arr({})}}), "Empty");
    document->_setReport(dict({}), "Absent");
    document->_setReport(widgetsRecord(), "Widgets");
    // This text includes the heading of Widgets, so the comparisons below also show that the
    // heading is written again for each mention of the type.
    const std::string widgets = document->stringForItem(document->reportForDataType("Widgets"), "Widgets");
    EXPECT_EQ(document->stringForDataTypes({"Empty", "Absent"}), "");
    // A type named twice is written twice, and the types without items add neither a heading nor
    // an empty line between the two texts.
    EXPECT_EQ(document->stringForDataTypes({"Empty", "Widgets", "Absent", "Widgets"}), widgets + widgets);
    // The record itself, asked for directly, still has its heading.
    EXPECT_EQ(document->stringForItem(document->reportForDataType("Empty"), "Empty"), "Empty:\n\n");
}

TEST(PlainText, TheTablesColonChangesEveryLine) {
    auto env = readerEnvironment("fr_FR.UTF-8");
    auto document = newDocument();
    ASSERT_TRUE(document);
    // The rest of the test depends on the French table giving a no-break space before the colon.
    // Without that entry the test stops here instead of failing line by line.
    ASSERT_EQ(document->localizedStringForKey(":", "Widgets"), "\u00A0:");
    PlistValue record = document->_setReport(widgetsRecord(), "Widgets");
    std::vector<std::string> lines = linesOf(document->stringForItem(record, "Widgets"));
    // The line count is the same as in the worked example in the reader's usual language, so the
    // indexes below pick the heading, a unit's label and a property of that unit.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "Widgets\u00A0:");
    EXPECT_EQ(lines[4], "      ports\u00A0:");
    // The table's text replaces the colon alone: the ordinary space between the colon and the
    // value stays.
    EXPECT_EQ(lines[6], "          state\u00A0: on");
}

TEST(PlainText, HeaderNamesTheHostAndTheTime) {
    auto env = readerEnvironment();
    auto document = newDocument();
    ASSERT_TRUE(document);
    // Property-list dates count seconds from 2001-01-01 UTC, which is 978307200 in Unix time:
    // 788918400 + 978307200 = 1767225600.
    const PlistValue stamp = PlistValue::date(788918400.0);  // 2026-01-01T00:00:00Z
    // Two items name a host, and the header is expected to show the second one, "workbench".
    document->_setReport(dict({{"_items", arr({dict({{"local_host_name", str("first")}}),
                                               dict({{"local_host_name", str("workbench")}})})},
                               {"_timeStamp", stamp}}),
                         "RGSoftwareDataType");
    // The expected time is made by the document's own description of the date, so the test does
    // not depend on the time zone or the locale's date format. It must not be empty, or a header
    // that lacks the time would compare equal.
    const std::string when = document->localizedDescriptionForObject(stamp, std::nullopt);
    ASSERT_FALSE(when.empty());
    rg::AttributedString header = document->reportHeader();
    EXPECT_EQ(header.utf8(), "workbench\n" + when + "\n\n\n");
    // One run: bold at the standard size, centred, the default style otherwise.
    std::vector<rg::AttributedString::Run> runs = header.runs();
    // The count is asserted because runs[0] is read below.
    ASSERT_EQ(runs.size(), 1u);
    // The whole attribute set is compared, starting from a default one, so an attribute beyond the
    // font and the paragraph style fails the test too.
    rg::AttributeSet expected;
    expected.font = rg::Font{rg::Font::Weight::Bold, rg::Font::Size::Standard};
    expected.paragraphStyle = rg::ParagraphStyle{};
    expected.paragraphStyle->alignment = rg::ParagraphStyle::Alignment::Center;
    EXPECT_TRUE(runs[0].attributes == expected);
}

TEST(PlainText, HeaderOfASoftwareReportWithoutItemsOrTime) {
    auto document = newDocument();
    ASSERT_TRUE(document);
    document->_setReport(dict({{"_items", arr({dict({{"other", str("x")}})})}}), "RGSoftwareDataType");
    // The four line feeds are those of the full header: one after the host and three after the
    // time. A missing host or time leaves its line empty and does not remove it.
    EXPECT_EQ(document->reportHeader().utf8(), "\n\n\n\n");
    auto bare = newDocument();
    ASSERT_TRUE(bare);
    // This record has no "_items" at all, unlike the one above, whose item merely lacks a host
    // name.
    bare->_setReport(dict({}), "RGSoftwareDataType");
    EXPECT_EQ(bare->reportHeader().utf8(), "\n\n\n\n");
}

// The whole report: the header, then every catalogued data type (gathered
// here through a stand-in for the report tool).
TEST(PlainText, RepresentationIsTheHeaderThenEveryDataType) {
    // The rest of the body runs only where runIsolated returns true.
    if (!runIsolated({fixtureFolder("catalogue")})) return;
    auto env = readerEnvironment();
    rg::ReportToolRun previous = rg::setReportToolRun([](std::string_view dataType) {
        if (dataType == "RGSoftwareDataType")
            return dict({{"_items", arr({dict({{"local_host_name", str("workbench")}})})}});
        return dict({{"_items", arr({dict({{"_name", str(std::string(dataType) + " item")}})})}});
    });
    auto document = newDocument();
    ASSERT_TRUE(document);
    const std::vector<std::string> types = document->dataTypes();
    // An empty list would leave types.front() undefined and would make the comparison with
    // stringForDataTypes say nothing.
    ASSERT_FALSE(types.empty());
    const std::string text = document->plainTextRepresentation();
    // The software record made above has no "_timeStamp", so the time's line is empty and four
    // line feeds follow the host.
    EXPECT_TRUE(text.starts_with("workbench\n\n\n\n")) << text;
    EXPECT_EQ(text, "workbench\n\n\n\n" + document->stringForDataTypes(types));
    EXPECT_NE(text.find("    " + types.front() + " item:\n"), std::string::npos) << text;
    rg::setReportToolRun(previous);
}

// A document may come from anyone: its text never drives the terminal. Control
// characters are shown as "?", a value's own tab and line feed as a space, in
// names, labels, values and the header alike; the record keeps its text.
TEST(PlainText, ControlCharactersAreShownAsQuestionMarks) {
    struct Case {
        const char* what;
        std::string raw, shown;
    };
    // One "?" stands for one character, not one byte: U+009B takes two bytes in UTF-8 and gives
    // one mark, while bytes that are not valid UTF-8 give one each. The string with NUL is built
    // with its length, 7, as it would otherwise end at the NUL. "a\x7f" is kept apart from "b"
    // because a hexadecimal escape would take the b as another digit.
    const Case cases[] = {
        {"a title sequence", "\x1b]0;pwned\x07", "?]0;pwned?"},
        {"a clear-screen sequence", "\x1b[2J", "?[2J"},
        {"the C1 range, and the character after it", "\u0080\u009B\u009F\u00A0", "???\u00A0"},
        {"DEL", "a\x7f" "b", "a?b"},
        {"carriage return and backspace", "ab\r\bc", "ab??c"},
        {"tab, line feed and NUL are blanks", std::string("a\tb\nc\0d", 7), "a b c d"},
        {"bytes of invalid UTF-8", "\xff\xfe ok \xc2", "?? ok ?"},
        {"other text unchanged", "Gr\u00F6\u00DFe \u2713 \u2060" "1.0", "Gr\u00F6\u00DFe \u2713 \u2060" "1.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(rg::shownText(c.raw), c.shown) << c.what;

    auto env = readerEnvironment();
    auto document = newDocument();
    ASSERT_TRUE(document);
    document->_setReport(dict({{"_items", arr({dict({{"local_host_name", str("host\u009Bname")}})})}}),
                         "RGSoftwareDataType");
    // The C1 character in the host name becomes a single mark, as in the direct calls above.
    EXPECT_EQ(document->reportHeader().utf8(), "host?name\n\n\n\n");
    // The title, a label and two values each carry characters to be replaced, so a place that
    // skips the replacement shows up in the one comparison below.
    const PlistValue item = dict({{"_name", str("Item\x1b[31m")},
                                  {"label\x1b[1m", str("plain")},
                                  {"multi", str("two\nlines\tx")},
                                  {"title", str("\x1b]0;pwned\x07")}});
    EXPECT_EQ(document->_stringForItem(item, "T", 0, false),
              "Item?[31m:\n\n  label?[1m: plain\n  multi: two lines x\n  title: ?]0;pwned?\n\n");
    // The item still holds the raw characters after rendering: the replacement is made in the
    // text, not in the value.
    EXPECT_EQ(item.get("title").stringValue(), "\x1b]0;pwned\x07");
}

// Only a count becomes a size text: a non-negative number or a string of
// digits; anything else is shown as the value it is.
TEST(PlainText, ByteSizesOnlyOfCounts) {
    auto env = readerEnvironment();
    const std::uint64_t huge = 18446744073709551615ull;
    // Expected sizes come from the library's own function, so these cases settle which values
    // count as sizes and not how a size is worded.
    auto size = [](std::uint64_t count) { return rg::FileSizeDescription(count, 0x4000000); };
    struct Case {
        PlistValue value;
        std::string shown;
    };
    // A real number is cut to its whole part, 1500.7 to 1500, but -0.5 is not rounded up to 0.
    // Blanks around digits are ignored, a sign is not a digit, and digits beyond 64 bits are taken
    // as 2^64 - 1. A boolean is no count and is shown as "1".
    const Case cases[] = {
        {PlistValue::integer(1234567890), size(1234567890)},
        {PlistValue::integer(0), size(0)},
        {PlistValue::unsignedInteger(huge), size(huge)},
        {PlistValue::integer(-1), "-1"},
        {PlistValue::real(1500.7), size(1500)},
        {PlistValue::real(-0.5), "-0.5"},
        {str(" 2048 "), size(2048)},
        {str("\t99"), size(99)},
        {str("99999999999999999999999"), size(huge)},
        {str("n/a"), "n/a"},
        {str("12 GB"), "12 GB"},
        {str("+5"), "+5"},
        {str(""), ""},
        {PlistValue::boolean(true), "1"},
    };
    const PlistValue definitions = dict({{"size_in_bytes", dict({{"_isByteSize", str("YES")}})}});
    for (const Case& c : cases) {
        // The item has no name and so no title, and the property follows the heading directly,
        // still at six spaces.
        PlistValue record = dict({{"_items", arr({dict({{"size_in_bytes", c.value}})})}, {"_properties", definitions}});
        EXPECT_EQ(textOf(record), "T:\n\n      size_in_bytes: " + c.shown + "\n\n") << c.value.description();
    }
}
