// Entries that point at the same stored bytes, one line per format whose
// entries can share data: where the format has no reason to share (ZIP,
// xar, CAB folders) a few kilobytes naming one range thousands of times
// are refused as damaged by listing, testing and extraction alike, before
// anything is decoded or written; where sharing is legitimate (ISO 9660
// files over one extent) the files are plain copies of stored sectors.
// 7z cannot express it: pack streams and a folder's files follow each
// other by their sizes.
#include <gtest/gtest.h>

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
    const ziptest::Bytes one = ziptest::build(za);
    const size_t end = one.size() - 22;
    const uint32_t dir_size = le32(&one[end + 12]), dir_at = le32(&one[end + 16]);
    ziptest::Bytes bomb(one.begin(), one.begin() + dir_at);
    for (int i = 0; i < 100; ++i) {
        ziptest::Bytes rec(one.begin() + dir_at, one.begin() + dir_at + dir_size);
        rec[47] = static_cast<uint8_t>('A' + i % 26);
        rec[46] = static_cast<uint8_t>('A' + i / 26);
        ziptest::append(bomb, rec);
    }
    ziptest::put32(bomb, 0x06054B50);
    ziptest::put32(bomb, 0);
    ziptest::put16(bomb, 100);
    ziptest::put16(bomb, 100);
    ziptest::put32(bomb, dir_size * 100);
    ziptest::put32(bomb, dir_at);
    ziptest::put16(bomb, 0);
    return bomb;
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

}  // namespace
}  // namespace ombix
