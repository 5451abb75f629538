// ChildProcess: one program run as a child, never through a shell. Its
// standard output goes to a pipe that the parent reads; standard input and
// standard error are the parent's; no other descriptor reaches it. The
// child leads a process group of its own, so that whatever it starts can be
// stopped with it.
//
// Thread safety: the running state, the termination request, the group kill
// and the reap are guarded, so that a timer thread may check and signal the
// child while another thread reads its output and waits for it. A signal is
// only ever sent to a child that has not been reaped, never to a reused pid.
#pragma once

#include <RGSupport/Export.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rg {

class ForkServer;

class RG_EXPORT ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    ChildProcess(std::string executable, std::vector<std::string> arguments);
    ~ChildProcess();  // kills the process group and reaps a child still unreaped
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const std::string& executable() const noexcept { return executable_; }
    const std::vector<std::string>& arguments() const noexcept { return arguments_; }
    // The arguments joined by single spaces, as log lines show them.
    std::string joinedArguments() const;

    // "NAME=VALUE" entries added to (or replacing those of) the parent's
    // environment, for the child only. Before launch().
    void setEnvironmentEntry(std::string_view name, std::string_view value);

    // Runs the program from fd, an open file that the caller has checked,
    // instead of looking its name up again, so that what was checked is what
    // runs; the name stays the child's argv[0] and the name in messages. The
    // descriptor must stay open until launch() returns. Before launch().
    void setExecutableDescriptor(int fd) noexcept { executableFd_ = fd; }

    // Starts the child. nullopt on success, else one line saying why (a
    // missing executable gives "No such file or directory"). Once only.
    std::optional<std::string> launch();
    // Starts the child as a copy that the fork server makes to run request
    // (see ForkServer): the same pipe, process group and reap as launch(),
    // with no program run; the executable and arguments only name the run.
    // inputFd, when given, reaches the copy's job as it is (see ForkServer).
    std::optional<std::string> launchFrom(ForkServer& server, std::string_view request, int inputFd = -1);
    // launchFrom for each of children, not launched yet, with the requests
    // sent together (see ForkServer::forkEach); for each, nullopt or why not.
    static std::vector<std::optional<std::string>> launchEachFrom(ForkServer& server, std::string_view request,
                                                                  int inputFd,
                                                                  const std::vector<ChildProcess*>& children);

    bool launched() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }

    // True while the child has been launched and has not ended.
    bool isRunning();
    // SIGTERM to the child; false when it is not running.
    bool terminate();
    // SIGKILL to the child's process group; false when the child was reaped.
    bool killProcessGroup();

    struct Output {
        std::string bytes;
        bool complete = false;   // the pipe reached its end
        bool heldOpen = false;   // the child ended, but what it started kept the pipe open
        std::string error;       // why reading stopped early (deadline, size, read error)
    };
    // Reads standard output until its end, the deadline or maxBytes, then
    // closes the pipe. With endGrace, reading also stops that long after the
    // child has ended (heldOpen): a descendant that inherited the pipe can
    // keep it open for ever, and the child's own output is complete by then.
    Output readOutput(Clock::time_point deadline, std::size_t maxBytes,
                      std::optional<Clock::duration> endGrace = std::nullopt);
    // For output made of parts: after each read, progress is given what has
    // been read and not yet taken, may take parts off its front, and returns
    // the deadline from then on, or nullopt to stop reading (error "the
    // output stopped making sense"). maxBytes bounds what is held untaken.
    using Progress = std::function<std::optional<Clock::time_point>(std::string& pending)>;
    Output readOutput(Clock::time_point deadline, std::size_t maxBytes, std::optional<Clock::duration> endGrace,
                      const Progress& progress);

    // Waits for the child to end, until the deadline, and reaps it. The
    // exit status, or 128 + the signal number for a child ended by a signal
    // (143 after SIGTERM, 137 after SIGKILL, 139 for SIGSEGV); nullopt when
    // the deadline passed first.
    std::optional<int> waitUntil(Clock::time_point deadline);
    // Waits without a deadline.
    int wait();

    // A timer kept by the thread that waits for the child, in place of a
    // timer thread: once at has passed during readOutput or waitUntil, fire
    // runs there (without this object's lock held) and returns when to run
    // it again, or nullopt. Set it from that thread, before it waits.
    using Alarm = std::function<std::optional<Clock::time_point>()>;
    void setAlarm(Clock::time_point at, Alarm fire);
    // Kills the process group when the child is still unreaped, then reaps it.
    int killAndReap();

    bool reaped();
    // The status that wait() returned; -1 before the reap or when unknown.
    int terminationStatus();

private:
    // The output pipe, its ends above the standard descriptors.
    static std::optional<std::string> makePipe(int& readEnd, int& writeEnd);
    // With mutex_ held: takes on a copy that the fork server made (or why
    // not), with the read end of its output pipe.
    std::optional<std::string> adoptCopyLocked(const std::variant<pid_t, std::string>& made, int readEnd);
    // With mutex_ held: reaps when the child has ended (hang == false) or
    // waits for it (hang == true). True when reaped.
    bool reapLocked(bool hang);
    // True once the child has ended, reaped or not (it stays unreaped).
    bool hasEnded();
    // Runs the alarm when it is due; the earlier of wake and the alarm's time.
    void fireAlarmIfDue();
    Clock::time_point untilAlarm(Clock::time_point wake) const;

    std::string executable_;
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;  // extra entries for the child
    std::mutex mutex_;
    pid_t pid_ = -1;
    int outputFd_ = -1;
    int pidFd_ = -1;  // for waiting with a deadline; -1 where the kernel has none
    int executableFd_ = -1;  // the checked program, when set
    bool reaped_ = false;
    int status_ = -1;
    std::optional<Clock::time_point> alarmAt_;  // the waiting thread's own
    Alarm alarm_;
};

// The current process: its name (as the kernel holds it, at most 15
// bytes) and its command-line arguments, program name first.
RG_EXPORT std::string currentProcessName();
RG_EXPORT std::vector<std::string> currentProcessArguments();

}  // namespace rg
