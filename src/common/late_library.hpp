#pragma once
// A shared library opened when the service first needs it rather than at start (libcurl,
// libssh2): most of the time it needs neither, and each maps more than the rest of the
// service. The loaders define the library's own functions and forward them to it.
#include <dlfcn.h>

namespace common {

// dlopen(name) with its symbols bound at once and kept to itself; nullptr when it cannot be
// opened, with the reason on standard error ("<tag>: cannot load <name>: <reason>").
void* OpenLateLibrary(const char* name, const char* tag);

// Points fn at the library's function `symbol`; false when the library lacks it.
template <class Fn>
bool BindFunction(void* library, const char* symbol, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(library, symbol));
    return fn != nullptr;
}

}  // namespace common
