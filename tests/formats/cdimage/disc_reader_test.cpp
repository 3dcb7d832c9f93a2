// Disc images through archive::open: recognition, the reported format,
// listing, testing and extraction on pool workers, compared with what the
// source tree held and with what bsdtar extracts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/extract/output.hpp"
#include "formats/cdimage/disc_builder.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Listing final : EntrySink {
    std::vector<std::pair<std::string, EntryKind>> entries;
    void add_entry(const NewEntry& e) override { entries.emplace_back(std::string(e.path), e.kind); }
};

Result<ArchiveReaderPtr> open(const fs::path& p) { return archive::open(p, OpenOptions{}); }

// Files of several sizes (one of 5 MiB, scheduled first), links, a FIFO.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "d/e");
    test::write_file(root / "big.bin", test::random_bytes(5u << 20, 3));
    for (int i = 0; i < 20; ++i)
        test::write_file(root / "d" / ("f" + std::to_string(i)), test::text_bytes(1000 * i + 1, i));
    test::write_file(root / "d/e/x.sh", std::string("#!/bin/sh\n"));
    ::chmod((root / "d/e/x.sh").c_str(), 0750);
    fs::create_symlink("../big.bin", root / "d/link");
    ::mkfifo((root / "fifo").c_str(), 0644);
}

TEST(DiscImageReader, ExtractsLikeBsdtar) {
    OMBIX_REQUIRE_TOOL("xorriso");
    OMBIX_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    make_tree(dir / "t");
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
    EXPECT_EQ(out->files, 22u);
    EXPECT_EQ(out->links, 1u);
    EXPECT_EQ(out->skipped, 1u);
    ASSERT_EQ(out->warnings.size(), 1u);
    EXPECT_EQ(out->warnings[0], "fifo: special file not extracted");
    EXPECT_EQ(progress.done(), out->bytes);

    fs::create_directories(dir / "peer");
    auto r = test::run("bsdtar -xf " + test::sh_quote(iso.string()) + " -C " + test::sh_quote((dir / "peer").string()) +
                       " --exclude fifo");
    ASSERT_EQ(r.status, 0) << r.output;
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
    ASSERT_TRUE((*reader)->test(ExtractOptions{}, tp));
    EXPECT_EQ(tp.items(), 22u);
}

TEST(DiscImageReader, RawImagesBehindCueSheetsAndNumberedVolumes) {
    TempDir dir;
    const auto iso = test::read_file(test::fixtures_dir() / "iso/synth/disc.iso");
    const auto raw = test::to_raw(iso, test::SectorLayout::Mode2Form1);
    test::write_file(dir / "disc.bin.001", std::vector<uint8_t>(raw.begin(), raw.begin() + 100000));
    test::write_file(dir / "disc.bin.002", std::vector<uint8_t>(raw.begin() + 100000, raw.end()));
    test::write_file(dir / "whole.bin", raw);
    test::write_file(dir / "whole.cue", std::string("FILE whole.bin BINARY\nTRACK 1 MODE2/2352\nINDEX 01 00:00:00\n"));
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
    TempDir dir;
    auto reader = open(test::fixtures_dir() / "iso/synth/disc.iso");
    ASSERT_TRUE(reader);
    CancelFlag cancel;
    Listing listing;
    {
        Progress progress(cancel);
        ASSERT_TRUE((*reader)->list(listing, progress));
    }
    ASSERT_EQ(listing.entries.size(), 5u);
    // Only folders: they are made and nothing else.
    ExtractOptions folders;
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
    cancelled.cancel();
    Progress stopped(cancelled);
    EXPECT_EQ((*reader)->extract(dir / "c", ExtractOptions{}, stopped).error(), EngineError::cancelled());
    Progress stopped_test(cancelled);
    EXPECT_EQ((*reader)->test(ExtractOptions{}, stopped_test).error(), EngineError::cancelled());
}

TEST(DiscImageReader, ImagesWithoutAFileSystemAreRefused) {
    TempDir dir;
    test::write_file(dir / "small.iso", std::vector<uint8_t>(16 * 2048, 0));
    auto reader = open(dir / "small.iso");
    ASSERT_TRUE(reader) << reader.error().text();
    Listing listing;
    CancelFlag cancel;
    Progress progress(cancel);
    EXPECT_EQ((*reader)->list(listing, progress).error(),
              EngineError::unsupported("no ISO 9660 file system found in the image"));
    auto iso = test::read_file(test::fixtures_dir() / "iso/synth/disc.iso");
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
