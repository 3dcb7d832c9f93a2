// The mutation harness of the hostile-input tests: one archive damaged in
// small ways (bit flips, cuts, random bytes, header fields set to edge
// values), then listed, tested and extracted in a box, which must end in
// success or an engine error, never a crash or hang, and write nothing
// outside the destination.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/extract/options.hpp"
#include "support/test_util.hpp"

namespace ombix::test {

using Bytes = std::vector<uint8_t>;

inline std::set<std::string> tree_of(const std::filesystem::path& root) {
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
inline void exercise(const std::filesystem::path& box, const std::string& name, const Bytes& bytes, const std::string& what) {
    const std::filesystem::path arch = box / name;
    const std::filesystem::path dest = box / "dest";
    fs::remove_all(dest);
    test::write_file(arch, bytes);
    for (int op = 0; op < 3; ++op) {
        auto reader = archive::open(arch, {});
        if (!reader) break;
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
inline Bytes mutate(const Bytes& in, std::mt19937_64& rng) {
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

// One damaged byte of a structure: a random value, a flipped bit, all ones
// or zero.
template <class Rng>
inline void damage_byte(uint8_t& b, Rng& rng) {
    switch (rng() % 4) {
    case 0: b = static_cast<uint8_t>(rng()); break;
    case 1: b ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
    case 2: b = 0xFF; break;
    default: b = 0; break;
    }
}

// Stricter than exercise(): list, test and extract `image`, each ending in
// success or a Corrupt or Unsupported error (extract may also refuse an
// unsafe path), and nothing lands in `out` beside its "dest".
inline void expect_clean_ends(const std::filesystem::path& image, const std::filesystem::path& out,
                              const std::string& what) {
    auto clean = [](const EngineError& e) {
        return e.is(EngineError::Kind::Corrupt) || e.is(EngineError::Kind::Unsupported);
    };
    auto reader = archive::open(image, OpenOptions{});
    if (!reader) return;
    CancelFlag cancel;
    CountingSink sink;
    Progress lp(cancel);
    if (auto r = (*reader)->list(sink, lp); !r) {
        EXPECT_TRUE(clean(r.error())) << what << ": " << r.error().text();
        return;
    }
    Progress tp(cancel);
    if (auto r = (*reader)->test(ExtractOptions{}, tp); !r) {
        EXPECT_TRUE(clean(r.error())) << what << ": " << r.error().text();
    }
    fs::remove_all(out);
    Progress xp(cancel);
    if (auto r = (*reader)->extract(out / "dest", ExtractOptions{}, xp); !r) {
        EXPECT_TRUE(clean(r.error()) || r.error().is(EngineError::Kind::UnsafePath)) << what << ": " << r.error().text();
    }
    if (fs::exists(out)) {
        for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().filename(), "dest") << what;
    }
}

}  // namespace ombix::test
