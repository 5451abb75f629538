// The order of a package list: by name, then architecture.
#pragma once

#include <RGSupport/InstalledPackages.h>

namespace rg {

inline bool packageOrder(const InstalledPackage& a, const InstalledPackage& b) {
    return a.name != b.name ? a.name < b.name : a.architecture < b.architecture;
}

}  // namespace rg
