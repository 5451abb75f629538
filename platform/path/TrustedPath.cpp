// The trusted walk: each step opened with openat relative to the folder
// checked before it, without following links, then checked by fstat on the
// descriptor itself, so that what was checked is what is returned.
#include <RGSupport/TrustedPath.h>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace rg {
namespace {

std::vector<std::string_view> namesOf(std::string_view path) {
    std::vector<std::string_view> names;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        if (!name.empty() && name != ".") names.push_back(name);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return names;
}

// fd moved above the standard descriptors: with one of those closed, a
// checked file must not take its number, where a later redirection of
// standard output would put another file under the checked descriptor.
int aboveStandard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

TrustedOpen failure(TrustProblem problem, std::string error) {
    TrustedOpen result;
    result.problem = problem;
    result.error = std::move(error);
    return result;
}

// Why the part that fd holds may not be trusted, or None.
TrustProblem checkPart(int fd, TrustedKind kind, const TrustedOwners& owners, std::string& why) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return TrustProblem::System;
    }
    if (kind == TrustedKind::Folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        why = kind == TrustedKind::Folder ? "not a folder" : "not a regular file";
        return TrustProblem::WrongKind;
    }
    if (!owners.contains(st.st_uid)) {
        why = "not owned by " + owners.description();
        return TrustProblem::Owner;
    }
    // In a sticky folder (/tmp) others can add entries but cannot rename or
    // remove one they do not own; the walk checks the owner of the entry it
    // takes next, so such a folder on the way changes nothing for us.
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & S_IWOTH) && !sticky) {
        why = "writable by others";
        return TrustProblem::Writable;
    }
    if ((st.st_mode & S_IWGRP) && !sticky) {
        why = "writable by group";
        return TrustProblem::Writable;
    }
    return TrustProblem::None;
}

// Opens name in folder as a part of the given kind, without following a link.
TrustedOpen openPart(int folder, const std::string& name, TrustedKind kind, const TrustedOwners& owners,
                     const std::string& shown) {
    // Folders are only walked through (O_PATH needs no read permission); a
    // file is opened for reading, without blocking on a FIFO or taking a terminal.
    const int flags = kind == TrustedKind::Folder ? O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                                  : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = aboveStandard(::openat(folder, name.c_str(), flags));
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return failure(TrustProblem::Missing, shown + " is missing");
        struct stat st;
        if ((error == ELOOP || error == ENOTDIR) && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return failure(TrustProblem::SymbolicLink, shown + ": is a symbolic link");
            if (error == ENOTDIR) return failure(TrustProblem::WrongKind, shown + ": not a folder");
        }
        return failure(TrustProblem::System, shown + ": " + std::strerror(error));
    }
    TrustedOpen result;
    result.fd = FileDescriptor(fd);
    std::string why;
    if (TrustProblem problem = checkPart(fd, kind, owners, why); problem != TrustProblem::None)
        return failure(problem, shown + ": " + why);
    return result;
}

// Walks names (at least one) below the folder start (already checked, and
// left open for the caller), naming each part as prefix + names so far.
TrustedOpen walk(int start, const std::vector<std::string_view>& names, TrustedKind kind,
                 const TrustedOwners& owners, std::string shown) {
    TrustedOpen current;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        if (!shown.empty() && shown.back() != '/') shown += '/';
        shown += names[i];
        TrustedOpen next = openPart(i == 0 ? start : current.fd.get(), std::string(names[i]),
                                    last ? kind : TrustedKind::Folder, owners, shown);
        if (!next) return next;
        current = std::move(next);
    }
    return current;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

TrustedOwners TrustedOwners::ofThisProcess() {
    TrustedOwners owners{{0}};
    // A set-user-id program trusts what its own user owns; a user who merely
    // started a privileged program is the one it must not trust.
    if (const uid_t effective = ::geteuid(); effective != 0 && effective != ::getuid())
        owners.uids.push_back(effective);
    return owners;
}

bool TrustedOwners::contains(unsigned uid) const noexcept {
    return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

std::string TrustedOwners::description() const {
    std::string text;
    for (unsigned uid : uids) {
        if (!text.empty()) text += " or ";
        text += uid == 0 ? std::string("root") : "uid " + std::to_string(uid);
    }
    return text.empty() ? std::string("no one") : text;
}

bool isPrivilegedProcess() noexcept { return ::geteuid() == 0 || ::getauxval(AT_SECURE) != 0; }

TrustedOpen openTrusted(std::string_view absolutePath, TrustedKind kind, const TrustedOwners& owners) {
    const std::string shownPath(absolutePath);
    if (absolutePath.empty() || absolutePath.front() != '/')
        return failure(TrustProblem::Path, shownPath + ": not an absolute path");
    if (absolutePath.find('\0') != std::string_view::npos)
        return failure(TrustProblem::Path, "a path with a NUL character");
    std::vector<std::string_view> names;
    for (std::string_view name : namesOf(absolutePath)) {
        if (name != "..")
            names.push_back(name);
        else if (!names.empty())
            names.pop_back();
    }
    if (names.empty() && kind == TrustedKind::File) return failure(TrustProblem::WrongKind, "/: not a regular file");
    int root = aboveStandard(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root < 0) return failure(TrustProblem::System, std::string("/: ") + std::strerror(errno));
    TrustedOpen start;
    start.fd = FileDescriptor(root);
    std::string why;
    if (TrustProblem problem = checkPart(root, TrustedKind::Folder, owners, why); problem != TrustProblem::None)
        return failure(problem, "/: " + why);
    if (names.empty()) return start;
    return walk(root, names, kind, owners, "/");
}

TrustedOpen openTrustedAt(int folder, std::string_view relativePath, TrustedKind kind, const TrustedOwners& owners) {
    const std::string shownPath(relativePath);
    std::vector<std::string_view> names = namesOf(relativePath);
    if (relativePath.empty() || relativePath.front() == '/' || names.empty())
        return failure(TrustProblem::Path, "\"" + shownPath + "\": not a relative path");
    if (relativePath.find('\0') != std::string_view::npos)
        return failure(TrustProblem::Path, "a path with a NUL character");
    if (std::find(names.begin(), names.end(), "..") != names.end())
        return failure(TrustProblem::Path, shownPath + ": leaves its folder");
    // The folder stays the caller's: the walk opens each part relative to it
    // and returns the last, without a duplicate of the folder to close.
    return walk(folder, names, kind, owners, "");
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace rg
