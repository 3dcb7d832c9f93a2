// Our LZMA and LZMA2 decoders against liblzma's encoder: every property
// set, chunk kind and window case decodes to the original bytes, and
// damaged or cut streams fail without reading or writing out of bounds.
#include <lzma.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/codecs/lzma/lzma_source.hpp"
#include "engine/io/io.hpp"

namespace ombix {
namespace {

// Text-like data with long and short repeats, then random bytes (which
// LZMA2 stores as uncompressed chunks), then a long run.
std::vector<uint8_t> sample(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    out.reserve(n);
    const char* words[] = {"archive ", "entry ", "dictionary ", "range ", "literal ", "match\n", "0123456789 "};
    while (out.size() < n * 6 / 10) {
        const char* w = words[rng() % 7];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng() % 50 == 0 && out.size() > 1000) {
            size_t from = rng() % (out.size() - 500);
            out.insert(out.end(), out.begin() + from, out.begin() + from + 300 + rng() % 200);
        }
    }
    while (out.size() < n * 9 / 10) out.push_back(static_cast<uint8_t>(rng()));
    while (out.size() < n) out.push_back('z');
    out.resize(n);
    return out;
}

struct EncodeParams {
    lzma_vli filter;
    uint32_t preset;
    uint32_t dict;
    uint32_t lc, lp, pb;
    bool end_marker;  // LZMA1 only
};

std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const EncodeParams& e, std::vector<uint8_t>& props) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, e.preset);
    opt.dict_size = e.dict;
    opt.lc = e.lc;
    opt.lp = e.lp;
    opt.pb = e.pb;
    lzma_filter filters[2] = {{e.filter, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream st = LZMA_STREAM_INIT;
    if (e.filter == LZMA_FILTER_LZMA1 && !e.end_marker) {
#ifdef LZMA_FILTER_LZMA1EXT
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        opt.ext_flags = 0;
        opt.ext_size_low = static_cast<uint32_t>(data.size());
        opt.ext_size_high = 0;
#endif
    }
    EXPECT_EQ(lzma_raw_encoder(&st, filters), LZMA_OK);
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
    st.next_in = data.data();
    st.avail_in = data.size();
    st.next_out = out.data();
    st.avail_out = out.size();
    EXPECT_EQ(lzma_code(&st, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(st.total_out);
    lzma_end(&st);
    uint32_t size = 0;
    EXPECT_EQ(lzma_properties_size(&size, &filters[0]), LZMA_OK);
    props.resize(size);
    filters[0].id = e.filter;
    EXPECT_EQ(lzma_properties_encode(&filters[0], props.data()), LZMA_OK);
    return out;
}

IoResult<std::vector<uint8_t>> decode_all(ByteSource& src, size_t piece) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(piece);
    for (;;) {
        OMBIX_ASSIGN(size_t n, src.read(buf));
        if (n == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
}

IoResult<std::vector<uint8_t>> decode(lzma_vli filter, const std::vector<uint8_t>& packed,
                                      const std::vector<uint8_t>& props, std::optional<uint64_t> size,
                                      size_t piece = 70000) {
    auto src = std::make_unique<io::MemorySource>(packed);
    IoResult<ByteSourcePtr> dec = filter == LZMA_FILTER_LZMA2 ? lzma::open_lzma2(std::move(src), props, size)
                                                              : lzma::open_lzma(std::move(src), props, size);
    if (!dec) return fail(dec.error());
    return decode_all(**dec, piece);
}

struct Case {
    const char* name;
    EncodeParams enc;
    size_t size;
};

class LzmaDecoderRoundTrip : public testing::TestWithParam<Case> {};

TEST_P(LzmaDecoderRoundTrip, DecodesWhatLiblzmaEncoded) {
    const Case& c = GetParam();
    const std::vector<uint8_t> data = sample(c.size, static_cast<unsigned>(c.size));
    std::vector<uint8_t> props;
    const std::vector<uint8_t> packed = encode(data, c.enc, props);
    // Known size, read in pieces that do not line up with anything.
    auto got = decode(c.enc.filter, packed, props, data.size(), 70001);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == data);
    // Without a size: the end marker or end chunk ends it.
    if (c.enc.filter == LZMA_FILTER_LZMA2 || c.enc.end_marker) {
        auto open_end = decode(c.enc.filter, packed, props, std::nullopt, 4096);
        ASSERT_TRUE(open_end) << open_end.error().text();
        EXPECT_TRUE(*open_end == data);
    }
    if (c.enc.filter == LZMA_FILTER_LZMA2) {
        std::vector<uint8_t> flat(data.size());
        auto st = lzma::decode_lzma2(packed, flat);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_TRUE(flat == data);
    }
}

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Table, LzmaDecoderRoundTrip,
    testing::Values(
        // LZMA2: the default properties, a window smaller than the data
        // (wraps many times), the fast and best presets, lc/lp/pb corners.
        Case{"lzma2_default", {LZMA_FILTER_LZMA2, 6, 8 * kMiB, 3, 0, 2, false}, 3 * kMiB},
        Case{"lzma2_small_window", {LZMA_FILTER_LZMA2, 6, 4 * kKiB, 3, 0, 2, false}, 600 * kKiB},
        Case{"lzma2_fast", {LZMA_FILTER_LZMA2, 1, 1 * kMiB, 3, 0, 2, false}, 2 * kMiB},
        Case{"lzma2_best", {LZMA_FILTER_LZMA2, 9, 64 * kMiB, 3, 0, 2, false}, 1 * kMiB},
        Case{"lzma2_lc0_lp4_pb4", {LZMA_FILTER_LZMA2, 6, 1 * kMiB, 0, 4, 4, false}, 700 * kKiB},
        Case{"lzma2_lc4_lp0_pb0", {LZMA_FILTER_LZMA2, 6, 1 * kMiB, 4, 0, 0, false}, 700 * kKiB},
        Case{"lzma2_tiny", {LZMA_FILTER_LZMA2, 6, 1 * kMiB, 3, 0, 2, false}, 1},
        // LZMA: with and without the end marker, small window, odd bits.
        Case{"lzma_marker", {LZMA_FILTER_LZMA1, 6, 8 * kMiB, 3, 0, 2, true}, 2 * kMiB},
        Case{"lzma_no_marker", {LZMA_FILTER_LZMA1, 6, 8 * kMiB, 3, 0, 2, false}, 2 * kMiB},
        Case{"lzma_small_window", {LZMA_FILTER_LZMA1, 5, 4 * kKiB, 3, 0, 2, true}, 300 * kKiB},
        Case{"lzma_lc1_lp3_pb1", {LZMA_FILTER_LZMA1, 6, 64 * kKiB, 1, 3, 1, true}, 500 * kKiB}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A dictionary reset in the middle of an LZMA2 stream: two streams joined
// (the first one's end byte dropped), the second starting with a reset.
TEST(LzmaDecoderChunks, DictionaryResetInsideTheStream) {
    const std::vector<uint8_t> a = sample(300 * kKiB, 1), b = sample(200 * kKiB, 2);
    std::vector<uint8_t> pa, pb;
    EncodeParams e{LZMA_FILTER_LZMA2, 6, 1 * kMiB, 3, 0, 2, false};
    std::vector<uint8_t> packed = encode(a, e, pa);
    packed.pop_back();
    const std::vector<uint8_t> second = encode(b, e, pb);
    packed.insert(packed.end(), second.begin(), second.end());
    std::vector<uint8_t> data = a;
    data.insert(data.end(), b.begin(), b.end());
    auto got = decode(LZMA_FILTER_LZMA2, packed, pa, data.size(), 5000);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == data);
    std::vector<uint8_t> flat(data.size());
    ASSERT_TRUE(lzma::decode_lzma2(packed, flat));
    EXPECT_TRUE(flat == data);
}

// Damage: every cut and a spread of flipped bytes end in an error or in
// output (a flip the coding cannot see), never in a crash or a hang; a cut
// stream never passes as whole (the last byte aside: with the size known,
// decoding stops before the end marker or end chunk that byte belongs to).
TEST(LzmaDecoderDamage, CutAndFlippedStreams) {
    const std::vector<uint8_t> data = sample(200 * kKiB, 7);
    for (lzma_vli filter : {LZMA_FILTER_LZMA1, LZMA_FILTER_LZMA2}) {
        std::vector<uint8_t> props;
        const std::vector<uint8_t> packed = encode(data, {filter, 6, 64 * kKiB, 3, 0, 2, true}, props);
        for (size_t cut : {size_t{0}, size_t{3}, size_t{6}, packed.size() / 3, packed.size() - 8}) {
            std::vector<uint8_t> part(packed.begin(), packed.begin() + static_cast<long>(cut));
            auto got = decode(filter, part, props, data.size());
            EXPECT_FALSE(got) << "cut at " << cut;
            if (filter == LZMA_FILTER_LZMA2) {
                std::vector<uint8_t> flat(data.size());
                EXPECT_FALSE(lzma::decode_lzma2(part, flat)) << "cut at " << cut;
            }
        }
        std::mt19937 rng(11);
        for (int i = 0; i < 200; ++i) {
            std::vector<uint8_t> bad = packed;
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            auto got = decode(filter, bad, props, data.size());
            if (got) {
                EXPECT_EQ(got->size(), data.size());
            }
            if (filter == LZMA_FILTER_LZMA2) {
                std::vector<uint8_t> flat(data.size());
                (void)lzma::decode_lzma2(bad, flat);
            }
        }
    }
}

// Hand-made streams: a match before any data, bad properties, an LZMA2
// stream that never resets its dictionary.
TEST(LzmaDecoderDamage, HandMadeStreams) {
    // Range coder start (0, then code 0xFFFFFFFF is invalid).
    const std::vector<uint8_t> bad_start = {1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> props = {0x5D, 0, 0, 1, 0};
    EXPECT_FALSE(decode(LZMA_FILTER_LZMA1, bad_start, props, 10));
    // A code of all ones after a zero byte decodes a match first: no data
    // to reach back to.
    const std::vector<uint8_t> match_first = {0, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto got = decode(LZMA_FILTER_LZMA1, match_first, props, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), IoKind::InvalidData);
    EXPECT_FALSE(decode(LZMA_FILTER_LZMA1, match_first, {0xE1, 0, 0, 1, 0}, 10));  // lc/lp/pb byte past 224
    const std::vector<uint8_t> no_reset = {0x02, 0x00, 0x00, 'a', 0x00};
    EXPECT_FALSE(decode(LZMA_FILTER_LZMA2, no_reset, {16}, 1));
    EXPECT_FALSE(decode(LZMA_FILTER_LZMA2, {0x01, 0x00, 0x00, 'a', 0x00}, {41}, 1));  // dictionary byte past 40
    auto stored = decode(LZMA_FILTER_LZMA2, {0x01, 0x00, 0x01, 'a', 'b', 0x00}, {16}, std::nullopt);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), "ab");
}

}  // namespace
}  // namespace ombix
