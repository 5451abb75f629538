// Reporter discovery: the packages in the search folders, kept by bundle
// identifier, the packages of each data type, and whether the process runs
// in the installer environment. Both tables are built once per process.
#include <RGSupport/Log.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/TrustedPath.h>

#include "bundle/BundleInternal.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#ifndef RG_SYSTEM_REPORTER_DIR
#define RG_SYSTEM_REPORTER_DIR "/usr/lib/rigscan/reporters"
#endif
#ifndef RG_SITE_REPORTER_DIR
#define RG_SITE_REPORTER_DIR "/usr/local/lib/rigscan/reporters"
#endif
#ifndef RG_LIB_TO_REPORTERS
#define RG_LIB_TO_REPORTERS "rigscan/reporters"
#endif

namespace rg {
namespace {

using PackageTable = std::map<std::string, std::shared_ptr<PluginBundle>>;
using DataTypeTable = std::map<std::string, std::vector<std::shared_ptr<PluginBundle>>, std::less<>>;

constexpr std::string_view kLoadError = "Error loading %@: %@";

// The user's folder: from XDG_DATA_HOME when it is absolute, else from the
// password entry of the effective user; never relative to the working folder.
std::optional<std::string> userFolder() {
    if (const char* data = ::secure_getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return bundle_detail::joinPath(data, "rigscan/reporters");
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') return std::nullopt;
    return bundle_detail::joinPath(entry->pw_dir, ".local/share/rigscan/reporters");
}

void addFolder(std::vector<std::string>& folders, std::string folder) {
    if (folder.empty()) return;
    for (const std::string& known : folders)
        if (known == folder) return;
    folders.push_back(std::move(folder));
}

// For a privileged process, why the package folder at path must not even be
// read (its manifest could be anything another user chose), or nothing. A
// plain file is left to open, which says it is no package.
std::optional<std::string> untrustedFolder(const std::string& path) {
    TrustedOpen folder = PluginBundle::openTrustedFolder(path);
    if (folder || folder.problem == TrustProblem::WrongKind || folder.problem == TrustProblem::Missing)
        return std::nullopt;
    return std::move(folder.error);
}

PackageTable buildPackageTable() {
    PackageTable table;
    const bool privileged = isPrivilegedProcess();
    // The packages of a search folder share every folder above them: walked once.
    bundle_detail::FolderWalkScope parents;
    for (const std::string& folder : RGReporter::reporterSearchFolders()) {
        for (std::string path : PluginBundle::pathsWithExtension(folder, keys::kReporterExtension)) {
            // The walk from "/" needs the whole path, the working folder's included.
            if (path.front() != '/') path = std::filesystem::absolute(path).lexically_normal().string();
            if (privileged) {
                if (std::optional<std::string> why = untrustedFolder(path)) {
                    logFormat(kLoadError, {path, *why});
                    continue;
                }
            }
            std::shared_ptr<PluginBundle> bundle = PluginBundle::open(path);
            if (!bundle) {
                // Not a package at all: there is no error to show.
                logFormat(kLoadError, {path, std::nullopt});
                continue;
            }
            std::string error;
            // Checked before preflight reads the code, so that what preflight
            // reads, and what is loaded later, is the file that was checked.
            if (privileged && !bundle->checkTrusted(&error)) {
                logFormat(kLoadError, {path, error});
                continue;
            }
            if (!bundle->preflight(&error)) {
                logFormat(kLoadError, {path, error});
                continue;
            }
            std::optional<std::string> identifier = bundle->bundleIdentifier();
            if (!identifier) continue;
            table[*identifier] = std::move(bundle);  // a later folder replaces an earlier one
        }
    }
    return table;
}

DataTypeTable buildDataTypeTable() {
    DataTypeTable table;
    for (const auto& [identifier, bundle] : RGReporter::reporterBundles()) {
        PlistValue dataType = bundle->manifestValue(keys::kManifestDataType);
        if (!dataType.isString()) continue;
        table[std::string(dataType.stringValue())].push_back(bundle);
    }
    return table;
}

}  // namespace

std::vector<std::string> RGReporter::reporterSearchFolders() {
    std::vector<std::string> folders;
    if (const char* list = ::secure_getenv("RIGSCAN_REPORTER_PATH"); list && *list) {
        std::string_view rest = list;
        while (true) {
            std::size_t colon = rest.find(':');
            addFolder(folders, std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return folders;
    }
    // The system folder as seen from the library: the configured one after an
    // install to the configured prefix, the one beside the library in the
    // build tree or after an install elsewhere.
    std::string libraryDir = bundle_detail::libraryDirectory(true);
    addFolder(folders, libraryDir.empty() ? std::string(RG_SYSTEM_REPORTER_DIR)
                                          : bundle_detail::joinPath(libraryDir, RG_LIB_TO_REPORTERS));
    addFolder(folders, RG_SITE_REPORTER_DIR);
    if (!isPrivilegedProcess()) {
        if (std::optional<std::string> user = userFolder()) addFolder(folders, std::move(*user));
    }
    return folders;
}

const std::map<std::string, std::shared_ptr<PluginBundle>>& RGReporter::reporterBundles() {
    static const PackageTable* table = new PackageTable(buildPackageTable());
    return *table;
}

const std::vector<std::shared_ptr<PluginBundle>>* RGReporter::reporterBundlesForDataType(std::string_view dataType) {
    static const DataTypeTable* table = new DataTypeTable(buildDataTypeTable());
    auto it = table->find(dataType);
    return it == table->end() ? nullptr : &it->second;
}

bool RGReporter::isRunningFromInstaller() {
    if (::getuid() != 0) return false;
    struct statvfs info;
    if (::statvfs("/", &info) != 0) return false;
    return (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace rg
