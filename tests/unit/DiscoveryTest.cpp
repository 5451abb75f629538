// Reporter discovery, run in a probe process per environment (the tables
// are built once per process): search folders, the package table, the
// data-type table, failed packages, root safety and an installed copy.
#include <RGSupport/RGReporter.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using rgtest::fixtureFolder;
using rgtest::fixturePackagePath;

namespace {

const std::string kProbe = std::string(RG_TEST_REPORTERS_DIR) + "/rg_discovery_probe";

struct ProbeOutput {
    int status = -1;
    std::vector<std::string> folders, logs, bundles, types;
    std::string library;
};

// Runs the probe with the given environment changes; prints its output on failure.
ProbeOutput runProbe(std::initializer_list<std::pair<const char*, std::optional<std::string>>> environment,
                     const std::vector<std::string>& dataTypes = {}) {
    ProbeOutput output;
    rgtest::CommandResult result;
    {
        rgtest::ScopedEnv env(environment);
        std::vector<std::string> argv{kProbe};
        argv.insert(argv.end(), dataTypes.begin(), dataTypes.end());
        result = rgtest::runCommand(argv);
    }
    output.status = result.status;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view kind = std::string_view(line).substr(0, line.find(' '));
        std::string rest = line.size() > kind.size() ? line.substr(kind.size() + 1) : std::string();
        if (kind == "folder") output.folders.push_back(rest);
        if (kind == "log") output.logs.push_back(rest);
        if (kind == "bundle") output.bundles.push_back(rest);
        if (kind == "type") output.types.push_back(rest);
        if (kind == "library") output.library = rest;
    }
    return output;
}

// The folder of the librgsupport.so that this test runs with.
std::string libraryDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&rg::RGReporter::reporterSearchFolders), &info) == 0 || !info.dli_fname) return {};
    return fs::canonical(info.dli_fname).parent_path().string();
}

std::string bundleLine(const std::string& identifier, const std::string& version, const std::string& path) {
    return identifier + " " + version + " " + path;
}

}  // namespace

TEST(Discovery, BuildsThePackageAndDataTypeTables) {
    const std::string system = fixtureFolder("system"), user = fixtureFolder("user");
    ProbeOutput out = runProbe({{"RIGSCAN_REPORTER_PATH", system + ":" + user}},
                               {"RGTestDataType", "RGShadowDataType", "RGBrokenDataType", "RGUnknownDataType",
                                "rgtestdatatype"});
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.folders, (std::vector<std::string>{system, user}));
    // Ascending identifier; no package without an identifier; the user folder's shadow wins.
    EXPECT_EQ(out.bundles,
              (std::vector<std::string>{
                  bundleLine("org.rgsupport.test.bare", "0.9", fixturePackagePath("Bare")),
                  bundleLine("org.rgsupport.test.full", "1.2", fixturePackagePath("Full")),
                  bundleLine("org.rgsupport.test.nodatatype", "1.0", fixturePackagePath("NoDataType")),
                  bundleLine("org.rgsupport.test.noprincipal", "1.0", fixturePackagePath("NoPrincipal")),
                  bundleLine("org.rgsupport.test.plainclass", "1.0", fixturePackagePath("PlainClass")),
                  bundleLine("org.rgsupport.test.shadow", "user", fixturePackagePath("Shadow", "user")),
                  bundleLine("org.rgsupport.test.sizeonly", "1.0", fixturePackagePath("SizeOnly")),
              }));
    // Both packages of one data type, in table order; a package without
    // RGDataType in none; an unknown data type (or another case) is null.
    EXPECT_EQ(out.types, (std::vector<std::string>{
                             "RGTestDataType org.rgsupport.test.bare org.rgsupport.test.full",
                             "RGShadowDataType org.rgsupport.test.shadow",
                             "RGBrokenDataType org.rgsupport.test.noprincipal org.rgsupport.test.plainclass",
                             "RGUnknownDataType (null)",
                             "rgtestdatatype (null)",
                         }));
    // A plain file is logged without an error text, a broken manifest with one.
    ASSERT_EQ(out.logs.size(), 2u);
    EXPECT_EQ(out.logs[0], "Error loading " + fixturePackagePath("Bogus") + ": (null)");
    EXPECT_EQ(out.logs[1].rfind("Error loading " + fixturePackagePath("BrokenManifest") + ": manifest.plist: ", 0), 0u)
        << out.logs[1];
}

TEST(Discovery, LaterFoldersReplaceEarlierOnesByIdentifier) {
    ProbeOutput out = runProbe({{"RIGSCAN_REPORTER_PATH", fixtureFolder("user") + ":" + fixtureFolder("system")}});
    ASSERT_EQ(out.status, 0);
    auto shadow = std::find_if(out.bundles.begin(), out.bundles.end(),
                               [](const std::string& b) { return b.rfind("org.rgsupport.test.shadow ", 0) == 0; });
    ASSERT_NE(shadow, out.bundles.end());
    EXPECT_EQ(*shadow, bundleLine("org.rgsupport.test.shadow", "system", fixturePackagePath("Shadow")));

    // Missing folders and empty entries are no error.
    out = runProbe({{"RIGSCAN_REPORTER_PATH", fixtureFolder("missing") + "::" + fixtureFolder("user")}},
                   {"RGShadowDataType"});
    EXPECT_EQ(out.folders, (std::vector<std::string>{fixtureFolder("missing"), fixtureFolder("user")}));
    EXPECT_TRUE(out.logs.empty());
    EXPECT_EQ(out.bundles.size(), 1u);
}

TEST(Discovery, DefaultFoldersStartBesideTheLibrary) {
    rgtest::TempDir data;
    fs::create_directories(data.path() + "/rigscan/reporters");
    fs::copy(fixturePackagePath("Bare"), data.path() + "/rigscan/reporters/Bare.rgreporter", fs::copy_options::recursive);
    ProbeOutput out = runProbe({{"RIGSCAN_REPORTER_PATH", std::nullopt}, {"XDG_DATA_HOME", data.path()}});
    ASSERT_EQ(out.status, 0);
    ASSERT_GE(out.folders.size(), 2u);
    // The build tree mirrors an install: lib/rigscan/reporters beside lib/librgsupport.so.
    EXPECT_EQ(out.folders[0], libraryDirectory() + "/rigscan/reporters");
    const std::string userFolder = data.path() + "/rigscan/reporters";
    const bool privileged = geteuid() == 0;
    // The user's folder is never searched by a privileged process.
    EXPECT_EQ(std::count(out.folders.begin(), out.folders.end(), userFolder), privileged ? 0 : 1);
    bool foundBare = std::any_of(out.bundles.begin(), out.bundles.end(), [&](const std::string& b) {
        return b == bundleLine("org.rgsupport.test.bare", "0.9", userFolder + "/Bare.rgreporter");
    });
    EXPECT_EQ(foundBare, !privileged);

    // A relative XDG_DATA_HOME is ignored (the home folder from the password entry instead).
    out = runProbe({{"RIGSCAN_REPORTER_PATH", std::nullopt}, {"XDG_DATA_HOME", "relative/data"}});
    for (const std::string& folder : out.folders) EXPECT_EQ(folder.front(), '/') << folder;
}

TEST(Discovery, RootLoadsNoPackageThatOthersCouldChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    rgtest::TempDir folder;
    for (const char* name : {"Full", "Bare", "SizeOnly"})
        fs::copy(fixturePackagePath(name), folder.path() + "/" + name + ".rgreporter", fs::copy_options::recursive);
    chmod((folder.path() + "/Full.rgreporter/lib/Full.so").c_str(), 0757);
    ASSERT_EQ(chown((folder.path() + "/Bare.rgreporter/manifest.plist").c_str(), 65534, 65534), 0);
    ProbeOutput out = runProbe({{"RIGSCAN_REPORTER_PATH", folder.path()}});
    EXPECT_EQ(out.logs, (std::vector<std::string>{
                            "Error loading " + folder.path() + "/Bare.rgreporter: manifest.plist: not owned by root",
                            "Error loading " + folder.path() + "/Full.rgreporter: lib/Full.so: writable by others",
                        }));
    EXPECT_EQ(out.bundles, (std::vector<std::string>{bundleLine("org.rgsupport.test.sizeonly", "1.0",
                                                                folder.path() + "/SizeOnly.rgreporter")}));
}

// After an install to any prefix, the library finds its package and the
// reporter folder under that prefix, with no variable set.
TEST(Discovery, AnInstalledLibraryFindsItsPackageUnderItsPrefix) {
    RG_REQUIRE_PEER("cmake");
    rgtest::TempDir prefix;
    rgtest::CommandResult install = rgtest::runCommand({"cmake", "--install", RG_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.status, 0) << install.out;
    std::string libraryDir;
    for (const auto& entry : fs::recursive_directory_iterator(prefix.path()))
        if (entry.path().filename() == "librgsupport.so.0") libraryDir = entry.path().parent_path().string();
    ASSERT_FALSE(libraryDir.empty());
    ProbeOutput out = runProbe({{"RIGSCAN_REPORTER_PATH", std::nullopt}, {"LD_LIBRARY_PATH", libraryDir}});
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.library.rfind(prefix.path() + "/", 0), 0u) << out.library;
    EXPECT_EQ(fs::path(out.library).filename(), "rgsupport");
    EXPECT_TRUE(fs::exists(out.library + "/Resources/RGProperties.plist"));
    ASSERT_FALSE(out.folders.empty());
    EXPECT_EQ(out.folders[0], libraryDir + "/rigscan/reporters");
}
