// Running the real peers (python3, plistutil) from tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace rgtest {

struct CommandResult {
    int status = -1;  // exit status, or -1 when it could not run or was killed
    std::string out;
};

// Runs argv (found on PATH) with input on standard input; no shell involved.
inline CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {}) {
    CommandResult result;
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    close(outPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        return result;
    }
    // Feed the input from a thread-free loop: write all, then read all. Inputs
    // used by tests are small enough not to fill both pipes at once, but read
    // and write alternately in case they are not.
    std::size_t written = 0;
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    bool inOpen = true, outOpen = true;
    if (input.empty()) {
        close(inPipe[1]);
        inOpen = false;
    }
    char buffer[65536];
    while (outOpen) {
        if (inOpen) {
            ssize_t w = write(inPipe[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (written == input.size() || (w < 0 && errno != EAGAIN)) {
                close(inPipe[1]);
                inOpen = false;
            }
        }
        ssize_t r = read(outPipe[0], buffer, sizeof buffer);
        if (r > 0)
            result.out.append(buffer, static_cast<std::size_t>(r));
        else if (r == 0)
            outOpen = false;
        else if (errno != EAGAIN && errno != EINTR)
            outOpen = false;
        else
            usleep(200);
    }
    if (inOpen) close(inPipe[1]);
    close(outPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline bool programExists(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

inline bool underCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct CapturedRun {
    int status = -1;  // the exit status, 128 + the signal that ended it, or -1 when it could not start
    std::string out, err;
    double seconds = 0;
};

// Runs program (a path, no PATH search, no shell) with its arguments, its
// standard output and error captured through files in folder.
inline CapturedRun runCapturing(const std::string& program, const std::vector<std::string>& arguments,
                                const std::string& folder) {
    const std::string outPath = folder + "/.stdout", errPath = folder + "/.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    CapturedRun result;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    result.out = readWholeFile(outPath);
    result.err = readWholeFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

}  // namespace rgtest

// Skips the test when a peer program is missing; under CI=true fails instead.
#define RG_REQUIRE_PEER(name)                                                          \
    do {                                                                               \
        if (!::rgtest::programExists(name)) {                                          \
            if (::rgtest::underCI()) FAIL() << "peer program missing under CI: " << (name); \
            GTEST_SKIP() << "peer program missing: " << (name);                        \
        }                                                                              \
    } while (0)
