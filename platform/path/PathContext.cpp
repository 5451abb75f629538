// Reads of the machine's files under a replaceable root.
#include <RGSupport/PathContext.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace rg {

namespace {

// RIGSCAN_TRACE_PATHS names a file that gets one line per machine path
// opened for reading ("O /sys/..."), listed ("L /sys/...") or otherwise
// looked at ("S /sys/...": resolved, tested, a link read), so a capture
// script knows which files make up a report, and a test can see that each
// file is opened once. Each line is one write to a file opened for
// appending, so the report tool's child processes can share it.
int traceFile() {
    static const int fd = [] {
        const char* path = secure_getenv("RIGSCAN_TRACE_PATHS");
        if (!path || !*path) return -1;
        return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }();
    return fd;
}

void trace(char kind, std::string_view machinePath) {
    const int fd = traceFile();
    if (fd < 0) return;
    std::string line;
    line.reserve(machinePath.size() + 3);
    line += kind;
    line += ' ';
    line += machinePath;
    line += '\n';
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
}

}  // namespace

PathContext::PathContext(std::string root) : root_(std::move(root)) {
    if (root_.empty()) root_.assign(1, '/');
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

const PathContext& PathContext::system() {
    static const PathContext context([] {
        const char* root = secure_getenv("RIGSCAN_SYSROOT");
        return std::string(root && *root ? root : "/");
    }());
    return context;
}

std::string PathContext::resolve(std::string_view machinePath) const {
    trace('S', machinePath);
    return rooted(machinePath);
}

std::string PathContext::rooted(std::string_view machinePath) const {
    if (isHostRoot()) return std::string(machinePath);
    std::string path = root_;
    if (machinePath.empty() || machinePath.front() != '/') path += '/';
    path += machinePath;
    return path;
}

bool PathContext::exists(std::string_view machinePath) const {
    struct stat st;
    return ::stat(resolve(machinePath).c_str(), &st) == 0;
}

bool PathContext::isDenied(std::string_view machinePath) const {
    // The effective ids decide, as they do for the reads themselves.
    return ::faccessat(AT_FDCWD, resolve(machinePath).c_str(), R_OK, AT_EACCESS) != 0 &&
           (errno == EACCES || errno == EPERM);
}

bool PathContext::isDirectory(std::string_view machinePath) const {
    struct stat st;
    return ::stat(resolve(machinePath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> PathContext::readFileEnd(std::string_view machinePath, std::size_t maxBytes) const {
    trace('O', machinePath);
    const int fd = ::open(rooted(machinePath).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<std::string> content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, maxBytes));
        std::string tail(want, '\0');
        std::size_t done = 0;
        while (done < want) {
            const ssize_t got = ::pread(fd, tail.data() + done, want - done, static_cast<off_t>(size - want + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        if (done == want) content = std::move(tail);  // a file cut short while read is not its end
    }
    ::close(fd);
    return content;
}

std::optional<std::int64_t> PathContext::modificationTime(std::string_view machinePath) const {
    struct stat st;
    if (::stat(resolve(machinePath).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::vector<std::optional<std::int64_t>> PathContext::modificationTimes(std::string_view machineFolder,
                                                                       const std::vector<std::string>& names) const {
    std::vector<std::optional<std::int64_t>> times(names.size());
    const int folder = ::open(resolve(machineFolder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return times;
    std::string path(machineFolder);
    if (!path.empty() && path.back() != '/') path += '/';
    const std::size_t base = path.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.empty() || name.find('/') != std::string::npos) continue;
        path.resize(base);
        path += name;
        trace('S', path);
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
            times[i] = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    }
    ::close(folder);
    return times;
}

std::optional<std::string> PathContext::readFile(std::string_view machinePath, std::size_t maxBytes) const {
    trace('O', machinePath);
    // No file of the machine's is a FIFO: one planted in a replayed tree is
    // refused instead of waiting for a writer (or reading one for ever).
    int fd = ::open(rooted(machinePath).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    // Reads of regular files ignore O_NONBLOCK; only a device needs it cleared.
    if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
        (S_ISCHR(st.st_mode) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    bool ok = true;
    // A regular file is read into room of its size (one byte more, to see
    // that it did not grow); anything else, a file whose size says nothing
    // (most of /proc), or a file that grew, in pieces.
    std::size_t room = S_ISREG(st.st_mode) && st.st_size > 0
                           ? std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, maxBytes)
                           : std::min<std::size_t>(65536, maxBytes);
    std::size_t filled = 0;
    content.resize(room);
    while (filled < maxBytes) {
        if (filled == room) {
            room = std::min(maxBytes, std::max<std::size_t>(room * 2, 65536));
            content.resize(room);
        }
        const ssize_t got = ::read(fd, content.data() + filled, room - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    ::close(fd);
    if (!ok) return std::nullopt;
    return content;
}

std::optional<std::string> PathContext::readAttribute(std::string_view machinePath) const {
    auto content = readFile(machinePath, 1u << 20);
    if (!content) return std::nullopt;
    while (!content->empty() && (content->back() == '\n' || content->back() == ' ' || content->back() == '\t' ||
                                 content->back() == '\r' || content->back() == '\0'))
        content->pop_back();
    return content;
}

std::vector<std::string> PathContext::listDirectory(std::string_view machinePath) const {
    std::vector<std::string> names;
    trace('L', machinePath);
    DIR* dir = ::opendir(rooted(machinePath).c_str());
    if (!dir) return names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> PathContext::readLink(std::string_view machinePath) const {
    std::string path = resolve(machinePath);
    std::string target(256, '\0');
    for (;;) {
        ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
        if (got < 0) return std::nullopt;
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            return target;
        }
        if (target.size() > (1u << 16)) return std::nullopt;
        target.resize(target.size() * 2);
    }
}

}  // namespace rg
