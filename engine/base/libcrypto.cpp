/*
 * Fills one table of libcrypto function pointers on the first call of lib() and hands out that
 * same table afterwards. A library or function that cannot be found ends the process, so callers
 * get no error to handle.
 */
#include "engine/base/libcrypto.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ombix::crypto {

namespace {

[[noreturn]] void unavailable(const char* what, const char* detail) {
    std::fprintf(stderr, "ombix: %s: %s\n", what, detail ? detail : "unknown reason");
    // _exit flushes no stdio buffers, so the message has to be pushed out first.
    std::fflush(stderr);
    ::_exit(127);
}

}  // namespace

const Lib& lib() {
    static Lib l;
    static std::once_flag once;
    std::call_once(once, [] {
        // The handle is not closed, because the pointers in the table are used after this returns.
        void* h = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!h) unavailable("libcrypto.so.3 could not be loaded", ::dlerror());
#define OMBIX_CRYPTO_LOAD(name)                                                \
        l.name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name));      \
        if (!l.name) unavailable("libcrypto.so.3 lacks a function", #name);
        OMBIX_CRYPTO_FUNCTIONS(OMBIX_CRYPTO_LOAD)
#undef OMBIX_CRYPTO_LOAD
    });
    return l;
}

}  // namespace ombix::crypto
