// The crash annotation and the fatal-signal handlers that print it. The
// message lives in a fixed buffer, so the handler reads it without taking a
// lock or allocating; only write(), signal() and raise() are called there.
#include <RGSupport/CrashAnnotation.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace rg {
namespace {

constexpr std::size_t kMessageCapacity = 255;

// Written only while no reporter runs (in-process gathering is sequential),
// read by the handler; the flag orders the two.
char gMessage[kMessageCapacity + 1];
std::atomic<bool> gMessageSet{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void writeAll(const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void onFatalSignal(int signal) {
    int savedErrno = errno;
    char digits[12];
    std::size_t at = sizeof digits;
    unsigned value = static_cast<unsigned>(signal);
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);

    char line[kMessageCapacity + 128];
    std::size_t length = 0;
    auto append = [&](const char* text, std::size_t count) {
        if (count > sizeof line - length) count = sizeof line - length;
        std::memcpy(line + length, text, count);
        length += count;
    };
    append(program_invocation_short_name, std::strlen(program_invocation_short_name));
    append(": fatal signal ", 15);
    append(digits + at, sizeof digits - at);
    if (gMessageSet.load(std::memory_order_acquire)) {
        append(" while gathering ", 17);
        append(gMessage, ::strnlen(gMessage, kMessageCapacity));
    }
    append("\n", 1);
    writeAll(line, length);
    errno = savedErrno;
    // The handler was installed to run once (SA_RESETHAND) and without
    // blocking its signal (SA_NODEFER): this raise takes the default action.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// What an exception that ends the process is called in its one line. Nothing
// here allocates: memory may be what ran out.
const char* failureText() {
    try {
        if (std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "an unexpected error";
}

void writeFailureLine() {
    const char* what = failureText();
    for (const char* part : {static_cast<const char*>(program_invocation_short_name), ": ", what, "\n"})
        writeAll(part, std::strlen(part));
}

// From std::terminate, on any thread: what standard output holds is kept
// unless another thread is writing it (waiting for that could hang).
[[noreturn]] void terminateWithOneLine() {
    writeFailureLine();
    if (::ftrylockfile(stdout) == 0) {
        ::fflush_unlocked(stdout);
        ::funlockfile(stdout);
    }
    std::_Exit(1);
}

}  // namespace

void setCrashAnnotationMessage(std::optional<std::string_view> message) {
    if (!message) {
        gMessageSet.store(false, std::memory_order_release);
        return;
    }
    gMessageSet.store(false, std::memory_order_release);
    std::size_t length = std::min(message->size(), kMessageCapacity);
    std::memcpy(gMessage, message->data(), length);
    gMessage[length] = '\0';
    gMessageSet.store(true, std::memory_order_release);
}

std::optional<std::string> crashAnnotationMessage() {
    if (!gMessageSet.load(std::memory_order_acquire)) return std::nullopt;
    return std::string(gMessage, ::strnlen(gMessage, kMessageCapacity));
}

void installFatalSignalHandlers() {
    struct sigaction action{};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
}

int runToolMain(int (*body)(int argc, char** argv), int argc, char** argv) {
    std::set_terminate(terminateWithOneLine);
    try {
        return body(argc, argv);
    } catch (...) {
        writeFailureLine();
        return 1;
    }
}

}  // namespace rg
