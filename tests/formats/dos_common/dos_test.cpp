// The generic DOS-era reader on hand-built ARJ archives: empty archives,
// selections that stop the walk, the in-memory and streamed file paths
// with their checks, legacy names, and cancellation.
#include <gtest/gtest.h>

#include "formats/dos_common/dos_builder.hpp"
#include "formats/dos_common/dos_test_util.hpp"

namespace ombix {
namespace {

using namespace dostest;
using test::TempDir;

// Builds small ARJ archives in memory, writes them to a temporary folder and checks what the
// engine reports when it lists, tests and extracts them. Damage is put in at known bytes, so a
// test can expect one exact error text, which also shows how far the reader got. This depends on
// the stored entries ending with their content, and on the order in which entries are appended.
fs::path write(const TempDir& tmp, const std::string& name, const Bytes& b) {
    test::write_file(tmp / name, b);
    return tmp / name;
}

TEST(DosReader, OnlyTheEndMarker) {
    TempDir tmp;
    Bytes b = arj_main();
    append(b, arj_end());
    const fs::path p = write(tmp, "e.arj", b);
    Listed l = list(p);
    EXPECT_TRUE(l.status);
    EXPECT_EQ(l.table.size(), 0u);
    EXPECT_EQ(text(test_archive(p)), "ok");
    auto out = extract(p, tmp / "out");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->files, 0u);
}

// Two good entries are followed by one with bad data and one without a header, so each result
// shows where reading ended. There is no end marker, and a selection succeeds only if the walk
// stops after its last index.
TEST(DosReader, SelectionsStopTheWalk) {
    TempDir tmp;
    Bytes b = arj_main();
    append(b, arj_stored("a", "alpha"));
    append(b, arj_stored("b", "beta"));
    Bytes bad = arj_stored("c", "gamma");
    bad.back() ^= 1;  // data no longer matches its CRC
    append(b, bad);
    Bytes broken = arj_stored("d", "delta");
    broken[0] = 0;  // no header at all
    append(b, broken);
    const fs::path p = write(tmp, "s.arj", b);
    EXPECT_EQ(text(test_archive(p, std::vector<uint32_t>{0, 1})), "ok");
    EXPECT_EQ(text(test_archive(p, std::vector<uint32_t>{2})), "corrupt archive: c: checksum mismatch");
    EXPECT_EQ(text(test_archive(p)), "corrupt archive: c: checksum mismatch");
    // The listing gets past c despite its bad data and fails only at the next header.
    EXPECT_EQ(text(list(p).status), "corrupt archive: after c: bad ARJ header");
    auto out = extract(p, tmp / "out", std::vector<uint32_t>{1});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(tree(tmp / "out"), (std::map<std::string, std::string>{{"b", "beta"}}));
}

TEST(DosReader, SmallAndLargeFilesAreChecked) {
    TempDir tmp;
    // The two sizes lie on either side of 256 KiB, one byte apart.
    const std::string lane(262144, 'l'), direct(262145, 'd');
    Bytes b = arj_main();
    append(b, arj_stored("lane", lane));
    append(b, arj_stored("direct", direct));
    append(b, arj_end());
    const fs::path p = write(tmp, "sizes.arj", b);
    auto out = extract(p, tmp / "out");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(test::read_text(tmp / "out/lane"), lane);
    EXPECT_EQ(test::read_text(tmp / "out/direct"), direct);

    // A damaged file of either kind fails the extraction and is not left
    // behind as if whole.
    for (const std::string* content : {&lane, &direct}) {
        Bytes c = arj_main();
        Bytes f = arj_stored("f", *content);
        // The tenth byte from the end is file content, so the sizes still agree and only the
        // checksum can show the change.
        f[f.size() - 10] ^= 0x20;
        append(c, f);
        append(c, arj_end());
        const fs::path q = write(tmp, "bad.arj", c);
        auto r = extract(q, tmp / "bad");
        ASSERT_FALSE(r) << content->size();
        EXPECT_EQ(r.error().text(), "corrupt archive: f: checksum mismatch");
        // A missing or shorter file passes; only one of full length fails. The exists check comes
        // first so that a missing file is not read.
        EXPECT_FALSE(fs::exists(tmp / "bad/f") && test::read_text(tmp / "bad/f").size() == content->size())
            << content->size();
        // Keeps the first round's leftovers from affecting the check on the second.
        fs::remove_all(tmp / "bad");
    }
}

TEST(DosReader, LegacyNamesAndBackslashes) {
    TempDir tmp;
    Bytes b = arj_main();
    // A lone 0x81 is not valid UTF-8, so the name is read as CP437 and comes out as C3 BC, with
    // the backslash as a path separator.
    append(b, arj_stored("M\x81LLER\\DATEI.TXT", "x"));  // CP437 0x81 is u with diaeresis
    append(b, arj_stored("caf\xC3\xA9.txt", "y"));       // valid UTF-8 stays
    append(b, arj_end());
    Listed l = list(write(tmp, "n.arj", b));
    ASSERT_TRUE(l.status) << text(l.status);
    EXPECT_EQ(l.paths(), (std::vector<std::string>{"M\xC3\xBCLLER/DATEI.TXT", "caf\xC3\xA9.txt"}));
}

TEST(DosReader, CancelStopsEveryOperation) {
    TempDir tmp;
    Bytes b = arj_main();
    append(b, arj_stored("a", "alpha"));
    append(b, arj_end());
    const fs::path p = write(tmp, "c.arj", b);
    auto reader = archive::open(p, {});
    ASSERT_TRUE(reader);
    CancelFlag cancel;
    // Set before any operation starts; the archive is whole, so Cancelled can come only from the
    // flag.
    cancel.cancel();
    Progress progress(cancel);
    EntryTable table;
    EXPECT_TRUE((*reader)->list(table, progress).error().is(EngineError::Kind::Cancelled));
    EXPECT_TRUE((*reader)->test({}, progress).error().is(EngineError::Kind::Cancelled));
}

}  // namespace
}  // namespace ombix
