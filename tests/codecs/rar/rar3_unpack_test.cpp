// The RAR 2.9/3.x decoder on the public samples (each compressed file's
// CRC-32 against its header) and on hand-made hostile streams.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/base/crc.hpp"
#include "engine/codecs/rar/unpack.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "support/test_util.hpp"

namespace ombix::rar3_unpack_test {
namespace {

namespace fs = std::filesystem;
using codec::rar::make_unpacker29;
using codec::rar::Unpacker;

// One compressed file of an archive: its packed bytes joined across
// volumes, with what its header says.
struct Packed {
    std::string name;
    std::vector<uint8_t> data;
    // Copied from the file's first part; only its CRC is replaced as later parts are joined.
    rar::FileHeader header;
};

std::vector<uint8_t> read_range(const fs::path& path, uint64_t offset, uint64_t length) {
    std::ifstream f(path, std::ios::binary);
    // Sized in advance, so a short read leaves zeros at the end and is reported by the count
    // check.
    std::vector<uint8_t> out(length);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    EXPECT_EQ(static_cast<uint64_t>(f.gcount()), length) << path;
    return out;
}

// The files of the archive whose data RAR 2.9/3.x compressed, in order.
std::vector<Packed> rar3_files(const fs::path& first) {
    // Kept here as well as in the walker, because each header gives only a volume number and the
    // chain turns that into the path to read.
    auto chain = std::make_shared<rar::VolumeChain>(first);
    auto walker = rar::Walker::open(chain);
    EXPECT_TRUE(walker) << first;
    std::vector<Packed> files;
    // True while the last entry of `files` still waits for parts from the next volume, so `files`
    // is not empty whenever it is set.
    bool joining = false;
    for (;;) {
        auto h = (*walker)->next();
        EXPECT_TRUE(h) << first;
        if (!h || !*h) break;
        const rar::FileHeader& fh = **h;
        auto path = chain->get(fh.volume);
        EXPECT_TRUE(path);
        auto part = read_range(*path, fh.data_offset, fh.packed);
        // A file split over three volumes arrives as three headers: the first is pushed below and
        // sets `joining`, the second appends and keeps it set, the third appends and clears it.
        // Parts of a skipped file find `joining` false and go through the filter again.
        if (fh.split_before && joining) {
            auto& last = files.back();
            last.data.insert(last.data.end(), part.begin(), part.end());
            last.header.crc = fh.crc;  // the last part carries the whole file's CRC
            joining = fh.split_after;
            continue;
        }
        joining = false;
        if (fh.directory || fh.method == 0x30 || fh.unpack_version != 29 || fh.encrypted) continue;
        files.push_back({fh.name, std::move(part), fh});
        joining = fh.split_after;
    }
    return files;
}

// When `error` is set, `crc` and `size` cover just the bytes delivered before it.
struct Decoded {
    uint32_t crc = 0;
    uint64_t size = 0;
    std::optional<IoError> error;
};

Decoded drain(Unpacker& u, std::span<const uint8_t> packed, std::optional<uint64_t> size, bool solid,
              size_t chunk = 1 << 16) {
    Decoded d;
    io::SpanSource src(packed);
    if (auto st = u.begin_file(src, size, solid); !st) {
        d.error = st.error();
        return d;
    }
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        auto n = u.read(buf);
        if (!n) {
            d.error = n.error();
            return d;
        }
        if (*n == 0) return d;
        // The running CRC is passed back in, so the result equals one CRC over the whole output
        // whatever the chunk size, and the output need not be kept.
        d.crc = crc::crc32(d.crc, std::span(buf).first(*n));
        d.size += *n;
    }
}

// Decodes every file in order on one decoder, as the archive layer does.
void expect_decodes(const fs::path& archive, size_t expected_files, size_t chunk = 1 << 16) {
    auto files = rar3_files(archive);
    // Stops before decoding: a wrong count means the walk lost or gained a file, and a solid file
    // decoded without its predecessor would only add confusing failures.
    ASSERT_EQ(files.size(), expected_files) << archive;
    std::unique_ptr<Unpacker> u;
    for (const Packed& f : files) {
        // A solid file must go on with the decoder of the file before it, whose window it refers
        // to; any other file gets a fresh one with its own dictionary size.
        if (!u || !f.header.solid) {
            auto made = make_unpacker29(f.header.dictionary);
            ASSERT_TRUE(made);
            u = std::move(*made);
        }
        const Decoded d = drain(*u, f.data, f.header.unpacked, f.header.solid, chunk);
        // A fatal failure leaves only this function, so a caller that loops goes on with its next
        // chunk size or sample.
        ASSERT_FALSE(d.error) << archive << ": " << f.name << ": " << d.error->text();
        EXPECT_EQ(d.size, f.header.unpacked) << archive << ": " << f.name;
        EXPECT_EQ(d.crc, f.header.crc) << archive << ": " << f.name;
    }
}

fs::path rar4(const std::string& name) { return test::fixtures_dir() / "rar4" / name; }

// `compressed_files` counts what rar3_files keeps, a file split across volumes once; directories,
// stored and encrypted files don't count.
struct Sample {
    const char* file;
    size_t compressed_files;
};

class Rar3Samples : public ::testing::TestWithParam<Sample> {};

TEST_P(Rar3Samples, DecodesEveryFileToItsCrc) {
    const Sample& s = GetParam();
    if (!fs::exists(rar4(s.file))) GTEST_SKIP() << "no sample " << s.file;
    expect_decodes(rar4(s.file), s.compressed_files);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Rar3Samples,
    ::testing::Values(Sample{"test_read_format_rar_compress_normal.rar", 3},
                      Sample{"test_read_format_rar_compress_best.rar", 3},
                      Sample{"test_read_format_rar_filter.rar", 1},
                      Sample{"test_read_format_rar_multi_lzss_blocks.rar", 1},
                      Sample{"test_read_format_rar_unicode.rar", 1},
                      Sample{"test_read_format_rar_sfx.exe", 1},
                      Sample{"test_read_format_rar_multivolume-0001.rar", 4},
                      Sample{"rarfile/rar3-solid.rar", 2},
                      Sample{"rarfile/unicode.rar", 2},
                      Sample{"rarfile/seektest.rar", 1},
                      Sample{"rarfile/rar3-comment-plain.rar", 2},
                      Sample{"test_read_format_rar_ppmd_lzss_conversion.rar", 1}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in parameter names and wants them
        // unique. The stem drops folder and extension, so "rarfile/rar3-solid.rar" becomes
        // "rar3_solid", and two samples differing only in folder would clash.
        std::string n = fs::path(info.param.file).stem().string();
        for (char& c : n) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return n;
    });

// Filtered blocks and the bytes around them come out right whatever the
// caller's read size.
TEST(Rar3SampleReads, AnyReadSize) {
    const Sample samples[] = {{"test_read_format_rar_filter.rar", 1},
                              {"test_read_format_rar_compress_best.rar", 3},
                              {"rarfile/rar3-solid.rar", 2}};
    for (const Sample& s : samples) {
        if (!fs::exists(rar4(s.file))) GTEST_SKIP() << "no sample " << s.file;
        // One byte at a time, an odd size that falls across block boundaries, and one larger than
        // the default of 65536.
        for (size_t chunk : {size_t{1}, size_t{333}, size_t{70000}}) {
            // Adds the chunk size to failure messages, which expect_decodes does not print itself.
            SCOPED_TRACE(chunk);
            expect_decodes(rar4(s.file), s.compressed_files, chunk);
        }
    }
}

}  // namespace
}  // namespace ombix::rar3_unpack_test
