// What the package loader shares with the class registry and with the
// library's discovery code: the package being loaded, and where
// librgsupport itself lies.
#pragma once

#include <string>

namespace rg {

class PluginBundle;

namespace bundle_detail {

// The package whose code is being loaded on this thread (set around dlopen),
// or null. Classes registered meanwhile belong to it.
PluginBundle* loadingBundle() noexcept;

class LoadingScope {
public:
    explicit LoadingScope(PluginBundle* bundle) noexcept;
    ~LoadingScope();
    LoadingScope(const LoadingScope&) = delete;
    LoadingScope& operator=(const LoadingScope&) = delete;

private:
    PluginBundle* previous_;
};

// While one exists on a thread, each folder above the packages opened and
// checked on that thread is walked once: its real path is resolved once, and
// for the trust checks it is kept open after its walk from "/", a package in
// it being checked from that descriptor (so it is the folder that was
// checked, whatever is renamed above it later). Discovery holds one while it
// looks at the packages of its search folders.
class FolderWalkScope {
public:
    FolderWalkScope();
    ~FolderWalkScope();
    FolderWalkScope(const FolderWalkScope&) = delete;
    FolderWalkScope& operator=(const FolderWalkScope&) = delete;

private:
    bool outermost_;  // what is kept goes with the outermost scope
};

// True when address lies in the code of librgsupport itself.
bool isInLibrary(const void* address) noexcept;

// The folder that holds librgsupport.so: symbolic links resolved when
// resolved is true, else as the dynamic loader named it. Empty when unknown.
std::string libraryDirectory(bool resolved);

// The entry point of a module of the library (module names it relative to
// the library's folder, as "rgsupport/rgsupport-print.so"), loaded for the
// life of the process; null, with why in failure, when it cannot be.
// description names the module in the failure ("the print module").
void* moduleEntryPoint(const char* module, const char* entryPoint, const char* description, std::string& failure);

// dir + "/" + relative, lexically normalised.
std::string joinPath(const std::string& dir, const std::string& relative);

}  // namespace bundle_detail
}  // namespace rg
