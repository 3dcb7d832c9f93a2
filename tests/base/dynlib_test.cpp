/*
 * Checks tables of functions looked up in a shared library at run time, with zlib as the library
 * because the test can also call it directly and compare. The macro list names each function once,
 * and test_zlib() returns the one table built from it. A missing optional function gives null; a
 * missing library or required function ends the process with status 127.
 */
#include "engine/base/dynlib.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace ombix {
namespace {

#define TEST_ZLIB_FUNCTIONS(X) X(crc32) X(zlibVersion)
OMBIX_DYNLIB(TestZlib, test_zlib, "libz.so.1", TEST_ZLIB_FUNCTIONS)

TEST(Dynlib, TableCallsTheLibrarysOwnFunctions) {
    const TestZlib& z = test_zlib();
    const char* text = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for these nine digits.
    EXPECT_EQ(z.crc32(0, reinterpret_cast<const Bytef*>(text), 9), 0xCBF43926u);
    EXPECT_STREQ(z.zlibVersion(), zlibVersion());
    EXPECT_EQ(&test_zlib(), &z);  // loaded once
}

TEST(Dynlib, OptionalFunctionIsNullWhenMissing) {
    EXPECT_NE(dynlib::optional_symbol("libz.so.1", "crc32"), nullptr);
    EXPECT_EQ(dynlib::optional_symbol("libz.so.1", "ombix_no_such_function"), nullptr);
}

TEST(DynlibDeathTest, MissingLibraryOrFunctionEndsTheProcessLikeTheLoader) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(dynlib::open("libombix-no-such-library.so.0"), testing::ExitedWithCode(127),
                "libombix-no-such-library.so.0 could not be loaded");
    EXPECT_EXIT(dynlib::symbol(dynlib::open("libz.so.1"), "libz.so.1", "ombix_no_such_function"),
                testing::ExitedWithCode(127), "libz.so.1 lacks a function: ombix_no_such_function");
}

}  // namespace
}  // namespace ombix
