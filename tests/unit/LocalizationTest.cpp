// RGDocument's localised strings and value descriptions: the data type
// aliases, the order of the string tables (the data type's packages, then
// the library's), the reporters' own texts, the library's tables in three
// languages, and the text of each kind of value.
//
// Discovery is built once per process, so the tests that need the packages
// of tests/fixtures' localisation folder run each in a child process of
// this binary whose search path names that folder (rgtest::runIsolated).
#include <RGSupport/PluginBundle.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>

#include "FixturePackages.h"
#include "IsolatedTest.h"

#include <gtest/gtest.h>

#include <string>

using rg::PlistValue;
using rgtest::fixturePackagePath;

namespace {

constexpr const char* kTestType = "RGLocTestDataType";
constexpr const char* kPlainType = "RGLocPlainDataType";

// The packages of the localisation folder, seen from a process of its own.
bool inPackageProcess() { return rgtest::runIsolated({rgtest::fixtureFolder("localisation")}); }

// String tables in English, numbers in en_US.
rgtest::ScopedEnv englishEnvironment() {
    return rgtest::ScopedEnv({{"LANGUAGE", std::nullopt},
                              {"LC_ALL", "en_US.UTF-8"},
                              {"LC_MESSAGES", std::nullopt},
                              {"LC_NUMERIC", std::nullopt},
                              {"LANG", std::nullopt}});
}

rgtest::ScopedEnv environmentFor(const char* locale) {
    return rgtest::ScopedEnv({{"LANGUAGE", std::nullopt},
                              {"LC_ALL", locale},
                              {"LC_MESSAGES", std::nullopt},
                              {"LC_NUMERIC", std::nullopt},
                              {"LANG", std::nullopt}});
}

std::shared_ptr<rg::RGDocument> newDocument() {
    std::shared_ptr<rg::RGDocument> document = rg::RGDocument::create();
    EXPECT_TRUE(document && document->frameworkBundle()) << "the library's package is missing from the build tree";
    return document;
}

PlistValue arrayOf(std::initializer_list<PlistValue> values) {
    PlistValue array = PlistValue::array();
    for (const PlistValue& value : values) array.append(value);
    return array;
}

}  // namespace

// ---- the library's own tables (no packages needed) ----

TEST(Localization, TheLibrarysTablesInThreeLanguages) {
    auto document = newDocument();
    ASSERT_TRUE(document && document->frameworkBundle());
    const std::string saving = "Saving System Report\\U2026";  // the six characters \U2026, as the key is stored
    struct Case {
        const char* locale;
        std::string key, expected;
    };
    const Case cases[] = {
        {"en_US", ":", ":"},
        {"de_DE", ":", ":"},
        {"fr_FR", ":", "\u00A0:"},
        {"en_US", saving, "Saving System Report\u2026"},
        {"de_DE", saving, "Systembericht wird gesichert\u2026"},
        {"fr_FR", saving, "Enregistrement du rapport syst\u00E8me\u2026"},
        {"en_US", "Entire document", "Entire document"},
        {"de_DE", "Selected section", "Ausgew\u00E4hlter Abschnitt"},
        {"fr_FR", "Contents", "Contenu"},
        {"de_DE", "bytes", "Byte"},
        {"fr_FR", "TB", "To"},
        {"de_DE", "KHz", "kHz"},
        // The character itself is another key, which no table has.
        {"en_US", "Saving System Report\u2026", "Saving System Report\u2026"},
    };
    for (const Case& c : cases) {
        rgtest::ScopedEnv env = environmentFor(c.locale);
        EXPECT_EQ(document->localizedStringForKey(c.key, std::nullopt), c.expected) << c.locale << " " << c.key;
    }
    // The found flag of the literal key: an entry, not the key handed back.
    rgtest::ScopedEnv env = englishEnvironment();
    bool found = false;
    EXPECT_EQ(document->frameworkBundle()->localizedString(saving, {}, "Localizable", &found),
              "Saving System Report\u2026");
    EXPECT_TRUE(found);
}

TEST(Localization, ValuesOfEveryKind) {
    auto document = newDocument();
    rgtest::ScopedEnv env = environmentFor("de_DE.UTF-8");
    struct Case {
        PlistValue value;
        std::string expected;
    };
    const Case cases[] = {
        {PlistValue::string("2.40 GHz"), "2,40 GHz"},
        {PlistValue::boolean(true), "1"},
        {PlistValue::boolean(false), "0"},
        {PlistValue::integer(-3), "-3"},
        {PlistValue::integer(123456), "123456"},  // integers are not grouped
        {PlistValue::unsignedInteger(18446744073709551615ull), "18446744073709551615"},
        {PlistValue::real(1234.5), "1.234,5"},
        {PlistValue::real(0.25), "0,25"},
        {PlistValue::data(std::string("\x01\xAB", 2)), "<01ab>"},
        {arrayOf({PlistValue::string("a"), PlistValue::string("b")}), "a, b"},
        {arrayOf({PlistValue::string("512 MB"), PlistValue::integer(7), PlistValue::real(2.5)}), "512 MB, 7, 2,5"},
        {PlistValue::array(), ""},
        {PlistValue(), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(document->localizedDescriptionForObject(c.value, std::nullopt), c.expected) << c.value.description();
    // A dictionary is shown as its plain text.
    PlistValue dictionary = PlistValue::dictionary();
    dictionary.set("k", PlistValue::string("v"));
    EXPECT_EQ(document->localizedDescriptionForObject(dictionary, std::nullopt), dictionary.description());

    // A null key has no entry anywhere: empty text.
    EXPECT_EQ(document->localizedStringForKey(std::nullopt, std::nullopt), "");
    EXPECT_EQ(document->localizedStringForKey(std::nullopt, kTestType), "");
}

TEST(Localization, AliasesWithoutAnyEntry) {
    auto document = newDocument();
    rgtest::ScopedEnv env = englishEnvironment();
    EXPECT_EQ(document->localizedStringForKey("RGIDEDataType", std::nullopt), "RGParallelATADataType");
    EXPECT_EQ(document->localizedStringForKey("RGSCSIDataType", std::nullopt), "RGParallelSCSIDataType");
    EXPECT_EQ(document->localizedStringForKey("rgide_model", std::nullopt), "rgata_model");
    EXPECT_EQ(document->localizedStringForKey("rgide", std::nullopt), "rgata");
    EXPECT_EQ(document->localizedStringForKey("RGIDE_model", std::nullopt), "RGIDE_model");  // the prefix is exact
    EXPECT_EQ(document->localizedStringForKey("my_rgide_model", std::nullopt), "my_rgide_model");
}

// ---- the packages of a data type (each in a process of its own) ----

TEST(LocalizationPackages, AliasesReachThePackagesOfTheCurrentName) {
    if (!inPackageProcess()) return;
    auto document = newDocument();
    rgtest::ScopedEnv env = englishEnvironment();
    EXPECT_EQ(document->localizedStringForKey("RGIDEDataType", "RGIDEDataType"), "Parallel ATA");
    // No package has the other data type: the alias itself comes back.
    EXPECT_EQ(document->localizedStringForKey("RGSCSIDataType", "RGSCSIDataType"), "RGParallelSCSIDataType");
    EXPECT_EQ(document->localizedStringForKey("rgide_model", "RGIDEDataType"), "ATA Model");
    EXPECT_EQ(document->localizedStringForKey("rgide_model", "RGParallelATADataType"), "ATA Model");
    EXPECT_EQ(document->localizedStringForKey("rgide_model", std::nullopt), "rgata_model");
}

TEST(LocalizationPackages, TablesInOrderThenTheLibrary) {
    if (!inPackageProcess()) return;
    auto document = newDocument();
    rgtest::ScopedEnv env = englishEnvironment();
    rgtest::LogCatcher log;
    struct Case {
        const char* key;
        const char* dataType;
        const char* expected;
    };
    const Case cases[] = {
        {"Contents", kTestType, "Package Contents"},           // a package's entry wins over the library's
        {"Contents", kPlainType, "Contents"},                  // a data type without that entry: the library's
        {"Contents", nullptr, "Contents"},
        {"echo", kTestType, "echo"},                           // equal to its key: the second table is not asked
        {"second_only", kTestType, "Second only"},             // the second package's table
        {"512 MB", kTestType, "Half a gigabyte"},              // a whole key comes before the number rule
        {"512 MB", kPlainType, "512 MB"},
        {"2.40 GHz", kTestType, "2.40 GHz"},                   // numbers never reach the reporters
        {"0012 KB", kTestType, "12 KB"},
        {"RGLocTestDataType", "RGUnknownDataType", "RGLocTestDataType"},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> type;
        if (c.dataType) type = c.dataType;
        EXPECT_EQ(document->localizedStringForKey(c.key, type), c.expected)
            << c.key << " in " << (c.dataType ? c.dataType : "(null)");
    }
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();  // table lookups load no code
}

TEST(LocalizationPackages, ReportersComputeWhatNoTableHas) {
    if (!inPackageProcess()) return;
    auto document = newDocument();
    rgtest::LogCatcher log;
    {
        rgtest::ScopedEnv env = environmentFor("de_DE");
        // The first package's class is missing (skipped, logged once), the
        // second's reporter answers with the key itself, the third computes.
        EXPECT_EQ(document->localizedStringForKey("abc MB", kTestType), "computed(abc MB)");
        EXPECT_EQ(document->localizedStringForKey("1.2.3", kTestType), "computed(1.2.3)");
        EXPECT_EQ(document->localizedStringForKey("rgide_x", kTestType), "computed(rgata_x)");  // asked with K
        EXPECT_EQ(document->localizedStringForKey("plain_key", kTestType), "plain_key");  // no one answers
        EXPECT_EQ(document->localizedStringForKey("1234.5 MB", kTestType), "1.234,5 MB");
        // A data type whose reporters compute nothing: unchanged after asking them.
        EXPECT_EQ(document->localizedStringForKey("abc MB", kPlainType), "abc MB");
        EXPECT_EQ(document->localizedStringForKey("1.2.3", kPlainType), "1.2.3");
        // Values go the same way.
        EXPECT_EQ(document->localizedDescriptionForObject(
                      arrayOf({PlistValue::string("x"), PlistValue::string("second_only"), PlistValue::real(2.5)}),
                      kTestType),
                  "computed(x), Second only, 2,5");
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Error loading " + rgtest::fixturePackagePath("LocNoClass", "localisation") + ": ", 0),
              0u)
        << log.lines[0];
    // A reporter that throws gives no text (and a log line); the key stays.
    log.lines.clear();
    EXPECT_EQ(document->localizedStringForKey("throw_it", kTestType), "throw_it");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Reporter of " + fixturePackagePath("LocComputing", "localisation") +
                                " failed to localise 'throw_it': RGTestException: cannot localise throw_it");
    // The reporter asked is the package's shared one.
    auto computing = rg::PluginBundle::open(fixturePackagePath("LocComputing", "localisation"));
    ASSERT_TRUE(computing);
    rg::RGReporter* shared = rg::RGReporter::sharedReporter(computing->principalClass());
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->localizedStringForKey("k"), "computed(k)");
}
