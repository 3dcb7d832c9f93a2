// The flat hash set against std::unordered_set: inserts, lookups and erases
// over a small key range (so runs of probes form, wrap around the table's
// end and are cut by erases), the zero key, growth and moves.
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "engine/base/hash_set.hpp"

namespace ombix {
namespace {

TEST(HashSet64, BehavesLikeAStandardSet) {
    for (uint64_t range : {8ull, 300ull, 5000ull}) {
        std::mt19937_64 gen(range);
        HashSet64 set;
        std::unordered_set<uint64_t> model;
        for (int step = 0; step < 40000; ++step) {
            // Small keys, and keys alike in their low bits, as well as zero.
            const uint64_t k = (gen() % range) * (step % 3 == 0 ? 1 : (1ull << 40));
            switch (gen() % 3) {
            case 0: ASSERT_EQ(set.insert(k), model.insert(k).second) << k; break;
            case 1: ASSERT_EQ(set.erase(k), model.erase(k) == 1) << k; break;
            default: ASSERT_EQ(set.contains(k), model.contains(k)) << k; break;
            }
            ASSERT_EQ(set.size(), model.size());
        }
        for (uint64_t k = 0; k < range; ++k) {
            ASSERT_EQ(set.contains(k), model.contains(k)) << k;
            ASSERT_EQ(set.contains(k << 40), model.contains(k << 40)) << k;
        }
        // At most four fifths of the slots are used.
        EXPECT_LE(set.size() * 5, set.capacity() * 4 + 5);
        HashSet64 moved(std::move(set));
        EXPECT_EQ(moved.size(), model.size());
        EXPECT_TRUE(set.empty());
        EXPECT_FALSE(set.contains(1));
        moved.clear();
        EXPECT_TRUE(moved.empty());
        EXPECT_FALSE(moved.contains(0));
    }
}

}  // namespace
}  // namespace ombix
