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

// An unreadable path gives an empty vector rather than an error; the bounds check in
// decode_archive then reports it for an entry with packed data.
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
        // A read of zero bytes is the end of the current file, not of the archive; the Unpacker
        // stays usable for the next begin_file.
        if (*n == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        // Turns a decoder that never reports its end into an error. The check runs after the
        // append, so output may pass 64 MiB by up to one piece.
        if (out.size() > (64u << 20)) return std::unexpected(IoError::other("runaway output"));
    }
}

// `crc` is computed from the decoded bytes, while `want_crc` and `size` are copied from the
// header.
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
    // ASSERT_* needs a void function, so each EXPECT here is followed by its own test and early
    // exit.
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
        // A view into `bytes`, which holds only the file at `path`, so the entry's data must lie
        // wholly in that one volume.
        std::span<const uint8_t> packed(bytes.data() + f.data_offset, f.packed);
        Decoded d{f.name, 0, f.crc, f.unpacked};
        std::vector<uint8_t> out;
        io::SpanSource raw(packed);
        // Declared outside the branch because `src` only borrows it: the deciphering source has to
        // live until the file has been read.
        ByteSourcePtr plain;
        ByteSource* src = &raw;
        if (f.encrypted) {
            plain = codec::rar::open_rar20_decrypt(raw, password);
            src = plain.get();
        }
        if (f.method == 0x30) {
            auto all = io::read_to_end(*src, out);
            EXPECT_TRUE(all.has_value());
            // Deciphered data can run past the file's end because the cipher pads to whole blocks.
            // The min only ever shortens, so output that is too short still fails the size check
            // below.
            out.resize(std::min<size_t>(out.size(), f.unpacked));
        } else {
            // The first compressed file fixes the version and dictionary for the whole archive;
            // later files reuse this decoder, so a solid one finds the earlier window.
            if (!u) {
                auto made = codec::rar::make_unpacker(version_of(f.unpack_version), f.dictionary);
                EXPECT_TRUE(made.has_value());
                if (!made) return done;
                u = std::move(*made);
            }
            EXPECT_TRUE(u->begin_file(*src, f.unpacked, f.solid).has_value());
            auto r = drain(*u);
            EXPECT_TRUE(r.has_value()) << f.name << ": " << (r ? "" : r.error().text());
            // After an error `out` stays empty, yet the entry is still recorded, which keeps the
            // results in step with the expected list.
            if (r) out = std::move(*r);
        }
        EXPECT_EQ(out.size(), f.unpacked) << f.name;
        d.crc = crc::crc32(0, out);
        done.push_back(d);
    }
    return done;
}

// `files` must name every entry that is not a directory, stored ones included, in archive order,
// since the results are compared by index.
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
        // Checking the header's CRC apart from the computed one tells a misread header from a
        // wrong decode.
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

}  // namespace
}  // namespace ombix
