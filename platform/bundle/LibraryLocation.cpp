// Where librgsupport lies on disk, found through dladdr on one of its own
// functions, so that its package is found in the build tree and after an
// install to any prefix alike.
#include "BundleInternal.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace rg::bundle_detail {
namespace {

// Any function of the library will do; this one is never exported.
[[gnu::noinline]] void anchor() {}

const Dl_info* selfInfo() noexcept {
    static const Dl_info info = [] {
        Dl_info found{};
        if (::dladdr(reinterpret_cast<void*>(&anchor), &found) == 0) found = Dl_info{};
        return found;
    }();
    return info.dli_fname ? &info : nullptr;
}

std::string parentOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool isInLibrary(const void* address) noexcept {
    const Dl_info* self = selfInfo();
    if (!self || !address) return false;
    Dl_info other{};
    if (::dladdr(address, &other) == 0) return false;
    return other.dli_fbase == self->dli_fbase;
}

std::string libraryDirectory(bool resolved) {
    const Dl_info* self = selfInfo();
    if (!self || !*self->dli_fname) return {};
    if (!resolved) return parentOf(self->dli_fname);
    char buffer[PATH_MAX];
    if (!::realpath(self->dli_fname, buffer)) return {};
    return parentOf(buffer);
}

void* moduleEntryPoint(const char* module, const char* entryPoint, const char* description, std::string& failure) {
    const std::string path = libraryDirectory(false) + "/" + module;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // never closed
    if (!handle) {
        const char* error = dlerror();
        failure = std::string("cannot load ") + description + " (" + (error ? error : path) + ")";
        return nullptr;
    }
    void* entry = dlsym(handle, entryPoint);
    if (!entry) failure = path + " has no " + entryPoint;
    return entry;
}

std::string joinPath(const std::string& dir, const std::string& relative) {
    if (relative.empty() || relative == ".") return std::filesystem::path(dir).lexically_normal().string();
    std::string joined = std::filesystem::path(dir + "/" + relative).lexically_normal().string();
    // lexically_normal keeps a trailing separator ("a/b/"); packages are
    // named without one.
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    return joined;
}

}  // namespace rg::bundle_detail
