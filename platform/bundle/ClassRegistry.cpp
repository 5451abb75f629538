// The registry of classes by name, filled by the registration macros while
// code is loaded, and the root object class.
#include <RGSupport/Object.h>

#include "BundleInternal.h"

#include <deque>
#include <mutex>

namespace rg {

Object::~Object() = default;

namespace bundle_detail {
namespace {

thread_local PluginBundle* tLoadingBundle = nullptr;

}  // namespace

PluginBundle* loadingBundle() noexcept { return tLoadingBundle; }

LoadingScope::LoadingScope(PluginBundle* bundle) noexcept : previous_(tLoadingBundle) { tLoadingBundle = bundle; }

LoadingScope::~LoadingScope() { tLoadingBundle = previous_; }

}  // namespace bundle_detail

namespace {

struct Registry {
    std::mutex mutex;
    std::deque<ClassInfo> classes;  // a deque keeps the entries in place as it grows
};

// Built on first use: registration runs from static initialisers, in any order.
Registry& registry() {
    static Registry* instance = new Registry();  // never freed: classes outlive every static
    return *instance;
}

}  // namespace

bool ClassRegistry::registerClass(const char* name, ObjectFactory factory, ClassKind kind) noexcept {
    if (!name || !*name || !factory) return false;
    try {
        ClassInfo info;
        info.name = name;
        info.create = factory;
        info.kind = kind;
        info.bundle = bundle_detail::loadingBundle();
        info.inLibrary = !info.bundle && bundle_detail::isInLibrary(reinterpret_cast<const void*>(factory));
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.classes.push_back(std::move(info));
        return true;
    } catch (...) {
        return false;  // out of memory while loading code: the class is simply absent
    }
}

const ClassInfo* ClassRegistry::classNamed(std::string_view name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const ClassInfo* fromPlugin = nullptr;
    for (const ClassInfo& info : r.classes) {
        if (info.name != name) continue;
        if (!info.bundle) return &info;
        if (!fromPlugin) fromPlugin = &info;
    }
    return fromPlugin;
}

const ClassInfo* ClassRegistry::classNamed(std::string_view name, const PluginBundle* bundle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const ClassInfo& info : r.classes)
        if (info.bundle == bundle && info.name == name) return &info;
    return nullptr;
}

std::vector<const ClassInfo*> ClassRegistry::classesOfBundle(const PluginBundle* bundle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<const ClassInfo*> found;
    for (const ClassInfo& info : r.classes)
        if (info.bundle == bundle) found.push_back(&info);
    return found;
}

}  // namespace rg
