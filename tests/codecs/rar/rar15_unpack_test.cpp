// The RAR 1.5 and 2.0 decoders and RAR 2.0's cipher on the public samples
// (found with the header walker, checked against the CRCs their headers
// carry), and on hostile input: cut, garbage and crafted tables.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "engine/base/crc.hpp"
#include "engine/codecs/rar/crypt20.hpp"
#include "engine/codecs/rar/unpack.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using codec::rar::Unpacker;
using codec::rar::Version;

std::vector<uint8_t> file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

Version version_of(uint8_t unpack_version) {
    return unpack_version <= 15 ? Version::Rar15 : Version::Rar20;
}

// Reads the whole current file in small pieces (so output crosses the
// decoder's chunks); an error ends it.
IoResult<std::vector<uint8_t>> drain(Unpacker& u, size_t piece = 1000) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(piece);
    for (;;) {
        auto n = u.read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        if (out.size() > (64u << 20)) return std::unexpected(IoError::other("runaway output"));
    }
}

struct Decoded {
    std::string name;
    uint32_t crc = 0;
    uint32_t want_crc = 0;
    uint64_t size = 0;
};

// Walks the archive and decodes every compressed file in order, one
// Unpacker for the whole archive (solid files go on from the one before);
// encrypted files are first deciphered with `password`.
std::vector<Decoded> decode_archive(const fs::path& path, std::string_view password = {}) {
    std::vector<Decoded> done;
    auto walker = rar::Walker::open(std::make_shared<rar::VolumeChain>(path));
    EXPECT_TRUE(walker.has_value());
    if (!walker) return done;
    std::vector<uint8_t> bytes = file_bytes(path);
    std::unique_ptr<Unpacker> u;
    for (;;) {
        auto h = (*walker)->next();
        EXPECT_TRUE(h.has_value());
        if (!h || !*h) break;
        const rar::FileHeader& f = **h;
        if (f.directory) continue;
        EXPECT_LE(f.data_offset + f.packed, bytes.size());
        std::span<const uint8_t> packed(bytes.data() + f.data_offset, f.packed);
        Decoded d{f.name, 0, f.crc, f.unpacked};
        std::vector<uint8_t> out;
        io::SpanSource raw(packed);
        ByteSourcePtr plain;
        ByteSource* src = &raw;
        if (f.encrypted) {
            plain = codec::rar::open_rar20_decrypt(raw, password);
            src = plain.get();
        }
        if (f.method == 0x30) {
            auto all = io::read_to_end(*src, out);
            EXPECT_TRUE(all.has_value());
            out.resize(std::min<size_t>(out.size(), f.unpacked));
        } else {
            if (!u) {
                auto made = codec::rar::make_unpacker(version_of(f.unpack_version), f.dictionary);
                EXPECT_TRUE(made.has_value());
                if (!made) return done;
                u = std::move(*made);
            }
            EXPECT_TRUE(u->begin_file(*src, f.unpacked, f.solid).has_value());
            auto r = drain(*u);
            EXPECT_TRUE(r.has_value()) << f.name << ": " << (r ? "" : r.error().text());
            if (r) out = std::move(*r);
            // The same data cut anywhere is an error, never other bytes.
            for (size_t cut = 0; !f.encrypted && !f.solid && cut < packed.size(); ++cut) {
                auto fresh = codec::rar::make_unpacker(version_of(f.unpack_version), f.dictionary);
                io::SpanSource part(packed.first(cut));
                EXPECT_TRUE((*fresh)->begin_file(part, f.unpacked, false).has_value());
                EXPECT_FALSE(drain(**fresh).has_value()) << f.name << " cut at " << cut;
            }
        }
        EXPECT_EQ(out.size(), f.unpacked) << f.name;
        d.crc = crc::crc32(0, out);
        done.push_back(d);
    }
    return done;
}

struct SampleCase {
    const char* file;
    const char* password;
    std::vector<std::pair<std::string, uint32_t>> files;  // name, CRC-32 (LISTING.txt)
};

class RarOldSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(RarOldSamples, DecodeToTheirCrc) {
    const SampleCase& c = GetParam();
    fs::path p = test::fixtures_dir() / "rar4/rarfile" / c.file;
    if (!fs::exists(p)) GTEST_SKIP() << "no sample " << p;
    auto got = decode_archive(p, c.password);
    ASSERT_EQ(got.size(), c.files.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, c.files[i].first);
        EXPECT_EQ(got[i].want_crc, c.files[i].second) << got[i].name;
        EXPECT_EQ(got[i].crc, c.files[i].second) << got[i].name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RarOldSamples,
    ::testing::Values(SampleCase{"rar2-unix-owner.rar", "", {{"file.txt", 0x7E3265A8}}},
                      SampleCase{"rar202-comment-nopsw.rar", "", {{"FILE1.TXT", 0x7A197DBA}, {"FILE2.TXT", 0x785FC3E3}}},
                      SampleCase{"rar202-comment-psw.rar",
                                 "password",
                                 {{"FILE1.TXT", 0x7A197DBA}, {"FILE2.TXT", 0x785FC3E3}}},
                      SampleCase{"rar15-comment.rar", "", {{"FILE1.TXT", 0xE27F07A9}, {"FILE2.TXT", 0x3C4306F7}}}));


// Writes bits most significant first, as the RAR 1.5 and 2.0 decoders read.
class BitWriter {
public:
    void put(uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            acc_ = static_cast<uint8_t>(acc_ << 1 | ((value >> i) & 1));
            if (++count_ == 8) {
                bytes.push_back(acc_);
                count_ = 0;
            }
        }
    }
    std::vector<uint8_t> finish() {
        if (count_) put(0, 8 - count_);
        return bytes;
    }
    std::vector<uint8_t> bytes;

private:
    uint8_t acc_ = 0;
    unsigned count_ = 0;
};

// A RAR 2.0 encoder for tests: fixed-length codes (every symbol of a table
// the same length, so a symbol's code is its number), sent as changes to
// the previous lengths through a code-length code of 4-bit codes.
class Rar20Writer {
public:
    static constexpr unsigned kMain = 9, kDist = 6, kRep = 5, kAudio = 9;

    // An LZ table header; `keep` sends the lengths as changes.
    void lz_tables(bool keep = true) {
        std::vector<uint8_t> lens(298, kMain);
        lens.resize(298 + 48, kDist);
        lens.resize(298 + 48 + 28, kRep);
        tables(0x0000, lens, keep);
    }
    void audio_tables(unsigned channels, bool keep = true) {
        tables(0x8000 | (channels - 1) << 12, std::vector<uint8_t>(257 * channels, kAudio), keep);
    }
    void literal(uint8_t b) { w.put(b, kMain); }
    void new_tables_marker() { w.put(269, kMain); }
    void audio_delta(uint8_t d) { w.put(d, kAudio); }
    void audio_marker() { w.put(256, kAudio); }
    // A match by its length and distance (length at least 3, more where
    // the distance adds to it).
    void match(uint32_t length, uint32_t distance) {
        if (distance >= 0x2000) --length;
        if (distance >= 0x40000) --length;
        length -= 3;
        unsigned s = slot(kLenBase, length);
        w.put(270 + s, kMain);
        w.put(length - kLenBase[s], kLenBits[s]);
        uint32_t d = distance - 1;
        unsigned ds = 0;
        while (ds + 1 < dist_base_.size() && dist_base_[ds + 1] <= d) ++ds;
        w.put(ds, kDist);
        w.put(d - dist_base_[ds], dist_bits_[ds]);
    }
    // Length 2 at distance 1 to 256.
    void short_match(uint32_t distance) {
        static constexpr uint32_t base[] = {0, 4, 8, 16, 32, 64, 128, 192, 256};
        static constexpr unsigned bits[] = {2, 2, 3, 4, 5, 6, 6, 6};
        uint32_t d = distance - 1;
        unsigned s = 0;
        while (base[s + 1] <= d) ++s;
        w.put(261 + s, kMain);
        w.put(d - base[s], bits[s]);
    }
    void repeat_last() { w.put(256, kMain); }
    // The n-th last distance (0 to 3) with a length of 2 or more (plus what
    // the distance adds).
    void repeat_old(unsigned n, uint32_t length) {
        w.put(257 + n, kMain);
        length -= 2;
        unsigned s = slot(kLenBase, length);
        w.put(s, kRep);
        w.put(length - kLenBase[s], kLenBits[s]);
    }

    // The current file's bytes; the next file's bits start afresh while the
    // lengths carry on, as in a solid stream.
    std::vector<uint8_t> next_file() {
        std::vector<uint8_t> out = w.finish();
        w = BitWriter();
        return out;
    }

    BitWriter w;

    Rar20Writer() {
        uint32_t b = 0;
        for (unsigned i = 0; i < 48; ++i) {
            dist_bits_[i] = i < 4 ? 0 : std::min(16u, i / 2 - 1);
            dist_base_[i] = b;
            b += 1u << dist_bits_[i];
        }
    }

private:
    static constexpr uint32_t kLenBase[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                            24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
    static constexpr unsigned kLenBits[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                            2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
    static unsigned slot(const uint32_t* base, uint32_t v) {
        unsigned s = 0;
        while (s + 1 < 28 && base[s + 1] <= v) ++s;
        return s;
    }
    void tables(uint32_t head, const std::vector<uint8_t>& lens, bool keep) {
        w.put((head | (keep ? 0x4000 : 0)) >> 14, 2);
        if (head & 0x8000) w.put((head >> 12) & 3, 2);
        // The code-length code: symbols 0 to 15, four bits each.
        for (unsigned i = 0; i < 19; ++i) w.put(i < 16 ? 4 : 0, 4);
        if (!keep) old_.assign(old_.size(), 0);
        for (size_t i = 0; i < lens.size(); ++i) {
            w.put((lens[i] - old_[i]) & 15, 4);
            old_[i] = lens[i];
        }
    }
    std::vector<uint8_t> old_ = std::vector<uint8_t>(257 * 4, 0);
    std::array<uint32_t, 48> dist_base_{};
    std::array<unsigned, 48> dist_bits_{};
};

// Decodes `packed` as one file of `size` bytes.
IoResult<std::vector<uint8_t>> unpack_one(Version v, std::span<const uint8_t> packed, uint64_t size,
                                          size_t piece = 1000) {
    auto u = codec::rar::make_unpacker(v, 0);
    if (!u) return std::unexpected(u.error());
    io::SpanSource src(packed);
    if (auto st = (*u)->begin_file(src, size, false); !st) return std::unexpected(st.error());
    return drain(**u, piece);
}

TEST(Rar20Coding, EveryKindOfMatch) {
    Rar20Writer e;
    std::vector<uint8_t> want;
    e.lz_tables(false);
    for (uint8_t b : std::string_view("abcdefgh")) {
        e.literal(b);
        want.push_back(b);
    }
    auto again = [&](uint32_t length, uint32_t distance) {
        for (uint32_t i = 0; i < length; ++i) want.push_back(want[want.size() - distance]);
    };
    e.match(5, 8);          // "abcde"
    again(5, 8);
    e.short_match(3);       // "cd"
    again(2, 3);
    e.repeat_last();        // length 2 at 3 again
    again(2, 3);
    e.repeat_old(1, 4);     // the distance before the last: 3 (the repeat pushed it), then 8
    again(4, 3);
    e.repeat_old(3, 6);     // four back: 8
    again(6, 8);
    e.match(40, 1);         // an overlapping run
    again(40, 1);
    auto got = unpack_one(Version::Rar20, e.w.finish(), want.size(), 7);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, want);
}

// A file whose size the header does not give ends with its packed data.
TEST(Rar20Coding, UnknownSizeEndsWithTheData) {
    Rar20Writer e;
    e.lz_tables(false);
    std::vector<uint8_t> want;
    for (int i = 0; i < 100; ++i) {
        e.literal(static_cast<uint8_t>(i));
        want.push_back(static_cast<uint8_t>(i));
    }
    e.match(20, 50);
    for (int i = 0; i < 20; ++i) want.push_back(want[want.size() - 50]);
    auto packed = e.w.finish();
    auto u = codec::rar::make_unpacker(Version::Rar20, 0);
    ASSERT_TRUE(u.has_value());
    io::SpanSource src(packed);
    ASSERT_TRUE((*u)->begin_file(src, std::nullopt, false).has_value());
    auto got = drain(**u, 33);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, want);
}

// Far matches add to their length; the window wraps past 1 MiB.
TEST(Rar20Coding, FarMatchesAcrossTheWindowEnd) {
    Rar20Writer e;
    std::vector<uint8_t> want;
    e.lz_tables(false);
    std::mt19937 rng(7);
    while (want.size() < (1u << 20) + 300000) {
        if (want.size() > 0x50000 && rng() % 64 == 0) {
            uint32_t distance = want.size() > (1u << 20) ? (1u << 20) - rng() % 5 : 0x40000 + rng() % 0x10000;
            uint32_t length = 5 + rng() % 200;
            e.match(length, distance);
            for (uint32_t i = 0; i < length; ++i) want.push_back(want[want.size() - distance]);
        } else {
            uint8_t b = static_cast<uint8_t>(rng());
            e.literal(b);
            want.push_back(b);
        }
    }
    auto got = unpack_one(Version::Rar20, e.w.finish(), want.size(), 65536);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(*got == want);
}

// The multimedia mode: with fresh predictors (their weights change only
// after 32 bytes of a channel) a byte is the channel's last byte less the
// coded delta. Channels interleave; a marker switches back to LZ.
TEST(Rar20Coding, AudioChannelsThenLz) {
    Rar20Writer e;
    std::vector<uint8_t> want;
    e.audio_tables(3, false);
    std::array<uint8_t, 3> last{};
    for (unsigned i = 0; i < 60; ++i) {
        uint8_t b = static_cast<uint8_t>(i * 37 + (i % 3) * 100);
        e.audio_delta(static_cast<uint8_t>(last[i % 3] - b));
        last[i % 3] = b;
        want.push_back(b);
    }
    e.audio_marker();
    e.lz_tables();
    e.literal('z');
    want.push_back('z');
    e.match(4, 3);
    for (int i = 0; i < 4; ++i) want.push_back(want[want.size() - 3]);
    auto got = unpack_one(Version::Rar20, e.w.finish(), want.size());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, want);
}

// A solid stream: the second file matches into the first, and the first
// file's data ends with the tables the second one uses.
TEST(Rar20Coding, SolidFilesShareWindowAndTables) {
    Rar20Writer e;
    e.lz_tables(false);
    std::string first = "solid data, solid data";
    for (char c : first) e.literal(static_cast<uint8_t>(c));
    e.new_tables_marker();
    e.audio_tables(1);
    std::vector<uint8_t> p1 = e.next_file();
    // The second file starts in the audio mode the first one's end set.
    e.audio_delta(static_cast<uint8_t>(0 - 'A'));
    e.audio_marker();
    e.lz_tables();
    e.match(10, 23);  // "solid data" of the first file
    std::vector<uint8_t> p2 = e.next_file();

    auto u = codec::rar::make_unpacker(Version::Rar20, 0);
    ASSERT_TRUE(u.has_value());
    io::SpanSource s1(p1), s2(p2);
    ASSERT_TRUE((*u)->begin_file(s1, first.size(), false).has_value());
    auto r1 = drain(**u);
    ASSERT_TRUE(r1.has_value()) << r1.error().text();
    EXPECT_EQ(std::string(r1->begin(), r1->end()), first);
    ASSERT_TRUE((*u)->begin_file(s2, 11, true).has_value());
    auto r2 = drain(**u);
    ASSERT_TRUE(r2.has_value()) << r2.error().text();
    EXPECT_EQ(std::string(r2->begin(), r2->end()), "Asolid data");

    // Not solid: the same second file has neither tables nor window.
    io::SpanSource s3(p2);
    ASSERT_TRUE((*u)->begin_file(s3, 11, false).has_value());
    EXPECT_FALSE(drain(**u).has_value());
}


// Sends one table whose lengths are given as they are (not as changes),
// `level` being the code-length code's 19 lengths.
std::vector<uint8_t> raw_table(const std::array<uint8_t, 19>& level, const std::vector<unsigned>& symbols) {
    BitWriter w;
    w.put(0, 2);
    for (uint8_t l : level) w.put(l, 4);
    for (unsigned s : symbols) w.put(s, 4);  // a code of 4-bit symbols 0..15
    return w.finish();
}

TEST(Rar20Hostile, BadTablesAndMatchesAreDamage) {
    std::array<uint8_t, 19> four{};
    for (unsigned i = 0; i < 16; ++i) four[i] = 4;
    std::array<uint8_t, 19> ones{};
    ones.fill(1);  // nineteen 1-bit codes
    // All of the main table 1 bit long: far more codes than there is room.
    std::vector<unsigned> all_one(298 + 48 + 28, 1);
    // Symbol 16 (repeat the previous length) first: four[16] is 0, so use
    // a code where 16 has 4 bits too.
    std::array<uint8_t, 19> with_repeat = four;
    with_repeat[15] = 0;
    with_repeat[16] = 4;
    struct Case {
        const char* what;
        std::vector<uint8_t> packed;
        const char* text;
    } cases[] = {
        {"oversubscribed code-length code", raw_table(ones, {}), "Huffman table"},
        {"oversubscribed main table", raw_table(four, all_one), "Huffman table"},
        {"repeat before any length", raw_table(with_repeat, {15}), "Huffman table"},
        {"tables cut short", raw_table(four, {9, 9, 9}), "ends early"},
        {"no input at all", {}, "ends early"},
    };
    for (const Case& c : cases) {
        auto got = unpack_one(Version::Rar20, c.packed, 100);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error().kind(), IoKind::InvalidData) << c.what;
        EXPECT_NE(got.error().text().find(c.text), std::string::npos) << c.what << ": " << got.error().text();
    }

    // A match reaching before the first byte, and one at distance 0 of the
    // old-distance cache, which nothing has filled yet.
    for (int which = 0; which < 2; ++which) {
        Rar20Writer e;
        e.lz_tables(false);
        e.literal('x');
        if (which == 0) e.match(3, 2);
        else e.repeat_old(0, 2);
        auto got = unpack_one(Version::Rar20, e.w.finish(), 10);
        ASSERT_FALSE(got.has_value()) << which;
        EXPECT_NE(got.error().text().find("before the start"), std::string::npos) << got.error().text();
    }
}

// The bytes made before damage are read first; the error follows and
// stays: the decoder takes no further file.
TEST(Rar20Hostile, ErrorAfterTheGoodBytesAndThenStays) {
    Rar20Writer e;
    e.lz_tables(false);
    for (int i = 0; i < 50; ++i) e.literal('g');
    e.match(3, 1000);
    auto packed = e.w.finish();
    auto u = codec::rar::make_unpacker(Version::Rar20, 0);
    ASSERT_TRUE(u.has_value());
    io::SpanSource src(packed);
    ASSERT_TRUE((*u)->begin_file(src, 60, false).has_value());
    std::vector<uint8_t> buf(100);
    auto n = (*u)->read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 50u);
    EXPECT_FALSE((*u)->read(buf).has_value());
    EXPECT_FALSE((*u)->read(buf).has_value());
    io::SpanSource again(packed);
    EXPECT_FALSE((*u)->begin_file(again, 60, false).has_value());
}

TEST(Rar20Hostile, SolidFileBeforeTheLastOneEnded) {
    // Larger than one decoding step, which makes half a window.
    constexpr uint32_t kSize = 1 + 3000 * 200;
    Rar20Writer e;
    e.lz_tables(false);
    e.literal('s');
    for (int i = 0; i < 3000; ++i) e.match(200, 1);
    auto packed = e.w.finish();
    auto u = codec::rar::make_unpacker(Version::Rar20, 0);
    ASSERT_TRUE(u.has_value());
    io::SpanSource a(packed), b(packed);
    ASSERT_TRUE((*u)->begin_file(a, kSize, false).has_value());
    std::vector<uint8_t> buf(5);
    ASSERT_TRUE((*u)->read(buf).has_value());
    auto st = (*u)->begin_file(b, kSize, true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), IoKind::InvalidInput);
}

// Cut data and garbage, for both versions, with a known and an unknown
// size: each read ends, in an error or in exactly the size, and a solid
// file after a garbage one is refused or decoded, never more.
TEST(RarOldHostile, CutAndGarbageInputEnds) {
    Rar20Writer e;
    e.lz_tables(false);
    std::mt19937 rng(11);
    std::vector<uint8_t> want;
    for (int i = 0; i < 3000; ++i) {
        if (i > 10 && rng() % 4 == 0) {
            e.match(3 + rng() % 30, 1 + rng() % static_cast<uint32_t>(want.size()));
            continue;  // the content does not matter here
        }
        e.literal(static_cast<uint8_t>(rng()));
        want.push_back(0);
    }
    std::vector<uint8_t> full = e.w.finish();
    for (size_t cut : {size_t{0}, size_t{1}, size_t{30}, size_t{300}, full.size() / 2, full.size() - 1}) {
        std::span<const uint8_t> part(full.data(), cut);
        auto got = unpack_one(Version::Rar20, part, 1u << 20);
        EXPECT_FALSE(got.has_value()) << "cut at " << cut;
    }

    for (Version v : {Version::Rar15, Version::Rar20}) {
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> junk(rng() % 3000);
            for (auto& b : junk) b = static_cast<uint8_t>(rng());
            if (round % 3 == 0 && junk.size() > 2) junk[0] = static_cast<uint8_t>(junk[0] & 0x3F);  // LZ tables
            const std::optional<uint64_t> size =
                round % 5 == 4 ? std::nullopt : std::optional<uint64_t>(rng() % 200000);
            auto u = codec::rar::make_unpacker(v, 0);
            ASSERT_TRUE(u.has_value());
            for (bool solid : {false, true}) {
                io::SpanSource src(junk);
                if (!(*u)->begin_file(src, size, solid)) break;
                auto got = drain(**u, 4096);
                if (!got) break;
                if (size) {
                    EXPECT_EQ(got->size(), *size);
                } else {
                    EXPECT_LE(got->size(), uint64_t{junk.size()} * 300);
                }
            }
        }
    }
}

TEST(Rar20CipherTest, RoundTripsInAnyReadSizes) {
    std::vector<uint8_t> plain(16 * 1000);
    std::mt19937 rng(3);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    for (std::string_view pw : {"p", "password", "a rather longer password of thirty-three", ""}) {
        std::vector<uint8_t> sealed = plain;
        codec::rar::Rar20Cipher(pw).encrypt(sealed);
        EXPECT_NE(sealed, plain);
        io::SpanSource src(sealed);
        auto dec = codec::rar::open_rar20_decrypt(src, pw);
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf;
        for (size_t step = 1;; step = step % 97 + 13) {
            buf.resize(step);
            auto n = dec->read(buf);
            ASSERT_TRUE(n.has_value());
            if (*n == 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        }
        EXPECT_EQ(out, plain) << pw;
        // Another password gives other bytes.
        std::vector<uint8_t> wrong = sealed;
        codec::rar::Rar20Cipher(std::string(pw) + "x").decrypt(wrong);
        EXPECT_NE(wrong, plain);
    }
}

TEST(Rar20CipherTest, CutBlockAndWrongPassword) {
    std::vector<uint8_t> data(40, 7);  // two blocks and 8 bytes over
    io::SpanSource src(data);
    auto dec = codec::rar::open_rar20_decrypt(src, "password");
    std::vector<uint8_t> out;
    auto all = io::read_to_end(*dec, out);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(out.size(), 32u);

    // The encrypted sample with a wrong password: damage or a wrong CRC.
    fs::path p = test::fixtures_dir() / "rar4/rarfile/rar202-comment-psw.rar";
    if (!fs::exists(p)) GTEST_SKIP() << "no sample " << p;
    auto walker = rar::Walker::open(std::make_shared<rar::VolumeChain>(p));
    ASSERT_TRUE(walker.has_value());
    auto h = (*walker)->next();
    ASSERT_TRUE(h && *h);
    std::vector<uint8_t> bytes = file_bytes(p);
    io::SpanSource raw(std::span<const uint8_t>(bytes.data() + (*h)->data_offset, (*h)->packed));
    auto plain = codec::rar::open_rar20_decrypt(raw, "passwort");
    auto u = codec::rar::make_unpacker(Version::Rar20, 0);
    ASSERT_TRUE(u.has_value());
    ASSERT_TRUE((*u)->begin_file(*plain, (*h)->unpacked, false).has_value());
    auto got = drain(**u);
    if (got) {
        EXPECT_NE(crc::crc32(0, *got), (*h)->crc);
    }
}

}  // namespace
}  // namespace ombix
