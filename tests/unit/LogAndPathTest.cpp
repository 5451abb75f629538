/*
 * Checks the log formatter and its replaceable sink, then the file access of a path context rooted
 * in a temporary folder. The second test builds a small sysfs-like tree and reads it through one
 * context. Its steps build on each other: later checks use the FIFO and files that earlier ones
 * added, and the tree is removed last.
 */
#include <RGSupport/Log.h>
#include <RGSupport/PathContext.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

TEST(Log, FormatsMessagesAndReachesTheSink) {
    const struct {
        const char* format;
        // An empty optional prints as (null), while a placeholder with no argument left stays in
        // the text as written.
        std::initializer_list<std::optional<std::string_view>> arguments;
        const char* expected;
    } cases[] = {
        {"Error loading %@: %@", {"/a/b.rgreporter", std::nullopt}, "Error loading /a/b.rgreporter: (null)"},
        {"status: %d", {"3"}, "status: 3"},
        {"100%% of %@", {"it"}, "100% of it"},
        {"%@ and %@", {"one"}, "one and %@"},
    };
    for (const auto& c : cases) EXPECT_EQ(rg::formatMessage(c.format, c.arguments), c.expected);

    std::vector<std::string> lines;
    rg::LogSink previous = rg::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    rg::logFormat("hello %@", {"world"});
    // The sink holds a reference to the local vector, so the previous one goes back before an
    // assertion can leave the test.
    rg::setLogSink(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "hello world");
}

TEST(PathContext, ReadsUnderItsRoot) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/rg-path-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and is
    // the folder's path afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path root = pattern;
    fs::create_directories(root / "sys/class/net/eth0");
    std::ofstream(root / "sys/class/net/eth0/address") << "52:54:00:12:34:56\n";
    fs::create_directory_symlink("../../devices/x", root / "sys/class/net/link");

    // The trailing slash must not double up in resolved paths.
    rg::PathContext context(root.string() + "/");
    EXPECT_EQ(context.resolve("/sys/class/net"), root.string() + "/sys/class/net");
    // The attribute read drops the final newline that readFile keeps.
    EXPECT_EQ(context.readAttribute("/sys/class/net/eth0/address").value_or(""), "52:54:00:12:34:56");
    EXPECT_EQ(context.readFile("/sys/class/net/eth0/address").value_or(""), "52:54:00:12:34:56\n");
    EXPECT_FALSE(context.readFile("/sys/missing").has_value());
    // A FIFO planted in a replayed tree is refused at once, never waited on.
    ASSERT_EQ(mkfifo((root / "sys/class/net/eth0/mtu").c_str(), 0644), 0);
    EXPECT_FALSE(context.readAttribute("/sys/class/net/eth0/mtu").has_value());
    // The link is listed although its target does not exist in the tree.
    EXPECT_EQ(context.listDirectory("/sys/class/net"), (std::vector<std::string>{"eth0", "link"}));
    EXPECT_EQ(context.readLink("/sys/class/net/link").value_or(""), "../../devices/x");
    EXPECT_TRUE(context.isDirectory("/sys/class"));
    EXPECT_TRUE(rg::PathContext().isHostRoot());

    // Read to the limit whether the file's size is known or not (/proc says 0).
    std::ofstream(root / "sys/class/net/eth0/uevent") << std::string(100, 'u');
    // A limit below the size cuts the text short instead of failing.
    EXPECT_EQ(context.readFile("/sys/class/net/eth0/uevent", 10).value_or("").size(), 10u);
    EXPECT_EQ(context.readFile("/sys/class/net/eth0/uevent", 100).value_or("").size(), 100u);
    EXPECT_EQ(context.readFile("/sys/class/net/eth0/uevent").value_or("").size(), 100u);
    EXPECT_NE(rg::PathContext().readFile("/proc/self/status").value_or("").find("Pid:"), std::string::npos);

    // Times of many files of one folder: only regular files, and never a
    // name that reaches outside it.
    const timespec set[2] = {{1000, 0}, {1234567890, 0}};
    // The first time is the access time, the second the modification time, hence 1234567890 below.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "sys/class/net/eth0/uevent").c_str(), set, 0), 0);
    std::ofstream(root / "sys/class/outside") << "x";
    // Answers match the names by position, repeats included. "../../outside" would resolve to the
    // existing sys/class/outside, so its empty answer comes from the name being refused.
    const std::vector<std::optional<std::int64_t>> times = context.modificationTimes(
        "/sys/class/net/eth0", {"uevent", "missing", "mtu", "../../outside", "", "uevent"});
    EXPECT_EQ(times, (std::vector<std::optional<std::int64_t>>{1234567890, std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt, 1234567890}));
    EXPECT_EQ(context.modificationTimes("/sys/missing", {"uevent"}),
              (std::vector<std::optional<std::int64_t>>{std::nullopt}));
    fs::remove_all(root);
}
