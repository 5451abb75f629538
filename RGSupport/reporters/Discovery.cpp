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
#include <mutex>
#include <optional>
#include <set>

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

// A package of a search folder whose folder was trusted and whose manifest
// was read; its code is checked once, when it is first needed.
struct Candidate {
    std::string path;
    std::shared_ptr<PluginBundle> bundle;
    std::optional<bool> accepted;
};

bool declares(const PluginBundle& bundle, std::string_view dataType) {
    const PlistValue declared = bundle.manifestValue(keys::kManifestDataType);
    return declared.isString() && declared.stringValue() == dataType;
}

// The packages of the search folders in order, each folder checked (as
// root) and each manifest read, given to each(candidate) as they are found;
// what is no package is logged here.
template <typename Each>
void findCandidates(Each&& each) {
    const bool privileged = isPrivilegedProcess();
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
            each(Candidate{std::move(path), std::move(bundle), std::nullopt});
        }
    }
}

// The checks of a candidate's code, once; false (logged where it is
// refused) for one that the table leaves out.
bool accept(Candidate& candidate) {
    if (candidate.accepted) return *candidate.accepted;
    std::string error;
    // Checked before preflight reads the code, so that what preflight
    // reads, and what is loaded later, is the file that was checked.
    bool accepted = !isPrivilegedProcess() || candidate.bundle->checkTrusted(&error);
    if (accepted) accepted = candidate.bundle->preflight(&error);
    if (!accepted) logFormat(kLoadError, {candidate.path, error});
    candidate.accepted = accepted && candidate.bundle->bundleIdentifier();
    return *candidate.accepted;
}

// What discovery holds: for a focused run the candidates, then the whole
// table once something asks for it, and the data types answered.
struct Discovery {
    std::mutex mutex;
    bool begun = false;
    std::optional<std::vector<std::string>> focus;
    bool found = false;  // the candidates of a focused run are known
    std::vector<Candidate> candidates;
    const PackageTable* table = nullptr;
    DataTypeTable byDataType;  // entries are never removed: callers keep pointers to them
};

Discovery& discovery() {
    static Discovery* instance = new Discovery();  // held until the process ends
    return *instance;
}

void findCandidatesLocked(Discovery& state) {
    if (state.found) return;
    // The packages of a search folder share every folder above them: walked once.
    bundle_detail::FolderWalkScope parents;
    findCandidates([&](Candidate candidate) { state.candidates.push_back(std::move(candidate)); });
    state.found = true;
}

// The whole table. Without a focus each package is checked as it is found,
// so that the log follows the folders; with one, the candidates not checked yet.
const PackageTable& tableLocked(Discovery& state) {
    if (state.table) return *state.table;
    state.begun = true;
    auto* table = new PackageTable();
    bundle_detail::FolderWalkScope parents;
    auto add = [&](Candidate& candidate) {
        // A later folder replaces an earlier one.
        if (accept(candidate)) (*table)[*candidate.bundle->bundleIdentifier()] = candidate.bundle;
    };
    if (state.focus) {
        findCandidatesLocked(state);
        for (Candidate& candidate : state.candidates) add(candidate);
        state.candidates.clear();
    } else {
        findCandidates([&](Candidate candidate) { add(candidate); });
    }
    state.table = table;
    return *table;
}

// The packages of dataType that the whole table would give, without it: of
// each identifier that a candidate declaring dataType has, the table holds
// the last candidate that passes its checks (a later folder wins), which
// counts when it declares dataType. They are checked from the last back, so
// that a refused one falls back to the one before it, as in the table.
std::vector<std::shared_ptr<PluginBundle>> focusedLocked(Discovery& state, std::string_view dataType) {
    findCandidatesLocked(state);
    std::set<std::string> identifiers;
    for (const Candidate& candidate : state.candidates)
        if (declares(*candidate.bundle, dataType))
            if (std::optional<std::string> identifier = candidate.bundle->bundleIdentifier())
                identifiers.insert(std::move(*identifier));
    std::vector<std::shared_ptr<PluginBundle>> bundles;
    bundle_detail::FolderWalkScope parents;
    for (const std::string& identifier : identifiers) {  // in the table's order
        for (auto it = state.candidates.rbegin(); it != state.candidates.rend(); ++it) {
            if (it->bundle->bundleIdentifier() != identifier || !accept(*it)) continue;
            if (declares(*it->bundle, dataType)) bundles.push_back(it->bundle);
            break;
        }
    }
    return bundles;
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
    Discovery& state = discovery();
    std::lock_guard<std::mutex> lock(state.mutex);
    return tableLocked(state);
}

const std::vector<std::shared_ptr<PluginBundle>>* RGReporter::reporterBundlesForDataType(std::string_view dataType) {
    Discovery& state = discovery();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.begun = true;
    if (auto it = state.byDataType.find(dataType); it != state.byDataType.end())
        return it->second.empty() ? nullptr : &it->second;
    std::vector<std::shared_ptr<PluginBundle>> bundles;
    if (state.focus && !state.table) {
        bundles = focusedLocked(state, dataType);
    } else {
        for (const auto& [identifier, bundle] : tableLocked(state))
            if (declares(*bundle, dataType)) bundles.push_back(bundle);
    }
    auto& answered = state.byDataType[std::string(dataType)];
    answered = std::move(bundles);
    return answered.empty() ? nullptr : &answered;
}

bool RGReporter::setDiscoveryFocus(std::vector<std::string> dataTypes) {
    Discovery& state = discovery();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.begun) return false;
    state.focus = std::move(dataTypes);
    return true;
}

bool RGReporter::isDiscoveryFocused() {
    Discovery& state = discovery();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.focus && !state.table;
}

void RGReporter::discoverReporterBundles() {
    std::vector<std::string> focus;
    {
        Discovery& state = discovery();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.focus || state.table) {
            tableLocked(state);
            return;
        }
        focus = *state.focus;
    }
    for (const std::string& dataType : focus) reporterBundlesForDataType(dataType);
}

bool RGReporter::isRunningFromInstaller() {
    if (::getuid() != 0) return false;
    struct statvfs info;
    if (::statvfs("/", &info) != 0) return false;
    return (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace rg
