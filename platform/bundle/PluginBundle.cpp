// Packages on disk: the registry of open packages, manifests, preflight,
// loading code with dlopen, resources and localised string tables.
#include <RGSupport/Log.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/PluginBundle.h>

#include "BundleInternal.h"
#include "ElfCheck.h"
#include "locale/PreferredLocalisations.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#ifndef RG_LIB_TO_PACKAGE
// Opens package folders, keeps one shared object per real path for the life of the process, and
// answers questions about its manifest, code, resources and strings. Opening reads the manifest
// once; a failure is stored and comes out later through preflight or load. A trust check may run
// before loading, and then the descriptor it kept, not the file name, is what preflight examines
// and dlopen maps. Three locks divide the state: the registry's own, loadMutex_ for the checked
// descriptor and load result, and mutex_ for the localisation and string table caches. Methods
// ending in Locked expect their caller to hold the matching one.
#define RG_LIB_TO_PACKAGE "../share/rgsupport"
#endif

namespace rg {
namespace {

constexpr std::string_view kManifestFile = "manifest.plist";

struct OpenBundles {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PluginBundle>, std::less<>> byRealPath;
};

// The registry is allocated once and not deleted, so packages can still be looked up while other
// static objects are being destroyed at exit.
OpenBundles& openBundles() {
    static OpenBundles* instance = new OpenBundles();  // packages live until the process ends
    return *instance;
}

std::optional<std::string> fullRealPath(const std::string& path) {
    // realpath needs room for PATH_MAX bytes in a buffer supplied by the caller. It also fails for
    // a path that does not exist, which gives nullopt here.
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

// plainFolder: the caller found path (without its trailing slashes) to be a
// folder that is no link, by lstat, just before.
std::optional<std::string> realPathOf(const std::string& path, bool plainFolder = false);

// stat follows links, so a link to a folder counts as a folder; open() uses lstat where that
// difference matters.
bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A lone "/" survives: "/opt/p//" becomes "/opt/p" and "//" becomes "/". An empty path stays
// empty.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A manifest's Executable must name a file inside lib/, never a path.
bool isPlainFileName(std::string_view name) {
    // A NUL is refused because the system calls stop at it, so the file opened would differ from
    // the name that was checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// "Main" with type "nib" gives "Main.nib"; an empty type adds no dot, so a name that already has
// its extension can be passed whole.
std::string resourceFileName(std::string_view name, std::string_view type) {
    std::string file(name);
    if (!type.empty()) {
        file += '.';
        file += type;
    }
    return file;
}

// The folders under Resources whose names spell the localisation: the same
// name first, then any other spelling of it ("en" for "English").
std::vector<std::string> matchingFolders(const std::vector<std::string>& folders,
                                         const std::vector<std::string>& keys, std::string_view wanted) {
    // keys[i] must be the key of folders[i], as keysOf() builds them. The second pass leaves out
    // exact matches, so no folder already taken by the first pass is added twice.
    std::vector<std::string> matches;
    for (const std::string& folder : folders)
        if (folder == wanted) matches.push_back(folder);
    std::string wantedKey = locale::localisationKey(wanted);
    for (std::size_t i = 0; i < folders.size(); ++i)
        if (keys[i] == wantedKey && folders[i] != wanted) matches.push_back(folders[i]);
    return matches;
}

std::vector<std::string> keysOf(const std::vector<std::string>& folders) {
    std::vector<std::string> keys;
    keys.reserve(folders.size());
    for (const std::string& folder : folders) keys.push_back(locale::localisationKey(folder));
    return keys;
}

}  // namespace

PluginBundle::PluginBundle(std::string path) : path_(std::move(path)) {}

PluginBundle::~PluginBundle() = default;  // loaded code stays mapped: its classes are still registered

// Returns full paths sorted by name, since readdir promises no order. A folder that cannot be
// opened gives an empty list, the same as one without matches.
std::vector<std::string> PluginBundle::pathsWithExtension(const std::string& folder, std::string_view extension) {
    std::vector<std::string> paths;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return paths;
    std::string suffix = ".";
    suffix += extension;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // The strict comparison leaves out a file whose whole name is the suffix: with extension
        // "plugin", "a.plugin" is taken and ".plugin" is not.
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
            names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::string base = withoutTrailingSlashes(folder);
    // The root already ends in a slash; adding another would give "//name".
    if (base != "/") base += '/';
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back(base + name);
    return paths;
}

// Two spellings of one folder give the same object, because the registry is keyed by real path.
// Returns nullptr for an empty path, for something that is not a folder, or when the real path
// cannot be found. A broken manifest does not make it fail.
std::shared_ptr<PluginBundle> PluginBundle::open(const std::string& path) {
    if (path.empty()) return nullptr;
    // One look serves both questions for a folder that is no link.
    struct stat st;
    // The trailing slashes must go first: lstat on "link/" follows the link and would report the
    // folder behind it as a plain one.
    const bool plainFolder = ::lstat(withoutTrailingSlashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!plainFolder && !isDirectory(path)) return nullptr;
    std::optional<std::string> real = realPathOf(path, plainFolder);
    if (!real) return nullptr;
    OpenBundles& bundles = openBundles();
    // The lock is held across the lookup, the manifest read and the insertion, so two threads
    // opening one package cannot create two objects, and no thread finds one whose manifest is
    // still being read.
    std::lock_guard<std::mutex> lock(bundles.mutex);
    if (auto it = bundles.byRealPath.find(*real); it != bundles.byRealPath.end()) return it->second;
    // A relative path is made absolute now, so that a later change of working directory does not
    // move the package. Normalising "p/." leaves a trailing slash, which is cut off on the next
    // line.
    std::string spelled = path.front() == '/' ? path : std::filesystem::absolute(path).lexically_normal().string();
    std::shared_ptr<PluginBundle> bundle(new PluginBundle(withoutTrailingSlashes(std::move(spelled))));
    bundle->readManifest();
    // The key is the real path while path_ keeps the spelling used by the first caller; paths
    // handed out later start with that spelling.
    bundles.byRealPath.emplace(std::move(*real), bundle);
    return bundle;
}

// Only looks up: a package that has not been opened gives nullptr and is not opened by this call.
std::shared_ptr<PluginBundle> PluginBundle::bundleAtPath(const std::string& path) {
    std::optional<std::string> real = realPathOf(path);
    if (!real) return nullptr;
    OpenBundles& bundles = openBundles();
    std::lock_guard<std::mutex> lock(bundles.mutex);
    auto it = bundles.byRealPath.find(*real);
    return it == bundles.byRealPath.end() ? nullptr : it->second;
}

std::shared_ptr<PluginBundle> PluginBundle::libraryBundle() {
    // The search runs once, on the first call, and its result is kept even when it is nullptr. A
    // package folder that appears later is therefore not picked up.
    static const std::shared_ptr<PluginBundle> bundle = []() -> std::shared_ptr<PluginBundle> {
        // The resolved folder first: the library may be reached through a
        // link (/lib -> /usr/lib) that its relative path does not cross.
        for (bool resolved : {true, false}) {
            std::string dir = bundle_detail::libraryDirectory(resolved);
            if (dir.empty()) continue;
            std::string candidate = bundle_detail::joinPath(dir, RG_LIB_TO_PACKAGE);
            if (std::shared_ptr<PluginBundle> found = open(candidate)) return found;
        }
        return nullptr;
    }();
    return bundle;
}

std::shared_ptr<PluginBundle> PluginBundle::bundleForClass(const ClassInfo* info) {
    if (!info) return nullptr;
    // weak_from_this().lock() gives nullptr when no shared_ptr owns the bundle, where
    // shared_from_this() would throw. A class without a bundle is taken to belong to the library
    // itself.
    if (info->bundle) return info->bundle->weak_from_this().lock();
    return libraryBundle();
}

// Leaves either manifest_ filled or manifestError_ set. A manifest_ that is still null is how
// preflightLocked() recognises the failure. open() calls this before the object is shared, so it
// takes no lock of its own.
void PluginBundle::readManifest() {
    std::string file = path_ + "/" + std::string(kManifestFile);
    PlistParseResult parsed = readPlistFile(file, kPlistFormsDocument, PlistMutability::Immutable);
    // Only a manifest that could not be read is looked at again, for why.
    struct stat st;
    if (!parsed.ok() && ::stat(file.c_str(), &st) != 0) {
        manifestError_ = errno == ENOENT ? std::string(kManifestFile) + " is missing"
                                         : std::string(kManifestFile) + ": " + std::strerror(errno);
        return;
    }
    if (!parsed.ok()) {
        std::string error = parsed.error;
        // File errors carry the full path; the package path is said elsewhere.
        if (error.compare(0, file.size() + 2, file + ": ") == 0) error.erase(0, file.size() + 2);
        manifestError_ = std::string(kManifestFile) + ": " + error;
        return;
    }
    if (!parsed.value.isDictionary()) {
        manifestError_ = std::string(kManifestFile) + ": not a dictionary";
        return;
    }
    manifest_ = std::move(parsed.value);
}

// An empty identifier counts as none, whereas version() hands back an empty string as a value.
std::optional<std::string> PluginBundle::bundleIdentifier() const {
    std::string_view identifier = manifest_.get(kIdentifierKey).stringValue();
    if (identifier.empty()) return std::nullopt;
    return std::string(identifier);
}

std::optional<std::string> PluginBundle::version() const {
    PlistValue value = manifest_.get(kVersionKey);
    if (!value.isString()) return std::nullopt;
    return std::string(value.stringValue());
}

PlistValue PluginBundle::manifestValue(std::string_view key) const { return manifest_.get(key); }

// Builds the path without looking at the disk: Executable "Scan" in /opt/p gives
// /opt/p/lib/Scan.so whether or not that file exists. nullopt means the manifest names no usable
// file.
std::optional<std::string> PluginBundle::executablePath() const {
    PlistValue executable = manifest_.get(kExecutableKey);
    if (!executable.isString() || !isPlainFileName(executable.stringValue())) return std::nullopt;
    return path_ + "/lib/" + std::string(executable.stringValue()) + ".so";
}

bool PluginBundle::preflight(std::string* error) const {
    // preflightLocked() reads checkedCode_ and trustChecked_, which checkTrusted() may replace on
    // another thread.
    std::lock_guard<std::mutex> lock(loadMutex_);
    return preflightLocked(error);
}

// Needs loadMutex_ held. The checks go from the manifest to the Executable entry to the file, so
// the first cause is the one reported. error may be null and is left alone on success.
bool PluginBundle::preflightLocked(std::string* error) const {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (manifest_.isNull()) return fail(manifestError_);
    PlistValue executable = manifest_.get(kExecutableKey);
    if (executable.isNull()) return fail(std::string(kManifestFile) + ": Executable is missing");
    if (!executable.isString()) return fail(std::string(kManifestFile) + ": Executable is not a string");
    std::string_view name = executable.stringValue();
    if (!isPlainFileName(name))
        return fail(std::string(kManifestFile) + ": Executable \"" + std::string(name) + "\" is not a file name");
    std::string display = "lib/" + std::string(name) + ".so";
    // After a trust check only the file it kept counts: reading the name
    // again could reach another file.
    std::optional<std::string> why;
    if (checkedCode_)
        why = bundle_detail::checkSharedObject(checkedCode_.get(), display);
    else if (trustChecked_)
        why = display + " is missing";
    else
        why = bundle_detail::checkSharedObject(path_ + "/" + display, display);
    if (why) return fail(std::move(*why));
    return true;
}

namespace {

// What a FolderWalkScope keeps on its thread: the trusted walks of parent
// folders by owners and path (a failure is walked again in full, so that its
// message is the one a walk gives), and their real paths.
struct ParentFolders {
    std::map<std::string, TrustedOpen, std::less<>> trusted;
    std::map<std::string, std::optional<std::string>, std::less<>> real;
};
// Null outside any FolderWalkScope, in which case paths are resolved and checked in full. Being
// per thread, the kept results need no lock.
thread_local ParentFolders* tParentFolders = nullptr;

// The package folder at spelled checked from its parent's kept descriptor,
// or nullopt where no scope holds one for it.
std::optional<TrustedOpen> openBelowKeptParent(const std::string& spelled, const TrustedOwners& owners) {
    if (!tParentFolders || spelled.empty() || spelled.front() != '/') return std::nullopt;
    const std::size_t slash = spelled.rfind('/');
    const std::string name = spelled.substr(slash + 1);
    // A package directly under the root has no named parent to keep, and "." or ".." is not the
    // name of an entry below the parent; these go through the full walk.
    if (slash == 0 || name.empty() || name == "." || name == "..") return std::nullopt;
    const std::string parent = spelled.substr(0, slash);
    // The owners are part of the key, since a parent accepted for one set of owners says nothing
    // about another.
    std::string key = owners.description() + ":" + parent;
    auto it = tParentFolders->trusted.find(key);
    if (it == tParentFolders->trusted.end())
        it = tParentFolders->trusted.emplace(std::move(key), openTrusted(parent, TrustedKind::Folder, owners)).first;
    if (!it->second) return std::nullopt;
    // The descriptor is only borrowed here; the map owns it until the outermost scope ends, so
    // packages sharing a parent reuse it.
    TrustedOpen folder = openTrustedAt(it->second.fd.get(), name, TrustedKind::Folder, owners);
    // Relative to the parent, a failure names the package by its own name.
    std::string& why = folder.error;
    // The character after the name is tested so that only the whole name matches: for package
    // "foo", "foo: ..." is reworded but "foobar: ..." is not.
    if (why.size() > name.size() && why.compare(0, name.size(), name) == 0 &&
        (why[name.size()] == ':' || why[name.size()] == ' '))
        why.replace(0, name.size(), "package folder");
    return folder;
}

}  // namespace

namespace {

// The real path; within a FolderWalkScope an absolute path whose last part is
// no link is its folder's real path, resolved once, and that part.
std::optional<std::string> realPathOf(const std::string& path, bool plainFolder) {
    const std::string spelled = withoutTrailingSlashes(path);
    const std::size_t slash = spelled.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : spelled.substr(slash + 1);
    struct stat st;
    const bool plainName = slash != std::string::npos && slash > 0 && !name.empty() && name != "." && name != "..";
    // The shortcut holds only if the last part is no link, as its real path is then the parent's
    // plus that name. For example, with /l linking to /usr/lib, /l/p becomes /usr/lib/p.
    // plainFolder spares the lstat its caller has already made.
    if (!tParentFolders || !plainName || spelled.front() != '/' ||
        (!plainFolder && (::lstat(spelled.c_str(), &st) != 0 || S_ISLNK(st.st_mode))))
        return fullRealPath(path);
    const std::string parent = spelled.substr(0, slash);
    auto it = tParentFolders->real.find(parent);
    // A failure is kept too, so a parent that cannot be resolved is tried once per outermost
    // scope.
    if (it == tParentFolders->real.end()) it = tParentFolders->real.emplace(parent, fullRealPath(parent)).first;
    if (!it->second) return std::nullopt;
    return *it->second == "/" ? "/" + name : *it->second + "/" + name;
}

}  // namespace

// Scopes may nest: an inner one finds the pointer set and shares the outer one's results, and only
// the outermost frees them. A scope must end on the thread that began it, because the pointer is
// thread-local.
bundle_detail::FolderWalkScope::FolderWalkScope() : outermost_(tParentFolders == nullptr) {
    if (outermost_) tParentFolders = new ParentFolders();
}

bundle_detail::FolderWalkScope::~FolderWalkScope() {
    if (!outermost_) return;
    delete tParentFolders;
    tParentFolders = nullptr;
}

// Tries the parent kept by a FolderWalkScope first and walks the whole path otherwise. Either way,
// an error about the package itself begins with "package folder" instead of its path.
TrustedOpen PluginBundle::openTrustedFolder(const std::string& path, const TrustedOwners& owners) {
    if (std::optional<TrustedOpen> below = openBelowKeptParent(withoutTrailingSlashes(path), owners))
        return std::move(*below);
    TrustedOpen folder = openTrusted(path, TrustedKind::Folder, owners);
    // The package itself is named as such; the folders above it by path.
    std::string& why = folder.error;
    const std::string spelled = withoutTrailingSlashes(path);
    if (why.size() > spelled.size() && why.compare(0, spelled.size(), spelled) == 0 &&
        (why[spelled.size()] == ':' || why[spelled.size()] == ' '))
        why.replace(0, spelled.size(), "package folder");
    return folder;
}

// Must run before load() to have an effect on it. A missing manifest or code file is no trust
// failure; preflightLocked() reports those. Nothing is stored unless each step passes, so a failed
// check leaves the result of an earlier one in place.
bool PluginBundle::checkTrusted(std::string* error, const TrustedOwners& owners) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    TrustedOpen folder = openTrustedFolder(path_, owners);
    if (!folder) return fail(std::move(folder.error));
    TrustedOpen manifest = openTrustedAt(folder.fd.get(), kManifestFile, TrustedKind::File, owners);
    if (!manifest && manifest.problem != TrustProblem::Missing) return fail(std::move(manifest.error));
    FileDescriptor code;
    if (std::optional<std::string> executable = executablePath()) {
        // Both files are opened relative to the folder's descriptor, so they come from the folder
        // just checked even if its path is changed meanwhile. The substr turns /opt/p/lib/Scan.so
        // into lib/Scan.so for path_ /opt/p.
        TrustedOpen opened = openTrustedAt(folder.fd.get(), executable->substr(path_.size() + 1), TrustedKind::File, owners);
        if (!opened && opened.problem != TrustProblem::Missing) return fail(std::move(opened.error));
        code = std::move(opened.fd);
    }
    std::lock_guard<std::mutex> lock(loadMutex_);
    // Loaded code keeps the descriptor it was mapped from (its name is the
    // mapping's name); before that, the latest check is the one that counts.
    if (!handle_.load()) {
        // An empty descriptor is stored as well when the code is missing; together with
        // trustChecked_ it makes preflightLocked() say so rather than look the name up again.
        checkedCode_ = std::move(code);
        trustChecked_ = true;
    }
    return true;
}

// Only the first call does the work. Its outcome is final: later calls return the same success or
// the same loadError_, even if the file has changed since.
bool PluginBundle::load(std::string* error) {
    std::lock_guard<std::mutex> lock(loadMutex_);
    if (!loadTried_) {
        loadTried_ = true;
        std::string why;
        if (!preflightLocked(&why)) {
            loadError_ = std::move(why);
        } else {
            // Dereferencing is fine because the preflight has just passed, and it requires an
            // Executable that is a plain file name.
            const std::string code = *executablePath();
            // The checked file itself, through its descriptor: the name may
            // lead elsewhere by now.
            const std::string target = checkedCode_ ? descriptorPath(checkedCode_.get()) : code;
            void* handle;
            {
                // dlopen runs the library's static initialisers before it returns, so the scope
                // has to surround the call. Those initialisers must not call load() or preflight()
                // on this bundle: loadMutex_ is held and is not recursive.
                bundle_detail::LoadingScope scope(this);
                ::dlerror();
                handle = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
            }
            if (handle) {
                handle_.store(handle);
            } else {
                const char* text = ::dlerror();
                loadError_ = text ? text : "cannot load " + code;
                // The loader names what it opened; the reader knows the file by its path.
                if (target != code)
                    for (std::size_t at = loadError_.find(target); at != std::string::npos;
                         at = loadError_.find(target, at + code.size()))
                        loadError_.replace(at, target.size(), code);
            }
        }
    }
    if (handle_.load()) return true;
    if (error) *error = loadError_;
    return false;
}

bool PluginBundle::isLoaded() const noexcept { return handle_.load() != nullptr; }

// Loads the code first, since its classes become known only through loading. error may describe a
// failed load, a missing manifest entry or a class that was not found.
const ClassInfo* PluginBundle::principalClass(std::string* error) {
    if (!load(error)) return nullptr;
    PlistValue name = manifest_.get(kPrincipalClassKey);
    if (!name.isString() || name.stringValue().empty()) {
        if (error) *error = std::string(kManifestFile) + ": PrincipalClass is missing";
        return nullptr;
    }
    const ClassInfo* info = ClassRegistry::classNamed(name.stringValue(), this);
    if (!info && error) *error = "class " + std::string(name.stringValue()) + " not found in " + path_;
    return info;
}

std::string PluginBundle::resourcePath() const { return path_ + "/Resources"; }

// Reads the disk on each call and takes each subfolder of Resources, whatever its name. A missing
// Resources folder gives an empty list.
std::vector<std::string> PluginBundle::localisations() const {
    std::vector<std::string> folders;
    std::string resources = resourcePath();
    DIR* dir = ::opendir(resources.c_str());
    if (!dir) return folders;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (isDirectory(resources + "/" + std::string(name))) folders.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(folders.begin(), folders.end());
    return folders;
}

// Needs mutex_ held, and the returned reference may be used only while it stays held. The folder
// list is rebuilt when the signature differs from the stored one; folders added on disk under an
// unchanged signature are not noticed.
const std::vector<std::string>& PluginBundle::preferredLocked(const std::string& signature,
                                                              const std::vector<std::string>& codes) const {
    if (preferredValid_ && preferredSignature_ == signature) return preferred_;
    // resolved_ follows the order of the preferred folders, so it has to be rebuilt with them. The
    // tables in tables_ stay valid, being keyed by folder name.
    resolvedValid_ = false;
    std::vector<std::string> folders = localisations();
    std::vector<std::string> keys = keysOf(folders);
    std::vector<std::string> preferred;
    for (const std::string& code : codes)
        for (std::string& folder : matchingFolders(folders, keys, code))
            if (std::find(preferred.begin(), preferred.end(), folder) == preferred.end())
                preferred.push_back(std::move(folder));
    preferred_ = std::move(preferred);
    preferredSignature_ = signature;
    preferredValid_ = true;
    return preferred_;
}

std::vector<std::string> PluginBundle::preferredLocalisations() const {
    const locale::LocalisationChain& chain = locale::preferredLocalisationChain();
    std::lock_guard<std::mutex> lock(mutex_);
    return preferredLocked(chain.signature, chain.codes);
}

// A file directly in Resources wins over localised ones; after it, the preferred folders are tried
// in order.
std::optional<std::string> PluginBundle::pathForResource(std::string_view name, std::string_view type) const {
    std::string file = resourceFileName(name, type);
    std::string resources = resourcePath();
    std::string candidate = resources + "/" + file;
    if (isRegularFile(candidate)) return candidate;
    for (const std::string& folder : preferredLocalisations()) {
        candidate = resources + "/" + folder + "/" + file;
        if (isRegularFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> PluginBundle::pathForResource(std::string_view name, std::string_view type,
                                                         std::string_view localisation) const {
    // Looks only in folders matching the requested localisation, with no fallback to the top of
    // Resources or to preferred languages.
    std::vector<std::string> folders = localisations();
    std::string file = resourceFileName(name, type);
    for (const std::string& folder : matchingFolders(folders, keysOf(folders), localisation)) {
        std::string candidate = resourcePath() + "/" + folder + "/" + file;
        if (isRegularFile(candidate)) return candidate;
    }
    return std::nullopt;
}

// Needs mutex_ held. Each folder and table pair is read once: a missing or unreadable file is
// stored as a null value, so it is neither looked for nor reported again.
const PlistValue& PluginBundle::tableLocked(const std::string& localisation, std::string_view table,
                                            std::string& problem) const {
    // Reusing one string per thread keeps its capacity, so a lookup in the cache usually needs no
    // allocation. The key has the form "en/Table".
    thread_local std::string key;
    key.assign(localisation);
    key += '/';
    key.append(table);
    if (auto it = tables_.find(key); it != tables_.end()) return it->second;
    PlistValue loaded;
    std::string file = resourcePath() + "/" + key + ".strings";
    if (isRegularFile(file)) {
        PlistParseResult parsed = readPlistFile(file, kPlistFormsAll, PlistMutability::Immutable);
        if (parsed.value.isDictionary())
            loaded = std::move(parsed.value);
        else
            problem = formatMessage("Error reading string table %@: %@",
                                    {file, parsed.ok() ? std::string_view("not a dictionary")
                                                       : std::string_view(parsed.error)});
    }
    return tables_.emplace(key, std::move(loaded)).first->second;
}

std::optional<std::string> PluginBundle::localizedEntry(std::string_view key, std::string_view table) const {
    const locale::LocalisationChain& chain = locale::preferredLocalisationChain();
    std::string problem;
    std::optional<std::string> text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::vector<std::string>& folders = preferredLocked(chain.signature, chain.codes);
        if (!resolvedValid_ || resolvedTable_ != table) {
            resolved_.clear();
            // resolved_ holds pointers into tables_, so entries there must not be erased or moved
            // while resolvedValid_ is set. Only the last table asked for is kept resolved;
            // switching back to another rebuilds the pointers without reading files again.
            for (const std::string& folder : folders) resolved_.push_back(&tableLocked(folder, table, problem));
            resolvedTable_.assign(table);
            resolvedValid_ = true;
        }
        for (const PlistValue* strings : resolved_) {
            const PlistValue* entry = strings->find(key);
            // An entry that is not a string is passed over, and the next preferred folder gets its
            // turn.
            if (entry && entry->isString()) {
                text.emplace(entry->stringValue());
                break;
            }
        }
    }
    if (!problem.empty()) logMessage(problem);  // outside the lock: a sink may call back in
    return text;
}

// found tells a real translation from the fallback, which may read the same. With no entry for
// "Save" and an empty default, the result is "Save" itself.
std::string PluginBundle::localizedString(std::string_view key, std::string_view defaultValue,
                                          std::string_view table, bool* found) const {
    std::optional<std::string> text = localizedEntry(key, table);
    if (found) *found = text.has_value();
    if (text) return std::move(*text);
    return std::string(defaultValue.empty() ? key : defaultValue);
}

}  // namespace rg
