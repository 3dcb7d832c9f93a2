// The engine's own decoders of rare ZIP methods (Shrink, Reduce, Implode,
// Deflate64, PPMd) against public samples, archives 7-Zip writes, and
// damaged input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>

#include "deflate64.hpp"
#include "io.hpp"
#include "zip_legacy.hpp"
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

// The decoder the ZIP reader would pick for the entry.
Result<ByteSourcePtr> open_decoder(uint16_t method, uint16_t flags, std::vector<uint8_t> packed, uint64_t size) {
    ByteSourcePtr src = std::make_unique<io::MemorySource>(std::move(packed));
    switch (method) {
    case 9: return make_deflate64_reader(std::move(src));
    default: return make_zip_legacy_reader(method, flags, std::move(src), size);
    }
}

IoResult<std::vector<uint8_t>> decode(const ZipEntry& e, std::vector<uint8_t> packed) {
    auto dec = open_decoder(e.method, e.flags, std::move(packed), e.size);
    if (!dec) return fail(EngineError::to_io_text(dec.error()));
    std::vector<uint8_t> out;
    OMBIX_TRY(io::read_to_end(**dec, out));
    return out;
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
    };
    for (const auto& c : cases) {
        fs::path p = fixtures_dir() / c.file;
        if (!fs::exists(p)) {
            ADD_FAILURE() << "missing fixture " << p;
            continue;
        }
        EXPECT_EQ(check_archive(p, c.methods), c.entries) << c.file;
    }
}
