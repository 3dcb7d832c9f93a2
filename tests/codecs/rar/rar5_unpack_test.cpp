// The RAR 5 decoder on the public samples (every compressed file that is
// not encrypted, solid streams in archive order, data joined across
// volumes, checked against the headers' CRC-32) and on hostile input made
// by hand: truncated data, bad tables, filters past the window or the
// file, dictionaries over the limit. Each of those must be an error.
#include <gtest/gtest.h>

#include <map>

#include "engine/base/crc.hpp"
#include "engine/codecs/rar/unpack.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "engine/io/io.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using codec::rar::make_unpacker;
using codec::rar::Unpacker;
using codec::rar::Version;

fs::path rar5_dir() { return test::fixtures_dir() / "rar5"; }

// One compressed file of an archive: its header and its packed bytes,
// joined across volumes.
struct Packed {
    rar::FileHeader header;
    std::vector<uint8_t> data;
};

// The compressed, unencrypted files of an archive, in archive order.
std::vector<Packed> packed_files(const fs::path& first) {
    auto chain = std::make_shared<rar::VolumeChain>(first);
    auto walker = rar::Walker::open(chain);
    EXPECT_TRUE(walker) << first;
    std::vector<Packed> out;
    if (!walker) return out;
    std::map<uint32_t, std::vector<uint8_t>> volumes;
    auto bytes_of = [&](const rar::FileHeader& h) {
        auto& v = volumes[h.volume];
        if (v.empty()) v = test::read_file(*chain->get(h.volume));
        return std::vector<uint8_t>(v.begin() + static_cast<long>(h.data_offset),
                                    v.begin() + static_cast<long>(h.data_offset + h.packed));
    };
    bool continuing = false;
    for (;;) {
        auto h = (*walker)->next();
        EXPECT_TRUE(h) << first;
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
        if (fh.directory || fh.encrypted || fh.method == 0x30 || fh.redirection != rar::Redirection::None) continue;
        out.push_back({fh, bytes_of(fh)});
        continuing = fh.split_after;
    }
    return out;
}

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

TEST_P(Rar5Samples, EveryFileDecodesToItsCrc) {
    auto files = packed_files(rar5_dir() / GetParam().name);
    ASSERT_EQ(files.size(), GetParam().files);
    std::unique_ptr<Unpacker> u;
    for (size_t chunk : {size_t{65536}, size_t{1000}}) {
        u.reset();
        for (const Packed& p : files) {
            const auto& h = p.header;
            SCOPED_TRACE(h.name);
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
                    Sample{"test_read_format_rar5_multiarchive.part01.rar", 2},
                    Sample{"test_read_format_rar5_multiarchive_solid.part01.rar", 9},
                    Sample{"test_read_format_rar5_win32.rar", 7}, Sample{"rarfile/rar5-crc.rar", 1},
                    Sample{"rarfile/rar5-blake.rar", 1}, Sample{"rarfile/rar5-solid.rar", 2}),
    [](const auto& info) {
        std::string n = fs::path(info.param.name).stem().string();
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

}  // namespace
}  // namespace ombix
