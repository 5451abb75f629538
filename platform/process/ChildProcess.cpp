// Child processes with posix_spawn: a pipe for standard output, a process
// group of their own, a termination request, a group kill, and a reap that
// can wait with a deadline. No shell is ever involved.
#include <RGSupport/ChildProcess.h>

#include "process/Descriptors.h"
#include "process/ForkServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <variant>

extern char** environ;

namespace rg {
namespace {

std::string errnoText(int code) { return std::strerror(code); }

// Milliseconds left until deadline, for poll: 0 when it has passed.
int millisecondsUntil(ChildProcess::Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000 * 60 * 60 ? 1000 * 60 * 60 : static_cast<int>(left) + 1;
}

// The shell's convention: the exit code, or 128 + the signal that ended it.
int statusFromWait(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// The parent's environment with the extra entries in place of theirs.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            return std::string_view(x).substr(0, x.find('=')) == name;
        });
        if (!replaced) entries.emplace_back(entry);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

}  // namespace

ChildProcess::ChildProcess(std::string executable, std::vector<std::string> arguments)
    : executable_(std::move(executable)), arguments_(std::move(arguments)) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) killAndReap();
    if (outputFd_ >= 0) ::close(outputFd_);
    if (pidFd_ >= 0) ::close(pidFd_);
}

namespace process_detail {

int aboveStandard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int code = errno;
    ::close(fd);
    errno = code;
    return moved;
}

std::optional<std::string> makePipe(int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "cannot create a pipe: " + errnoText(errno);
    readEnd = aboveStandard(fds[0]);
    writeEnd = aboveStandard(fds[1]);
    if (readEnd < 0 || writeEnd < 0) {
        int code = errno;
        if (readEnd >= 0) ::close(readEnd);
        if (writeEnd >= 0) ::close(writeEnd);
        return "cannot create a pipe: " + errnoText(code);
    }
    return std::nullopt;
}

std::string joinArguments(const std::vector<std::string>& arguments) {
    std::string joined;
    for (const std::string& argument : arguments) {
        if (!joined.empty()) joined += ' ';
        joined += argument;
    }
    return joined;
}

}  // namespace process_detail

std::string ChildProcess::joinedArguments() const { return process_detail::joinArguments(arguments_); }

void ChildProcess::setEnvironmentEntry(std::string_view name, std::string_view value) {
    std::string entry = std::string(name) + "=" + std::string(value);
    for (std::string& existing : environment_) {
        if (std::string_view(existing).substr(0, existing.find('=')) == name) {
            existing = std::move(entry);
            return;
        }
    }
    environment_.push_back(std::move(entry));
}

std::optional<std::string> ChildProcess::makePipe(int& readEnd, int& writeEnd) {
    return process_detail::makePipe(readEnd, writeEnd);
}

std::optional<std::string> ChildProcess::adoptCopyLocked(const std::variant<pid_t, std::string>& made, int readEnd) {
    if (const std::string* error = std::get_if<std::string>(&made)) {
        ::close(readEnd);
        return *error;
    }
    const pid_t pid = std::get<pid_t>(made);
    // The copy makes its group too; made here as well, the group exists
    // before anyone signals it, whichever of the two runs first.
    ::setpgid(pid, pid);
    pid_ = pid;
    outputFd_ = readEnd;
    pidFd_ = openPidFd(pid);
    return std::nullopt;
}

std::optional<std::string> ChildProcess::launchFrom(ForkServer& server, std::string_view request, int inputFd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0 || reaped_) return std::string("the child process was already launched");
    int readEnd, writeEnd;
    if (std::optional<std::string> error = makePipe(readEnd, writeEnd)) return error;
    std::variant<pid_t, std::string> made = server.fork(request, writeEnd, inputFd);
    ::close(writeEnd);  // the copy holds the only write end now
    return adoptCopyLocked(made, readEnd);
}

std::vector<std::optional<std::string>> ChildProcess::launchEachFrom(ForkServer& server, std::string_view request,
                                                                     int inputFd,
                                                                     const std::vector<ChildProcess*>& children) {
    std::vector<std::optional<std::string>> results(children.size());
    std::vector<std::unique_lock<std::mutex>> locks;
    std::vector<ChildProcess*> asked;
    std::vector<int> readEnds, writeEnds;
    for (std::size_t i = 0; i < children.size(); ++i) {
        ChildProcess& child = *children[i];
        locks.emplace_back(child.mutex_);
        int readEnd = -1, writeEnd = -1;
        if (child.pid_ > 0 || child.reaped_)
            results[i] = std::string("the child process was already launched");
        else
            results[i] = makePipe(readEnd, writeEnd);
        if (results[i]) continue;
        asked.push_back(&child);
        readEnds.push_back(readEnd);
        writeEnds.push_back(writeEnd);
    }
    std::vector<std::variant<pid_t, std::string>> made = server.forkEach(request, writeEnds, inputFd);
    for (int writeEnd : writeEnds) ::close(writeEnd);  // each copy holds the only write end of its pipe now
    for (std::size_t i = 0, j = 0; i < children.size(); ++i) {
        if (results[i]) continue;
        results[i] = asked[j]->adoptCopyLocked(made[j], readEnds[j]);
        ++j;
    }
    return results;
}

std::optional<std::string> ChildProcess::launch() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0 || reaped_) return std::string("the child process was already launched");

    int readEnd, writeEnd;
    if (std::optional<std::string> error = makePipe(readEnd, writeEnd)) return error;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Standard output to the pipe; every descriptor above 2 closed, also
    // those that the client program opened without close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
    // A checked program runs as descriptor 3 of the child, through /proc: an
    // interpreter that a script names opens it there after the exec, so it
    // stays open. A copy above 3 first, so that the dup2 always clears
    // close-on-exec.
    std::string program = executable_;
    int checked = -1;
    if (executableFd_ >= 0) {
        checked = ::fcntl(executableFd_, F_DUPFD_CLOEXEC, 10);
        if (checked < 0) {
            const int error = errno;
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
            ::close(readEnd);
            ::close(writeEnd);
            return errnoText(error);
        }
        posix_spawn_file_actions_adddup2(&actions, checked, 3);
        program = "/proc/self/fd/3";
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, checked >= 0 ? 4 : 3);
#endif
    // Its own process group, no blocked signals, and the usual signals back
    // at their default action even when this process ignores them.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable_.c_str()));
    for (const std::string& argument : arguments_) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = childEnvironment(environment_);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(writeEnd);  // the child holds the only write end now
    if (checked >= 0) ::close(checked);
    if (rc != 0) {
        ::close(readEnd);
        return errnoText(rc);
    }
    pid_ = pid;
    outputFd_ = readEnd;
    pidFd_ = openPidFd(pid);
    return std::nullopt;
}

bool ChildProcess::reapLocked(bool hang) {
    if (reaped_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, hang ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        status_ = statusFromWait(status);
        reaped_ = true;
    } else if (got < 0 && errno == ECHILD) {
        // Reaped elsewhere (SIGCHLD ignored by the program): the status is lost.
        status_ = -1;
        reaped_ = true;
    }
    if (reaped_ && pidFd_ >= 0) {
        ::close(pidFd_);
        pidFd_ = -1;
    }
    return reaped_;
}

bool ChildProcess::isRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;  // no state change to report: still running
}

bool ChildProcess::terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || reaped_) return false;
    // An ended but unreaped child still holds its pid, so this cannot reach another process.
    return ::kill(pid_, SIGTERM) == 0;
}

bool ChildProcess::killProcessGroup() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || reaped_) return false;
    // The unreaped leader keeps the group's id from being reused.
    return ::kill(-pid_, SIGKILL) == 0;
}

bool ChildProcess::hasEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return true;
    if (pid_ <= 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;  // reaped elsewhere
    return info.si_pid != 0;
}

ChildProcess::Output ChildProcess::readOutput(Clock::time_point deadline, std::size_t maxBytes,
                                              std::optional<Clock::duration> endGrace) {
    return readOutput(deadline, maxBytes, endGrace, Progress());
}

ChildProcess::Output ChildProcess::readOutput(Clock::time_point deadline, std::size_t maxBytes,
                                              std::optional<Clock::duration> endGrace, const Progress& progress) {
    Output output;
    int fd;
    int pidFd = -1;  // a copy of its own, which no reap can close while poll waits on it
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = outputFd_;
        outputFd_ = -1;
        if (endGrace && pidFd_ >= 0) pidFd = ::fcntl(pidFd_, F_DUPFD_CLOEXEC, 3);
    }
    if (fd < 0) {
        if (pidFd >= 0) ::close(pidFd);
        output.error = "no output pipe";
        return output;
    }
    // Without a pidfd the child's end is looked for this often.
    constexpr auto kEndCheckInterval = std::chrono::milliseconds(20);
    std::optional<Clock::time_point> endBy;  // once the child has ended
    char buffer[65536];
    while (true) {
        fireAlarmIfDue();
        const Clock::time_point now = Clock::now();
        if (endGrace && !endBy && pidFd < 0 && hasEnded()) endBy = now + *endGrace;
        // Checked before each read too, so that a steady writer cannot hold the reader.
        if (endBy && now >= *endBy) {
            output.heldOpen = true;
            output.error = "the output stayed open after the child ended";
            break;
        }
        if (now >= deadline) {
            output.error = "no end of output before the deadline";
            break;
        }
        Clock::time_point wake = untilAlarm(deadline);
        if (endBy)
            wake = std::min(wake, *endBy);
        else if (endGrace && pidFd < 0)
            wake = std::min(wake, now + kEndCheckInterval);
        pollfd entries[2] = {{fd, POLLIN, 0}, {pidFd, POLLIN, 0}};
        const nfds_t watched = endGrace && !endBy && pidFd >= 0 ? 2 : 1;
        int ready = ::poll(entries, watched, millisecondsUntil(wake));
        if (ready < 0) {
            if (errno == EINTR) continue;
            output.error = "cannot wait for output: " + errnoText(errno);
            break;
        }
        if (watched == 2 && entries[1].revents != 0) endBy = Clock::now() + *endGrace;
        if (entries[0].revents == 0) continue;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            output.error = "cannot read output: " + errnoText(errno);
            break;
        }
        if (got == 0) {
            output.complete = true;
            break;
        }
        if (output.bytes.size() + static_cast<std::size_t>(got) > maxBytes) {
            output.error = "output larger than " + std::to_string(maxBytes) + " bytes";
            break;
        }
        output.bytes.append(buffer, static_cast<std::size_t>(got));
        if (progress) {
            std::optional<Clock::time_point> next = progress(output.bytes);
            if (!next) {
                output.error = "the output stopped making sense";
                break;
            }
            deadline = *next;
        }
    }
    ::close(fd);
    if (pidFd >= 0) ::close(pidFd);
    return output;
}

std::optional<int> ChildProcess::waitUntil(Clock::time_point deadline) {
    while (true) {
        int pidFd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pid_ <= 0) return std::nullopt;
            if (reapLocked(false)) return status_;
            pidFd = pidFd_;  // closed only by a reap, which is this thread's to do
        }
        if (millisecondsUntil(deadline) == 0) return std::nullopt;
        fireAlarmIfDue();
        const int left = millisecondsUntil(untilAlarm(deadline));
        if (left == 0) continue;
        if (pidFd >= 0) {
            // Readable once the child has ended; the reap happens above, under the lock.
            pollfd entry{pidFd, POLLIN, 0};
            if (::poll(&entry, 1, left) < 0 && errno != EINTR) ::usleep(1000);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(left, 5) * 1000));
        }
    }
}

void ChildProcess::setAlarm(Clock::time_point at, Alarm fire) {
    alarm_ = std::move(fire);
    alarmAt_ = alarm_ ? std::optional<Clock::time_point>(at) : std::nullopt;
}

void ChildProcess::fireAlarmIfDue() {
    if (!alarmAt_ || Clock::now() < *alarmAt_) return;
    alarmAt_ = alarm_();
    if (!alarmAt_) alarm_ = nullptr;
}

ChildProcess::Clock::time_point ChildProcess::untilAlarm(Clock::time_point wake) const {
    return alarmAt_ ? std::min(wake, *alarmAt_) : wake;
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    if (reaped()) return terminationStatus();
    // Wait without reaping, outside the lock, so that a timer thread can
    // still check and signal the child meanwhile; then reap under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked(true);
    return status_;
}

int ChildProcess::killAndReap() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ <= 0) return -1;
        if (reaped_) return status_;
        ::kill(-pid_, SIGKILL);
    }
    return wait();
}

bool ChildProcess::reaped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reaped_;
}

int ChildProcess::terminationStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reaped_ ? status_ : -1;
}

std::string currentProcessName() {
    std::ifstream in("/proc/self/comm", std::ios::binary);
    std::string name;
    std::getline(in, name);
    return name;
}

std::vector<std::string> currentProcessArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace rg
