// Our bzip2 block decoder against libbz2: every block size, the run-length
// edges of both run-length stages, random and text data, and damaged or cut
// blocks, which must end as Invalid or NeedsMerge and never overrun.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>

#include "engine/codecs/bzip2/block_decoder.hpp"
#include "engine/codecs/bzip2/bz2.hpp"
#include "engine/codecs/bzip2/bz2_shared.hpp"
#include "support/test_util.hpp"

namespace ombix::bz2 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes& in, int level) {
    unsigned cap = static_cast<unsigned>(in.size() + in.size() / 50 + 1024);
    Bytes out(cap);
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap,
                                      const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                      static_cast<unsigned>(in.size()), level, 0, 30);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(cap);
    return out;
}

uint64_t bits_at(const Bytes& d, uint64_t bit, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) v = v << 1 | ((d[bit >> 3] >> (7 - (bit & 7))) & 1);
    return v;
}

// Bit offsets of every block magic and of the end magic of one stream.
std::vector<uint64_t> magics(const Bytes& d) {
    std::vector<uint64_t> at;
    uint64_t acc = 0;
    for (uint64_t bit = 0; bit < d.size() * 8; ++bit) {
        acc = (acc << 1 | ((d[bit >> 3] >> (7 - (bit & 7))) & 1)) & 0xFFFFFFFFFFFFull;
        if (acc == kBz2BlockMagic || acc == kBz2EndMagic) at.push_back(bit - 47);
    }
    return at;
}

// Decodes every block of a one-stream file with our decoder, walking from
// block end to block end (a magic inside compressed data is skipped the
// way the real reader merges it: by trying the next cut).
Bytes decode_all(const Bytes& file) {
    Bytes all, out;
    BlockDecoder dec;
    auto cuts = magics(file);
    uint8_t level = file[3];
    size_t i = 0;
    while (i + 1 < cuts.size() && bits_at(file, cuts[i], 48) == kBz2BlockMagic) {
        size_t j = i + 1;
        OwnOutcome o;
        uint32_t crc = 0;
        for (;; ++j) {
            EXPECT_LT(j, cuts.size());
            if (j >= cuts.size()) return all;
            o = dec.decode(file, cuts[i], cuts[j] - cuts[i], level, out, crc, {});
            if (o != OwnOutcome::NeedsMerge) break;
        }
        EXPECT_EQ(o, OwnOutcome::Decoded);
        EXPECT_EQ(crc, bits_at(file, cuts[i] + 48, 32));
        all.insert(all.end(), out.begin(), out.end());
        i = j;
    }
    return all;
}

Bytes runs(std::initializer_list<std::pair<size_t, uint8_t>> parts) {
    Bytes b;
    for (auto [n, c] : parts) b.insert(b.end(), n, c);
    return b;
}

Bytes repeated(const Bytes& period, size_t times) {
    Bytes b;
    for (size_t i = 0; i < times; ++i) b.insert(b.end(), period.begin(), period.end());
    return b;
}

TEST(Bz2BlockDecoder, MatchesTheInputAtEveryLevel) {
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"one byte", {'x'}},
        {"text", test::text_bytes(150000, 7)},
        {"random", test::random_bytes(120000, 3)},
        // The first stage's runs: 4 bytes and a count, just below, at and
        // above its limits.
        {"short runs", runs({{1, 'a'}, {2, 'b'}, {3, 'c'}, {4, 'd'}, {5, 'e'}, {8, 'f'}, {9, 'g'}})},
        {"runs at 255", runs({{258, 'a'}, {259, 'b'}, {260, 'c'}, {263, 'd'}, {264, 'e'}, {4, 'f'}})},
        // The second stage's zero runs: a long run of one byte, whole blocks of it.
        {"one byte repeated", Bytes(400000, 0x55)},
        // A block that repeats a period has a cycle for each repeat (at
        // levels 5 and 9 these are one block); the walk keeps to its own.
        {"two bytes repeated", repeated(Bytes{'a', 'b'}, 200000)},
        {"a line repeated", repeated(Bytes{'h', 'e', 'l', 'o', ',', ' ', 'w', 'r', 'd', '\n'}, 30000)},
        {"all byte values", [] {
             Bytes b;
             for (int r = 0; r < 1000; ++r)
                 for (int c = 0; c < 256; ++c) b.insert(b.end(), size_t(1 + (c * r) % 7), uint8_t(c));
             return b;
         }()},
    };
    for (const auto& [name, data] : inputs) {
        for (int level : {1, 5, 9}) {
            SCOPED_TRACE(name + " at level " + std::to_string(level));
            EXPECT_EQ(decode_all(compress(data, level)), data);
        }
    }
    // Every block size digit once on mixed data.
    Bytes mixed = test::text_bytes(200000, 11);
    Bytes noise = test::random_bytes(60000, 12);
    mixed.insert(mixed.begin() + 70000, noise.begin(), noise.end());
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(decode_all(compress(mixed, level)), mixed);
    }
    // Random bytes without runs, repeated whole within one block: its
    // cycles are a period long, shorter and longer than the shortest block
    // walked in segments.
    for (size_t period : {size_t{1001}, size_t{16411}, size_t{25000}}) {
        SCOPED_TRACE(period);
        Bytes noise = test::random_bytes(period, 13), unit;
        for (uint8_t b : noise)
            if (unit.empty() || unit.back() != b) unit.push_back(b);
        const Bytes data = repeated(unit, 300000 / unit.size());
        EXPECT_EQ(decode_all(compress(data, 9)), data);
    }
}

TEST(Bz2BlockDecoder, RandomisedBlocksAreLeftToLibbz2) {
    Bytes file = compress(test::text_bytes(5000, 1), 9);
    auto cuts = magics(file);
    ASSERT_GE(cuts.size(), 2u);
    uint64_t bit = cuts[0] + 48 + 32;  // the randomised flag
    file[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
    BlockDecoder dec;
    Bytes out;
    uint32_t crc;
    EXPECT_EQ(dec.decode(file, cuts[0], cuts[1] - cuts[0], '9', out, crc, {}), OwnOutcome::Fallback);
}

TEST(Bz2BlockDecoder, CutBlocksNeedMoreAndLongerOnesAreInvalid) {
    Bytes file = compress(test::text_bytes(300000, 5), 9);
    auto cuts = magics(file);
    ASSERT_EQ(cuts.size(), 2u);
    const uint64_t len = cuts[1] - cuts[0];
    BlockDecoder dec;
    Bytes out;
    uint32_t crc;
    for (uint64_t cut : {uint64_t{40}, uint64_t{60}, uint64_t{200}, len / 2, len - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(dec.decode(file, cuts[0], cut, '9', out, crc, {}), OwnOutcome::NeedsMerge);
    }
    EXPECT_EQ(dec.decode(file, cuts[0], len + 1, '9', out, crc, {}), OwnOutcome::Invalid);
    // A block larger than its stream's block size.
    EXPECT_NE(dec.decode(file, cuts[0], len, '1', out, crc, {}), OwnOutcome::Decoded);
}

TEST(Bz2BlockDecoder, GivingUpStopsTheOutput) {
    Bytes file = compress(Bytes(4000000, 'z'), 9);  // one block that grows the output
    auto cuts = magics(file);
    BlockDecoder dec;
    Bytes out;
    uint32_t crc;
    size_t calls = 0;
    auto o = dec.decode(file, cuts[0], cuts[1] - cuts[0], '9', out, crc, [&](size_t) { return ++calls < 2; });
    EXPECT_EQ(o, OwnOutcome::GaveUp);
    EXPECT_EQ(calls, 2u);
}

// Damaged blocks: flipped bits anywhere end as Invalid (a CRC or structure
// error), NeedsMerge or, when the flip hit a bit without effect, Decoded
// with the right CRC; never a crash or an overrun (run this under the
// sanitizers).
TEST(Bz2BlockDecoder, DamagedBlocksNeverOverrun) {
    Bytes data = test::text_bytes(150000, 9);
    Bytes noise = test::random_bytes(20000, 10);
    data.insert(data.begin() + 1000, noise.begin(), noise.end());
    const Bytes file = compress(data, 2);
    auto cuts = magics(file);
    ASSERT_GE(cuts.size(), 2u);
    std::mt19937 rng(42);
    BlockDecoder dec;
    Bytes out;
    size_t decoded = 0;
    for (int round = 0; round < 400; ++round) {
        Bytes m = file;
        const uint64_t len = cuts[1] - cuts[0];
        int flips = 1 + round % 4;
        for (int f = 0; f < flips; ++f) {
            // Mostly the header and tables, where structure is checked.
            uint64_t span = round % 2 ? std::min<uint64_t>(len - 48, 4000) : len - 48;
            uint64_t bit = cuts[0] + 48 + rng() % span;
            m[bit >> 3] ^= uint8_t(0x80 >> (bit & 7));
        }
        uint32_t crc = 0;
        auto o = dec.decode(m, cuts[0], len, '2', out, crc, {});
        if (o == OwnOutcome::Decoded) {
            ++decoded;
            EXPECT_EQ(~block_crc_update(0xFFFFFFFFu, out), crc);
        }
    }
    EXPECT_LT(decoded, 400u);
}

TEST(Bz2BlockDecoder, CrcMatchesTheBzip2Check) {
    // bzip2's check of "123456789" (CRC-32/BZIP2).
    const char* s = "123456789";
    EXPECT_EQ(~block_crc_update(0xFFFFFFFFu, std::span(reinterpret_cast<const uint8_t*>(s), 9)), 0xFC891918u);
}

}  // namespace
}  // namespace ombix::bz2

namespace ombix::bz2 {
namespace {

// The sequential reader hands a randomised block to libbz2; this one is
// not really randomised, so libbz2's CRC check refuses it.
TEST(Bz2BlockDecoder, SequentialReaderLeavesRandomisedBlocksToLibbz2) {
    Bytes file = compress(test::text_bytes(5000, 1), 9);
    Bytes second = compress(test::text_bytes(3000, 2), 9);
    file.insert(file.end(), second.begin(), second.end());
    auto cuts = magics(file);
    const uint64_t bit = cuts[0] + 48 + 32;
    file[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
    Bz2Reader r(std::make_unique<io::MemorySource>(file), Bz2Params(1));
    Bytes buf(1 << 16);
    auto n = r.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "bzip2: invalid data");
}

}  // namespace
}  // namespace ombix::bz2
