// ARJ archives: every method as Debian's arj writes it against `arj x`,
// the shared samples, and hand-built headers for the edge cases of the
// header walk (comment and label headers, sizes, extended headers, hosts,
// split and encrypted entries).
#include <gtest/gtest.h>

#include "formats/dos_common/dos_builder.hpp"
#include "formats/dos_common/dos_test_util.hpp"

namespace ombix {
namespace {

using namespace dostest;
using test::TempDir;

// Three directories and four files, seven entries in all, which the counts in the next test depend
// on. The sizes cover an empty file, a few bytes, and one past the in-memory limit; the random
// bytes barely compress.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "d/e");
    fs::create_directories(root / "empty");
    test::write_file(root / "a.txt", std::string("hello\n"));
    test::write_file(root / "d/big.txt", test::text_bytes(300000, 5));  // past the in-memory limit
    test::write_file(root / "d/rnd.bin", test::random_bytes(40000, 6));
    test::write_file(root / "d/e/zero", std::string());
}

// The same tree is packed once per method and unpacked twice, by arj itself and by the engine, and
// the two results must match. The method name m0 to m4 keeps archives and output directories apart
// in the shared temporary directory.
TEST(ArjTool, EveryMethodExtractsLikeArj) {
    OMBIX_REQUIRE_TOOL("arj");
    TempDir tmp;
    make_tree(tmp / "t");
    for (int m = 0; m <= 4; ++m) {
        const std::string name = "m" + std::to_string(m);
        const fs::path arch = tmp / (name + ".arj");
        // Packing runs from inside the tree on ".", so the stored names are relative to it and
        // carry no temporary path.
        auto r = test::run("cd " + test::sh_quote((tmp / "t").string()) + " && arj a -m" + std::to_string(m) +
                           " -r -y -a1 " + test::sh_quote(arch.string()) + " .");
        ASSERT_EQ(r.status, 0) << r.output;
        // arj x unpacks into the current directory, so this one has to exist before the cd in the
        // next command.
        fs::create_directories(tmp / ("arj-" + name));
        r = test::run("cd " + test::sh_quote((tmp / ("arj-" + name)).string()) + " && arj x -y " +
                      test::sh_quote(arch.string()));
        ASSERT_EQ(r.status, 0) << r.output;

        Listed l = list(arch);
        ASSERT_TRUE(l.status) << name << ": " << text(l.status);
        // Seven is the four files plus the directories d, d/e and empty; the root itself gets no
        // entry.
        EXPECT_EQ(l.table.size(), 7u) << name;
        EXPECT_EQ(text(test_archive(arch)), "ok") << name;
        auto out = extract(arch, tmp / ("ours-" + name));
        ASSERT_TRUE(out) << name << ": " << out.error().text();
        // Directories are not in this count, so it is 4 where the listing has 7.
        EXPECT_EQ(out->files, 4u) << name;
        expect_same_tree(tmp / ("ours-" + name), tmp / ("arj-" + name), name);
    }
}

TEST(ArjSamples, ListTestAndExtract) {
    const fs::path dir = test::fixtures_dir() / "arj";
    OMBIX_NEED_FIXTURE(dir);
    struct Case {
        const char* file;
        std::vector<std::string> paths;
    };
    // One list serves the five synth archives, which hold the same files packed with methods 0 to
    // 4.
    const std::vector<std::string> synth = {"README.TXT", "dir/numbers.txt", "dir/sub/hello.txt"};
    const Case cases[] = {
        {"commons-compress-bla.arj", {"test1.xml", "test2.xml"}},
        {"commons-compress-bla.unix.arj", {"test1.xml", "test2.xml"}},
        {"synth/m0.arj", synth}, {"synth/m1.arj", synth}, {"synth/m2.arj", synth},
        {"synth/m3.arj", synth}, {"synth/m4.arj", synth},
    };
    for (const Case& c : cases) {
        Listed l = list(dir / c.file);
        ASSERT_TRUE(l.status) << c.file << ": " << text(l.status);
        // The comparison is of whole vectors, so the order of the entries in the archive counts
        // too.
        EXPECT_EQ(l.paths(), c.paths) << c.file;
        EXPECT_EQ(text(test_archive(dir / c.file)), "ok") << c.file;
    }
    Listed unix_made = list(dir / "commons-compress-bla.unix.arj");
    // Asserted, not expected, because entry(0) is read right after it.
    ASSERT_EQ(unix_made.table.size(), 2u);
    EXPECT_TRUE(unix_made.table.entry(0).mode_bits().has_value());
    // The host in the header decides how the time is read: the Unix-made archive gives UTC and a
    // mode, the DOS-made one below gives local time and no mode.
    EXPECT_EQ(unix_made.table.entry(0).time().kind, EntryTime::Kind::Utc);
    Listed dos_made = list(dir / "commons-compress-bla.arj");
    EXPECT_FALSE(dos_made.table.entry(0).mode_bits().has_value());
    EXPECT_EQ(dos_made.table.entry(0).time().kind, EntryTime::Kind::Local);
}

// Listing a volume still works. Testing it reports the split entry as an error, while extraction
// succeeds, skips that entry and leaves one warning for it.
TEST(ArjSamples, VolumeSetsAreRefusedEntryByEntry) {
    const fs::path arch = test::fixtures_dir() / "arj/synth/multivolume/vol.arj";
    OMBIX_NEED_FIXTURE(arch);
    Listed l = list(arch);
    ASSERT_TRUE(l.status) << text(l.status);
    EXPECT_EQ(l.paths(), std::vector<std::string>{"dir/sub/noise.bin"});
    EXPECT_EQ(text(test_archive(arch)),
              "unsupported: dir/sub/noise.bin: compression method split across volumes is not supported");
    TempDir tmp;
    auto out = extract(arch, tmp / "out");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->skipped, 1u);
    ASSERT_EQ(out->warnings.size(), 1u);
    EXPECT_NE(out->warnings[0].find("split across volumes"), std::string::npos) << out->warnings[0];
}

// Returns the path so that a call can be nested straight into list().
fs::path write(const TempDir& tmp, const std::string& name, const Bytes& b) {
    test::write_file(tmp / name, b);
    return tmp / name;
}

TEST(ArjHeaders, CommentAndLabelHeadersAreSteppedOver) {
    TempDir tmp;
    ArjFile comment;
    comment.name = "comment";
    comment.type = 2;
    ArjFile label;
    label.name = "LABEL";
    label.type = 4;
    Bytes b = arj_main();
    append(b, arj_stored("a.txt", "alpha"));
    // The comment header sits between two files, so an index that counted it would put b.txt at 2.
    append(b, arj_block(comment));
    append(b, arj_stored("b.txt", "beta"));
    append(b, arj_block(label));
    append(b, arj_end());
    Listed l = list(write(tmp, "x.arj", b));
    ASSERT_TRUE(l.status) << text(l.status);
    EXPECT_EQ(l.paths(), (std::vector<std::string>{"a.txt", "b.txt"}));
    // The index of b.txt is 1: the comment takes none.
    EXPECT_EQ(text(test_archive(tmp / "x.arj", std::vector<uint32_t>{1})), "ok");

    // Cut short right after a comment or a label header, without the end
    // marker (a label's data may be missing too): still a whole archive.
    for (const ArjFile& last : {comment, label}) {
        // With 1000 the header claims packed bytes that are never appended, so its data would run
        // past the end of the file. With 0 the file ends exactly where the header does.
        for (uint32_t packed : {0u, 1000u}) {
            ArjFile f = last;
            f.packed = packed;
            Bytes c = arj_main();
            append(c, arj_stored("a.txt", "alpha"));
            append(c, arj_block(f));
            fs::path p = write(tmp, "cut.arj", c);
            Listed cl = list(p);
            EXPECT_TRUE(cl.status) << last.name << " " << packed << ": " << text(cl.status);
            EXPECT_EQ(cl.paths(), std::vector<std::string>{"a.txt"});
            EXPECT_EQ(text(test_archive(p)), "ok") << last.name << " " << packed;
        }
    }
}

// The first part sets each limit beside its first refused value: 2600 against 2601 bytes of basic
// header, 64 against 65 extended headers. The blocks after it build single damaged or odd archives
// by hand.
TEST(ArjHeaders, SizesAndExtendedHeaders) {
    TempDir tmp;
    struct Case {
        const char* what;
        ArjFile f;
        std::string result;
    };
    // Applies one change to a default ArjFile, so each row of the table shows just the field it is
    // about.
    auto with = [](auto change) {
        ArjFile f;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"basic header of 2600", with([](ArjFile& f) { f.basic_size = 2600; }), "ok"},
        {"basic header of 2601", with([](ArjFile& f) { f.basic_size = 2601; }), "corrupt archive: bad ARJ header"},
        {"64 extended headers", with([](ArjFile& f) { f.extended.assign(64, 3); }), "ok"},
        {"65 extended headers", with([](ArjFile& f) { f.extended.assign(65, 3); }),
         "corrupt archive: bad ARJ extended header"},
    };
    for (const Case& c : cases) {
        Bytes b = arj_main();
        // Name and data are passed beside the case's ArjFile, so the rows differ only in the shape
        // of the header.
        append(b, arj_stored("x", "data", c.f));
        append(b, arj_end());
        EXPECT_EQ(text(list(write(tmp, "x.arj", b)).status), c.result) << c.what;
    }
    // A name without its NUL runs to the end of the basic header.
    {
        ArjFile f;
        f.name = std::string(40, 'n');
        // The block is two id bytes, a two-byte size, the basic header, a four-byte CRC and a
        // two-byte zero. Cutting 4 bytes in front and 6 behind leaves the basic header alone.
        Bytes block = arj_block(f);
        // Drop the NUL and the comment's NUL, fix the size and CRC.
        Bytes basic(block.begin() + 4, block.end() - 6);
        // The two strings stand last in the basic header, so once both NULs are gone it ends on
        // the fortieth n.
        basic.resize(basic.size() - 2);
        Bytes b = arj_main();
        b.insert(b.end(), {0x60, 0xEA});
        // Written after the cut, so the size matches the shortened header and the name has no byte
        // beyond it to run into.
        le(b, basic.size(), 2);
        append(b, basic);
        // The CRC covers the basic header alone and is computed anew; with the old one the listing
        // would stop at a CRC mismatch and never reach the name.
        le(b, crc::crc32(0, basic), 4);
        // A size of zero ends the list of extended headers.
        le(b, 0, 2);
        append(b, arj_end());
        Listed l = list(write(tmp, "noname.arj", b));
        ASSERT_TRUE(l.status) << text(l.status);
        EXPECT_EQ(l.paths(), std::vector<std::string>{std::string(40, 'n')});
    }
    // A damaged header CRC, and the fourth header of three good ones.
    {
        Bytes b = arj_main();
        for (const char* n : {"one", "two", "three"}) append(b, arj_stored(n, n));
        Bytes bad = arj_stored("four", "4");
        // Byte 10 is 6 bytes into the basic header, behind the id and the size, so the flip falls
        // under the CRC. The expected message names the last good entry, three.
        bad[10] ^= 1;
        append(b, bad);
        EXPECT_EQ(text(list(write(tmp, "crc.arj", b)).status),
                  "corrupt archive: after three: ARJ header CRC mismatch");
    }
    // Not an archive: the first header is no main header.
    {
        Bytes b = arj_stored("x", "data");
        EXPECT_EQ(text(list(write(tmp, "nomain.arj", b)).status), "corrupt archive: not an ARJ archive");
    }
}

TEST(ArjHeaders, HostsTimesModesAndFlags) {
    TempDir tmp;
    ArjFile unix_file;
    unix_file.host = 2;
    unix_file.mode = 0100755;
    unix_file.stamp = 1700000000;
    ArjFile day0;
    // The date is the high half of the stamp: 30 << 9 is 15360, month 1 adds 32 and day 0 nothing,
    // so 0x3C20 goes above a zero time. No month has a day 0, and the entry must list without a
    // time.
    day0.stamp = (uint32_t{(2010 - 1980) << 9 | 1 << 5 | 0} << 16);
    ArjFile split;
    split.flags = 0x04;
    split.method = 1;
    ArjFile secret;
    secret.flags = 0x01;
    ArjFile odd;
    odd.method = 7;
    // The order of the appends fixes the indexes used below: unix 0, dos 1, day0 2, split 3,
    // secret 4, odd 5.
    Bytes b = arj_main();
    append(b, arj_stored("unix", "u", unix_file));
    append(b, arj_stored("dos", "d"));
    append(b, arj_stored("day0", "z", day0));
    append(b, arj_stored("split", "s", split));
    append(b, arj_stored("secret", "x", secret));
    append(b, arj_stored("odd", "o", odd));
    append(b, arj_end());
    const fs::path p = write(tmp, "h.arj", b);
    Listed l = list(p);
    ASSERT_TRUE(l.status) << text(l.status);
    ASSERT_EQ(l.table.size(), 6u);
    // The header holds 0100755; the regular-file bit is dropped and the permissions remain.
    EXPECT_EQ(l.table.entry(0).mode_bits(), 0755u);
    EXPECT_EQ(l.table.entry(0).time(), EntryTime::utc(1700000000));
    EXPECT_FALSE(l.table.entry(1).mode_bits());
    EXPECT_EQ(l.table.entry(1).time().kind, EntryTime::Kind::Local);
    EXPECT_TRUE(l.table.entry(2).time().is_none());
    EXPECT_TRUE(l.table.entry(4).encrypted());

    const std::pair<uint32_t, std::string> refusals[] = {
        {3, "unsupported: split: compression method split across volumes is not supported"},
        {4, "unsupported: secret: encrypted entries are not supported"},
        {5, "unsupported: odd: compression method 7 is not supported"},
    };
    // Each refused entry is selected alone, since a test of the whole archive returns a single
    // status and could show just one of the three messages.
    for (const auto& [index, message] : refusals)
        EXPECT_EQ(text(test_archive(p, std::vector<uint32_t>{index})), message);
    auto out = extract(p, tmp / "out");
    ASSERT_TRUE(out) << out.error().text();
    // unix, dos and day0 are written; split, secret and odd are skipped with one warning each, and
    // the extraction as a whole still succeeds.
    EXPECT_EQ(out->files, 3u);
    EXPECT_EQ(out->skipped, 3u);
    EXPECT_EQ(out->warnings.size(), 3u);
    EXPECT_EQ(test::read_text(tmp / "out/unix"), "u");
    EXPECT_FALSE(fs::exists(tmp / "out/secret"));
}

}  // namespace
}  // namespace ombix
