// PluginBundle: a package on disk, a reporter's or the library's own.
//
//   Name.rgreporter/
//     manifest.plist        Identifier, Version, Executable, PrincipalClass,
//                           RGDataType, RGParentDataType, RGDetailLevel
//     lib/<Executable>.so   the code
//     Resources/RGProperties.plist
//     Resources/<Localisation>/Localizable.strings   ("English" or "en", ...)
//
// The library's own package has no lib/: its code is librgsupport itself.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/Object.h>
#include <RGSupport/PlistValue.h>
#include <RGSupport/TrustedPath.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rg {

class RG_EXPORT PluginBundle : public std::enable_shared_from_this<PluginBundle> {
public:
    // Manifest keys of the package facility itself.
    static constexpr std::string_view kIdentifierKey = "Identifier";
    static constexpr std::string_view kVersionKey = "Version";
    static constexpr std::string_view kExecutableKey = "Executable";
    static constexpr std::string_view kPrincipalClassKey = "PrincipalClass";

    // Full paths of the entries of folder whose name ends in "." + extension,
    // sorted by name. A missing folder gives none.
    static std::vector<std::string> pathsWithExtension(const std::string& folder, std::string_view extension);

    // The package at path; null when path is not a folder. A folder whose
    // manifest is missing or malformed opens, and fails its preflight.
    // Packages are kept by real path: opening one folder twice gives the
    // same object, and an open package lives until the process ends.
    static std::shared_ptr<PluginBundle> open(const std::string& path);

    // The library's own package: share/rgsupport beside lib/librgsupport.so
    // (found through dladdr); null when the folder is missing.
    static std::shared_ptr<PluginBundle> libraryBundle();

    // The package that holds a class's code: the plug-in that registered it,
    // or the library's own package for the library's classes (and for
    // classes of the program, which has no package of its own).
    static std::shared_ptr<PluginBundle> bundleForClass(const ClassInfo* info);

    // The open package of that folder, if one was opened (registry of packages).
    static std::shared_ptr<PluginBundle> bundleAtPath(const std::string& path);

    const std::string& path() const noexcept { return path_; }

    // Checks without loading that the code can be loaded: a valid manifest
    // naming the executable, and lib/<Executable>.so a readable ELF shared
    // object of this machine's class and architecture. On failure sets error
    // (when given) to one line that says why.
    bool preflight(std::string* error) const;

    // lib/<Executable>.so; null when the manifest names no usable executable.
    std::optional<std::string> executablePath() const;

    // For a privileged process: true when every folder from "/" down to the
    // package, the package folder, its manifest, lib/ and the code file
    // belong to owners and are writable by no one else, reached without
    // following a link. The code file stays open, and load() maps that very
    // file; a package checked once loads no code that the check did not see.
    // Parts that are missing are left to preflight. On failure sets error to
    // one line that says which part and why ("lib/Foo.so: writable by group").
    bool checkTrusted(std::string* error, const TrustedOwners& owners = TrustedOwners::ofThisProcess());
    // The first step of that check, for a package not yet opened (opening
    // reads its manifest): the folder at path and every folder above it.
    // Failures name the package as "package folder", the folders above by path.
    static TrustedOpen openTrustedFolder(const std::string& path,
                                         const TrustedOwners& owners = TrustedOwners::ofThisProcess());

    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> version() const;
    PlistValue manifestValue(std::string_view key) const;  // null when absent
    const PlistValue& manifest() const noexcept { return manifest_; }

    // Loads the code (dlopen) once: the file that checkTrusted kept open when
    // it ran, else lib/<Executable>.so by name. On failure sets error.
    bool load(std::string* error = nullptr);
    bool isLoaded() const noexcept;

    // The class named by "PrincipalClass" in this package's code; loads the
    // code on first use. Null with an error when loading fails or the code
    // registers no class of that name.
    const ClassInfo* principalClass(std::string* error = nullptr);

    // Resources.
    std::string resourcePath() const;  // path()/Resources
    // Resources/<name>.<type>, else the file in the preferred localisations.
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;
    // Resources/<localisation>/<name>.<type>; the localisation may be given
    // as an English name ("English") or a code ("en").
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type,
                                               std::string_view localisation) const;
    // The localisation folders present under Resources (folder names).
    std::vector<std::string> localisations() const;
    // Those of them that the user prefers, best first, English last.
    std::vector<std::string> preferredLocalisations() const;

    // The text of key in table (default "Localizable") for the user's
    // preferred localisations, falling back along their chain. When no table
    // has an entry, the default value, or the key itself when the default is
    // empty. found (when given) tells whether an entry exists; an entry
    // whose text equals its key counts as found.
    std::string localizedString(std::string_view key, std::string_view defaultValue = {},
                                std::string_view table = "Localizable", bool* found = nullptr) const;
    // The entry's text alone: nullopt when no table has one.
    std::optional<std::string> localizedEntry(std::string_view key, std::string_view table = "Localizable") const;

    PluginBundle(const PluginBundle&) = delete;
    PluginBundle& operator=(const PluginBundle&) = delete;
    ~PluginBundle();

private:
    explicit PluginBundle(std::string path);
    void readManifest();
    // With mutex_ held: the preferred folders for the chain of that signature.
    const std::vector<std::string>& preferredLocked(const std::string& signature,
                                                    const std::vector<std::string>& codes) const;
    // With mutex_ held: the string table, loaded on first use (null when absent
    // or unreadable; an unreadable one adds a line to problem).
    const PlistValue& tableLocked(const std::string& localisation, std::string_view table,
                                  std::string& problem) const;

    std::string path_;
    PlistValue manifest_;       // dictionary, or null when missing/malformed
    std::string manifestError_; // why the manifest could not be read
    // With loadMutex_ held.
    bool preflightLocked(std::string* error) const;

    mutable std::mutex loadMutex_;  // guards loading: handle_, loadError_, loadTried_, the checked code
    std::atomic<void*> handle_{nullptr};  // dlopen handle
    std::string loadError_;
    bool loadTried_ = false;
    bool trustChecked_ = false;  // checkTrusted passed: load only the file it kept
    FileDescriptor checkedCode_; // that file; once loaded, open until the process ends (its name is the mapping's)
    mutable std::mutex mutex_;  // guards the lazily filled caches below
    mutable std::unordered_map<std::string, PlistValue> tables_;  // "<localisation>/<table>" -> dictionary or null
    mutable std::string preferredSignature_;                     // the chain preferred_ was made for
    mutable std::vector<std::string> preferred_;                 // preferredLocalisations() for it
    mutable bool preferredValid_ = false;
    // The tables of one table name along preferred_, best first, for the
    // lookups of a render (which ask one table hundreds of thousands of times).
    mutable std::string resolvedTable_;
    mutable std::vector<const PlistValue*> resolved_;  // into tables_, whose nodes never move
    mutable bool resolvedValid_ = false;
};

}  // namespace rg
