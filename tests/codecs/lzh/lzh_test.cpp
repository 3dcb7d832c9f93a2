// The LZH-family decoder on hand-built streams: the static Huffman block
// layout with its single-symbol tables and table errors, ARJ method 4's
// longest codes, the initial window bytes, padding past the packed data,
// and -lh1- streams from a small LZHUF encoder checked against lhasa.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "engine/codecs/lzh/lzh.hpp"
#include "formats/dos_common/dos_builder.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

using dostest::BitWriter;
using dostest::Bytes;
using dostest::LzhufEncoder;

IoResult<Bytes> decode(const Bytes& packed, const lzh::Params& p, uint64_t size) {
    lzh::LzhDecoder dec(std::make_unique<io::MemorySource>(packed), p, size);
    Bytes out;
    OMBIX_TRY(io::read_to_end(dec, out));
    return out;
}

// A static Huffman block whose three codes are single symbols, each sent
// as "count 0, then the symbol" and decoded from zero bits.
void single_symbol_block(BitWriter& w, uint32_t count, unsigned literal, unsigned position, unsigned pbit) {
    w.put(count, 16);
    w.put(0, 5);  // code-length code: one symbol
    w.put(0, 5);
    w.put(0, 9);  // literal/length code: one symbol
    w.put(literal, 9);
    w.put(0, pbit);  // position code: one symbol
    w.put(position, pbit);
}

TEST(LzhStatic, CountZeroMeansWholeBlockOf65536) {
    BitWriter w;
    single_symbol_block(w, 0, 'A', 0, 4);
    single_symbol_block(w, 1, 'B', 0, 4);
    auto out = decode(w.finish(), lzh::Params::lha_static(13), 65537);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size(), 65537u);
    EXPECT_EQ(std::count(out->begin(), out->end(), 'A'), 65536);
    EXPECT_EQ(out->back(), 'B');
}

TEST(LzhStatic, MatchesBeforeTheStartReadTheInitialWindow) {
    // The only symbol is a match of length 3 at distance 2^4 + 0 + 1.
    for (auto [params, fill] : {std::pair{lzh::Params::lha_static(16), uint8_t{' '}},
                                std::pair{lzh::Params::arj_static(), uint8_t{0}}}) {
        BitWriter w;
        single_symbol_block(w, 2, 256, 5, 5);
        w.put(0, 4);
        w.put(0, 4);
        auto out = decode(w.finish(), params, 5);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(*out, Bytes(5, fill));  // the second match is cut at the size
    }
}

TEST(LzhStatic, BadTablesAndCodes) {
    struct Case {
        const char* what;
        Bytes stream;
        const char* error;
    };
    std::vector<Case> cases;
    {
        BitWriter w;  // a code length of 17: 7 followed by ten 1 bits
        w.put(1, 16);
        w.put(1, 5);
        w.put(7, 3);
        w.put(0x3FF, 10);
        w.put(0, 1);
        cases.push_back({"length 17", w.finish(), "bad Huffman table"});
    }
    {
        BitWriter w;  // lengths 1 and 2 only: an incomplete code
        w.put(1, 16);
        w.put(2, 5);
        w.put(1, 3);
        w.put(2, 3);
        cases.push_back({"incomplete", w.finish(), "bad Huffman table"});
    }
    {
        BitWriter w;  // three codes of length 1: over-full
        w.put(1, 16);
        w.put(3, 5);
        w.put(1, 3), w.put(1, 3), w.put(1, 3);
        w.put(0, 2);
        cases.push_back({"over-full", w.finish(), "bad Huffman table"});
    }
    {
        BitWriter w;  // more code-length symbols than there are
        w.put(1, 16);
        w.put(20, 5);
        cases.push_back({"count 20 of 19", w.finish(), "bad Huffman table"});
    }
    {
        BitWriter w;  // a literal/length count of 511
        w.put(1, 16);
        w.put(0, 5), w.put(3, 5);
        w.put(511, 9);
        cases.push_back({"511 literals", w.finish(), "bad Huffman table"});
    }
    {
        BitWriter w;  // a single literal/length symbol out of range
        w.put(1, 16);
        w.put(0, 5), w.put(0, 5);
        w.put(0, 9), w.put(510, 9);
        cases.push_back({"symbol 510", w.finish(), "bad Huffman table"});
    }
    {
        BitWriter w;  // a zero run passing 510 lengths
        w.put(1, 16);
        w.put(0, 5), w.put(2, 5);  // every code-length symbol is 2: run of getbits(9) + 20
        w.put(500, 9);
        w.put(511, 9);
        cases.push_back({"long run", w.finish(), "bad Huffman table"});
    }
    for (const Case& c : cases) {
        auto out = decode(c.stream, lzh::Params::lha_static(13), 100);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().kind(), IoKind::InvalidData) << c.what;
        EXPECT_EQ(out.error().text(), c.error) << c.what;
    }
}

TEST(LzhMakeTable, CompleteCodesOnly) {
    std::array<uint16_t, 256> table;
    std::array<uint16_t, 8> left, right;
    const std::vector<std::pair<std::vector<uint8_t>, bool>> cases = {
        {{1, 1}, true},          {{1, 2, 2}, true}, {{1, 2}, false}, {{1, 1, 1}, false},
        {{0, 0, 0, 0}, false},   {{2, 2, 2, 2}, true}, {{1, 17}, false},
    };
    for (const auto& [lens, ok] : cases)
        EXPECT_EQ(lzh::make_table(lens, 8, table, std::span(left).first(2 * lens.size()),
                                  std::span(right).first(2 * lens.size())),
                  ok);
    // Codes longer than the table walk the tree: one of length 1, then
    // lengths 2..9 and two of 10 (a complete code of 11 symbols).
    std::vector<uint8_t> lens = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10};
    std::array<uint16_t, 22> l2, r2;
    ASSERT_TRUE(lzh::make_table(lens, 8, table, l2, r2));
    EXPECT_EQ(table[0x00], 0);
    EXPECT_EQ(table[0x80], 1);
    EXPECT_EQ(table[0xFE], 7);
    EXPECT_GE(table[0xFF], 11);  // a tree node
}

TEST(LzhArjFast, LongestLengthAndFarthestDistance) {
    BitWriter w;
    w.put(0, 1), w.put('A', 8);                  // literal
    w.put(0x7F, 7), w.put(0x7F, 7);              // length 127 + 127 + 2 = 256
    w.put(0xF, 4), w.put(0x1FFF, 13);            // distance 7680 + 8191 + 1
    w.put(0, 1), w.put('x', 8);
    w.put(0, 1), w.put('y', 8);
    w.put(1, 1), w.put(0, 1), w.put(0, 1);       // length 3
    w.put(0, 1), w.put(1, 9);                    // distance 2
    auto out = decode(w.finish(), lzh::Params::arj_fast(), 1 + 256 + 2 + 3);
    ASSERT_TRUE(out) << out.error().text();
    Bytes want{'A'};
    want.resize(257, 0);  // before the start: the window's zero bytes
    for (char c : std::string("xyxyx")) want.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(*out, want);
}

TEST(LzhArjFast, PaddingCoversAFewBitsButNotManyBytes) {
    BitWriter w;
    for (char c : std::string("hello")) w.put(0, 1), w.put(static_cast<uint8_t>(c), 8);
    Bytes full = w.finish();  // 45 bits: the last byte holds 5 bits and padding
    auto out = decode(full, lzh::Params::arj_fast(), 5);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out->begin(), out->end()), "hello");
    // Nothing past the declared size is read or decoded.
    Bytes longer = full;
    longer.resize(longer.size() + 100, 0xFF);
    EXPECT_TRUE(decode(longer, lzh::Params::arj_fast(), 5));
    // The stream stops 40 bytes before its size runs out.
    auto cut = decode(full, lzh::Params::arj_fast(), 50);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "compressed data is cut short");
}

TEST(LzhAdaptive, RoundTripsAndAgreesWithLhasa) {
    // More than 32,768 symbols, so the tree is rebuilt several times.
    Bytes data = test::text_bytes(120000, 3);
    Bytes rnd = test::random_bytes(30000, 4);
    data.insert(data.end(), rnd.begin(), rnd.end());
    Bytes packed = LzhufEncoder().encode(data);
    auto out = decode(packed, lzh::Params::lha_dynamic(), data.size());
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(*out == data);

    // Our encoder is only as good as our tree: lhasa must read it too.
    if (!test::have_tool("lhasa")) GTEST_SKIP() << "lhasa not installed";
    test::TempDir tmp;
    uint16_t crc = crc::crc16_arc(0, data);
    test::write_file(tmp / "a.lzh", dostest::lha_header01(0, "-lh1-", "data.bin", packed, data.size(), crc));
    auto r = test::run("cd " + test::sh_quote(tmp.path().string()) + " && lhasa xq a.lzh");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(test::read_file(tmp / "data.bin") == data);
}

TEST(LzhAdaptive, MatchesBeforeTheStartReadSpaces) {
    LzhufEncoder enc;
    enc.literal('a');
    enc.match(5, 5);  // four bytes before the start, then the 'a'
    enc.match(60, 1);
    auto out = decode(enc.finish(), lzh::Params::lha_dynamic(), 66);
    ASSERT_TRUE(out) << out.error().text();
    std::string want = "a    a" + std::string(60, 'a');
    EXPECT_EQ(std::string(out->begin(), out->end()), want);
}

}  // namespace
}  // namespace ombix
