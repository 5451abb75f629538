// The installed packages of the package database: dpkg's status file
// (/var/lib/dpkg/status), read through a path context in one pass.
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
    std::optional<std::uint64_t> sizeBytes; // Installed-Size (KiB) as bytes
    bool multiArchSame = false;             // "Multi-Arch: same": dpkg files it under "name:arch"
    std::optional<std::int64_t> installedAt; // seconds since 1970: when its file list was last written
};

struct InstalledPackages {
    std::vector<InstalledPackage> packages;  // by name, then architecture
    bool truncated = false;                  // the database passed the size limit and was read in part
};

// The packages of a status text that are on the machine in some state (not
// only "not-installed" or "config-files"), sorted.
RG_EXPORT std::vector<InstalledPackage> parseDpkgStatus(std::string_view status);

// The machine's dpkg database; no packages where there is none. The install
// date is the modification time of the package's file list in dpkg's info
// directory (dpkg keeps no date of its own), one look per package.
RG_EXPORT InstalledPackages readInstalledPackages(const PathContext& machine);

}  // namespace rg
