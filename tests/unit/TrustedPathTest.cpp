// The trusted walk on its own: how paths are taken apart, which parts stop
// it and how it names them, and that the descriptor it returns is the file
// that was checked. The owners and modes of packages are PluginBundleTest's.
#include <RGSupport/TrustedPath.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(TrustedPath, WalksAbsolutePathsWithoutFollowingLinks) {
    if (!rg::openTrusted("/", rg::TrustedKind::Folder)) GTEST_SKIP() << "this machine's root folder is not root's";
    struct Case {
        const char* path;
        rg::TrustedKind kind;
        rg::TrustProblem problem;
        const char* error;  // empty: opened
    };
    const Case cases[] = {
        {"/", rg::TrustedKind::Folder, rg::TrustProblem::None, ""},
        {"//etc/./passwd", rg::TrustedKind::File, rg::TrustProblem::None, ""},
        {"/etc/../etc/passwd", rg::TrustedKind::File, rg::TrustProblem::None, ""},  // ".." taken lexically
        {"/..", rg::TrustedKind::Folder, rg::TrustProblem::None, ""},
        {"/", rg::TrustedKind::File, rg::TrustProblem::WrongKind, "/: not a regular file"},
        {"/etc", rg::TrustedKind::File, rg::TrustProblem::WrongKind, "/etc: not a regular file"},
        {"/etc/passwd/x", rg::TrustedKind::File, rg::TrustProblem::WrongKind, "/etc/passwd: not a folder"},
        {"/dev/null", rg::TrustedKind::File, rg::TrustProblem::WrongKind, "/dev/null: not a regular file"},
        {"/proc/self/exe", rg::TrustedKind::File, rg::TrustProblem::SymbolicLink, "/proc/self: is a symbolic link"},
        {"/no-such-folder-here/x", rg::TrustedKind::File, rg::TrustProblem::Missing, "/no-such-folder-here is missing"},
        {"etc/passwd", rg::TrustedKind::File, rg::TrustProblem::Path, "etc/passwd: not an absolute path"},
        {"", rg::TrustedKind::Folder, rg::TrustProblem::Path, ": not an absolute path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        rg::TrustedOpen opened = rg::openTrusted(c.path, c.kind);
        EXPECT_EQ(static_cast<bool>(opened), *c.error == '\0');
        EXPECT_EQ(opened.problem, c.problem);
        EXPECT_EQ(opened.error, c.error);
    }
}

TEST(TrustedPath, StaysInsideTheFolderItStartsFrom) {
    rg::TrustedOpen etc = rg::openTrusted("/etc", rg::TrustedKind::Folder);
    if (!etc) GTEST_SKIP() << etc.error;
    struct Case {
        const char* path;
        const char* error;
    };
    const Case cases[] = {
        {"passwd", ""},
        {"./passwd", ""},
        {"../etc/passwd", "../etc/passwd: leaves its folder"},
        {"/etc/passwd", "\"/etc/passwd\": not a relative path"},
        {"", "\"\": not a relative path"},
        {"passwd/x", "passwd: not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        rg::TrustedOpen opened = rg::openTrustedAt(etc.fd.get(), c.path, rg::TrustedKind::File);
        EXPECT_EQ(opened.error, c.error);
    }
    EXPECT_TRUE(rg::openTrustedAt(etc.fd.get(), "passwd", rg::TrustedKind::File));  // the folder is still usable
}

// The name that dlopen and exec are given reaches the checked file, even
// after another file has taken its name.
TEST(TrustedPath, TheDescriptorPathIsTheCheckedFile) {
    if (std::optional<std::string> why = rgtest::untrustedScratch()) GTEST_SKIP() << "the build tree is no trusted place: " << *why;
    rgtest::TempDir scratch(rgtest::trustedScratchBase());
    const std::string file = scratch.path() + "/tool";
    rgtest::writeWholeFile(file, "checked\n");
    chmod(file.c_str(), 0755);
    rg::TrustedOwners owners = rg::TrustedOwners::ofThisProcess();
    if (!owners.contains(geteuid())) owners.uids.push_back(geteuid());
    rg::TrustedOpen opened = rg::openTrusted(file, rg::TrustedKind::File, owners);
    ASSERT_TRUE(opened) << opened.error;
    rgtest::writeWholeFile(scratch.path() + "/other", "swapped in\n");
    fs::rename(scratch.path() + "/other", file);
    EXPECT_EQ(rgtest::readWholeFile(rg::descriptorPath(opened.fd.get())), "checked\n");
    EXPECT_EQ(rgtest::readWholeFile(file), "swapped in\n");

    // A FIFO is refused without waiting for a writer.
    ASSERT_EQ(mkfifo((scratch.path() + "/fifo").c_str(), 0644), 0);
    EXPECT_EQ(rg::openTrusted(scratch.path() + "/fifo", rg::TrustedKind::File, owners).error,
              scratch.path() + "/fifo: not a regular file");
}

// With the standard descriptors closed, what the walk returns never takes
// their numbers, where a later redirection of standard output would put
// another file under the checked descriptor.
TEST(TrustedPath, NeverTakesAStandardDescriptor) {
    if (!rg::openTrusted("/etc/passwd", rg::TrustedKind::File)) GTEST_SKIP() << "/etc/passwd is not root's here";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        rg::TrustedOpen file = rg::openTrusted("/etc/passwd", rg::TrustedKind::File);
        rg::TrustedOpen folder = rg::openTrusted("/etc", rg::TrustedKind::Folder);
        _exit(file && folder && file.fd.get() > STDERR_FILENO && folder.fd.get() > STDERR_FILENO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
