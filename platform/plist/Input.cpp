// Reading whole inputs under one size limit, so that /dev/zero, an endless
// FIFO or a huge file gives an error line instead of exhausting memory.
#include "Arena.h"

#include <RGSupport/Log.h>
#include <RGSupport/PlistCodec.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace rg {
namespace {

constexpr std::size_t kDefaultInputLimit = std::size_t(1) << 30;
constexpr std::size_t kFirstChunk = std::size_t(1) << 16;

std::atomic<std::size_t> chosenLimit{0};
std::mutex badLimitMutex;
std::string badLimitLogged;  // the last unusable value logged, so each is logged once

// RIGSCAN_INPUT_LIMIT: digits only, so "1e9", "-1" or "10M" are not
// silently read as something else.
std::size_t environmentLimit() {
    const char* text = ::secure_getenv("RIGSCAN_INPUT_LIMIT");
    if (!text || !*text) return kDefaultInputLimit;
    std::size_t value = 0;
    bool ok = true;
    for (const char* p = text; *p && ok; ++p) {
        auto digit = static_cast<unsigned>(*p - '0');
        ok = digit <= 9 && value <= (SIZE_MAX - digit) / 10;
        value = value * 10 + digit;
    }
    if (ok && value > 0) return value;
    std::lock_guard<std::mutex> lock(badLimitMutex);
    if (badLimitLogged != text) {
        badLimitLogged = text;
        logFormat("Ignoring RIGSCAN_INPUT_LIMIT '%@': not a positive number of bytes", {text});
    }
    return kDefaultInputLimit;
}

std::string largerThan(std::size_t limit) { return "larger than " + std::to_string(limit) + " bytes"; }

bool fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// Reads fd to its end into bytes. A regular file of known size is read in
// one call of that size (what it holds when it is opened); anything else,
// and files whose size the kernel does not tell (procfs), grows in chunks
// until the limit, and one byte past it means too large.
bool readAll(int fd, std::string& bytes, std::string* error) {
    const std::size_t limit = inputLimit();
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(error, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(error, "is a folder");
    const bool known = S_ISREG(st.st_mode) && st.st_size > 0;
    if (known) {
        if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail(error, largerThan(limit));
        bytes.reserve(static_cast<std::size_t>(st.st_size));
        detail::adviseHugePages(bytes.data(), bytes.capacity());
        bytes.resize(static_cast<std::size_t>(st.st_size));
    }
    const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (known) break;
            if (done > limit) return fail(error, largerThan(limit));
            bytes.resize(std::min(ceiling, std::max(kFirstChunk, done * 2)));
        }
        ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(error, std::strerror(errno));
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return true;
}

std::optional<std::string> readPath(const std::string& path, bool regularOnly, std::string* error) {
    auto failed = [&](std::string why) -> std::optional<std::string> {
        if (error) *error = path + ": " + why;
        return std::nullopt;
    };
    // Without O_NONBLOCK, opening a FIFO that nobody writes would wait for ever
    // before it could be refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (regularOnly ? O_NONBLOCK : 0));
    if (fd < 0) return failed(std::strerror(errno));
    struct stat st;
    if (regularOnly && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return failed("not a regular file");
    }
    std::string bytes, why;
    bool ok = readAll(fd, bytes, &why);
    ::close(fd);
    if (!ok) return failed(std::move(why));
    return bytes;
}

}  // namespace

std::size_t inputLimit() {
    if (std::size_t chosen = chosenLimit.load(std::memory_order_relaxed)) return chosen;
    return environmentLimit();
}

void setInputLimit(std::size_t bytes) noexcept { chosenLimit.store(bytes, std::memory_order_relaxed); }

std::optional<std::string> readFileBytes(const std::string& path, std::string* error) {
    return readPath(path, true, error);
}

std::optional<std::string> readInputBytes(const std::string& path, std::string* error) {
    return readPath(path, false, error);
}

std::optional<std::string> readStreamBytes(int fd, std::string* error) {
    std::string bytes;
    if (!readAll(fd, bytes, error)) return std::nullopt;
    return bytes;
}

}  // namespace rg
