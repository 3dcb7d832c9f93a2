#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_util.hpp"
#include "engine/archive/format.hpp"
#include "engine/io/volume.hpp"

using namespace ombix;
using namespace ombix::test;

namespace {

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return {v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(from + n)};
}

// Writes `data` cut into pieces of the given sizes as name.001, name.002, ...
std::vector<fs::path> write_numbered(const fs::path& dir, const std::string& stem, const std::vector<uint8_t>& data,
                                     const std::vector<size_t>& sizes) {
    std::vector<fs::path> out;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        fs::path p = dir / volume::numbered_name(stem, static_cast<uint32_t>(i + 1), 3);
        write_file(p, slice(data, at, sizes[i]));
        at += sizes[i];
        out.push_back(p);
    }
    return out;
}

std::vector<uint8_t> read_all(const ArchiveSource& src) {
    std::vector<uint8_t> out(src.size());
    EXPECT_TRUE(src.read_exact_at(out, 0));
    return out;
}

std::string missing_of(const Result<ArchiveSourcePtr>& r) {
    if (r) return "(opened)";
    if (!r.error().is(EngineError::Kind::MissingVolume)) return "(other) " + r.error().text();
    return fs::path(r.error().message()).filename().string();
}

}  // namespace

TEST(ArchiveFileTest, ReadsAndReportsEndsAsCorrupt) {
    TempDir dir;
    auto data = random_bytes(5000);
    write_file(dir / "a.bin", data);
    auto src = ArchiveSource::open(dir / "a.bin", format::is_archive_name);
    ASSERT_TRUE(src) << src.error().text();
    EXPECT_TRUE((*src)->file());
    EXPECT_EQ((*src)->size(), 5000u);
    EXPECT_EQ((*src)->volume_count(), 1u);
    EXPECT_EQ(read_all(**src), data);

    std::vector<uint8_t> buf(100);
    auto end = (*src)->read_exact_or_corrupt(buf, 4950);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "corrupt archive: unexpected end of file");
    auto eof = (*src)->read_exact_at(buf, 4950);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(eof.error().text(), "failed to fill whole buffer");
    auto past = (*src)->read_at(buf, UINT64_MAX);
    ASSERT_TRUE(past);
    EXPECT_EQ(*past, 0u);

    auto missing = ArchiveFile::open(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(EngineError::Kind::Io));
    EXPECT_EQ(missing.error().path(), (dir / "nope").string());
}

TEST(VolumeSetTest, ReadsStopAtVolumeBoundariesAndEndIsFlagged) {
    TempDir dir;
    auto data = random_bytes(3000);
    auto paths = write_numbered(dir.path(), "d.7z", data, {1000, 0, 1500, 500});
    auto src = ArchiveSource::open(paths[0], format::is_archive_name);
    ASSERT_TRUE(src) << src.error().text();
    const VolumeSet* set = (*src)->volume_set();
    ASSERT_TRUE(set);
    EXPECT_EQ((*src)->path(), dir / "d.7z");
    EXPECT_EQ(set->next_volume(), dir / "d.7z.005");
    EXPECT_EQ((*src)->volume_count(), 4u);
    EXPECT_EQ((*src)->size(), 3000u);
    ASSERT_EQ(set->volumes().size(), 4u);
    EXPECT_EQ(set->volumes()[2].start, 1000u);
    EXPECT_EQ(set->volumes()[3].start, 2500u);

    std::vector<uint8_t> buf(800);
    auto n = (*src)->read_at(buf, 900);  // 100 bytes left in the first volume
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    EXPECT_EQ(slice(buf, 0, 100), slice(data, 900, 100));
    n = (*src)->read_at(buf, 1000);  // skips the empty second volume
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 800u);
    EXPECT_EQ(buf, slice(data, 1000, 800));
    EXPECT_EQ(read_all(**src), data);

    EXPECT_FALSE(set->end_reached());
    n = (*src)->read_at(std::span<uint8_t>(), 3000);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_FALSE(set->end_reached());
    n = (*src)->read_at(buf, 3000);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(set->end_reached());

    // The end of a numbered set that ran out of volumes names the next one;
    // a path-carrying I/O error or a plain file keep their own error.
    auto turned = VolumeSet::missing_volume_error(**src, EngineError::corrupt("unexpected end of file"));
    EXPECT_TRUE(turned.is(EngineError::Kind::MissingVolume));
    EXPECT_EQ(turned.message(), (dir / "d.7z.005").string());
    auto with_path = EngineError::io(IoError::other("x"), "p");
    EXPECT_EQ(VolumeSet::missing_volume_error(**src, with_path), with_path);
    // Once a new operation clears the flag, damage is damage again.
    set->clear_end_reached();
    EXPECT_EQ(VolumeSet::missing_volume_error(**src, EngineError::corrupt("x")), EngineError::corrupt("x"));
    write_file(dir / "plain", "abc");
    auto plain = ArchiveSource::open(dir / "plain", format::is_archive_name);
    ASSERT_TRUE(plain);
    auto c = EngineError::corrupt("unexpected end of file");
    EXPECT_EQ(VolumeSet::missing_volume_error(**plain, c), c);
}

TEST(VolumeSetTest, KeepsSixteenVolumesOpenMostRecentFirst) {
    TempDir dir;
    auto data = random_bytes(20 * 10);
    auto paths = write_numbered(dir.path(), "v.tar", data, std::vector<size_t>(20, 10));
    auto src = ArchiveSource::open(paths[0], format::is_archive_name);
    ASSERT_TRUE(src);
    const VolumeSet* set = (*src)->volume_set();
    ASSERT_TRUE(set);
    uint8_t b[10];
    for (uint64_t i = 0; i < 16; ++i) ASSERT_TRUE((*src)->read_exact_at(b, i * 10));
    EXPECT_EQ(set->open_volumes().size(), 16u);
    EXPECT_EQ(set->open_volumes().back(), 0u);
    ASSERT_TRUE((*src)->read_exact_at(b, 16 * 10));  // volume 17 pushes volume 1 out
    auto open = set->open_volumes();
    EXPECT_EQ(open.size(), 16u);
    EXPECT_EQ(open.front(), 16u);
    EXPECT_EQ(std::count(open.begin(), open.end(), 0u), 0);
    ASSERT_TRUE((*src)->read_exact_at(b, 0));
    EXPECT_EQ(set->open_volumes().front(), 0u);
    EXPECT_EQ(slice(data, 0, 10), std::vector<uint8_t>(b, b + 10));
    ASSERT_TRUE((*src)->read_exact_at(b, 20));  // a hit moves to the front
    EXPECT_EQ(set->open_volumes().front(), 2u);
    EXPECT_EQ(set->open_volumes().size(), 16u);
}

TEST(VolumeSetTest, ConcurrentReadsSeeTheRightBytes) {
    TempDir dir;
    auto data = random_bytes(40 * 997);
    auto paths = write_numbered(dir.path(), "c.zip", data, std::vector<size_t>(40, 997));
    auto src = ArchiveSource::open(paths[0], format::is_archive_name);
    ASSERT_TRUE(src);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buf(1500);
            for (uint64_t off = static_cast<uint64_t>(t) * 131; off + buf.size() <= data.size(); off += 1777) {
                if (!(*src)->read_exact_at(buf, off) || buf != slice(data, off, buf.size())) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE((*src)->volume_set()->open_volumes().size(), 16u);
}

TEST(VolumeSetTest, VanishedVolumeNamesItsPath) {
    TempDir dir;
    auto data = random_bytes(300);
    auto paths = write_numbered(dir.path(), "g.7z", data, {100, 100, 100});
    auto src = ArchiveSource::open(paths[0], format::is_archive_name);
    ASSERT_TRUE(src);
    fs::remove(paths[1]);
    std::vector<uint8_t> buf(50);
    auto r = (*src)->read_at(buf, 150);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::NotFound);
    EXPECT_TRUE(r.error().text().starts_with(paths[1].string() + ": ")) << r.error().text();
}

TEST(VolumeNamesTest, ParsesNumberedAndZipPartNames) {
    struct Case {
        const char* name;
        const char* stem;  // nullptr: not a numbered name
        uint32_t number, width;
    };
    const Case cases[] = {
        {"a.001", "a", 1, 3},          {"a.7z.0001", "a.7z", 1, 4},    {"a.7z.1000", "a.7z", 1000, 3},
        {"backup.tar.1000", "backup.tar", 1000, 3}, {"photo.2024", nullptr, 0, 0}, {"a.000", nullptr, 0, 0},
        {"a.01", nullptr, 0, 0},       {".001", nullptr, 0, 0},        {"a.00x", nullptr, 0, 0},
        {"a.zip.99999999999", nullptr, 0, 0}, {"x.123", "x", 123, 3},
    };
    for (const Case& c : cases) {
        auto nn = volume::parse_numbered_name(c.name, format::is_archive_name);
        if (!c.stem) {
            EXPECT_FALSE(nn) << c.name;
            continue;
        }
        ASSERT_TRUE(nn) << c.name;
        EXPECT_EQ(nn->stem, c.stem) << c.name;
        EXPECT_EQ(nn->number, c.number) << c.name;
        EXPECT_EQ(nn->width, c.width) << c.name;
    }
    EXPECT_EQ(volume::parse_zip_part_name("a.z01"), "a");
    EXPECT_EQ(volume::parse_zip_part_name("a.Z100"), "a");
    for (const char* no : {"a.z1", "a.z00", "a.zip", ".z01", "a.z0x"}) EXPECT_FALSE(volume::parse_zip_part_name(no)) << no;

    EXPECT_EQ(volume::whole_archive_name("x.Z05", format::is_archive_name), "x.zip");
    EXPECT_EQ(volume::whole_archive_name("a.tar.gz.0007", format::is_archive_name), "a.tar.gz");
    EXPECT_EQ(volume::whole_archive_name("a.7z.001", format::is_archive_name), "a.7z");
    EXPECT_FALSE(volume::whole_archive_name("report.txt", format::is_archive_name));
    EXPECT_EQ(volume::numbered_name("s", 1234, 3), "s.1234");
    EXPECT_EQ(volume::zip_part_name("s", 'Z', 7), "s.Z07");
}

TEST(VolumeNamesTest, ScansSiblingsOfTheSameWidth) {
    TempDir dir;
    for (const char* n : {"x.7z.0001", "x.7z.0002", "x.7z.005", "x.7z.1000", "x.7z.0000", "x.7zz.0003", "y.7z.0004",
                          "x.7z.00a1"})
        write_file(dir / n, "v");
    auto got = volume::scan_numbered_siblings(dir.path(), "x.7z", 4, format::is_archive_name);
    ASSERT_TRUE(got);
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, (std::vector<uint32_t>{1, 2, 1000}));
    EXPECT_FALSE(volume::scan_numbered_siblings(dir / "none", "x", 3, format::is_archive_name));
}

TEST(VolumeDiscoveryTest, FindsSetsAndGaps) {
    struct Case {
        std::vector<const char*> files;
        const char* open;
        const char* missing;  // nullptr: opens
        uint64_t volumes;
    };
    const Case cases[] = {
        {{"a.zip.001", "a.zip.002", "a.zip.004"}, "a.zip.002", "a.zip.003", 0},
        {{"a.zip.001", "a.zip.002"}, "a.zip.002", nullptr, 2},
        {{"a.zip.001"}, "a.zip.003", "a.zip.002", 0},
        {{"notes.002"}, "notes.002", nullptr, 1},
        {{"data.7z.002"}, "data.7z.002", "data.7z.001", 0},
        {{"a.7z.0001", "a.7z.0002", "a.7z.0003", "a.7z.005"}, "a.7z.0002", nullptr, 3},
        {{"a.7z.0001", "a.7z.0002", "a.7z.0003", "a.7z.0005"}, "a.7z.0002", "a.7z.0004", 0},
        {{"x.z01", "x.z02", "x.zip"}, "x.z02", nullptr, 3},
        {{"x.z01", "x.z03", "x.zip"}, "x.z01", "x.z02", 0},
        {{"x.z01"}, "x.z01", "x.zip", 0},
        {{"X.Z01"}, "X.Z01", "X.ZIP", 0},
        {{"x.zip"}, "x.zip", nullptr, 1},
        // Other letter cases than the part suggests.
        {{"x.z01", "x.z02", "x.ZIP"}, "x.z01", nullptr, 3},
        {{"x.Z01", "x.z02", "x.zip"}, "x.Z01", nullptr, 3},
        {{"x.Z01", "x.Z02", "x.Zip"}, "x.z02", nullptr, 3},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const char* f : c.files) write_file(dir / f, std::string(f));
        auto r = ArchiveSource::open(dir / c.open, format::is_archive_name);
        SCOPED_TRACE(c.open);
        if (c.missing) {
            EXPECT_EQ(missing_of(r), c.missing);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ((*r)->volume_count(), c.volumes);
    }
}

TEST(VolumeDiscoveryTest, ZipSplitOrderAndKnownDiskCount) {
    TempDir dir;
    write_file(dir / "x.z01", "one-");
    write_file(dir / "x.Z02", "two-");
    write_file(dir / "x.ZIP", "end");
    auto r = ArchiveSource::open(dir / "x.z02", format::is_archive_name);  // letter case mixed on purpose
    ASSERT_TRUE(r) << r.error().text();
    const VolumeSet* set = (*r)->volume_set();
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->zip_split());
    EXPECT_FALSE(set->next_volume());
    EXPECT_EQ((*r)->path(), dir / "x.ZIP");
    std::vector<uint8_t> all(11);
    ASSERT_TRUE((*r)->read_exact_at(all, 0));
    EXPECT_EQ(std::string(all.begin(), all.end()), "one-two-end");

    auto known = ArchiveSource::open_zip_split(dir / "x.ZIP", 3);
    ASSERT_TRUE(known);
    EXPECT_EQ((*known)->volume_count(), 3u);
    auto more = ArchiveSource::open_zip_split(dir / "x.ZIP", 5);
    EXPECT_EQ(missing_of(more), "x.Z03");
    auto one = ArchiveSource::open_zip_split(dir / "x.ZIP", 1);
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)->volume_count(), 1u);
}

TEST(SourceReadersTest, StreamViews) {
    TempDir dir;
    auto data = random_bytes(10000);
    auto paths = write_numbered(dir.path(), "r.7z", data, {3000, 3000, 4000});
    auto src = ArchiveSource::open(paths[0], format::is_archive_name);
    ASSERT_TRUE(src);

    SourceReader sr(*src, 100);
    std::vector<uint8_t> out;
    ASSERT_TRUE(io::read_to_end(sr, out));
    EXPECT_EQ(out, slice(data, 100, 9900));

    std::atomic<bool> flag{false};
    CancellableReader cr(**src, 50, flag);
    std::vector<uint8_t> b(10);
    ASSERT_TRUE(cr.read(b));
    EXPECT_EQ(cr.offset(), 60u);
    flag = true;
    auto aborted = cr.read(b);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().kind(), IoKind::Other);
    EXPECT_EQ(aborted.error().text(), "aborted");
    EXPECT_EQ(cr.offset(), 60u);

    // Small reads through the buffer, large ones straight through.
    flag = false;
    BufferedSource bs(CancellableReader(**src, 2990, flag), 64);
    std::vector<uint8_t> got(5);
    ASSERT_TRUE(io::read_exact(bs, got));
    EXPECT_EQ(got, slice(data, 2990, 5));
    std::vector<uint8_t> rest;
    ASSERT_TRUE(io::read_to_end(bs, rest));
    EXPECT_EQ(rest, slice(data, 2995, 10000 - 2995));
    flag = true;
    BufferedSource stopped(CancellableReader(**src, 0, flag), 64);
    EXPECT_FALSE(stopped.read(got));

    BoundedSourceReader br(**src, 2500, 1000, 128);
    EXPECT_EQ(br.remaining(), 1000u);
    auto filled = br.fill_buf();
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->size(), 128u);
    br.consume(28);
    std::vector<uint8_t> big(600);
    ASSERT_TRUE(br.read_exact(big));
    EXPECT_EQ(big, slice(data, 2528, 600));
    std::vector<uint8_t> tail;
    ASSERT_TRUE(io::read_to_end(br, tail));
    EXPECT_EQ(tail, slice(data, 3128, 372));
    BoundedSourceReader short_one(*src, 9990, 100, 16);
    std::vector<uint8_t> twenty(20);
    auto eof = short_one.read_exact(twenty);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().text(), "failed to fill whole buffer");
}

TEST(SplitToolsTest, SetsMadeByToolsReadAsOneSource) {
    OMBIX_REQUIRE_TOOL("split");
    OMBIX_REQUIRE_TOOL("zip");
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "in/a.bin", random_bytes(200000, 7));
    write_file(dir / "in/b.txt", text_bytes(50000, 3));
    auto in = sh_quote((dir / "in").string());
    auto d = sh_quote(dir.path().string());
    ASSERT_EQ(run("cd " + d + " && tar cf whole.tar in && split -b 70000 -d -a 3 --numeric-suffixes=1 whole.tar "
                  "t.tar. && zip -qr -s 64k z.zip in && 7zz a -bd -v80k s.7z " + in + " >/dev/null")
                  .status,
              0);
    struct Case {
        const char* open;
        uint64_t min_volumes;
    };
    for (Case c : {Case{"t.tar.002", 3}, Case{"z.z01", 3}, Case{"z.zip", 1}, Case{"s.7z.003", 3}}) {
        auto src = ArchiveSource::open(dir / c.open, format::is_archive_name);
        ASSERT_TRUE(src) << c.open << ": " << src.error().text();
        EXPECT_GE((*src)->volume_count(), c.min_volumes) << c.open;
    }
    auto tar = ArchiveSource::open(dir / "t.tar.001", format::is_archive_name);
    ASSERT_TRUE(tar);
    EXPECT_EQ(read_all(**tar), read_file(dir / "whole.tar"));
}
