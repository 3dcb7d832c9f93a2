// Staged output: temporary names, commit by rename (never over a file that
// appeared meanwhile without replace), split volumes with seeks back and
// replacement of an earlier set, and the sweep of a dead process's files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>

#include "engine/create/staged.hpp"
#include "engine/io/sys.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Writes archives through temporary files in a real folder and judges the result mainly by its
// listing, which is sorted because directory order is unspecified; a forgotten temporary file or
// volume then fails the comparison. StagedFile::create returns the staged file together with a
// descriptor: data goes through the descriptor, commit moves the file into place, and destruction
// without commit removes it. VolumeWriter follows the same path for a set of volumes, with finish
// in the place of commit.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Returns a copy that, when passed straight to a write, lives until that call's full expression
// ends.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TempName, FitsIn255BytesAndCutsOnCharacters) {
    std::string ascii(250, 'a');
    std::string n = volume::temp_name(ascii, ".001", 0x1f, 0x3fa01c9e);
    // The leading dot, ".001" and the 22 bytes from ".ombix-" to ".tmp" take 27 bytes, so 228 of
    // the 250 letters remain. The name is shortened, not the endings by which the file is
    // recognised.
    EXPECT_EQ(n.size(), 255u);
    EXPECT_TRUE(n.ends_with(".001.ombix-1f-3fa01c9e.tmp")) << n;
    EXPECT_EQ(volume::temp_name("Photos.zip", ".001", 0, 0x3fa01c9e), ".Photos.zip.001.ombix-0-3fa01c9e.tmp");

    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";  // é, two bytes each
    std::string w = volume::temp_name(wide, "", 0, 1);
    EXPECT_LE(w.size(), 255u);
    // The part between the leading dot and ".ombix-" is what was kept of the name. Its characters
    // take two bytes each, so an odd length would mean half a character.
    std::string kept = w.substr(1, w.find(".ombix-") - 1);
    EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character";
}

TEST(StagedFile, CommitMovesIntoPlaceAndDropRemoves) {
    TempDir dir;
    fs::path target = dir / "a.tar";
    {
        // Scoped so that the staged file is destroyed without a commit before the folder is
        // listed.
        auto s = StagedFile::create(target, false);
        ASSERT_TRUE(s) << s.error().text();
        ASSERT_EQ(::write(s->second, "abc", 3), 3);
        ::close(s->second);
        EXPECT_TRUE(fs::exists(s->first.temp_path()));
        // rfind with position 0 matches only at the start, so this tests the prefix.
        EXPECT_EQ(s->first.temp_path().filename().string().rfind(".a.tar.ombix-", 0), 0u);
    }  // dropped uncommitted
    EXPECT_TRUE(names_in(dir.path()).empty());

    auto s = StagedFile::create(target, false);
    ASSERT_TRUE(s);
    ASSERT_EQ(::write(s->second, "abc", 3), 3);
    ::close(s->second);
    auto size = s->first.commit();
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, 3u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.tar"});
    // The mark that tells leftovers apart stays with the temporary file.
    EXPECT_LT(::getxattr(target.c_str(), "user.ombix.owner", nullptr, 0), 0);

    // Without replace an existing target is refused here already, before any data is written.
    auto again = StagedFile::create(target, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), target.string() + ": the archive already exists");
    EXPECT_EQ(StagedFile::create(dir / "..", true).error().text(), "unsupported: the output needs a file name");
}

// Write-back starts behind the sink while it writes; a header patched
// behind that point, and data copied in the kernel, must still land.
TEST(StagedFile, SinkWithWriteBehindKeepsPatchesAndCopies) {
    TempDir dir;
    fs::path source = dir / "source.bin";
    // 3 MiB that are copied from offset 12345, so neither the start nor the length falls on a page
    // boundary.
    std::vector<uint8_t> src(3u << 20);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
    test::write_file(source, src);
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);

    std::vector<uint8_t> expect;
    // Declared outside the sink's scope, because the callback holds a reference to it and it is
    // examined after the sink is gone.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    auto s = StagedFile::create(dir / "out.zip", true);
    ASSERT_TRUE(s);
    {
        ArchiveSink sink(s->second);
        const int fd = s->first.fd();
        sink.set_write_behind([&](uint64_t offset, uint64_t length) {
            ranges.emplace_back(offset, length);
            sys::start_writeback(fd, offset, length);
        });
        // The 30 pieces make 21,000,030 bytes and the three copies, in rounds 4, 13 and 22, add
        // 3,133,383 each. With about 30.4 million bytes written, three ranges of 8 MiB fit and a
        // fourth does not.
        std::vector<uint8_t> piece(700'001);
        for (int round = 0; round < 30; ++round) {
            std::fill(piece.begin(), piece.end(), static_cast<uint8_t>(round));
            ASSERT_TRUE(sink.write_all(piece));
            expect.insert(expect.end(), piece.begin(), piece.end());
            if (round % 9 == 4) {
                auto n = sink.copy_from(in, 12345, src.size() - 12345);
                ASSERT_TRUE(n);
                ASSERT_EQ(*n, src.size() - 12345);
                expect.insert(expect.end(), src.begin() + 12345, src.end());
            }
        }
        // Kept so that writing can resume at the end after the patch; otherwise the tail would
        // overwrite data behind the header.
        const uint64_t end = sink.position();
        // Position 5 lies in the first range, for which write-back has been started by now.
        ASSERT_TRUE(sink.seek(5));
        ASSERT_TRUE(sink.write_all(bytes("patched")));
        std::copy_n("patched", 7, expect.begin() + 5);
        ASSERT_TRUE(sink.seek(end));
        ASSERT_TRUE(sink.write_all(bytes("tail")));
        expect.insert(expect.end(), {'t', 'a', 'i', 'l'});
        // Buffered bytes must reach the file before commit moves it into place.
        ASSERT_TRUE(sink.flush_buffer());
    }
    ::close(in);
    ASSERT_TRUE(s->first.commit());
    EXPECT_EQ(test::read_file(dir / "out.zip"), expect);
    // Each range once, in order, in steps of at least 8 MiB.
    ASSERT_GE(ranges.size(), 3u);
    for (size_t i = 0; i < ranges.size(); ++i) {
        // Every range starts where the one before it ended, the first at 0, so none overlaps or
        // leaves a gap.
        EXPECT_EQ(ranges[i].first, i == 0 ? 0 : ranges[i - 1].first + ranges[i - 1].second);
        EXPECT_GE(ranges[i].second, 8u << 20);
    }
}

TEST(StagedFile, CommitWithoutReplaceNeverOverwritesAFileThatAppeared) {
    TempDir dir;
    fs::path target = dir / "a.tar";
    auto s = StagedFile::create(target, false);
    ASSERT_TRUE(s);
    ::close(s->second);
    // The target was free when the file was staged and is taken only now, so the check at creation
    // cannot catch this; commit has to.
    test::write_file(target, std::string("someone else's"));
    auto r = s->first.commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(test::read_text(target), "someone else's");
    // s is still alive here, so it is the failed commit that removed the temporary file, not the
    // destructor.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.tar"});

    // With replace the existing file is replaced.
    auto t = StagedFile::create(target, true);
    ASSERT_TRUE(t);
    ASSERT_EQ(::write(t->second, "new", 3), 3);
    ::close(t->second);
    ASSERT_TRUE(t->first.commit());
    EXPECT_EQ(test::read_text(target), "new");
}

TEST(VolumeWriter, ExactMultiplesSingleVolumeAndSeeksBack) {
    TempDir dir;
    fs::path archive = dir / "b.zip";
    {
        auto w = VolumeWriter::create(archive, 4, false);
        ASSERT_TRUE(w);
        {
            // The sink sees one continuous stream; the writer maps positions to volumes. Position
            // 5 is 5 / 4 = volume 2, byte 5 % 4 = 1, which turns "4567" into "4y67".
            ArchiveSink sink(*w);
            ASSERT_TRUE(sink.write_all(bytes("0123456789AB")));
            ASSERT_TRUE(sink.seek(1));  // back into volume 1 while volume 3 is open
            ASSERT_TRUE(sink.write_all(bytes("x")));
            ASSERT_TRUE(sink.seek(5));
            ASSERT_TRUE(sink.write_all(bytes("y")));
            ASSERT_TRUE(sink.flush_buffer());
        }
        EXPECT_EQ(w->volume_count(), 3u);  // 12 bytes in volumes of 4: no empty fourth
        auto done = w->finish();
        ASSERT_TRUE(done) << done.error().text();
        // Still 12, as the two patches overwrite bytes and do not add any.
        EXPECT_EQ(done->size, 12u);
        ASSERT_EQ(done->paths.size(), 3u);
        EXPECT_EQ(done->paths[0], dir / "b.zip.001");
    }
    std::string joined;
    for (int i = 1; i <= 3; ++i) joined += test::read_text(volume::numbered_path(archive, static_cast<uint32_t>(i)));
    EXPECT_EQ(joined, "0x234y6789AB");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b.zip.001", "b.zip.002", "b.zip.003"}));

    // Output that fits in one volume gets the plain name, without .001.
    auto one = VolumeWriter::create(dir / "c.zip", 100, false);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->write(bytes("abc")).value_or(0), 3u);
    auto done = one->finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->paths, std::vector<fs::path>{dir / "c.zip"});

    // Two full volumes cover positions 0 to 7, so a seek to 9 would leave a hole at 8.
    auto past = VolumeWriter::create(dir / "d.zip", 4, false);
    ASSERT_TRUE(past);
    ASSERT_TRUE(past->write(bytes("abcd")));
    ASSERT_TRUE(past->write(bytes("efgh")));
    // A position beyond the next unmade volume.
    EXPECT_FALSE(past->seek(9));
}

TEST(VolumeWriter, ReplacesAnEarlierSetWholeAndRefusesWithoutReplace) {
    TempDir dir;
    fs::path archive = dir / "Backup.zip";
    // A plain archive and a numbered set under one name: both belong to what has to be replaced.
    test::write_file(archive, std::string("plain"));
    for (int i = 1; i <= 5; ++i) test::write_file(volume::numbered_path(archive, i), std::string("old"));

    auto refused = VolumeWriter::create(archive, 4, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), archive.string() + ": the archive already exists");

    auto w = VolumeWriter::create(archive, 4, true);
    ASSERT_TRUE(w);
    for (std::string_view part : {"aaaa", "bbbb", "cc"}) ASSERT_TRUE(w->write(bytes(part)));
    auto done = w->finish();
    ASSERT_TRUE(done) << done.error().text();
    // The plain file and volumes 4 and 5 must go too. Left beside a new set of three, the old
    // volumes would look like its continuation.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Backup.zip.001", "Backup.zip.002", "Backup.zip.003"}));
    EXPECT_EQ(test::read_text(dir / "Backup.zip.003"), "cc");
    for (int i = 1; i <= 3; ++i)
        EXPECT_LT(::getxattr(volume::numbered_path(archive, i).c_str(), "user.ombix.owner", nullptr, 0), 0);
}

TEST(StaleFiles, ADeadProcessLeftoverIsSweptAndALiveOneKept) {
    TempDir dir;
    fs::path target = dir / "c.tar";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit runs no destructors, so the staged file and the three two-byte volumes stay behind
    // under their temporary names.
    if (child == 0) {
        // Dies without cleaning up, as a killed job would.
        auto s = StagedFile::create(target, false);
        auto w = VolumeWriter::create(dir / "v.tar", 2, false);
        if (w)
            for (std::string_view part : {"ab", "cd", "ef"}) (void)w->write(bytes(part));
        ::_exit(s && w ? 0 : 1);
    }
    // Until it is waited for, an exited child remains as a zombie that keeps its process id, so
    // the wait must come before the sweep.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(names_in(dir.path()).size(), 4u);  // one staged file, three volumes

    auto live = StagedFile::create(dir / "c.tar", false);  // sweeps c.tar's leftovers
    ASSERT_TRUE(live);
    ::close(live->second);
    // Zero for two reasons: creating live has already removed the child's file for c.tar, and
    // live's own file belongs to a running process.
    EXPECT_EQ(volume::remove_stale_beside(target), 0u) << "a live job's file was taken for stale";
    EXPECT_EQ(volume::remove_stale_beside(dir / "v.tar"), 3u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{live->first.temp_path().filename().string()});
}

// A missing .001 does not end the search, and numbers may have four digits. The plain archive is
// written last but listed first, so the order is not that of creation.
TEST(ExistingNumbered, ArchiveFirstThenVolumesInOrder) {
    TempDir dir;
    fs::path a = dir / "x.tar";
    EXPECT_TRUE(volume::existing_numbered(a).empty());
    test::write_file(dir / "x.tar.002", std::string("2"));
    test::write_file(dir / "x.tar.1000", std::string("1000"));
    test::write_file(a, std::string("a"));
    auto got = volume::existing_numbered(a);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], dir / "x.tar.002");
    EXPECT_EQ(got[2], dir / "x.tar.1000");
}

}  // namespace
}  // namespace ombix
