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

#include "formats/dos/dos_builder.hpp"
#include "formats/dos/dos_test_util.hpp"

namespace ombix {
namespace {

using namespace dostest;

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

std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path().lexically_relative(root).string());
    return out;
}

class CountingSink final : public EntrySink {
public:
    void add_entry(const NewEntry&) override { ++count; }
    uint64_t count = 0;
};

// List, test and extract one archive inside `box`; fails on an escape.
void exercise(const fs::path& box, const std::string& name, const Bytes& bytes, const std::string& what) {
    const fs::path arch = box / name;
    const fs::path dest = box / "dest";
    fs::remove_all(dest);
    test::write_file(arch, bytes);
    for (int op = 0; op < 3; ++op) {
        auto reader = archive::open(arch, {});
        if (!reader) return;
        CancelFlag cancel;
        Progress progress(cancel);
        ExtractOptions opts;
        opts.writers = 2;
        opts.policy = ConflictPolicy::Replace;
        if (op == 0) {
            CountingSink sink;
            (void)(*reader)->list(sink, progress);
        } else if (op == 1) {
            (void)(*reader)->test(opts, progress);
        } else {
            (void)(*reader)->extract(dest, opts, progress);
        }
    }
    for (const std::string& p : tree_of(box))
        EXPECT_TRUE(p == name || p == "dest" || p.starts_with("dest/")) << what << ": wrote " << p;
    fs::remove(arch);
}

// One mutation: bit flips, a truncation, random bytes over a short range,
// or a 16/32-bit field near a header start set to an edge value.
Bytes mutate(const Bytes& in, std::mt19937_64& rng) {
    Bytes b = in;
    if (b.empty()) return b;
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    static const uint32_t kValues[] = {0, 1, 2, 3, 0xFF, 0xFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x10000, 22, 26, 30, 2600};
    switch (pick(5)) {
    case 0:
        for (size_t n = 1 + pick(4); n-- > 0;) b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
    case 1: b.resize(pick(b.size())); break;
    case 2:
        for (size_t at = pick(b.size()), n = 1 + pick(8); n-- > 0 && at < b.size(); ++at)
            b[at] = static_cast<uint8_t>(rng());
        break;
    default: {
        // Headers lie near the start and after every entry; aim at the first
        // kilobyte more often.
        size_t at = pick(3) ? pick(std::min<size_t>(b.size(), 1024)) : pick(b.size());
        uint32_t v = kValues[pick(std::size(kValues))];
        for (size_t i = 0, w = pick(2) ? 2 : 4; i < w && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        break;
    }
    }
    return b;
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
