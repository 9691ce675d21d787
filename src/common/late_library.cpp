/*
 * Opens a shared library by name and, when dlopen fails, writes the loader's reason to standard
 * error before returning null.
 */
#include "common/late_library.hpp"

#include <cstdio>

namespace common {

void* OpenLateLibrary(const char* name, const char* tag) {
    void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "%s: cannot load %s: %s\n", tag, name, why ? why : "unknown");
    }
    return library;
}

}  // namespace common
