// The built rigscan-collector as a process of its own, for tests and
// benchmarks: started with its arguments, its start-up line read ("listening
// on ADDR:PORT", waited for 30 seconds at most), its standard error kept in
// a file, and stopped by a signal when done with. Beside it, a connection to
// it and the payload of a compressed upload.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace rgtest {

// A connection to port on 127.0.0.1 (requests sent at once, without
// waiting to fill a packet), with a wait of at most waitSeconds for each
// send and receive; -1 when it is refused.
inline int connectLoopback(int port, int waitSeconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval wait{waitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The zlib stream of text at the default level, as rigscan -upload -compress sends it.
inline std::string zlibCompressed(const std::string& text) {
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::string out(length, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
             static_cast<uLong>(text.size()));
    out.resize(length);
    return out;
}

class CollectorProcess {
public:
    // errPath: where its standard error goes ("/dev/null" to drop it).
    CollectorProcess(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& errPath) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        pollfd fd{out[0], POLLIN, 0};
        char c;
        while (pid_ > 0 && line_.size() < 256 && ::poll(&fd, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line_.push_back(c);
        ::close(out[0]);
        if (line_.starts_with("listening on ")) {
            address_ = line_.substr(13);
            port_ = std::atoi(address_.c_str() + address_.rfind(':') + 1);
        }
    }
    ~CollectorProcess() { stop(SIGKILL); }
    CollectorProcess(const CollectorProcess&) = delete;
    CollectorProcess& operator=(const CollectorProcess&) = delete;

    const std::string& firstLine() const { return line_; }   // what it printed first on standard output
    const std::string& address() const { return address_; }  // "ADDR:PORT"; empty when it did not start
    int port() const { return port_; }

    // Sends the signal and waits for the end: the exit status, 128 + a
    // signal that ended it, or -1 when it was not running.
    int stop(int signal = SIGTERM) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::string line_, address_;
    int port_ = 0;
};

}  // namespace rgtest
