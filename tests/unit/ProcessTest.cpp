// Child processes: launch errors, output and exit status (signals counted
// as 128 + the signal), the termination request and the group kill, waits
// with a deadline, what the child inherits, and the current process.
#include <RGSupport/ChildProcess.h>

#include "ProcessProbe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

using rg::ChildProcess;
using namespace std::chrono_literals;

namespace {

// Deadlines are absolute points on the class's own clock. The delay starts counting when this is
// called, so build the value in the same expression as the wait it limits.
ChildProcess::Clock::time_point in(std::chrono::milliseconds delay) { return ChildProcess::Clock::now() + delay; }

std::unique_ptr<ChildProcess> shell(const std::string& script) {
    return std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", script});
}

struct RunResult {
    std::string out;
    // Stays -1 when the launch fails, which no exit status or signal sum can equal.
    int status = -1;
};

RunResult runToEnd(ChildProcess& child) {
    RunResult run;
    std::optional<std::string> error = child.launch();
    // The streamed part is evaluated only when the check fails, so *error is never read from an
    // empty optional.
    EXPECT_FALSE(error) << *error;
    if (error) return run;
    // Output is read before the wait: a child that fills the pipe blocks until someone reads, and
    // waiting first would then never return. The read is limited to 10 s and 1 MiB.
    run.out = child.readOutput(in(10s), 1 << 20).bytes;
    run.status = child.wait();
    return run;
}

}  // namespace

TEST(ChildProcess, ExitStatusAndSignalsFollowTheShellConvention) {
    struct Case {
        const char* script;
        std::string out;
        // An ordinary exit code passes through unchanged, as 3 does. SIGTERM is 15 and gives 143,
        // SIGSEGV is 11 and gives 139, SIGABRT is 6 and gives 134.
        int status;
    } cases[] = {
        {"printf hello", "hello", 0},
        {"printf partial; exit 3", "partial", 3},
        {"kill -TERM $$", "", 143},
        {"kill -SEGV $$", "", 139},
        {"kill -ABRT $$", "", 134},
    };
    for (const Case& c : cases) {
        auto child = shell(c.script);
        RunResult run = runToEnd(*child);
        EXPECT_EQ(run.out, c.out) << c.script;
        EXPECT_EQ(run.status, c.status) << c.script;
        EXPECT_EQ(child->terminationStatus(), c.status) << c.script;
        EXPECT_TRUE(child->reaped());
    }
}

TEST(ChildProcess, AMissingExecutableIsALaunchError) {
    ChildProcess child("/nonexistent/rigscan", {"-xml"});
    std::optional<std::string> error = child.launch();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "No such file or directory");
    EXPECT_FALSE(child.launched());
    EXPECT_FALSE(child.isRunning());
    EXPECT_FALSE(child.terminate());
    EXPECT_EQ(child.joinedArguments(), "-xml");
}

TEST(ChildProcess, TerminationRequestAndWaitWithADeadline) {
    ChildProcess child("/bin/sleep", {"600"});
    // launch() returns an optional error, so an empty result means that the child was started.
    ASSERT_FALSE(child.launch());
    EXPECT_TRUE(child.isRunning());
    EXPECT_FALSE(child.waitUntil(in(50ms)));  // still running at the deadline
    EXPECT_TRUE(child.terminate());
    EXPECT_EQ(child.waitUntil(in(10s)), 143);
    EXPECT_FALSE(child.isRunning());
    // Reaped: its pid may belong to another process now, so nothing is sent.
    EXPECT_FALSE(child.terminate());
    EXPECT_FALSE(child.killProcessGroup());
}

TEST(ChildProcess, TheGroupKillReachesWhatTheChildStarted) {
    // The child ignores SIGTERM and leaves a grandchild holding the pipe.
    auto child = shell("trap '' TERM; sleep 600 & echo $!; exec sleep 601");
    ASSERT_FALSE(child->launch());
    ChildProcess::Output first = child->readOutput(in(300ms), 1 << 20);
    EXPECT_FALSE(first.complete);
    EXPECT_EQ(first.error, "no end of output before the deadline");
    pid_t grandchild = std::atoi(first.bytes.c_str());
    ASSERT_GT(grandchild, 0) << first.bytes;

    EXPECT_TRUE(child->terminate());
    EXPECT_FALSE(child->waitUntil(in(200ms)));  // ignored
    EXPECT_TRUE(child->killProcessGroup());
    EXPECT_EQ(child->wait(), 137);
    EXPECT_TRUE(rgtest::processEnds(grandchild));
}

// Once the child has ended, its output is awaited for the grace only: what
// it started may hold the pipe, or keep writing into it, for ever.
TEST(ChildProcess, AnEndedChildsPipeIsAwaitedForTheGraceOnly) {
    struct Case {
        const char* script;
        std::string out;  // what the reader has: the start of it for a steady writer
        bool complete, heldOpen;
    } cases[] = {
        {"printf done", "done", true, false},
        {"printf 'done '; sleep 600 & exit 3", "done ", false, true},
        {"(while :; do printf x; sleep 0.01; done) & printf 'done '", "done x", false, true},
        // Closed by what it started, before the grace: complete.
        {"printf 'done '; (sleep 0.1; printf late) &", "done late", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = shell(c.script);
        ASSERT_FALSE(child->launch());
        ChildProcess::Output output = child->readOutput(in(60s), 1 << 20, 500ms);
        EXPECT_EQ(output.bytes.substr(0, c.out.size()), c.out);
        EXPECT_EQ(output.complete, c.complete);
        EXPECT_EQ(output.heldOpen, c.heldOpen);
        EXPECT_EQ(output.error, c.heldOpen ? "the output stayed open after the child ended" : "");
        child->killProcessGroup();  // what it started goes with it
        child->wait();
    }
}

TEST(ChildProcess, KillAndReapOnTheWayOut) {
    pid_t pid;
    {
        ChildProcess child("/bin/sleep", {"600"});
        ASSERT_FALSE(child.launch());
        pid = child.pid();
    }  // destroyed while running
    EXPECT_EQ(rgtest::processState(pid), 0);

    ChildProcess child("/bin/sleep", {"600"});
    ASSERT_FALSE(child.launch());
    EXPECT_EQ(child.killAndReap(), 137);
    EXPECT_EQ(child.killAndReap(), 137);
}

TEST(ChildProcess, OutputIsBoundedBySize) {
    auto child = shell("head -c 100000 /dev/zero");
    ASSERT_FALSE(child->launch());
    ChildProcess::Output output = child->readOutput(in(10s), 1000);
    EXPECT_FALSE(output.complete);
    EXPECT_EQ(output.error, "output larger than 1000 bytes");
    EXPECT_LE(output.bytes.size(), 1000u);
    // This wait has no deadline. The 100000 bytes exceed what was read plus the 65536 that a Linux
    // pipe holds by default, so head would block forever if the read end were still open.
    child->wait();  // the closed pipe ends it
}

TEST(ChildProcess, InheritsOnlyStandardDescriptorsAndTheGivenEnvironment) {
    // A descriptor that the program opened without close-on-exec.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 leaves close-on-exec off on the copy, so 77 would reach the child unless the launch
    // keeps it out.
    int high = ::dup2(leaked, 77);
    ::close(leaked);
    ASSERT_EQ(high, 77);
    ChildProcess list("/bin/ls", {"/proc/self/fd"});
    RunResult fds = runToEnd(list);
    ::close(high);
    std::istringstream lines(fds.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    // 0, 1, 2, and the folder that ls itself opened.
    EXPECT_LE(names.size(), 4u) << fds.out;
    EXPECT_EQ(std::count(names.begin(), names.end(), "77"), 0) << fds.out;

    // The variable must be unset here, or the child could inherit a value instead of getting the
    // one set below. The check after the run shows that this process's environment is left alone.
    ASSERT_EQ(::getenv("RG_PROCESS_TEST_VALUE"), nullptr);
    auto env = shell("printf '%s' \"$RG_PROCESS_TEST_VALUE\"");
    env->setEnvironmentEntry("RG_PROCESS_TEST_VALUE", "first");
    // A second entry for the same name replaces the first.
    env->setEnvironmentEntry("RG_PROCESS_TEST_VALUE", "for the child");
    EXPECT_EQ(runToEnd(*env).out, "for the child");
    EXPECT_EQ(::getenv("RG_PROCESS_TEST_VALUE"), nullptr);

    // The child leads a process group of its own: field 5 of its stat is its pid.
    ChildProcess stat("/bin/cat", {"/proc/self/stat"});
    std::string out = runToEnd(stat).out;
    // Starts after the ") " that ends the command name, so the first word read is field 3, the
    // state, followed by the parent and the group.
    std::istringstream fields(out.substr(out.rfind(')') + 2));
    std::string state, parent, group;
    fields >> state >> parent >> group;
    EXPECT_EQ(group, std::to_string(stat.pid()));
}

TEST(ChildProcess, CurrentProcessNameAndArguments) {
    EXPECT_EQ(rg::currentProcessName(), "rgsupport_tests");
    std::vector<std::string> arguments = rg::currentProcessArguments();
    ASSERT_FALSE(arguments.empty());
    // Searched for and not compared, since the first argument may hold a path before the name.
    EXPECT_NE(arguments[0].find("rgsupport_tests"), std::string::npos) << arguments[0];
}
