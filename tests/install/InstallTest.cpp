// The install, the plug-in kit and the Debian package, tried as a user would:
// from a temporary prefix or an unpacked package, every program started with
// a bare environment (env -i), so that nothing of the build tree helps.
#include "unit/ReporterRun.h"

#include <RGSupport/PlistValue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using rgtest::CapturedRun;

const std::string kBuildDir = RG_BUILD_DIR;
const std::string kLibDir = RG_INSTALL_LIBDIR;
const std::string kManDir = RG_INSTALL_MANDIR;
const std::string kReporterDir = RG_INSTALL_REPORTERDIR;  // empty when it lies outside the prefix

std::string describe(const CapturedRun& run) {
    return "exit status " + std::to_string(run.status) + "\nstdout: " + run.out.substr(0, 2000) +
           "\nstderr: " + run.err.substr(0, 4000);
}

// program with arguments, in an empty environment plus settings ("NAME=value").
CapturedRun runBare(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& folder, const std::vector<std::string>& settings = {}) {
    std::vector<std::string> argv{"-i"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return rgtest::runCapturing("/usr/bin/env", argv, folder);
}

// program with arguments, in the test's environment (PATH finds the build tools).
CapturedRun run(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder) {
    return rgtest::runCapturing(program, arguments, folder);
}

void installTo(const std::string& prefix, const std::string& folder) {
    const CapturedRun install = run(RG_CMAKE_COMMAND, {"--install", kBuildDir, "--prefix", prefix}, folder);
    ASSERT_EQ(install.status, 0) << describe(install);
}

// The records that `rigscan -xml` printed, checked to be one per data type.
rg::PlistValue recordsOf(const CapturedRun& run, const std::vector<std::string>& dataTypes) {
    EXPECT_EQ(run.status, 0) << describe(run);
    const rg::PlistValue records = rgtest::reportRecords(run.out);
    EXPECT_EQ(records.size(), dataTypes.size()) << describe(run);
    for (std::size_t i = 0; i < std::min(records.size(), dataTypes.size()); ++i) {
        EXPECT_EQ(records.at(i).get("_dataType").stringValue(), dataTypes[i]);
        EXPECT_FALSE(records.at(i).contains("_RGExceptionDescription")) << dataTypes[i] << "\n" << run.out;
        EXPECT_FALSE(records.at(i).contains("_RGTerminationStatus")) << dataTypes[i] << "\n" << run.out;
    }
    return records;
}

// What the library of an installation sees: its package, and the reporters
// of the installation's own folder.
void expectLibrarySeesItsInstallation(const std::string& bin, const std::string& prefix, const std::string& folder) {
    const CapturedRun info = runBare(bin + "/rgsupport-info", {}, folder);
    ASSERT_EQ(info.status, 0) << describe(info);
    EXPECT_NE(info.out.find("library package: " + prefix + "/share/rgsupport\n"), std::string::npos) << info.out;
    std::smatch count;
    ASSERT_TRUE(std::regex_search(info.out, count, std::regex("reporter packages: ([0-9]+)"))) << info.out;
    EXPECT_GT(std::stoi(count[1]), 0) << info.out;
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(".rgreporter") != std::string::npos) {
            EXPECT_NE(line.find(" " + prefix + "/"), std::string::npos) << "a reporter from outside: " << line;
        }
    }

    // The software overview in the tool itself, and two data types, each in
    // a report tool of its own: the one installed beside the library.
    const rg::PlistValue one = recordsOf(runBare(bin + "/rigscan", {"-xml", "RGSoftwareDataType"}, folder),
                                         {"RGSoftwareDataType"});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_GT(one.at(0).get("_items").size(), 0u) << "no item: the software reporter did not run";
    const rg::PlistValue two = recordsOf(
        runBare(bin + "/rigscan", {"-xml", "RGSoftwareDataType", "RGPCIDataType"}, folder),
        {"RGSoftwareDataType", "RGPCIDataType"});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_GT(two.at(0).get("_items").size(), 0u);
}

// Root loads reporters only from folders that no other user can change, so
// the scratch folder of a test lies in the build tree, not under TMPDIR
// (usually /tmp, where anyone can add entries).
#define RG_TRUSTED_SCRATCH(name)                                                               \
    if (geteuid() == 0) {                                                                      \
        if (std::optional<std::string> why = rgtest::untrustedScratch())                       \
            GTEST_SKIP() << "the build tree is no trusted place: " << *why;                    \
    }                                                                                          \
    rgtest::TempDir name(rgtest::trustedScratchBase())

// The options that a tool's usage text names ("-xml", "--output", ...).
std::set<std::string> optionsOfUsage(const std::string& usage) {
    std::set<std::string> options;
    static const std::regex kOption(R"((?:^|[\s\[|,(])(--?[a-zA-Z][a-zA-Z-]*))");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), kOption); it != std::sregex_iterator(); ++it)
        options.insert((*it)[1]);
    return options;
}

}  // namespace

// Every program in bin/ starts from the prefix with nothing set: the library
// comes through its run path, the resources, modules and reporters from the
// library's own place. The manual pages read, and name every option that
// their tool's usage names.
TEST(Install, EveryInstalledToolStartsAndTheManualsRead) {
    RG_REQUIRE_PEER("man");
    RG_TRUSTED_SCRATCH(scratch);
    const std::string prefix = scratch.path() + "/prefix";
    installTo(prefix, scratch.path());
    if (HasFatalFailure()) return;
    const std::string bin = prefix + "/" + RG_INSTALL_BINDIR;

    struct Start {
        const char* tool;
        std::vector<std::string> arguments;
        const char* firstLine;  // the start of standard output; empty: nothing to compare
    };
    const std::string dump = scratch.path() + "/dump";
    const std::vector<Start> starts = {
        {"rigscan", {"-version"}, "rigscan " RG_VERSION "\n"},
        {"rgplist", {"--version"}, "rgplist " RG_VERSION "\n"},
        {"rigscan-fleet", {"--version"}, "rigscan-fleet " RG_VERSION "\n"},
        {"rgsupport-info", {}, "RGSupport " RG_VERSION "\n"},
        {"rigscan-collector", {"--version"}, "rigscan-collector " RG_VERSION "\n"},
        // The dumpers know no --version: a dump into a file is their start.
        {"rignetdump", {"-o", dump + ".net"}, ""},
        {"rigbtdump", {"-o", dump + ".bt"}, ""},
    };
    std::set<std::string> installed, checked;
    for (const auto& entry : fs::directory_iterator(bin)) installed.insert(entry.path().filename().string());
    for (const Start& start : starts) {
        checked.insert(start.tool);
        const CapturedRun ran = runBare(bin + "/" + start.tool, start.arguments, scratch.path());
        EXPECT_EQ(ran.status, 0) << start.tool << ": " << describe(ran);
        EXPECT_EQ(ran.out.rfind(start.firstLine, 0), 0u) << start.tool << ": " << ran.out;
    }
    EXPECT_EQ(installed, checked) << "every installed program has its start here";
    expectLibrarySeesItsInstallation(bin, prefix, scratch.path());

    struct Page {
        const char* name;
        const char* helpOption;
    };
    for (const Page page : {Page{"rigscan", "-help"}, Page{"rgplist", "--help"}, Page{"rigscan-collector", "--help"},
                            Page{"rigscan-fleet", "--help"}}) {
        const std::string file = prefix + "/" + kManDir + "/man1/" + page.name + ".1.gz";
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        // Wide enough that no option is hyphenated across lines.
        const CapturedRun shown = runBare("/usr/bin/man", {"--warnings", "-l", file}, scratch.path(),
                                          {"PATH=/usr/bin:/bin", "MANWIDTH=1000", "MANPAGER=cat", "LANG=C.UTF-8"});
        EXPECT_EQ(shown.status, 0) << describe(shown);
        EXPECT_EQ(shown.err, "") << page.name << ": the page has roff warnings";
        EXPECT_NE(shown.out.find(std::string(page.name) + " - "), std::string::npos) << shown.out;
        const CapturedRun usage = runBare(bin + "/" + page.name, {page.helpOption}, scratch.path());
        ASSERT_EQ(usage.status, 0) << describe(usage);
        const std::set<std::string> options = optionsOfUsage(usage.out);
        EXPECT_GE(options.size(), 4u) << usage.out;
        for (const std::string& option : options)
            EXPECT_TRUE(std::regex_search(shown.out, std::regex("(^|[^a-zA-Z-])" + option + "($|[^a-zA-Z-])")))
                << page.name << "(1) does not describe " << option << ", which its usage names";
    }
}

// The kit: the example reporter builds out of tree against the installed
// prefix, with the CMake package and with pkg-config, and either package of
// it shows its data type through RIGSCAN_REPORTER_PATH, read from a replayed
// machine.
TEST(Kit, ExampleReporterBuildsAgainstAnInstalledPrefix) {
    RG_REQUIRE_PEER("pkg-config");
    RG_TRUSTED_SCRATCH(scratch);
    const std::string prefix = scratch.path() + "/prefix";
    installTo(prefix, scratch.path());
    if (HasFatalFailure()) return;
    const std::string example = std::string(RG_SOURCE_DIR) + "/examples/LoadAverage";

    const std::string viaCMake = scratch.path() + "/cmake-build";
    const CapturedRun configured =
        run(RG_CMAKE_COMMAND,
            {"-S", example, "-B", viaCMake, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DCMAKE_CXX_COMPILER=" RG_CXX_COMPILER, "-DCMAKE_PREFIX_PATH=" + prefix},
            scratch.path());
    ASSERT_EQ(configured.status, 0) << describe(configured);
    EXPECT_NE(rgtest::readWholeFile(viaCMake + "/CMakeCache.txt")
                  .find("RGSupport_DIR:PATH=" + prefix + "/" + kLibDir + "/cmake/RGSupport\n"),
              std::string::npos)
        << "the package came from elsewhere";
    const CapturedRun built = run(RG_CMAKE_COMMAND, {"--build", viaCMake}, scratch.path());
    ASSERT_EQ(built.status, 0) << describe(built);

    // The same package by hand: the code compiled with the flags of rgsupport.pc.
    const std::string viaPkgConfig = scratch.path() + "/pkg-config-build";
    const std::string package = viaPkgConfig + "/LoadAverage.rgreporter";
    fs::create_directories(package + "/lib");
    fs::copy(example + "/manifest.plist", package + "/manifest.plist");
    fs::copy(example + "/Resources", package + "/Resources", fs::copy_options::recursive);
    const CapturedRun flags = runBare("/usr/bin/pkg-config", {"--cflags", "--libs", "rgsupport"}, scratch.path(),
                                      {"PKG_CONFIG_PATH=" + prefix + "/" + kLibDir + "/pkgconfig"});
    ASSERT_EQ(flags.status, 0) << describe(flags);
    std::vector<std::string> compile{"-std=c++20", "-shared", "-fPIC", "-Wl,--no-undefined", "-o",
                                     package + "/lib/LoadAverage.so", example + "/LoadAverageReporter.cpp"};
    std::istringstream words(flags.out);
    for (std::string word; words >> word;) compile.push_back(word);
    EXPECT_NE(flags.out.find("-I" + prefix), std::string::npos) << flags.out;
    const CapturedRun compiled = run(RG_CXX_COMPILER, compile, scratch.path());
    ASSERT_EQ(compiled.status, 0) << describe(compiled);

    const std::string machine = scratch.path() + "/machine";
    fs::create_directories(machine + "/proc");
    rgtest::writeWholeFile(machine + "/proc/loadavg", "0.25 0.50 1.00 3/120 4242\n");
    const std::string rigscan = prefix + "/" + RG_INSTALL_BINDIR + "/rigscan";
    for (const std::string& folder : {viaCMake, viaPkgConfig}) {
        SCOPED_TRACE(folder);
        const std::vector<std::string> settings{"RIGSCAN_REPORTER_PATH=" + folder, "RIGSCAN_SYSROOT=" + machine};
        const rg::PlistValue records =
            recordsOf(runBare(rigscan, {"-xml", "RGLoadAverageDataType"}, scratch.path(), settings),
                      {"RGLoadAverageDataType"});
        ASSERT_EQ(records.size(), 1u);
        const rg::PlistValue item = records.at(0).get("_items").at(0);
        EXPECT_EQ(item.get("one_minute").stringValue(), "0.25");
        EXPECT_EQ(item.get("fifteen_minutes").stringValue(), "1.00");
        EXPECT_EQ(item.get("runnable_tasks").integerValue(), 3);
        EXPECT_EQ(item.get("tasks").integerValue(), 120);

        // By the short name of its manifest, in the English of its string table.
        const CapturedRun text = runBare(rigscan, {"loadavg"}, scratch.path(), settings);
        EXPECT_EQ(text.status, 0) << describe(text);
        EXPECT_NE(text.out.find("Last 15 Minutes: 1.00\n"), std::string::npos) << text.out;
        const CapturedRun list = runBare(rigscan, {"-list"}, scratch.path(), settings);
        EXPECT_TRUE(std::regex_search(list.out, std::regex("\nloadavg +RGLoadAverageDataType +Load Average +- +The "
                                                           "load average of the last 1, 5 and 15 minutes")))
            << list.out;
    }
}

// The Debian package of the build: its dependencies from the libraries its
// programs need, and, unpacked into a scratch root, the tools, library,
// reporters, resources, manuals and kit in their places and a rigscan that
// runs from there.
TEST(Package, DebianPackageUnpackedIntoAScratchRootRuns) {
    for (const char* peer : {"dpkg-deb", "dpkg-shlibdeps", "file"}) RG_REQUIRE_PEER(peer);
    RG_TRUSTED_SCRATCH(scratch);
    const std::string out = scratch.path() + "/out";
    const CapturedRun made =
        run(RG_CPACK_COMMAND, {"-G", "DEB", "--config", kBuildDir + "/CPackConfig.cmake", "-B", out}, scratch.path());
    ASSERT_EQ(made.status, 0) << describe(made);
    std::vector<std::string> debs;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".deb") debs.push_back(entry.path().string());
    ASSERT_EQ(debs.size(), 1u) << made.out;

    const CapturedRun fields = run("/usr/bin/dpkg-deb", {"--field", debs[0], "Package", "Depends"}, scratch.path());
    ASSERT_EQ(fields.status, 0) << describe(fields);
    EXPECT_NE(fields.out.find("Package: rgsupport\n"), std::string::npos) << fields.out;
    for (const char* library : {"libc6 (", "libstdc++6 (", "libexpat1 (", "libcurl4 (", "libcups2 ("})
        EXPECT_NE(fields.out.find(library), std::string::npos) << library << " missing from " << fields.out;

    const std::string root = scratch.path() + "/root";
    const CapturedRun unpacked = run("/usr/bin/dpkg", {"-x", debs[0], root}, scratch.path());
    ASSERT_EQ(unpacked.status, 0) << describe(unpacked);
    const std::string usr = root + "/usr";
    for (const std::string& file :
         {std::string(RG_INSTALL_BINDIR) + "/rigscan", std::string(RG_INSTALL_BINDIR) + "/rgplist",
          kLibDir + "/librgsupport.so.0", kLibDir + "/rgsupport/rgsupport-print.so",
          std::string("share/rgsupport/manifest.plist"),
          kManDir + "/man1/rigscan.1.gz", kManDir + "/man1/rgplist.1.gz", kManDir + "/man1/rigscan-fleet.1.gz",
          std::string(RG_INSTALL_BINDIR) + "/rigscan-fleet",
          std::string("share/bash-completion/completions/rigscan"), std::string("include/RGSupport/RGReporter.h"),
          kLibDir + "/pkgconfig/rgsupport.pc", kLibDir + "/cmake/RGSupport/RGSupportConfig.cmake"})
        EXPECT_TRUE(fs::exists(usr + "/" + file)) << file << " is not in the package";
    if (!kReporterDir.empty()) {
        EXPECT_TRUE(fs::exists(usr + "/" + kReporterDir + "/Software.rgreporter/manifest.plist"));
    }
    expectLibrarySeesItsInstallation(usr + "/" + RG_INSTALL_BINDIR, usr, scratch.path());
}
