// The xz, LZMA-alone and lzip containers on our decoder against xz, lzip
// and liblzma: every preset, dictionary, lc/lp/pb set, check kind and
// filter chain decodes to the same bytes as liblzma gives, whether the
// blocks stream or are decoded on worker threads; damaged, cut and
// unsupported streams fail with the texts of the format, never a crash.
#include <lzma.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/base/crc.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/xz.hpp"
#include "support/codec_util.hpp"

namespace ombix::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Text with repeats, a stretch of random bytes (stored LZMA2 chunks), a
// piece of a real program (for the branch filters) and a long run.
Bytes xz_sample(size_t n, unsigned seed) {
    Bytes out = text_bytes(n / 2, seed);
    Bytes noise = random_bytes(n / 5, seed + 1);
    out.insert(out.end(), noise.begin(), noise.end());
    Bytes prog = read_file("/bin/ls");
    prog.resize(std::min(prog.size(), n / 5));
    out.insert(out.end(), prog.begin(), prog.end());
    out.resize(n, 'z');
    return out;
}

// liblzma's decoding of an xz or LZMA-alone stream (concatenated xz too).
Bytes liblzma_decode(const Bytes& packed) {
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_auto_decoder(&s, UINT64_MAX, LZMA_CONCATENATED), LZMA_OK);
    Bytes out(1 << 20), all;
    s.next_in = packed.data();
    s.avail_in = packed.size();
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK) {
        s.next_out = out.data();
        s.avail_out = out.size();
        rc = lzma_code(&s, LZMA_FINISH);
        all.insert(all.end(), out.begin(), out.end() - static_cast<ptrdiff_t>(s.avail_out));
    }
    lzma_end(&s);
    EXPECT_EQ(rc, LZMA_STREAM_END);
    return all;
}

struct XzCase {
    const char* command;
    CodecKind kind;
};

// Streams made by the tools, each decoded whole and in odd pieces.
TEST(XzContainer, DecodesLikeLiblzma) {
    OMBIX_REQUIRE_TOOL("xz");
    const XzCase cases[] = {
        {"xz -c -0 -T1", CodecKind::Xz},
        {"xz -c -6 -T1", CodecKind::Xz},
        {"xz -c -9e -T1", CodecKind::Xz},
        {"xz -c -T1 --check=none", CodecKind::Xz},
        {"xz -c -T1 --check=crc32", CodecKind::Xz},
        {"xz -c -T1 --check=crc64", CodecKind::Xz},
        {"xz -c -T1 --check=sha256", CodecKind::Xz},
        {"xz -c -T1 --lzma2=dict=4KiB", CodecKind::Xz},
        {"xz -c -T1 --lzma2=dict=1536KiB,lc=0,lp=4,pb=0", CodecKind::Xz},
        {"xz -c -T1 --lzma2=lc=4,lp=0,pb=4", CodecKind::Xz},
        {"xz -c -T1 --lzma2=preset=1,mf=hc3,nice=8", CodecKind::Xz},
        // Blocks with stated sizes: decoded on workers, with and without filters.
        {"xz -c -T4 --block-size=65536", CodecKind::Xz},
        {"xz -c -T3 --block-size=200000 --check=sha256", CodecKind::Xz},
        {"xz -c -T2 --block-size=100000 --x86 --lzma2=preset=6", CodecKind::Xz},
        {"xz -c -T1 --block-list=1000,70000,0", CodecKind::Xz},
        // Filter chains streaming through one decoder.
        {"xz -c -T1 --x86 --lzma2", CodecKind::Xz},
        {"xz -c -T1 --x86=start=16 --lzma2", CodecKind::Xz},
        {"xz -c -T1 --arm --lzma2", CodecKind::Xz},
        {"xz -c -T1 --armthumb --lzma2", CodecKind::Xz},
        {"xz -c -T1 --arm64 --lzma2", CodecKind::Xz},
        {"xz -c -T1 --powerpc --lzma2", CodecKind::Xz},
        {"xz -c -T1 --ia64 --lzma2", CodecKind::Xz},
        {"xz -c -T1 --sparc --lzma2", CodecKind::Xz},
        {"xz -c -T1 --delta=dist=4 --lzma2", CodecKind::Xz},
        {"xz -c -T1 --delta=dist=2 --x86 --lzma2=preset=3", CodecKind::Xz},
        {"xz -c -T2 --block-size=90000 --delta=dist=7 --lzma2", CodecKind::Xz},
        // LZMA-alone with the properties liblzma's encoder allows.
        {"xz -c --format=lzma", CodecKind::Lzma},
        {"xz -c --format=lzma -9", CodecKind::Lzma},
        {"xz -c --format=lzma --lzma1=lc=0,lp=4,pb=0,dict=64KiB", CodecKind::Lzma},
        {"xz -c --format=lzma --lzma1=lc=4,lp=0,pb=4", CodecKind::Lzma},
    };
    const Bytes original = xz_sample(600 * 1024, 7);
    for (const XzCase& c : cases) {
        SCOPED_TRACE(c.command);
        const Bytes packed = compress_with(c.command, original);
        ASSERT_FALSE(packed.empty());
        ASSERT_EQ(liblzma_decode(packed), original);
        Decoded whole = decode(packed, c.kind);
        ASSERT_FALSE(whole.error) << whole.error->text();
        EXPECT_TRUE(whole.data == original);
        Decoded pieces = decode(packed, c.kind, 7777, 1001);
        ASSERT_FALSE(pieces.error) << pieces.error->text();
        EXPECT_TRUE(pieces.data == original);
    }
}

TEST(XzContainer, LzipMembersAndTrailers) {
    OMBIX_REQUIRE_TOOL("lzip");
    const Bytes a = xz_sample(300 * 1024, 3), b = text_bytes(5000, 4);
    for (const char* command : {"lzip -c -0", "lzip -c -9", "lzip -c -s 4KiB", "lzip -c -b 100KiB"}) {
        SCOPED_TRACE(command);
        const Bytes pa = compress_with(command, a);
        Decoded d = decode(concat(pa, compress_with(command, b)), CodecKind::Lzip, 5000, 333);
        ASSERT_FALSE(d.error) << d.error->text();
        EXPECT_TRUE(d.data == concat(a, b));
        // Trailing bytes that are not a member are left alone.
        d = decode(concat(pa, bytes("trailing junk")), CodecKind::Lzip);
        ASSERT_FALSE(d.error) << d.error->text();
        EXPECT_TRUE(d.data == a);
        // The trailer's CRC, data size and member size are each checked.
        for (size_t back : {20u, 16u, 8u}) {
            Bytes bad = pa;
            bad[bad.size() - back] ^= 1;
            d = decode(bad, CodecKind::Lzip);
            ASSERT_TRUE(d.error) << back;
            EXPECT_EQ(d.error->text(), "lzip data is corrupt");
        }
    }
}

// Streams of every check kind and of both block kinds, back to back with
// padding between them.
TEST(XzContainer, ConcatenatedStreamsOfMixedKinds) {
    OMBIX_REQUIRE_TOOL("xz");
    const Bytes a = xz_sample(200 * 1024, 1), b = text_bytes(70000, 2), c = text_bytes(1, 3);
    Bytes packed = compress_with("xz -c -T1 --check=crc32", a);
    packed = concat(packed, Bytes(4, 0));
    packed = concat(packed, compress_with("xz -c -T2 --block-size=20000 --check=sha256", b));
    packed = concat(packed, compress_with("xz -c -T1 --check=none", c));
    packed = concat(packed, compress_with("xz -c -T1", Bytes{}));
    packed = concat(packed, Bytes(12, 0));
    Decoded d = decode(packed, CodecKind::Xz, 1000, 4096);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_TRUE(d.data == concat(concat(a, b), c));
    EXPECT_TRUE(liblzma_decode(packed) == d.data);
    // Padding is whole groups of four.
    d = decode(concat(packed, Bytes(3, 0)), CodecKind::Xz);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->text(), "xz data is corrupt");
}

// Rewrites the CRC-32 that follows bytes [from, to).
void recrc(Bytes& b, size_t from, size_t to) {
    const uint32_t crc = crc::crc32(0, std::span(b).subspan(from, to - from));
    for (int k = 0; k < 4; ++k) b[to + k] = static_cast<uint8_t>(crc >> (8 * k));
}

TEST(XzContainer, DamageIsNamed) {
    OMBIX_REQUIRE_TOOL("xz");
    const Bytes original = text_bytes(100000, 5);
    for (const char* command : {"xz -c -T1", "xz -c -T2 --block-size=30000"}) {
        SCOPED_TRACE(command);
        const Bytes good = compress_with(command, original);
        const size_t header = 12, header_size = (good[header] + 1u) * 4u;
        struct Damage {
            const char* what;
            std::function<void(Bytes&)> apply;
            IoKind kind;
            std::string text;
        };
        const Damage damages[] = {
            {"stream magic", [](Bytes& b) { b[1] ^= 1; }, IoKind::InvalidData, "not an xz stream"},
            {"stream flags CRC", [](Bytes& b) { b[8] ^= 1; }, IoKind::InvalidData, "xz data is corrupt"},
            {"block header CRC", [&](Bytes& b) { b[header + 1] ^= 0x01; }, IoKind::InvalidData,
             "xz data is corrupt"},
            {"check of the last block",
             [](Bytes& b) {
                 const size_t index_size = (le32(b.data() + b.size() - 8) + 1u) * 4u;
                 b[b.size() - 12 - index_size - 1] ^= 0x40;
             },
             IoKind::InvalidData, "xz data is corrupt"},
            {"footer magic", [](Bytes& b) { b.back() = 'X'; }, IoKind::InvalidData, "xz data is corrupt"},
            {"footer flags", [](Bytes& b) { b[b.size() - 3] ^= 1; }, IoKind::InvalidData, "xz data is corrupt"},
            {"unsupported filter",
             [&](Bytes& b) {
                 // The LZMA2 filter id becomes RISC-V's, which this decoder lacks.
                 for (size_t i = header + 2; i + 4 < header + header_size; ++i)
                     if (b[i] == 0x21 && b[i + 1] == 0x01) {
                         b[i] = 0x0B;
                         break;
                     }
                 recrc(b, header, header + header_size - 4);
             },
             IoKind::InvalidData, "unsupported xz options: filter 0x0B"},
            {"reserved block flag",
             [&](Bytes& b) {
                 b[header + 1] |= 0x04;
                 recrc(b, header, header + header_size - 4);
             },
             IoKind::InvalidData, "unsupported xz options: reserved block flags"},
            {"cut in the data", [](Bytes& b) { b.resize(b.size() / 2); }, IoKind::UnexpectedEof,
             "xz data is truncated"},
            {"cut in the footer", [](Bytes& b) { b.resize(b.size() - 3); }, IoKind::UnexpectedEof,
             "xz data is truncated"},
        };
        for (const Damage& dmg : damages) {
            SCOPED_TRACE(dmg.what);
            Bytes bad = good;
            dmg.apply(bad);
            Decoded d = decode(bad, CodecKind::Xz);
            ASSERT_TRUE(d.error);
            EXPECT_EQ(d.error->kind(), dmg.kind);
            EXPECT_EQ(d.error->text(), dmg.text);
        }
    }
}

// The index must list exactly the blocks that were read.
TEST(XzContainer, IndexIsCheckedAgainstTheBlocks) {
    OMBIX_REQUIRE_TOOL("xz");
    const Bytes original = text_bytes(50000, 6);
    for (const char* command : {"xz -c -T1 --check=crc32", "xz -c -T2 --block-size=20000 --check=crc32"}) {
        SCOPED_TRACE(command);
        const Bytes good = compress_with(command, original);
        // Footer: CRC, backward size, flags, magic; the index ends 12 bytes
        // before the end with its CRC.
        const size_t index_size = (le32(good.data() + good.size() - 8) + 1u) * 4u;
        const size_t index = good.size() - 12 - index_size;
        ASSERT_EQ(good[index], 0);
        // Changing any byte of the count, the records or the padding, the
        // CRC redone, must fail.
        for (size_t i = index + 1; i < index + index_size - 4; ++i) {
            Bytes bad = good;
            bad[i] ^= 0x01;
            recrc(bad, index, index + index_size - 4);
            Decoded d = decode(bad, CodecKind::Xz);
            ASSERT_TRUE(d.error) << "index byte " << i - index;
            EXPECT_EQ(d.error->kind(), IoKind::InvalidData);
        }
    }
}

// Random damage anywhere: an error or some output, never a crash or hang.
TEST(XzContainer, MutatedStreamsEndCleanly) {
    OMBIX_REQUIRE_TOOL("xz");
    OMBIX_REQUIRE_TOOL("lzip");
    const Bytes original = xz_sample(120 * 1024, 9);
    const std::pair<const char*, CodecKind> seeds[] = {
        {"xz -c -T1 --x86 --lzma2=preset=2", CodecKind::Xz},
        {"xz -c -T3 --block-size=16384", CodecKind::Xz},
        {"xz -c --format=lzma -3", CodecKind::Lzma},
        {"lzip -c -3", CodecKind::Lzip},
    };
    std::mt19937_64 rng(50);
    for (const auto& [command, kind] : seeds) {
        SCOPED_TRACE(command);
        const Bytes good = compress_with(command, original);
        for (int i = 0; i < 150; ++i) {
            Bytes m = good;
            switch (rng() % 3) {
            case 0: m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: m.resize(rng() % m.size()); break;
            default: {
                const size_t at = rng() % m.size();
                for (size_t k = at; k < std::min(m.size(), at + 1 + rng() % 16); ++k) m[k] = static_cast<uint8_t>(rng());
            }
            }
            Decoded d = decode(m, kind, 1 + rng() % 70000);
            if (!d.error) {
                EXPECT_LE(d.data.size(), original.size() + 64 * 1024);
            }
        }
    }
}

}  // namespace
}  // namespace ombix::test
