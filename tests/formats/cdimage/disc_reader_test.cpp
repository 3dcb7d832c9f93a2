// Disc images through archive::open: recognition, the reported format,
// listing, testing and extraction on pool workers, compared with what the
// source tree held and with what bsdtar extracts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/extract/options.hpp"
#include "engine/io/fsx.hpp"
#include "formats/cdimage/disc_builder.hpp"
#include "formats/iso9660/iso_builder.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Collects what list() reports, in the order reported. The position in entries matters:
// SelectionsAndCancellation hands those positions back as selection indexes, so nothing may be
// sorted or dropped here. The path is copied into its own string.
struct Listing final : EntrySink {
    std::vector<std::pair<std::string, EntryKind>> entries;
    void add_entry(const NewEntry& e) override { entries.emplace_back(std::string(e.path), e.kind); }
};

Result<ArchiveReaderPtr> open(const fs::path& p) { return archive::open(p, OpenOptions{}); }

// Files of several sizes (one of 5 MiB, scheduled first), links, a FIFO.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "d/e");
    test::write_file(root / "big.bin", test::random_bytes(5u << 20, 3));
    // Sizes run from 1 byte (f0) to 19001 bytes (f19). Each is odd, so none is a multiple of 2048
    // and each file ends part-way through a sector. With big.bin and x.sh this makes the 22 files
    // the tests count.
    for (int i = 0; i < 20; ++i)
        test::write_file(root / "d" / ("f" + std::to_string(i)), test::text_bytes(1000 * i + 1, i));
    test::write_file(root / "d/e/x.sh", std::string("#!/bin/sh\n"));
    ::chmod((root / "d/e/x.sh").c_str(), 0750);
    // The target is relative to d, so it resolves to big.bin in any copy of the tree, and its text
    // can be compared as it stands.
    fs::create_symlink("../big.bin", root / "d/link");
    ::mkfifo((root / "fifo").c_str(), 0644);
}

TEST(DiscImageReader, ExtractsLikeBsdtar) {
    OMBIX_REQUIRE_TOOL("xorriso");
    OMBIX_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    make_tree(dir / "t");
    // Rock Ridge (-R) is what carries the 0750 mode, the symbolic link and the FIFO; Joliet (-J)
    // holds names alone. Without -R the checks on modes and links below would fail.
    const fs::path iso = test::make_iso(dir / "t", dir / "x.iso", "-J -R");
    auto reader = open(iso);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ((*reader)->format(), ArchiveFormat::Iso);

    CancelFlag cancel;
    Progress progress(cancel);
    ExtractOptions options;
    options.restore_permissions = true;
    auto out = (*reader)->extract(dir / "out", options, progress);
    ASSERT_TRUE(out) << out.error().text();
    // 22 files are big.bin, f0 to f19 and x.sh. The link and the FIFO are counted apart, as one
    // link and one skipped entry.
    EXPECT_EQ(out->files, 22u);
    EXPECT_EQ(out->links, 1u);
    EXPECT_EQ(out->skipped, 1u);
    ASSERT_EQ(out->warnings.size(), 1u);
    EXPECT_EQ(out->warnings[0], "fifo: special file not extracted");
    EXPECT_EQ(progress.done(), out->bytes);

    fs::create_directories(dir / "peer");
    // The FIFO is left out here because our side skips it; otherwise diff would report it as
    // present in one tree only.
    auto r = test::run("bsdtar -xf " + test::sh_quote(iso.string()) + " -C " + test::sh_quote((dir / "peer").string()) +
                       " --exclude fifo");
    ASSERT_EQ(r.status, 0) << r.output;
    // With --no-dereference diff compares the links themselves instead of the files they point to.
    // It does not compare modes, hence the separate stat below.
    r = test::run("diff -r --no-dereference " + test::sh_quote((dir / "peer").string()) + " " +
                  test::sh_quote((dir / "out").string()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fs::read_symlink(dir / "out/d/link"), "../big.bin");
    struct stat st;
    ASSERT_EQ(::stat((dir / "out/d/e/x.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_FALSE(fs::exists(dir / "out/fifo"));

    // Testing reads every file.
    Progress tp(cancel);
    // A fresh Progress starts its counts at zero; reusing the one from the extraction would mix
    // both runs. The 22 items are the regular files, without the link and the FIFO.
    ASSERT_TRUE((*reader)->test(ExtractOptions{}, tp));
    EXPECT_EQ(tp.items(), 22u);
}

TEST(DiscImageReader, RawImagesBehindCueSheetsAndNumberedVolumes) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "iso/synth/disc.iso");
    TempDir dir;
    const auto iso = test::read_file(test::fixtures_dir() / "iso/synth/disc.iso");
    const auto raw = test::to_raw(iso, test::SectorLayout::Mode2Form1);
    // The cut falls inside a sector: 42 sectors of 2352 bytes end at 98784, so the first piece
    // holds 1216 bytes of the next sector and the second piece the other 1136. Reading that sector
    // has to join the pieces.
    test::write_file(dir / "disc.bin.001", std::vector<uint8_t>(raw.begin(), raw.begin() + 100000));
    test::write_file(dir / "disc.bin.002", std::vector<uint8_t>(raw.begin() + 100000, raw.end()));
    test::write_file(dir / "whole.bin", raw);
    test::write_file(dir / "whole.cue", std::string("FILE whole.bin BINARY\nTRACK 1 MODE2/2352\nINDEX 01 00:00:00\n"));
    // Three ways into the same bytes: the first numbered piece, the cue sheet and the bare raw
    // file. Each must report Bin, and each extracts into its own folder so that no run sees
    // another's files.
    for (const char* name : {"disc.bin.001", "whole.cue", "whole.bin"}) {
        SCOPED_TRACE(name);
        auto reader = open(dir / name);
        ASSERT_TRUE(reader) << reader.error().text();
        EXPECT_EQ((*reader)->format(), ArchiveFormat::Bin);
        CancelFlag cancel;
        Progress progress(cancel);
        auto out = (*reader)->extract(dir / (std::string("out-") + name), ExtractOptions{}, progress);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(out->files, 3u);
        EXPECT_EQ(test::read_text(dir / (std::string("out-") + name) / "dir/sub/hello.txt").size(), 15u);
    }
}

TEST(DiscImageReader, SelectionsAndCancellation) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "iso/synth/disc.iso");
    TempDir dir;
    auto reader = open(test::fixtures_dir() / "iso/synth/disc.iso");
    ASSERT_TRUE(reader);
    CancelFlag cancel;
    Listing listing;
    {
        Progress progress(cancel);
        ASSERT_TRUE((*reader)->list(listing, progress));
    }
    // Three files (README.TXT, dir/numbers.txt, dir/sub/hello.txt) and the two folders dir and
    // dir/sub.
    ASSERT_EQ(listing.entries.size(), 5u);
    // Only folders: they are made and nothing else.
    ExtractOptions folders;
    // The selection has to hold a list before the loop can push into it. Its numbers are positions
    // in the listing, counted from 0.
    folders.selection = std::vector<uint32_t>{};
    for (uint32_t i = 0; i < listing.entries.size(); ++i)
        if (listing.entries[i].second == EntryKind::Folder) folders.selection->push_back(i);
    Progress progress(cancel);
    auto out = (*reader)->extract(dir / "f", folders, progress);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->files, 0u);
    EXPECT_TRUE(fs::is_directory(dir / "f/dir/sub"));
    EXPECT_FALSE(fs::exists(dir / "f/README.TXT"));

    CancelFlag cancelled;
    // The flag is set before the calls start, so extraction and testing must notice it themselves
    // and return the cancelled error instead of finishing.
    cancelled.cancel();
    Progress stopped(cancelled);
    EXPECT_EQ((*reader)->extract(dir / "c", ExtractOptions{}, stopped).error(), EngineError::cancelled());
    Progress stopped_test(cancelled);
    EXPECT_EQ((*reader)->test(ExtractOptions{}, stopped_test).error(), EngineError::cancelled());
}

// Opens the image anew for each call, so no reader state carries over between rounds. A failure to
// open is passed on like a failure to extract; the cancel flag is local and stays unset.
Result<ExtractOutcome> extract(const fs::path& image, const fs::path& out) {
    auto reader = open(image);
    if (!reader) return fail(std::move(reader).error());
    CancelFlag cancel;
    Progress progress(cancel);
    return (*reader)->extract(out, ExtractOptions{}, progress);
}

// diff exits with 0 only when names, contents and link targets agree; its output becomes the
// failure message. A mismatch does not stop the calling test, so the remaining images and refusals
// still run.
void expect_same_tree(const fs::path& want, const fs::path& got) {
    auto r = test::run("diff -r --no-dereference " + test::sh_quote(want.string()) + " " + test::sh_quote(got.string()));
    EXPECT_EQ(r.status, 0) << r.output;
}

// Plain images have their extents copied file to file by the kernel; when
// the kernel refuses (at once, or part-way through a file) the rest is read
// and written. Both give the bytes bsdtar extracts, for an xorriso image
// and for images of multi-extent files (one with its extents out of order
// and a last extent shorter than a sector).
TEST(DiscImageReader, KernelCopyAndItsFallbackGiveTheSameBytes) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "iso/test_read_format_iso_multi_extent.iso");
    OMBIX_REQUIRE_TOOL("xorriso");
    OMBIX_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    make_tree(dir / "t");
    // Without the FIFO neither bsdtar nor diff needs an exception for it.
    fs::remove(dir / "t/fifo");
    const fs::path tree_iso = test::make_iso(dir / "t", dir / "tree.iso", "-J -R");

    using I = test::IsoBuilder;
    I b;
    const auto s31 = test::random_bytes(2048, 31), s32 = test::random_bytes(2048, 32), s33 = test::random_bytes(2048, 33);
    b.put(31, 0, s31);
    b.put(32, 0, s32);
    b.put(33, 0, s33);
    // One file in three records: flag 0x80 says that another extent follows, and the last record
    // clears it. The extents are sectors 31, 33 and 32, the last with 10 bytes, so the file has
    // 2048 + 2048 + 10 = 4106 bytes.
    const uint32_t len = b.folder(I::kRoot, {I::self(I::kRoot, 2048), I::parent(I::kRoot, 2048),
                                             I::record(31, 2048, 0x80, "MULTI.;1"), I::record(33, 2048, 0x80, "MULTI.;1"),
                                             I::record(32, 10, 0, "MULTI.;1")});
    test::write_file(dir / "hand.iso", b.finish(len));
    // The expected bytes follow the order of the records, not of the sectors: 31, then 33, then
    // the first 10 bytes of 32.
    std::vector<uint8_t> multi = s31;
    multi.insert(multi.end(), s33.begin(), s33.end());
    multi.insert(multi.end(), s32.begin(), s32.begin() + 10);

    const fs::path images[] = {tree_iso, test::fixtures_dir() / "iso/test_read_format_iso_multi_extent.iso",
                               dir / "hand.iso"};
    struct Refusal {
        int error;
        uint64_t after;
    };
    // An error of 0 means no refusal. With after at 0 the kernel copies nothing; 300000 stops
    // inside big.bin or an earlier file's data, and 4000 stops the hand-made file 1952 bytes into
    // its second extent.
    const Refusal refusals[] = {{0, 0}, {EXDEV, 0}, {ENOSYS, 0}, {EINVAL, 0}, {EIO, 300000}, {EXDEV, 4000}};
    for (const fs::path& image : images) {
        // bsdtar reads no hand-made image: its one file is known.
        const bool hand = image == dir / "hand.iso";
        const fs::path peer = dir / ("peer-" + image.filename().string());
        if (!hand) {
            fs::create_directories(peer);
            auto r = test::run("bsdtar -xf " + test::sh_quote(image.string()) + " -C " + test::sh_quote(peer.string()));
            ASSERT_EQ(r.status, 0) << r.output;
        }
        for (const Refusal& refusal : refusals) {
            SCOPED_TRACE(image.filename().string() + " refused with " + std::to_string(refusal.error) + " after " +
                         std::to_string(refusal.after));
            const fs::path out = dir / "out";
            // A file left from the round before would hide one that this round failed to write.
            fs::remove_all(out);
            fsx::set_copy_range_refusal(refusal.error, refusal.after);
            // The total keeps growing across extractions, so only the difference belongs to this
            // round.
            const uint64_t before = fsx::copy_range_total();
            auto done = extract(image, out);
            const uint64_t copied = fsx::copy_range_total() - before;
            // Cleared before the assertion, which returns from the test on failure and would
            // otherwise leave the refusal on for later tests.
            fsx::set_copy_range_refusal(0);
            ASSERT_TRUE(done) << done.error().text();
            if (hand) {
                // The record's name MULTI.;1 loses its version number and the trailing dot.
                EXPECT_EQ(test::read_file(out / "MULTI"), multi);
            } else {
                expect_same_tree(peer, out);
            }
            if (refusal.error == 0) {
                // With no refusal each extracted byte must have gone through the kernel copy, so a
                // silent fall back to reading and writing fails here.
                EXPECT_EQ(copied, done->bytes);
            }
            EXPECT_LE(copied, refusal.error == 0 ? done->bytes : refusal.after);
        }
    }
}

// Images whose bytes are not one plain file's (raw sectors behind a cue
// sheet, numbered pieces) are read and written, never copied in the kernel.
TEST(DiscImageReader, OnlyPlainImagesAreCopiedInTheKernel) {
    OMBIX_REQUIRE_TOOL("xorriso");
    TempDir dir;
    make_tree(dir / "t");
    fs::remove(dir / "t/fifo");
    const auto iso = test::read_file(test::make_iso(dir / "t", dir / "tree.iso", "-R"));
    const auto raw = test::to_raw(iso, test::SectorLayout::Mode1);
    test::write_file(dir / "raw.bin", raw);
    test::write_file(dir / "raw.cue", std::string("FILE raw.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 01 00:00:00\n"));
    // 3000000 is not a multiple of 2048: 1464 sectors end at 2998272, so the cut lies 1728 bytes
    // into a sector.
    test::write_file(dir / "cut.iso.001", std::vector<uint8_t>(iso.begin(), iso.begin() + 3000000));
    test::write_file(dir / "cut.iso.002", std::vector<uint8_t>(iso.begin() + 3000000, iso.end()));
    for (const char* name : {"raw.cue", "cut.iso.001"}) {
        SCOPED_TRACE(name);
        const fs::path out = dir / (std::string("out-") + name);
        const uint64_t before = fsx::copy_range_total();
        auto done = extract(dir / name, out);
        ASSERT_TRUE(done) << done.error().text();
        // No refusal is set in this test, so an unchanged total shows that the copy was not used,
        // rather than tried and refused.
        EXPECT_EQ(fsx::copy_range_total(), before);
        expect_same_tree(dir / "t", out);
    }
}

TEST(DiscImageReader, ImagesWithoutAFileSystemAreRefused) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "iso/synth/disc.iso");
    TempDir dir;
    // Sixteen sectors end exactly where the volume descriptors of ISO 9660 begin, so there is none
    // to read. Opening still succeeds; the error comes from list().
    test::write_file(dir / "small.iso", std::vector<uint8_t>(16 * 2048, 0));
    auto reader = open(dir / "small.iso");
    ASSERT_TRUE(reader) << reader.error().text();
    Listing listing;
    CancelFlag cancel;
    Progress progress(cancel);
    EXPECT_EQ((*reader)->list(listing, progress).error(),
              EngineError::unsupported("no ISO 9660 file system found in the image"));
    auto iso = test::read_file(test::fixtures_dir() / "iso/synth/disc.iso");
    // Sector 16 holds the first volume descriptor, with the identifier CD001 in its bytes 1 to 5.
    // Changing the C is enough to make the file system unrecognised while the rest stays intact.
    iso[16 * 2048 + 1] = 'X';
    test::write_file(dir / "x.iso", iso);
    reader = open(dir / "x.iso");
    ASSERT_TRUE(reader) << reader.error().text();
    Progress p2(cancel);
    EXPECT_EQ((*reader)->list(listing, p2).error(),
              EngineError::unsupported("no ISO 9660 file system found in the image"));
}

}  // namespace
}  // namespace ombix
