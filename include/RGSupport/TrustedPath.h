// TrustedPath: opening a folder or file that a privileged process may load or
// run code from.
//
// The path is walked from "/" one name at a time, each step opened relative
// to the folder before it and never through a symbolic link. Every folder on
// the way and the entry itself must belong to a trusted owner and be writable
// by no one else: a folder that another user can write (a sticky one such as
// /tmp included, where anyone may add entries) lets that user put something
// else in its place. What comes back is a descriptor of the very file that
// was checked; load or run it through descriptorPath() ("/proc/self/fd/N"),
// never by its name again, so that nothing can be swapped in between.
//
//   rg::TrustedOpen tool = rg::openTrusted("/usr/bin/rigscan", rg::TrustedKind::File);
//   if (!tool) log(tool.error);                  // "/usr/bin: writable by others"
//   else exec(rg::descriptorPath(tool.fd.get()));
#pragma once

#include <RGSupport/Export.h>

#include <string>
#include <string_view>
#include <vector>

namespace rg {

// The owners whose folders and files a privileged process trusts: root, and
// the effective user of a set-user-id program (never the user who started it).
struct RG_EXPORT TrustedOwners {
    std::vector<unsigned> uids;

    static TrustedOwners ofThisProcess();
    bool contains(unsigned uid) const noexcept;
    // "root", "root or uid 1000", "uid 1000": for messages.
    std::string description() const;
};

// True when the process must not run code that another user could change:
// it runs as root, or the kernel marks it secure (set-user-id, set-group-id,
// file capabilities).
RG_EXPORT bool isPrivilegedProcess() noexcept;

// An open file descriptor, closed when it goes.
class RG_EXPORT FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;

private:
    int fd_ = -1;
};

enum class TrustedKind {
    Folder,  // opened for use with openTrustedAt (O_PATH), not for listing
    File,    // a regular file, opened for reading
};

enum class TrustProblem {
    None,
    Missing,       // a part does not exist
    WrongKind,     // a part is not a folder, or the entry not a regular file
    SymbolicLink,  // a part is a symbolic link
    Owner,         // a part belongs to someone else
    Writable,      // a part is writable by its group or by others
    Path,          // the path itself is unusable (relative, "..", empty)
    System,        // the system refused (permissions, I/O)
};

struct RG_EXPORT TrustedOpen {
    FileDescriptor fd;                      // on success
    TrustProblem problem = TrustProblem::None;
    std::string error;                      // on failure, one line: "/tmp: writable by others"

    explicit operator bool() const noexcept { return static_cast<bool>(fd); }
};

// Walks an absolute path from "/". "." and empty names are skipped and ".."
// is taken lexically (no link is ever followed, so that is where it leads).
// A failure names the part as a path ("/srv/tools: not owned by root").
RG_EXPORT TrustedOpen openTrusted(std::string_view absolutePath, TrustedKind kind,
                                  const TrustedOwners& owners = TrustedOwners::ofThisProcess());

// The same below a folder that openTrusted (or this) returned, for a relative
// path that stays inside it (no ".."). A failure names the part relative to
// that folder ("lib/Tool.so: writable by group").
RG_EXPORT TrustedOpen openTrustedAt(int folder, std::string_view relativePath, TrustedKind kind,
                                    const TrustedOwners& owners = TrustedOwners::ofThisProcess());

// The name under which this process opens the file of fd again: what dlopen
// or exec take to use the checked file itself. Needs /proc.
RG_EXPORT std::string descriptorPath(int fd);

}  // namespace rg
