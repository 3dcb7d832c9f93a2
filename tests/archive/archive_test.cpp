/*
 * Checks that archive::open refuses what it can't read with an exact message, finds the whole of a
 * split set from one of its parts, and names the volume that is missing. The files are written
 * byte by byte or made by tar, zip and 7zz in a temporary folder, and open_error turns a failed
 * open into text to compare. The last test leaves files aside and wraps DeepReader in a
 * GuardedReader, to see which calls are passed straight through and which are checked on the way.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/extract/options.hpp"
#include "support/test_util.hpp"
#include "engine/io/volume.hpp"

using namespace ombix;
using namespace ombix::test;

namespace {

// A successful open gives "(opened)", which matches no expected message, so a file that opens
// unexpectedly shows up plainly in the failure output.
std::string open_error(const fs::path& p) {
    auto r = archive::open(p, OpenOptions{});
    if (r) return "(opened)";
    return r.error().text();
}

// A reader whose listing is one entry nested deeper than the guard allows.
class DeepReader final : public ArchiveReader {
public:
    ArchiveFormat format() const override { return ArchiveFormat::Tar; }
    Status list(EntrySink& sink, Progress&) override {
        std::string path;
        // This gives 300000 folders above the file, a path of 600001 characters with the final
        // "f".
        for (int i = 0; i < 300000; ++i) path += "d/";
        path += "f";
        NewEntry e;
        e.path = path;
        sink.add_entry(e);
        // Counted after the sink has taken the entry, and followed by success: an error seen by
        // the caller must then come from the guard, not from this reader.
        ++lists;
        return {};
    }
    Result<ExtractOutcome> extract(const fs::path&, const ExtractOptions&, Progress&) override {
        // Nothing is extracted. The 7 here, the 5 volumes and the wrong-password error below are
        // recognisable results that the test expects back unchanged.
        return ExtractOutcome{.files = 7};
    }
    Status test(const ExtractOptions&, Progress&) override { return fail(EngineError::wrong_password()); }
    uint32_t volume_count() const override { return 5; }
    int lists = 0;
};

}  // namespace

TEST(ArchiveOpenTest, RefusesWhatItCannotRead) {
    TempDir dir;
    write_file(dir / "notes.txt", std::string("just text\n"));
    EXPECT_EQ(open_error(dir / "notes.txt"), "unsupported: not a recognised archive");

    auto missing = archive::open(dir / "absent.zip", {});
    ASSERT_FALSE(missing);
    // Kind and path are checked apart from the text, since callers can use them without parsing a
    // message.
    EXPECT_TRUE(missing.error().is(EngineError::Kind::Io));
    EXPECT_EQ(missing.error().path(), (dir / "absent.zip").string());

    // Formats that are read from one file only refuse volume names.
    std::vector<uint8_t> cpio = {'0', '7', '0', '7', '0', '1'};
    // Pads the six magic characters to 200 bytes, longer than the 110-byte header of this cpio
    // kind.
    cpio.resize(200, '0');
    write_file(dir / "x.cpio.001", cpio);
    EXPECT_EQ(open_error(dir / "x.cpio.001"), "unsupported: cpio cut into pieces (.001, .002, …)");
    // The suffix .z01 belongs to split zip files, but the contents are ar, and the refusal must
    // name what the contents say.
    write_file(dir / "x.z01", std::string("!<arch>\nmember"));
    EXPECT_EQ(open_error(dir / "x.z01"), "unsupported: ar cut into pieces (.001, .002, …)");

    // A format without a reader yet names itself.
    write_file(dir / "a.cab", std::string("MSCF"));
    std::string cab = open_error(dir / "a.cab");
    // The wording is checked only while cab has no reader; with one, these four bytes may fail in
    // some other way, which is left open.
    if (cab.starts_with("unsupported: no reader")) {
        EXPECT_EQ(cab, "unsupported: no reader for cab archives");
    }
}

TEST(ArchiveOpenTest, TarSetsOpenAsOneArchive) {
    OMBIX_REQUIRE_TOOL("tar");
    TempDir dir;
    write_file(dir / "in/a.bin", random_bytes(30000));
    auto d = sh_quote(dir.path().string());
    // A tar holding 30000 bytes of data, cut every 10000, makes at least four pieces numbered from
    // 001. Opening 002 below must therefore step back to the first piece.
    ASSERT_EQ(run("cd " + d + " && tar cf - in | split -b 10000 -d -a 3 --numeric-suffixes=1 - x.tar.").status, 0);
    auto r = archive::open(dir / "x.tar.002", {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->format(), ArchiveFormat::Tar);
    EntryTable table;
    CancelFlag cancel;
    Progress progress(cancel);
    ASSERT_TRUE((*r)->list(table, progress));
    ASSERT_GE(table.size(), 1u);
    // The folder entry may come first, so the file is looked for at the end of the table.
    EXPECT_EQ(table.path(table.size() - 1), "in/a.bin");
}

TEST(ArchiveOpenTest, ZipSplitSetReportsItsVolumes) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    // Random bytes don't compress, so the volume count is predictable: 150000 bytes fill two
    // volumes of 65536 and leave 18928 for the third, set.zip.
    write_file(dir / "in/a.bin", random_bytes(150000));
    ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && zip -q -r -s 64k set.zip in").status, 0);
    ASSERT_TRUE(fs::exists(dir / "set.z02"));
    auto r = archive::open(dir / "set.zip", {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->format(), ArchiveFormat::Zip);
    EXPECT_EQ((*r)->volume_count(), 3u);
    auto from_part = archive::open(dir / "set.z01", {});
    ASSERT_TRUE(from_part) << from_part.error().text();
    EXPECT_EQ((*from_part)->volume_count(), 3u);
    // A missing middle part is named.
    fs::remove(dir / "set.z02");
    EXPECT_EQ(open_error(dir / "set.z01"), "missing volume: " + (dir / "set.z02").string());
}

TEST(ArchiveOpenTest, SevenZipSetMissingItsLastVolumes) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    // Stored without compression in 16384-byte volumes, 40000 bytes fill two and leave 7232, so
    // the set ends at .003.
    write_file(dir / "in/a.bin", random_bytes(40000));
    ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && 7zz a -bd -mx=0 -v16k s.7z in >/dev/null").status, 0);
    ASSERT_TRUE(fs::exists(dir / "s.7z.003"));
    ASSERT_FALSE(fs::exists(dir / "s.7z.004"));
    // Complete: whatever the reader says, no volume is missing.
    auto whole = archive::open(dir / "s.7z.001", {});
    EXPECT_TRUE(whole || !whole.error().is(EngineError::Kind::MissingVolume)) << whole.error().text();
    // The names .001 and .002 alone look like a complete set, so noticing the loss takes more than
    // looking for a gap in the numbers.
    fs::remove(dir / "s.7z.003");
    EXPECT_EQ(open_error(dir / "s.7z.001"), "missing volume: " + (dir / "s.7z.003").string());
    // Both .001 and .003 are now gone, and the first one is the one reported.
    fs::remove(dir / "s.7z.001");
    EXPECT_EQ(open_error(dir / "s.7z.002"), "missing volume: " + (dir / "s.7z.001").string());
}

TEST(ArchiveOpenTest, RarFirstVolumes) {
    // A part number becomes 1 at its old width and the letter case stays, so part07 gives part01.
    // Old-style .r01 and .S12 give .rar. Names without a proper number, such as x.part.rar and
    // x.r1, come back unchanged.
    const std::pair<const char*, const char*> names[] = {
        {"x.part3.rar", "x.part1.rar"}, {"x.part07.rar", "x.part01.rar"}, {"x.PART0002.RAR", "x.PART0001.RAR"},
        {"x.r01", "x.rar"},             {"x.S12", "x.rar"},              {"x.rar", "x.rar"},
        {"x.part.rar", "x.part.rar"},   {"x.r1", "x.r1"},                {"x.zip", "x.zip"},
    };
    for (auto [in, want] : names) EXPECT_EQ(volume::rar_first_volume_name(in), want) << in;

    TempDir dir;
    // Just the signature and one more byte: enough to be taken for rar, not enough to be read as
    // an archive.
    std::vector<uint8_t> rar4 = {'R', 'a', 'r', '!', 0x1A, 7, 0, 0};
    write_file(dir / "x.part3.rar", rar4);
    EXPECT_EQ(open_error(dir / "x.part3.rar"), "missing volume: " + (dir / "x.part1.rar").string());
    // Old-style names in either letter case find their first volume.
    write_file(dir / "Y.RAR", rar4);
    write_file(dir / "Y.r00", rar4);
    // The file is still no valid archive, so some other error is fine. On a case-sensitive file
    // system the derived name Y.rar doesn't exist, and Y.RAR has to be found instead.
    EXPECT_FALSE(open_error(dir / "Y.r00").starts_with("missing volume")) << open_error(dir / "Y.r00");
    write_file(dir / "z.r00", rar4);
    EXPECT_EQ(open_error(dir / "z.r00"), "missing volume: " + (dir / "z.rar").string());
}

TEST(GuardedReaderTest, ListingRunsBehindTheGuardOthersForward) {
    auto inner = std::make_unique<DeepReader>();
    // Ownership moves into the guard on the next line; this pointer stays usable for as long as
    // `guarded` lives.
    DeepReader* raw = inner.get();
    GuardedReader guarded(std::move(inner));
    EXPECT_EQ(guarded.format(), ArchiveFormat::Tar);
    EXPECT_EQ(guarded.volume_count(), 5u);
    CancelFlag cancel;
    Progress progress(cancel);
    EntryTable table;
    auto r = guarded.list(table, progress);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineError::Kind::Unsupported)) << r.error().text();
    // The inner reader ran once and reported success, yet the table got nothing: the guard held
    // the entry back and turned the result into Unsupported.
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(raw->lists, 1);
    // DeepReader ignores its arguments, so this path is not touched.
    auto out = guarded.extract("/nonexistent", ExtractOptions{}, progress);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->files, 7u);
    auto t = guarded.test(ExtractOptions{}, progress);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(EngineError::Kind::WrongPassword));
}

