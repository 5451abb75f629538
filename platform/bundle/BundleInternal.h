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

// True when address lies in the code of librgsupport itself.
bool isInLibrary(const void* address) noexcept;

// The folder that holds librgsupport.so: symbolic links resolved when
// resolved is true, else as the dynamic loader named it. Empty when unknown.
std::string libraryDirectory(bool resolved);

// dir + "/" + relative, lexically normalised.
std::string joinPath(const std::string& dir, const std::string& relative);

}  // namespace bundle_detail
}  // namespace rg
