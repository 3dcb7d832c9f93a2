// Shared libraries loaded on first use rather than linked. Each library the
// program links is mapped, relocated and started by every run, whether the
// run needs it or not (some 70 to 170 KiB of memory each); a run meets one
// or two codecs of the many the engine supports.
//
// OMBIX_DYNLIB(Type, accessor, soname, FUNCTIONS) declares `struct Type`,
// holding each function of the X-macro list FUNCTIONS under its own name,
// and `const Type& accessor()`, which loads the library once and resolves
// every function of the list. Thread-safe. When the library or one of its
// functions cannot be found the process ends with status 127 and a line on
// standard error, as it would had the dynamic linker failed at start.
#pragma once

namespace ombix::dynlib {

// The library's handle; never fails (see above).
void* open(const char* soname);
// The function `name` of the library opened as `soname`; never fails.
void* symbol(void* handle, const char* soname, const char* name);
// A function that only some versions of the library have: null when this
// one lacks it. Loads the library as open() does.
void* optional_symbol(const char* soname, const char* name);

}  // namespace ombix::dynlib

#define OMBIX_DYNLIB_MEMBER(name) decltype(&::name) name = nullptr;
#define OMBIX_DYNLIB_RESOLVE(name) \
    table.name = reinterpret_cast<decltype(&::name)>(::ombix::dynlib::symbol(handle, soname_, #name));

#define OMBIX_DYNLIB(Type, accessor, soname, FUNCTIONS)         \
    struct Type {                                               \
        FUNCTIONS(OMBIX_DYNLIB_MEMBER)                          \
    };                                                          \
    inline const Type& accessor() {                             \
        static const Type loaded = [] {                         \
            const char* soname_ = soname;                       \
            void* handle = ::ombix::dynlib::open(soname_);      \
            Type table;                                         \
            FUNCTIONS(OMBIX_DYNLIB_RESOLVE)                     \
            return table;                                       \
        }();                                                    \
        return loaded;                                          \
    }
