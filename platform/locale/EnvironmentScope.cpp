/*
 * Each thread counts its open scopes and keeps one snapshot, which the outermost scope fills and
 * readers get while the count is above zero.
 */
#include "EnvironmentScope.h"

#include "LocaleFormat.h"

namespace rg::locale {
namespace {

struct Pinned {
    int depth = 0;
    EnvironmentSnapshot snapshot;
};

thread_local Pinned pinned;

}  // namespace

EnvironmentScope::EnvironmentScope() {
    if (pinned.depth++ > 0) return;
    // Read before the scope takes effect, so these come from the environment itself.
    --pinned.depth;
    // If a read throws, the destructor never runs, so the depth has to stay zero until the
    // snapshot is stored.
    EnvironmentSnapshot snapshot;
    snapshot.chain = preferredLocalisationChain();
    snapshot.numericLocale = readerLocaleId(Category::Numeric);
    snapshot.timeLocale = readerLocaleId(Category::Time);
    snapshot.timeZone = std::string(environmentValue("TZ"));
    pinned.snapshot = std::move(snapshot);
    ++pinned.depth;
}

// The old snapshot stays in memory; only a depth of zero hides it.
EnvironmentScope::~EnvironmentScope() { --pinned.depth; }

const EnvironmentSnapshot* pinnedEnvironment() noexcept { return pinned.depth > 0 ? &pinned.snapshot : nullptr; }

}  // namespace rg::locale
