// The rich-text report: the worked example run by run with fixed metrics,
// the value column, titles and line breaks, the kinds of values (warnings,
// byte sizes, unlocalised values, actions, links), right-to-left styles, and
// formats from a package's string table.
//
// The formats are made once per process by the first rendering, so every
// test here runs in a process of its own (IsolatedTest.h) that renders with
// the library's English tables first.
#include <RGSupport/FileSizeDescription.h>
#include <RGSupport/LayoutDirection.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include "IsolatedTest.h"
#include "RenderTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

using rg::AttributedString;
using rg::AttributeSet;
using rg::Font;
using rg::ParagraphStyle;
using rg::PlistValue;
using rg::TabStop;
using namespace rgtest;

namespace {

// Renders small hand-made records as attributed text and checks both the characters and the fonts,
// indents, colours and links at chosen offsets. A test caches a record in a new document with
// _setReport, renders an item from the cached copy, and finds offsets by searching the UTF-16
// text. The text measurer, the layout direction provider and the formats are shared by the whole
// process, so the order matters: set the environment, let the first rendering make the formats,
// install the fixed measurer, then render. The last test depends on the reverse, that nothing was
// rendered before it.
constexpr const char* kType = "T";

// Widths from a table of texts; any other text is 5 points per UTF-16 unit.
class FixedMeasurer : public rg::TextMeasurer {
public:
    explicit FixedMeasurer(std::map<std::string, double> widths = {}) : widths_(std::move(widths)) {}
    // The table is matched on the whole text, colon included. Without an entry "home:" measures 5
    // units times 5, or 25 points.
    double width(const AttributedString& text) override {
        auto it = widths_.find(text.utf8());
        return it != widths_.end() ? it->second : 5.0 * static_cast<double>(text.length());
    }

private:
    std::map<std::string, double> widths_;
};

// Installs a measurer for the test's lifetime.
struct ScopedMeasurer {
    explicit ScopedMeasurer(std::map<std::string, double> widths = {}) {
        rg::setTextMeasurer(std::make_shared<FixedMeasurer>(std::move(widths)));
    }
    // This sets no measurer rather than the one before, so two of these cannot be nested: the end
    // of the inner one would also take away the outer one.
    ~ScopedMeasurer() { rg::setTextMeasurer(nullptr); }
};

const Font kRegularSmall{Font::Weight::Regular, Font::Size::Small};
const Font kBoldSmall{Font::Weight::Bold, Font::Size::Small};
const Font kBoldStandard{Font::Weight::Bold, Font::Size::Standard};

// The arguments are the first-line indent, the indent of further lines and the single tab stop. In
// the expected styles the last two are equal, because wrapped lines of a value start at the value
// column. With rtl the numbers stay the same; only the kind of tab stop and the direction change.
ParagraphStyle style(float first, float head, float tab, bool rtl = false) {
    ParagraphStyle s;
    s.firstLineHeadIndent = first;
    s.headIndent = head;
    s.tabStops = {TabStop{rtl ? TabStop::Kind::Right : TabStop::Kind::Left, tab}};
    s.direction = rtl ? ParagraphStyle::Direction::RightToLeft : ParagraphStyle::Direction::LeftToRight;
    return s;
}

// An empty optional leaves that attribute unset, which differs from a default font or style when
// sets are compared.
AttributeSet attributes(std::optional<Font> font, std::optional<ParagraphStyle> paragraph) {
    AttributeSet set;
    set.font = font;
    set.paragraphStyle = paragraph;
    return set;
}

// Each byte becomes one UTF-16 unit, which is right for ASCII only; the bytes of a longer UTF-8
// sequence would turn into several wrong units.
std::u16string u16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Where text begins in rendered; npos when it is not there.
std::size_t find(const AttributedString& rendered, std::string_view ascii) { return rendered.utf16().find(u16(ascii)); }

// One item cached in a record of data type T, with the given definitions, rendered at indentation 0.
struct Rendering {
    std::shared_ptr<rg::RGDocument> document;
    AttributedString text;
};

Rendering renderItem(const PlistValue& item, const PlistValue& definitions = {}, bool isUnit = false) {
    Rendering result{newDocument(), {}};
    // Without a document the text stays empty, so the caller's comparison of the text fails
    // instead of a null pointer being used.
    if (!result.document) return result;
    PlistValue record = dict({{"_items", arr({item})}});
    // The key is added only when definitions were given, so the default case tests a record that
    // has no "_properties" at all.
    if (definitions) record.set("_properties", definitions);
    PlistValue cached = result.document->_setReport(record, kType);
    // The item is taken from the record that _setReport returned, not from the argument, so the
    // rendering works on what the document holds.
    result.text = result.document->_attributedStringForItem(cached.get("_items").at(0), kType, 0.0f, isUnit);
    return result;
}

// The first rendering of the process, with the library's English tables.
void renderFirst() {
    auto env = readerEnvironment();
    // The result is dropped and no fixed measurer is needed, since this call matters only for
    // making the formats.
    renderItem(dict({{"_name", str("first")}}));
}

}  // namespace

TEST(RichText, TheWorkedExampleRunByRun) {
    if (!runIsolated({})) return;
    auto env = readerEnvironment();
    // A value column lies 8 points after the widest label of its item. The widest here are
    // "speed:" (30), "state:" (25) and "kind:" (20), which give offsets of 38, 33 and 28 from the
    // item's own indentation.
    ScopedMeasurer measurer({{"ports:", 28}, {"speed:", 30}, {"state:", 25}, {"kind:", 20}});
    auto document = newDocument();
    ASSERT_TRUE(document);
    PlistValue record = document->_setReport(widgetsRecord(), "Widgets");
    AttributedString rendered = document->attributedStringForItem(record, "Widgets");

    const AttributeSet none;
    struct Run {
        std::string text;
        AttributeSet attributes;
    };
    // Alpha is indented by 40, its unit Port 1 by 20 more and its child Beta by 40 more, so the
    // columns are 40 + 38 = 78, 60 + 33 = 93 and 80 + 28 = 108. A label starts at the item's
    // indentation and its value run at the column, so they are separate runs. The blank lines
    // carry no attributes, which makes them runs of their own too.
    const Run expected[] = {
        {"Widgets:\n", attributes(kBoldStandard, style(0, 8, 8))},
        {"\n", none},
        {"Alpha:\n", attributes(kBoldSmall, style(40, 78, 78))},
        {"\n", none},
        {"ports:", attributes(kRegularSmall, style(40, 78, 78))},
        {"\n", none},
        {"Port 1:\n", attributes(kBoldSmall, style(60, 93, 93))},
        {"state:", attributes(kRegularSmall, style(60, 93, 93))},
        {"\ton\n", attributes(kRegularSmall, style(93, 93, 93))},
        {"speed:", attributes(kRegularSmall, style(40, 78, 78))},
        {"\t12\n", attributes(kRegularSmall, style(78, 78, 78))},
        {"\n", none},
        {"Beta:\n", attributes(kBoldSmall, style(80, 108, 108))},
        {"\n", none},
        {"kind:", attributes(kRegularSmall, style(80, 108, 108))},
        {"\tx\n", attributes(kRegularSmall, style(108, 108, 108))},
        {"\n", none},
    };
    std::vector<AttributedString::Run> runs = rendered.runs();
    // This must be a fatal check, because the loop uses the index of a run to read the expected
    // array.
    ASSERT_EQ(runs.size(), std::size(expected)) << rendered.utf8();
    std::string all;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const AttributedString::Run& run = runs[i];
        EXPECT_EQ(rendered.utf16().substr(run.location, run.length), u16(expected[i].text)) << "run " << i + 1;
        EXPECT_TRUE(run.attributes == expected[i].attributes) << "run " << i + 1;
        all += expected[i].text;
    }
    EXPECT_EQ(rendered.utf8(), all);
    // Rendering by data type must give the same text as rendering the record directly.
    EXPECT_EQ(document->attributedStringForDataTypes({"Widgets"}).utf8(), all);
}

TEST(RichText, ColumnsTitlesAndLineBreaks) {
    if (!runIsolated({})) return;
    renderFirst();
    // The environment that renderFirst made ended with that call, so the test needs one of its
    // own.
    auto env = readerEnvironment();
    ScopedMeasurer measurer;  // 5 points per unit

    // A record without items: its heading alone, and nothing in the list of data types.
    {
        auto document = newDocument();
        ASSERT_TRUE(document);
        PlistValue record = document->_setReport(dict({{"_items", arr({})}}), "Empty");
        AttributedString heading = document->attributedStringForItem(record, "Empty");
        EXPECT_EQ(heading.utf8(), "Empty:\n\n");
        EXPECT_TRUE(heading.attributesAt(0) == attributes(kBoldStandard, style(0, 8, 8)));
        // A data type with an empty record and one with no record at all both add nothing, not
        // even a heading.
        EXPECT_EQ(document->attributedStringForDataTypes({"Empty", "Missing"}).length(), 0u);
    }
    // A deprecated label is not shown but widens the column: "zzzz_long:" is 50 points, "a:" 10.
    const PlistValue item = dict({{"_name", str("A")}, {"a", str("1")}, {"zzzz_long", str("2")}});
    const PlistValue deprecated = dict({{"zzzz_long", dict({{"_deprecated", PlistValue::boolean(true)}})}});
    {
        AttributedString text = renderItem(item, deprecated).text;
        EXPECT_EQ(text.utf8(), "A:\n\na:\t1\n\n");
        // The hidden label decides the column: 50 + 8 = 58. The visible "a:" alone would give 10 +
        // 8 = 18.
        EXPECT_TRUE(text.attributesAt(find(text, "\t1")) == attributes(kRegularSmall, style(58, 58, 58)));
        // As a unit: no line break after the title or the properties.
        EXPECT_EQ(renderItem(item, deprecated, true).text.utf8(), "A:\na:\t1\n");
    }
    // "_dataType" without "_name": a heading with the argument's display name, its line break also in a unit.
    {
        // The heading shows "T", the data type passed to the rendering, and not the "Other" stored
        // in the item.
        AttributedString text = renderItem(dict({{"_dataType", str("Other")}, {"k", str("v")}}), {}, true).text;
        EXPECT_EQ(text.utf8(), "T:\n\nk:\tv\n");
        // "k:" is 10 points wide, so the column is at 18, and the heading shares that style with
        // the properties below it.
        EXPECT_TRUE(text.attributesAt(0) == attributes(kBoldStandard, style(0, 18, 18)));
        // When both keys are present "_name" wins: the title is small bold like that of any item,
        // and with no labels the column is only the gap of 8.
        AttributedString both = renderItem(dict({{"_name", str("N")}, {"_dataType", str("Other")}})).text;
        EXPECT_EQ(both.utf8(), "N:\n\n");
        EXPECT_TRUE(both.attributesAt(0) == attributes(kBoldSmall, style(0, 8, 8)));
    }
    // Lists of units and children: elements that are not dictionaries give nothing; an array of
    // strings is one value.
    {
        // The strings "s" and "x" stand beside dictionaries and are left out, while "modes" has
        // only strings and becomes one joined value. The unit u is indented by 20 and the child c
        // by 40; neither has labels, so their columns are at 28 and 48.
        PlistValue mixed = dict({{"_name", str("A")},
                                 {"list", arr({str("s"), dict({{"_name", str("u")}})})},
                                 {"modes", arr({str("a"), str("b")})},
                                 {"_items", arr({str("x"), dict({{"_name", str("c")}})})}});
        AttributedString text = renderItem(mixed).text;
        EXPECT_EQ(text.utf8(), "A:\n\nlist:\nu:\nmodes:\ta, b\n\nc:\n\n");
        EXPECT_TRUE(text.attributesAt(find(text, "u:")) == attributes(kBoldSmall, style(20, 28, 28)));
        EXPECT_TRUE(text.attributesAt(find(text, "c:")) == attributes(kBoldSmall, style(40, 48, 48)));
    }
}

TEST(RichText, KindsOfValues) {
    if (!runIsolated({})) return;
    renderFirst();
    auto env = readerEnvironment();
    ScopedMeasurer measurer;
    const PlistValue yes = str("YES");
    const std::uint64_t bytes = 1234567890;
    PlistValue item = dict({{"_name", str("1234.5")},
                            {"alarm", str("on")},
                            {"alarm_true", str("on")},
                            {"size_in_bytes", PlistValue::integer(static_cast<std::int64_t>(bytes))},
                            {"clock", str("2.40 GHz")},
                            {"open", str("help:topic")},
                            {"reveal", PlistValue::boolean(false)}});
    PlistValue definitions = dict({
        {"alarm", dict({{"_isWarning", yes}})},
        {"alarm_true", dict({{"_isWarning", PlistValue::boolean(true)}})},
        {"size_in_bytes", dict({{"_isByteSize", yes}, {"_suppressLocalization", yes}, {"_isWarning", yes}})},
        {"clock", dict({{"_suppressLocalization", yes}})},
        {"open", dict({{"_isAction", PlistValue::boolean(false)}})},
        {"reveal", dict({{"_isAction", yes}})},
    });
    const std::string size = rg::FileSizeDescription(bytes, 0x4000000);
    AttributedString text = renderItem(item, definitions).text;
    // A title is a name, never a number to rewrite.
    EXPECT_EQ(text.utf8(), "1234.5:\n\nalarm:\ton\nalarm_true:\ton\nclock:\t2.40 GHz\nopen\nreveal:\t0\n"
                           "size_in_bytes:\t" + size + "\n\n");

    EXPECT_EQ(text.attributesAt(find(text, "\ton\nalarm_true")).foregroundColor, rg::Color::redColor());
    EXPECT_FALSE(text.attributesAt(find(text, "\ton\nclock")).foregroundColor);
    EXPECT_EQ(text.attributesAt(find(text, "\t" + size)).foregroundColor, rg::Color::redColor());

    // The action (its setting false counts too): the label's colon became its line break; all of it
    // links to the value. An action whose value is no text is an ordinary property.
    const std::size_t action = find(text, "open\n");
    AttributeSet link = text.attributesAt(action);
    EXPECT_EQ(link.link, str("help:topic"));
    EXPECT_EQ(link.underlineStyle, 1);
    EXPECT_EQ(link.foregroundColor, rg::Color::blueColor());
    EXPECT_EQ(link.cursor, rg::Cursor::PointingHand);
    EXPECT_TRUE(text.attributesAt(action + 4) == link);  // the line break
    EXPECT_TRUE(text.attributesAt(action + 5).link.isNull());
    EXPECT_EQ(link.font, kRegularSmall);
    for (std::size_t i = find(text, "reveal"); i < find(text, "size_in_bytes"); ++i)
        EXPECT_TRUE(text.attributesAt(i).link.isNull() && !text.attributesAt(i).underlineStyle) << i;

    // An unlocalised value stays as stored in another locale; a localised one changes; titles never do.
    auto german = readerEnvironment("de_DE.UTF-8");
    PlistValue suppressed = dict({{"_name", dict({{"_suppressLocalization", yes}})},
                                  {"clock", dict({{"_suppressLocalization", yes}})}});
    EXPECT_EQ(renderItem(dict({{"_name", str("1234.5")}, {"clock", str("2.40 GHz")}}), suppressed).text.utf8(),
              "1234.5:\n\nclock:\t2.40 GHz\n\n");
    EXPECT_EQ(renderItem(dict({{"_name", str("1234.5")}, {"clock", str("2.40 GHz")}})).text.utf8(),
              "1234.5:\n\nclock:\t2,40 GHz\n\n");
}

TEST(RichText, UrlLinks) {
    if (!runIsolated({})) return;
    renderFirst();
    auto env = readerEnvironment();
    ScopedMeasurer measurer;
    const PlistValue yes = str("YES");
    std::error_code ignored;
    // A relative path is expected to resolve against the current folder, so the target is built
    // from it. The error_code form does not throw.
    const std::string cwd = std::filesystem::current_path(ignored).string();
    struct Case {
        const char* what;
        PlistValue value;
        PlistValue linkText;  // null: none
        std::string shown;
        std::optional<std::string> target;
    };
    const Case cases[] = {
        {"a URL with a scheme", str("http://example.org/a?b=1"), {}, "http://example.org/a?b=1",
         "http://example.org/a?b=1"},
        {"an absolute path", str("/var/log/a b%.txt"), {}, "/var/log/a b%.txt", "file:///var/log/a%20b%25.txt"},
        {"a relative path", str("docs/x"), {}, "docs/x", "file://" + cwd + (cwd == "/" ? "" : "/") + "docs/x"},
        {"a file URL", str("file:///etc/hosts"), {}, "file:///etc/hosts", "file:///etc/hosts"},
        {"link text shown, target from the value", str("https://example.org/"), str("Site"), "Site",
         "https://example.org/"},
        {"an empty link text shows the value", str("https://example.org/"), str(""), "https://example.org/",
         "https://example.org/"},
        {"a link text that is no string counts as absent", str("https://example.org/"), PlistValue::integer(3),
         "https://example.org/", "https://example.org/"},
        {"a value that is no string", PlistValue::integer(5), {}, "5", std::nullopt},
        {"an empty value", str(""), {}, "", std::nullopt},
    };
    for (const Case& c : cases) {
        PlistValue definition = dict({{"_isURL", yes}});
        // Most cases leave the key out altogether; the empty string and the integer are stored, to
        // show that both fall back to the value.
        if (c.linkText) definition.set("_urlLinkText", c.linkText);
        AttributedString text = renderItem(dict({{"home", c.value}}), dict({{"home", definition}})).text;
        const std::string value = "\t" + c.shown + "\n";
        ASSERT_EQ(text.utf8(), "home:" + value + "\n") << c.what;
        // "home:" takes offsets 0 to 4, so this is the offset of the tab. The loop starts one
        // later and runs through the value's line break, which belongs to the link.
        const std::size_t start = 5;
        EXPECT_TRUE(text.attributesAt(start).link.isNull()) << c.what << ": the tab is no part of the link";
        for (std::size_t i = start + 1; i < start + value.size(); ++i) {
            AttributeSet at = text.attributesAt(i);
            // The label measures 25 points, and with the gap of 8 the column is at 33, whether or
            // not there is a link.
            EXPECT_EQ(at.paragraphStyle, style(33, 33, 33)) << c.what;
            // Without a target none of the four link attributes may be set, so the value looks
            // like ordinary text.
            if (!c.target) {
                EXPECT_TRUE(at.link.isNull() && !at.underlineStyle && !at.foregroundColor && !at.cursor) << c.what;
                continue;
            }
            EXPECT_EQ(at.link, str(*c.target)) << c.what << " at " << i;
            EXPECT_EQ(at.underlineStyle, 1) << c.what;
            EXPECT_EQ(at.foregroundColor, rg::Color::blueColor()) << c.what;
            EXPECT_EQ(at.cursor, rg::Cursor::PointingHand) << c.what;
        }
        EXPECT_TRUE(text.attributesAt(start + value.size()).link.isNull()) << c.what;
    }
}

// A document that shows a report file leaves file links out (the file may
// come from another computer); links with another scheme stay.
TEST(RichText, AReportFileShowsNoFileLinks) {
    if (!runIsolated({})) return;
    renderFirst();
    auto env = readerEnvironment();
    ScopedMeasurer measurer;
    const PlistValue url = dict({{"_isURL", str("YES")}});
    PlistValue record = dict({{"_dataType", str(kType)},
                              {"_items", arr({dict({{"web", str("http://x/")},
                                                    {"path", str("/etc/hosts")},
                                                    {"file", str("file:///etc/hosts")}})})},
                              {"_properties", dict({{"web", url}, {"path", url}, {"file", url}})}});
    TempDir folder;
    const std::string path = folder.path() + "/report.rgx";
    rg::PlistWriteResult xml = rg::writePlistXml(arr({record}));
    ASSERT_TRUE(xml.ok);
    // The stream is a temporary that is closed at the end of this statement, so the bytes are in
    // the file before readFromURL opens it.
    std::ofstream(path, std::ios::binary) << xml.bytes;
    auto document = newDocument();
    ASSERT_TRUE(document);
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(document->readFromURL(path, rg::RGDocument::kSystemReportType, error));
    ASSERT_TRUE(document->isLoadedFromFile());
    PlistValue item = document->reportForDataType(kType).get("_items").at(0);
    AttributedString text = document->attributedStringForItem(item, kType);
    // The item has no name, so there is no title, and the properties are sorted: file, path, web.
    ASSERT_EQ(text.utf8(), "file:\tfile:///etc/hosts\npath:\t/etc/hosts\nweb:\thttp://x/\n\n");
    EXPECT_TRUE(text.attributesAt(find(text, "file:///") + 1).link.isNull());
    // "/etc/hosts" also occurs inside the file URL above, so the start of the next line is added
    // to find the plain path.
    EXPECT_TRUE(text.attributesAt(find(text, "/etc/hosts\nweb") + 1).link.isNull());
    EXPECT_EQ(text.attributesAt(find(text, "http://")).link, str("http://x/"));
}

TEST(RichText, RightToLeftStylesHaveRightTabStops) {
    if (!runIsolated({})) return;
    renderFirst();
    auto env = readerEnvironment();
    ScopedMeasurer measurer;
    rg::setApplicationLayoutDirectionProvider([] { return rg::LayoutDirection::RightToLeft; });
    AttributedString text = renderItem(dict({{"_name", str("A")}, {"a", str("1")}})).text;
    // The provider is cleared before the fatal check below, which would otherwise return from the
    // test with it still set.
    rg::setApplicationLayoutDirectionProvider({});
    ASSERT_EQ(text.utf8(), "A:\n\na:\t1\n\n");
    // "a:" is 10 points wide and the gap is 8, so the numbers are those of a left-to-right layout.
    EXPECT_EQ(text.attributesAt(0).paragraphStyle, style(0, 18, 18, true));
    EXPECT_EQ(text.attributesAt(find(text, "a:")).paragraphStyle, style(0, 18, 18, true));
    EXPECT_EQ(text.attributesAt(find(text, "\t1")).paragraphStyle, style(18, 18, 18, true));
}

// The package's table is the first one asked: its title format serves every
// later rendering of every data type; its unusable label format gives way to
// the library's; its value format begins with a surrogate pair, which the link
// does not split.
TEST(RichText, FormatsOfTheFirstTableServeTheWholeProcess) {
    if (!runIsolated({fixtureFolder("rendering")})) return;
    // There is no renderFirst here: it would make the formats from the library's tables, and the
    // package's table would then have no effect.
    auto env = readerEnvironment();
    ScopedMeasurer measurer;
    const char* formats = "RGRenderFormatDataType";
    auto document = newDocument();
    ASSERT_TRUE(document);
    PlistValue record = document->_setReport(
        dict({{"_items", arr({dict({{"_name", str("A")}, {"home", str("http://x/")}})})},
              {"_properties", dict({{"home", dict({{"_isURL", str("YES")}})}})}}),
        formats);
    AttributedString text = document->attributedStringForItem(record, formats);
    const std::u16string expected = u"== Formats ==\n\n== A ==\n\nhome:\U0001F517 http://x/\n\n";
    ASSERT_EQ(text.utf16(), expected);
    const std::size_t value = text.utf16().find(u"\U0001F517");
    EXPECT_TRUE(text.attributesAt(value).link.isNull());
    EXPECT_TRUE(text.attributesAt(value + 1).link.isNull());
    // The symbol takes two UTF-16 units, so the link starts with the space after it. Leaving out
    // one unit, as is done for the tab elsewhere, would begin the link in the middle of the pair.
    EXPECT_EQ(text.attributesAt(value + 2).link, str("http://x/"));

    // Widgets is another data type, rendered after the formats were made, and its titles still get
    // the "==" marks.
    PlistValue widgets = document->_setReport(widgetsRecord(), "Widgets");
    EXPECT_TRUE(
        document->attributedStringForItem(widgets, "Widgets").utf8().starts_with("== Widgets ==\n\n== Alpha ==\n"));
    // The plain text keeps its own formats.
    EXPECT_TRUE(document->stringForItem(record, formats).starts_with("Formats:\n\n    A:\n"));
}

// What may link: in a live report, a URL with any scheme and an action whose
// value is a text; in a report file (from anyone), only web and mail URLs,
// and actions are ordinary properties. A value that is no text never links.
TEST(RichText, LinksOfALiveReportAndOfAReportFile) {
    if (!runIsolated({})) return;
    renderFirst();
    auto env = readerEnvironment();
    ScopedMeasurer measurer;
    const PlistValue url = dict({{"_isURL", str("YES")}}), action = dict({{"_isAction", str("YES")}});
    struct Case {
        const char* key;
        PlistValue value;
        bool isAction;
        std::optional<std::string> live, fromFile;  // the link target, none when null
    };
    const Case cases[] = {
        {"web", str("http://x/"), false, "http://x/", "http://x/"},
        {"site", str("HTTPS://ok.example"), false, "HTTPS://ok.example", "HTTPS://ok.example"},
        {"mail", str("mailto:a@example.org"), false, "mailto:a@example.org", "mailto:a@example.org"},
        {"share", str("smb://x"), false, "smb://x", std::nullopt},
        {"passwd", str("FILE:/etc/passwd"), false, "FILE:/etc/passwd", std::nullopt},
        {"script", str("javascript:x"), false, "javascript:x", std::nullopt},
        {"path", str("/etc/hosts"), false, "file:///etc/hosts", std::nullopt},
        {"run", str("file:///bin/sh"), true, "file:///bin/sh", std::nullopt},
        {"count", PlistValue::integer(12345), true, std::nullopt, std::nullopt},
        {"empty", str(""), true, std::nullopt, std::nullopt},
    };
    PlistValue item = dict({}), definitions = dict({});
    for (const Case& c : cases) {
        item.set(c.key, c.value);
        definitions.set(c.key, c.isAction ? action : url);
    }
    TempDir folder;
    const std::string path = folder.path() + "/report.rgx";
    rg::PlistWriteResult xml = rg::writePlistXml(
        arr({dict({{"_dataType", str(kType)}, {"_items", arr({item})}, {"_properties", definitions}})}));
    ASSERT_TRUE(xml.ok);
    std::ofstream(path, std::ios::binary) << xml.bytes;
    auto opened = newDocument();
    ASSERT_TRUE(opened);
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(opened->readFromURL(path, rg::RGDocument::kSystemReportType, error));
    const AttributedString fromFile =
        opened->attributedStringForItem(opened->reportForDataType(kType).get("_items").at(0), kType);
    const AttributedString live = renderItem(item, definitions).text;

    for (bool isFile : {false, true}) {
        const AttributedString& text = isFile ? fromFile : live;
        for (const Case& c : cases) {
            const std::optional<std::string>& target = isFile ? c.fromFile : c.live;
            const std::string value = c.value.isString() ? std::string(c.value.stringValue()) : "12345";
            // A linked action is its label alone, the colon turned into the line break.
            const std::string line = c.isAction && target ? std::string(c.key) + "\n"
                                                          : std::string(c.key) + ":\t" + value + "\n";
            const std::size_t at = find(text, line);
            ASSERT_NE(at, std::string::npos) << c.key << (isFile ? " from a file\n" : " live\n") << text.utf8();
            const std::size_t from = c.isAction ? at : at + std::strlen(c.key) + 2;
            for (std::size_t i = from; i < at + line.size(); ++i) {
                AttributeSet a = text.attributesAt(i);
                if (target)
                    EXPECT_EQ(a.link, str(*target)) << c.key << (isFile ? " from a file" : " live");
                else
                    EXPECT_TRUE(a.link.isNull() && !a.underlineStyle && !a.cursor)
                        << c.key << (isFile ? " from a file" : " live") << " at " << i - at;
            }
        }
    }
}

// Controls in names, labels and values are shown as "?", a value's own line
// feed as a space; a byte size is a size text only for a count.
TEST(RichText, ControlCharactersAndByteSizes) {
    if (!runIsolated({})) return;
    renderFirst();
    auto env = readerEnvironment();
    ScopedMeasurer measurer;
    AttributedString text = renderItem(dict({{"_name", str("Item\u009B")},
                                             {"label\x7f", str("two\nlines")},
                                             {"title", str("\x1b]0;pwned\x07")}}))
                                .text;
    EXPECT_EQ(text.utf8(), "Item?:\n\nlabel?:\ttwo lines\ntitle:\t?]0;pwned?\n\n");

    const PlistValue sizes = dict({{"size_in_bytes", dict({{"_isByteSize", str("YES")}})}});
    const std::pair<PlistValue, std::string> cases[] = {
        {PlistValue::integer(-1), "-1"},
        {str("n/a"), "n/a"},
        {str(" 2048 "), rg::FileSizeDescription(std::uint64_t{2048}, 0x4000000)},
    };
    for (const auto& [value, shown] : cases)
        EXPECT_EQ(renderItem(dict({{"size_in_bytes", value}}), sizes).text.utf8(), "size_in_bytes:\t" + shown + "\n\n")
            << value.description();
}
