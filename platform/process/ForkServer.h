// ForkServer: a copy of this process, made while it has one thread, that
// makes further copies of itself on request. Each copy runs the job with the
// request, its standard output on the pipe the requester sent, in a process
// group of its own, and is the requester's own child (not the server's), so
// that it is waited for, signalled and bounded like a spawned program. No
// program is run and nothing is linked again: a copy starts with what this
// process had loaded and found when the server was made.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rg {

class ForkServer {
public:
    // Runs in the copy; its result is the copy's exit status. inputFd is the
    // descriptor sent with the request (close-on-exec), or -1.
    using Job = std::function<int(std::string_view request, int inputFd)>;

    // The server, or null with why: this process runs more than one thread
    // (a copy of it could inherit a lock that another thread holds), or the
    // server cannot be made. With copies given, the server makes that many
    // at most, and becomes the last itself, which saves a clone: a run that
    // needs one copy pays for one process, as a spawned program costs one.
    static std::unique_ptr<ForkServer> start(Job job, std::string& why, std::size_t copies = 0);
    ~ForkServer();  // stop()
    ForkServer(const ForkServer&) = delete;
    ForkServer& operator=(const ForkServer&) = delete;

    // A copy running job(request, inputFd), with outputFd as its standard
    // output; its pid, or why not. The server answers within a bound, and one
    // that does not is given up, so that every later request fails at once.
    std::variant<pid_t, std::string> fork(std::string_view request, int outputFd, int inputFd = -1);
    // A copy per output descriptor, each running job(request, inputFd): the
    // requests go out together, so that the server makes the copies one
    // after another without waiting for this process in between. Each copy's
    // pid or why not, in order.
    std::vector<std::variant<pid_t, std::string>> forkEach(std::string_view request, const std::vector<int>& outputFds,
                                                           int inputFd = -1);

    // Ends the server and reaps it (killed when it does not end at once).
    // Copies already made run on.
    void stop();

    pid_t pid() const noexcept { return pid_; }

private:
    ForkServer(int socket, pid_t pid) : socket_(socket), pid_(pid) {}

    // With mutex_ held: one request sent, or one answer read.
    std::string sendLocked(std::string_view request, int outputFd, int inputFd);
    std::variant<pid_t, std::string> answerLocked();
    void giveUpLocked();

    std::mutex mutex_;
    int socket_ = -1;
    pid_t pid_ = -1;  // -1 once it became the last copy: then the requester waits for it
    int pidFd_ = -1;  // to wait for its end with a bound; -1 where the kernel has none
};

}  // namespace rg
