// Reading whole inputs under one size limit, so that /dev/zero, an endless
// FIFO or a huge file gives an error line instead of exhausting memory.
#include "Arena.h"
#include "XmlBuilder.h"

#include <RGSupport/Log.h>
#include <RGSupport/PlistCodec.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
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
// known: what fstat said of fd just before, when the caller has it.
bool readAll(int fd, std::string& bytes, std::string* error, const struct stat* known = nullptr) {
    const std::size_t limit = inputLimit();
    struct stat st;
    if (known)
        st = *known;
    else if (::fstat(fd, &st) != 0)
        return fail(error, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(error, "is a folder");
    const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
    if (sized) {
        if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail(error, largerThan(limit));
        bytes.reserve(static_cast<std::size_t>(st.st_size));
        detail::adviseHugePages(bytes.data(), bytes.capacity());
        bytes.resize(static_cast<std::size_t>(st.st_size));
    }
    const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (sized) break;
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

// The input at path, open for reading; -1 with the reason in why. With
// regularOnly, st holds what fstat said of it.
int openPath(const std::string& path, bool regularOnly, std::string& why, struct stat* st = nullptr) {
    // Without O_NONBLOCK, opening a FIFO that nobody writes would wait for ever
    // before it could be refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (regularOnly ? O_NONBLOCK : 0));
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat own;
    if (!st) st = &own;
    if (regularOnly && (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
        ::close(fd);
        why = "not a regular file";
        return -1;
    }
    return fd;
}

std::optional<std::string> readPath(const std::string& path, bool regularOnly, std::string* error) {
    std::string bytes, why;
    struct stat st;
    int fd = openPath(path, regularOnly, why, &st);
    bool ok = fd >= 0 && readAll(fd, bytes, &why, regularOnly ? &st : nullptr);
    if (fd >= 0) ::close(fd);
    if (ok) return bytes;
    if (error) *error = path + ": " + why;
    return std::nullopt;
}

PlistParseResult parseFailure(std::string message) {
    PlistParseResult result;
    result.error = std::move(message);
    return result;
}

// True for nothing but white space (after a UTF-8 byte-order mark).
bool isBlank(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return bytes.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// An XML document in a regular file of more than one window, parsed as it is
// read: nullopt when the document is not one for that (another form, or one
// that the scanner gives up on), after which the caller reads the file again
// from its start. A read failure sets readError.
std::optional<PlistParseResult> parseInPieces(int fd, std::size_t size, PlistMutability mutability,
                                              std::string& readError) {
    std::unique_ptr<char[]> buffer(new char[detail::kXmlPieceBuffer]);  // not zeroed: it is read into
    std::size_t total = 0;
    int readErrno = 0;
    // What the file holds when it is opened, as a whole read takes it.
    auto readSome = [&](char* into, std::size_t room) -> std::ptrdiff_t {
        room = std::min(room, size - total);
        for (;;) {
            if (room == 0) return 0;
            ssize_t got = ::read(fd, into, room);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                readErrno = errno;
                return -1;
            }
            total += static_cast<std::size_t>(got);
            return got;
        }
    };
    detail::XmlPieces pieces;
    pieces.buffer = buffer.get();
    pieces.read = readSome;
    while (pieces.filled < detail::kXmlPieceBuffer) {
        std::ptrdiff_t got = readSome(buffer.get() + pieces.filled, detail::kXmlPieceBuffer - pieces.filled);
        if (got < 0) break;
        if (got == 0) break;
        pieces.filled += static_cast<std::size_t>(got);
    }
    if (readErrno != 0) {
        readError = std::strerror(readErrno);
        return std::nullopt;
    }
    if (!detail::looksLikeUtf8PlistXml(std::string_view(buffer.get(), pieces.filled))) return std::nullopt;
    detail::XmlPlistBuilder builder(mutability == PlistMutability::Mutable, nullptr, nullptr);
    builder.expectDocument(size);
    bool scanned = detail::scanPlistXml(pieces, builder);
    if (readErrno != 0) {
        readError = std::strerror(readErrno);
        return std::nullopt;
    }
    if (!scanned) return std::nullopt;
    PlistParseResult result;
    result.value = builder.finish();
    if (!result.value) return std::nullopt;
    result.format = PlistFormat::Xml;
    return result;
}

// The input at fd, read and parsed; a read failure sets readError.
// opened: what fstat said of fd, a file just opened (so read from its start),
// when the caller has it.
PlistParseResult readAndParse(int fd, unsigned forms, PlistMutability mutability, bool refuseBlank,
                              std::string& readError, const struct stat* opened = nullptr) {
    // What is left of a regular file from where fd stands (standard input may
    // stand anywhere in one); the reader goes back there to read it whole.
    struct stat st;
    if (opened) st = *opened;
    const off_t start = opened ? 0 : ::lseek(fd, 0, SEEK_CUR);
    if (start >= 0 && (opened || ::fstat(fd, &st) == 0) && S_ISREG(st.st_mode) &&
        (forms & (kPlistFormXml | kPlistFormText)) &&
        st.st_size - start > static_cast<off_t>(detail::kXmlPieceBuffer) &&
        static_cast<std::uintmax_t>(st.st_size - start) <= inputLimit()) {
        std::optional<PlistParseResult> parsed =
            parseInPieces(fd, static_cast<std::size_t>(st.st_size - start), mutability, readError);
        if (parsed) return std::move(*parsed);
        if (!readError.empty()) return {};
        if (::lseek(fd, start, SEEK_SET) != start) {
            readError = std::strerror(errno);
            return {};
        }
    }
    std::string bytes;
    if (!readAll(fd, bytes, &readError, opened)) return {};
    // The library reads an empty string table where it expects one; an input
    // that a user names claims to hold a property list, and nothing is none.
    if (refuseBlank && isBlank(bytes))
        return parseFailure(bytes.empty() ? "an empty file, not a property list"
                                          : "only white space, not a property list");
    return parsePlist(bytes, forms, mutability);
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

PlistParseResult readPlistInput(const std::string& path, unsigned forms, PlistMutability mutability, bool refuseBlank) {
    std::string why;
    const bool standardInput = path == "-";
    int fd = standardInput ? STDIN_FILENO : openPath(path, false, why);
    if (fd < 0) return parseFailure(std::move(why));
    PlistParseResult result = readAndParse(fd, forms, mutability, refuseBlank, why);
    if (!standardInput) ::close(fd);
    if (!why.empty()) return parseFailure(std::move(why));
    return result;
}

PlistParseResult readPlistFile(const std::string& path, unsigned forms, PlistMutability mutability) {
    std::string why;
    struct stat st;
    int fd = openPath(path, true, why, &st);
    if (fd < 0) return parseFailure(path + ": " + why);
    PlistParseResult result = readAndParse(fd, forms, mutability, false, why, &st);
    ::close(fd);
    if (!why.empty()) return parseFailure(path + ": " + why);
    return result;
}

}  // namespace rg
