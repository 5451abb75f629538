// The tools on standard input ("-" for rigscan -open and for rgplist's
// inputs), and an allocation failure or any other exception that nothing
// catches: one line and exit status 1, never an abort.
#include <RGSupport/CrashAnnotation.h>
#include <RGSupport/PlistCodec.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

// Both tools are named by full path because posix_spawn, unlike posix_spawnp, does no PATH search.
const std::string kRigscan = std::string(RG_BIN_DIR) + "/rigscan";
const std::string kRgplist = std::string(RG_BIN_DIR) + "/rgplist";

// The smallest report that is still worth opening: an array with one record, whose _dataType is
// the value the test below looks for after each conversion.
const std::string kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n<dict>\n"
    "\t<key>_dataType</key>\n\t<string>RGSoftwareDataType</string>\n"
    "\t<key>_items</key>\n\t<array>\n\t\t<dict>\n\t\t\t<key>_name</key>\n\t\t\t<string>os_overview</string>\n"
    "\t\t</dict>\n\t</array>\n</dict>\n</array>\n</plist>\n";

// Runs program with input through a pipe on standard input (read as a
// stream: no size to ask for), standard output and error to files.
rgtest::CapturedRun runWithInput(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::string& input) {
    // The folder has to live until both captures are read back at the end. Files rather than pipes
    // take the output, so the child can write any amount before anybody reads it.
    rgtest::TempDir folder;
    const std::string outPath = folder.path() + "/out", errPath = folder.path() + "/err";
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy made on descriptor
    // 0. A child that inherited the write end would hold its own input open and never reach end of
    // file.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn wants non-const pointers but does not write through them. They point into
    // program and arguments, so nothing may change those strings before the spawn.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    if (rc != 0) {
        ::close(pipeFds[1]);
        return {};
    }
    // A reader that stops early must not stop the test.
    std::thread feeder([fd = pipeFds[1], &input] {
        ::signal(SIGPIPE, SIG_IGN);
        // A pipe holds far less than the 2000001 bytes of the longest input, so one write may take
        // only a part, and done marks where the next one goes on. For an empty input the loop does
        // not run, and the close after it gives the tool end of file at once.
        for (std::size_t done = 0; done < input.size();) {
            ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A tool that stops at its input limit ends the feeding here with EPIPE. That error
            // arrives only because this process has closed its own read end; otherwise a full pipe
            // would block the thread for good.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    int status = 0;
    // Only an interrupted wait is repeated; any other failure leaves status as it is and ends the
    // loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once the child is gone its read end is gone too, so a write still pending fails and the
    // thread ends. The join must come before the return, because the thread uses the caller's
    // input by reference.
    feeder.join();
    rgtest::CapturedRun run;
    // A signal is mapped above the tools' own statuses, as a shell does: SIGABRT (6) gives 134, so
    // an abort cannot pass for the expected 1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    run.out = rgtest::readWholeFile(outPath);
    run.err = rgtest::readWholeFile(errPath);
    return run;
}

}  // namespace

// "-" is standard input, and it and any other stream are read under the input limit.
TEST(ToolStreams, StandardInputAndStreamsUnderTheInputLimit) {
    // The tools inherit this through environ. Standard error is compared whole, so LC_ALL=C fixes
    // the language of the messages.
    rgtest::ScopedEnv env{{"RIGSCAN_REPORTER_PATH", "/nonexistent"}, {"RIGSCAN_TOOL", std::nullopt}, {"LC_ALL", "C"}};
    // One byte more than the limit of 2000000 that the rows below set.
    const std::string tooLong(2000001, ' ');
    struct Case {
        const char* name;
        // The program and the input are references, so a row must name strings that outlive the
        // table; the arguments are copied.
        const std::string& program;
        std::vector<std::string> arguments;
        const std::string& input;
        std::optional<std::string> limit;  // RIGSCAN_INPUT_LIMIT
        int status;
        std::string err;  // the whole of standard error
        std::string out;  // the whole of standard output, unless it holds records (kRecords)
    };
    // A marker, not a text that a tool prints: it sends the row to the parsing check at the end of
    // the loop instead of the exact comparison.
    const std::string kRecords = "(records)";
    const std::string garbage = "not a report\n", nothing;
    // The two rgplist commands report in different places: validate gives its verdict, even an
    // error, on standard output and leaves standard error empty, while to-json complains on
    // standard error. The /dev/zero rows have no end of file, so only the limit can finish them.
    const Case cases[] = {
        {"a document", kRigscan, {"-open", "-", "-xml"}, kDocument, std::nullopt, 0, "", kRecords},
        {"a document saved to standard output", kRigscan, {"-open", "-", "-detailLevel", "basic", "-save", "-"},
         kDocument, std::nullopt, 0, "", kRecords},
        {"garbage", kRigscan, {"-open", "-", "-xml"}, garbage, std::nullopt, 1,
         "rigscan: cannot open: standard input: not a property list (neither XML nor binary)\n", ""},
        {"nothing", kRigscan, {"-open", "-", "-json"}, nothing, std::nullopt, 1,
         "rigscan: cannot open: standard input: an empty file, not a report document\n", ""},
        {"past the input limit", kRigscan, {"-open", "-", "-json"}, tooLong, "2000000", 1,
         "rigscan: cannot open: standard input: larger than 2000000 bytes\n", ""},
        {"rgplist validate", kRgplist, {"validate", "-"}, kDocument, std::nullopt, 0, "",
         "standard input: valid (xml)\n"},
        {"rgplist conversion", kRgplist, {"to-xml", "-", "-o", "-"}, kDocument, std::nullopt, 0, "", kRecords},
        {"rgplist on nothing", kRgplist, {"to-json", "-"}, nothing, std::nullopt, 1,
         "rgplist: standard input: an empty file, not a property list\n", ""},
        {"rgplist past the input limit", kRgplist, {"validate", "-"}, tooLong, "2000000", 1, "",
         "standard input: error: larger than 2000000 bytes\n"},
        {"an endless device", kRigscan, {"-open", "/dev/zero", "-list"}, nothing, "2000000", 1,
         "rigscan: cannot open: /dev/zero: larger than 2000000 bytes\n", ""},
        {"rgplist on an endless device", kRgplist, {"validate", "/dev/zero"}, nothing, "2000000", 1, "",
         "/dev/zero: error: larger than 2000000 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each row and undone at the end of the pass, so one row's limit does not
        // reach the next.
        rgtest::ScopedEnv limit{{"RIGSCAN_INPUT_LIMIT", c.limit}};
        rgtest::CapturedRun run = runWithInput(c.program, c.arguments, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        if (c.out != kRecords) {
            EXPECT_EQ(run.out, c.out);
            continue;
        }
        // Rows with records are compared by content: two of them print the document anew, and its
        // layout is not what this test is about.
        rg::PlistValue records = rg::parsePlist(run.out, rg::kPlistFormsDocument).value;
        ASSERT_TRUE(records.isArray()) << run.out;
        EXPECT_EQ(records.at(0).get("_dataType").stringValue(), "RGSoftwareDataType");
    }
}

// Under a limit on the address space, an input that never ends makes the
// tools run out of memory: each says so in one line and exits 1.
TEST(ToolStreams, AnAllocationFailureIsOneLineAndStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer also reserves far more address space for its shadow memory than the limit
    // below allows.
    GTEST_SKIP() << "AddressSanitizer handles allocation failures itself";
#endif
    const std::string prlimit = ::access("/usr/bin/prlimit", X_OK) == 0 ? "/usr/bin/prlimit" : "";
    if (prlimit.empty()) {
        // Under CI a missing program is a failure, so that this test cannot drop out there
        // unnoticed.
        if (rgtest::underCI()) FAIL() << "prlimit (util-linux) is missing under CI";
        GTEST_SKIP() << "prlimit (util-linux) is missing";
    }
    // RIGSCAN_INPUT_LIMIT is given no value, since a small limit taken over from the caller would
    // end the read with the "larger than" message before memory runs out.
    rgtest::ScopedEnv env{{"RIGSCAN_REPORTER_PATH", "/nonexistent"}, {"RIGSCAN_TOOL", std::nullopt},
                          {"RIGSCAN_INPUT_LIMIT", std::nullopt}, {"LC_ALL", "C"}};
    // 256 << 20 is 268435456 bytes, 256 MiB. prlimit sets it on itself and then executes the tool
    // in its place, so the tool inherits the limit and the status seen is the tool's own.
    const std::string limit = "--as=" + std::to_string(256 << 20);
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    } cases[] = {
        {{limit, kRgplist, "validate", "/dev/zero"}, "rgplist: out of memory\n"},
        {{limit, kRigscan, "-open", "/dev/zero", "-list"}, "rigscan: out of memory\n"},
    };
    for (const Case& c : cases) {
        // Element 0 is the limit option, so 1 and 2 are the tool and its first argument.
        SCOPED_TRACE(c.arguments[1] + " " + c.arguments[2]);
        rgtest::TempDir folder;
        rgtest::CapturedRun run = rgtest::runCapturing(prlimit, c.arguments, folder.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

namespace {

int throwsOutOfMain(int, char**) {
    // In the child standard output is a file, so this line waits in the stdio buffer. It reaches
    // the file only if the way out flushes it, which is what the test checks.
    std::printf("partial output\n");
    throw std::runtime_error("a broken promise");
}

int throwsOnAnotherThread(int, char**) {
    std::printf("partial output\n");
    // An exception that leaves a thread's function calls std::terminate on that thread, out of
    // reach of any catch around the body. The join does not return, and neither does this
    // function.
    std::thread([] { throw std::bad_alloc(); }).join();
    return 0;
}

void throwLengthError() { throw std::length_error("a string too long"); }
// The volatile pointer keeps the compiler from seeing which function is called, so it can neither
// warn about a throw inside noexcept nor fold the call away.
void (*volatile gThrower)() = throwLengthError;
// The exception stops at this boundary with std::terminate, so a handler further up the same stack
// does not get it either.
void callWithoutExceptions() noexcept { gThrower(); }

int throwsThroughNoexcept(int, char**) {
    std::printf("partial output\n");
    callWithoutExceptions();
    return 0;
}

}  // namespace

// Whatever way an exception ends a tool, its one line says what, the output
// that came before it stays, and the status is 1.
TEST(ToolStreams, AnExceptionThatNothingCatchesIsOneLine) {
    // The expected line starts with the name the C library holds for this test program, not with
    // the "tool" passed as argv[0] below.
    const std::string program = program_invocation_short_name;
    struct Case {
        const char* name;
        int (*body)(int, char**);
        std::string err;
    } cases[] = {
        {"out of main", throwsOutOfMain, program + ": a broken promise\n"},
        {"on another thread", throwsOnAnotherThread, program + ": out of memory\n"},
        {"through a noexcept function", throwsThroughNoexcept, program + ": a string too long\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rgtest::TempDir folder;
        const std::string outPath = folder.path() + "/out", errPath = folder.path() + "/err";
        // Text still buffered at the fork would be copied into the child, whose later flush would
        // write it into the captured output as well.
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Status 99 tells a failed set-up apart from the 1 that the test expects.
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(99);
            char name[] = "tool";
            char* argv[] = {name, nullptr};
            const int status = rg::runToolMain(c.body, 1, argv);
            // _exit skips the stdio flush, and with it the exit handlers copied from the test
            // program, so a body that returns normally needs this explicit one.
            std::fflush(stdout);
            ::_exit(status);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // WIFEXITED rules out a death by SIGABRT, the usual end of std::terminate.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(rgtest::readWholeFile(errPath), c.err);
        EXPECT_EQ(rgtest::readWholeFile(outPath), "partial output\n");
    }
}
