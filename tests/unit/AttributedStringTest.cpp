// The styled-text model: runs after each kind of edit (coalescing, partial
// attribute changes, replacement, batches), clamped ranges, and the UTF-8 /
// UTF-16 boundary with invalid input and lone surrogates.
#include <RGSupport/AttributedString.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

#include <functional>
#include <string>
#include <vector>

using rg::AttributedString;
using rg::AttributeSet;
using rg::Font;

namespace {

// Only the font is set. The other attributes stay absent, which lets the cases below tell an added
// attribute from a replaced one.
AttributeSet fontSet(Font::Weight weight, Font::Size size = Font::Size::Small) {
    AttributeSet s;
    s.font = Font{weight, size};
    return s;
}

const AttributeSet kNone;
const AttributeSet kBold = fontSet(Font::Weight::Bold);
const AttributeSet kRegular = fontSet(Font::Weight::Regular);

// Holds a colour and no font, so adding it to a font set must keep the font.
AttributeSet red() {
    AttributeSet s;
    s.foregroundColor = rg::Color::redColor();
    return s;
}

// Computes the set that addAttributes should leave behind, without calling the model: a name
// present in added replaces the one in base, an absent name leaves base alone. with(kRegular,
// red()) is therefore the regular font in red. An attribute new to AttributeSet needs a line here
// before cases can use it.
AttributeSet with(AttributeSet base, const AttributeSet& added) {
    if (added.font) base.font = added.font;
    if (added.foregroundColor) base.foregroundColor = added.foregroundColor;
    if (added.paragraphStyle) base.paragraphStyle = added.paragraphStyle;
    // The link is a property list value, so its absence is a null value and not an empty optional
    // like the others.
    if (!added.link.isNull()) base.link = added.link;
    if (added.underlineStyle) base.underlineStyle = added.underlineStyle;
    return base;
}

// A run is described by its text instead of by numbers; checkRuns derives location and length from
// it.
struct ExpectedRun {
    std::string text;
    AttributeSet attributes;
};

// The build step is a function so that the edits run inside the loop, under the trace that names
// the case, and not while the table is being filled.
struct Case {
    const char* name;
    std::function<AttributedString()> build;
    std::string text;
    std::vector<ExpectedRun> runs;
};

AttributedString make(std::string_view text, const AttributeSet& set = {}) { return AttributedString(text, set); }

AttributedString concat(std::initializer_list<AttributedString> parts) {
    AttributedString out;
    for (const auto& p : parts) out.append(p);
    return out;
}

// Compares a string with its expected text and runs. The counter named at adds up the lengths of
// the expected pieces, so a gap or an overlap between runs shows as a wrong location. The ASSERT
// on the number of runs protects the indexing below; it leaves only this helper, and the calling
// test goes on with its next case.
void checkRuns(const AttributedString& s, const std::string& text, const std::vector<ExpectedRun>& expected) {
    EXPECT_EQ(s.utf8(), text);
    auto runs = s.runs();
    ASSERT_EQ(runs.size(), expected.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // The piece is converted by the model itself because runs count UTF-16 units, while
        // std::string counts bytes.
        AttributedString piece(expected[i].text);
        SCOPED_TRACE("run " + std::to_string(i) + " '" + expected[i].text + "'");
        EXPECT_EQ(runs[i].location, at);
        EXPECT_EQ(runs[i].length, piece.length());
        EXPECT_TRUE(runs[i].attributes == expected[i].attributes);
        at += piece.length();
    }
    // The runs together must reach the end of the text; a tail without a run would fail here.
    EXPECT_EQ(at, s.length());
    // Runs are maximal: no two neighbours are equal, and none is empty.
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_FALSE(runs[i].attributes == runs[i + 1].attributes);
    for (const auto& r : runs) EXPECT_GT(r.length, 0u);
}

TEST(AttributedStringTest, OperationsGiveTheseRuns) {
    // Used by the last case, which captures it by value and builds an equal set of its own to
    // compare with it.
    AttributeSet link;
    link.link = rg::PlistValue::string("https://example.com/");
    link.underlineStyle = 1;
    const std::vector<Case> cases = {
        {"empty", [] { return AttributedString(); }, "", {}},
        {"empty text with a set has no run", [] { return make("", kBold); }, "", {}},
        {"one set", [] { return make("Title", kBold); }, "Title", {{"Title", kBold}}},
        {"no set is one empty run", [] { return make("\n"); }, "\n", {{"\n", kNone}}},
        {"append keeps attributes", [] { return concat({make("A", kBold), make("\n"), make("b:\t", kRegular)}); },
         "A\nb:\t", {{"A", kBold}, {"\n", kNone}, {"b:\t", kRegular}}},
        {"equal neighbours merge", [] { return concat({make("ab", kRegular), make("cd", kRegular), make("e")}); },
         "abcde", {{"abcd", kRegular}, {"e", kNone}}},
        {"add over the middle splits",
         [] {
             // Location 2 with length 2 is "cd", so one run of six characters becomes three runs
             // of two.
             auto s = make("abcdef", kRegular);
             s.addAttributes(red(), 2, 2);
             return s;
         },
         "abcdef", {{"ab", kRegular}, {"cd", with(kRegular, red())}, {"ef", kRegular}}},
        {"add sets only the given names",
         [] {
             auto s = concat({make("ab", kBold), make("cd", kRegular)});
             s.addAttributes(red(), 0, 4);
             return s;
         },
         "abcd", {{"ab", with(kBold, red())}, {"cd", with(kRegular, red())}}},
        {"add that makes neighbours equal merges them",
         [] {
             // Bold over "cd" makes it equal to both neighbours, so the merge has to work on the
             // left and on the right: three runs become one.
             auto s = concat({make("ab", kBold), make("cd", kRegular), make("ef", kBold)});
             s.addAttributes(kBold, 2, 2);
             return s;
         },
         "abcdef", {{"abcdef", kBold}}},
        {"add replaces a present name",
         [] {
             auto s = make("abc", kBold);
             s.addAttributes(kRegular, 0, 3);
             return s;
         },
         "abc", {{"abc", kRegular}}},
        {"add beyond the end is clamped",
         [] {
             // Starting at 1, a length of 1000 is cut to the two characters "bc". The second call
             // starts past the end, so its bold font must appear nowhere.
             auto s = make("abc", kRegular);
             s.addAttributes(red(), 1, 1000);
             s.addAttributes(kBold, 99, 5);
             return s;
         },
         "abc", {{"a", kRegular}, {"bc", with(kRegular, red())}}},
        {"add of an empty set or range changes nothing",
         [] {
             auto s = make("abc", kRegular);
             s.addAttributes(AttributeSet{}, 0, 3);
             s.addAttributes(kBold, 1, 0);
             return s;
         },
         "abc", {{"abc", kRegular}}},
        {"replacing the last character keeps its set",
         [] {
             auto s = concat({make("ab", kRegular), make("cd", kBold)});
             s.replaceCharacters(3, 1, "\n");
             return s;
         },
         "abc\n", {{"ab", kRegular}, {"c\n", kBold}}},
        {"replacement takes the first replaced character's set",
         [] {
             // Four characters from location 1 are "b", "cd" and "e", which touch all three runs.
             // The new text takes the regular font of "b" and so joins the "a" before it; "f"
             // keeps its red.
             auto s = concat({make("ab", kRegular), make("cd", kBold), make("ef", red())});
             s.replaceCharacters(1, 4, "XYZ");
             return s;
         },
         "aXYZf", {{"aXYZ", kRegular}, {"f", red()}}},
        {"replacement in the middle of a run",
         [] {
             // The locations follow the text as it changes: deleting "bc" from "abcde" leaves
             // "ade", and only then is the bold "e" at location 2.
             auto s = concat({make("abcd", kRegular), make("e", kBold)});
             s.replaceCharacters(1, 2, "");
             s.replaceCharacters(2, 1, "XY");  // the bold "e"
             return s;
         },
         "adXY", {{"ad", kRegular}, {"XY", kBold}}},
        {"deletion merges what was apart",
         [] {
             // With the bold "cd" gone, two regular runs touch and must become one run of four
             // characters.
             auto s = concat({make("ab", kRegular), make("cd", kBold), make("ef", kRegular)});
             s.replaceCharacters(2, 2, "");
             return s;
         },
         "abef", {{"abef", kRegular}}},
        {"insertion takes the set before it",
         [] {
             // Location 2 lies between the regular "b" and the bold "c", and the "+" must go with
             // the "b". The text is then five characters long, so 99 becomes 5 and the "!" takes
             // the bold font of the "d".
             auto s = concat({make("ab", kRegular), make("cd", kBold)});
             s.replaceCharacters(2, 0, "+");
             s.replaceCharacters(99, 0, "!");  // at the end, clamped
             return s;
         },
         "ab+cd!", {{"ab+", kRegular}, {"cd!", kBold}}},
        {"insertion at the start takes the first character's set",
         [] {
             // No character stands before location 0, so the set comes from the one that follows.
             auto s = concat({make("ab", kBold), make("c")});
             s.replaceCharacters(0, 0, ">");
             return s;
         },
         ">abc", {{">ab", kBold}, {"c", kNone}}},
        {"replacing everything by nothing empties it",
         [] {
             // Once the text is empty no set is remembered: the "x" inserted afterwards has no
             // attributes, although the deleted text was bold.
             auto s = make("abc", kBold);
             s.replaceCharacters(0, 3, "");
             s.replaceCharacters(0, 0, "x");
             return s;
         },
         "x", {{"x", kNone}}},
        {"a batch merges at its end",
         [] {
             // Mixes append, addAttributes and replaceCharacters between beginEditing and
             // endEditing. Five times "ab" fills locations 0 to 9, so the newline is at 10 and is
             // replaced by itself. After the end there must be two runs, not one for each append.
             AttributedString s;
             s.beginEditing();
             for (int i = 0; i < 5; ++i) s.append(make("ab", kRegular));
             s.addAttributes(kRegular, 0, 10);
             s.append(make("\n"));
             s.replaceCharacters(10, 1, "\n");
             s.endEditing();
             return s;
         },
         "ababababab\n", {{"ababababab", kRegular}, {"\n", kNone}}},
        {"a string inside a batch appends merged",
         [] {
             // The inner string is appended, and also copied, while its batch is still open. The
             // outer string grows from "x" to "xab" and then, with the copy "abc", to "xababc".
             // All parts are bold, so a run left unmerged in inner or in its copy would show up as
             // a second run.
             AttributedString inner;
             inner.beginEditing();
             inner.append(make("a", kBold));
             inner.append(make("b", kBold));
             AttributedString outer = make("x", kBold);
             outer.append(inner);
             AttributedString copy = inner;
             copy.append(make("c", kBold));
             inner.endEditing();
             outer.append(copy);
             return outer;
         },
         "xababc", {{"xababc", kBold}}},
        {"sets compare by value, links included",
         [link] {
             // The two ranges cover locations 1 to 3 and 4 to 7 and touch each other. They become
             // the single run "o there" only if two link values made separately compare equal by
             // content. The regular font has to survive both calls.
             auto s = make("go there", kRegular);
             AttributeSet again;  // made apart from link, equal to it
             again.link = rg::PlistValue::string("https://example.com/");
             again.underlineStyle = 1;
             s.addAttributes(link, 1, 3);
             s.addAttributes(again, 4, 4);
             return s;
         },
         "go there", {{"g", kRegular}, {"o there", with(kRegular, link)}}},
    };
    // Each case runs even if an earlier one failed, since checkRuns returns here after a failed
    // ASSERT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checkRuns(c.build(), c.text, c.runs);
    }
}

TEST(AttributedStringTest, AttributesAtReadsOneCharacter) {
    // Both sets carry an equal link and differ only in the underline. Adding linkOnly over all
    // four characters must not remove the underline from the first two, because an absent name is
    // left alone. The result is one run equal to underlined and one equal to linkOnly.
    AttributeSet underlined;
    underlined.link = rg::PlistValue::string("u");
    underlined.underlineStyle = 1;
    AttributeSet linkOnly;
    linkOnly.link = rg::PlistValue::string("u");
    auto s = make("abcd");
    s.addAttributes(underlined, 0, 2);
    s.addAttributes(linkOnly, 0, 4);
    auto runs = s.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0].attributes == underlined);
    EXPECT_TRUE(runs[1].attributes == linkOnly);
    EXPECT_TRUE(s.attributesAt(3) == linkOnly);
    EXPECT_TRUE(s.attributesAt(4) == AttributeSet{});  // past the end: no set
}

TEST(AttributedStringTest, TextCrossesUtf8AndUtf16) {
    // German, Hebrew and an astral character: length counts UTF-16 code units.
    AttributedString s("Größe \u05E9\u05DC\u05D5\u05DD \U0001F600");
    // Six units for the German word and its space, five for four Hebrew letters and a space, and
    // two for the astral character. Its surrogate pair therefore sits at units 11 and 12.
    EXPECT_EQ(s.length(), 6u + 5u + 2u);
    EXPECT_EQ(s.utf16()[11], 0xD83D);
    EXPECT_EQ(s.utf16()[12], 0xDE00);
    EXPECT_EQ(s.utf8(), "Größe \u05E9\u05DC\u05D5\u05DD \U0001F600");

    // Invalid UTF-8 becomes U+FFFD: a stray continuation byte, a truncated
    // sequence, an overlong form and an encoded surrogate.
    AttributedString bad(std::string_view("a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80", 12));
    // Each invalid byte gives one replacement character: one, two, two and three of them after the
    // four letters. The input literal is split because the letters b, c and d are hex digits and
    // would otherwise be read as part of the escape before them.
    EXPECT_EQ(bad.utf8(), "a\uFFFD" "b\uFFFD\uFFFD" "c\uFFFD\uFFFD" "d\uFFFD\uFFFD\uFFFD");

    // Cutting a surrogate pair in half leaves a lone surrogate, written as U+FFFD.
    AttributedString cut("x\U0001F600");
    // The "x" is unit 0 and the pair takes units 1 and 2. Replacing unit 2 removes the low half
    // only, so the length stays 3.
    cut.replaceCharacters(2, 1, "y");
    EXPECT_EQ(cut.length(), 3u);
    EXPECT_EQ(cut.utf8(), "x\uFFFDy");
}

TEST(AttributedStringTest, CopiesAndMovesAreIndependent) {
    AttributedString a("abc", kBold);
    // The edit goes to the copy; the original must still be plain bold, which fails if the two
    // share changeable state.
    AttributedString b = a;
    b.addAttributes(red(), 0, 1);
    EXPECT_TRUE(a.attributesAt(0) == kBold);
    AttributedString c = std::move(b);
    EXPECT_EQ(c.runs().size(), 2u);
    EXPECT_EQ(b.length(), 0u);  // NOLINT(bugprone-use-after-move): moved-from strings are empty and usable
    b.append(a);
    EXPECT_EQ(b.utf8(), "abc");
    a = c;
    // Appending a string to itself has to read the source while the target grows. The red "a" and
    // the plain "bc" come twice, and the neighbours differ at the seam, so two runs become four
    // with no merge.
    a.append(a);
    EXPECT_EQ(a.utf8(), "abcabc");
    EXPECT_EQ(a.runs().size(), 4u);
}

}  // namespace

namespace {

// Widths with Pango and the DejaVu fonts: only relations, no exact figures.
TEST(TextMeasurerTest, PangoWidthsFollowTextAndFont) {
    // Passing null brings back the default measurer, so this test does not depend on one installed
    // by another test.
    rg::setTextMeasurer(nullptr);
    rg::TextMeasurer& m = rg::textMeasurer();
    const AttributedString shortText("Serial Number:", kRegular);
    const AttributedString longText("Serial Number (system):", kRegular);
    const AttributedString boldText("Serial Number:", kBold);
    // The only string here at Standard size; fontSet uses Small by default, so the comparison
    // below is between sizes of the same text and weight.
    const AttributedString bigText("Serial Number:", fontSet(Font::Weight::Regular, Font::Size::Standard));
    double w = m.width(shortText);
    EXPECT_GT(w, 40.0);  // 14 characters at 11 points
    EXPECT_LT(w, 150.0);
    EXPECT_GT(m.width(longText), w);
    EXPECT_GT(m.width(boldText), w);
    EXPECT_GT(m.width(bigText), w);
    // An exact comparison of doubles is meant: asking again for the same string must give the
    // identical value, not a close one.
    EXPECT_EQ(m.width(shortText), w);  // from the cache, the same
    EXPECT_EQ(m.width(AttributedString()), 0.0);

    // Runs in different fonts: between all regular and all bold.
    AttributedString mixed("Serial ", kBold);
    // Both halves together hold the same text as shortText and boldText, so only the fonts can
    // move the width. Measuring with the first run's font alone would give the all-bold width and
    // fail the upper bound.
    mixed.append(AttributedString("Number:", kRegular));
    EXPECT_GT(m.width(mixed), w);
    EXPECT_LT(m.width(mixed), m.width(boldText));

    // German, right-to-left and astral text, a NUL and a lone surrogate measure without trouble.
    AttributedString other("Größe \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 \U0001F600", kRegular);
    // The length is given explicitly because a plain literal would end at the NUL.
    other.append(AttributedString(std::string_view("\0x", 2), kRegular));
    other.append(AttributedString("\xF0\x9F\x98\x80", kRegular));
    // The last character takes two UTF-16 units. Removing the final unit leaves its high surrogate
    // alone at the end of the text.
    other.replaceCharacters(other.length() - 1, 1, "");
    EXPECT_GT(m.width(other), 0.0);

    // The widths came from Pango's module, not from the estimate used without it.
    Dl_info info{};
    // dladdr names the loaded object that contains textMeasurer; the module is looked for in the
    // rgsupport folder beside that object. It returns 0 on failure, and then dli_fname could not
    // be used.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&rg::textMeasurer), &info), 0);
    const std::string module =
        std::filesystem::path(info.dli_fname).parent_path().string() + "/rgsupport/rgsupport-pango.so";
    // RTLD_NOLOAD never loads the module, it only returns a handle if the module is already in the
    // process. A handle therefore proves that the module was loaded before this check. It also
    // adds a reference, which dlclose gives back.
    void* loaded = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(loaded, nullptr) << module;
    if (loaded) dlclose(loaded);
}

TEST(TextMeasurerTest, AnInstalledMeasurerReplacesPango) {
    // Gives 10 per UTF-16 unit and ignores the font, so "abc" measures exactly 30.
    struct Fixed : rg::TextMeasurer {
        double width(const AttributedString& t) override { return 10.0 * static_cast<double>(t.length()); }
    };
    rg::setTextMeasurer(std::make_shared<Fixed>());
    EXPECT_EQ(rg::textMeasurer().width(AttributedString("abc", kBold)), 30.0);
    // Removes the fixed measurer again, both for the comparison that follows and for tests that
    // run later in the same process.
    rg::setTextMeasurer(nullptr);
    double pango = rg::textMeasurer().width(AttributedString("abc", kBold));
    EXPECT_GT(pango, 0.0);
    // A width of 30 would mean that the fixed measurer still answers.
    EXPECT_NE(pango, 30.0);
}

}  // namespace
