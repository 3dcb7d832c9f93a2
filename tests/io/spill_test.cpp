// The spill: bytes appended across its memory part and its temporary file
// read back whole and in pieces that straddle the two; the file leaves no
// name behind; a folder that cannot take a file fails the append.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "engine/io/spill.hpp"
#include "support/test_util.hpp"

using namespace ombix;

namespace {

std::vector<uint8_t> spill_pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 8));
    return v;
}

TEST(IoSpill, MemoryThenFileReadBackAnywhere) {
    test::TempDir tmp;
    io::Spill spill(1000, tmp.path());
    std::vector<uint8_t> all;
    for (size_t n : {300u, 600u, 0u, 250u, 5000u, 1u}) {
        const std::vector<uint8_t> part = spill_pattern(n, static_cast<unsigned>(all.size()));
        ASSERT_TRUE(spill.append(part));
        all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(spill.size(), all.size());
    EXPECT_TRUE(spill.on_disk());
    // Nothing named is left in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    struct Range {
        uint64_t at;
        size_t n;
    };
    for (Range r : {Range{0, all.size()}, Range{0, 900}, Range{990, 20}, Range{1000, 100}, Range{6150, 1},
                    Range{500, 0}}) {
        std::vector<uint8_t> got(r.n);
        ASSERT_TRUE(spill.read(r.at, got)) << r.at;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + static_cast<std::ptrdiff_t>(r.at))) << r.at;
    }
    std::vector<uint8_t> past(2);
    EXPECT_FALSE(spill.read(all.size() - 1, past));
}

TEST(IoSpill, SmallSpillStaysInMemoryAndNoFolderFails) {
    io::Spill memory(64, "/nonexistent-ombix-folder");
    ASSERT_TRUE(memory.append(spill_pattern(64, 1)));
    EXPECT_FALSE(memory.on_disk());
    EXPECT_FALSE(memory.append(spill_pattern(1, 2)));
}

}  // namespace
