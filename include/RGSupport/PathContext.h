// PathContext: every read of /sys, /proc, /etc, /dev and /run goes through
// one of these, so a test can replay a captured tree under another root.
// The process-wide one takes its root from RIGSCAN_SYSROOT (default "/").
#pragma once

#include <RGSupport/Export.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

class RG_EXPORT PathContext {
public:
    explicit PathContext(std::string root = "/");

    // The context of this process: RIGSCAN_SYSROOT when set, else "/".
    static const PathContext& system();

    const std::string& root() const noexcept { return root_; }
    bool isHostRoot() const noexcept { return root_ == "/"; }

    // The real path of an absolute machine path ("/sys/class/net" under the root).
    std::string resolve(std::string_view machinePath) const;

    bool exists(std::string_view machinePath) const;
    bool isDirectory(std::string_view machinePath) const;

    // The whole file, or nothing when it cannot be read; at most maxBytes.
    std::optional<std::string> readFile(std::string_view machinePath, std::size_t maxBytes = 16u << 20) const;
    // The file's content without trailing white space (sysfs attributes).
    std::optional<std::string> readAttribute(std::string_view machinePath) const;
    // Entry names of a directory, without "." and "..", sorted; empty when unreadable.
    std::vector<std::string> listDirectory(std::string_view machinePath) const;
    // The last maxBytes of a regular file (all of a shorter one); nothing for
    // anything else or when it cannot be read.
    std::optional<std::string> readFileEnd(std::string_view machinePath, std::size_t maxBytes) const;
    // A regular file's modification time in seconds since 1970; nothing for
    // anything else or when it cannot be looked at.
    std::optional<std::int64_t> modificationTime(std::string_view machinePath) const;
    // The same for many files of one folder, in the order of names, with the
    // folder looked up once; a name that holds a slash gets nothing.
    std::vector<std::optional<std::int64_t>> modificationTimes(std::string_view machineFolder,
                                                               const std::vector<std::string>& names) const;
    // True when the file or folder is there but this process may not read
    // it (a root-only source, read unprivileged).
    bool isDenied(std::string_view machinePath) const;
    // The target of a symbolic link, as stored.
    std::optional<std::string> readLink(std::string_view machinePath) const;

private:
    std::string rooted(std::string_view machinePath) const;  // resolve() without the trace

    std::string root_;  // without a trailing slash, except for "/"
};

}  // namespace rg
