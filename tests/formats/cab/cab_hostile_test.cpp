// Damaged and hostile cabinets: mutations of small cabinets of every
// method (stored and MSZIP from the builder, LZX samples) go through
// listing, testing and extraction, which must end in success or an
// engine error, never a crash or hang, and write nothing outside the
// destination. The sample is small for the suite; OMBIX_CAB_MUTATIONS and
// OMBIX_CAB_SEED make a longer hunt (run it under the sanitizer build).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "formats/cab/cab_builder.hpp"
#include "formats/dos_common/dos_test_util.hpp"
#include "support/mutation.hpp"

namespace ombix {
namespace {

using namespace dostest;

struct Seed {
    std::string name;
    test::Bytes bytes;
};

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    const std::vector<uint8_t> data = test::text_bytes(40000, 8);
    cabtest::CabSpec s;
    s.folders.push_back(cabtest::stored_folder(data));
    s.folders.push_back(cabtest::mszip_folder(data));
    s.files = {{"a", 30000, 0, 0}, {"b", 20000, 20000, 0}, {"c", 40000, 0, 1}, {"d", 100, 39900, 1}, {"e", 0, 0, 0}};
    s.flags = 0x04;
    s.header_reserve = 4;
    s.data_reserve = 2;
    out.push_back({"built.cab", cabtest::build(s)});
    const fs::path fx = test::fixtures_dir() / "cab";
    for (const char* f : {"test_read_format_cab_3.cab", "test_read_format_cab_lzx_e8.cab",
                          "libmspack-normal_2files_2folders.cab", "libmspack-mszip_lzx_qtm.cab"})
        if (fs::exists(fx / f)) out.push_back({f, test::read_file(fx / f)});
    return out;
}

size_t mutation_count() {
    if (const char* v = std::getenv("OMBIX_CAB_MUTATIONS")) return std::strtoull(v, nullptr, 10);
    return 20;
}

TEST(CabHostile, MutatedCabinetsFailCleanly) {
    test::TempDir tmp;
    const uint64_t base = std::getenv("OMBIX_CAB_SEED") ? std::strtoull(std::getenv("OMBIX_CAB_SEED"), nullptr, 10) : 1;
    for (const Seed& seed : seeds()) {
        std::mt19937_64 rng(base * 7919 + seed.bytes.size());
        for (size_t i = 0; i < mutation_count(); ++i) {
            test::Bytes m = test::mutate(seed.bytes, rng);
            if (rng() % 4 == 0) m = test::mutate(m, rng);
            test::exercise(tmp.path(), seed.name, m, seed.name + " #" + std::to_string(i));
            if (testing::Test::HasFailure()) {
                test::write_file(tmp.path().parent_path() / ("cab-hostile-" + seed.name), m);
                return;
            }
        }
    }
}

// Folder and file tables that claim far more than the cabinet holds are
// bounded: nothing large is allocated up front and every file fails.
// (Files that overlap are refused before any of this: overlap_bomb_test.)
TEST(CabHostile, HugeTables) {
    test::TempDir tmp;
    cabtest::CabSpec s;
    s.folders.push_back(cabtest::stored_folder(test::text_bytes(1000, 9)));
    s.folders[0].blocks[0].csum = 0;
    for (int i = 0; i < 2000; ++i)
        s.files.push_back({"f" + std::to_string(i), 0x200000u, static_cast<uint32_t>(i) * 0x200000u, 0});
    std::vector<uint8_t> b = cabtest::build(s);
    // The folder claims 65535 blocks.
    const size_t folder_at = 36;
    b[folder_at + 4] = 0xFF;
    b[folder_at + 5] = 0xFF;
    test::write_file(tmp / "huge.cab", b);
    Listed l = list(tmp / "huge.cab");
    ASSERT_TRUE(l.status);
    EXPECT_EQ(l.table.size(), 2000u);
    Status st = test_archive(tmp / "huge.cab");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "f0: CAB data is cut short");
    auto out = extract(tmp / "huge.cab", tmp / "out", std::vector<uint32_t>{5});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "f5: CAB data is cut short");
}

}  // namespace
}  // namespace ombix
