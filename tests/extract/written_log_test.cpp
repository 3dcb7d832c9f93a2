// The log of made items: order kept, each item once, lookups exact (names
// alike in all but one byte, a name that is a prefix of another, an empty
// one), across the index's growth and from several threads.
#include <gtest/gtest.h>

#include <thread>

#include "engine/extract/options.hpp"

namespace ombix {
namespace {

TEST(WrittenLog, KeepsEachItemOnceInOrder) {
    WrittenLog log;
    std::vector<fs::path> want;
    for (int i = 0; i < 3000; ++i) {
        fs::path p = "/d/t/f" + std::to_string(i);
        log.add(p);
        if (i % 7 == 0) log.add(p);  // again: not a second record
        want.push_back(p);
    }
    for (const char* odd : {"/d/t/f1x", "/d/t/", ""}) {
        EXPECT_FALSE(log.contains(odd)) << odd;
        log.add(odd);
        want.push_back(odd);
        EXPECT_TRUE(log.contains(odd)) << odd;
    }
    EXPECT_EQ(log.items(), want);
    EXPECT_EQ(log.size(), want.size());
    EXPECT_TRUE(log.contains("/d/t/f2999"));
    EXPECT_FALSE(log.contains("/d/t/f3000"));
    EXPECT_FALSE(log.contains("/d/t/f"));

    WrittenLog shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared, t] {
            for (int i = 0; i < 2000; ++i) shared.add("/x/" + std::to_string(i % 1000) + "-" + std::to_string(t % 2));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(shared.size(), 2000u);
    EXPECT_TRUE(shared.contains("/x/999-1"));
}

}  // namespace
}  // namespace ombix
