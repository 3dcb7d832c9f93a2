// Damaged and hostile ARJ and LHA archives: mutations of small real
// archives (every method, every LHA header level) go through listing,
// testing and extraction, which must end in success or an engine error,
// never a crash or hang, and never write outside the destination. The
// sample is small for the suite; OMBIX_DOS_MUTATIONS and OMBIX_DOS_SEED
// make a longer hunt (run it under the sanitizer build).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include "formats/dos_common/dos_builder.hpp"
#include "formats/dos_common/dos_test_util.hpp"
#include "support/mutation.hpp"

namespace ombix {
namespace {

using namespace dostest;
using test::exercise;
using test::mutate;

struct Seed {
    std::string name;  // with the suffix that names its format
    Bytes bytes;
};

const std::vector<Seed>& seeds() {
    static const std::vector<Seed> all = [] {
        std::vector<Seed> out;
        const fs::path fx = test::fixtures_dir();
        for (const char* f : {"arj/synth/m0.arj", "arj/synth/m1.arj", "arj/synth/m4.arj",
                              "arj/commons-compress-bla.unix.arj", "lha/lhasa-explzh_723/h0_lh5.lzh",
                              "lha/lhasa-explzh_723/h1_lh6.lzh", "lha/lhasa-explzh_723/h2_lh7.lzh",
                              "lha/lhasa-explzh_723/h2_subdir.lzh", "lha/lhasa-lha_unix114i/h1_symlink.lzh",
                              "lha/test_read_format_lha_header0.lzh"}) {
            if (fs::exists(fx / f)) out.push_back({fs::path(f).filename().string(), test::read_file(fx / f)});
        }
        // -lh1-, which no tool here writes.
        Bytes data = test::text_bytes(3000, 2);
        Bytes packed = LzhufEncoder().encode(data);
        out.push_back({"lh1.lzh", lha_header01(1, "-lh1-", "text", packed, data.size(), crc::crc16_arc(0, data))});
        return out;
    }();
    return all;
}

size_t mutation_count() {
    if (const char* v = std::getenv("OMBIX_DOS_MUTATIONS")) return std::strtoull(v, nullptr, 10);
    return 15;
}

TEST(DosHostile, MutatedArchivesFailCleanly) {
    if (seeds().empty()) GTEST_SKIP() << "no fixtures";
    test::TempDir tmp;
    const uint64_t base = std::getenv("OMBIX_DOS_SEED") ? std::strtoull(std::getenv("OMBIX_DOS_SEED"), nullptr, 10) : 1;
    for (const Seed& seed : seeds()) {
        // The seed itself is whole.
        test::write_file(tmp / seed.name, seed.bytes);
        EXPECT_EQ(text(test_archive(tmp / seed.name)), "ok") << seed.name;
        std::mt19937_64 rng(base * 7919 + seed.bytes.size());
        for (size_t i = 0; i < mutation_count(); ++i) {
            Bytes m = mutate(seed.bytes, rng);
            if (rng() % 4 == 0) m = mutate(m, rng);
            exercise(tmp.path(), seed.name, m, seed.name + " #" + std::to_string(i));
            if (testing::Test::HasFailure()) {
                test::write_file(tmp.path().parent_path() / ("dos-hostile-" + seed.name), m);
                return;
            }
        }
    }
}

// Declared sizes far beyond the data, for every method: the walk or the
// decoder ends with Corrupt, and nothing large is allocated up front.
TEST(DosHostile, HugeDeclaredSizes) {
    test::TempDir tmp;
    for (uint8_t method = 0; method <= 4; ++method) {
        ArjFile f;
        f.name = "big";
        f.method = method;
        f.size = 0xFFFFFFFF;
        f.packed = 16;
        Bytes b = arj_main();
        append(b, arj_block(f));
        Bytes junk(16, 0xA5);
        append(b, junk);
        append(b, arj_end());
        test::write_file(tmp / "big.arj", b);
        Status st = test_archive(tmp / "big.arj");
        ASSERT_FALSE(st) << int(method);
        EXPECT_TRUE(st.error().is(EngineError::Kind::Corrupt)) << int(method) << ": " << st.error().text();
        auto out = extract(tmp / "big.arj", tmp / "out");
        ASSERT_FALSE(out) << int(method);
        EXPECT_TRUE(out.error().is(EngineError::Kind::Corrupt)) << int(method) << ": " << out.error().text();
    }
}

}  // namespace
}  // namespace ombix
