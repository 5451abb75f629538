// The application's layout direction provider, a process-wide hook.
#include <RGSupport/LayoutDirection.h>

#include <mutex>

namespace rg {
namespace {

struct Hook {
    std::mutex mutex;
    LayoutDirectionProvider provider;
};

Hook& hook() {
    static Hook* instance = new Hook();  // never freed: asked while the process exits, too
    return *instance;
}

}  // namespace

LayoutDirectionProvider setApplicationLayoutDirectionProvider(LayoutDirectionProvider provider) {
    Hook& shared = hook();
    std::lock_guard<std::mutex> lock(shared.mutex);
    std::swap(shared.provider, provider);
    return provider;
}

LayoutDirection applicationLayoutDirection() {
    LayoutDirectionProvider provider;
    {
        Hook& shared = hook();
        std::lock_guard<std::mutex> lock(shared.mutex);
        provider = shared.provider;
    }
    // Called outside the lock: the provider may install another.
    return provider ? provider() : LayoutDirection::LeftToRight;
}

}  // namespace rg
