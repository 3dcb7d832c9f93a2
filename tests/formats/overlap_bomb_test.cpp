// Entries that point at the same stored bytes, one line per format whose
// entries can share data: where the format has no reason to share (ZIP,
// xar, CAB folders) a few kilobytes naming one range thousands of times
// are refused as damaged by listing, testing and extraction alike, before
// anything is decoded or written; where sharing is legitimate (ISO 9660
// files over one extent) the files are plain copies of stored sectors, and
// zisofs files over one extent are decoded once; zisofs files over parts
// of one range are refused. 7z cannot express it: pack streams and a
// folder's files follow each other by their sizes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engine/archive/archive.hpp"
#include "engine/base/bytes.hpp"
#include "formats/cab/cab_builder.hpp"
#include "formats/dos_common/dos_test_util.hpp"
#include "formats/iso9660/iso_builder.hpp"
#include "formats/xar/xar_builder.hpp"
#include "support/test_util.hpp"
#include "support/zip_test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;

constexpr int kCopies = 2000;
using Enc = test::XarBuilder::Enc;

// A xar whose files all point at one zlib range of the heap.
std::vector<uint8_t> xar_bomb() {
    test::XarBuilder b;
    const std::string data = b.data(std::string(64 * 1024, 'x'));
    std::string files;
    for (int i = 0; i < kCopies; ++i)
        files += test::XarBuilder::file(std::to_string(i + 1), "f" + std::to_string(i), "file", data);
    return b.build(files);
}

// Two xar files whose ranges only partly overlap.
std::vector<uint8_t> xar_partial() {
    test::XarBuilder b;
    std::string first = b.data(std::string(1000, 'a'), Enc::None, DigestKind::None);
    std::string second = b.data(std::string(1000, 'b'), Enc::None, DigestKind::None);
    // The second starts inside the first.
    const size_t at = second.find("<offset>") + 8;
    const size_t end = second.find("</offset>");
    const uint64_t offset = std::stoull(second.substr(at, end - at)) - 10;
    second.replace(at, end - at, std::to_string(offset));
    return b.build(test::XarBuilder::file("1", "a", "file", first) + test::XarBuilder::file("2", "b", "file", second));
}

// A cabinet folder of one stored block and every file over its bytes.
std::vector<uint8_t> cab_bomb(uint32_t offset_step) {
    cabtest::CabSpec s;
    s.folders.push_back(cabtest::stored_folder(test::text_bytes(30000, 3)));
    for (int i = 0; i < kCopies; ++i)
        s.files.push_back({"f" + std::to_string(i), 20000, static_cast<uint32_t>(i) * offset_step, 0});
    return cabtest::build(s);
}

// Central records that all name the first local entry.
std::vector<uint8_t> zip_bomb() {
    ziptest::ZArchive za;
    za.entries = {ziptest::deflated("b0", ziptest::Bytes(256 * 1024, 0))};
    return ziptest::overlap_bomb(ziptest::build(za), 100);
}

// The stored data of a zisofs file: header, block table, one zlib stream
// per 32 KiB block.
std::vector<uint8_t> zisofs_data(const std::vector<uint8_t>& content) {
    constexpr size_t kBlock = 32768;
    const size_t blocks = (content.size() + kBlock - 1) / kBlock;
    std::vector<uint8_t> out = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
    auto le32_at = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    out.resize(16);
    le32_at(8, static_cast<uint32_t>(content.size()));
    out[12] = 4;   // header size in 32-bit words
    out[13] = 15;  // log2 of the block size
    const size_t table = out.size();
    out.resize(table + 4 * (blocks + 1));
    for (size_t b = 0; b < blocks; ++b) {
        le32_at(table + 4 * b, static_cast<uint32_t>(out.size()));
        const size_t n = std::min(kBlock, content.size() - b * kBlock);
        uLongf packed = compressBound(static_cast<uLong>(n));
        std::vector<uint8_t> z(packed);
        compress2(z.data(), &packed, content.data() + b * kBlock, static_cast<uLong>(n), 9);
        out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(packed));
    }
    le32_at(table + 4 * blocks, static_cast<uint32_t>(out.size()));
    return out;
}

// An image with Rock Ridge whose files are zisofs files of the decoded
// size at the given sectors and stored lengths.
struct ZisofsFileAt {
    uint32_t sector, stored;
};
std::vector<uint8_t> zisofs_image(const std::vector<uint8_t>& stored, uint32_t size,
                                  const std::vector<ZisofsFileAt>& files) {
    using I = test::IsoBuilder;
    I b;
    b.put(40, 0, stored);
    std::vector<uint8_t> zf = {'p', 'z', 4, 15, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) zf[4 + i] = zf[11 - i] = static_cast<uint8_t>(size >> (8 * i));
    auto records = [&](uint32_t len) {
        std::vector<std::vector<uint8_t>> recs = {I::self(I::kRoot, len, I::sp()), I::parent(I::kRoot, len)};
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string name = "f" + std::to_string(i);
            recs.push_back(I::record(files[i].sector, files[i].stored, 0, "F" + std::to_string(i) + ".;1",
                                     I::cat({I::nm(name), I::entry("ZF", zf)})));
        }
        return recs;
    };
    const uint32_t len = b.folder(I::kRoot, records(2048));
    b.folder(I::kRoot, records(len));
    return b.finish(len);
}

// Two zisofs files, the second over the first's range a sector in.
std::vector<uint8_t> iso_zisofs_partial() {
    const std::vector<uint8_t> content = test::text_bytes(300000, 8);
    const std::vector<uint8_t> stored = zisofs_data(content);
    const uint32_t n = static_cast<uint32_t>(stored.size());
    return zisofs_image(stored, static_cast<uint32_t>(content.size()), {{40, n}, {41, n - 2048}});
}

struct Hostile {
    const char* format;
    const char* file;
    std::function<std::vector<uint8_t>()> make;
    const char* refusal;  // the Corrupt message
};

const char* const kBomb = "overlapping entries (possible archive bomb)";

TEST(OverlapBombs, SharedRangesAreRefusedBeforeDecoding) {
    const Hostile rows[] = {
        {"zip", "bomb.zip", zip_bomb, "overlapping entries (possible zip bomb)"},
        {"xar", "bomb.xar", xar_bomb, kBomb},
        {"xar, partly", "partial.xar", xar_partial, kBomb},
        {"cab", "bomb.cab", [] { return cab_bomb(0); }, kBomb},
        {"cab, partly", "partial.cab", [] { return cab_bomb(5); }, kBomb},
        {"iso, zisofs partly", "partial.iso", iso_zisofs_partial, kBomb},
    };
    test::TempDir tmp;
    for (const Hostile& h : rows) {
        SCOPED_TRACE(h.format);
        const fs::path p = tmp / h.file;
        test::write_file(p, h.make());
        const EngineError refused = EngineError::corrupt(h.refusal);
        dostest::Listed l = dostest::list(p);
        ASSERT_FALSE(l.status);
        EXPECT_EQ(l.status.error(), refused);
        Status st = dostest::test_archive(p);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), refused);
        // A selection of one file is refused the same way.
        st = dostest::test_archive(p, std::vector<uint32_t>{1});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), refused);
        const fs::path out = tmp / (std::string(h.file) + ".out");
        auto x = dostest::extract(p, out);
        ASSERT_FALSE(x);
        EXPECT_EQ(x.error(), refused);
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
    }
}

// Files of a folder that follow each other, or come in another order
// than their bytes, or are empty anywhere, are not an overlap.
TEST(OverlapBombs, AdjacentBackwardAndEmptyEntriesAreFine) {
    test::TempDir tmp;
    const std::vector<uint8_t> data = test::text_bytes(30000, 3);
    cabtest::CabSpec s;
    s.folders.push_back(cabtest::stored_folder(data));
    s.files = {{"b", 10000, 10000, 0}, {"a", 10000, 0, 0}, {"e1", 0, 5, 0}, {"e2", 0, 5, 0}, {"c", 10000, 20000, 0}};
    test::write_file(tmp / "fine.cab", cabtest::build(s));
    EXPECT_EQ(dostest::text(dostest::test_archive(tmp / "fine.cab")), "ok");

    test::XarBuilder b;
    std::string files;
    for (int i = 0; i < 3; ++i)
        files += test::XarBuilder::file(std::to_string(i + 1), "f" + std::to_string(i), "file",
                                        b.data(std::string(100, static_cast<char>('a' + i)), Enc::None));
    files += test::XarBuilder::file("4", "empty", "file");
    test::write_file(tmp / "fine.xar", b.build(files));
    EXPECT_EQ(dostest::text(dostest::test_archive(tmp / "fine.xar")), "ok");
}

// ISO 9660 files may share an extent (writers deduplicate): each is a
// copy of the same sectors, nothing is decoded.
TEST(OverlapBombs, IsoFilesSharingAnExtentAreCopies) {
    using I = test::IsoBuilder;
    test::TempDir tmp;
    I b;
    const std::vector<uint8_t> content = test::text_bytes(3000, 4);
    b.put(30, 0, content);
    std::vector<std::vector<uint8_t>> recs = {I::self(I::kRoot, 2048), I::parent(I::kRoot, 2048)};
    for (const char* name : {"A.TXT;1", "B.TXT;1", "C.TXT;1"})
        recs.push_back(I::record(30, static_cast<uint32_t>(content.size()), 0, name));
    const uint32_t len = b.folder(I::kRoot, recs);
    test::write_file(tmp / "shared.iso", b.finish(len));
    auto x = dostest::extract(tmp / "shared.iso", tmp / "out");
    ASSERT_TRUE(x) << x.error().text();
    for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) EXPECT_EQ(test::read_file(tmp / "out" / name), content) << name;
}

// Bytes this process has moved through read(2) and write(2) and their
// kin so far.
struct BombIoCounts {
    uint64_t read = 0, written = 0;
};
BombIoCounts bomb_io_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    BombIoCounts c;
    while (io >> key >> value) {
        if (key == "rchar:") c.read = value;
        if (key == "wchar:") c.written = value;
    }
    return c;
}

// zisofs files over one extent (hard links) are decoded once per test or
// extraction, however many there are: the image's compressed bytes are
// read once, and each file is a copy of the decoded bytes.
TEST(OverlapBombs, IsoZisofsFilesSharingAnExtentDecodeOnce) {
    if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no /proc/self/io";
    test::TempDir tmp;
    const std::vector<uint8_t> content = test::text_bytes(1 << 20, 12);
    const std::vector<uint8_t> stored = zisofs_data(content);
    constexpr int kLinks = 40;
    const std::vector<ZisofsFileAt> files(kLinks, ZisofsFileAt{40, static_cast<uint32_t>(stored.size())});
    const fs::path p = tmp / "links.iso";
    test::write_file(p, zisofs_image(stored, static_cast<uint32_t>(content.size()), files));
    const uint64_t image = fs::file_size(p);

    BombIoCounts before = bomb_io_so_far();
    Status st = dostest::test_archive(p);
    EXPECT_TRUE(st) << st.error().text();
    uint64_t read = bomb_io_so_far().read - before.read;
    EXPECT_LT(read, 2 * image) << "read " << read << " of an image of " << image;

    before = bomb_io_so_far();
    auto x = dostest::extract(p, tmp / "out");
    const BombIoCounts after = bomb_io_so_far();
    ASSERT_TRUE(x) << x.error().text();
    // What was read beyond the extracted files' copies (a spill written
    // and read back) counts as read from the image.
    read = (after.read - before.read) - (after.written - before.written - uint64_t{kLinks} * content.size());
    EXPECT_LT(read, 2 * image) << "read " << read << " of an image of " << image;
    for (int i = 0; i < kLinks; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_TRUE(test::read_file(tmp / "out" / name) == content) << name;
    }
}

}  // namespace
}  // namespace ombix
