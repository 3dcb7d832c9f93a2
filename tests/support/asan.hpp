// Whether the tests run under AddressSanitizer, for the few checks it
// cannot take part in (its quarantine keeps freed memory; its shadow needs
// address space a limit would deny). g++ announces it by a macro, clang by
// a feature test.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define OMBIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBIX_TEST_ASAN 1
#endif
#endif
