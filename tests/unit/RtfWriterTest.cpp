// The RTF writer: the exact text of a few runs (escapes, \u with negative
// values and surrogate pairs, paragraph styles, a link field), and a real
// reader (headless LibreOffice) that must find every label, value and link.
#include <RGSupport/AttributedString.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

using rg::AttributedString;
using rg::AttributeSet;
using rg::Font;
using rg::ParagraphStyle;
using rg::TabStop;

namespace {

const std::string kHead =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl{\\f0\\fswiss\\fcharset0 DejaVu Sans;}}\n";

// The expected texts show Small as \fs22 and Standard as \fs26. RTF counts font sizes in half
// points, so these are 11 and 13 points.
AttributeSet font(Font::Weight weight, Font::Size size = Font::Size::Small) {
    AttributeSet a;
    a.font = Font{weight, size};
    return a;
}

// The tab stop sits at the head indent, so text after the tab starts where wrapped lines start.
// RTF measures in twips, 20 to the point, and its \fi is relative to \li: the writer has to emit
// first minus head, not first itself.
ParagraphStyle style(float first, float head, TabStop::Kind kind, bool rtl = false) {
    ParagraphStyle p;
    p.firstLineHeadIndent = first;
    p.headIndent = head;
    p.tabStops = {TabStop{kind, head}};
    if (rtl) p.direction = ParagraphStyle::Direction::RightToLeft;
    return p;
}

AttributeSet linkAttributes(rg::PlistValue target) {
    AttributeSet a;
    a.link = std::move(target);
    a.underlineStyle = 1;
    a.foregroundColor = rg::Color::blueColor();
    a.cursor = rg::Cursor::PointingHand;
    return a;
}

TEST(RtfWriterTest, RunsAreWrittenExactly) {
    struct Case {
        const char* name;
        AttributedString text;
        std::string body;  // after the font table
    };
    std::vector<Case> cases;
    // Without text there is no paragraph, so not even a \pard is written, only the brace that
    // closes the document.
    cases.push_back({"empty", AttributedString(), "}"});
    cases.push_back({"escapes, tab and line break", AttributedString("a\\b{c}\td\ne"),
                     "\\pard a\\\\b\\{c\\}\\tab d\\par\n\\pard e}"});
    cases.push_back({"characters outside ASCII", AttributedString("\u00E9\u20AC\uFFFF\U0001F600"),
                     "\\pard \\u233?\\u8364?\\u-1?\\u-10179?\\u-8704?}"});
    {
        AttributedString t("x\U0001F600", font(Font::Weight::Bold));
        // Positions count UTF-16 units: x is 0 and the emoji takes 1 and 2, so this removes only
        // its second half. The half left over is written as the replacement character U+FFFD,
        // 65533 - 65536 = -3.
        t.replaceCharacters(2, 1, "");  // leaves a lone high surrogate
        // The explicit length keeps the zero byte in the text. Both control characters come out as
        // spaces, the two before the closing brace.
        t.append(AttributedString(std::string_view("\0\r", 2)));
        cases.push_back({"a lone surrogate and control characters", t, "\\pard {\\f0\\fs22\\b x\\u-3?}  }"});
    }
    {
        AttributeSet title = font(Font::Weight::Bold, Font::Size::Standard);
        // A head indent of 8 points gives \li160 and \tx160, and a first line at 0 gives \fi-160.
        // The line break is appended without attributes, so its \par stands outside the bold
        // group.
        title.paragraphStyle = style(0, 8, TabStop::Kind::Left);
        AttributedString t("Gr\u00F6\u00DFe", title);
        t.append(AttributedString("\n"));
        cases.push_back({"bold heading", t, "\\pard\\fi-160\\li160\\tx160 {\\f0\\fs26\\b Gr\\u246?\\u223?e}\\par\n}"});
    }
    {
        AttributeSet label = font(Font::Weight::Regular);
        // 78.5 points are 1570 twips, and the first line is (40 - 78.5) * 20 = -770 from there.
        label.paragraphStyle = style(40, 78.5f, TabStop::Kind::Right, true);
        AttributeSet value = label;
        // The first paragraph holds runs of both styles but is written with the label's \fi-770: a
        // paragraph takes its settings from its first character. The value's style shows only in
        // the second paragraph, as \fi0.
        value.paragraphStyle = style(78.5f, 78.5f, TabStop::Kind::Right, true);
        AttributedString t("\u05E9\u05DD:", label);
        t.append(AttributedString("\t\u0645\u0631\u062D\u0628\u0627\nx", value));
        cases.push_back({"right-to-left paragraphs with a right tab", t,
                         "\\pard\\rtlpar\\fi-770\\li1570\\tqr\\tx1570 {\\f0\\fs22 \\u1513?\\u1501?:}"
                         "{\\f0\\fs22 \\tab \\u1605?\\u1585?\\u1581?\\u1576?\\u1575?}\\par\n"
                         "\\pard\\rtlpar\\fi0\\li1570\\tqr\\tx1570 {\\f0\\fs22 x}}"});
    }
    {
        AttributeSet centred;
        // A default paragraph style still writes its zero indents, unlike text with no paragraph
        // style, which gets a bare \pard.
        centred.paragraphStyle = ParagraphStyle{};
        centred.paragraphStyle->alignment = ParagraphStyle::Alignment::Center;
        cases.push_back({"centred", AttributedString("Report", centred), "\\pard\\qc\\fi0\\li0 Report}"});
    }
    {
        // The link begins at the second character; a quote and a backslash in
        // the target are percent-encoded, braces escaped.
        AttributedString t("\tsite one", font(Font::Weight::Regular));
        // The tab is position 0 and "site one" the eight characters after it, so the tab stays in
        // front of the field. Quotes and backslashes must not reach the target as they are,
        // because the target itself stands in quotes.
        t.addAttributes(linkAttributes(rg::PlistValue::string("https://example.com/{a}?q=\"x\\y\"&\u00E9")), 1, 8);
        AttributeSet red;
        red.foregroundColor = rg::Color::redColor();
        // Colours are numbered in order of first use: blue is 1 and red 2, after the empty entry
        // 0. In "\cf2  hot" the first space ends the control word and the second belongs to the
        // text.
        t.append(AttributedString(" hot", red));
        cases.push_back({"a link field and two colours", t,
                         "{\\colortbl;\\red0\\green0\\blue255;\\red255\\green0\\blue0;}\n"
                         "\\pard {\\f0\\fs22 \\tab }{\\field{\\*\\fldinst{HYPERLINK "
                         "\"https://example.com/\\{a\\}?q=%22x%5Cy%22&\\u233?\"}}"
                         "{\\fldrslt {\\f0\\fs22\\cf1\\ul site one}}}{\\cf2  hot}}"});
    }
    {
        // An action: the link is the value itself, here false, written as its plain text;
        // the field stops before the line break and takes the runs that share the link.
        AttributedString t("Eject", font(Font::Weight::Regular));
        t.append(AttributedString("!", font(Font::Weight::Bold)));
        t.append(AttributedString(":", font(Font::Weight::Regular)));
        // The text is now "Eject", "!" and a line break, seven characters in three runs. The link
        // set next covers them all, the line break too, so the writer itself has to close the
        // field before \par.
        t.replaceCharacters(6, 1, "\n");
        t.addAttributes(linkAttributes(rg::PlistValue::boolean(false)), 0, 7);
        cases.push_back({"an action's link", t,
                         "{\\colortbl;\\red0\\green0\\blue255;}\n"
                         "\\pard {\\field{\\*\\fldinst{HYPERLINK \"0\"}}{\\fldrslt {\\f0\\fs22\\cf1\\ul Eject}"
                         "{\\f0\\fs22\\b\\cf1\\ul !}}}\\par\n}"});
    }
    {
        AttributeSet plain;
        plain.underlineStyle = 0;
        cases.push_back({"no underline", AttributedString("u", plain), "\\pard {\\ulnone u}}"});
    }
    for (const Case& c : cases) {
        std::string rtf = rg::writeRTF(c.text);
        EXPECT_EQ(rtf, kHead + c.body) << c.name;
        // Everything outside ASCII must have been escaped. The cast is needed where char is
        // signed, since there a byte from 0x80 up would be negative and pass the comparison.
        for (char ch : rtf) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << c.name;
    }
}

// Written through a sink, the RTF is the same bytes in bounded pieces, also
// within one long paragraph; a sink that refuses a piece is never called again.
TEST(RtfWriterTest, StreamsTheSameBytesInPieces) {
    AttributedString text("{\u00E9}\n", font(Font::Weight::Bold));
    for (int i = 0; i < 40000; ++i) text.append(AttributedString("label:\tvalue \u20AC\n", font(Font::Weight::Regular)));
    // This paragraph has no line break, so a writer that handed over its text only at paragraph
    // ends would produce a piece of about 3 MB and break the limit checked below.
    text.append(AttributedString(std::string(3000000, 'x')));  // one paragraph of 3 MB
    const std::string whole = rg::writeRTF(text);
    std::string streamed;
    std::size_t pieces = 0, largest = 0;
    EXPECT_TRUE(rg::writeRTF(text, [&](std::string_view piece) {
        // Each piece is copied at once, in order, so that the joined text can be compared with the
        // string that the other overload returns.
        streamed += piece;
        ++pieces;
        largest = std::max(largest, piece.size());
        return true;
    }));
    EXPECT_EQ(streamed, whole);
    EXPECT_GT(pieces, 5u);
    EXPECT_LT(largest, std::size_t(1) << 20);

    std::size_t calls = 0;
    // Only the first call is refused; a second would be accepted. The result must therefore
    // remember the refusal, and the count shows that no further piece was offered.
    EXPECT_FALSE(rg::writeRTF(text, [&](std::string_view) { return ++calls > 1 ? true : false; }));
    EXPECT_EQ(calls, 1u);
}

// Converts RTF with headless LibreOffice in its own profile; empty when it fails.
std::string convert(const std::string& folder, const std::string& file, const std::string& filter,
                    const std::string& extension) {
    // The profile and HOME lie in the test's own folder, so neither the user's settings nor a
    // running LibreOffice gets in the way. timeout ends a conversion that hangs after 300 seconds,
    // and its non-zero status is then treated like any other failure.
    auto result = rgtest::runCommand({"timeout", "300", "env", "HOME=" + folder, "soffice",
                                      "-env:UserInstallation=file://" + folder + "/profile", "--headless",
                                      "--convert-to", filter, "--outdir", folder + "/out", folder + "/" + file});
    if (result.status != 0) return {};
    // LibreOffice keeps the base name and changes the extension, so report.rtf becomes
    // out/report.txt.
    return rgtest::readWholeFile(folder + "/out/" + file.substr(0, file.rfind('.')) + "." + extension);
}

TEST(RtfWriterTest, LibreOfficeReadsEveryLabelValueAndLink) {
    RG_REQUIRE_PEER("soffice");
    struct Line {
        std::string label, value;
        bool rtl = false;
        std::string url;  // when set, the value links to it
    };
    // The values carry what the writer has to escape: braces, a backslash, letters outside ASCII,
    // right-to-left text and a surrogate pair. The link's & must also survive the way through
    // HTML.
    const std::vector<Line> lines = {
        {"Model Name:", "Widget Pro {2024} \\ 50%"},
        {"Gr\u00F6\u00DFe:", "Stra\u00DFe wei\u00DF \u00C4rger \u00FC\u00F6"},
        {"\u05E9\u05DD:", "\u05E9\u05DC\u05D5\u05DD", true},
        {"\u0627\u0644\u0627\u0633\u0645:", "\u0645\u0631\u062D\u0628\u0627", true},
        {"Symbol:", "\U0001F600 \u20AC"},
        {"Site:", "the vendor's page", false, "https://example.com/support?id=1&lang=de"},
    };
    AttributedString text;
    text.beginEditing();
    AttributeSet heading = font(Font::Weight::Bold, Font::Size::Standard);
    text.append(AttributedString("Widgets \u00DCbersicht\n", heading));
    for (const Line& line : lines) {
        AttributeSet label = font(Font::Weight::Regular);
        label.paragraphStyle = style(40, 120, line.rtl ? TabStop::Kind::Right : TabStop::Kind::Left, line.rtl);
        text.append(AttributedString(line.label, label));
        // The value has no paragraph style of its own; it follows the label on the same line and
        // so falls under the label's indents and tab stop.
        AttributedString value("\t" + line.value + "\n", font(Font::Weight::Regular));
        // The link leaves out the leading tab and the final line break, hence a start of 1 and a
        // length two shorter. "the vendor's page" makes 19 characters with them, and the link
        // covers 17.
        if (!line.url.empty())
            value.addAttributes(linkAttributes(rg::PlistValue::string(line.url)), 1, value.length() - 2);
        text.append(value);
    }
    text.endEditing();

    rgtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    rgtest::writeWholeFile(dir.path() + "/report.rtf", rg::writeRTF(text));
    std::string plain = convert(dir.path(), "report.rtf", "txt:Text (encoded):UTF8", "txt");
    ASSERT_FALSE(plain.empty()) << "LibreOffice did not convert the RTF";
    // A text export may begin with a UTF-8 byte order mark, three bytes that are not part of the
    // report.
    if (plain.rfind("\xEF\xBB\xBF", 0) == 0) plain.erase(0, 3);
    EXPECT_NE(plain.find("Widgets \u00DCbersicht\n"), std::string::npos) << plain;
    for (const Line& line : lines)
        EXPECT_NE(plain.find(line.label + "\t" + line.value + "\n"), std::string::npos) << line.label << "\n" << plain;

    // The link keeps its target, the heading its weight, the link its colour.
    std::string html = convert(dir.path(), "report.rtf", "html", "html");
    ASSERT_FALSE(html.empty());
    // HTML writes & in an attribute as &amp;, so the target is searched for in that form.
    EXPECT_NE(html.find("href=\"https://example.com/support?id=1&amp;lang=de\""), std::string::npos) << html;
    // The heading is the only bold text in the document, so one bold tag is enough to show that
    // its weight was read.
    EXPECT_NE(html.find("<b>"), std::string::npos);
    // The link's blue, \red0\green0\blue255 in the colour table, in HTML notation.
    EXPECT_NE(html.find("#0000ff"), std::string::npos);
    EXPECT_NE(html.find("dir=\"rtl\""), std::string::npos);
}

}  // namespace
