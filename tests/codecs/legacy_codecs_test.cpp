// The engine's own decoders of rare ZIP methods (Shrink, Reduce, Implode,
// Deflate64, PPMd) against public samples, archives 7-Zip writes, and
// damaged input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>

#include "engine/codecs/codec.hpp"
#include "engine/codecs/deflate64.hpp"
#include "engine/formats/zip/zip.hpp"
#include "engine/io/io.hpp"
#include "engine/extract/options.hpp"
#include "engine/codecs/ppmd/ppmd.hpp"
#include "engine/base/progress.hpp"
#include "engine/codecs/zip_legacy.hpp"
#include "support/test_util.hpp"

using namespace ombix;
namespace fs = std::filesystem;
using ombix::test::fixtures_dir;

namespace {

uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b.at(at) | b.at(at + 1) << 8; }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

struct ZipEntry {
    std::string name;
    uint16_t method = 0, flags = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
    std::vector<uint8_t> packed;
};

// Just enough of the ZIP layout for these samples: the central directory
// for sizes and CRCs, the local header for where the data starts.
std::vector<ZipEntry> zip_entries(const std::vector<uint8_t>& z) {
    std::vector<ZipEntry> out;
    size_t eocd = z.size() >= 22 ? z.size() - 22 : 0;
    while (eocd > 0 && le32(z, eocd) != 0x06054B50) --eocd;
    if (le32(z, eocd) != 0x06054B50) return out;
    size_t count = le16(z, eocd + 10);
    size_t at = le32(z, eocd + 16);
    for (size_t i = 0; i < count; ++i) {
        if (le32(z, at) != 0x02014B50) break;
        ZipEntry e;
        e.flags = static_cast<uint16_t>(le16(z, at + 8));
        e.method = static_cast<uint16_t>(le16(z, at + 10));
        e.crc = le32(z, at + 16);
        size_t csize = le32(z, at + 20);
        e.size = le32(z, at + 24);
        size_t nlen = le16(z, at + 28), xlen = le16(z, at + 30), clen = le16(z, at + 32);
        e.name.assign(z.begin() + static_cast<long>(at + 46), z.begin() + static_cast<long>(at + 46 + nlen));
        size_t local = le32(z, at + 42);
        size_t data = local + 30 + le16(z, local + 26) + le16(z, local + 28);
        e.packed.assign(z.begin() + static_cast<long>(data), z.begin() + static_cast<long>(data + csize));
        out.push_back(std::move(e));
        at += 46 + nlen + xlen + clen;
    }
    return out;
}

uint32_t crc_of(const std::vector<uint8_t>& d) {
    return static_cast<uint32_t>(crc32(0, d.data(), static_cast<uInt>(d.size())));
}

// Text from a few thousand made-up words: enough variety to fill a small
// PPMd model many times over.
std::vector<uint8_t> varied_text(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> words(4000);
    for (auto& w : words) {
        size_t len = 2 + rng() % 8;
        for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
    }
    std::vector<uint8_t> out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const auto& w = words[rng() % words.size()];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(rng() % 10 ? ' ' : '\n');
    }
    out.resize(n);
    return out;
}

// The decoder the ZIP reader would pick for the entry.
Result<ByteSourcePtr> open_decoder(uint16_t method, uint16_t flags, std::vector<uint8_t> packed, uint64_t size) {
    ByteSourcePtr src = std::make_unique<io::MemorySource>(std::move(packed));
    codec::CoderParams p{.size = size, .factor = method - 1u, .large_window = (flags & 2) != 0,
                         .literal_tree = (flags & 4) != 0};
    codec::Coder coder = codec::Coder::Reduce;
    if (method == zip::kMethodShrink) coder = codec::Coder::Shrink;
    if (method == zip::kMethodImplode) coder = codec::Coder::Implode;
    if (method == zip::kMethodDeflate64) coder = codec::Coder::Deflate64;
    if (method == zip::kMethodPpmd) coder = codec::Coder::PpmdI;
    auto r = codec::open_coder(coder, std::move(src), p);
    if (!r) return fail(EngineError::from_io(r.error()));
    return std::move(*r);
}

// Decodes at most `limit` bytes (damaged Deflate64 could otherwise run long).
IoResult<std::vector<uint8_t>> decode(const ZipEntry& e, std::vector<uint8_t> packed, size_t limit = 64u << 20) {
    auto dec = open_decoder(e.method, e.flags, std::move(packed), e.size);
    if (!dec) {
        const EngineError& err = dec.error();
        return fail(IoError(err.is(EngineError::Kind::Corrupt) ? IoKind::InvalidData : IoKind::Unsupported, err.text()));
    }
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(7001);  // odd size: output is cut mid-match
    for (;;) {
        OMBIX_ASSIGN(size_t n, (*dec)->read(buf));
        if (n == 0 || out.size() >= limit) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
}

// Decodes every entry of the archive with one of the methods and checks size
// and CRC; returns how many were checked.
size_t check_archive(const fs::path& zip, std::initializer_list<uint16_t> methods) {
    size_t checked = 0;
    for (const auto& e : zip_entries(ombix::test::read_file(zip))) {
        if (std::find(methods.begin(), methods.end(), e.method) == methods.end()) continue;
        auto out = decode(e, e.packed);
        if (!out) {
            ADD_FAILURE() << zip.filename() << " " << e.name << ": " << out.error().text();
            continue;
        }
        EXPECT_EQ(out->size(), e.size) << zip.filename() << " " << e.name;
        EXPECT_EQ(crc_of(*out), e.crc) << zip.filename() << " " << e.name;
        ++checked;
    }
    return checked;
}

}  // namespace

TEST(LegacyCodecs, PublicSamplesDecode) {
    struct Case {
        const char* file;
        std::initializer_list<uint16_t> methods;
        size_t entries;
    };
    const Case cases[] = {
        {"zip/commons-compress-SHRUNK.ZIP", {1}, 2},
        {"zip/commons-compress-imploding-4Kdict-2trees.zip", {6}, 1},
        {"zip/commons-compress-imploding-8Kdict-3trees.zip", {6}, 1},
        {"zip/commons-compress-lorem-ipsum-implode.zip", {6}, 1},
        {"zip/commons-compress-lorem-ipsum-deflate64.zip", {9}, 1},
        {"zip/synth/7zz-Deflate64.zip", {9}, 1},
        {"zip/test_read_format_zip_ppmd8.zipx", {98}, 1},
        {"zip/test_read_format_zip_ppmd8_multi.zipx", {98}, 3},
        {"zip/synth/7zz-PPMd.zip", {98}, 1},
    };
    for (const auto& c : cases) {
        fs::path p = fixtures_dir() / c.file;
        OMBIX_NEED_FIXTURE(p);
        EXPECT_EQ(check_archive(p, c.methods), c.entries) << c.file;
    }
}

namespace {

// A small Reduce encoder: greedy matches through the DLE layer, then
// follower sets of up to 32 bytes from the pair counts of that layer.
class LsbBitWriter {
public:
    void put(uint32_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (used_ == 0) out.push_back(0);
            out.back() |= static_cast<uint8_t>(((v >> i) & 1) << used_);
            used_ = (used_ + 1) % 8;
        }
    }
    // A prefix code goes out from its top bit down.
    void put_code(uint32_t code, unsigned n) {
        for (unsigned i = n; i-- > 0;) put((code >> i) & 1, 1);
    }
    std::vector<uint8_t> out;

private:
    unsigned used_ = 0;
};

std::vector<uint8_t> reduce_encode(const std::vector<uint8_t>& data, unsigned factor) {
    const unsigned mask = 0xFFu >> factor;
    const size_t max_dist = size_t{1} << (8 + factor);
    const size_t max_len = mask + 255 + 3;
    auto at = [&](size_t pos, size_t dist) -> uint8_t { return pos >= dist ? data[pos - dist] : 0; };
    std::vector<uint8_t> mid;
    for (size_t pos = 0; pos < data.size();) {
        size_t best = 0, best_dist = 0;
        for (size_t dist = 1; dist <= max_dist; ++dist) {
            size_t len = 0;
            while (len < max_len && pos + len < data.size() && at(pos + len, dist) == data[pos + len]) ++len;
            if (len > best) best = len, best_dist = dist;
        }
        unsigned hi = static_cast<unsigned>((best_dist - 1) >> 8);
        if (best >= 3 && !(hi == 0 && best == 3)) {  // V = 0 would read as a literal DLE
            unsigned l = static_cast<unsigned>(best - 3);
            mid.push_back(static_cast<uint8_t>(144));
            mid.push_back(static_cast<uint8_t>(hi << (8 - factor) | std::min(l, mask)));
            if (l >= mask) mid.push_back(static_cast<uint8_t>(l - mask));
            mid.push_back(static_cast<uint8_t>((best_dist - 1) & 0xFF));
            pos += best;
        } else {
            mid.push_back(data[pos]);
            if (data[pos] == 144) mid.push_back(0);
            ++pos;
        }
    }
    std::vector<std::vector<uint8_t>> sets(256);
    {
        std::vector<std::array<uint32_t, 256>> pairs(256);
        uint8_t last = 0;
        for (uint8_t c : mid) pairs[last][c]++, last = c;
        for (unsigned j = 0; j < 256; ++j) {
            std::vector<uint8_t> order(256);
            for (unsigned c = 0; c < 256; ++c) order[c] = static_cast<uint8_t>(c);
            std::stable_sort(order.begin(), order.end(), [&](uint8_t a, uint8_t b) { return pairs[j][a] > pairs[j][b]; });
            for (unsigned i = 0; i < 32 && pairs[j][order[i]] > 1; ++i) sets[j].push_back(order[i]);
        }
    }
    LsbBitWriter w;
    for (int j = 255; j >= 0; --j) {
        w.put(static_cast<uint32_t>(sets[j].size()), 6);
        for (uint8_t c : sets[j]) w.put(c, 8);
    }
    uint8_t last = 0;
    for (uint8_t c : mid) {
        const auto& set = sets[last];
        auto it = std::find(set.begin(), set.end(), c);
        if (set.empty()) {
            w.put(c, 8);
        } else if (it == set.end()) {
            w.put(1, 1);
            w.put(c, 8);
        } else {
            unsigned bits = 1;
            while ((1u << bits) < set.size()) ++bits;
            w.put(0, 1);
            w.put(static_cast<uint32_t>(it - set.begin()), bits);
        }
        last = c;
    }
    return w.out;
}

}  // namespace

// What Deflate64 adds to deflate, in a block with the fixed codes: length
// code 285 with 16 extra bits, distance code 31, and the 64 KiB window.
TEST(LegacyCodecs, Deflate64LongLengthsAndFarDistances) {
    auto stream = [](uint32_t first_length_extra) {
        LsbBitWriter w;
        w.put(1, 1);  // final block
        w.put(1, 2);  // fixed codes
        auto literal = [&](uint8_t c) { w.put_code(0x30 + c, 8); };
        auto match = [&](uint32_t length_extra, unsigned dist_code, uint32_t dist_extra, unsigned dist_bits) {
            w.put_code(0xC0 + (285 - 280), 8);
            w.put(length_extra, 16);
            w.put_code(dist_code, 5);
            w.put(dist_extra, dist_bits);
        };
        literal('a');
        match(first_length_extra, 0, 0, 0);  // 3 + extra more 'a'
        literal('b');
        match(10, 31, 60000 - 49153, 14);  // 13 bytes from 60,000 back
        w.put_code(0, 7);                           // end of block
        return w.out;
    };
    std::vector<uint8_t> want(65539, 'a');
    want.push_back('b');
    want.insert(want.end(), 13, 'a');
    ZipEntry e;
    e.method = 9;
    auto out = decode(e, stream(65535));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(*out == want);
    // With only 5 bytes made the distance reaches before the start.
    auto far = decode(e, stream(0));
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().kind(), IoKind::InvalidData);
}

// A Shrink encoder as PKZIP's is described: a code is written, then the
// string plus the next byte takes the first free code; with none left the
// tree loses its leaves (control code 256, 2) and the entry takes the first
// code freed, keeping its prefix's number even when that code was freed too.
std::vector<uint8_t> shrink_encode(const std::vector<uint8_t>& data) {
    LsbBitWriter w;
    if (data.empty()) return w.out;
    std::unordered_map<uint32_t, uint16_t> table;  // prefix << 8 | byte -> code
    std::vector<uint16_t> queue;
    for (uint16_t c = 257; c < 8192; ++c) queue.push_back(c);
    size_t next = 0;
    unsigned bits = 9;
    auto put = [&](uint32_t code) {
        while (code >= (1u << bits)) {
            w.put(256, bits);
            w.put(1, bits);
            ++bits;
        }
        w.put(code, bits);
    };
    uint32_t cur = data[0];
    for (size_t i = 1; i < data.size(); ++i) {
        uint32_t key = cur << 8 | data[i];
        if (auto it = table.find(key); it != table.end()) {
            cur = it->second;
            continue;
        }
        put(cur);
        if (next == queue.size()) {
            std::vector<bool> is_prefix(8192);
            for (const auto& [k, code] : table) is_prefix[k >> 8] = true;
            std::erase_if(table, [&](const auto& kv) { return !is_prefix[kv.second]; });
            queue.clear();
            next = 0;
            for (uint16_t c = 257; c < 8192; ++c)
                if (!is_prefix[c]) queue.push_back(c);
            w.put(256, bits);
            w.put(2, bits);
        }
        if (next < queue.size()) table[key] = queue[next++];
        cur = data[i];
    }
    put(cur);
    return w.out;
}

// Partial clears need more than 7,936 new strings, far beyond the public
// samples: the test's encoder makes them, with the freed-prefix cases a
// long run of one byte brings about.
TEST(LegacyCodecs, ShrinkRoundTripsThroughPartialClears) {
    auto text = ombix::test::text_bytes(150000, 2);
    // A full table first, then the run ties codes up, then text again.
    auto run_then_text = ombix::test::random_bytes(30000, 4);
    run_then_text.insert(run_then_text.end(), 400000, 'a');
    run_then_text.insert(run_then_text.end(), text.begin(), text.end());
    auto words = varied_text(300000, 5);
    auto noise = ombix::test::random_bytes(60000, 9);
    const std::vector<uint8_t>* inputs[] = {&text, &run_then_text, &words, &noise};
    for (const auto* in : inputs) {
        ZipEntry e;
        e.method = 1;
        e.size = in->size();
        auto out = decode(e, shrink_encode(*in));
        ASSERT_TRUE(out) << in->size() << ": " << out.error().text();
        EXPECT_TRUE(*out == *in) << in->size();
    }
}

// No public Reduce sample exists here: the test's own encoder makes them.
TEST(LegacyCodecs, ReduceRoundTripsEveryFactor) {
    std::vector<uint8_t> runs(3000, 'a');  // long matches: the extra length byte
    runs.insert(runs.end(), 50, 144);      // the escape byte itself
    std::vector<uint8_t> leading_zeros(40, 0);  // matches reaching before the start
    auto text = ombix::test::text_bytes(12000, 7);
    leading_zeros.insert(leading_zeros.end(), text.begin(), text.begin() + 500);
    auto noise = ombix::test::random_bytes(3000, 3);
    const std::vector<uint8_t>* inputs[] = {&text, &runs, &leading_zeros, &noise};
    for (unsigned factor = 1; factor <= 4; ++factor) {
        for (const auto* in : inputs) {
            ZipEntry e;
            e.method = static_cast<uint16_t>(factor + 1);
            e.size = in->size();
            auto out = decode(e, reduce_encode(*in, factor));
            ASSERT_TRUE(out) << "factor " << factor << ": " << out.error().text();
            EXPECT_TRUE(*out == *in) << "factor " << factor << " size " << in->size();
        }
    }
}

// Archives 7-Zip writes now. Deflate64: matches that reach 32 KiB and more
// back (the distance codes deflate lacks), long runs, stored noise, several
// blocks. PPMd: orders from 2 to 16 with 1 MiB of model memory, so the model
// fills up and is restarted or cut down many times.
TEST(LegacyCodecs, SevenZipWrittenArchives) {
    OMBIX_REQUIRE_TOOL("7zz");
    ombix::test::TempDir dir;
    auto noise = ombix::test::random_bytes(20000, 5);
    auto text = ombix::test::text_bytes(300000, 9);
    std::vector<uint8_t> far = noise;
    far.insert(far.end(), text.begin(), text.begin() + 30000);
    far.insert(far.end(), noise.begin(), noise.end());  // 50,000 bytes back
    far.insert(far.end(), 70000, 'z');
    ombix::test::write_file(dir / "far.bin", far);
    ombix::test::write_file(dir / "text.txt", text);
    ombix::test::write_file(dir / "words.txt", varied_text(600000, 4));
    ombix::test::write_file(dir / "noise.bin", ombix::test::random_bytes(200000, 6));
    ombix::test::write_file(dir / "empty", std::vector<uint8_t>{});
    struct Case {
        const char* option;
        uint16_t method;
        size_t min_entries;  // 7-Zip stores what does not shrink
    };
    const Case cases[] = {
        {"-mm=Deflate64", 9, 3},
        {"-mm=Deflate64 -mx=9", 9, 3},
        {"-mm=PPMd", 98, 3},
        {"-mm=PPMd -mmem=1m -mo=2", 98, 3},
        {"-mm=PPMd -mmem=1m -mo=6", 98, 3},
        {"-mm=PPMd -mmem=1m -mo=8 -ma=1", 98, 3},  // cut-off instead of restart
        {"-mm=PPMd -mmem=2m -mo=16 -ma=1", 98, 3},
    };
    for (const auto& c : cases) {
        fs::path zip = dir / "out.zip";
        fs::remove(zip);
        auto r = ombix::test::run("cd " + ombix::test::sh_quote(dir.path().string()) + " && 7zz a -tzip " + c.option +
                                  " out.zip far.bin text.txt words.txt noise.bin empty");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_GE(check_archive(zip, {c.method}), c.min_entries) << c.option;
    }
}

// PPMd variant H as 7z stores it: one file, headers not compressed, so the
// packed stream runs from byte 32 up to the header.
TEST(LegacyCodecs, SevenZipPpmdStreams) {
    OMBIX_REQUIRE_TOOL("7zz");
    ombix::test::TempDir dir;
    auto words = varied_text(500000, 8);
    ombix::test::write_file(dir / "words.txt", words);
    struct Case {
        unsigned order;
        unsigned mem_mib;
    };
    const Case cases[] = {{2, 1}, {6, 1}, {16, 1}, {32, 2}, {6, 16}};
    for (const auto& c : cases) {
        fs::path arc = dir / "out.7z";
        fs::remove(arc);
        std::string m = "-m0=PPMd:o=" + std::to_string(c.order) + ":mem=" + std::to_string(c.mem_mib) + "m";
        auto r = ombix::test::run("cd " + ombix::test::sh_quote(dir.path().string()) + " && 7zz a -t7z -mhc=off " +
                                  m + " out.7z words.txt");
        ASSERT_EQ(r.status, 0) << r.output;
        auto a = ombix::test::read_file(arc);
        uint64_t packed = le32(a, 12) | uint64_t{le32(a, 16)} << 32;
        ASSERT_LE(32 + packed, a.size());
        std::vector<uint8_t> stream(a.begin() + 32, a.begin() + 32 + static_cast<long>(packed));
        auto dec = make_ppmd_h_reader(std::make_unique<io::MemorySource>(stream), words.size(), c.order,
                                      c.mem_mib << 20);
        ASSERT_TRUE(dec) << dec.error().text();
        std::vector<uint8_t> out;
        auto n = io::read_to_end(**dec, out);
        ASSERT_TRUE(n) << m << ": " << n.error().text();
        EXPECT_TRUE(out == words) << m;
    }
}

// A damaged stream either decodes to something or fails as invalid data
// (or as unsupported where a changed parameter word allows it).
void expect_clean_end(const IoResult<std::vector<uint8_t>>& out, uint64_t max_size, bool may_be_unsupported,
                      const std::string& what) {
    if (out) {
        EXPECT_LE(out->size(), max_size) << what;
        return;
    }
    if (may_be_unsupported && out.error().kind() == IoKind::Unsupported) return;
    EXPECT_EQ(out.error().kind(), IoKind::InvalidData) << what << ": " << out.error().text();
}

// Damaged data ends with an error or with some output; never a crash, an
// overrun or a hang. Cutting the data in half always fails.
TEST(LegacyCodecs, DamagedInputFailsCleanly) {
    struct Sample {
        const char* file;
        size_t entry;
    };
    const Sample samples[] = {
        {"zip/commons-compress-SHRUNK.ZIP", 0},
        {"zip/commons-compress-imploding-4Kdict-2trees.zip", 0},
        {"zip/commons-compress-imploding-8Kdict-3trees.zip", 0},
        {"zip/commons-compress-lorem-ipsum-deflate64.zip", 0},
        {"zip/test_read_format_zip_ppmd8.zipx", 0},
        {"zip/test_read_format_zip_ppmd8_multi.zipx", 0},
    };
    enum class Op { Truncate, Flip, Fill };
    struct Mutation {
        Op op;
        double where;  // fraction of the packed size
        uint8_t value;
        bool must_fail;
    };
    const Mutation mutations[] = {
        {Op::Truncate, 0.0, 0, true},   {Op::Truncate, 0.5, 0, true},  {Op::Truncate, 0.99, 0, false},
        {Op::Flip, 0.0, 0x01, false},   {Op::Flip, 0.0, 0x80, false},  {Op::Flip, 0.1, 0x10, false},
        {Op::Flip, 0.5, 0x04, false},   {Op::Flip, 0.9, 0x40, false},  {Op::Fill, 0.0, 0xFF, false},
        {Op::Fill, 0.3, 0x00, false},   {Op::Fill, 0.6, 0xFF, false},
    };
    for (const auto& s : samples) {
        OMBIX_NEED_FIXTURE(fixtures_dir() / s.file);
        auto entries = zip_entries(ombix::test::read_file(fixtures_dir() / s.file));
        ASSERT_GT(entries.size(), s.entry) << s.file;
        const ZipEntry& e = entries[s.entry];
        for (const auto& m : mutations) {
            std::vector<uint8_t> d = e.packed;
            size_t at = std::min(d.size() - 1, static_cast<size_t>(m.where * static_cast<double>(d.size())));
            if (m.op == Op::Truncate) {
                d.resize(at);
            } else if (m.op == Op::Flip) {
                d[at] ^= m.value;
            } else {
                auto end = d.begin() + static_cast<long>(std::min(d.size(), at + 64));
                std::fill(d.begin() + static_cast<long>(at), end, m.value);
            }
            auto out = decode(e, d);
            std::string what = std::string(s.file) + " op " + std::to_string(int(m.op)) + " at " + std::to_string(at);
            if (m.must_fail) {
                EXPECT_FALSE(out) << what;
            }
            // Deflate64 has no size to stop at; a changed PPMd parameter word
            // may name an unknown restoration method.
            expect_clean_end(out, e.method == 9 ? 64u << 20 : e.size, e.method == 98 && at < 2 && m.op != Op::Truncate,
                             what);
        }
    }
    // Noise as input, for every method.
    for (uint16_t method : {1, 2, 3, 4, 5, 6, 9, 98}) {
        for (uint16_t flags : {0, 2, 4, 6}) {
            for (uint32_t seed = 1; seed <= 8; ++seed) {
                ZipEntry e;
                e.method = method;
                e.flags = flags;
                e.size = 100000;
                expect_clean_end(decode(e, ombix::test::random_bytes(4000, seed)), 64u << 20, method == 98,
                                 "noise, method " + std::to_string(method));
            }
        }
    }
    // Both PPMd variants on noise and on nothing, with models so small that
    // noise fills them at once: restart and cut-off run many times over.
    struct PpmdCase {
        bool variant_i;
        unsigned order, restore;
        uint32_t memory;
    };
    const PpmdCase ppmd_cases[] = {
        {false, 2, 0, 1u << 20}, {false, 6, 0, 2048},  {false, 32, 0, 1u << 16}, {false, 64, 0, 1u << 20},
        {true, 2, 0, 2048},      {true, 6, 1, 2048},   {true, 16, 1, 1u << 16},  {true, 8, 0, 1u << 20},
    };
    for (const auto& c : ppmd_cases) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            auto noise = ombix::test::random_bytes(3000, seed);
            noise[0] = 0;  // the 7z coder's first byte
            for (size_t cut : {noise.size(), size_t{3}, size_t{0}}) {
                auto src = std::make_unique<io::MemorySource>(
                    std::vector<uint8_t>(noise.begin(), noise.begin() + static_cast<long>(cut)));
                auto dec = c.variant_i ? make_ppmd_i_reader(std::move(src), 200000, c.order, c.memory, c.restore)
                                       : make_ppmd_h_reader(std::move(src), 200000, c.order, c.memory);
                ASSERT_TRUE(dec);
                IoResult<std::vector<uint8_t>> out = std::vector<uint8_t>{};
                if (auto n = io::read_to_end(**dec, *out); !n) out = fail(n.error());
                std::string what = std::string(c.variant_i ? "variant I" : "variant H") + " order " +
                                   std::to_string(c.order) + " memory " + std::to_string(c.memory);
                expect_clean_end(out, 200000, false, what);
                if (cut < 5) {
                    EXPECT_FALSE(out) << what;
                }
            }
        }
    }
}

TEST(LegacyCodecs, PpmdParameters) {
    struct Case {
        uint16_t word;  // ZIP parameter word
        EngineError::Kind kind;
    };
    const Case cases[] = {
        {0x0000, EngineError::Kind::Corrupt},      // order 1
        {0x2005, EngineError::Kind::Unsupported},  // restoration method 2
        {0xF005, EngineError::Kind::Unsupported},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d = {static_cast<uint8_t>(c.word), static_cast<uint8_t>(c.word >> 8), 0, 0, 0, 0};
        auto dec = make_zip_ppmd_reader(std::make_unique<io::MemorySource>(d), 10);
        ASSERT_FALSE(dec) << c.word;
        EXPECT_EQ(dec.error().kind(), c.kind) << dec.error().text();
    }
    EXPECT_FALSE(make_ppmd_h_reader(std::make_unique<io::MemorySource>(std::vector<uint8_t>{}), 1, 65, 1u << 20));
    EXPECT_FALSE(make_ppmd_h_reader(std::make_unique<io::MemorySource>(std::vector<uint8_t>{}), 1, 6, 1000));
    // Nothing to decode needs no data at all.
    auto empty = make_zip_ppmd_reader(std::make_unique<io::MemorySource>(std::vector<uint8_t>{0x75, 0x00}), 0);
    ASSERT_TRUE(empty);
    std::vector<uint8_t> out;
    EXPECT_TRUE(io::read_to_end(**empty, out));
    EXPECT_TRUE(out.empty());
}

// The same samples through the ZIP reader, which checks sizes and CRCs; a
// changed byte in an entry's data fails the test naming the entry.
TEST(LegacyCodecs, ZipReaderTestsTheSamples) {
    const char* files[] = {
        "zip/commons-compress-SHRUNK.ZIP",
        "zip/commons-compress-imploding-4Kdict-2trees.zip",
        "zip/commons-compress-imploding-8Kdict-3trees.zip",
        "zip/commons-compress-lorem-ipsum-implode.zip",
        "zip/commons-compress-lorem-ipsum-deflate64.zip",
        "zip/test_read_format_zip_ppmd8_multi.zipx",
        "zip/synth/7zz-Deflate64.zip",
        "zip/synth/7zz-PPMd.zip",
    };
    ombix::test::TempDir dir;
    for (const char* f : files) {
        SCOPED_TRACE(f);
        OMBIX_NEED_FIXTURE(fixtures_dir() / f);
        auto run_test = [](const fs::path& p) -> Status {
            OMBIX_ASSIGN(auto reader, zip::open(p, CodePage::Cp437));
            CancelFlag cancel;
            Progress progress(cancel);
            return reader->test(ExtractOptions{}, progress);
        };
        auto ok = run_test(fixtures_dir() / f);
        EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());

        // Damage the middle of the largest entry with a legacy method.
        auto bytes = ombix::test::read_file(fixtures_dir() / f);
        auto entries = zip_entries(bytes);
        const ZipEntry* target = nullptr;
        for (const auto& e : entries)
            if ((e.method >= 1 && e.method <= 9 && e.method != 8) || e.method == 98)
                if (!target || e.packed.size() > target->packed.size()) target = &e;
        ASSERT_NE(target, nullptr);
        auto at = std::search(bytes.begin(), bytes.end(), target->packed.begin(), target->packed.end());
        ASSERT_NE(at, bytes.end());
        at[static_cast<long>(target->packed.size() / 2)] ^= 0x5A;
        fs::path bad = dir / "bad.zip";
        ombix::test::write_file(bad, bytes);
        auto r = run_test(bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(EngineError::Kind::Corrupt)) << r.error().text();
        EXPECT_NE(r.error().text().find(target->name), std::string::npos) << r.error().text();
    }
}
