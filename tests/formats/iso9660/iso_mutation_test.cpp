// A fast mutation sample: a small Rock Ridge and Joliet image with bytes of
// its descriptors, folders and system use areas changed at random must list,
// test and extract without a crash, ending in success or a clean error, and
// never write outside the destination. OMBIX_MUTATIONS raises the count for
// longer runs (scripts/disc-mutations.sh runs it under the sanitizers).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "engine/archive/archive.hpp"
#include "engine/extract/options.hpp"
#include "formats/cdimage/disc_builder.hpp"
#include "support/mutation.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(IsoMutations, DamagedImagesEndCleanly) {
    OMBIX_REQUIRE_TOOL("xorriso");
    TempDir dir;
    fs::create_directories(dir / "t/a/b/c");
    for (int i = 0; i < 12; ++i) test::write_file(dir / "t/a" / ("file" + std::to_string(i)), std::string(i * 300, 'x'));
    test::write_file(dir / "t/a/b/c/deep.txt", std::string("deep"));
    fs::create_symlink("../file1", dir / "t/a/b/link");
    const auto original = test::read_file(test::make_iso(dir / "t", dir / "src.iso", "-J -R"));
    // Mutate where the structures are: the descriptors and the folder
    // sectors that follow them (file data lies behind).
    const size_t area_end = std::min<size_t>(original.size(), 40 * 2048);

    int count = 60;
    if (const char* env = std::getenv("OMBIX_MUTATIONS")) count = std::max(1, std::atoi(env));
    std::mt19937 rng(12345);
    const fs::path image = dir / "m.iso";
    const fs::path out = dir / "out";
    for (int round = 0; round < count; ++round) {
        auto img = original;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < edits; ++k) {
            const size_t at = 16 * 2048 + rng() % (area_end - 16 * 2048);
            test::damage_byte(img[at], rng);
        }
        test::write_file(image, img);
        test::expect_clean_ends(image, out, std::to_string(round));
    }
}

}  // namespace
}  // namespace ombix
