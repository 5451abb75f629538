// The output-file writer: resolves the name the user gave (following a
// symbolic link only where no other user could have planted it), then writes
// a device, a FIFO or standard output straight and anything else through a
// temporary file that takes the name only when complete.
#include <RGSupport/OutputFile.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace rg {
namespace {

constexpr int kMaxLinkHops = 40;  // as many as the kernel follows in one name
constexpr auto kReaderPoll = std::chrono::milliseconds(20);

OutputFileError systemError(int code) { return {std::strerror(code), code}; }

// Root could change anything anyway; every other owner must be the running user.
bool trustedOwner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// ---- named temporary files, removed when a signal ends the process ----

constexpr std::size_t kSlots = 128;
constexpr std::size_t kNameSize = 32;
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    pid_t owner = 0;  // a forked child inherits the table, but not the files
    int folder = -1;
    char name[kNameSize] = {};
};

Slot gSlots[kSlots];
constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gPrevious[std::size(kCleanedSignals)];

// Only async-signal-safe calls: getpid, unlinkat, signal, raise.
void onCleanedSignal(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    const pid_t self = ::getpid();
    for (Slot& slot : gSlots)
        if (slot.state.load(std::memory_order_acquire) == kLive && slot.owner == self)
            ::unlinkat(slot.folder, slot.name, 0);
    for (std::size_t i = 0; i < std::size(kCleanedSignals); ++i) {
        if (kCleanedSignals[i] != signal) continue;
        const struct sigaction& previous = gPrevious[i];
        if (previous.sa_flags & SA_SIGINFO) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler == SIG_DFL) {
            // Delivered again when this handler returns, now with the default action.
            ::signal(signal, SIG_DFL);
            ::raise(signal);
        } else if (previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
        }
    }
    errno = saved;
}

void installSignalCleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::size_t i = 0; i < std::size(kCleanedSignals); ++i) {
            struct sigaction current {};
            if (::sigaction(kCleanedSignals[i], nullptr, &current) != 0) continue;
            // An ignored signal never ends the process, so it leaves nothing behind.
            if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
            gPrevious[i] = current;
            struct sigaction action {};
            action.sa_sigaction = onCleanedSignal;
            action.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&action.sa_mask);
            for (int other : kCleanedSignals) sigaddset(&action.sa_mask, other);
            ::sigaction(kCleanedSignals[i], &action, nullptr);
        }
    });
}

// Registered before the file is made, so that no moment passes in which a
// signal could leave it behind. -1 when the table is full.
int registerTemporary(int folder, const std::string& name) {
    installSignalCleanup();
    if (name.size() >= kNameSize) return -1;
    for (std::size_t i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!gSlots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
        gSlots[i].owner = ::getpid();
        gSlots[i].folder = folder;
        std::memcpy(gSlots[i].name, name.c_str(), name.size() + 1);
        gSlots[i].state.store(kLive, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void unregisterTemporary(int& slot) {
    if (slot >= 0) gSlots[slot].state.store(kFree, std::memory_order_release);
    slot = -1;
}

std::string temporaryName() {
    static std::atomic<unsigned> counter{0};
    unsigned long long bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        const auto tick = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        bits = tick ^ (static_cast<unsigned long long>(::getpid()) << 32) ^ counter.fetch_add(1);
    }
    char name[kNameSize];
    std::snprintf(name, sizeof name, ".rgtmp-%016llx", bits);
    return name;
}

// ---- resolving the name ----

enum class TargetKind {
    New,       // nothing by that name yet
    Regular,   // a regular file, replaced whole
    Straight,  // a character device or a FIFO
    ProcLink,  // a descriptor's link in /proc (/dev/stdout leads there): opened as the kernel follows it
};

struct Target {
    TargetKind kind = TargetKind::New;
    UniqueFd folder;
    bool folderSyncable = false;
    std::string leaf;
    struct stat st {};
};

bool splitName(const std::string& path, std::string& folder, std::string& leaf) {
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    return !leaf.empty() && leaf != "." && leaf != "..";
}

// A folder that can be synced after a rename, else one that can only be
// used for the *at calls (a folder one may write but not read).
int openFolder(const std::string& path, bool& syncable) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    syncable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

std::optional<OutputFileError> resolve(const std::string& name, Target& target) {
    std::string path = name;
    bool viaLink = false;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        std::string folderPath, leaf;
        if (!splitName(path, folderPath, leaf)) return OutputFileError{"is a folder", EISDIR};
        bool syncable = false;
        UniqueFd folder(openFolder(folderPath, syncable));
        if (!folder) return systemError(errno);
        struct stat st {};
        if (viaLink) {
            if (::fstat(folder.get(), &st) != 0) return systemError(errno);
            if (!trustedOwner(st.st_uid))
                return OutputFileError{"is a symbolic link into a folder owned by another user", EPERM};
        }
        if (::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return systemError(errno);
            target.kind = TargetKind::New;
        } else if (S_ISLNK(st.st_mode)) {
            // The link itself, held open, so that the link checked is the link read.
            UniqueFd link(::openat(folder.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!link || ::fstat(link.get(), &st) != 0) return systemError(errno);
            if (!S_ISLNK(st.st_mode)) return OutputFileError{"changed while it was being opened", EAGAIN};
            if (!trustedOwner(st.st_uid)) return OutputFileError{"is a symbolic link owned by another user", EPERM};
            struct statfs fs {};
            if (::fstatfs(folder.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
                target.kind = TargetKind::ProcLink;
            } else {
                char buffer[PATH_MAX];
                ssize_t length = ::readlinkat(link.get(), "", buffer, sizeof buffer);
                if (length < 0) return systemError(errno);
                if (length == 0) return systemError(ENOENT);
                if (static_cast<std::size_t>(length) >= sizeof buffer) return systemError(ENAMETOOLONG);
                std::string next(buffer, static_cast<std::size_t>(length));
                path = next[0] == '/' ? next : folderPath + "/" + next;
                viaLink = true;
                continue;
            }
        } else if (S_ISREG(st.st_mode)) {
            target.kind = TargetKind::Regular;
        } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            target.kind = TargetKind::Straight;
        } else if (S_ISDIR(st.st_mode)) {
            return OutputFileError{"is a folder", EISDIR};
        } else {
            return OutputFileError{"is not a regular file, a character device or a FIFO", EINVAL};
        }
        target.folder.reset(folder.release());
        target.folderSyncable = syncable;
        target.leaf = std::move(leaf);
        target.st = st;
        return std::nullopt;
    }
    return systemError(ELOOP);
}

// ---- opening ----

bool clearNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A device or FIFO, opened without blocking (a FIFO without a reader would
// wait for one for ever; its reader may start a moment after the writer, so
// it gets a while), then written with blocking.
std::optional<OutputFileError> openStraight(const Target& target, std::chrono::milliseconds readerWait,
                                            UniqueFd& out) {
    const bool follow = target.kind == TargetKind::ProcLink;
    struct stat expected {};
    if (follow) {
        if (::fstatat(target.folder.get(), target.leaf.c_str(), &expected, 0) != 0) return systemError(errno);
    } else {
        expected = target.st;
    }
    const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const auto deadline = std::chrono::steady_clock::now() + readerWait;
    for (;;) {
        out.reset(::openat(target.folder.get(), target.leaf.c_str(), flags));
        if (out) break;
        if (errno == EINTR) continue;
        if (errno != ENXIO || !S_ISFIFO(expected.st_mode)) return systemError(errno);
        if (std::chrono::steady_clock::now() >= deadline) return OutputFileError{"is a FIFO with no reader", ENXIO};
        std::this_thread::sleep_for(kReaderPoll);
    }
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return systemError(errno);
    if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino)
        return OutputFileError{"changed while it was being opened", EAGAIN};
    if (S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode))
        return OutputFileError{"is not a regular file, a character device or a FIFO", EINVAL};
    // A descriptor's file (standard output sent to a file): added to, as the
    // descriptor itself would be, never cut short.
    if (S_ISREG(st.st_mode)) {
        int current = ::fcntl(out.get(), F_GETFL);
        if (current < 0 || ::fcntl(out.get(), F_SETFL, current | O_APPEND) != 0) return systemError(errno);
    }
    if (!clearNonBlocking(out.get())) return systemError(errno);
    return std::nullopt;
}

bool procFdAvailable() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

bool unnamedRefused(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

}  // namespace

struct OutputFileOpener {
    static std::unique_ptr<OutputFile> open(const std::string& name, OutputFileError& error,
                                            OutputFile::Options options) {
        std::unique_ptr<OutputFile> file(new OutputFile());
        if (name == "-") {
            std::fflush(stdout);  // what stdio holds goes first
            file->fd_ = STDOUT_FILENO;
            file->closeFd_ = false;
            file->straight_ = true;
            return file;
        }
        Target target;
        if (std::optional<OutputFileError> failure = resolve(name, target)) {
            error = *failure;
            return nullptr;
        }
        if (target.kind == TargetKind::Straight || target.kind == TargetKind::ProcLink) {
            UniqueFd fd;
            if (std::optional<OutputFileError> failure = openStraight(target, options.readerWait, fd)) {
                error = *failure;
                return nullptr;
            }
            file->fd_ = fd.release();
            file->straight_ = true;
            return file;
        }

        file->folder_ = target.folder.release();
        file->folderSyncable_ = target.folderSyncable;
        file->leaf_ = std::move(target.leaf);
        file->replacing_ = target.kind == TargetKind::Regular;
        // Mode 0666, so that the umask applies as for any new file.
        int fd = -1;
        if (options.unnamedTemporary && procFdAvailable()) {
            fd = ::openat(file->folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0 && !unnamedRefused(errno)) {
                error = systemError(errno);
                return nullptr;
            }
        }
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            file->temporary_ = temporaryName();
            file->slot_ = registerTemporary(file->folder_, file->temporary_);
            fd = ::openat(file->folder_, file->temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
            if (fd >= 0) break;
            const int code = errno;
            unregisterTemporary(file->slot_);
            file->temporary_.clear();
            if (code != EEXIST) {
                error = systemError(code);
                return nullptr;
            }
        }
        if (fd < 0) {
            error = systemError(EEXIST);
            return nullptr;
        }
        file->fd_ = fd;
        if (target.kind == TargetKind::Regular) {
            // The file it replaces keeps its owner where the system lets us
            // (only root may give a file away), then its mode: a change of
            // owner clears the set-id bits.
            struct stat now {};
            if (::fstat(fd, &now) == 0 && (now.st_uid != target.st.st_uid || now.st_gid != target.st.st_gid) &&
                ::fchown(fd, target.st.st_uid, target.st.st_gid) != 0)
                (void)::fchown(fd, static_cast<uid_t>(-1), target.st.st_gid);
            if (::fchmod(fd, target.st.st_mode & 07777) != 0) {
                error = systemError(errno);
                return nullptr;
            }
        }
        return file;
    }
};

std::unique_ptr<OutputFile> OutputFile::open(const std::string& name, OutputFileError& error) {
    return OutputFileOpener::open(name, error, Options{});
}

std::unique_ptr<OutputFile> OutputFile::open(const std::string& name, OutputFileError& error, Options options) {
    return OutputFileOpener::open(name, error, options);
}

OutputFile::~OutputFile() {
    if (!done_ && !temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
    unregisterTemporary(slot_);
    if (fd_ >= 0 && closeFd_) ::close(fd_);
    if (folder_ >= 0) ::close(folder_);
}

bool OutputFile::write(std::string_view bytes, OutputFileError& error) {
    if (fd_ < 0 || done_) {
        error = systemError(EBADF);
        return false;
    }
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A descriptor someone else made non-blocking: wait at the reader's pace.
            pollfd ready{fd_, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (n <= 0) {
            error = systemError(n == 0 ? EIO : errno);
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool OutputFile::commit(OutputFileError& error) {
    if (fd_ < 0 || done_) {
        error = systemError(EBADF);
        return false;
    }
    auto fail = [&](int code) {
        error = systemError(code);
        return false;
    };
    if (straight_) {
        done_ = true;
        if (closeFd_ && ::close(std::exchange(fd_, -1)) != 0) return fail(errno);
        return true;
    }
    if (::fsync(fd_) != 0) return fail(errno);
    if (temporary_.empty()) {
        // Unnamed: a new name gets the file directly; an existing one is
        // replaced in one step through a name of its own, held only a moment.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        bool placed = false;
        if (!replacing_) {
            if (::linkat(AT_FDCWD, self, folder_, leaf_.c_str(), AT_SYMLINK_FOLLOW) == 0)
                placed = true;
            else if (errno != EEXIST)
                return fail(errno);
        }
        for (int attempt = 0; !placed && attempt < 100; ++attempt) {
            std::string name = temporaryName();
            int slot = registerTemporary(folder_, name);
            if (::linkat(AT_FDCWD, self, folder_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                const int code = errno;
                unregisterTemporary(slot);
                if (code == EEXIST) continue;
                return fail(code);
            }
            if (::renameat(folder_, name.c_str(), folder_, leaf_.c_str()) != 0) {
                const int code = errno;
                ::unlinkat(folder_, name.c_str(), 0);
                unregisterTemporary(slot);
                return fail(code);
            }
            unregisterTemporary(slot);
            placed = true;
        }
        if (!placed) return fail(EEXIST);
        ::close(std::exchange(fd_, -1));
    } else {
        if (::close(std::exchange(fd_, -1)) != 0) return fail(errno);
        if (::renameat(folder_, temporary_.c_str(), folder_, leaf_.c_str()) != 0) return fail(errno);
        temporary_.clear();
        unregisterTemporary(slot_);
    }
    done_ = true;
    // The new name made durable too; the file is complete either way.
    if (folderSyncable_) ::fsync(folder_);
    return true;
}

std::optional<OutputFileError> writeOutputFile(const std::string& name, std::string_view bytes) {
    OutputFileError error;
    std::unique_ptr<OutputFile> file = OutputFile::open(name, error);
    if (!file || !file->write(bytes, error) || !file->commit(error)) return error;
    return std::nullopt;
}

}  // namespace rg
