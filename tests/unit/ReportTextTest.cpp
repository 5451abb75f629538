// Versions, identifiers and digit serials that reporters store as written
// must come back as written in every locale and every rendering.
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportText.h>

#include "FixturePackages.h"

#include <gtest/gtest.h>

namespace {

// The mark that literalText puts before a text that reads as a number: U+2060, the word joiner. It
// has no width, so a reader sees the text as it was, while its first character is no longer one
// that a number can start with.
constexpr std::string_view kJoiner = "\u2060";

TEST(ReportText, OnlyTextsThatReadAsNumbersAreMarked) {
    struct Case {
        const char* text;
        bool number;
    } cases[] = {
        {"6.1", true},        {"0012", true},    {"2.00", true},      {"2.40 GHz", true},    {"512 MB", true},
        {"-3", true},         {"6.1.0-18", false}, {"1.2.3", false},  {"F.40", false},       {"", false},
        {"0x8086", false},    {"v2", false},     {"2.40 GHzz", false}, {"\u20606.1", false}, {" 6.1", false},
    };
    // "6.1" comes back as the joiner and "6.1", which no longer reads as a number, so a second
    // call leaves it alone. "1.2.3" is no number to begin with and comes back without a mark.
    for (const auto& c : cases) {
        EXPECT_EQ(rg::readsAsNumber(c.text), c.number) << c.text;
        const std::string literal = rg::literalText(c.text);
        EXPECT_EQ(literal, c.number ? std::string(kJoiner) + c.text : std::string(c.text)) << c.text;
        EXPECT_FALSE(rg::readsAsNumber(literal)) << c.text;
        EXPECT_EQ(rg::literalText(literal), literal) << "marking twice changes nothing: " << c.text;
    }
}

TEST(ReportText, GermanRenderingKeepsLiteralTexts) {
    std::shared_ptr<rg::RGDocument> document = rg::RGDocument::create();
    ASSERT_TRUE(document);
    rgtest::ScopedEnv env({{"LANGUAGE", std::nullopt},
                           {"LC_ALL", "de_DE.UTF-8"},
                           {"LC_MESSAGES", std::nullopt},
                           {"LC_NUMERIC", std::nullopt},
                           {"LANG", std::nullopt}});
    // The unmarked forms are rewritten: that is what the mark is for.
    EXPECT_EQ(document->localizedDescriptionForObject(rg::PlistValue::string("6.1"), std::nullopt), "6,1");
    // The joiner is still there in the rendered text, so the expected value carries it too.
    for (const char* text : {"6.1", "0012", "2.00", "1234.5", "2.40 GHz"}) {
        const std::string shown =
            document->localizedDescriptionForObject(rg::PlistValue::string(rg::literalText(text)), std::nullopt);
        EXPECT_EQ(shown, std::string(kJoiner) + text) << text;
    }
}

}  // namespace
