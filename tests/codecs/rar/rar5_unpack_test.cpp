// The RAR 5 decoder on the public samples (every compressed file that is
// not encrypted, solid streams in archive order, data joined across
// volumes, checked against the headers' CRC-32) and on hostile input made
// by hand: truncated data, bad tables, filters past the window or the
// file, dictionaries over the limit. Each of those must be an error.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <bit>
#include <functional>
#include <random>
#include <map>

#include "engine/base/crc.hpp"
#include "engine/codecs/rar/unpack.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "engine/io/io.hpp"
#include "support/asan.hpp"
#include "support/test_util.hpp"

namespace ombix::rar5_unpack_test {
namespace {

namespace fs = std::filesystem;
using codec::rar::make_unpacker;
using codec::rar::Unpacker;
using codec::rar::Version;

fs::path rar5_dir() { return test::fixtures_dir() / "rar5"; }

// One compressed file of an archive: its header and its packed bytes,
// joined across volumes.
struct Packed {
    // For a file split across volumes these are the first part's fields, except the CRC and its
    // flag, which are taken from the last part.
    rar::FileHeader header;
    std::vector<uint8_t> data;
};

// The compressed, unencrypted files of an archive, in archive order.
std::vector<Packed> packed_files(const fs::path& first) {
    auto chain = std::make_shared<rar::VolumeChain>(first);
    auto walker = rar::Walker::open(chain);
    // A fatal assertion cannot be used in a function that returns a value, so failures are
    // recorded here and the caller gets an empty or shortened list.
    EXPECT_TRUE(walker) << first;
    std::vector<Packed> out;
    if (!walker) return out;
    // Each volume is read whole the first time one of its files is asked for, then kept, since
    // several headers may point into the same volume.
    std::map<uint32_t, std::vector<uint8_t>> volumes;
    auto bytes_of = [&](const rar::FileHeader& h) {
        auto& v = volumes[h.volume];
        if (v.empty()) v = test::read_file(*chain->get(h.volume));
        return std::vector<uint8_t>(v.begin() + static_cast<long>(h.data_offset),
                                    v.begin() + static_cast<long>(h.data_offset + h.packed));
    };
    // True only while the last entry of out still waits for its next part.
    bool continuing = false;
    for (;;) {
        auto h = (*walker)->next();
        EXPECT_TRUE(h) << first;
        // An error and the end of the archive both end the walk; the error has been recorded just
        // above.
        if (!h || !*h) break;
        const rar::FileHeader& fh = **h;
        if (continuing && fh.split_before) {
            auto more = bytes_of(fh);
            out.back().data.insert(out.back().data.end(), more.begin(), more.end());
            out.back().header.crc = fh.crc;  // the last part's header holds the whole file's CRC
            out.back().header.has_crc = fh.has_crc;
            continuing = fh.split_after;
            continue;
        }
        continuing = false;
        // An entry skipped here leaves continuing false, so its later parts come back to this test
        // and are not appended to some other file's data.
        if (fh.directory || fh.encrypted || fh.method == 0x30 || fh.redirection != rar::Redirection::None) continue;
        out.push_back({fh, bytes_of(fh)});
        continuing = fh.split_after;
    }
    return out;
}

// Reads until the unpacker returns 0 bytes. The chunk size sets how finely the output is handed
// out and must not change the result. On an error the bytes read so far are dropped, so a test
// sees either the whole output or the error.
IoResult<std::vector<uint8_t>> read_all(Unpacker& u, size_t chunk = 65536) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        auto n = u.read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) return all;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
}

struct Sample {
    const char* name;
    size_t files;  // compressed files expected
};

class Rar5Samples : public testing::TestWithParam<Sample> {};

// One unpacker serves a run of solid files, because each of them may refer to what the earlier
// ones left behind. Failures are fatal where a later solid file would otherwise decode from broken
// state.
TEST_P(Rar5Samples, EveryFileDecodesToItsCrc) {
    auto files = packed_files(rar5_dir() / GetParam().name);
    ASSERT_EQ(files.size(), GetParam().files);
    std::unique_ptr<Unpacker> u;
    // The small buffer makes the decoder stop and resume within a file, at places that the large
    // one passes in one go.
    for (size_t chunk : {size_t{65536}, size_t{1000}}) {
        // Without this the second pass could start on an unpacker still holding the first pass's
        // history.
        u.reset();
        for (const Packed& p : files) {
            const auto& h = p.header;
            SCOPED_TRACE(h.name);
            // A file that is not solid gets a new unpacker sized by its own dictionary; a solid
            // one keeps the unpacker already in use.
            if (!u || !h.solid) {
                auto made = make_unpacker(Version::Rar50, h.dictionary);
                ASSERT_TRUE(made) << made.error().text();
                u = std::move(*made);
            }
            io::SpanSource src(p.data);
            auto st = u->begin_file(src, h.size_unknown ? std::nullopt : std::optional(h.unpacked), h.solid);
            ASSERT_TRUE(st) << st.error().text();
            auto out = read_all(*u, chunk);
            ASSERT_TRUE(out) << out.error().text();
            EXPECT_EQ(out->size(), h.unpacked);
            // A file whose header has no CRC-32 is checked by its size alone.
            if (h.has_crc) {
                EXPECT_EQ(crc::crc32(0, *out), h.crc);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rar5Unpack, Rar5Samples,
    testing::Values(Sample{"test_read_format_rar5_compressed.rar", 1}, Sample{"test_read_format_rar5_solid.rar", 7},
                    Sample{"test_read_format_rar5_multiple_files.rar", 4},
                    Sample{"test_read_format_rar5_multiple_files_solid.rar", 4},
                    Sample{"test_read_format_rar5_arm.rar", 1}, Sample{"test_read_format_rar5_blake2.rar", 1},
                    Sample{"test_read_format_rar5_multiarchive-01.rar", 2},
                    Sample{"test_read_format_rar5_multiarchive_solid-01.rar", 9},
                    Sample{"test_read_format_rar5_win32.rar", 7}, Sample{"rarfile/rar5-crc.rar", 1},
                    Sample{"rarfile/rar5-blake.rar", 1}, Sample{"rarfile/rar5-solid.rar", 2}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores: "rarfile/rar5-crc.rar" becomes
        // "rar5_crc". The directory is dropped, so the stems in the list have to differ.
        std::string n = fs::path(info.param.name).stem().string();
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// Hand-built streams. Every table uses equal lengths, so a symbol's code
// is its number: level symbols 5 bits, main 9, distance 7, alignment 4,
// length slots 6.
class StreamWriter {
public:
    // The number of distance slots changes how many lengths tables() writes, so the writer and the
    // decoder must agree on the version.
    explicit StreamWriter(bool rar7 = false) : dist_slots_(rar7 ? 80 : 64) {}

    // Writes the low n bits of v, highest first: put(5, 3) adds 1, 0, 1. With n = 0 nothing is
    // written.
    void put(uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) bits_.push_back(((v >> i) & 1) != 0);
    }
    // Writes the 20 level lengths, then the lengths of the four codes as level symbols. The
    // defaults give valid codes. A level_len or main_len of 1 asks for 20 or 306 codes of one bit,
    // where only two exist, which is how the oversubscribed cases are made.
    void tables(uint8_t level_len = 5, uint8_t main_len = 9) {
        for (int i = 0; i < 20; ++i) put(level_len, 4);
        auto lengths = [&](unsigned n, unsigned len) {
            for (unsigned i = 0; i < n; ++i) put(len, 5);
        };
        // The decoder reads the lengths in this order: main, distance, alignment, length. Each
        // width has room for its symbols: 306 of 512, 64 or 80 of 128, 16 of 16 and 44 of 64.
        lengths(306, main_len);
        lengths(dist_slots_, 7);
        lengths(16, 4);
        lengths(44, 6);
    }
    void literal(uint8_t b) { put(b, 9); }
    // A match of length 2..9 at a distance of 1..4 or 5..8.
    void match(unsigned length, unsigned distance) {
        // Lengths 2 to 9 are the main symbols 262 to 269 and take no extra bits.
        put(262 + length - 2, 9);
        if (distance <= 4) {
            put(distance - 1, 7);
        } else {
            // Slots 4 and 5 cover two distances each, told apart by one extra bit: distance 6 is
            // slot 4 with bit 1, distance 7 is slot 5 with bit 0.
            put(4 + (distance - 5) / 2, 7);
            put((distance - 5) % 2, 1);
        }
    }
    // Any match: its length less the distance bonus must be 2..4097.
    void any_match(uint64_t length, uint64_t distance) {
        // The decoder lengthens far matches by one for each of these limits passed, so that much
        // is taken off first. All three tests look at the distance, and one of exactly 0x100 gets
        // no bonus.
        length -= (distance > 0x100) + (distance > 0x2000) + (distance > 0x40000);
        uint64_t v = length - 2;
        unsigned lbits = 0, lslot = static_cast<unsigned>(v);
        // Below 8 the value is its own slot. Above, the slot holds the magnitude and the two bits
        // after the leading one, and the rest follow as they are: v = 20 gives lbits 2, slot 13
        // and extra bits 00. The largest, v = 4095, gives slot 43, the last of the 44.
        if (v >= 8) {
            lbits = std::bit_width(v) - 3;
            lslot = 4 * (lbits + 1) + ((v >> lbits) & 3);
        }
        put(262 + lslot, 9);
        if (lbits) put(v & ((1u << lbits) - 1), lbits);
        uint64_t d = distance - 1;
        if (d < 4) {
            put(d, 7);
            return;
        }
        // From d = 4 on, a slot holds the magnitude and the bit after the leading one. Distance 11
        // gives d = 10, nbits 2, slot 6 and extra value 2.
        unsigned nbits = std::bit_width(d) - 2;
        put(2 * (nbits + 1) + ((d >> nbits) & 1), 7);
        uint64_t extra = d & ((uint64_t{1} << nbits) - 1);
        // Fewer than four extra bits are written plainly. From four on, the lowest four go through
        // the alignment code, whose codes here equal their numbers. Distance 101 gives d = 100,
        // slot 13 and five extra bits: a plain 0, then alignment symbol 4.
        if (nbits < 4) {
            put(extra, nbits);
            return;
        }
        if (nbits > 4) put(extra >> 4, nbits - 4);
        put(extra & 15, 4);
    }
    // Repeats the last match with both its length and its distance, so no further bits follow.
    void repeat_last() { put(257, 9); }
    // Queues a filter over length bytes, beginning start bytes after the current output position.
    // It must come before the data it covers. The channel count is written for type 0 only, less
    // one.
    void filter(uint32_t start, uint32_t length, unsigned type, unsigned channels = 1) {
        put(256, 9);
        for (uint32_t v : {start, length}) {
            // Each number starts with its byte count less one in two bits, then its bytes, lowest
            // first. Four bytes are used even for small values.
            put(3, 2);
            for (int i = 0; i < 4; ++i) put((v >> (8 * i)) & 0xFF, 8);
        }
        put(type, 3);
        if (type == 0) put(channels - 1, 5);
    }
    // Closes the bits so far into one block.
    void end_block(bool with_tables, bool last) {
        // Rounded up to whole bytes; the unused low bits of the last byte stay zero.
        std::vector<uint8_t> body((bits_.size() + 7) / 8);
        for (size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i]) body[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        // The number of bits used in the last byte, 1 to 8: 16 bits give 8, 17 give 1. A block
        // without bits counts as 8, so that the field below does not go negative.
        unsigned last_bits = bits_.empty() ? 8 : (bits_.size() - 1) % 8 + 1;
        auto size = static_cast<uint32_t>(body.size());
        // The middle field says that the size takes three bytes. A block of 13 bits with tables
        // that is also the last has a two-byte body and 5 bits in its last byte, so flags is 0xD4
        // and check is 0x5A ^ 0xD4 ^ 2 = 0x8C.
        uint8_t flags = static_cast<uint8_t>((last_bits - 1) | 2 << 3 | (last ? 0x40 : 0) | (with_tables ? 0x80 : 0));
        uint8_t check = static_cast<uint8_t>(0x5A ^ flags ^ size ^ size >> 8 ^ size >> 16);
        out_.insert(out_.end(), {flags, check, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                 static_cast<uint8_t>(size >> 16)});
        out_.insert(out_.end(), body.begin(), body.end());
        // The next block starts on a byte boundary with no bits left over from this one.
        bits_.clear();
    }
    // Holds closed blocks only; bits put since the last end_block are not in it.
    std::vector<uint8_t> bytes() const { return out_; }

private:
    unsigned dist_slots_;
    std::vector<bool> bits_;
    std::vector<uint8_t> out_;
};

// Decodes one file that is not solid with a fresh unpacker. An error from creating it, from
// starting the file or from reading comes back the same way, so callers need not know at which
// stage bad data is noticed.
IoResult<std::vector<uint8_t>> decode(const std::vector<uint8_t>& packed, std::optional<uint64_t> size,
                                      Version v = Version::Rar50, uint64_t dictionary = 1 << 20) {
    auto made = make_unpacker(v, dictionary);
    if (!made) return fail(made.error());
    io::SpanSource src(packed);
    if (auto st = (*made)->begin_file(src, size, false); !st) return fail(st.error());
    return read_all(**made);
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Rar5UnpackStreams, LiteralsMatchesAndRepeats) {
    for (bool rar7 : {false, true}) {
        StreamWriter w(rar7);
        w.tables();
        for (char c : std::string_view("abcd")) w.literal(static_cast<uint8_t>(c));
        w.match(4, 4);   // abcd
        w.match(3, 1);   // ddd
        // Takes both length 3 and distance 1 from the match before it.
        w.repeat_last(); // ddd
        w.end_block(true, true);
        auto out = decode(w.bytes(), std::nullopt, rar7 ? Version::Rar70 : Version::Rar50);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(*out, bytes_of("abcdabcddddddd")) << rar7;
    }
}

// RAR 7's distance slots 64 to 79 reach past 4 GiB: read in full (34
// extra bits) and refused here only because no such history exists.
TEST(Rar5UnpackStreams, Rar7WideDistanceSlots) {
    StreamWriter w(true);
    w.tables();
    w.literal('a');
    w.put(262, 9);      // length 2
    w.put(79, 7);       // the last slot: 38 extra bits
    // The 38 bits are 34 plain ones and a four-bit alignment symbol. All zero, they still mean a
    // distance of 3 * 2^38 + 1, the smallest this slot can give.
    w.put(0, 34);
    w.put(0, 4);
    w.end_block(true, true);
    auto out = decode(w.bytes(), std::nullopt, Version::Rar70);
    ASSERT_FALSE(out);
    // The text shows that the distance itself was refused, and not some misread of the wide slot.
    EXPECT_NE(out.error().text().find("before the start"), std::string::npos) << out.error().text();
}

TEST(Rar5UnpackStreams, KnownSizeTrimsAndShortDataIsAnError) {
    StreamWriter w;
    w.tables();
    for (char c : std::string_view("hello")) w.literal(static_cast<uint8_t>(c));
    w.end_block(true, true);
    // The output stops at the given size even though the block holds two more literals.
    auto cut = decode(w.bytes(), 3);
    ASSERT_TRUE(cut) << cut.error().text();
    EXPECT_EQ(*cut, bytes_of("hel"));
    auto more = decode(w.bytes(), 6);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().kind(), IoKind::InvalidData);
}

TEST(Rar5UnpackStreams, SolidFileKeepsWindowTablesAndDistances) {
    StreamWriter first;
    first.tables();
    for (char c : std::string_view("solid!")) first.literal(static_cast<uint8_t>(c));
    first.match(2, 6);  // "so"
    first.end_block(true, true);
    StreamWriter second;  // no tables: the first file's hold
    second.repeat_last(); // "so" again, from the cached distance
    second.literal('x');
    second.end_block(false, true);

    auto made = make_unpacker(Version::Rar50, 1 << 20);
    ASSERT_TRUE(made);
    auto a = first.bytes(), b = second.bytes();
    io::SpanSource sa(a), sb(b);
    ASSERT_TRUE((*made)->begin_file(sa, 8, false));
    auto out1 = read_all(**made);
    ASSERT_TRUE(out1) << out1.error().text();
    EXPECT_EQ(*out1, bytes_of("solid!so"));
    // The solid flag is what carries the window, the tables and the last match over from the first
    // file.
    ASSERT_TRUE((*made)->begin_file(sb, 3, true));
    auto out2 = read_all(**made);
    ASSERT_TRUE(out2) << out2.error().text();
    EXPECT_EQ(*out2, bytes_of("lix"));  // 6 back from the end of "solid!so": "li"

    // A third file larger than the window so far: the window grows and
    // keeps its history, here the first file's start.
    StreamWriter third;
    third.tables();
    // Eight and three bytes are out by now, so 11 back is the very first byte. After this match
    // the solid stream is 17 bytes long, which is where the count in at starts.
    third.any_match(6, 11);  // "solid!" from the very start
    uint64_t at = 17;
    while (at < 600000) {
        // The length is far above the distance, so the match copies its own output and repeats the
        // same six bytes.
        third.any_match(4000, 6);
        at += 4000;
    }
    // The loop leaves at = 600017: inside the 1 MiB dictionary, and past 0x40000, so the match
    // also carries the full length bonus of three.
    third.any_match(6, at);  // the start once more, from far away
    third.end_block(true, true);
    auto c = third.bytes();
    io::SpanSource sc(c);
    // The count in at includes the 11 bytes of the first two files, which are not part of this
    // file's size.
    ASSERT_TRUE((*made)->begin_file(sc, at + 6 - 11, true));
    auto out3 = read_all(**made);
    ASSERT_TRUE(out3) << out3.error().text();
    ASSERT_EQ(out3->size(), at + 6 - 11);
    EXPECT_EQ(std::string(out3->begin(), out3->begin() + 12), "solid!solid!");
    EXPECT_EQ(std::string(out3->end() - 6, out3->end()), "solid!");

    // Not solid, the same second file has no tables to use.
    io::SpanSource sb2(b);
    ASSERT_TRUE(make_unpacker(Version::Rar50, 1 << 20));
    auto fresh = make_unpacker(Version::Rar50, 1 << 20);
    // The missing tables must be reported when the file is started, before any read.
    EXPECT_FALSE((*fresh)->begin_file(sb2, 3, false));
}

TEST(Rar5UnpackStreams, DeltaFilterAppliesToItsBlock) {
    StreamWriter w;
    w.tables();
    w.literal('A');
    // The literals on both sides stay as they are, which shows where the filter begins and ends.
    w.filter(0, 4, 0, 2);  // two channels over the next four bytes
    for (uint8_t b : {0xFF, 0xFE, 0xFF, 0xFE}) w.literal(b);
    w.literal('Z');
    w.end_block(true, true);
    auto out = decode(w.bytes(), 6);
    ASSERT_TRUE(out) << out.error().text();
    // The block holds channel 0's bytes (positions 0 and 2), then channel
    // 1's (1 and 3); each channel is a running 0 - sum.
    EXPECT_EQ(*out, (std::vector<uint8_t>{'A', 1, 1, 3, 3, 'Z'}));
}

// A stream several times its window (128 KiB dictionary: a 256 KiB window
// when the size is unknown), so matches, filters and hand-outs cross the
// window's end, checked against the same data built directly.
TEST(Rar5UnpackStreams, LongStreamWrapsTheWindow) {
    std::mt19937 rng(5);
    StreamWriter w;
    w.tables();
    // The data as the window holds it, before filters. Matches copy from this form, so the
    // filtered output is worked out separately at the end and never fed back.
    std::vector<uint8_t> want;
    struct Delta {
        size_t start, length;
    };
    std::vector<Delta> deltas;
    size_t blocks = 0;
    size_t next_filter = 250000;  // the first one spans the window's end
    while (want.size() < 900000) {
        // No filter starts after 800000, and the longest is 69999 bytes, so each block is complete
        // before the stream ends at 900000 or more.
        if (want.size() >= next_filter && want.size() < 800000) {
            size_t len = 30000 + rng() % 40000;
            w.filter(0, static_cast<uint32_t>(len), 0, 1);
            deltas.push_back({want.size(), len});
            // The gap keeps filter blocks apart, since overlapping ones are refused.
            next_filter = want.size() + len + 50000;
        }
        if (rng() % 3 == 0 || want.size() < 16) {
            uint8_t b = static_cast<uint8_t>(rng() % 16 + 'a');
            w.literal(b);
            want.push_back(b);
        } else {
            // Never further back than the data written so far or the 128 KiB dictionary.
            uint64_t distance = 1 + rng() % std::min<size_t>(want.size(), 128 * 1024);
            uint64_t length = 4 + rng() % (rng() % 8 == 0 ? 4000 : 30);  // room for the bonus
            w.any_match(length, distance);
            // Copied byte by byte, so that a match longer than its distance picks up bytes it has
            // just written.
            for (uint64_t i = 0; i < length; ++i) want.push_back(want[want.size() - distance]);
        }
        // Closes a block about every 100000 output bytes. Tables go at the front of a block, so
        // they are written right after the previous one is closed, and the flag at closing time
        // has to follow the same even and odd count.
        if (want.size() / 100000 > blocks) {
            w.end_block(blocks % 2 == 0, false);  // odd blocks keep the tables
            if (++blocks % 2 == 0) w.tables();
        }
    }
    // The crossing of 900000 has just closed block 8, so this last block is number 9: empty,
    // without tables, and there only to carry the end flag.
    w.end_block(blocks % 2 == 0, true);
    // What the window held goes out through each Delta filter: a running
    // 0 - sum over its block.
    std::vector<uint8_t> out_want = want;
    for (const Delta& d : deltas) {
        uint8_t prev = 0;
        for (size_t i = 0; i < d.length; ++i)
            out_want[d.start + i] = prev = static_cast<uint8_t>(prev - want[d.start + i]);
    }
    ASSERT_GE(deltas.size(), 3u);
    auto packed = w.bytes();
    // A known size may lead to a different window from an unknown one, so both are tried, each
    // with reads far smaller than the window and with a buffer larger than the whole output.
    for (auto size : {std::optional<uint64_t>(), std::optional<uint64_t>(want.size())}) {
        for (size_t chunk : {size_t{777}, size_t{1} << 20}) {
            auto made = make_unpacker(Version::Rar50, 128 * 1024);
            ASSERT_TRUE(made);
            io::SpanSource src(packed);
            auto st = (*made)->begin_file(src, size, false);
            ASSERT_TRUE(st) << st.error().text();
            auto out = read_all(**made, chunk);
            ASSERT_TRUE(out) << out.error().text();
            ASSERT_EQ(out->size(), out_want.size());
            EXPECT_TRUE(*out == out_want) << "chunk " << chunk;
        }
    }
}

// Streams that must be refused, whole or at their first bad byte.
struct Hostile {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
    std::optional<uint64_t> size;
};

// A stream that is valid up to what more writes: one literal, so exactly one byte of history, then
// the bad part, in a single last block. Without tables the block's flag is cleared too.
std::vector<uint8_t> literals_then(const std::function<void(StreamWriter&)>& more, bool tables = true) {
    StreamWriter w;
    if (tables) w.tables();
    w.literal('a');
    more(w);
    w.end_block(tables, true);
    return w.bytes();
}

TEST(Rar5UnpackStreams, HostileDataIsAnError) {
    const std::vector<Hostile> cases = {
        {"oversubscribed level code",
         [] {
             StreamWriter w;
             w.tables(1);
             w.end_block(true, true);
             return w.bytes();
         },
         std::nullopt},
        {"oversubscribed main code",
         [] {
             StreamWriter w;
             w.tables(5, 1);
             w.end_block(true, true);
             return w.bytes();
         },
         std::nullopt},
        {"no tables at the start", [] { return literals_then([](StreamWriter&) {}, false); }, std::nullopt},
        {"distance before the data", [] { return literals_then([](StreamWriter& w) { w.match(3, 2); }); },
         std::nullopt},
        {"cached distance never set", [] { return literals_then([](StreamWriter& w) { w.put(258, 9);
                                                       w.put(0, 6); }); },
         std::nullopt},
        {"filter past the file", [] { return literals_then([](StreamWriter& w) { w.filter(0, 100, 1); }); }, 10},
        {"filter past the window",
         [] { return literals_then([](StreamWriter& w) { w.filter(0, 300000, 1); }); }, std::nullopt},
        {"filter block over 4 MiB",
         [] { return literals_then([](StreamWriter& w) { w.filter(0, 0x400001, 1); }); }, std::nullopt},
        {"filter past the end of the data",
         [] { return literals_then([](StreamWriter& w) { w.filter(0, 16, 3); }); }, std::nullopt},
        {"overlapping filters",
         [] {
             return literals_then([](StreamWriter& w) {
                 w.filter(0, 16, 1);
                 // Both starts count from the same output position, as nothing is written in
                 // between, so the blocks are 0 to 15 and 8 to 23.
                 w.filter(8, 16, 1);
             });
         },
         std::nullopt},
        {"bad block checksum",
         [] {
             auto b = literals_then([](StreamWriter&) {});
             // Byte 1 of a block is its check byte; the data stays intact.
             b[1] ^= 1;
             return b;
         },
         std::nullopt},
        {"block longer than the data",
         [] {
             auto b = literals_then([](StreamWriter&) {});
             b[3] = 0x40;  // block size 16 KiB more than there is
             b[1] ^= 0x40;
             return b;
         },
         std::nullopt},
        {"no data at all", [] { return std::vector<uint8_t>{}; }, 5},
        {"no data at all, size unknown", [] { return std::vector<uint8_t>{}; }, std::nullopt},
    };
    for (const auto& c : cases) {
        // The small dictionary matters: its 256 KiB window is what the filter of 300000 bytes
        // exceeds.
        auto out = decode(c.make(), c.size, Version::Rar50, 128 * 1024);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().kind(), IoKind::InvalidData) << c.what << ": " << out.error().text();
    }
}

TEST(Rar5UnpackStreams, UnknownFilterTypeIsUnsupported) {
    // No data follows the filter, which for a known type would be invalid data, so the type has to
    // be refused before the missing bytes are noticed.
    auto out = decode(literals_then([](StreamWriter& w) { w.filter(0, 16, 5); }), std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), IoKind::Unsupported) << out.error().text();
}

TEST(Rar5UnpackStreams, TruncatedSampleDataIsAnErrorAtEveryCut) {
    auto files = packed_files(rar5_dir() / "test_read_format_rar5_arm.rar");
    ASSERT_EQ(files.size(), 1u);
    const Packed& p = files[0];
    // Starts with no data at all and stays below the full length, so each part lacks at least its
    // last byte.
    for (size_t cut = 0; cut < p.data.size(); cut += 97) {
        std::vector<uint8_t> part(p.data.begin(), p.data.begin() + static_cast<long>(cut));
        for (auto size : {std::optional<uint64_t>(p.header.unpacked), std::optional<uint64_t>()}) {
            auto out = decode(part, size, Version::Rar50, p.header.dictionary);
            ASSERT_FALSE(out) << cut;
            EXPECT_EQ(out.error().kind(), IoKind::InvalidData) << cut;
        }
    }
}

TEST(Rar5UnpackStreams, DamagedSampleDataNeverCrashes) {
    auto files = packed_files(rar5_dir() / "test_read_format_rar5_arm.rar");
    ASSERT_EQ(files.size(), 1u);
    const Packed& p = files[0];
    for (size_t at = 0; at < p.data.size(); at += 61) {
        auto bad = p.data;
        // The mask runs from 1 to 255 and is never zero, so the byte really changes.
        bad[at] ^= static_cast<uint8_t>(1 + at % 255);
        auto out = decode(bad, p.header.unpacked, Version::Rar50, p.header.dictionary);
        // Damage may still decode to something, as the CRC is not compared here. What must hold is
        // that a success delivers exactly the promised size.
        if (out) {
            EXPECT_EQ(out->size(), p.header.unpacked) << at;
        }
    }
}

TEST(Rar5UnpackStreams, DictionaryLimits) {
    struct Case {
        Version v;
        uint64_t dictionary;
        bool ok;
    };
    for (auto c : {Case{Version::Rar50, uint64_t{4} << 30, true}, Case{Version::Rar50, uint64_t{8} << 30, false},
                   Case{Version::Rar70, uint64_t{64} << 30, true}, Case{Version::Rar70, uint64_t{128} << 30, false}}) {
        // Creating an unpacker checks the dictionary limit but does not yet take the memory, so
        // the 64 GiB case can pass on an ordinary machine.
        auto made = make_unpacker(c.v, c.dictionary);
        EXPECT_EQ(made.has_value(), c.ok) << c.dictionary;
        if (!made) {
            EXPECT_NE(made.error().text().find(c.v == Version::Rar50 ? "8 GiB" : "128 GiB"), std::string::npos);
        }
    }
}

#if !defined(OMBIX_TEST_ASAN)
// Left out under AddressSanitizer, which reserves far more address space than the limit set here.
TEST(Rar5UnpackStreams, WindowThatCannotBeHadNamesItsSize) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit low = old;
    // Only the soft limit is lowered, so it can be raised again without special rights.
    low.rlim_cur = rlim_t{8} << 30;  // far below a 64 GiB window
    if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < low.rlim_cur) GTEST_SKIP();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
    auto made = make_unpacker(Version::Rar70, uint64_t{64} << 30);
    ASSERT_TRUE(made);
    auto packed = literals_then([](StreamWriter&) {});
    io::SpanSource src(packed);
    auto st = (*made)->begin_file(src, std::nullopt, false);
    // Put back before st is checked, so that a failure there does not leave later tests under the
    // low limit.
    setrlimit(RLIMIT_AS, &old);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), IoKind::OutOfMemory);
    EXPECT_NE(st.error().text().find("64 GiB"), std::string::npos) << st.error().text();
}
#endif

}  // namespace
}  // namespace ombix::rar5_unpack_test
