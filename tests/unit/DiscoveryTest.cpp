// Reporter discovery, run in a probe process per environment (the tables
// are built once per process): search folders, the package table, the
// data-type table, failed packages, root safety and an installed copy.
#include <RGSupport/RGReporter.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using rgtest::fixtureFolder;
using rgtest::fixturePackagePath;

namespace {

const std::string kProbe = std::string(RG_TEST_REPORTERS_DIR) + "/rg_discovery_probe";

struct ProbeOutput {
    int status = -1;
    std::vector<std::string> folders, logs, bundles, loaded, types;
    std::string library;
    // With --focus: the type and log lines before the whole table was asked for.
    std::vector<std::string> focusedTypes, focusedLogs;
};

// Runs the probe (under wrapper, when given) with the given environment
// changes and arguments: options, then data types.
ProbeOutput runProbe(std::initializer_list<std::pair<const char*, std::optional<std::string>>> environment,
                     const std::vector<std::string>& arguments = {}, const std::vector<std::string>& wrapper = {}) {
    ProbeOutput output;
    rgtest::CommandResult result;
    {
        rgtest::ScopedEnv env(environment);
        std::vector<std::string> argv = wrapper;
        argv.push_back(kProbe);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        result = rgtest::runCommand(argv);
    }
    output.status = result.status;
    std::istringstream lines(result.out);
    std::string line;
    bool whole = std::find(arguments.begin(), arguments.end(), "--focus") == arguments.end();
    while (std::getline(lines, line)) {
        std::string_view kind = std::string_view(line).substr(0, line.find(' '));
        std::string rest = line.size() > kind.size() ? line.substr(kind.size() + 1) : std::string();
        if (kind == "whole") whole = true;
        if (!whole) {
            if (kind == "type") output.focusedTypes.push_back(rest);
            if (kind == "log") output.focusedLogs.push_back(rest);
            continue;
        }
        if (kind == "folder") output.folders.push_back(rest);
        if (kind == "log") output.logs.push_back(rest);
        if (kind == "bundle") output.bundles.push_back(rest);
        if (kind == "loaded") output.loaded.push_back(rest);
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

// A run that names its data types checks the code of their packages only
// (and of those that share their identifiers) until something asks for the
// whole table: what it finds is what the whole table gives, a refused
// package falling back to an earlier folder's, and the whole table still
// logs every other problem. As root, a package whose code another user
// could change is refused the same way.
TEST(Discovery, AFocusChecksOnlyThePackagesOfTheDataTypesNamed) {
    const bool root = geteuid() == 0;
    if (std::optional<std::string> why = rgtest::untrustedScratch(); root && why)
        GTEST_SKIP() << "the build tree is no trusted place: " << *why;
    rgtest::TempDir base(rgtest::trustedScratchBase());
    const std::string first = base.path() + "/first", second = base.path() + "/second";
    fs::create_directories(first);
    fs::create_directories(second);
    for (const char* name : {"Shadow", "Full", "SizeOnly"})
        fs::copy(fixturePackagePath(name), first + "/" + name + ".rgreporter", fs::copy_options::recursive);
    fs::copy(fixturePackagePath("Shadow", "user"), second + "/Shadow.rgreporter", fs::copy_options::recursive);
    fs::copy(fixturePackagePath("Bare"), second + "/Bare.rgreporter", fs::copy_options::recursive);
    // No code at all: refused when the code's header is read.
    for (const std::string& code : {second + "/Shadow.rgreporter/lib/Shadow.so", second + "/Bare.rgreporter/lib/Bare.so"})
        std::ofstream(code, std::ios::trunc) << "not code\n";
    if (root) chmod((first + "/Full.rgreporter/lib/Full.so").c_str(), 0757);
    const std::string path = first + ":" + second;
    const std::vector<std::string> types = {"RGShadowDataType", "RGTestDataType", "RGSizeOnlyDataType"};

    ProbeOutput whole = runProbe({{"RIGSCAN_REPORTER_PATH", path}}, types);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(whole.types.size(), types.size());
    // The later folder's shadow is refused, so the earlier one stays.
    EXPECT_EQ(whole.types[0], "RGShadowDataType org.rgsupport.test.shadow");
    EXPECT_NE(std::find(whole.bundles.begin(), whole.bundles.end(),
                        bundleLine("org.rgsupport.test.shadow", "system", first + "/Shadow.rgreporter")),
              whole.bundles.end());
    ASSERT_EQ(whole.logs.size(), root ? 3u : 2u);

    struct Case {
        std::size_t type;                    // in types
        std::vector<std::string> refused;    // the packages whose problems its run logs
    };
    const std::vector<Case> cases = {
        {0, {second + "/Shadow.rgreporter"}},
        {1, root ? std::vector<std::string>{second + "/Bare.rgreporter", first + "/Full.rgreporter"}
                 : std::vector<std::string>{second + "/Bare.rgreporter"}},
        {2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(types[c.type]);
        std::vector<std::string> arguments = {"--focus", types[c.type]};
        arguments.insert(arguments.end(), types.begin(), types.end());
        ProbeOutput focused = runProbe({{"RIGSCAN_REPORTER_PATH", path}}, arguments);
        ASSERT_EQ(focused.status, 0);
        EXPECT_EQ(focused.focusedTypes, std::vector<std::string>{whole.types[c.type]});
        std::vector<std::string> early, late;
        for (const std::string& line : whole.logs) {
            const bool named = std::any_of(c.refused.begin(), c.refused.end(), [&](const std::string& package) {
                return line.rfind("Error loading " + package + ": ", 0) == 0;
            });
            (named ? early : late).push_back(line);
        }
        EXPECT_EQ(early.size(), c.refused.size());
        std::sort(focused.focusedLogs.begin(), focused.focusedLogs.end());
        std::sort(early.begin(), early.end());
        EXPECT_EQ(focused.focusedLogs, early);
        // The whole table afterwards: the same packages, the rest of the log.
        EXPECT_EQ(focused.bundles, whole.bundles);
        EXPECT_EQ(focused.types, whole.types);
        EXPECT_EQ(focused.logs, late);
    }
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
    if (std::optional<std::string> why = rgtest::untrustedScratch()) GTEST_SKIP() << "the build tree is no trusted place: " << *why;
    rgtest::TempDir folder(rgtest::trustedScratchBase());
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

namespace {

constexpr unsigned kOtherUser = 65534;

// Gives path, and everything below it, to the other user.
void giveAway(const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path))
        ASSERT_EQ(lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0) << entry.path();
}

// A fresh folder that root may trust (mode 0755, so that the other user can
// reach what is inside), or a reason to skip.
std::optional<std::string> makeScratch(std::optional<rgtest::TempDir>& scratch) {
    if (geteuid() != 0) return "needs root, to act as another user";
    if (std::optional<std::string> why = rgtest::untrustedScratch()) return "the build tree is no trusted place: " + *why;
    scratch.emplace(rgtest::trustedScratchBase());
    chmod(scratch->path().c_str(), 0755);
    return std::nullopt;
}

}  // namespace

// Another user's search folder: every package in it is refused as root,
// however sound the package itself; that user still loads it.
TEST(Discovery, RootRefusesASearchFolderOfAnotherUser) {
    std::optional<rgtest::TempDir> scratch;
    if (std::optional<std::string> why = makeScratch(scratch)) GTEST_SKIP() << *why;
    RG_REQUIRE_PEER("setpriv");
    const std::string folder = scratch->path() + "/theirs";
    fs::create_directory(folder);
    fs::copy(fixturePackagePath("Full"), folder + "/Full.rgreporter", fs::copy_options::recursive);
    ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    chmod(folder.c_str(), 0755);

    ProbeOutput root = runProbe({{"RIGSCAN_REPORTER_PATH", folder}}, {"--load"});
    EXPECT_EQ(root.logs, (std::vector<std::string>{"Error loading " + folder + "/Full.rgreporter: " + folder +
                                                   ": not owned by root"}));
    EXPECT_TRUE(root.bundles.empty());
    EXPECT_TRUE(root.loaded.empty());

    ProbeOutput theirs = runProbe({{"RIGSCAN_REPORTER_PATH", folder}}, {"--load"},
                                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    ASSERT_EQ(theirs.status, 0);
    EXPECT_TRUE(theirs.logs.empty()) << theirs.logs.front();
    EXPECT_EQ(theirs.loaded, (std::vector<std::string>{"org.rgsupport.test.full"}));
}

// The other user swaps a link between root's package and their own while
// root discovers and loads a few hundred times: their code never runs in
// root's process. Once with the link as the package, once as the search folder.
TEST(Discovery, RootNeverLoadsCodeSwappedInByAnotherUser) {
    std::optional<rgtest::TempDir> scratch;
    if (std::optional<std::string> why = makeScratch(scratch)) GTEST_SKIP() << *why;
    const std::string base = scratch->path();
    // Root's own package, and the other user's, each in a folder of its owner.
    fs::create_directories(base + "/root-reporters");
    fs::copy(fixturePackagePath("Full"), base + "/root-reporters/Swap.rgreporter", fs::copy_options::recursive);
    fs::create_directories(base + "/their-reporters");
    fs::copy(fixturePackagePath("Intruder", "swap"), base + "/their-reporters/Swap.rgreporter",
             fs::copy_options::recursive);
    giveAway(base + "/their-reporters");
    const std::string loadLog = base + "/loads";

    struct Case {
        const char* name;
        std::string link, rootTarget, theirTarget, searchPath;
    };
    const std::string attic = base + "/attic";  // the other user's folder, where the link lives
    const std::vector<Case> cases = {
        {"the package", attic + "/Swap.rgreporter", base + "/root-reporters/Swap.rgreporter",
         base + "/their-reporters/Swap.rgreporter", attic},
        {"the search folder", attic + "/reporters", base + "/root-reporters", base + "/their-reporters",
         attic + "/reporters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(attic);
        fs::create_directory(attic);
        giveAway(attic);
        fs::create_symlink(c.rootTarget, c.link);
        giveAway(c.link);
        const std::string next = c.link + ".next";
        const std::string targets[2] = {c.rootTarget, c.theirTarget};
        // The other user swaps the link until stopped (at most a minute).
        pid_t swapper = fork();
        ASSERT_GE(swapper, 0);
        if (swapper == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(1);
            for (long i = 0; i < 20'000'000; ++i) {
                unlink(next.c_str());
                if (symlink(targets[i % 2].c_str(), next.c_str()) != 0 || rename(next.c_str(), c.link.c_str()) != 0)
                    _exit(2);
                if (i % 1000 == 999 && getppid() == 1) _exit(0);
            }
            _exit(0);
        }
        ProbeOutput out = runProbe({{"RIGSCAN_REPORTER_PATH", c.searchPath}, {"RG_TEST_LOAD_LOG", loadLog}},
                                   {"--load", "--repeat", "300"});
        kill(swapper, SIGKILL);
        int status = 0;
        waitpid(swapper, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the swapping stopped early: status " << status;
        ASSERT_EQ(out.status, 0);
        EXPECT_TRUE(out.loaded.empty()) << out.loaded.front();
        EXPECT_EQ(rgtest::readWholeFile(loadLog), "");
        // Each run said why, naming the other user's folder.
        ASSERT_EQ(out.logs.size(), 300u);
        for (const std::string& line : out.logs) EXPECT_NE(line.find(attic + ": not owned by root"), std::string::npos) << line;
    }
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
