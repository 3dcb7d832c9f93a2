#include "engine/base/dynlib.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

namespace ombix::dynlib {

namespace {

[[noreturn]] void unavailable(const char* soname, const char* what, const char* detail) {
    std::fprintf(stderr, "ombix: %s %s: %s\n", soname, what, detail ? detail : "unknown reason");
    std::fflush(stderr);
    ::_exit(127);
}

}  // namespace

void* open(const char* soname) {
    // Lazy: every function we call is looked up by name below; binding all
    // of a library's own calls (and its dependencies') at once costs start-up.
    void* h = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!h) unavailable(soname, "could not be loaded", ::dlerror());
    return h;
}

void* symbol(void* handle, const char* soname, const char* name) {
    void* f = ::dlsym(handle, name);
    if (!f) unavailable(soname, "lacks a function", name);
    return f;
}

void* optional_symbol(const char* soname, const char* name) {
    return ::dlsym(open(soname), name);
}

}  // namespace ombix::dynlib
