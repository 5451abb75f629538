// Packages: listing, opening, manifests, preflight, loading and principal
// classes, the library's own package, resources and localised strings.
#include <RGSupport/Object.h>
#include <RGSupport/PluginBundle.h>
#include <RGSupport/TrustedPath.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using rgtest::fixturePackage;
using rgtest::fixturePackagePath;

namespace {

// This opening leaves the plist element unclosed, so whatever is appended has to close it.
// manifestWith does so after its dictionary, and the array case in the preflight table writes its
// own closing tag.
const char* kPlistHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";

// The brackets make the right-hand side a std::string before the head is joined on. Without them
// the first plus would have two character pointers as operands, which does not compile. The
// entries go in unescaped.
std::string manifestWith(const std::string& entries) { return kPlistHead + ("<dict>" + entries + "</dict></plist>\n"); }

// Key and value are pasted in as they are, so neither may contain "<" or "&". The value becomes a
// string element, which is why the case with an integer Executable spells out its XML by hand.
std::string entry(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
}

// The environment of string lookups: only the given variables are set.
rgtest::ScopedEnv localeEnvironment(std::optional<std::string> language, std::optional<std::string> lcAll,
                                    std::optional<std::string> lang) {
    // std::nullopt asks for a variable to be unset, which differs from setting it to an empty
    // string. LC_MESSAGES is unset here whatever the arguments, so a value in the caller's shell
    // cannot influence which language the lookups choose.
    return rgtest::ScopedEnv(
        {{"LANGUAGE", language}, {"LC_ALL", lcAll}, {"LC_MESSAGES", std::nullopt}, {"LANG", lang}});
}

// Reads the machine field of the running test program, two bytes at offset 18 in both the 32-bit
// and 64-bit ELF header, low byte first. On x86-64 the bytes 0x3E 0x00 give 62. The casts matter
// where char is signed: AArch64 has 0xB7, which would otherwise widen to -73 instead of 183.
unsigned ownMachine() {
    std::string header = rgtest::readWholeFile("/proc/self/exe").substr(0, sizeof(Elf64_Ehdr));
    return static_cast<unsigned char>(header[18]) | (static_cast<unsigned char>(header[19]) << 8);
}

}  // namespace

// Listing goes by the name alone: Bogus is a plain file and is still listed, and open is what
// turns it away. The vectors are compared in order, so a package added to the fixture folder with
// this extension needs its place in the sorted list.
TEST(PluginBundle, ListsEntriesByExtensionSorted) {
    std::vector<std::string> paths = rg::PluginBundle::pathsWithExtension(rgtest::fixtureFolder("system"), "rgreporter");
    std::vector<std::string> names;
    for (const std::string& path : paths) names.push_back(fs::path(path).filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"Bare.rgreporter", "Bogus.rgreporter", "BrokenManifest.rgreporter",
                                               "Full.rgreporter", "NoDataType.rgreporter", "NoIdentifier.rgreporter",
                                               "NoPrincipal.rgreporter", "PlainClass.rgreporter", "Shadow.rgreporter",
                                               "SizeOnly.rgreporter"}));
    // The results are full paths made from the folder as it was given. A folder that does not
    // exist yields an empty list, not a failure.
    EXPECT_EQ(paths.front(), rgtest::fixtureFolder("system") + "/Bare.rgreporter");
    EXPECT_TRUE(rg::PluginBundle::pathsWithExtension(rgtest::fixtureFolder("missing"), "rgreporter").empty());
}

TEST(PluginBundle, OpensFoldersOnlyAndOncePerRealPath) {
    EXPECT_EQ(rg::PluginBundle::open(fixturePackagePath("Bogus")), nullptr);  // a plain file
    EXPECT_EQ(rg::PluginBundle::open(fixturePackagePath("Missing")), nullptr);
    EXPECT_EQ(rg::PluginBundle::open(""), nullptr);

    auto full = fixturePackage("Full");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->path(), fixturePackagePath("Full"));
    // This compares object identity, not path text. The "/./" and the trailing slash must lead to
    // the object already held in full, so state such as loaded code is shared by whoever opens the
    // same folder.
    EXPECT_EQ(rg::PluginBundle::open(rgtest::fixtureFolder("system") + "/./Full.rgreporter/"), full);
    EXPECT_EQ(rg::PluginBundle::bundleAtPath(fixturePackagePath("Full")), full);
    EXPECT_EQ(full->resourcePath(), fixturePackagePath("Full") + "/Resources");
}

TEST(PluginBundle, ReadsTheManifest) {
    auto full = fixturePackage("Full");
    ASSERT_NE(full, nullptr);
    // With value_or("-") a missing value fails as a readable mismatch; dereferencing an empty
    // optional would be undefined behaviour.
    EXPECT_EQ(full->bundleIdentifier().value_or("-"), "org.rgsupport.test.full");
    EXPECT_EQ(full->version().value_or("-"), "1.2");
    EXPECT_EQ(full->manifestValue("RGDataType"), rg::PlistValue::string("RGTestDataType"));
    // Manifest values keep the type they have in the property list: the detail level is the string
    // "1" and is not turned into a number. An absent key gives a null value.
    EXPECT_EQ(full->manifestValue("RGDetailLevel"), rg::PlistValue::string("1"));
    EXPECT_TRUE(full->manifestValue("RGNoSuchKey").isNull());
    EXPECT_EQ(full->executablePath().value_or("-"), fixturePackagePath("Full") + "/lib/Full.so");

    auto noIdentifier = fixturePackage("NoIdentifier");
    ASSERT_NE(noIdentifier, nullptr);
    EXPECT_FALSE(noIdentifier->bundleIdentifier().has_value());

    // A manifest that cannot be parsed does not stop the package from opening. It shows as a null
    // manifest here, and the reason for it comes from preflight.
    auto broken = fixturePackage("BrokenManifest");
    ASSERT_NE(broken, nullptr);
    EXPECT_TRUE(broken->manifest().isNull());
    EXPECT_FALSE(broken->bundleIdentifier().has_value());
}

// Each broken package is a copy of Full with one fault; the error says which.
TEST(PluginBundle, PreflightSaysWhyCodeCannotLoad) {
    rgtest::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    const std::string goodManifest = manifestWith(entry("Identifier", "x") + entry("Executable", "Full"));
    const std::string code = rgtest::readWholeFile(fixturePackagePath("Full") + "/lib/Full.so");
    ASSERT_GT(code.size(), sizeof(Elf64_Ehdr));
    // Overwrites consecutive bytes in a copy of the library, leaving the original intact for the
    // other cases. The offset is taken by value, so advancing it affects nothing outside:
    // patched(18, {40, 0}) writes 40 at 18 and 0 at 19, which reads back as machine 40.
    auto patched = [&](std::size_t offset, std::initializer_list<unsigned char> bytes) {
        std::string copy = code;
        for (unsigned char byte : bytes) copy[offset++] = static_cast<char>(byte);
        return copy;
    };
    // The pointer size tells which ELF class this build has, so the wrong-class case can write the
    // opposite one and expect the matching message.
    const bool is64 = sizeof(void*) == 8;
    const std::string expectedMachine = std::to_string(ownMachine());
    // The substitute has to differ from the real machine and fit in one byte, because the table
    // writes the high byte as 0. EM_ARM is 40; on an ARM build EM_386, which is 3, takes its
    // place.
    const unsigned char otherMachine = ownMachine() == EM_ARM ? EM_386 : EM_ARM;

    // An absent file and an empty one are different cases: std::nullopt gives "is missing", an
    // empty string gives "not an ELF file". The table also fixes the order of the checks. The
    // script text is 21 bytes, shorter than any ELF header, yet it is reported as not ELF, so the
    // magic bytes are looked at before the length. The 12-byte cut keeps those bytes and is
    // therefore reported as truncated.
    const struct Case {
        const char* name;
        std::optional<std::string> manifest;  // nullopt: no manifest file
        std::optional<std::string> library;   // nullopt: no lib/Full.so
        std::string expected;                 // the error; empty: preflight passes
    } cases[] = {
        {"good", goodManifest, code, ""},
        {"no manifest", std::nullopt, code, "manifest.plist is missing"},
        {"manifest is an array", std::string(kPlistHead) + "<array/></plist>", code, "manifest.plist: not a dictionary"},
        {"no executable", manifestWith(entry("Identifier", "x")), code, "manifest.plist: Executable is missing"},
        {"executable is a path", manifestWith(entry("Executable", "../Full")), code,
         "manifest.plist: Executable \"../Full\" is not a file name"},
        {"executable not a string", manifestWith("<key>Executable</key><integer>3</integer>"), code,
         "manifest.plist: Executable is not a string"},
        {"no code", goodManifest, std::nullopt, "lib/Full.so is missing"},
        {"empty code", goodManifest, std::string(), "lib/Full.so: not an ELF file"},
        {"text code", goodManifest, std::string("#!/bin/sh\necho hello\n"), "lib/Full.so: not an ELF file"},
        {"truncated header", goodManifest, code.substr(0, 12), "lib/Full.so: truncated ELF header"},
        {"wrong class", goodManifest, patched(EI_CLASS, {static_cast<unsigned char>(is64 ? ELFCLASS32 : ELFCLASS64)}),
         is64 ? "lib/Full.so: wrong ELF class (32-bit, expected 64-bit)"
              : "lib/Full.so: wrong ELF class (64-bit, expected 32-bit)"},
        {"wrong machine", goodManifest, patched(18, {otherMachine, 0}),
         "lib/Full.so: wrong architecture (ELF machine " + std::to_string(otherMachine) + ", expected " +
             expectedMachine + ")"},
        {"executable file", goodManifest, patched(16, {ET_EXEC, 0}), "lib/Full.so: not a shared object (ELF type 2)"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case is needed because open returns one object per real path. Reusing a
        // folder could bring back a bundle that already knows the previous case's manifest.
        std::string path = temp.path() + "/Case" + std::to_string(index++) + ".rgreporter";
        fs::create_directories(path + "/lib");
        if (c.manifest) rgtest::writeWholeFile(path + "/manifest.plist", *c.manifest);
        if (c.library) rgtest::writeWholeFile(path + "/lib/Full.so", *c.library);
        auto bundle = rg::PluginBundle::open(path);
        ASSERT_NE(bundle, nullptr);
        // The preset text proves that a passing preflight leaves the error string alone. Callers
        // must go by the returned bool, since the string may still hold an earlier message.
        std::string error = "untouched";
        bool ok = bundle->preflight(&error);
        if (c.expected.empty()) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.expected);
        }
    }

    // A manifest that is no property list says so, with the parser's reason.
    std::string error;
    EXPECT_FALSE(fixturePackage("BrokenManifest")->preflight(&error));
    // rfind with position 0 can match at the very start only, so this is a test for a prefix. The
    // parser's wording is left open; what counts is that some reason follows the prefix and that
    // the message stays on one line.
    EXPECT_EQ(error.rfind("manifest.plist: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("manifest.plist: ").size());
    EXPECT_EQ(error.find('\n'), std::string::npos);

    // The code file must be a regular file, and readable.
    std::string folderCase = temp.path() + "/Directory.rgreporter";
    // Creates a directory under the library's file name, so the path exists but is not something
    // that can be loaded.
    fs::create_directories(folderCase + "/lib/Full.so");
    rgtest::writeWholeFile(folderCase + "/manifest.plist", goodManifest);
    EXPECT_FALSE(rg::PluginBundle::open(folderCase)->preflight(&error));
    EXPECT_EQ(error, "lib/Full.so: not a regular file");
    // Root can read a file whatever its mode bits say, so with mode 0 the preflight would pass and
    // the expected error would not appear.
    if (geteuid() != 0) {
        std::string unreadable = temp.path() + "/Unreadable.rgreporter";
        fs::create_directories(unreadable + "/lib");
        rgtest::writeWholeFile(unreadable + "/manifest.plist", goodManifest);
        rgtest::writeWholeFile(unreadable + "/lib/Full.so", code);
        chmod((unreadable + "/lib/Full.so").c_str(), 0);
        EXPECT_FALSE(rg::PluginBundle::open(unreadable)->preflight(&error));
        EXPECT_EQ(error, "lib/Full.so: Permission denied");
    }
}

TEST(PluginBundle, PrincipalClassLoadsCodeOnceAndNamesWhatIsMissing) {
    auto full = fixturePackage("Full");
    auto bare = fixturePackage("Bare");
    ASSERT_TRUE(full && bare);
    std::string error;
    // Asking for the principal class loads the code as a side effect, which is why isLoaded holds
    // afterwards without a call to load. A repeated call returns the same ClassInfo pointer, and
    // the error argument may be left out.
    const rg::ClassInfo* fullClass = full->principalClass(&error);
    ASSERT_NE(fullClass, nullptr) << error;
    EXPECT_TRUE(full->isLoaded());
    EXPECT_EQ(fullClass->name, "FixtureReporter");
    EXPECT_EQ(fullClass->kind, rg::ClassKind::Reporter);
    EXPECT_EQ(fullClass->bundle, full.get());
    EXPECT_FALSE(fullClass->inLibrary);
    EXPECT_EQ(full->principalClass(), fullClass);
    EXPECT_EQ(rg::PluginBundle::bundleForClass(fullClass), full);

    // The same class name in another package is another class.
    const rg::ClassInfo* bareClass = bare->principalClass(&error);
    ASSERT_NE(bareClass, nullptr) << error;
    EXPECT_NE(bareClass, fullClass);
    EXPECT_EQ(bareClass->name, "FixtureReporter");
    // Full and Bare both register FixtureReporter, so a name identifies a class only together with
    // its bundle. The lookup passes the bundle to get Bare's class and not the one Full registered
    // first.
    EXPECT_EQ(rg::ClassRegistry::classNamed("FixtureReporter", bare.get()), bareClass);
    EXPECT_EQ(rg::ClassRegistry::classesOfBundle(bare.get()), std::vector<const rg::ClassInfo*>{bareClass});

    auto noPrincipal = fixturePackage("NoPrincipal");
    // The code loads and registers NotAReporter, but the class named in the manifest is not among
    // its classes. The failure does not unload anything, so isLoaded being true does not mean that
    // a principal class was found.
    EXPECT_EQ(noPrincipal->principalClass(&error), nullptr);
    EXPECT_EQ(error, "class MissingReporter not found in " + fixturePackagePath("NoPrincipal"));
    EXPECT_TRUE(noPrincipal->isLoaded());
    ASSERT_EQ(rg::ClassRegistry::classesOfBundle(noPrincipal.get()).size(), 1u);
    EXPECT_EQ(rg::ClassRegistry::classesOfBundle(noPrincipal.get())[0]->name, "NotAReporter");

    // A principal class need not be a reporter: one of kind Plain is returned without an error.
    // Code that wants a reporter has to look at the kind itself.
    const rg::ClassInfo* plain = fixturePackage("PlainClass")->principalClass(&error);
    ASSERT_NE(plain, nullptr) << error;
    EXPECT_EQ(plain->kind, rg::ClassKind::Plain);

    // The manifest is judged before any code is touched, so the error has the same prefix as in
    // preflight and the package stays unloaded.
    EXPECT_EQ(fixturePackage("BrokenManifest")->principalClass(&error), nullptr);
    EXPECT_EQ(error.rfind("manifest.plist: ", 0), 0u) << error;
    EXPECT_FALSE(fixturePackage("BrokenManifest")->isLoaded());
}

TEST(PluginBundle, CodeThatFailsToLoadGivesTheLoadersError) {
    rgtest::TempDir temp;
    std::string path = temp.path() + "/Cut.rgreporter";
    fs::create_directories(path + "/lib");
    rgtest::writeWholeFile(path + "/manifest.plist",
                           manifestWith(entry("Executable", "Cut") + entry("PrincipalClass", "FixtureReporter")));
    // A valid ELF header with the rest of the file cut off passes preflight.
    std::string code = rgtest::readWholeFile(fixturePackagePath("Full") + "/lib/Full.so");
    // An ELF header takes 64 bytes in a 64-bit file and 52 in a 32-bit one, so 200 bytes keep it
    // whole while the segments it describes are gone. That puts the failure in the loader, past
    // the point where preflight looks.
    rgtest::writeWholeFile(path + "/lib/Cut.so", code.substr(0, 200));
    auto bundle = rg::PluginBundle::open(path);
    ASSERT_NE(bundle, nullptr);
    std::string error;
    EXPECT_TRUE(bundle->preflight(&error)) << error;
    EXPECT_EQ(bundle->principalClass(&error), nullptr);
    EXPECT_NE(error.find(path + "/lib/Cut.so"), std::string::npos) << error;
    EXPECT_FALSE(bundle->isLoaded());
    // A fresh string shows that the stored error is written out again on the second attempt and is
    // not merely left over from the first.
    std::string again;
    EXPECT_FALSE(bundle->load(&again));  // tried once; the same answer after
    EXPECT_EQ(again, error);
}

TEST(PluginBundle, TheLibrarysOwnPackageLiesBesideTheLibrary) {
    auto library = rg::PluginBundle::libraryBundle();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(fs::path(library->path()).filename(), "rgsupport");
    // Both sides are made canonical because the build folder may be reached through a symbolic
    // link. The added slash keeps a sibling out: "/x/build" is a prefix of "/x/build2", but
    // "/x/build/" is not.
    EXPECT_EQ(fs::canonical(library->path()).string().rfind(fs::canonical(RG_BUILD_DIR).string() + "/", 0), 0u)
        << library->path();
    EXPECT_EQ(library->bundleIdentifier().value_or("-"), "org.rgsupport.RGSupport");
    EXPECT_EQ(library->pathForResource("RGProperties", "plist").value_or("-"),
              library->path() + "/Resources/RGProperties.plist");
    // A lookup without a bundle finds the library's own class, and that class leads back to the
    // library's bundle. A null class gives a null bundle, so the result of a failed lookup can be
    // passed straight on.
    EXPECT_EQ(rg::PluginBundle::bundleForClass(rg::ClassRegistry::classNamed("RGReporter")), library);
    EXPECT_TRUE(rg::ClassRegistry::classNamed("RGReporter")->inLibrary);
    EXPECT_EQ(rg::PluginBundle::bundleForClass(nullptr), nullptr);
}

TEST(PluginBundle, FindsResourcesByNameAndLocalisation) {
    // The locale has to be fixed before the lookups, since a call without a localisation follows
    // the environment. With LANG set to C it takes the English table, while RGProperties.plist is
    // found directly in Resources.
    auto env = localeEnvironment(std::nullopt, std::nullopt, "C");
    auto full = fixturePackage("Full");
    const std::string resources = fixturePackagePath("Full") + "/Resources";
    EXPECT_EQ(full->localisations(), (std::vector<std::string>{"English", "German", "fr"}));
    EXPECT_EQ(full->pathForResource("RGProperties", "plist").value_or("-"), resources + "/RGProperties.plist");
    EXPECT_EQ(full->pathForResource("Localizable", "strings").value_or("-"), resources + "/English/Localizable.strings");
    EXPECT_FALSE(fixturePackage("Bare")->pathForResource("RGProperties", "plist").has_value());

    // A localisation by its English name or its code: both spell one folder.
    const struct {
        const char* localisation;
        const char* folder;  // null: none
    } cases[] = {
        {"English", "English"}, {"en", "English"}, {"German", "German"}, {"de", "German"},
        {"fr", "fr"},           {"French", "fr"},  {"Italian", nullptr}, {"de_AT", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localisation);
        std::optional<std::string> path = full->pathForResource("Localizable", "strings", c.localisation);
        if (c.folder)
            EXPECT_EQ(path.value_or("-"), resources + "/" + c.folder + "/Localizable.strings");
        else
            EXPECT_FALSE(path.has_value());
    }
}

// A folder named in English is found by the language's code, whether the library knows the
// name itself (the common languages) or asks ICU for it.
TEST(PluginBundle, LocalisationFoldersByTheEnglishNameThatIcuGives) {
    rgtest::TempDir temp;
    const std::string path = temp.path() + "/Names.rgreporter";
    const char* const codes[] = {"en", "de", "fr", "es", "it", "nl", "pt", "ja", "zh", "ko",
                                 "ru", "sv", "da", "fi", "pl", "cs", "tr", "el", "uk", "hu"};
    std::vector<std::pair<std::string, std::string>> folders;
    for (const char* code : codes) {
        icu::UnicodeString name;
        // The folder name comes from the ICU in use, so the test follows its spelling; for "de"
        // that is "German". Naming "en" as the display locale keeps the machine's default locale
        // from changing the result.
        icu::Locale(code).getDisplayLanguage(icu::Locale("en"), name);
        std::string utf8;
        name.toUTF8String(utf8);
        ASSERT_FALSE(utf8.empty()) << code;
        fs::create_directories(path + "/Resources/" + utf8);
        rgtest::writeWholeFile(path + "/Resources/" + utf8 + "/Localizable.strings", "\"k\" = \"v\";\n");
        // Pairs are collected and checked later, once the folders for the 20 codes exist side by
        // side. A code that matched the wrong neighbour would then show up. The package has
        // neither manifest nor code, as resources need neither.
        folders.emplace_back(code, utf8);
    }
    auto bundle = rg::PluginBundle::open(path);
    ASSERT_NE(bundle, nullptr);
    for (const auto& [code, folder] : folders)
        EXPECT_EQ(bundle->pathForResource("Localizable", "strings", code).value_or("-"),
                  path + "/Resources/" + folder + "/Localizable.strings")
            << code;
}

TEST(PluginBundle, LocalisedStringsFollowThePreferredChain) {
    auto full = fixturePackage("Full");
    ASSERT_NE(full, nullptr);
    // The rows set the order in which variables count: LANGUAGE, then LC_ALL, then LANG, with an
    // empty LANGUAGE treated like an unset one. In "xx:fr_FR:de" there is no folder for xx, fr_FR
    // is shortened to fr, and fr has the label, so de is not reached. For "umlaut" with "fr:de"
    // the French table lacks the key and the search goes on to German. The last field tells
    // "same_text", a real entry, from "no_such_key", although both return their key.
    const struct Case {
        std::optional<std::string> language, lcAll, lang;
        const char* key;
        const char* expected;
        bool found;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "fixture_label", "Fixture Label", true},  // no setting: English
        {std::nullopt, std::nullopt, "C.UTF-8", "fixture_label", "Fixture Label", true},
        {"de", std::nullopt, std::nullopt, "fixture_label", "Testbeschriftung", true},
        {"de", std::nullopt, std::nullopt, "only_english", "Only in English", true},  // English fallback
        {"de", std::nullopt, std::nullopt, "umlaut", "Größe", true},
        {std::nullopt, std::nullopt, "de_DE.UTF-8@euro", "fixture_label", "Testbeschriftung", true},
        {"xx:fr_FR:de", std::nullopt, std::nullopt, "fixture_label", "Étiquette de test", true},
        {"fr:de", std::nullopt, std::nullopt, "umlaut", "Größe", true},  // not in fr: the next one
        {std::nullopt, "fr_CA.UTF-8", "de_DE.UTF-8", "fixture_label", "Étiquette de test", true},  // LC_ALL first
        {"", std::nullopt, "de_DE", "fixture_label", "Testbeschriftung", true},
        {std::nullopt, std::nullopt, "POSIX", "umlaut", "umlaut", false},
        {"de", std::nullopt, std::nullopt, "same_text", "same_text", true},  // text equal to its key
        {"de", std::nullopt, std::nullopt, "no_such_key", "no_such_key", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " LANGUAGE=" + c.language.value_or("-") + " LC_ALL=" +
                     c.lcAll.value_or("-") + " LANG=" + c.lang.value_or("-"));
        auto env = localeEnvironment(c.language, c.lcAll, c.lang);
        // Starting from the opposite value proves that the lookup writes the flag both when it
        // finds a text and when it does not.
        bool found = !c.found;
        EXPECT_EQ(full->localizedString(c.key, {}, "Localizable", &found), c.expected);
        EXPECT_EQ(found, c.found);
    }

    auto env = localeEnvironment("de", std::nullopt, std::nullopt);
    // The list holds folder names, not language codes, and leaves out fr, which the package has
    // but the environment does not ask for. English is added at the end as the last resort.
    EXPECT_EQ(full->preferredLocalisations(), (std::vector<std::string>{"German", "English"}));
    // A given fallback replaces the key as the answer for a missing entry, and a missing table is
    // treated the same way. Without a fallback the key itself comes back, as Bare shows.
    EXPECT_EQ(full->localizedString("no_such_key", "Fallback"), "Fallback");
    EXPECT_EQ(full->localizedString("fixture_label", "Fallback", "NoSuchTable"), "Fallback");
    bool found = true;
    EXPECT_EQ(fixturePackage("Bare")->localizedString("fixture_label", {}, "Localizable", &found), "fixture_label");
    EXPECT_FALSE(found);
}

TEST(PluginBundle, ABrokenStringTableIsLoggedOnceAndFallsBack) {
    rgtest::TempDir temp;
    std::string path = temp.path() + "/Tables.rgreporter";
    fs::create_directories(path + "/Resources/German");
    // The fallback folder is spelled "en" here, while Full uses "English"; either spelling has to
    // serve as the English fallback.
    fs::create_directories(path + "/Resources/en");
    rgtest::writeWholeFile(path + "/Resources/German/Localizable.strings", "\"broken\" = \"never closed;\n");
    rgtest::writeWholeFile(path + "/Resources/en/Localizable.strings", "\"broken\" = \"English text\";\n");
    auto bundle = rg::PluginBundle::open(path);
    ASSERT_NE(bundle, nullptr);
    auto env = localeEnvironment("de", std::nullopt, std::nullopt);
    // The catcher must exist before the first lookup, since the error is logged there and not
    // again. The second lookup shows that the failed table is remembered and still passes on to
    // English.
    rgtest::LogCatcher log;
    EXPECT_EQ(bundle->localizedString("broken"), "English text");
    EXPECT_EQ(bundle->localizedString("broken"), "English text");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Error reading string table " + path + "/Resources/German/Localizable.strings: ", 0),
              0u)
        << log.lines[0];
}

namespace {

// A copy of Full at folder/Full.rgreporter with the modes of an install:
// folders 0755, files 0644, owned by whoever runs the test.
std::string installedCopyOfFull(const std::string& folder) {
    const std::string path = folder + "/Full.rgreporter";
    fs::create_directories(folder);
    fs::copy(fixturePackagePath("Full"), path, fs::copy_options::recursive);
    // The modes are set outright because those of new folders depend on the umask. With a umask of
    // 002 a folder would get 0777 less 002, which is 0775, and the trust check would refuse it as
    // writable by group before a case had changed anything.
    chmod(folder.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(path))
        chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    // The recursive iterator visits what lies below its starting folder but not that folder, so
    // the package folder needs a call of its own.
    chmod(path.c_str(), 0755);
    return path;
}


}  // namespace

TEST(PluginBundle, TrustCheckNamesTheUnsafePart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give parts to another user";
    // The check also covers folders above the package. If the scratch place itself were refused,
    // that refusal would hide the fault each case sets up, so the test is skipped with the reason.
    if (std::optional<std::string> why = rgtest::untrustedScratch()) GTEST_SKIP() << "the build tree is no trusted place: " << *why;
    rgtest::TempDir scratch(rgtest::trustedScratchBase());
    const unsigned other = 65534;
    // lchown acts on a link itself and not on its target. A failed ASSERT inside the lambda ends
    // only the lambda, and the test body carries on with the failure recorded.
    auto giveAway = [other](const std::string& path) { ASSERT_EQ(lchown(path.c_str(), other, other), 0) << path; };
    // The expected text is a function because messages about a folder above the package contain
    // its full path, which is not known until the loop makes it. Parts inside the package are
    // named relative to it.
    struct Case {
        const char* name;
        std::function<void(const std::string& above, const std::string& package)> change;
        std::function<std::string(const std::string& above)> expected;  // empty: trusted
    };
    // The inner lambda copies the text, since it is called from the loop long after the parameter
    // of the outer one has gone. It ignores the path it is handed.
    auto says = [](std::string text) { return [text](const std::string&) { return text; }; };
    // The part moved aside, a link to it in its place.
    auto behindLink = [](const std::string& path) {
        const fs::path part(path);
        // The link target is a bare name, resolved from the link's own folder: lib/Full.so becomes
        // a link to real-Full.so beside it. Owner and mode of the moved part stay correct, so
        // being a link is the one thing left to refuse.
        const std::string moved = "real-" + part.filename().string();
        fs::rename(part, part.parent_path() / moved);
        fs::create_symlink(moved, part);
    };
    // The mode rows differ in which write bit is set. 0664 gives it to the group; 0757 gives the
    // group read and execute but others write, so the message names others.
    const std::vector<Case> cases = {
        {"as installed", [](auto&, auto&) {}, says("")},
        {"package given away", [&](auto&, auto& package) { giveAway(package); },
         says("package folder: not owned by root")},
        {"manifest writable by group", [](auto&, auto& package) { chmod((package + "/manifest.plist").c_str(), 0664); },
         says("manifest.plist: writable by group")},
        {"lib given away", [&](auto&, auto& package) { giveAway(package + "/lib"); }, says("lib: not owned by root")},
        {"code writable by others", [](auto&, auto& package) { chmod((package + "/lib/Full.so").c_str(), 0757); },
         says("lib/Full.so: writable by others")},
        {"code a link to a good copy", [&](auto&, auto& package) { behindLink(package + "/lib/Full.so"); },
         says("lib/Full.so: is a symbolic link")},
        {"code a FIFO",
         [](auto&, auto& package) {
             // Opening a FIFO for reading normally waits for a writer, and here there is none. The
             // check has to recognise the file type without such a wait, or the test would hang.
             fs::remove(package + "/lib/Full.so");
             ASSERT_EQ(mkfifo((package + "/lib/Full.so").c_str(), 0644), 0);
         },
         says("lib/Full.so: not a regular file")},
        {"lib a link", [&](auto&, auto& package) { behindLink(package + "/lib"); }, says("lib: is a symbolic link")},
        {"package a link", [&](auto&, auto& package) { behindLink(package); },
         says("package folder: is a symbolic link")},
        {"folder above open to all", [](auto& above, auto&) { chmod(above.c_str(), 0777); },
         [](const std::string& above) { return above + ": writable by others"; }},
        {"folder above open to its group", [](auto& above, auto&) { chmod(above.c_str(), 0775); },
         [](const std::string& above) { return above + ": writable by group"; }},
        // Like /tmp: others may add entries, but not move root's package away.
        {"folder above sticky and open to all", [](auto& above, auto&) { chmod(above.c_str(), 01777); }, says("")},
        {"folder above given away", [&](auto& above, auto&) { giveAway(above); },
         [](const std::string& above) { return above + ": not owned by root"; }},
        // A missing part is preflight's to name.
        {"manifest missing", [](auto&, auto& package) { fs::remove(package + "/manifest.plist"); }, says("")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string above = scratch.path() + "/" + std::to_string(i);
        const std::string package = installedCopyOfFull(above);
        c.change(above, package);
        // The package is opened after the change. Where it was replaced by a link, the check still
        // has to see the path as given; the resolved folder behind it would look like a proper
        // install.
        auto bundle = rg::PluginBundle::open(package);
        ASSERT_NE(bundle, nullptr);
        std::string error;
        const bool trusted = bundle->checkTrusted(&error);
        EXPECT_EQ(trusted ? std::string() : error, c.expected(above));
    }
    // A set-user-id program trusts its own user as well.
    const std::string above = scratch.path() + "/setuid";
    const std::string package = installedCopyOfFull(above);
    giveAway(package);
    std::string error;
    EXPECT_FALSE(rg::PluginBundle::open(package)->checkTrusted(&error));
    // The owners passed in replace the default, so 0 has to be listed too: only the package folder
    // was given away, and its contents and the folders above still belong to root.
    EXPECT_TRUE(rg::PluginBundle::open(package)->checkTrusted(&error, rg::TrustedOwners{{0, other}})) << error;
}

// What passed the check is what loads: a file put in its place afterwards
// is not read, by preflight or by the loader.
TEST(PluginBundle, LoadsTheFileThatWasChecked) {
    if (std::optional<std::string> why = rgtest::untrustedScratch()) GTEST_SKIP() << "the build tree is no trusted place: " << *why;
    rgtest::TempDir scratch(rgtest::trustedScratchBase());
    // This test also runs without root. The copies then belong to the user running it, who is
    // added to the owners, while 0 stays for folders above that root owns.
    rg::TrustedOwners owners{{0}};
    if (geteuid() != 0) owners.uids.push_back(geteuid());
    const std::string checkedPath = installedCopyOfFull(scratch.path() + "/checked");
    const std::string uncheckedPath = installedCopyOfFull(scratch.path() + "/unchecked");
    auto checked = rg::PluginBundle::open(checkedPath);
    auto unchecked = rg::PluginBundle::open(uncheckedPath);
    ASSERT_TRUE(checked && unchecked);
    std::string error;
    ASSERT_TRUE(checked->checkTrusted(&error, owners)) << error;
    for (const std::string& package : {checkedPath, uncheckedPath}) {
        // The new file is written under another name and renamed over the old one, which gives the
        // path a different file. The old file lives on while something holds it open. Writing into
        // Full.so directly would have changed the very file that was checked.
        rgtest::writeWholeFile(package + "/lib/New.so", "not code\n");
        fs::rename(package + "/lib/New.so", package + "/lib/Full.so");
    }
    // The unchecked copy is the control. Opened before the swap but not checked, it reads the path
    // afresh and meets the text file, which proves that the swap took effect.
    EXPECT_FALSE(unchecked->preflight(&error));
    EXPECT_EQ(error, "lib/Full.so: not an ELF file");
    EXPECT_TRUE(checked->preflight(&error)) << error;
    // Loading has to use the checked file as well, since the path now leads to text that the
    // loader would reject. The class belongs to this bundle, even though its code is a copy of
    // what Full contains.
    const rg::ClassInfo* principal = checked->principalClass(&error);
    ASSERT_NE(principal, nullptr) << error;
    EXPECT_EQ(principal->name, "FixtureReporter");
    EXPECT_EQ(principal->bundle, checked.get());
}
