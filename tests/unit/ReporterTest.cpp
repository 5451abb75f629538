// The reporter base: shared instances, packages, the metadata that
// updateDictionary fills, property definitions and localised strings.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using rg::PlistValue;
using rgtest::fixturePackage;
using rgtest::fixturePackagePath;

namespace {

// Checks how reporter objects are made, shared and described, and what they write into a record.
// Reporter classes registered by the test program itself cover construction, while reporterOf
// opens fixture packages whose code, manifest and resources supply the rest. A lookup goes from
// package to principal class to shared instance, and that instance then fills the record a test
// hands it. Instances outlive a single test, so the counter below and the fixtures' own
// construction counts have to stay at 1 however many tests ask for the same class.
int gCountingConstructions = 0;

// Reporter classes of the program itself (not of a package).
class CountingReporter : public rg::RGReporter {
public:
    CountingReporter() {
        ++gCountingConstructions;
        // Read inside the constructor on purpose: sharedReporter has to tell the base which class
        // is being built before the derived constructor body runs. Setting it on the finished
        // object would leave null here.
        constructedAs = reporterClass();
    }
    // The null initialiser runs before the constructor body, so a null seen later means that
    // reporterClass() had no answer during construction.
    const rg::ClassInfo* constructedAs = nullptr;
};

// Adds nothing to the base. It serves as a second class that must get an instance of its own, and
// as a program class whose bundle falls back to the library.
class OtherReporter : public rg::RGReporter {};

class ThrowingReporter : public rg::RGReporter {
public:
    // The base part is already complete when this throws, so the language destroys it again and no
    // instance exists to be shared.
    ThrowingReporter() { throw rg::RGException("RGTestException", "cannot construct"); }
};

}  // namespace

// Registered outside the unnamed namespace, whose names are still visible here. The tests look the
// classes up by these bare names through classNamed.
RG_REPORTER_CLASS(CountingReporter)
RG_REPORTER_CLASS(OtherReporter)
RG_REPORTER_CLASS(ThrowingReporter)

namespace {

// Gives null both when the package does not open and when it has no principal class, because
// sharedReporter passes a null class through as null. Tests that use the result unchecked depend
// on the fixture being there.
rg::RGReporter* reporterOf(const std::string& package) {
    auto bundle = fixturePackage(package);
    if (!bundle) return nullptr;
    return rg::RGReporter::sharedReporter(bundle->principalClass());
}

// Builds expected values. The tests compare them with == by content, and use sameObject where it
// matters that two values are one object.
PlistValue dictionaryWith(std::initializer_list<std::pair<const char*, PlistValue>> entries) {
    PlistValue d = PlistValue::dictionary();
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
}

// Reads the definitions from the source tree on each call, so expectations follow edits to that
// file instead of repeating its contents.
PlistValue libraryDefinitions() {
    return rg::readPlistDictionary(std::string(RG_SOURCE_DIR) + "/resources/Resources/RGProperties.plist");
}

// Lookups in these tests see English only.
rgtest::ScopedEnv englishEnvironment() {
    // LC_ALL overrides the other locale variables, and LANGUAGE is removed so that it cannot name
    // another language. The caller must keep the result in a variable, since the settings last
    // only as long as the object.
    return rgtest::ScopedEnv({{"LANGUAGE", std::nullopt}, {"LC_ALL", "C"}, {"LC_MESSAGES", std::nullopt}});
}

}  // namespace

TEST(RGReporter, OneSharedInstancePerClassConstructedOnce) {
    const rg::ClassInfo* counting = rg::ClassRegistry::classNamed("CountingReporter");
    ASSERT_NE(counting, nullptr);
    rg::RGReporter* first = rg::RGReporter::sharedReporter(counting);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rg::RGReporter::sharedReporter(counting), first);
    // Still 1 after two requests. This holds only while no test constructs a CountingReporter
    // directly.
    EXPECT_EQ(gCountingConstructions, 1);
    EXPECT_EQ(dynamic_cast<CountingReporter*>(first)->constructedAs, counting);  // known in the constructor
    EXPECT_EQ(first->reporterClass(), counting);
    EXPECT_EQ(first->className(), "CountingReporter");

    rg::RGReporter* other = rg::RGReporter::sharedReporter(rg::ClassRegistry::classNamed("OtherReporter"));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    // Making an instance of another class must not run this constructor again.
    EXPECT_EQ(gCountingConstructions, 1);

    rg::RGReporter* base = rg::RGReporter::sharedReporter();
    ASSERT_NE(base, nullptr);
    // typeid on the dereferenced pointer gives the dynamic type, so this proves an object of
    // exactly the base class, which a dynamic_cast would not.
    EXPECT_TRUE(typeid(*base) == typeid(rg::RGReporter));
    EXPECT_EQ(rg::RGReporter::sharedReporter(), base);
    EXPECT_NE(base, first);
    EXPECT_EQ(base->className(), "RGReporter");
    // An explicit null class is not the same as no argument: it gives null, not the base instance.
    EXPECT_EQ(rg::RGReporter::sharedReporter(nullptr), nullptr);

    // The classes of two packages share a name but not an instance.
    rg::RGReporter* full = reporterOf("Full");
    rg::RGReporter* bare = reporterOf("Bare");
    ASSERT_TRUE(full && bare);
    EXPECT_NE(full, bare);
    EXPECT_EQ(full->className(), "FixtureReporter");
    // Opening the package a second time leads to the same class, and so to the instance already
    // made.
    EXPECT_EQ(reporterOf("Full"), full);
}

// Asks twice, because a failed construction must leave neither a half-made entry nor a remembered
// null: the second request has to run the constructor, and throw, again.
TEST(RGReporter, AConstructorThatThrowsPassesItOnAndCanBeRetried) {
    const rg::ClassInfo* throwing = rg::ClassRegistry::classNamed("ThrowingReporter");
    EXPECT_THROW(rg::RGReporter::sharedReporter(throwing), rg::RGException);
    EXPECT_THROW(rg::RGReporter::sharedReporter(throwing), rg::RGException);
    // The class under construction is not left behind for the next instance.
    rg::RGReporter direct;
    // If the exception had left ThrowingReporter recorded as the class being built, this object
    // would have picked it up.
    EXPECT_EQ(direct.reporterClass(), nullptr);
}

TEST(RGReporter, ClassesThatAreNoReportersGiveNullAndALogLine) {
    rgtest::LogCatcher log;
    auto plain = fixturePackage("PlainClass");
    const rg::ClassInfo* info = plain->principalClass();
    // Establishes that the package loaded and has a class, so the null below comes from the class
    // being no reporter.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(rg::RGReporter::sharedReporter(info), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Class NotAReporter in " + fixturePackagePath("PlainClass") + " is not a reporter class");

    // No principal class at all: null from the package, null from sharedReporter.
    EXPECT_EQ(reporterOf("NoPrincipal"), nullptr);
}

TEST(RGReporter, BundleIsThePackageThatHoldsTheCode) {
    auto library = rg::PluginBundle::libraryBundle();
    ASSERT_NE(library, nullptr);
    // Bundles are compared by identity: opening a package again has to yield the same object, or
    // the comparisons with fixturePackage would fail.
    EXPECT_EQ(rg::RGReporter::sharedReporter()->bundle(), library);
    EXPECT_EQ(reporterOf("Full")->bundle(), fixturePackage("Full"));
    EXPECT_EQ(reporterOf("Bare")->bundle(), fixturePackage("Bare"));
    rg::RGReporter direct;  // made outside sharedReporter
    // An object made directly has a null reporterClass, so there is no package to find and the
    // library's bundle stands in.
    EXPECT_EQ(direct.bundle(), library);
    // A class of the program has no package of its own.
    EXPECT_EQ(rg::RGReporter::sharedReporter(rg::ClassRegistry::classNamed("OtherReporter"))->bundle(), library);
}

TEST(RGReporter, LocalizedStringForKeyUsesItsOwnPackage) {
    // Only LANGUAGE is left to choose the language. The lookups then show the order of fallback:
    // German text, then English, then the key itself.
    auto env = rgtest::ScopedEnv({{"LANGUAGE", "de"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}});
    rg::RGReporter* full = reporterOf("Full");
    EXPECT_EQ(full->localizedStringForKey("fixture_label"), "Testbeschriftung");
    EXPECT_EQ(full->localizedStringForKey("only_english"), "Only in English");
    EXPECT_EQ(full->localizedStringForKey("no_such_key"), "no_such_key");
    // Bare has no such string, so the key comes back. Full's translation must not leak in,
    // although both packages are loaded in one process.
    EXPECT_EQ(reporterOf("Bare")->localizedStringForKey("fixture_label"), "fixture_label");
}

TEST(RGReporter, UpdateDictionaryFillsTheStandardMetadata) {
    auto env = englishEnvironment();
    rg::RGReporter* full = reporterOf("Full");
    ASSERT_NE(full, nullptr);
    PlistValue record = PlistValue::dictionary();
    PlistValue returned = full->updateDictionary(record);
    // The record is filled in place and handed back as the same object, which is why later calls
    // can drop the result.
    EXPECT_TRUE(returned.sameObject(record));
    EXPECT_EQ(record.get("_dataType"), PlistValue::string("RGTestDataType"));
    EXPECT_EQ(record.get("_parentDataType"), PlistValue::string("RGHardwareDataType"));
    EXPECT_EQ(record.get("_detailLevel"), PlistValue::string("1"));  // copied unchanged, not converted
    EXPECT_EQ(record.get("_versionInfo"), dictionaryWith({{"org.rgsupport.test.full", PlistValue::string("1.2")}}));
    ASSERT_TRUE(record.get("_timeStamp").isDate());
    PlistValue items = record.get("_items");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.at(0).get("package"), PlistValue::string("org.rgsupport.test.full"));
    // The fixture reports how often it was constructed. It stays 1 because every test gets the
    // shared instance.
    EXPECT_EQ(items.at(0).get("constructions"), PlistValue::integer(1));
    EXPECT_EQ(items.at(0).get("label"), PlistValue::string("Fixture Label"));
    PlistValue properties = record.get("_properties");
    EXPECT_EQ(properties.get("_name"), libraryDefinitions().get("_name"));
    EXPECT_EQ(properties.get("serial_number"), dictionaryWith({{"_order", PlistValue::integer(5)}}));

    // A second call keeps the items, replaces the time stamp, keeps one version entry.
    double firstStamp = record.get("_timeStamp").dateValue();
    // Kept as a handle to the array, to show that the second call appends to it (one item becomes
    // two) and does not put a new array in its place.
    PlistValue itemsBefore = record.get("_items");
    full->updateDictionary(record);
    EXPECT_TRUE(record.get("_items").sameObject(itemsBefore));
    EXPECT_EQ(record.get("_items").size(), 2u);
    // Not strictly greater, since two quick calls may read the same time.
    EXPECT_GE(record.get("_timeStamp").dateValue(), firstStamp);
    // Versions are keyed by package identifier, so the same reporter overwrites its own entry.
    EXPECT_EQ(record.get("_versionInfo").size(), 1u);
    EXPECT_EQ(record.get("_items").at(1).get("constructions"), PlistValue::integer(1));
}

TEST(RGReporter, TwoReportersFillOneRecordInTurn) {
    auto env = englishEnvironment();
    rgtest::LogCatcher log;  // Bare has no definitions of its own
    PlistValue record = PlistValue::dictionary();
    // Set beforehand to show both rules: Full names a parent and replaces this value, while Bare
    // names none and leaves Full's in place.
    record.set("_parentDataType", PlistValue::string("RGKeptDataType"));
    reporterOf("Full")->updateDictionary(record);
    EXPECT_EQ(record.get("_parentDataType"), PlistValue::string("RGHardwareDataType"));
    reporterOf("Bare")->updateDictionary(record);

    EXPECT_EQ(record.get("_versionInfo"), dictionaryWith({{"org.rgsupport.test.full", PlistValue::string("1.2")},
                                                          {"org.rgsupport.test.bare", PlistValue::string("0.9")}}));
    // Single-valued entries belong to the last reporter: Full's string "1" gives way to Bare's
    // integer -1.
    EXPECT_EQ(record.get("_detailLevel"), PlistValue::integer(-1));
    EXPECT_EQ(record.get("_parentDataType"), PlistValue::string("RGHardwareDataType"));  // Bare names none
    // One item from each reporter, in the same array.
    EXPECT_EQ(record.get("_items").size(), 2u);
    PlistValue properties = record.get("_properties");
    // Properties merge key by key, so a key the second reporter lacks survives from the first.
    EXPECT_TRUE(properties.contains("fixture_value"));  // only Full defines it
    EXPECT_TRUE(properties.contains("size_in_bytes"));
    // Bare's definitions (the library's alone) came second and won.
    EXPECT_EQ(properties.get("serial_number"), libraryDefinitions().get("serial_number"));
}

TEST(RGReporter, UpdateDictionaryMergesIntoAnImmutableOrStrangeProperties) {
    auto env = englishEnvironment();
    PlistValue frozen = dictionaryWith({{"kept", PlistValue::dictionary()}});
    // Once frozen, the dictionary cannot take the merged keys itself. The update has to place a
    // mutable one in the record and carry "kept" over.
    frozen.freeze();
    PlistValue record = dictionaryWith({{"_properties", frozen}});
    reporterOf("Full")->updateDictionary(record);
    EXPECT_TRUE(record.get("_properties").contains("kept"));
    EXPECT_TRUE(record.get("_properties").contains("fixture_value"));

    // A value of the wrong type cannot be merged into. It is replaced, and the update goes on
    // without throwing.
    record = dictionaryWith({{"_properties", PlistValue::string("not a dictionary")}});
    reporterOf("Full")->updateDictionary(record);
    EXPECT_TRUE(record.get("_properties").contains("fixture_value"));
}

TEST(RGReporter, AMissingDataTypeThrowsAndAMissingVersionIsEmpty) {
    rg::RGReporter* noDataType = reporterOf("NoDataType");
    ASSERT_NE(noDataType, nullptr);
    PlistValue record = PlistValue::dictionary();
    // Written out as try and catch because the name and the reason of the exception are checked
    // too, not just its type.
    try {
        noDataType->updateDictionary(record);
        FAIL() << "no exception";
    } catch (const rg::RGException& e) {
        EXPECT_EQ(e.name(), "RGInvalidArgumentException");
        EXPECT_EQ(e.reason(), fixturePackagePath("NoDataType") + ": manifest.plist has no RGDataType");
        EXPECT_EQ(e.description(), e.name() + ": " + e.reason());
        EXPECT_STREQ(e.what(), e.description().c_str());
    }
    // The data type is checked before anything is written, so a refused record is still empty and
    // can be used again below.
    EXPECT_TRUE(record.empty());

    // A copy of Full's code in a package without a version: an empty version, and every step runs.
    rgtest::TempDir temp;
    std::string path = temp.path() + "/NoVersion.rgreporter";
    fs::create_directories(path + "/lib");
    // The file name has to match the manifest's Executable: "NoVersion" is loaded from
    // lib/NoVersion.so. Being a copy at another path, it gets its own class and instance, apart
    // from Full's.
    fs::copy_file(fixturePackagePath("Full") + "/lib/Full.so", path + "/lib/NoVersion.so");
    rgtest::writeWholeFile(path + "/manifest.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                           "<key>Identifier</key><string>org.rgsupport.test.noversion</string>"
                           "<key>Executable</key><string>NoVersion</string>"
                           "<key>PrincipalClass</key><string>FixtureReporter</string>"
                           "<key>RGDataType</key><string>RGTestDataType</string>"
                           "<key>RGDetailLevel</key><integer>0</integer>"
                           "</dict></plist>");
    auto bundle = rg::PluginBundle::open(path);
    ASSERT_NE(bundle, nullptr);
    std::string error;
    rg::RGReporter* noVersion = rg::RGReporter::sharedReporter(bundle->principalClass(&error));
    ASSERT_NE(noVersion, nullptr) << error;
    EXPECT_NE(noVersion, reporterOf("Full"));
    EXPECT_NO_THROW(noVersion->updateDictionary(record));
    EXPECT_EQ(record.get("_dataType"), PlistValue::string("RGTestDataType"));
    // The level keeps the manifest's type: an integer here, a string for Full.
    EXPECT_EQ(record.get("_detailLevel"), PlistValue::integer(0));
    EXPECT_EQ(record.get("_versionInfo"),
              dictionaryWith({{"org.rgsupport.test.noversion", PlistValue::string("")}}));
    EXPECT_TRUE(record.get("_items").isArray());
    EXPECT_TRUE(record.get("_properties").isDictionary());
    EXPECT_TRUE(record.get("_timeStamp").isDate());

    PlistValue frozen = PlistValue::dictionary();
    frozen.freeze();
    // A record that cannot be written to, whether frozen or null, is an error for the caller and
    // is not quietly skipped.
    EXPECT_THROW(reporterOf("Full")->updateDictionary(frozen), rg::RGException);
    EXPECT_THROW(reporterOf("Full")->updateDictionary(PlistValue()), rg::RGException);
}

TEST(RGReporter, PropertiesDictionaryMergesFilesAndDerivesByteSizes) {
    rgtest::LogCatcher log;
    PlistValue full = reporterOf("Full")->propertiesDictionary();
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(full.isMutable());
    // The reporter's definition replaces the library's whole.
    EXPECT_EQ(full.get("serial_number"), dictionaryWith({{"_order", PlistValue::integer(5)}}));
    EXPECT_EQ(full.get("_name"), libraryDefinitions().get("_name"));
    PlistValue yes = PlistValue::boolean(true);
    // Full defines both "size" and "free_space", which sets off the derivation. Each original
    // gains _deprecated, and a twin with the suffix _in_bytes copies its other entries and gains
    // _isByteSize: order 10 stays 10, order 11 stays 11.
    EXPECT_EQ(full.get("size"), dictionaryWith({{"_order", PlistValue::integer(10)}, {"_deprecated", yes}}));
    EXPECT_EQ(full.get("free_space"), dictionaryWith({{"_order", PlistValue::integer(11)},
                                                      {"_detailLevel", PlistValue::integer(1)},
                                                      {"_deprecated", yes}}));
    // Derived from the definitions as read: the file's own size_in_bytes is replaced.
    EXPECT_EQ(full.get("size_in_bytes"), dictionaryWith({{"_order", PlistValue::integer(10)}, {"_isByteSize", yes}}));
    EXPECT_EQ(full.get("free_space_in_bytes"), dictionaryWith({{"_order", PlistValue::integer(11)},
                                                               {"_detailLevel", PlistValue::integer(1)},
                                                               {"_isByteSize", yes}}));
    // Afresh on every call.
    EXPECT_FALSE(reporterOf("Full")->propertiesDictionary().sameObject(full));

    // "size" alone: unchanged, nothing derived.
    PlistValue sizeOnly = reporterOf("SizeOnly")->propertiesDictionary();
    EXPECT_EQ(sizeOnly.get("size"), dictionaryWith({{"_order", PlistValue::integer(10)}}));
    EXPECT_FALSE(sizeOnly.contains("size_in_bytes"));
    EXPECT_FALSE(sizeOnly.contains("free_space"));

    // No file of its own: the library's definitions and one line naming the resource folder.
    PlistValue bare = reporterOf("Bare")->propertiesDictionary();
    EXPECT_EQ(bare, libraryDefinitions());
    // The catcher has been listening since the start, so exactly one line also proves that
    // SizeOnly logged nothing.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Error reading or parsing RGProperties.plist from: " + fixturePackagePath("Bare") +
                                "/Resources");

    // RGReporter itself reads the library's file twice, quietly.
    log.lines.clear();
    // Bare's line was cleared first, so the list shows only what this call logs.
    EXPECT_EQ(rg::RGReporter::sharedReporter()->propertiesDictionary(), libraryDefinitions());
    EXPECT_TRUE(log.lines.empty());
}

// The file is readable XML, but its root is an array and not a dictionary. It has to be treated
// like a missing file: one log line, and the library's definitions alone.
TEST(RGReporter, AMalformedPropertiesFileIsLoggedAndSkipped) {
    rgtest::TempDir temp;
    std::string path = temp.path() + "/BadProperties.rgreporter";
    fs::create_directories(path + "/lib");
    fs::create_directories(path + "/Resources");
    fs::copy_file(fixturePackagePath("Full") + "/lib/Full.so", path + "/lib/BadProperties.so");
    rgtest::writeWholeFile(path + "/manifest.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                           "<key>Executable</key><string>BadProperties</string>"
                           "<key>PrincipalClass</key><string>FixtureReporter</string>"
                           "</dict></plist>");
    rgtest::writeWholeFile(path + "/Resources/RGProperties.plist", "<plist><array><string>x</string></array></plist>");
    // The manifest has no RGDataType. That stops updateDictionary, but not the loading of the
    // class or propertiesDictionary.
    rg::RGReporter* reporter = rg::RGReporter::sharedReporter(rg::PluginBundle::open(path)->principalClass());
    ASSERT_NE(reporter, nullptr);
    // Created after the package is loaded, so only lines from propertiesDictionary are counted.
    rgtest::LogCatcher log;
    EXPECT_EQ(reporter->propertiesDictionary(), libraryDefinitions());
    EXPECT_EQ(log.lines, std::vector<std::string>{"Error reading or parsing RGProperties.plist from: " + path +
                                                  "/Resources"});
}
