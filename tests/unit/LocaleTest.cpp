// The reader's locale through ICU: numbers and units in en_US, de_DE and
// fr_FR (no system locale needed), which environment variable decides,
// short dates in the process's time zone, the size texts of
// FileSizeDescription, and the layout direction hook.
#include <RGSupport/FileSizeDescription.h>
#include <RGSupport/LayoutDirection.h>
#include <RGSupport/RGDocument.h>

#include "FixturePackages.h"
#include "ReporterRun.h"

#include <gtest/gtest.h>
#include <unicode/numberformatter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using rg::PlistValue;

namespace {

// ICU writes French groups with a narrow no-break space, and en_US times
// with one before "PM".
const std::string kNarrowNoBreakSpace = "\u202F";
const std::string kNoBreakSpace = "\u00A0";

// Every variable that picks a locale, with only the given ones set.
struct LocaleVariables {
    std::optional<std::string> lcAll, lcNumeric, lcTime, lcMessages, lang, tz;
};

class LocaleEnvironment {
public:
    explicit LocaleEnvironment(const LocaleVariables& v)
        : env_({{"LANGUAGE", std::nullopt},
                {"LC_ALL", v.lcAll},
                {"LC_NUMERIC", v.lcNumeric},
                {"LC_TIME", v.lcTime},
                {"LC_MESSAGES", v.lcMessages},
                {"LANG", v.lang},
                {"TZ", v.tz ? v.tz : std::optional<std::string>("UTC")}}) {}

private:
    rgtest::ScopedEnv env_;
};

std::shared_ptr<rg::RGDocument> document() {
    static std::shared_ptr<rg::RGDocument> shared = rg::RGDocument::create();
    return shared;
}

// No data type: only the library's table and the number rule apply.
std::string localized(const std::string& key) { return document()->localizedStringForKey(key, std::nullopt); }

// 2024-06-15T14:30:00Z in seconds since 2001.
constexpr double kJune15 = 740154600.0;

}  // namespace

TEST(Locale, NumbersWithUnitsInTheReadersLocale) {
    ASSERT_TRUE(document()->frameworkBundle()) << "the library's package is missing from the build tree";
    const std::string thirty = "123456789012345678901234567890";
    struct Case {
        const char* locale;
        std::string key, expected;
    };
    const Case cases[] = {
        {"en_US", "2.40 GHz", "2.40 GHz"},
        {"de_DE", "2.40 GHz", "2,40 GHz"},
        {"de_DE", "1234.5 MB", "1.234,5 MB"},
        {"en_US", "1234.5 MB", "1,234.5 MB"},
        {"fr_FR", "1234.5 MB", "1" + kNarrowNoBreakSpace + "234,5 Mo"},  // the French table names the unit
        {"de_DE", "1024", "1024"},  // an integer is not grouped
        {"de_DE", "0012", "12"},
        {"en_US", "2.5 GHz", "2.5 GHz"},
        {"en_US", "2.50 GHz", "2.50 GHz"},
        {"de_DE", "10.6 bytes", "10,6 Byte"},
        {"fr_FR", "10.6 bytes", "10,6 octets"},
        {"en_US", "512 MB", "512 MB"},
        {"fr_FR", "512 MB", "512 Mo"},
        {"fr_FR", "3 KHz", "3 kHz"},
        {"en_US", "1 XB", "1 XB"},
        {"de_DE", "-1234.50 MB", "-1.234,50 MB"},
        {"en_US", "-5", "-5"},
        {"en_US", "-0012.0", "-12.0"},
        // Digits beyond a double's precision are all kept.
        {"en_US", thirty, thirty},
        {"de_DE", thirty + " bytes", thirty + " Byte"},
        {"en_US", thirty + ".25", "123,456,789,012,345,678,901,234,567,890.25"},
        // Not numbers in the "en_US" convention: unchanged.
        {"de_DE", "1.2.3", "1.2.3"},
        {"de_DE", "abc MB", "abc MB"},
        {"de_DE", "1,234 MB", "1,234 MB"},
        {"de_DE", "1e5", "1e5"},
        {"de_DE", "+5", "+5"},
        {"de_DE", " 5", " 5"},
        {"de_DE", "5.", "5."},
        {"de_DE", ".5", ".5"},
        {"de_DE", "-", "-"},
        {"de_DE", " MB", " MB"},
        {"de_DE", "5 MB ", "5 MB "},
        {"de_DE", "5  MB", "5  MB"},
        {"de_DE", "", ""},
        // Only the first unit that the key ends with is split off.
        {"de_DE", "2 GB MB", "2 GB MB"},
    };
    for (const Case& c : cases) {
        LocaleEnvironment env({.lcAll = c.locale});
        EXPECT_EQ(localized(c.key), c.expected) << c.locale << " '" << c.key << "'";
    }
}

// What ICU itself writes for a number text of the rule: as many fraction
// digits as the text has, grouped only when it has a fraction.
std::string icuWrites(const char* locale, const std::string& text) {
    namespace number = icu::number;
    const std::size_t point = text.find('.');
    const int fraction = point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString written = number::NumberFormatter::withLocale(icu::Locale(locale))
                                     .precision(number::Precision::fixedFraction(fraction))
                                     .roundingMode(UNUM_ROUND_HALFUP)
                                     .grouping(fraction > 0 ? UNUM_GROUPING_AUTO : UNUM_GROUPING_OFF)
                                     .formatDecimal(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                                                    status)
                                     .toString(status);
    std::string utf8;
    if (U_SUCCESS(status)) written.toUTF8String(utf8);
    return utf8;
}

// Numbers are written without ICU where the locale's symbols give the same
// text: locales with other digits, other group sizes, a minimum grouping of
// two or marks around the minus sign must still come out exactly as ICU has them.
TEST(Locale, NumbersAsIcuWritesThemInEveryKindOfLocale) {
    const std::string thirty = "123456789012345678901234567890";
    // The locales from en_US to de_CH the library writes from symbols it knows, without ICU;
    // the rest from ICU's symbols or by ICU.
    const char* const locales[] = {
        "en_US", "en_GB", "en_AU", "en_CA", "en_IE", "en_NZ", "en",    "ja",    "ja_JP", "zh",    "zh_CN",
        "zh_TW", "ko",    "ko_KR", "es_MX", "de",    "de_DE", "it",    "it_IT", "nl",    "nl_NL", "pt",
        "pt_BR", "da",    "da_DK", "tr",    "tr_TR", "el",    "el_GR", "es",    "es_ES", "ru",    "ru_RU",
        "cs",    "cs_CZ", "uk",    "uk_UA", "hu",    "hu_HU", "de_AT", "fr_CA", "en_ZA", "pl",    "pl_PL",
        "pt_PT", "fr",    "fr_FR", "sv",    "sv_SE", "fi",    "fi_FI", "nb",    "nb_NO", "de_CH", "en_US_POSIX",
        "hi_IN", "ar_EG", "fa_IR", "bn_BD", "he_IL", "en_IN", "ro_RO", "sk_SK"};
    const std::string numbers[] = {"0",       "-0",       "0.0",       "-0.00",      "7",
                                   "-7",      "0012",     "-0012.0",   "999",        "1234",
                                   "-1234",   "12345",    "123456",    "1234567",    "1234.5",
                                   "-1234.5", "12345.25", "0.125",     "-0.5",       "1234567.890",
                                   thirty,    "-" + thirty, thirty + ".25", "00000000001234.5"};
    for (const char* locale : locales) {
        LocaleEnvironment env({.lcAll = locale});
        for (const std::string& text : numbers) {
            const std::string expected = icuWrites(locale, text);
            ASSERT_FALSE(expected.empty()) << locale << " " << text;
            EXPECT_EQ(localized(text), expected) << locale << " '" << text << "'";
        }
    }
}

// The size texts' numbers: binary multiples show a fraction digit only when it is not zero,
// decimal ones always two, byte counts are grouped; in the locales whose symbols the library
// knows as in the others, as ICU writes them.
TEST(Locale, SizeTextNumbersAsIcuWritesThem) {
    using rg::kFileSizeBinary, rg::kFileSizeByteCount, rg::kFileSizeVolume;
    struct Case {
        std::uint64_t count;
        std::uint32_t options;
        const char* number;  // the plain decimal that the size text writes
        int minFraction, maxFraction;
    };
    const Case cases[] = {
        {1536, kFileSizeBinary, "1.5", 0, 1},
        {2048, kFileSizeBinary, "2.0", 0, 1},
        {1024 * 1023 + 512, kFileSizeBinary, "1023.5", 0, 1},
        {5ull << 40, kFileSizeBinary, "5.0", 0, 1},
        {1500, kFileSizeVolume, "1.50", 2, 2},
        {999990, kFileSizeVolume, "999.99", 2, 2},
        {1234567, kFileSizeByteCount, "1.23", 2, 2},
    };
    auto icuWritesStyle = [](const char* locale, const char* text, int minFraction, int maxFraction) {
        namespace number = icu::number;
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString written = number::NumberFormatter::withLocale(icu::Locale(locale))
                                         .precision(number::Precision::minMaxFraction(minFraction, maxFraction))
                                         .roundingMode(UNUM_ROUND_HALFUP)
                                         .formatDecimal(text, status)
                                         .toString(status);
        std::string utf8;
        if (U_SUCCESS(status)) written.toUTF8String(utf8);
        return utf8;
    };
    for (const char* locale : {"en_US", "en_GB", "en", "ja", "de", "pt_BR", "fr_FR", "es_ES", "it_IT", "nl_NL",
                               "ru_RU", "pl_PL", "pt_PT", "sv_SE", "de_CH", "en_US_POSIX", "hi_IN", "ar_EG"}) {
        LocaleEnvironment env({.lcAll = locale});
        for (const Case& c : cases) {
            const std::string text = rg::FileSizeDescription(c.count, c.options);
            const std::string number = icuWritesStyle(locale, c.number, c.minFraction, c.maxFraction);
            ASSERT_FALSE(number.empty()) << locale << " " << c.number;
            EXPECT_EQ(text.substr(0, text.find(' ')), number) << locale << " " << c.count << ": " << text;
            if (c.options == kFileSizeByteCount) {
                EXPECT_NE(text.find("(" + icuWritesStyle(locale, "1234567", 0, 0) + " "), std::string::npos)
                    << locale << ": " << text;
            }
        }
    }
}

// ICU is loaded on first use: a gathering run that writes XML maps none of its libraries in the
// tool or in any process it makes (the dynamic loader's log names every library it loads), in
// the locales whose numbers and language names the library knows; a plain-text report, which
// writes its date with ICU, does map them.
TEST(Locale, GatheringAndWritingXmlNeverLoadsIcu) {
    struct Case {
        std::vector<std::string> arguments;
        const char* locale;
        bool loadsIcu;
    };
    const Case cases[] = {
        {{"-xml"}, nullptr, false},       {{"-xml"}, "C.UTF-8", false},     {{"-xml"}, "en_US.UTF-8", false},
        {{"-xml"}, "de_DE.UTF-8", false}, {{"-xml"}, "fr_FR.UTF-8", false}, {{"-xml"}, "ja_JP.UTF-8", false},
        {{"-xml"}, "sv_SE.UTF-8", false}, {{}, "en_US.UTF-8", true},
    };
    for (const Case& c : cases) {
        rgtest::TempDir logs;
        rgtest::CapturedRun run = rgtest::runReportTool(
            c.arguments, {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", logs.path() + "/loader"},
                          {"LC_ALL", c.locale ? std::optional<std::string>(c.locale) : std::nullopt},
                          {"LANG", std::nullopt}, {"LANGUAGE", c.locale ? "fr:de" : std::optional<std::string>()}});
        ASSERT_EQ(run.status, 0) << (c.locale ? c.locale : "unset") << "\n" << run.err;
        std::string loaded;
        for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
            std::ifstream file(entry.path());
            std::stringstream text;
            text << file.rdbuf();
            loaded += text.str();
        }
        ASSERT_NE(loaded.find("librgsupport"), std::string::npos) << "no loader log";
        EXPECT_EQ(loaded.find("libicu") != std::string::npos, c.loadsIcu)
            << (c.arguments.empty() ? "text" : c.arguments[0]) << " in " << (c.locale ? c.locale : "no locale");
    }
}

// The summaries trim tabs and space separators (general category Zs) from both ends, by a
// table of their own: every code point up to U+3100 and the last ones, as ICU classes them,
// and ill-formed bytes at an end, which stop the trimming.
TEST(Locale, SpaceSeparatorsAsIcuClassesThem) {
    auto utf8 = [](UChar32 c) {
        std::string out;
        icu::UnicodeString(c).toUTF8String(out);
        return out;
    };
    const rg::PlistValue noTable;
    auto trimmed = [&](const std::string& text) {
        return rg::RGDocument::_descriptionForObject(rg::PlistValue::string(text), noTable);
    };
    std::vector<UChar32> points;
    for (UChar32 c = 1; c <= 0x3100; ++c)
        if (c < 0xD800 || c > 0xDFFF) points.push_back(c);
    for (UChar32 c : {0xFEFF, 0x10FFFD, 0x10FFFF}) points.push_back(c);
    for (UChar32 c : points) {
        const std::string space = utf8(c);
        const bool trims = c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
        ASSERT_EQ(trimmed(space + "x" + space + space), trims ? "x" : space + "x" + space + space) << std::hex << c;
    }
    EXPECT_EQ(trimmed("\xE3\x80 x \xA0"), "\xE3\x80 x \xA0");  // a cut U+3000, a lone continuation byte
    EXPECT_EQ(trimmed("\xE3\x80\x80x\xC2\xA0"), "x");
}

TEST(Locale, TheFirstVariableSetDecidesEachCategory) {
    struct Case {
        LocaleVariables variables;
        std::string expected;  // of '1234.5 MB': the number from the numeric locale, the unit from the messages'
    };
    const Case cases[] = {
        {{.lcNumeric = "de_DE.UTF-8", .lang = "fr_FR.UTF-8"}, "1.234,5 Mo"},
        {{.lcAll = "de_DE", .lcNumeric = "fr_FR", .lang = "fr_FR"}, "1.234,5 MB"},
        {{.lang = "de_DE.UTF-8@euro"}, "1.234,5 MB"},
        {{.lcNumeric = "C", .lang = "de_DE"}, "1234.5 MB"},  // C wins over LANG: plain digits
        {{.lcAll = "POSIX"}, "1234.5 MB"},
        {{}, "1234.5 MB"},
        {{.lcAll = "no locale at all!"}, "1234.5 MB"},
        {{.lcTime = "de_DE", .lang = "en_US"}, "1,234.5 MB"},  // LC_TIME is no numeric setting
    };
    for (const Case& c : cases) {
        LocaleEnvironment env(c.variables);
        EXPECT_EQ(localized("1234.5 MB"), c.expected) << c.variables.lcAll.value_or("-") << " / "
                                                      << c.variables.lcNumeric.value_or("-") << " / "
                                                      << c.variables.lang.value_or("-");
    }
}

TEST(Locale, DatesInShortStylesAndTheProcessTimeZone) {
    const PlistValue date = PlistValue::date(kJune15);
    struct Case {
        LocaleVariables variables;
        std::string expected;
    };
    const Case cases[] = {
        {{.lcAll = "en_US"}, "6/15/24, 2:30" + kNarrowNoBreakSpace + "PM"},
        {{.lcAll = "de_DE"}, "15.06.24, 14:30"},
        {{.lcAll = "fr_FR"}, "15/06/2024 14:30"},
        {{.lcAll = "de_DE", .tz = "Europe/Berlin"}, "15.06.24, 16:30"},
        {{.lcAll = "en_US", .tz = "America/New_York"}, "6/15/24, 10:30" + kNarrowNoBreakSpace + "AM"},
        {{.lcNumeric = "de_DE", .lcTime = "fr_FR"}, "15/06/2024 14:30"},
    };
    for (const Case& c : cases) {
        LocaleEnvironment env(c.variables);
        EXPECT_EQ(document()->localizedDescriptionForObject(date, std::nullopt), c.expected)
            << c.variables.lcAll.value_or("-") << " " << c.variables.tz.value_or("UTC");
    }
}

TEST(Locale, FileSizeDescriptionStyles) {
    using rg::FileSizeDescription;
    using rg::kFileSizeBinary, rg::kFileSizeByteCount, rg::kFileSizeVolume;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::int64_t count;
        std::uint32_t options;
        const char* english;
        const char* german;
    };
    const Case signedCases[] = {
        // Binary multiples: at most one fraction digit.
        {0, kFileSizeBinary, "0 bytes", "0 Byte"},
        {1, kFileSizeBinary, "1 byte", "1 Byte"},
        {1023, kFileSizeBinary, "1,023 bytes", "1.023 Byte"},
        {1024, kFileSizeBinary, "1 KB", "1 KB"},
        {1536, kFileSizeBinary, "1.5 KB", "1,5 KB"},
        {1048575, kFileSizeBinary, "1 MB", "1 MB"},  // 1023.999 KB rounds into the next unit
        {1048576, kFileSizeBinary, "1 MB", "1 MB"},
        {1024 * 1023 + 921, kFileSizeBinary, "1,023.9 KB", "1.023,9 KB"},
        {-1536, kFileSizeBinary, "-1.5 KB", "-1,5 KB"},
        {kMax, kFileSizeBinary, "8 XB", "8 XB"},
        {kMin, kFileSizeBinary, "-8 XB", "-8 XB"},
        // Volume style: decimal multiples, two fraction digits.
        {0, kFileSizeVolume, "0 bytes", "0 Byte"},
        {999, kFileSizeVolume, "999 bytes", "999 Byte"},
        {1000, kFileSizeVolume, "1.00 KB", "1,00 KB"},
        {1023, kFileSizeVolume, "1.02 KB", "1,02 KB"},
        {1024, kFileSizeVolume, "1.02 KB", "1,02 KB"},
        {999994, kFileSizeVolume, "999.99 KB", "999,99 KB"},
        {999995, kFileSizeVolume, "1.00 MB", "1,00 MB"},
        {500107862016, kFileSizeVolume, "500.11 GB", "500,11 GB"},
        {-1500, kFileSizeVolume, "-1.50 KB", "-1,50 KB"},
        {kMax, kFileSizeVolume, "9.22 XB", "9,22 XB"},
        {1000, 0, "1.00 KB", "1,00 KB"},  // no known option word: the volume style
        // Byte counts of a signed value keep the sign, too.
        {-1000, kFileSizeByteCount, "-1.00 KB (-1,000 bytes)", "-1,00 KB (-1.000 Byte)"},
    };
    const struct {
        std::uint64_t count;
        const char* english;
        const char* german;
    } unsignedCases[] = {
        {0, "0 bytes", "0 Byte"},
        {999, "999 bytes", "999 Byte"},
        {1000, "1.00 KB (1,000 bytes)", "1,00 KB (1.000 Byte)"},
        {1024, "1.02 KB (1,024 bytes)", "1,02 KB (1.024 Byte)"},
        {1048576, "1.05 MB (1,048,576 bytes)", "1,05 MB (1.048.576 Byte)"},
        {1234567890, "1.23 GB (1,234,567,890 bytes)", "1,23 GB (1.234.567.890 Byte)"},
        {kUMax, "18.45 XB (18,446,744,073,709,551,615 bytes)", "18,45 XB (18.446.744.073.709.551.615 Byte)"},
    };
    for (const char* locale : {"en_US", "de_DE"}) {
        LocaleEnvironment env({.lcAll = locale});
        bool english = std::string(locale) == "en_US";
        for (const Case& c : signedCases)
            EXPECT_EQ(FileSizeDescription(c.count, c.options), english ? c.english : c.german)
                << locale << " " << c.count << " options " << std::hex << c.options;
        for (const auto& c : unsignedCases)
            EXPECT_EQ(FileSizeDescription(c.count, kFileSizeByteCount), english ? c.english : c.german)
                << locale << " " << c.count;
    }
    // The same count in the three styles gives three texts.
    LocaleEnvironment env({.lcAll = "en_US"});
    EXPECT_EQ(FileSizeDescription(std::int64_t{1536}, kFileSizeBinary), "1.5 KB");
    EXPECT_EQ(FileSizeDescription(std::int64_t{1536}, kFileSizeVolume), "1.54 KB");
    EXPECT_EQ(FileSizeDescription(std::uint64_t{1536}, kFileSizeByteCount), "1.54 KB (1,536 bytes)");

    LocaleEnvironment french({.lcAll = "fr_FR"});
    const std::string g = kNarrowNoBreakSpace;
    EXPECT_EQ(FileSizeDescription(std::uint64_t{1234567890}, kFileSizeByteCount),
              "1,23 Go (1" + g + "234" + g + "567" + g + "890 octets)");
    LocaleEnvironment posix({.lcAll = "C"});
    EXPECT_EQ(FileSizeDescription(std::uint64_t{1234567890}, kFileSizeByteCount), "1.23 GB (1234567890 bytes)");
}

TEST(Locale, RightToLeftOnlyWhenTheApplicationSaysSo) {
    EXPECT_FALSE(document()->shouldUseRightToLeftLayout());  // no application: the report tool's case
    rg::LayoutDirectionProvider previous =
        rg::setApplicationLayoutDirectionProvider([] { return rg::LayoutDirection::RightToLeft; });
    EXPECT_TRUE(document()->shouldUseRightToLeftLayout());
    rg::setApplicationLayoutDirectionProvider([] { return rg::LayoutDirection::LeftToRight; });
    EXPECT_FALSE(document()->shouldUseRightToLeftLayout());
    rg::setApplicationLayoutDirectionProvider(previous);
    EXPECT_FALSE(document()->shouldUseRightToLeftLayout());
}
