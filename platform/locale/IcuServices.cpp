// Loads the ICU module on the first call, once per process.
#include "IcuServices.h"

#include <RGSupport/Log.h>

#include "bundle/BundleInternal.h"

#include <atomic>

namespace rg::locale {
namespace {

constexpr const char* kModule = "rgsupport/rgsupport-icu.so";
constexpr const char* kEntryPoint = "rg_icu_services";

std::atomic<bool> loaded{false};

struct Loaded {
    IcuServices* services = nullptr;
    std::string failure;
};

const Loaded& load() {
    static const Loaded result = [] {
        Loaded made;
        using Entry = IcuServices* (*)();
        if (auto entry = reinterpret_cast<Entry>(
                bundle_detail::moduleEntryPoint(kModule, kEntryPoint, "the ICU module", made.failure)))
            made.services = entry();
        loaded.store(true, std::memory_order_release);
        return made;
    }();
    return result;
}

}  // namespace

IcuServices* icuServices() {
    const Loaded& result = load();
    if (!result.services) {
        // Logged outside the loading, which the log line may need itself.
        static std::atomic_flag logged = ATOMIC_FLAG_INIT;
        if (!logged.test_and_set())
            logMessage("locale: " + result.failure + "; numbers, dates and case folding fall back to ASCII");
    }
    return result.services;
}

bool icuServicesLoaded() noexcept { return loaded.load(std::memory_order_acquire); }

}  // namespace rg::locale
