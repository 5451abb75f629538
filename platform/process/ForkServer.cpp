// The fork server: a single-threaded copy of the process that clones itself
// on request, each clone a sibling of the server (CLONE_PARENT), so that the
// requester is its parent. Requests and answers go over a sequenced-packet
// socket pair; the pipe of a clone's output travels with its request.
#include "process/ForkServer.h"

#include "process/Descriptors.h"

#include <RGSupport/Log.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace rg {
namespace {

// A request's text beyond this is not a data type.
constexpr std::size_t kMaxRequest = 64 * 1024;
// The server only clones and answers: one that takes longer is stuck.
constexpr int kAnswerTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 1000;

int threadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

// glibc's fork cannot make a sibling. The server has one thread and holds
// no lock when it clones, which is all that glibc's fork would otherwise
// arrange for the copy; the fork handlers that libraries register are for
// copies of threaded processes and are left out on purpose.
pid_t cloneAsSibling() {
    return static_cast<pid_t>(::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

// The signals a spawned program would start with at their default action.
void resetSignals() {
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void runCopy(int socket, int outputFd, int inputFd, const ForkServer::Job& job,
                          std::string_view request) {
    ::close(socket);
    if (outputFd != STDOUT_FILENO) {
        ::dup2(outputFd, STDOUT_FILENO);
        ::close(outputFd);
    }
    ::setpgid(0, 0);
    resetSignals();
    int status = 1;
    try {
        status = job(request, inputFd);
    } catch (const std::exception& e) {
        logMessage(e.what());
    } catch (...) {
        logMessage("unknown exception");
    }
    std::fflush(stdout);
    ::_exit(status);
}

bool sendAnswer(int socket, std::int64_t answer) {
    return ::send(socket, &answer, sizeof answer, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof answer);
}

// The server's loop: one request at a time, until the requester closes its
// end, or until it has made all but the last of copies (0: no end), which
// it runs itself.
[[noreturn]] void serve(int socket, const ForkServer::Job& job, std::size_t copies) {
    std::vector<char> request(kMaxRequest + 1);
    for (std::size_t made = 0;; ++made) {
        iovec part{request.data(), request.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ::_exit(0);

        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
        std::int64_t answer;
        const std::string_view text(request.data(), static_cast<std::size_t>(got));
        const int inputFd = fds.size() == 2 ? fds[1] : -1;
        if (fds.empty() || fds.size() > 2 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
            answer = -EINVAL;
        } else if (copies != 0 && made + 1 == copies) {
            // The last copy: this process, a child of the requester already.
            // Like a clone, it does not die with the requester.
            if (!sendAnswer(socket, ::getpid())) ::_exit(0);
            ::prctl(PR_SET_PDEATHSIG, 0);
            ::signal(SIGPIPE, SIG_DFL);
            runCopy(socket, fds[0], inputFd, job, text);
        } else {
            pid_t pid = cloneAsSibling();
            if (pid == 0) runCopy(socket, fds[0], inputFd, job, text);
            answer = pid > 0 ? pid : -errno;
        }
        for (int fd : fds) ::close(fd);
        if (!sendAnswer(socket, answer)) ::_exit(0);
    }
}

}  // namespace

std::unique_ptr<ForkServer> ForkServer::start(Job job, std::string& why, std::size_t copies) {
    if (int threads = threadCount(); threads != 1) {
        why = threads < 0 ? "cannot count the threads of this process"
                          : "this process runs " + std::to_string(threads) + " threads";
        return nullptr;
    }
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
        why = std::string("cannot make a socket pair: ") + std::strerror(errno);
        return nullptr;
    }
    // Never on a standard descriptor that this process has closed: what it
    // prints would go to the server.
    for (int& end : sockets) end = process_detail::aboveStandard(end);
    if (sockets[0] < 0 || sockets[1] < 0) {
        why = std::string("cannot make a socket pair: ") + std::strerror(errno);
        for (int end : sockets)
            if (end >= 0) ::close(end);
        return nullptr;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("cannot fork: ") + std::strerror(errno);
        ::close(sockets[0]);
        ::close(sockets[1]);
        return nullptr;
    }
    if (pid == 0) {
        ::close(sockets[0]);
        // The server never outlives its requester, and holds none of its
        // output: a reader of the requester's output sees its end when it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0 && null != STDOUT_FILENO) {
            ::dup2(null, STDOUT_FILENO);  // without close-on-exec, as a standard output is
            ::close(null);
        }
        ::signal(SIGPIPE, SIG_IGN);
        serve(sockets[1], job, copies);
    }
    ::close(sockets[1]);
    auto server = std::unique_ptr<ForkServer>(new ForkServer(sockets[0], pid));
#ifdef SYS_pidfd_open
    long pidFd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidFd >= 0) {
        ::fcntl(static_cast<int>(pidFd), F_SETFD, FD_CLOEXEC);
        server->pidFd_ = static_cast<int>(pidFd);
    }
#endif
    return server;
}

ForkServer::~ForkServer() { stop(); }

// Sends one request; an empty text, or why not (the caller gives the server up).
std::string ForkServer::sendLocked(std::string_view request, int outputFd, int inputFd) {
    if (socket_ < 0) return "the fork server has ended";
    if (request.size() > kMaxRequest) return "the request is too long";

    iovec part{const_cast<char*>(request.data()), request.size()};
    const int fds[2] = {outputFd, inputFd};
    const std::size_t count = inputFd >= 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);

    ssize_t sent;
    do {
        sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return {};
    return errno == EPIPE || errno == ECONNRESET ? std::string("the fork server has ended")
                                                 : std::string("cannot reach the fork server: ") + std::strerror(errno);
}

std::variant<pid_t, std::string> ForkServer::answerLocked() {
    if (socket_ < 0) return std::string("the fork server has ended");
    std::int64_t answer = 0;
    std::string failure;
    while (true) {
        pollfd entry{socket_, POLLIN, 0};
        int ready = ::poll(&entry, 1, kAnswerTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            failure = "the fork server did not answer";
            break;
        }
        ssize_t got = ::recv(socket_, &answer, sizeof answer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof answer)) failure = "the fork server has ended";
        break;
    }
    if (!failure.empty()) {
        giveUpLocked();  // a server that failed once is not asked again
        return failure;
    }
    if (answer < 0) return std::string("the fork server cannot fork: ") + std::strerror(static_cast<int>(-answer));
    if (answer == pid_) {
        // The server became the copy: it is the requester's to wait for, and
        // asks nothing more.
        giveUpLocked();
        if (pidFd_ >= 0) ::close(pidFd_);
        pidFd_ = -1;
        pid_ = -1;
    }
    return static_cast<pid_t>(answer);
}

void ForkServer::giveUpLocked() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

std::variant<pid_t, std::string> ForkServer::fork(std::string_view request, int outputFd, int inputFd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::string failure = sendLocked(request, outputFd, inputFd); !failure.empty()) {
        giveUpLocked();
        return failure;
    }
    return answerLocked();
}

std::vector<std::variant<pid_t, std::string>> ForkServer::forkEach(std::string_view request,
                                                                   const std::vector<int>& outputFds, int inputFd) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::variant<pid_t, std::string>> made;
    std::string failure;
    std::size_t sent = 0;
    while (sent < outputFds.size() && (failure = sendLocked(request, outputFds[sent], inputFd)).empty()) ++sent;
    // The copies asked for are answered for before a failed server is given up.
    for (std::size_t i = 0; i < sent; ++i) made.emplace_back(answerLocked());
    if (!failure.empty()) giveUpLocked();
    while (made.size() < outputFds.size()) made.emplace_back(failure);
    return made;
}

void ForkServer::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ >= 0) {
        ::close(socket_);  // the end of the server's loop
        socket_ = -1;
    }
    if (pid_ <= 0) return;
    // It ends as soon as it sees the end of the socket; one that does not is killed.
    if (pidFd_ >= 0) {
        pollfd entry{pidFd_, POLLIN, 0};
        while (::poll(&entry, 1, kStopTimeoutMs) < 0 && errno == EINTR) {
        }
        ::close(pidFd_);
        pidFd_ = -1;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

}  // namespace rg
