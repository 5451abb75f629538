// The locale settings of the environment held steady for a stretch of work.
//
// The locale services read LANGUAGE, LC_ALL, LC_MESSAGES, LC_NUMERIC,
// LC_TIME, LANG and TZ on every call, so that a change takes effect at once;
// each read walks the whole environment. A render asks for a label or value
// hundreds of thousands of times, so it opens a scope: while one is alive on
// a thread, that thread's locale services use the values as they were when
// the outermost scope began. Scopes nest, and an inner one costs nothing.
#pragma once

#include "PreferredLocalisations.h"

#include <string>

namespace rg::locale {

struct EnvironmentSnapshot {
    LocalisationChain chain;
    std::string numericLocale;  // ICU locale ids, as readerLocaleId gives them
    std::string timeLocale;
    std::string timeZone;       // TZ; empty when unset
};

class EnvironmentScope {
public:
    EnvironmentScope();
    ~EnvironmentScope();
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;
};

// The snapshot of this thread's open scope; null outside any.
const EnvironmentSnapshot* pinnedEnvironment() noexcept;

}  // namespace rg::locale
