// A real PostgreSQL server for tests and benchmarks, from Debian's packages:
// initdb and pg_ctl (under /usr/lib/postgresql/*/bin, or the folder that
// RG_POSTGRES_BIN names) make a cluster in a temporary folder and start it
// on a free port, with its unix socket in that folder. Started once per
// process; a watcher process stops it and removes the folder when this
// process ends, however it ends. initdb refuses to run as root: as root the
// server runs as "nobody", which then owns the folder.
//
//   rgtest::PostgresServer* server = rgtest::PostgresServer::shared();
//   const std::string uri = server->freshDatabase();  // an empty database of its own
//
// Tests take it with RG_REQUIRE_POSTGRES (FleetReports.h), which skips
// without one, or fails under CI=true.
#pragma once

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rgtest {

class PostgresServer {
public:
    struct Options {
        // Off for tests: no fsync, no waiting for the log at commit. On for
        // figures that should match a real site.
        bool durable = false;
    };

    // The process's server, started on first use; null when it cannot be
    // had, with the reason in why().
    static PostgresServer* shared() {
        static std::once_flag once;
        std::call_once(once, [] { sharedServer() = start(Options{}); });
        return sharedServer().get();
    }

    // A server of one's own (a benchmark's, say); null with why() on failure.
    static std::unique_ptr<PostgresServer> start(const Options& options) {
        std::unique_ptr<PostgresServer> server(new PostgresServer());
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (server->startOnce(options)) return server;
            server->cleanUp();
        }
        return nullptr;
    }

    static std::string& why() {
        static std::string reason;
        return reason;
    }

    ~PostgresServer() { cleanUp(); }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // A new, empty database; its URI (through the unix socket), or empty
    // with why() when it could not be made.
    std::string freshDatabase() {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string name = "test" + std::to_string(++databases_);
        PGconn* connection = PQconnectdb(uri("postgres").c_str());
        bool made = PQstatus(connection) == CONNECTION_OK;
        if (made) {
            PGresult* result = PQexec(connection, ("CREATE DATABASE " + name).c_str());
            made = PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
        }
        if (!made) why() = "cannot make a database: " + std::string(PQerrorMessage(connection));
        PQfinish(connection);
        return made ? uri(name) : std::string();
    }

    // The URI of a database, through the unix socket, or over TCP on 127.0.0.1.
    std::string uri(const std::string& database) const {
        return "postgresql://" + std::string(kUser) + "@/" + database + "?host=" + folder_ +
               "&port=" + std::to_string(port_);
    }
    std::string tcpUri(const std::string& database) const {
        return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }
    int port() const { return port_; }
    const std::string& folder() const { return folder_; }

private:
    static constexpr const char* kUser = "rgtest";

    PostgresServer() = default;

    static std::unique_ptr<PostgresServer>& sharedServer() {
        static std::unique_ptr<PostgresServer> server;
        return server;
    }

    static std::string binaries() {
        if (const char* named = std::getenv("RG_POSTGRES_BIN"); named && *named) return named;
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error))
            if (::access((entry.path() / "bin/initdb").c_str(), X_OK) == 0 &&
                ::access((entry.path() / "bin/pg_ctl").c_str(), X_OK) == 0)
                found.push_back(entry.path() / "bin");
        if (found.empty()) return {};
        // The newest version: by number, not by text ("9.6" before "15").
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return std::atof(a.parent_path().filename().c_str()) < std::atof(b.parent_path().filename().c_str());
        });
        return found.back().string();
    }

    // A path pg_ctl can hand to its shell unquoted, and a socket path that fits.
    static bool plainPath(const std::string& path) {
        return path.size() < 80 && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                          "0123456789/._-") == std::string::npos;
    }

    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        return port;
    }

    // Runs a server program as the server's user, its output to the log;
    // bounded by an alarm that ends it. True when it exits 0.
    bool run(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // Nothing of the caller's PG* settings reaches the server programs.
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "LANG=C", "TZ=UTC"};
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string log = folder_ + "/setup.log";
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (logFd < 0) return false;
        if (user_) (void)::fchown(logFd, user_->uid, user_->gid);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(logFd, STDOUT_FILENO);
            ::dup2(logFd, STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, STDIN_FILENO);
            if (user_ && (::setgroups(0, nullptr) != 0 || ::setgid(user_->gid) != 0 || ::setuid(user_->uid) != 0))
                ::_exit(126);
            ::alarm(120);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(logFd);
        if (pid < 0) return false;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        const std::string last = lastLines(log);
        why() = arguments[0] + " failed: " +
                (!last.empty()                                  ? last
                 : WIFEXITED(status) && WEXITSTATUS(status) == 127 ? std::string("it could not be started")
                 : WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "ended by signal " + std::to_string(WTERMSIG(status)));
        return false;
    }

    static std::string lastLines(const std::string& path) {
        std::ifstream in(path);
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty()) last = line;
        return last;
    }

    // The watcher: waits for this process to close the pipe (by ending, or
    // in the destructor), then stops the server at once and removes the folder.
    bool startWatcher() {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        const char* script =
            "cat >/dev/null; "
            "pid=$(head -n 1 \"$1/data/postmaster.pid\" 2>/dev/null) && kill -QUIT \"$pid\" 2>/dev/null && "
            "for i in $(seq 100); do kill -0 \"$pid\" 2>/dev/null || break; sleep 0.1; done; "
            "rm -rf \"$1\"";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[0], STDIN_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
            }
            // Its own process group: a test runner's signal to ours leaves it to clean up.
            ::setpgid(0, 0);
            char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                            const_cast<char*>("rg-postgres-watcher"), const_cast<char*>(folder_.c_str()), nullptr};
            char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            ::execve("/bin/sh", argv, envp);
            ::_exit(127);
        }
        ::close(pipeFds[0]);
        if (pid < 0) {
            ::close(pipeFds[1]);
            return false;
        }
        watcher_ = pid;
        watcherPipe_ = pipeFds[1];
        return true;
    }

    bool startOnce(const Options& options) {
        const std::string bin = binaries();
        if (bin.empty() || ::access((bin + "/initdb").c_str(), X_OK) != 0 || ::access((bin + "/pg_ctl").c_str(), X_OK) != 0) {
            why() = bin.empty() ? "no initdb and pg_ctl under /usr/lib/postgresql/*/bin (Debian's postgresql package)"
                                : "no initdb and pg_ctl in " + bin + " (RG_POSTGRES_BIN)";
            return false;
        }
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody) {
                why() = "running as root, and no user \"nobody\" to run the server as";
                return false;
            }
            user_ = User{nobody->pw_uid, nobody->pw_gid};
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp && plainPath(tmp) ? tmp : "/tmp";
        // The server's user must reach the folder: as root, from a base that anyone may pass.
        struct stat info {};
        if (user_ && (::stat(base.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)) base = "/tmp";
        std::string pattern = base + "/rg-pg-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            why() = "cannot make a folder under " + base;
            return false;
        }
        folder_ = pattern;
        if (!startWatcher()) {
            why() = "cannot start the watcher";
            return false;
        }
        if (user_ && ::chown(folder_.c_str(), user_->uid, user_->gid) != 0) {
            why() = "cannot give " + folder_ + " to the server's user";
            return false;
        }
        const std::string data = folder_ + "/data";
        if (!run({bin + "/initdb", "-D", data, "-U", kUser, "--auth=trust", "--encoding=UTF8", "--locale=C",
                  "--no-sync", "--no-instructions"}))
            return false;
        port_ = freePort();
        if (port_ == 0) {
            why() = "no free port on 127.0.0.1";
            return false;
        }
        {
            std::ofstream conf(data + "/postgresql.conf", std::ios::app);
            conf << "\nport = " << port_ << "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '" << folder_
                 << "'\nmax_connections = 300\nshared_buffers = 32MB\n";
            if (!options.durable) conf << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
            if (!conf) {
                why() = "cannot write the server's settings";
                return false;
            }
        }
        return run({bin + "/pg_ctl", "-D", data, "-l", folder_ + "/server.log", "-w", "-t", "60", "start"});
    }

    void cleanUp() {
        if (watcherPipe_ >= 0) ::close(watcherPipe_);
        watcherPipe_ = -1;
        if (watcher_ > 0)
            while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
            }
        watcher_ = -1;
        folder_.clear();
        port_ = 0;
    }

    struct User {
        uid_t uid;
        gid_t gid;
    };
    std::optional<User> user_;
    std::string folder_;
    int port_ = 0;
    pid_t watcher_ = -1;
    int watcherPipe_ = -1;
    std::mutex mutex_;
    int databases_ = 0;
};

}  // namespace rgtest
