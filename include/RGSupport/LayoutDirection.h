// The user-interface layout direction of the running application. The
// library has no application object of its own: an application with a user
// interface installs a provider that answers with its direction; a process
// without one (the report tool) installs none and counts as left to right.
#pragma once

#include <RGSupport/Export.h>

#include <functional>

namespace rg {

// The platform's direction codes.
enum class LayoutDirection : int {
    LeftToRight = 0,
    RightToLeft = 1,
};

using LayoutDirectionProvider = std::function<LayoutDirection()>;

// Installs the application's provider (an empty function removes it) and
// returns the one it replaces. The provider may be called from any thread.
RG_EXPORT LayoutDirectionProvider setApplicationLayoutDirectionProvider(LayoutDirectionProvider provider);

// The provider's answer; LeftToRight when none is installed.
RG_EXPORT LayoutDirection applicationLayoutDirection();

}  // namespace rg
