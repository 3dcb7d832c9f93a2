// Opening, listing and testing tars and single compressed files: the
// content decides the format, entry numbering, selections, cut-short data,
// volume sets and the names, times and sizes of single streams.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/formats/tar/tar.hpp"
#include "engine/extract/options.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"
#include "support/tar_builder.hpp"

namespace ombix::tar_reader_test {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::run;
using test::sh_quote;
using test::TarBuilder;
using test::TempDir;

// What one listing attempt leaves behind. The table and status are kept together because a listing
// can fail part way and still have filled in the entries before the fault, and several tests check
// both.
struct Listed {
    EntryTable table;
    Status status;
};

// A failed open is folded into the same status a failed listing would set, with the table left
// empty, so a caller has a single place to look for the error.
Listed list(const fs::path& p) {
    Listed out;
    auto r = test::open_tar(p);
    if (!r) {
        out.status = fail(r.error());
        return out;
    }
    CancelFlag c;
    Progress progress(c);
    // The table is handed over by reference rather than returned in the result, so entries added
    // before a failure can still be counted: a tar cut inside its second member yields two entries
    // and an error.
    out.status = (*r)->list(out.table, progress);
    return out;
}

// Runs the reader's own test over an archive. With no selection the whole archive is tested; with
// one, the indexes are the zero-based positions a listing gives.
Status test_archive(const fs::path& p, std::optional<std::vector<uint32_t>> sel = std::nullopt) {
    OMBIX_ASSIGN(auto r, test::open_tar(p));
    CancelFlag c;
    Progress progress(c);
    ExtractOptions o;
    o.selection = std::move(sel);
    return r->test(o, progress);
}

// Turns success into the word "ok", so one string comparison checks both that a call failed and
// why, and a mismatch prints the actual message.
std::string text(const Status& s) { return s ? "ok" : s.error().text(); }

// Ten small members in a plain tar.
std::vector<uint8_t> ten_members() {
    TarBuilder b;
    // Each member has its own size, 100 to 109 bytes, so a byte count shows which members were
    // read. All stay under 512 bytes, so every member takes one header block and one data block.
    for (int i = 0; i < 10; ++i) b.file("m" + std::to_string(i), std::string(100 + i, 'a' + i));
    b.end();
    return b.bytes;
}

TEST(TarOpen, ContentDecidesTheFormat) {
    OMBIX_REQUIRE_TOOL("gzip");
    OMBIX_REQUIRE_TOOL("bzip2");
    TempDir d;
    test::write_file(d / "plain.txt", std::string("just text\n"));
    test::write_file(d / "t.tar", ten_members());
    // The names mislead on purpose: x.tar.gz holds plain text and y.gz holds a tar. The two bytes
    // in short.gz are far fewer than a 512-byte tar header, so probing must cope with a stream
    // that ends early.
    sh("cd " + sh_quote(d.path()) + " && gzip -c plain.txt > x.tar.gz && gzip -c t.tar > y.gz && bzip2 -c t.tar > z.bz2"
       " && printf 'hi' | gzip -c > short.gz && printf 'not xz at all, no' > bad.xz && cp t.tar t.tar.001 && cp t.tar t.tar.002");
    struct Case {
        const char* name;
        ArchiveFormat format;
    };
    for (Case c : {Case{"x.tar.gz", ArchiveFormat::Gz}, Case{"y.gz", ArchiveFormat::TarGz},
                   Case{"z.bz2", ArchiveFormat::TarBz2}, Case{"short.gz", ArchiveFormat::Gz},
                   Case{"t.tar", ArchiveFormat::Tar}}) {
        auto r = test::open_tar(d / c.name);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ((*r)->format(), c.format) << c.name;
    }
    // A file detected as xz that does not decode still opens; listing fails.
    auto bad = test::open_tar(d / "bad.xz", ArchiveFormat::Xz);
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)->format(), ArchiveFormat::Xz);
    CancelFlag c;
    Progress p(c);
    ExtractOptions o;
    EXPECT_FALSE((*bad)->test(o, p));
    // A numbered set of a tar opens as one tar.
    auto set = test::open_tar(d / "t.tar.001");
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ((*set)->format(), ArchiveFormat::Tar);

    Listed x = list(d / "x.tar.gz");
    ASSERT_TRUE(x.status) << text(x.status);
    ASSERT_EQ(x.table.size(), 1u);
    EXPECT_EQ(x.table.path(0), "plain.txt");
    Listed y = list(d / "y.gz");
    ASSERT_TRUE(y.status) << text(y.status);
    EXPECT_EQ(y.table.size(), 10u);
    // The members of a compressed tar share one stream, so no single member has a packed size. In
    // the plain tar below, the packed size is the data size itself.
    EXPECT_FALSE(y.table.entry(0).packed_size());
    Listed t = list(d / "t.tar");
    // Entry 3 has 100 + 3 bytes of data; the padding to 512 is not counted. Three members of 1024
    // bytes come before it, so its header is at 3072.
    EXPECT_EQ(t.table.entry(3).packed_size(), 103u);
    EXPECT_EQ(t.table.entry(3).offset, 3u * 1024);
}

TEST(TarTest, SelectionsStopAndNumberAlike) {
    OMBIX_REQUIRE_TOOL("gzip");
    TempDir d;
    test::write_file(d / "t.tar", ten_members());
    sh("cd " + sh_quote(d.path()) + " && gzip -c t.tar > t.tar.gz");
    for (const char* name : {"t.tar", "t.tar.gz"}) {
        EXPECT_TRUE(test_archive(d / name)) << name;
        EXPECT_TRUE(test_archive(d / name, std::vector<uint32_t>{5})) << name;
        // Entries are numbered 0 to 9, so 3 is found but 12 never comes. Reaching the end with a
        // selected index still open must be an error, in the plain and the compressed tar alike.
        EXPECT_EQ(text(test_archive(d / name, std::vector<uint32_t>{3, 12})),
                  "corrupt archive: the data ends before the selected entries")
            << name;
    }
    // Selected bytes and items are counted.
    auto r = test::open_tar(d / "t.tar.gz");
    CancelFlag c;
    Progress p(c);
    ExtractOptions o;
    o.selection = std::vector<uint32_t>{1, 2};
    ASSERT_TRUE((*r)->test(o, p));
    // Members 1 and 2 hold 101 and 102 bytes. Member 0 has to be decompressed to get past it, but
    // its 100 bytes must not show in the count.
    EXPECT_EQ(p.done(), 101u + 102u);
    EXPECT_EQ(p.items(), 2u);
}

TEST(TarTest, CutShortAndDamagedArchives) {
    OMBIX_REQUIRE_TOOL("gzip");
    TempDir d;
    TarBuilder b;
    b.file("first", std::string(2000, 'f')).file("second", std::string(5000, 's')).end();
    // The first member takes 512 + 2048 bytes, as 2000 is padded to whole blocks, so the second
    // header starts at 2560. The cut keeps that header and 1000 of the 5000 data bytes.
    std::vector<uint8_t> cut(b.bytes.begin(), b.bytes.begin() + 2560 + 512 + 1000);
    test::write_file(d / "cut.tar", cut);
    sh("cd " + sh_quote(d.path()) + " && gzip -c cut.tar > cut.tar.gz");

    EXPECT_EQ(text(test_archive(d / "cut.tar")), "corrupt archive: second: data is cut short");
    EXPECT_EQ(text(test_archive(d / "cut.tar.gz")), "corrupt archive: second: data is cut short");
    // A listing fails the same way, after the entries before the cut.
    Listed plain = list(d / "cut.tar");
    EXPECT_EQ(text(plain.status), "corrupt archive: second: data is cut short");
    // The second entry is in the table although its data is incomplete, because its header was
    // whole.
    EXPECT_EQ(plain.table.size(), 2u);
    Listed gz = list(d / "cut.tar.gz");
    EXPECT_EQ(text(gz.status), "corrupt archive: second: data is cut short");
    EXPECT_EQ(gz.table.size(), 2u);

    // A damaged header after a member is named after it.
    std::vector<uint8_t> bad = b.bytes;
    // Byte 10 of the second header lies in its name field, behind the six letters of "second". The
    // change breaks the header checksum, so that name cannot be relied on and the message names
    // the member before it.
    bad[2560 + 10] ^= 0x55;
    test::write_file(d / "bad.tar", bad);
    EXPECT_EQ(text(test_archive(d / "bad.tar")), "corrupt archive: after first: archive header checksum mismatch");
    // A damaged gzip stream fails the test.
    auto gzbytes = test::read_file(d / "cut.tar.gz");
    gzbytes[gzbytes.size() / 2] ^= 0xFF;
    test::write_file(d / "dmg.tar.gz", gzbytes);
    EXPECT_FALSE(test_archive(d / "dmg.tar.gz"));
}

TEST(TarVolumes, MissingNextVolumeIsReported) {
    TempDir d;
    TarBuilder b;
    b.file("a", std::string(600, 'a')).file("b", std::string(700, 'b'));  // no end blocks
    // Member a takes a 512-byte header plus 600 bytes padded to 1024, so the volumes meet exactly
    // between two members. No member is cut, and only the lack of end blocks shows that more may
    // follow.
    size_t first = 512 + 1024;
    test::write_file(d / "x.tar.001", std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + first));
    test::write_file(d / "x.tar.002", std::vector<uint8_t>(b.bytes.begin() + first, b.bytes.end()));
    // The same tar as one file ends quietly without end blocks.
    test::write_file(d / "whole.tar", b.bytes);
    Listed whole = list(d / "whole.tar");
    EXPECT_TRUE(whole.status) << text(whole.status);
    EXPECT_EQ(whole.table.size(), 2u);
    // Both volumes: the set lacks only its (absent) third volume.
    Listed both = list(d / "x.tar.001");
    EXPECT_EQ(both.table.size(), 2u);
    // In a numbered set, running out of data without end blocks means another volume is expected,
    // so the error names the next number even though both members were complete.
    EXPECT_EQ(text(both.status), "missing volume: " + (d / "x.tar.003").string());
    fs::remove(d / "x.tar.002");
    Listed one = list(d / "x.tar.001");
    // Only member a lies in the first volume. It stays listed while the error names the volume
    // that was just removed.
    EXPECT_EQ(one.table.size(), 1u);
    EXPECT_EQ(text(one.status), "missing volume: " + (d / "x.tar.002").string());
    EXPECT_EQ(text(test_archive(d / "x.tar.001")), "missing volume: " + (d / "x.tar.002").string());
}

TEST(TarVolumes, CompressedSetListsAndTests) {
    OMBIX_REQUIRE_TOOL("gzip");
    TempDir d;
    TarBuilder b;
    for (int i = 0; i < 5; ++i) {
        auto t = test::text_bytes(20000, i);
        b.file("f" + std::to_string(i), std::string(t.begin(), t.end()));
    }
    b.end();
    test::write_file(d / "x.tar", b.bytes);
    // The pieces get three-digit suffixes starting at .001, the numbering the reader follows from
    // one volume to the next.
    sh("cd " + sh_quote(d.path()) + " && gzip -c x.tar > x.tar.gz && split -b 10000 -d -a 3 --numeric-suffixes=1 x.tar.gz x.tar.gz.");
    Listed l = list(d / "x.tar.gz.001");
    ASSERT_TRUE(l.status) << text(l.status);
    EXPECT_EQ(l.table.size(), 5u);
    EXPECT_TRUE(test_archive(d / "x.tar.gz.001"));
    // The last volume missing: reported as such.
    std::vector<fs::path> parts;
    for (auto& e : fs::directory_iterator(d.path()))
        if (e.path().filename().string().starts_with("x.tar.gz.0")) parts.push_back(e.path());
    // Directory iteration has no defined order. The suffixes have equal width, so sorting by path
    // puts the highest number last, and the removal below takes the final volume rather than a
    // middle one.
    std::sort(parts.begin(), parts.end());
    ASSERT_GE(parts.size(), 2u);
    fs::remove(parts.back());
    EXPECT_EQ(text(test_archive(d / "x.tar.gz.001")), "missing volume: " + parts.back().string());
}

// Names, times and sizes of single compressed files.
TEST(SingleStream, NamesTimesAndSizes) {
    for (const char* t : {"gzip", "zstd", "lz4", "xz", "lzip", "bzip2"}) OMBIX_REQUIRE_TOOL(t);
    TempDir d;
    std::string data(70000, 'q');
    test::write_file(d / "Report.txt", data);
    // Order matters: Report.txt gets its time before gzip stores it in the header. With -n, gzip
    // stores neither name nor time, so both must come from the archive file itself; its .7 seconds
    // are dropped in the expected time. zstd reading standard input has no size to record.
    sh("cd " + sh_quote(d.path()) + " && touch -d @1600000000 Report.txt"
       " && gzip -c Report.txt > named.gz && gzip -n -c Report.txt > notes.txt.gz && cp notes.txt.gz .gz && cp notes.txt.gz archive"
       " && touch -d @1500000000.7 notes.txt.gz"
       " && (gzip -c Report.txt; gzip -c Report.txt) > two.gz"
       " && zstd -q -c Report.txt > a.zst && zstd -q -c < Report.txt > nosize.zst"
       " && lz4 -q --content-size -c Report.txt > a.lz4 && xz -c Report.txt > a.xz && bzip2 -c Report.txt > a.bz2"
       " && lzip -c Report.txt > one.lz && (lzip -c Report.txt; lzip -c Report.txt; lzip -c Report.txt) > three.lz");
    if (test::have_tool("lzma")) sh("cd " + sh_quote(d.path()) + " && lzma -c Report.txt > a.lzma");
    // A size of 0 stands for a stream whose size the listing does not know. An empty time means
    // the time is not checked, not that none is expected.
    struct Case {
        const char* file;
        std::string name;
        uint64_t size;
        std::optional<int64_t> time;
    };
    // Joined streams differ by format: two.gz lists 70000, since a gzip trailer covers only its
    // own member, while three.lz lists 3 × 70000 = 210000.
    std::vector<Case> cases = {
        {"named.gz", "Report.txt", 70000, 1600000000},
        {"notes.txt.gz", "notes.txt", 70000, 1500000000},
        {"two.gz", "Report.txt", 70000, std::nullopt},
        {"a.zst", "a", 70000, std::nullopt},
        {"nosize.zst", "nosize", 0, std::nullopt},
        {"a.lz4", "a", 70000, std::nullopt},
        {"a.xz", "a", 0, std::nullopt},
        {"a.bz2", "a", 0, std::nullopt},
        {"one.lz", "one", 70000, std::nullopt},
        {"three.lz", "three", 210000, std::nullopt},
    };
    if (test::have_tool("lzma")) {
        // xz writes LZMA headers with an unknown size; a stated size is listed.
        cases.push_back({"a.lzma", "a", 0, std::nullopt});
        auto bytes = test::read_file(d / "a.lzma");
        // The size field of an LZMA header is eight little-endian bytes after one property byte
        // and four bytes of dictionary size. 70000 is 0x11170, so the bytes become 70 11 01 and
        // five zeros.
        for (int i = 0; i < 8; ++i) bytes[5 + i] = static_cast<uint8_t>(uint64_t{70000} >> (8 * i));
        test::write_file(d / "sized.lzma", bytes);
        cases.push_back({"sized.lzma", "sized", 70000, std::nullopt});
    }
    for (auto& c : cases) {
        Listed l = list(d / c.file);
        ASSERT_TRUE(l.status) << c.file << ": " << text(l.status);
        ASSERT_EQ(l.table.size(), 1u) << c.file;
        EXPECT_EQ(l.table.path(0), c.name) << c.file;
        EXPECT_EQ(l.table.entry(0).size, c.size) << c.file;
        // The one entry accounts for the whole compressed file, headers and trailers included.
        EXPECT_EQ(l.table.entry(0).packed_size(), fs::file_size(d / c.file)) << c.file;
        if (c.time) {
            EXPECT_EQ(l.table.entry(0).time(), EntryTime::utc(*c.time)) << c.file;
        }
    }
    auto src = ArchiveFile::open(d / ".gz");
    ASSERT_TRUE(src);
    // Removing the suffix from ".gz" would leave an empty name, so the file name is kept whole.
    // The header of this copy was written with -n and offers no name either.
    EXPECT_EQ(tar::single_stream_info(**src, CodecKind::Gzip)->name, ".gz");
    src = ArchiveFile::open(d / "archive");
    EXPECT_EQ(tar::single_stream_info(**src, CodecKind::Gzip)->name, "archive");
}

TEST(SingleStream, GzipHeaderNames) {
    TempDir d;
    // Builds a gzip file by hand. Flag 4 announces an extra field and flag 8 a name, in that
    // order. The name and its closing zero are written whatever the flags say, so callers must set
    // 8. The length's high byte is fixed at 0, which limits the extra field to 255 bytes.
    auto gz = [&](uint8_t flags, std::string extra, std::string name, uint32_t mtime) {
        std::vector<uint8_t> h = {0x1F, 0x8B, 8, flags, static_cast<uint8_t>(mtime), static_cast<uint8_t>(mtime >> 8),
                                  static_cast<uint8_t>(mtime >> 16), static_cast<uint8_t>(mtime >> 24), 0, 3};
        if (flags & 4) {
            h.push_back(static_cast<uint8_t>(extra.size()));
            h.push_back(0);
            h.insert(h.end(), extra.begin(), extra.end());
        }
        h.insert(h.end(), name.begin(), name.end());
        h.push_back(0);
        // An empty deflate block and the trailer of empty data.
        for (uint8_t b : {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}) h.push_back(b);
        return h;
    };
    struct Case {
        uint8_t flags;
        std::string extra, name, expect;
    };
    // Stored names are reduced to their last part, for both slash styles. A name of ".." is
    // refused and file.gz supplies "file" instead. The Latin-1 byte E9 becomes UTF-8. Flags 12 is
    // 4 + 8, so the four extra bytes must be skipped to find the name.
    for (Case c : {Case{8, "", "dir/sub/Report.txt", "Report.txt"}, Case{8, "", "C:\\x\\a.txt", "a.txt"},
                   Case{8, "", "..", "file"}, Case{8, "", "\xE9", "\xC3\xA9"}, Case{12, "abcd", "x.bin", "x.bin"}}) {
        test::write_file(d / "file.gz", gz(c.flags, c.extra, c.name, 1234));
        auto src = ArchiveFile::open(d / "file.gz");
        ASSERT_TRUE(src);
        auto info = tar::single_stream_info(**src, CodecKind::Gzip);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->name, c.expect) << c.name;
        EXPECT_EQ(info->time, EntryTime::utc(1234));
    }
    // Shorter than 18 bytes: size 0.
    test::write_file(d / "tiny.gz", std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0});
    auto src = ArchiveFile::open(d / "tiny.gz");
    // A gzip file needs 10 header and 8 trailer bytes. This one has 12, and reading its last four
    // as a size would give 0x00030300, or 197376.
    EXPECT_EQ(tar::single_stream_info(**src, CodecKind::Gzip)->size, 0u);
}

TEST(SingleStream, ExtractAndTest) {
    for (const char* t : {"gzip", "xz", "zstd", "bzip2", "lz4", "compress", "brotli", "lzip"}) OMBIX_REQUIRE_TOOL(t);
    TempDir d;
    auto data = test::text_bytes(300000, 3);
    test::write_file(d / "data.bin", data);
    sh("cd " + sh_quote(d.path()) + " && gzip -c data.bin > data.bin.gz && xz -c data.bin > data.bin.xz"
       " && zstd -q -c data.bin > data.bin.zst && bzip2 -c data.bin > data.bin.bz2 && lz4 -q -c data.bin > data.bin.lz4"
       " && compress -c data.bin > data.bin.Z && brotli -c data.bin > data.bin.br && lzip -c data.bin > data.bin.lz"
       " && (gzip -c data.bin; gzip -c data.bin) > twice.gz");
    for (const char* f : {"data.bin.gz", "data.bin.xz", "data.bin.zst", "data.bin.bz2", "data.bin.lz4", "data.bin.Z",
                          "data.bin.br", "data.bin.lz"}) {
        auto r = test::open_tar(d / f);
        ASSERT_TRUE(r) << f;
        // Each format writes the same name, data.bin, so a fresh folder per round keeps one result
        // from standing in for another.
        TempDir out;
        CancelFlag c;
        Progress p(c);
        ExtractOptions o;
        auto outcome = (*r)->extract(out.path(), o, p);
        ASSERT_TRUE(outcome) << f << ": " << outcome.error().text();
        EXPECT_EQ(test::read_file(out / "data.bin"), data) << f;
        EXPECT_EQ(p.items(), 1u);
        EXPECT_EQ(outcome->files, 1u);
        EXPECT_TRUE(test_archive(d / f)) << f;
    }
    // A selection without index 0 writes nothing.
    {
        auto r = test::open_tar(d / "data.bin.gz");
        TempDir out;
        CancelFlag c;
        Progress p(c);
        ExtractOptions o;
        // An empty selection is not the same as an unset one: it chooses no entries, while unset
        // chooses all of them.
        o.selection = std::vector<uint32_t>{};
        ASSERT_TRUE((*r)->extract(out.path(), o, p));
        EXPECT_TRUE(fs::is_empty(out.path()));
    }
    // Two gzip members: the trailer's size is the last member's only, so the
    // progress total is dropped once the bytes pass it.
    {
        auto r = test::open_tar(d / "twice.gz");
        TempDir out;
        CancelFlag c;
        uint64_t last_total = 0;
        bool any_known = false;
        ProgressSink sink = [&](const ProgressEvent& e) {
            last_total = e.total;
            any_known |= e.total_known;
            // Holds for each event: while a total is claimed, the bytes done may not exceed it.
            // The trailer promises 300000 but 600000 come out, so the claim has to be withdrawn on
            // the way.
            EXPECT_TRUE(!e.total_known || e.done <= e.total);
        };
        Progress p(c, &sink);
        ExtractOptions o;
        ASSERT_TRUE((*r)->extract(out.path(), o, p));
        // The output is called data.bin, not twice, because the name in the gzip header wins over
        // the archive's file name. Both members end up in the one file.
        EXPECT_EQ(test::read_file(out / "data.bin").size(), 600000u);
        EXPECT_EQ(p.total(), Progress::kNoTotal);
        (void)last_total;
        (void)any_known;
    }
    // A damaged stream fails the test.
    auto bytes = test::read_file(d / "data.bin.xz");
    // The damage is in the middle, so the leading bytes that identify the format stay intact.
    bytes[bytes.size() / 2] ^= 0x40;
    test::write_file(d / "dmg.xz", bytes);
    EXPECT_FALSE(test_archive(d / "dmg.xz"));
}

}  // namespace
}  // namespace ombix::tar_reader_test
