// The RAR 2.9/3.x decoder on hand-made streams: a tiny LZ encoder builds
// valid and damaged data, and every damaged one must end in an error,
// never a crash or a hang.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/codecs/codec.hpp"
#include "engine/codecs/rar/unpack.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

using codec::rar::make_unpacker29;
using codec::rar::Unpacker;

class Bits {
public:
    void put(uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            cur_ = static_cast<uint8_t>(cur_ << 1 | ((v >> i) & 1));
            if (++fill_ == 8) {
                out_.push_back(cur_);
                cur_ = 0;
                fill_ = 0;
            }
        }
    }
    // RAR's numbers in filter definitions.
    void number(uint32_t v) {
        if (v < 16) {
            put(0, 2);
            put(v, 4);
        } else if (v < 256) {
            put(1, 2);
            put(v, 8);
        } else if (v < 65536) {
            put(2, 2);
            put(v, 16);
        } else {
            put(3, 2);
            put(v >> 16, 16);
            put(v & 0xFFFF, 16);
        }
    }
    void bytes(std::span<const uint8_t> b) {
        for (uint8_t x : b) put(x, 8);
    }
    std::vector<uint8_t> done() const {
        std::vector<uint8_t> r = out_;
        if (fill_) r.push_back(static_cast<uint8_t>(cur_ << (8 - fill_)));
        return r;
    }

private:
    std::vector<uint8_t> out_;
    uint8_t cur_ = 0;
    unsigned fill_ = 0;
};

// Main-table symbols of the test code: all two bits long.
constexpr unsigned kA = 0, kB = 1, kEnd = 2, kFilter = 3;  // code values of 'A', 'B', 256, 257

// An LZ block header giving 'A', 'B', 256 and 257 two-bit codes; `main`
// may replace the main table's lengths. Each length is sent as itself
// with a level code of 5-bit codes.
void tables(Bits& w, const std::map<unsigned, unsigned>& main = {{'A', 2}, {'B', 2}, {256, 2}, {257, 2}},
            unsigned level_len = 5) {
    w.put(0, 1);  // LZ
    w.put(0, 1);  // no previous lengths
    for (int i = 0; i < 20; ++i) w.put(level_len, 4);
    for (unsigned i = 0; i < 404; ++i) {
        auto it = main.find(i);
        w.put(it == main.end() ? 0 : it->second, 5);
    }
}

void end_of_file(Bits& w, unsigned end_code = kEnd) {
    w.put(end_code, 2);
    w.put(0, 2);  // new file, no new table
}

struct Result {
    std::vector<uint8_t> out;
    std::optional<IoError> error;
};

Result decode(std::span<const uint8_t> packed, std::optional<uint64_t> size, uint64_t dictionary = 4 << 20) {
    Result r;
    auto u = make_unpacker29(dictionary);
    if (!u) {
        r.error = u.error();
        return r;
    }
    io::SpanSource src(packed);
    if (auto st = (*u)->begin_file(src, size, false); !st) {
        r.error = st.error();
        return r;
    }
    uint8_t buf[4096];
    for (int guard = 0; guard < 100000; ++guard) {
        auto n = (*u)->read(buf);
        if (!n) {
            r.error = n.error();
            return r;
        }
        if (*n == 0) return r;
        r.out.insert(r.out.end(), buf, buf + *n);
    }
    ADD_FAILURE() << "decoder does not end";
    return r;
}

std::vector<uint8_t> ab_stream(unsigned pairs) {
    Bits w;
    tables(w);
    for (unsigned i = 0; i < pairs; ++i) {
        w.put(kA, 2);
        w.put(kB, 2);
    }
    end_of_file(w);
    return w.done();
}

TEST(Rar3Hostile, HandMadeStreamDecodes) {
    auto r = decode(ab_stream(3), 6);
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "ABABAB");
    // Unknown size: the end mark ends the file.
    r = decode(ab_stream(3), std::nullopt);
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.out.size(), 6u);
}

TEST(Rar3Hostile, DataEndingBeforeItsSizeIsAnError) {
    auto r = decode(ab_stream(3), 7);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), IoKind::InvalidData);
}

TEST(Rar3Hostile, EveryTruncationIsAnError) {
    const auto full = ab_stream(400);
    for (size_t cut = 0; cut + 1 < full.size(); cut += 7) {
        auto r = decode(std::span(full).first(cut), 800);
        EXPECT_TRUE(r.error) << "cut at " << cut;
    }
}

TEST(Rar3Hostile, InvalidCodeLengthsAreErrors) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    std::vector<Case> cases;
    {
        Bits w;  // every level code one bit long: over-subscribed
        tables(w, {{'A', 1}}, 1);
        cases.push_back({"level code", w.done()});
    }
    {
        Bits w;  // three one-bit main codes
        tables(w, {{'A', 1}, {'B', 1}, {256, 1}});
        cases.push_back({"main code", w.done()});
    }
    {
        Bits w;  // "repeat the previous length" as the very first length
        w.put(0, 2);
        for (int i = 0; i < 20; ++i) w.put(5, 4);
        w.put(16, 5);
        w.put(0, 3);
        cases.push_back({"leading repeat", w.done()});
    }
    {
        Bits w;  // a pattern the incomplete main code does not have
        tables(w, {{'A', 2}, {256, 2}});
        w.put(3, 2);
        cases.push_back({"missing code", w.done()});
    }
    for (const Case& c : cases) {
        auto r = decode(c.data, 10);
        ASSERT_TRUE(r.error) << c.what;
        EXPECT_EQ(r.error->kind(), IoKind::InvalidData) << c.what << ": " << r.error->text();
    }
}

TEST(Rar3Hostile, MatchBeforeTheDataIsAnError) {
    Bits w;
    tables(w, {{'A', 2}, {256, 2}, {263, 2}});  // 263: a short match, distance 1 to 4
    w.put(2, 2);  // the match first of all (code of 263 is 10: 'A' 00, 256 01)
    w.put(0, 2);
    auto r = decode(w.done(), 10);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), IoKind::InvalidData);
}

// A filter definition in an LZ block: `program` is the VM code of a new
// filter, its block at `start` bytes ahead, `length` long.
std::vector<uint8_t> filter_stream(uint32_t start, uint32_t length, std::span<const uint8_t> program) {
    Bits code;
    code.number(0);  // filter 0 after a reset of all filters
    code.number(start);
    code.number(length);
    code.number(static_cast<uint32_t>(program.size()));
    code.bytes(program);
    const auto body = code.done();
    Bits w;
    tables(w);
    w.put(kA, 2);
    w.put(kFilter, 2);
    w.put(0x80 | 0x20 | 6, 8);  // new filter number, length given; body length in the next byte
    w.put(static_cast<uint32_t>(body.size() - 7), 8);
    w.bytes(body);
    for (int i = 0; i < 20; ++i) w.put(kB, 2);
    end_of_file(w);
    return w.done();
}

TEST(Rar3Hostile, UnknownVmProgramIsUnsupported) {
    std::vector<uint8_t> program(40, 0x11);
    program[0] = 0;  // the XOR check holds; the program is no standard one
    auto r = decode(filter_stream(0, 8, program), 21);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), IoKind::Unsupported);
    EXPECT_NE(r.error->text().find("RAR VM filter"), std::string::npos) << r.error->text();
}

TEST(Rar3Hostile, FilterBlocksOutsideTheWindowOrFileAreErrors) {
    const std::vector<uint8_t> program(40, 0);
    struct Case {
        const char* what;
        uint32_t start, length;
        uint64_t size;
    };
    const Case cases[] = {
        {"past the window", 0x7FFFFF00, 8, 1u << 31},
        {"past the file", 0, 100, 21},
        {"longer than the window", 0, 0x3FFFFFFF, 1u << 31},
    };
    for (const Case& c : cases) {
        auto r = decode(filter_stream(c.start, c.length, program), c.size);
        ASSERT_TRUE(r.error) << c.what;
        EXPECT_EQ(r.error->kind(), IoKind::InvalidData) << c.what << ": " << r.error->text();
    }
}

TEST(Rar3Hostile, PpmdHeadersOutOfRangeAreErrors) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"order 1", {0x80 | 0x20 | 0x00, 0, 0, 0, 0, 0, 0, 0}},
        {"no model to continue", {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"cut in the header", {0x80 | 0x20 | 0x05}},
        {"impossible first code", {0x80 | 0x20 | 0x05, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        auto r = decode(c.data, 100);
        ASSERT_TRUE(r.error) << c.what;
        EXPECT_EQ(r.error->kind(), IoKind::InvalidData) << c.what << ": " << r.error->text();
    }
}

TEST(Rar3Hostile, RandomAndMutatedStreamsEndCleanly) {
    std::mt19937 rng(46);
    const auto valid = ab_stream(200);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> data;
        if (i % 2) {
            data.resize(rng() % 600);
            for (auto& b : data) b = static_cast<uint8_t>(rng());
        } else {
            data = valid;
            for (int k = 0; k < 3; ++k) data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        // Only termination matters here: an error or some output.
        (void)decode(data, rng() % 2 ? std::optional<uint64_t>(400) : std::nullopt);
    }
}

// 'A' then `matches` copies of 258 bytes at distance 1: main codes 'A' 00,
// 256 01, length slot 27 10; the one distance code is 0.
constexpr std::initializer_list<std::pair<const unsigned, unsigned>> kRunTables = {
    {'A', 2}, {256, 2}, {298, 2}, {299, 1}};

void runs(Bits& w, unsigned matches) {
    for (unsigned i = 0; i < matches; ++i) {
        w.put(2, 2);
        w.put(31, 5);  // 224 + 3 + 31
        w.put(0, 1);
    }
}

std::vector<uint8_t> run_stream(unsigned matches) {
    Bits w;
    tables(w, kRunTables);
    w.put(0, 2);
    runs(w, matches);
    end_of_file(w, 1);
    return w.done();
}

TEST(Rar3Hostile, LongRunsDecodeInAnyReadSize) {
    const auto data = run_stream(5000);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
        auto u = make_unpacker29(1 << 20);
        ASSERT_TRUE(u);
        io::SpanSource src(data);
        ASSERT_TRUE((*u)->begin_file(src, 1 + 5000 * 258, false));
        std::vector<uint8_t> buf(chunk);
        uint64_t total = 0;
        bool all_a = true;
        for (;;) {
            auto n = (*u)->read(buf);
            ASSERT_TRUE(n) << n.error().text();
            if (*n == 0) break;
            for (size_t i = 0; i < *n; ++i) all_a &= buf[i] == 'A';
            total += *n;
        }
        EXPECT_EQ(total, 1u + 5000 * 258) << chunk;
        EXPECT_TRUE(all_a) << chunk;
    }
}

TEST(Rar3Hostile, SolidFilesShareWindowAndTables) {
    auto u = make_unpacker29(1 << 20);
    ASSERT_TRUE(u);
    const auto one = run_stream(10);
    io::SpanSource first(one);
    ASSERT_TRUE((*u)->begin_file(first, 1 + 10 * 258, false));
    std::vector<uint8_t> buf(4096);
    auto n = (*u)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u + 10 * 258);
    // The next file sends no tables and starts with a match into the first.
    Bits w;
    runs(w, 1);
    end_of_file(w, 1);
    const auto two = w.done();
    io::SpanSource second(two);
    ASSERT_TRUE((*u)->begin_file(second, 258, true));
    n = (*u)->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_EQ(*n, 258u);
    EXPECT_EQ(buf[0], 'A');
    // The same second file on its own refers to nothing.
    io::SpanSource alone(two);
    ASSERT_TRUE((*u)->begin_file(alone, 258, false));
    EXPECT_FALSE((*u)->read(buf));
}

TEST(Rar3Hostile, SolidFileAfterAnUnfinishedOneIsRefused) {
    auto u = make_unpacker29(1 << 20);
    ASSERT_TRUE(u);
    const auto data = run_stream(5000);
    io::SpanSource first(data);
    ASSERT_TRUE((*u)->begin_file(first, 1 + 5000 * 258, false));
    uint8_t buf[10];
    ASSERT_TRUE((*u)->read(buf));
    io::SpanSource second(data);
    auto st = (*u)->begin_file(second, 100, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), IoKind::InvalidData);
}

}  // namespace
}  // namespace ombix
