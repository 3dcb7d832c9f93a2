// Page buffers: every byte asked for is usable, from one byte to past a
// huge page, and those from 1 MiB up start on a 2 MiB boundary (where a
// huge page can back them).
#include <gtest/gtest.h>

#include <cstring>

#include "engine/base/pages.hpp"

namespace ombix {
namespace {

TEST(Pages, WholeLengthUsableAndLargeOnesAligned) {
    const size_t sizes[] = {0, 1, 4095, 4097, (size_t{1} << 20) - 1, size_t{1} << 20, (size_t{2} << 20) + 1};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        pages::Buffer b = pages::allocate(size);
        ASSERT_TRUE(b);
        std::memset(b.get(), 0xA5, size);
        if (size) {
            EXPECT_EQ(b[size - 1], 0xA5);
        }
        const bool large = size >= (size_t{1} << 20);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % (large ? size_t{2} << 20 : 4096), 0u);
    }
}

}  // namespace
}  // namespace ombix
