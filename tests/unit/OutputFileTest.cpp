// Output files: what each writer (-save, -txt, -rtf, -pdf, rgplist -o) does
// with the name it is given, and that no temporary file outlives a kill,
// whether the file system gives unnamed temporary files or not.
#include <RGSupport/OutputFile.h>
#include <RGSupport/PlistCodec.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using rg::PlistValue;

namespace {

// Serves as both user and group number wherever a row needs a file that the running user does not
// own. Giving a file this owner needs root, so rows without root fall back to the running user.
constexpr uid_t kOtherUser = 65534;
const std::string kRigscan = std::string(RG_BIN_DIR) + "/rigscan";
const std::string kRgplist = std::string(RG_BIN_DIR) + "/rgplist";

// A report document of one record with items, written to folder/name.
std::string writeDocument(const std::string& folder, const std::string& name, int items) {
    PlistValue list = PlistValue::array();
    for (int i = 0; i < items; ++i) {
        PlistValue item = PlistValue::dictionary();
        item.set("_name", PlistValue::string("item " + std::to_string(i)));
        // The -txt entry of kWriters expects its output to begin with "outhost", the start of this
        // value, so the two must change together. The length of the text, times the item count,
        // sets how long a run takes: 3 items for the rows, 150000 for the kill test.
        item.set("local_host_name", PlistValue::string("outhost, a name long enough to fill a line " + std::to_string(i)));
        list.append(item);
    }
    PlistValue record = PlistValue::dictionary();
    record.set("_dataType", PlistValue::string("RGSoftwareDataType"));
    record.set("_items", list);
    PlistValue records = PlistValue::array();
    records.append(record);
    const std::string path = folder + "/" + name;
    rgtest::writeWholeFile(path, rg::writePlistXml(records).bytes);
    return path;
}

// One command line that produces a file. runRow uses the same steps and checks for each entry;
// what differs between tools is the program, the order of the arguments, the first bytes of the
// output and the wording of an error.
struct Writer {
    const char* name;
    const std::string& program;
    // A plain function pointer is enough because the lambdas in kWriters capture nothing; document
    // and target arrive as parameters.
    std::vector<std::string> (*arguments)(const std::string& document, const std::string& target);
    std::string magic;  // how its output begins
    std::string (*errorLine)(const std::string& target, const std::string& reason);
};

// Gives the whole of standard error, line end included, since runRow compares it for equality. A
// folder /t/sub gives "rigscan: cannot write /t/sub: is a folder" and a newline.
std::string cannotWrite(const std::string& target, const std::string& reason) {
    return "rigscan: cannot write " + target + ": " + reason + "\n";
}
std::string rgplistError(const std::string& target, const std::string& reason) {
    return "rgplist: " + target + ": " + reason + "\n";
}

// The kill test picks entries 0 and 4 by index, -save and rgplist -o, so a new entry belongs at
// the end unless those indexes change too.
const Writer kWriters[] = {
    {"-save", kRigscan, [](const std::string& d, const std::string& t) -> std::vector<std::string> { return {"-open", d, "-save", t}; },
     "<?xml", cannotWrite},
    {"-txt", kRigscan, [](const std::string& d, const std::string& t) -> std::vector<std::string> { return {"-open", d, "-txt", t}; },
     "outhost", cannotWrite},
    {"-rtf", kRigscan, [](const std::string& d, const std::string& t) -> std::vector<std::string> { return {"-open", d, "-rtf", t}; },
     "{\\rtf", cannotWrite},
    {"-pdf", kRigscan, [](const std::string& d, const std::string& t) -> std::vector<std::string> { return {"-open", d, "-pdf", t}; },
     "%PDF-", cannotWrite},
    {"rgplist -o", kRgplist,
     [](const std::string& d, const std::string& t) -> std::vector<std::string> { return {"to-xml", d, "-o", t}; }, "<?xml",
     rgplistError},
};

// The environment of every run: no reporter, no report tool, the C locale.
struct ToolEnvironment {
    // LC_ALL=C keeps messages in the wording that the rows compare exactly, such as the text of
    // EROFS. The settings last as long as the object, so it must be alive when a tool is started.
    rgtest::ScopedEnv env{{"RIGSCAN_REPORTER_PATH", "/nonexistent"}, {"RIGSCAN_TOOL", std::nullopt},
                          {"RIGSCAN_HELPER", std::nullopt},         {"LC_ALL", "C"},
                          {"CUPS_SERVER", std::nullopt}};
};

// Both members start zeroed, so a name that does not exist has mode 0 and fails every file type
// test without a separate check of exists.
struct Stat {
    bool exists = false;
    struct stat st {};
};

// Uses lstat, so a symbolic link is reported as itself. That is how the tests notice a link that
// was replaced by a regular file.
Stat lstatOf(const std::string& path) {
    Stat s;
    s.exists = ::lstat(path.c_str(), &s.st) == 0;
    return s;
}

// Names and file types: a link replaced by a file, or a file left beside, shows.
std::map<std::string, mode_t> entriesOf(const std::string& folder) {
    std::map<std::string, mode_t> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        // Keeps the type bits and drops the permissions, so two maps compare equal when the same
        // names have the same types. Subfolders are listed but not entered.
        entries[entry.path().filename().string()] = lstatOf(path).st.st_mode & S_IFMT;
    }
    return entries;
}

// Looks in four fixed folders and ignores PATH; an empty string means the program was in none of
// them.
std::string whichProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::string path = std::string(folder) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Reads a FIFO while a writer runs: opened first, so the writer finds a reader.
class FifoReader {
public:
    // Without O_NONBLOCK this open would wait for a writer, and the writer is started only after
    // the constructor returns. The thread starts in the body, once the members that run() uses are
    // initialised.
    explicit FifoReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        thread_ = std::thread([this] { run(); });
    }
    ~FifoReader() { finish(); }
    // Everything read, once the writer has ended.
    std::string finish() {
        // The order matters: the flag lets run() leave its loop, the join makes bytes_ readable
        // without a lock, and only then may the descriptor be closed. A second call, as from the
        // destructor, finds no thread and fd_ at -1 and just returns the bytes again.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        return bytes_;
    }

private:
    void run() {
        char buffer[65536];
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, 20);
            // Returns 0 while no writer has the FIFO open and -1 while one has it open but has
            // sent nothing. Neither ends the loop by itself, since the writer may not have started
            // yet.
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                bytes_.append(buffer, static_cast<std::size_t>(n));
                // Going round again before stop_ is looked at empties the pipe first, so bytes
                // written just before the writer ended are not lost.
                continue;
            }
            if (stop_) return;  // drained after the writer ended
            // Once a writer has closed its end, poll returns at once with a hang-up instead of
            // waiting its 20 ms; the pause keeps the loop from spinning until stop_ is set.
            if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::string bytes_;
    std::thread thread_;
};

// One name given to every writer, and what must then hold.
struct Expected {
    std::string target;        // the name given
    // Empty when there is no output to look at: after a refusal, or for /dev/null, where a clean
    // exit and an unchanged device are what is checked.
    std::string output;        // the file that then holds the output, or "-" for standard output
    mode_t mode = 0;           // of that file (0: not checked)
    uid_t owner = static_cast<uid_t>(-1);
    // Empty means the run must exit with 0 and print no error. Otherwise it must exit with 1 and
    // print exactly the writer's errorLine built from this text.
    std::string reason;        // a refusal's reason, after "TARGET: "
    std::string unchanged;     // a file that must still read "old"
    std::string readOnly;      // a folder mounted read-only for the run
};

// prepare fills a fresh folder for each pair of writer and row, so no pair sees what another left.
// It runs before runRow records the folder's contents, so what it makes counts as already there.
struct Row {
    const char* name;
    bool asRoot;  // needs files of another user, a device node or a private mount
    Expected (*prepare)(const std::string& folder);
};

mode_t umaskMode() {
    // The mask can be read only by setting it, so it is set and put straight back. With a mask of
    // 022 the result is 0666 & ~022 = 0644, the mode of a newly created file.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

// Creates a file that reads "old", the text runRow looks for in Expected::unchanged. The mode is
// set by chmod afterwards because the umask would trim one given at creation, and the owner number
// is used for the group as well.
std::string oldFile(const std::string& path, mode_t mode, uid_t owner = ::geteuid()) {
    rgtest::writeWholeFile(path, "old");
    ::chmod(path.c_str(), mode);
    // Skipped when the owner is already right, so callers without root can use the default.
    if (owner != ::geteuid()) {
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    return path;
}

const Row kRows[] = {
    {"a new name", false,
     [](const std::string& f) { return Expected{f + "/new.out", f + "/new.out", umaskMode(), ::geteuid()}; }},
    {"a regular file keeps its mode and owner", false,
     [](const std::string& f) {
         // As root the file belongs to someone else, so a writer that replaces it must hand the
         // new file back to that owner. Without root no other owner can be set, and the row still
         // checks the mode.
         const uid_t owner = ::geteuid() == 0 ? kOtherUser : ::geteuid();
         oldFile(f + "/kept.out", 0640, owner);
         return Expected{f + "/kept.out", f + "/kept.out", 0640, owner};
     }},
    {"a character device", false, [](const std::string&) { return Expected{"/dev/null", ""}; }},
    {"/dev/stdout", false, [](const std::string&) { return Expected{"/dev/stdout", "-"}; }},
    {"standard output", false, [](const std::string&) { return Expected{"-", "-"}; }},
    {"a FIFO with a reader", false,
     [](const std::string& f) {
         EXPECT_EQ(::mkfifo((f + "/fifo").c_str(), 0600), 0);
         // Naming the FIFO as output as well is what makes runRow attach a FifoReader and check
         // the bytes that come through it.
         return Expected{f + "/fifo", f + "/fifo"};
     }},
    {"a link of the running user", false,
     [](const std::string& f) {
         oldFile(f + "/kept.out", 0600);
         // A relative link is resolved from the folder that holds it, not from the working
         // directory of the tool. The output must land in kept.out with its 0600 mode, while the
         // link stays a link.
         EXPECT_EQ(::symlink("kept.out", (f + "/link").c_str()), 0);
         return Expected{f + "/link", f + "/kept.out", 0600, ::geteuid()};
     }},
    {"a link of the running user to a new name", false,
     [](const std::string& f) {
         // The link points at nothing yet; the writer must create made.out where it points and
         // leave the link in place.
         EXPECT_EQ(::symlink((f + "/made.out").c_str(), (f + "/link").c_str()), 0);
         return Expected{f + "/link", f + "/made.out", umaskMode(), ::geteuid()};
     }},
    {"a folder", false,
     [](const std::string& f) {
         fs::create_directory(f + "/sub");
         return Expected{f + "/sub", "", 0, static_cast<uid_t>(-1), "is a folder"};
     }},
    {"a link of another user", true,
     [](const std::string& f) {
         oldFile(f + "/kept.out", 0644);
         EXPECT_EQ(::symlink("kept.out", (f + "/link").c_str()), 0);
         // lchown changes the link itself, where chown would follow it to kept.out. The file still
         // belongs to the running user, so the owner of the link is the only ground for a refusal.
         EXPECT_EQ(::lchown((f + "/link").c_str(), kOtherUser, kOtherUser), 0);
         return Expected{f + "/link", "", 0, static_cast<uid_t>(-1), "is a symbolic link owned by another user",
                         f + "/kept.out"};
     }},
    {"a link into a folder of another user", true,
     [](const std::string& f) {
         fs::create_directory(f + "/theirs");
         EXPECT_EQ(::chown((f + "/theirs").c_str(), kOtherUser, kOtherUser), 0);
         ::chmod((f + "/theirs").c_str(), 0777);
         oldFile(f + "/theirs/kept.out", 0644);
         // Here the link belongs to the running user and only the folder it leads into does not,
         // which separates this case from the row above.
         EXPECT_EQ(::symlink("theirs/kept.out", (f + "/link").c_str()), 0);
         return Expected{f + "/link", "", 0, static_cast<uid_t>(-1),
                         "is a symbolic link into a folder owned by another user", f + "/theirs/kept.out"};
     }},
    {"a block device", true,
     [](const std::string& f) {
         EXPECT_EQ(::mknod((f + "/disk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
         return Expected{f + "/disk", "", 0, static_cast<uid_t>(-1),
                         "is not a regular file, a character device or a FIFO"};
     }},
    {"a read-only folder", true,
     [](const std::string& f) {
         fs::create_directory(f + "/ro");
         // The folder is still writable here. It turns read-only only inside the run, because the
         // last field asks runRow for a private mount.
         oldFile(f + "/ro/kept.out", 0644);
         return Expected{f + "/ro/kept.out", "",          0, static_cast<uid_t>(-1), std::strerror(EROFS),
                         f + "/ro/kept.out",  f + "/ro"};
     }},
};

// Carries one pair through: prepare the folder, record it, run the tool, then compare exit status,
// messages, output and folder with what the row expects. The records must be taken after prepare
// and before the run.
void runRow(const Writer& writer, const Row& row) {
    SCOPED_TRACE(std::string(writer.name) + ", " + row.name);
    // Three separate folders, so neither the input document nor the captured output can be
    // mistaken for a file left beside the target.
    rgtest::TempDir documents, folder, captures;
    const std::string document = writeDocument(documents.path(), "in.rgx", 3);
    const Expected expected = row.prepare(folder.path());
    const Stat before = lstatOf(expected.target);
    const std::map<std::string, mode_t> entriesBefore = entriesOf(folder.path());
    const bool toFifo = !expected.output.empty() && expected.output != "-" && S_ISFIFO(lstatOf(expected.output).st.st_mode);

    std::string program = writer.program;
    std::vector<std::string> arguments = writer.arguments(document, expected.target);
    if (!expected.readOnly.empty()) {
        // A private mount namespace: only this run sees the folder read-only.
        arguments.insert(arguments.begin(), {"-m", "--propagation", "private", "/bin/sh", "-c",
                                             "mount -o bind,ro \"$1\" \"$1\" && shift && exec \"$@\"", "sh",
                                             expected.readOnly, program});
        // Comes after the insertion, which needed program to still name the tool.
        program = whichProgram("unshare");
    }
    std::optional<FifoReader> reader;
    // The reader has to be open before the tool starts, or the tool would find a FIFO with no
    // reader.
    if (toFifo) reader.emplace(expected.output);
    rgtest::CapturedRun run;
    {
        ToolEnvironment env;
        run = rgtest::runCapturing(program, arguments, captures.path());
    }
    // Called only once the run is over, so what is still in the pipe is all that remains to be
    // read.
    const std::string fromFifo = reader ? reader->finish() : std::string();

    if (expected.reason.empty()) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, writer.errorLine(expected.target, expected.reason));
    }
    if (expected.output == "-")
        EXPECT_TRUE(run.out.starts_with(writer.magic)) << run.out.substr(0, 40);
    else
        EXPECT_EQ(run.out, "");
    if (toFifo) {
        EXPECT_TRUE(fromFifo.starts_with(writer.magic)) << fromFifo.substr(0, 40);
    } else if (!expected.output.empty() && expected.output != "-") {
        EXPECT_TRUE(rgtest::readWholeFile(expected.output).starts_with(writer.magic));
        // Read with lstat, so a link standing where the file should be fails the regular file
        // check below, although reading its content would have worked.
        const Stat written = lstatOf(expected.output);
        EXPECT_TRUE(S_ISREG(written.st.st_mode));
        EXPECT_EQ(written.st.st_mode & 07777, expected.mode);
        EXPECT_EQ(written.st.st_uid, expected.owner);
        // The group is really compared only for kOtherUser, whose files oldFile gave the same
        // group number. For other owners the value is compared with itself, so the group is left
        // open.
        EXPECT_EQ(written.st.st_gid, expected.owner == kOtherUser ? kOtherUser : written.st.st_gid);
    }
    if (!expected.unchanged.empty()) {
        EXPECT_EQ(rgtest::readWholeFile(expected.unchanged), "old");
    }
    // The name given is what it was: a device stays a device, a link a link.
    if (before.exists) {
        const Stat after = lstatOf(expected.target);
        EXPECT_EQ(after.st.st_mode & S_IFMT, before.st.st_mode & S_IFMT);
        // For a device node this is the device it stands for, so a node replaced by one for
        // another device shows even though the type matches.
        EXPECT_EQ(after.st.st_rdev, before.st.st_rdev);
    }
    // Nothing left beside it: the folder holds what it held, and a new output.
    std::map<std::string, mode_t> entriesAfter = entriesOf(folder.path());
    const std::string leaf = fs::path(expected.output).filename().string();
    // Only an output that was not there before is taken out of the comparison. made.out is removed
    // from the map, while kept.out, already listed before the run, stays and must keep its type.
    if (expected.output.starts_with(folder.path() + "/") && !entriesBefore.count(leaf)) entriesAfter.erase(leaf);
    EXPECT_EQ(entriesAfter, entriesBefore);
}

// Tries the same unshare options as runRow with a command that does nothing, because having the
// program does not mean that this system lets the process make a mount namespace.
bool unshareWorks() {
    const std::string unshare = whichProgram("unshare");
    if (unshare.empty()) return false;
    rgtest::TempDir captures;
    return rgtest::runCapturing(unshare, {"-m", "--propagation", "private", "/bin/true"}, captures.path()).status == 0;
}

}  // namespace

TEST(OutputFiles, EveryWriterWritesTheNameItIsGiven) {
    for (const Writer& writer : kWriters)
        for (const Row& row : kRows)
            if (!row.asRoot) runRow(writer, row);
}

TEST(OutputFiles, EveryWriterRefusesWhatAnotherUserCouldHavePlanted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another user, a device node and a private mount";
    if (!unshareWorks()) {
        // Under CI a missing mount namespace is a failure, so these rows cannot drop out
        // unnoticed; elsewhere it only skips the test.
        if (rgtest::underCI()) FAIL() << "unshare -m does not work here";
        GTEST_SKIP() << "unshare -m does not work here: no private mount for the read-only folder";
    }
    for (const Writer& writer : kWriters)
        for (const Row& row : kRows)
            if (row.asRoot) runRow(writer, row);
}

namespace {

// Starts the program without waiting, with its output and errors sent to /dev/null, and returns
// its pid, or -1 if it could not be started. The caller must collect it with waitFor.
pid_t spawnQuietly(const std::string& program, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers refer to the caller's strings, which outlive the call; the casts are there only
    // because posix_spawn takes pointers to non-const characters.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Returns the raw wait status, to be read with WIFEXITED, WTERMSIG and the like; a wait
// interrupted by a signal is started again.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

// Killed at moments spread over a run that writes 26 MB, each writer leaves
// the whole new file or none, and never a temporary file beside it.
TEST(OutputFiles, AKillDuringAWriteLeavesNoTemporaryFile) {
    rgtest::TempDir documents;
    const std::string document = writeDocument(documents.path(), "big.rgx", 150000);
    ToolEnvironment env;
    constexpr int kRounds = 8;
    constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    for (const Writer& writer : {kWriters[0], kWriters[4]}) {
        SCOPED_TRACE(writer.name);
        rgtest::TempDir folder;
        const std::string target = folder.path() + "/out";
        // One undisturbed run gives both the duration over which the kills are spread and the
        // complete content that later results are compared with.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(waitFor(spawnQuietly(writer.program, writer.arguments(document, target))), 0);
        const auto whole = std::chrono::steady_clock::now() - start;
        const std::string complete = rgtest::readWholeFile(target);
        ASSERT_TRUE(complete.starts_with(writer.magic));
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2) ::unlink(target.c_str());  // a new name, or the old file replaced
            // Looked up rather than worked out from the round number: if round 1 is killed before
            // its file is in place, round 2 starts without one although it unlinks nothing.
            const bool hadFile = lstatOf(target).exists;
            pid_t pid = spawnQuietly(writer.program, writer.arguments(document, target));
            ASSERT_GT(pid, 0);
            // Aims at the middle of each eighth of the measured time. If a whole run took 800 ms,
            // the kills would come after 50, 150 and so on up to 750 ms.
            std::this_thread::sleep_for(whole * (round + 0.5) / kRounds);
            // Three signals against two starting cases: rounds 0 to 5 bring each signal once to an
            // even round and once to an odd one, which removes the target first.
            const int signal = kSignals[round % 3];
            ::kill(pid, signal);
            const int status = waitFor(pid);
            // A run may finish before the signal reaches it, so a normal exit with 0 is accepted
            // as well as an end by that very signal. The pid cannot pass to another process
            // meanwhile, because the child has not been waited for yet.
            EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == signal) << status;
            const std::map<std::string, mode_t> entries = entriesOf(folder.path());
            if (hadFile || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                // The old file and the new one have the same complete content, so this holds
                // whether the kill came before or after the replacement. A partial file or a
                // second entry fails.
                EXPECT_EQ(entries, (std::map<std::string, mode_t>{{"out", S_IFREG}})) << "round " << round;
                // Compared inside EXPECT_TRUE so that a mismatch does not print both large files.
                EXPECT_TRUE(rgtest::readWholeFile(target) == complete) << "round " << round;
            } else {
                // On a new name the signal may still arrive just after the file was put in place,
                // so one complete file is as good as an empty folder.
                EXPECT_TRUE(entries.empty() || (entries.size() == 1 && rgtest::readWholeFile(target) == complete))
                    << "round " << round << ": " << entries.size() << " entries";
            }
        }
    }
}

namespace {

// A child that opens name, writes part of it, says so, and waits to be killed.
pid_t startPartialWrite(const std::string& name, rg::OutputFile::Options options, int& ready) {
    // On success the caller owns the read end passed back in ready and must close it. The result
    // is -1 if the pipe or the fork failed.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        rg::OutputFileError error;
        std::unique_ptr<rg::OutputFile> file = rg::OutputFile::open(name, error, options);
        // _exit ends the child without running the parent's copied destructors or the rest of the
        // test program.
        if (!file || !file->write("partial", error)) ::_exit(3);
        // Sent only after the write has succeeded, so the parent looks at the folder when the
        // temporary file exists.
        if (::write(pipeFds[1], "1", 1) != 1) ::_exit(4);
        // The child neither commits nor destroys the file, so whatever cleans up must happen on
        // the way out through the signal.
        for (;;) ::pause();
    }
    ::close(pipeFds[1]);
    // The parent's own write end is closed by now, so a child that exits early shows up as end of
    // file in waitReadable instead of costing the full wait.
    ready = pipeFds[0];
    return pid;
}

// Takes the child's one byte. False means that ten seconds passed without it, or that the child
// ended before sending it.
bool waitReadable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    char byte;
    return ::poll(&ready, 1, 10000) == 1 && ::read(fd, &byte, 1) == 1;
}

}  // namespace

// Named or unnamed, a temporary file goes with the signal that ends the
// process, and the signal still ends it.
TEST(OutputFiles, ATemporaryFileGoesWithTheSignalThatEndsTheProcess) {
    for (const bool unnamed : {true, false})
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            for (const bool replacing : {false, true}) {
                SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + ", signal " + std::to_string(signal) +
                             (replacing ? ", replacing a file" : ", a new name"));
                rgtest::TempDir folder;
                const std::string target = folder.path() + "/out";
                if (replacing) rgtest::writeWholeFile(target, "old");
                const std::map<std::string, mode_t> before = entriesOf(folder.path());
                rg::OutputFile::Options options;
                options.unnamedTemporary = unnamed;
                int ready = -1;
                pid_t pid = startPartialWrite(target, options, ready);
                ASSERT_GT(pid, 0);
                ASSERT_TRUE(waitReadable(ready));
                ::close(ready);
                // While it is written, a named file shows in the folder and an unnamed one does not.
                const std::map<std::string, mode_t> during = entriesOf(folder.path());
                // When a file is being replaced, a named temporary makes two entries, "out" and
                // the temporary one, while an unnamed one leaves just "out".
                EXPECT_EQ(during.size(), before.size() + (unnamed ? 0 : 1));
                for (const auto& [name, type] : during) {
                    if (!before.count(name)) {
                        EXPECT_TRUE(name.starts_with(".rgtmp-")) << name;
                    }
                }
                ::kill(pid, signal);
                const int status = waitFor(pid);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
                EXPECT_EQ(entriesOf(folder.path()), before);
                if (replacing) {
                    EXPECT_EQ(rgtest::readWholeFile(target), "old");
                }
            }
}

// Both kinds of temporary file give the same result: nothing until the
// commit, then the new content with the old file's mode and owner.
TEST(OutputFiles, NamedAndUnnamedTemporaryFilesReplaceAlike) {
    const uid_t owner = ::geteuid() == 0 ? kOtherUser : ::geteuid();
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        rg::OutputFile::Options options;
        options.unnamedTemporary = unnamed;
        rgtest::TempDir folder;
        // 0604 differs from the 0644 that a umask of 022 gives a new file, so a replacement that
        // took the default mode would be noticed.
        const std::string kept = oldFile(folder.path() + "/kept", 0604, owner);
        rg::OutputFileError error;
        {
            // Destroyed at the end of the block without a commit, which must discard what was
            // written: the old content stays and no second entry remains.
            std::unique_ptr<rg::OutputFile> abandoned = rg::OutputFile::open(kept, error, options);
            ASSERT_TRUE(abandoned) << error.message;
            EXPECT_FALSE(abandoned->writesStraight());
            ASSERT_TRUE(abandoned->write("never committed", error));
        }
        EXPECT_EQ(rgtest::readWholeFile(kept), "old");
        EXPECT_EQ(entriesOf(folder.path()).size(), 1u);

        // The first name replaces an existing file and the second creates one, so the modes and
        // owners checked below cover both paths.
        for (const std::string& name : {kept, folder.path() + "/new"}) {
            std::unique_ptr<rg::OutputFile> file = rg::OutputFile::open(name, error, options);
            ASSERT_TRUE(file) << error.message;
            ASSERT_TRUE(file->write("new", error));
            ASSERT_TRUE(file->commit(error)) << error.message;
            EXPECT_EQ(rgtest::readWholeFile(name), "new");
        }
        const Stat replaced = lstatOf(kept), made = lstatOf(folder.path() + "/new");
        EXPECT_EQ(replaced.st.st_mode & 07777, 0604u);
        EXPECT_EQ(replaced.st.st_uid, owner);
        EXPECT_EQ(made.st.st_mode & 07777, umaskMode());
        EXPECT_EQ(entriesOf(folder.path()).size(), 2u);
    }
}

// A FIFO that nobody reads is given up after the wait, with one reason; a
// reader that comes a moment late gets the whole output.
TEST(OutputFiles, AFifoWaitsABoundedTimeForItsReader) {
    rgtest::TempDir folder;
    const std::string fifo = folder.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    rg::OutputFile::Options options;
    options.readerWait = std::chrono::milliseconds(100);
    rg::OutputFileError error;
    EXPECT_FALSE(rg::OutputFile::open(fifo, error, options));
    EXPECT_EQ(error.message, "is a FIFO with no reader");
    // ENXIO is also what a non-blocking open for writing gives on a FIFO that has no reader.
    EXPECT_EQ(error.code, ENXIO);

    std::string received;
    std::thread lateReader([&] {
        // Later than the 100 ms allowed above but well within the 20 seconds set below, so the
        // second open has to wait and then succeed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    });
    options.readerWait = std::chrono::seconds(20);
    std::unique_ptr<rg::OutputFile> file = rg::OutputFile::open(fifo, error, options);
    ASSERT_TRUE(file) << error.message;
    EXPECT_TRUE(file->writesStraight());
    const std::string bytes(200000, 'x');  // more than the pipe holds: the writer waits for the reader
    EXPECT_TRUE(file->write(bytes, error)) << error.message;
    EXPECT_TRUE(file->commit(error)) << error.message;
    // The reader stops only at end of file, and the file object is still alive here, so the join
    // also shows that commit closed the writing end.
    lateReader.join();
    EXPECT_EQ(received, bytes);
    EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).st.st_mode));
}

// A forked child inherits the signal handler, not the files: a signal that
// ends the child leaves the parent's temporary file for the parent to commit.
TEST(OutputFiles, ASignalInAForkedChildLeavesTheParentsFile) {
    rgtest::TempDir folder;
    const std::string target = folder.path() + "/out";
    rg::OutputFile::Options options;
    // A named temporary is needed here: the child could remove it by its name, and the parent's
    // commit would then have nothing to put in place.
    options.unnamedTemporary = false;
    rg::OutputFileError error;
    std::unique_ptr<rg::OutputFile> file = rg::OutputFile::open(target, error, options);
    ASSERT_TRUE(file) << error.message;
    ASSERT_TRUE(file->write("whole", error));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The exit after raise is reached only if the signal did not end the child; the status check
    // below would then fail.
    if (child == 0) {
        ::raise(SIGTERM);
        ::_exit(0);
    }
    // Waiting before the commit makes sure that whatever the child does on the signal has already
    // happened when the parent puts its file in place.
    const int status = waitFor(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    ASSERT_TRUE(file->commit(error)) << error.message;
    EXPECT_EQ(rgtest::readWholeFile(target), "whole");
    EXPECT_EQ(entriesOf(folder.path()).size(), 1u);
}
