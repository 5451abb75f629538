// Libraries that a reader loads the first time a machine needs them (by
// their soname, from the system's library path), and their functions.
#pragma once

#include <dlfcn.h>

namespace rg {

// Binds a function pointer to the symbol of that name; false when the library or the symbol is missing.
template <class Function>
bool bindSymbol(void* library, Function& function, const char* name) {
    function = library ? reinterpret_cast<Function>(::dlsym(library, name)) : nullptr;
    return function != nullptr;
}

}  // namespace rg
