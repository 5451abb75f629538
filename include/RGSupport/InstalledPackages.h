// The installed packages of the package databases: dpkg's status file
// (/var/lib/dpkg/status), read through a path context in one pass, and
// rpm's database in its SQLite form where the machine has one.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

struct InstalledPackage {
    std::string name, version, architecture;
    std::string state;                      // dpkg's third status word: "installed", "half-configured", ...
    std::optional<std::uint64_t> sizeBytes; // Installed-Size (KiB) as bytes, or rpm's size
    bool multiArchSame = false;             // "Multi-Arch: same": dpkg files it under "name:arch"
    std::optional<std::int64_t> installedAt; // seconds since 1970: when its file list was last written, or rpm's install time
};

struct InstalledPackages {
    std::vector<InstalledPackage> packages;  // by name, then architecture
    bool truncated = false;                  // the database passed the size limit and was read in part
};

// The packages of a status text that are on the machine in some state (not
// only "not-installed" or "config-files"), sorted.
RG_EXPORT std::vector<InstalledPackage> parseDpkgStatus(std::string_view status);

// The package of one rpm header blob (index entry count and data length,
// the index, the data store), which may end after the data of the facts
// read: name, version as "[epoch:]version-release", architecture, size and
// install time. Nothing without a name and version or when the index does
// not fit; a fact whose data lies outside the header is left out.
RG_EXPORT std::optional<InstalledPackage> parseRpmHeader(std::string_view header);

// The packages of rpm's SQLite database (/usr/lib/sysimage/rpm or
// /var/lib/rpm), sorted; none where there is none, and a log line for a
// database of another form or one that cannot be read.
RG_EXPORT std::vector<InstalledPackage> readRpmDatabase(const PathContext& machine);

// The machine's dpkg and rpm packages together, sorted; none where there is
// no database. A dpkg package's install date is the modification time of its
// file list in dpkg's info directory (dpkg keeps no date of its own), one
// look per package.
RG_EXPORT InstalledPackages readInstalledPackages(const PathContext& machine);

}  // namespace rg
