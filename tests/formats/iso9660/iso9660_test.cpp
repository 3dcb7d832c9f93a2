// The ISO 9660 catalogue: images made by xorriso and genisoimage with Rock
// Ridge and Joliet, the peers' sample images, and hand-made records for the
// rules and budgets that tools never exercise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "engine/formats/iso9660/iso9660.hpp"
#include "formats/cdimage/disc_builder.hpp"
#include "formats/iso9660/iso_builder.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::IsoBuilder;
using test::TempDir;

// Checks what mounting an ISO 9660 image lists, first with images from real tools and then with
// images laid out byte by byte. Most tool tests pack the folder from make_tree, mount the result
// and look entries up by path, so the values set there are the ones expected later. The IsoRecords
// tests fill an IsoBuilder and hand its bytes to list, which goes through the same mount, or call
// the record helpers directly. Looking up a missing path with [] adds a default entry to a map, so
// counts are taken before the lookups or from the entry list itself.
constexpr int64_t kTime = 1588748889;  // 2020-05-06 07:08:09 UTC

// lutimes changes a link itself and not its target; with utimes, the times meant for link and
// sub/up would land on a.txt. The ASSERT returns from this helper alone, so the caller carries on
// after a failure.
void set_time(const fs::path& p) {
    struct timeval tv[2] = {{kTime, 0}, {kTime, 0}};
    ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
}

// a.txt (0640), two empty files of different modes, links, a FIFO, a long
// and an accented name, and a folder.
fs::path make_tree(const fs::path& root) {
    // Makes sub as well, so the finished tree holds ten paths below the root: five regular files,
    // two links, the FIFO and two folders.
    fs::create_directories(root / "sub/deeper");
    test::write_file(root / "a.txt", std::string("hello\n"));
    ::chmod((root / "a.txt").c_str(), 0640);
    test::write_file(root / "empty1", std::string());
    ::chmod((root / "empty1").c_str(), 0600);
    test::write_file(root / "empty2", std::string());
    ::chmod((root / "empty2").c_str(), 0755);
    fs::create_symlink("a.txt", root / "link");
    fs::create_symlink("../a.txt", root / "sub/up");
    ::mkfifo((root / "fifo").c_str(), 0644);
    // The name has 104 characters, one more than a long Joliet name can hold, so a Joliet listing
    // shows it ending in .tx and a Rock Ridge listing in .txt.
    test::write_file(root / (std::string(100, 'L') + ".txt"), std::string(100, 'x'));
    test::write_file(root / "caf\xC3\xA9.txt", std::string("c\n"));
    // Times come last because adding up and deeper to sub changes the time of sub. The long and
    // the accented file are left out; their times are not checked.
    for (const char* p : {"a.txt", "empty1", "empty2", "link", "sub/up", "fifo", "sub", "sub/deeper"})
        set_time(root / p);
    return root;
}

// Hides every Rock Ridge name: the primary tree keeps its modes, times and
// links but shows its ISO names, so the Joliet tree is listed.
void drop_rock_ridge_names(std::vector<uint8_t>& img) {
    // An NM entry is two signature bytes, a length that counts its 5 fixed bytes, version 1, flags
    // and the name: a.txt gives N, M, 10, 1, 0 and five letters. Overwriting just the signature
    // lets a reader still step over the entry by its length and find the ones after it. Flags 0
    // and 1 are whole and continued names; entries with other flags, such as those for the current
    // and parent folder, stay.
    for (size_t i = 0; i + 5 < img.size(); ++i)
        if (img[i] == 'N' && img[i + 1] == 'M' && img[i + 2] >= 5 && img[i + 3] == 1 && img[i + 4] <= 1)
            img[i] = 'X', img[i + 1] = 'X';
}

TEST(IsoCatalogue, RockRidgeGivesNamesModesTimesAndLinks) {
    OMBIX_REQUIRE_TOOL("xorriso");
    TempDir dir;
    make_tree(dir / "t");
    // The first image has no Joliet tree and the other two have one, yet the same results are
    // expected: where Rock Ridge names exist, they win over Joliet.
    for (const char* opts : {"-R", "-J -R", "-J -R -joliet-long"}) {
        SCOPED_TRACE(opts);
        auto cat = test::mount(test::make_iso(dir / "t", dir / "x.iso", opts));
        ASSERT_TRUE(cat) << cat.error().text();
        auto m = test::by_path(cat->entries);
        EXPECT_EQ(m.size(), 10u);
        EXPECT_EQ(m["a.txt"].size, 6u);
        // The mode carries the file type along with the permissions: 0100000 marks a regular file
        // and 0640 is what make_tree set.
        EXPECT_EQ(m["a.txt"].mode, 0100640u);
        EXPECT_EQ(m["a.txt"].time, EntryTime::utc(kTime));
        EXPECT_EQ(m["empty1"].mode, 0100600u);
        EXPECT_EQ(m["empty2"].mode, 0100755u);
        EXPECT_EQ(m["link"].kind, EntryKind::Symlink);
        EXPECT_EQ(m["link"].link, "a.txt");
        EXPECT_EQ(m["sub/up"].link, "../a.txt");
        EXPECT_EQ(m["fifo"].kind, EntryKind::Other);
        EXPECT_EQ(m["sub/deeper"].kind, EntryKind::Folder);
        EXPECT_EQ(m[std::string(100, 'L') + ".txt"].size, 100u);
        EXPECT_EQ(m["caf\xC3\xA9.txt"].size, 2u);
    }
}

// genisoimage writes Joliet without Rock Ridge when asked (xorriso always
// adds Rock Ridge).
fs::path genisoimage(const fs::path& tree, const fs::path& out, const std::string& options) {
    // The options go in unquoted so that one string can carry several; the two paths are quoted
    // for the shell.
    auto r = test::run("genisoimage -quiet " + options + " -o " + test::sh_quote(out.string()) + " " +
                       test::sh_quote(tree.string()));
    // EXPECT, because an ASSERT cannot be used in a function that returns a value. After a failure
    // the path is returned all the same and the caller goes on to mount it.
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
}

TEST(IsoCatalogue, JolietAloneGivesUnicodeNames) {
    OMBIX_REQUIRE_TOOL("genisoimage");
    TempDir dir;
    make_tree(dir / "t");
    auto cat = test::mount(genisoimage(dir / "t", dir / "x.iso", "-J -joliet-long"));
    ASSERT_TRUE(cat) << cat.error().text();
    auto m = test::by_path(cat->entries);
    EXPECT_EQ(m["caf\xC3\xA9.txt"].size, 2u);
    EXPECT_EQ(m[std::string(100, 'L') + ".tx"].size, 100u);  // 103 characters at most
    // Joliet records hold no POSIX mode, and without Rock Ridge nothing else supplies one.
    EXPECT_FALSE(m["a.txt"].mode);
}

// Joliet names with what Rock Ridge says of the same files. genisoimage
// gives the empty files, the FIFO, the link and the next file one
// location: each keeps its own mode, and only the link becomes a link.
TEST(IsoCatalogue, JolietEntriesTakeTheirOwnPrimaryRecords) {
    OMBIX_REQUIRE_TOOL("genisoimage");
    TempDir dir;
    make_tree(dir / "t");
    auto img = test::read_file(genisoimage(dir / "t", dir / "x.iso", "-J -R -joliet-long"));
    // Has to happen before the image is written out and mounted: with its names intact the Rock
    // Ridge tree would be listed, and the joining of the two trees would not be tried.
    drop_rock_ridge_names(img);
    test::write_file(dir / "y.iso", img);
    auto cat = test::mount(dir / "y.iso");
    ASSERT_TRUE(cat) << cat.error().text();
    auto m = test::by_path(cat->entries);
    EXPECT_EQ(m["caf\xC3\xA9.txt"].size, 2u);  // a Joliet name
    EXPECT_EQ(m["a.txt"].mode, 0100640u);
    EXPECT_EQ(m["a.txt"].time, EntryTime::utc(kTime));
    EXPECT_EQ(m["empty1"].kind, EntryKind::File);
    EXPECT_EQ(m["empty1"].mode, 0100600u);
    EXPECT_EQ(m["empty2"].kind, EntryKind::File);
    EXPECT_EQ(m["empty2"].mode, 0100755u);
    EXPECT_EQ(m["link"].kind, EntryKind::Symlink);
    EXPECT_EQ(m["link"].link, "a.txt");
    EXPECT_EQ(m["sub/up"].link, "../a.txt");
    EXPECT_EQ(m["fifo"].kind, EntryKind::Other);
    // make_tree sets no mode on this file, so 0644 depends on the umask in force when it was made.
    // The name is the cut Joliet one, while the mode comes from the primary record.
    EXPECT_EQ(m[std::string(100, 'L') + ".tx"].mode, 0100644u);
    EXPECT_EQ(m[std::string(100, 'L') + ".tx"].size, 100u);
}

TEST(IsoCatalogue, RelocatedDeepFoldersStandWhereTheyBelong) {
    OMBIX_REQUIRE_TOOL("genisoimage");
    TempDir dir;
    fs::path deep = dir / "t";
    // Twelve levels are more than the eight ISO 9660 allows, so genisoimage moves the deeper part
    // to a relocation folder and leaves Rock Ridge entries that tell where it belongs.
    for (int i = 1; i <= 12; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    test::write_file(deep / "f", std::string("deep\n"));
    auto r = test::run("genisoimage -quiet -R -o " + test::sh_quote((dir / "x.iso").string()) + " " +
                       test::sh_quote((dir / "t").string()));
    ASSERT_EQ(r.status, 0) << r.output;
    auto cat = test::mount(dir / "x.iso");
    ASSERT_TRUE(cat) << cat.error().text();
    auto m = test::by_path(cat->entries);
    EXPECT_EQ(m["d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/f"].size, 5u);
    // With the root as level 1, d8 would be level 9, the first past the limit. Whatever record
    // stands in its place must be listed as a folder.
    EXPECT_EQ(m["d1/d2/d3/d4/d5/d6/d7/d8"].kind, EntryKind::Folder);
    // Nothing twice, and no empty relocation folder.
    EXPECT_EQ(m.size(), 13u);
    // Twelve folders and one file make 13. The map keeps one entry per path, so a path listed
    // twice would show in this count and not in the one before.
    EXPECT_EQ(cat->entries.size(), 13u);
}

TEST(IsoCatalogue, PeerSampleImages) {
    const fs::path iso = test::fixtures_dir() / "iso";
    OMBIX_NEED_FIXTURE(iso / "test_read_format_iso_joliet_rockridge.iso");
    auto jr = test::mount(iso / "test_read_format_iso_joliet_rockridge.iso");
    ASSERT_TRUE(jr) << jr.error().text();
    auto m = test::by_path(jr->entries);
    EXPECT_EQ(m["long-joliet-file-name.textfile"].size, 6u);
    EXPECT_EQ(m["symlink"].kind, EntryKind::Symlink);
    EXPECT_EQ(m["hardlink"].size, 6u);

    auto jl = test::mount(iso / "test_read_format_iso_joliet_long.iso");
    ASSERT_TRUE(jl) << jl.error().text();
    m = test::by_path(jl->entries);
    EXPECT_EQ(m["1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123"].size,
              6u);

    auto me = test::mount(iso / "test_read_format_iso_multi_extent.iso");
    ASSERT_TRUE(me) << me.error().text();
    // The records of the file must come out as one entry with several extents, not as one entry
    // per record.
    ASSERT_EQ(me->entries.size(), 1u);
    EXPECT_EQ(me->entries[0].path, "file");
    EXPECT_EQ(me->entries[0].size, 262280u);
    EXPECT_GT(me->entries[0].extents.size(), 1u);

    TempDir dir;
    for (const char* z : {"test_read_format_iso_rockridge.iso.Z", "test_read_format_iso_rockridge_rr_moved.iso.Z"}) {
        // The samples are stored compressed, so each pass unpacks one over the same x.iso before
        // mounting it.
        auto r = test::run("uncompress -c " + test::sh_quote((iso / z).string()) + " > " +
                           test::sh_quote((dir / "x.iso").string()));
        ASSERT_EQ(r.status, 0) << r.output;
        auto cat = test::mount(dir / "x.iso");
        ASSERT_TRUE(cat) << z << cat.error().text();
        m = test::by_path(cat->entries);
        EXPECT_EQ(m["file"].size, 12345684u) << z;
        if (std::string_view(z).find("rr_moved") != std::string_view::npos) {
            EXPECT_EQ(m["dir1/dir2/dir3/dir4/dir5/dir6/dir7/dir8/dir9/dir10/deep"].size, 12345684u);
            // count adds nothing to the map, unlike []. The 12 entries are dir1 to dir10, deep and
            // file.
            EXPECT_EQ(m.count("rr_moved"), 0u);
            EXPECT_EQ(cat->entries.size(), 12u);
        }
    }
}

// Hand-made images.

Result<std::vector<cdimage::ImageEntry>> list(const std::vector<uint8_t>& img) {
    // Lists an image held in memory by way of a temporary file. The TempDir ends with the call, so
    // callers look at the returned entries and do not read file data through them.
    TempDir dir;
    test::write_file(dir / "x.iso", img);
    auto cat = test::mount(dir / "x.iso");
    if (!cat) return fail(cat.error());
    return std::move(cat->entries);
}

TEST(IsoRecords, NamesVersionsDatesAndSectorPadding) {
    IsoBuilder b;
    // Month 0 makes this no valid date. The record using it must still be listed, just without a
    // time.
    static const uint8_t kNoMonth[7] = {124, 0, 2, 3, 4, 5, 0};
    // Both records state the root's length before the folder is laid out; the ASSERT on len checks
    // that the layout really came to 4,096 bytes.
    std::vector<std::vector<uint8_t>> recs = {IsoBuilder::self(IsoBuilder::kRoot, 4096),
                                              IsoBuilder::parent(IsoBuilder::kRoot, 4096)};
    recs.push_back(IsoBuilder::record(30, 5, 0, "README.TXT;1"));
    recs.push_back(IsoBuilder::record(30, 5, 0, "FILE.;1"));
    // Nothing is left of this name once the version is gone, so it is not listed: the 64 paths are
    // README.TXT, FILE, NODATE, LAST and the 60 fillers.
    recs.push_back(IsoBuilder::record(30, 5, 0, ";1"));
    recs.push_back(IsoBuilder::record(30, 5, 4, "ASSOC.;1"));  // associated file: skipped
    recs.push_back(IsoBuilder::record(30, 5, 0, "NODATE.;1", {}, kNoMonth));
    // Filler records push the last one into the second sector.
    for (int i = 0; i < 60; ++i) recs.push_back(IsoBuilder::record(30, 5, 0, "F" + std::to_string(100 + i) + ".;1"));
    // The records before the fillers take 274 bytes and each filler 40, so 44 fillers end at byte
    // 2,034 and the next one moves to the second sector. The 14 zero bytes between are padding,
    // not the end of the folder: a reader that stopped there would miss 16 fillers and this
    // record.
    recs.push_back(IsoBuilder::record(30, 5, 0, "LAST.;1"));
    const uint32_t len = b.folder(IsoBuilder::kRoot, recs);
    ASSERT_EQ(len, 4096u);
    auto entries = list(b.finish(len));
    ASSERT_TRUE(entries) << entries.error().text();
    auto m = test::by_path(*entries);
    EXPECT_EQ(m.size(), 64u);
    EXPECT_TRUE(m.count("README.TXT"));
    EXPECT_TRUE(m.count("FILE"));
    EXPECT_TRUE(m.count("LAST"));
    EXPECT_FALSE(m.count("ASSOC"));
    EXPECT_EQ(m["FILE"].time, EntryTime::utc(1704164645));  // 2024-01-02 03:04:05
    EXPECT_TRUE(m["NODATE"].time.is_none());
}

TEST(IsoRecords, RockRidgeNamesSlashesMultiExtentAndContinuations) {
    IsoBuilder b;
    using I = IsoBuilder;
    // SUSP puts the SP entry in the root's own first record to announce that system use areas hold
    // such entries.
    std::vector<std::vector<uint8_t>> recs = {I::self(I::kRoot, 2048, I::sp()), I::parent(I::kRoot, 2048)};
    // A slash inside a name would split the path in two, so it has to be listed as an underscore.
    recs.push_back(I::record(30, 5, 0, "A.;1", I::nm("a/b")));
    // Three records of one file.
    recs.push_back(I::record(31, 2048, 0x80, "M.;1", I::nm("multi")));
    // Flag 0x80 says that more records of the file follow. The sectors run 31, 33, 32, so extents
    // must keep the order of the records and not that of the disc; the sizes add up to 2048 + 2048
    // + 10 = 4106.
    recs.push_back(I::record(33, 2048, 0x80, "M.;1", I::nm("multi")));
    recs.push_back(I::record(32, 10, 0, "M.;1", I::nm("multi")));
    // A name continued in a continuation area that names itself again.
    recs.push_back(I::record(30, 5, 0, "C.;1", I::cat({I::entry("NM", {1, 'c', 'o'}), I::ce(40, 100, 60)})));
    // The first NM has flag 1, so "nt" is added to "co". The CE after it points back at this same
    // area; following it must come to an end and must not add "nt" again.
    b.put(40, 100, I::cat({I::entry("NM", {0, 'n', 't'}), I::ce(40, 100, 60)}));
    const uint32_t len = b.folder(I::kRoot, recs);
    b.put(34, 0, {0});
    auto entries = list(b.finish(len));
    ASSERT_TRUE(entries) << entries.error().text();
    auto m = test::by_path(*entries);
    EXPECT_TRUE(m.count("a_b"));
    EXPECT_TRUE(m.count("cont"));
    ASSERT_EQ(m["multi"].size, 4106u);
    for (const auto& e : *entries) {
        if (e.path != "multi") continue;
        ASSERT_EQ(e.extents.size(), 3u);
        EXPECT_EQ(e.extents[1].sector, 33u);
        EXPECT_EQ(e.extents[2].length, 10u);
    }
}

TEST(IsoRecords, HostileTreesEndWithinTheBudgets) {
    using I = IsoBuilder;
    // A subfolder whose extent is the root.
    {
        I b;
        // Flag 2 makes LOOP a folder, and its location is the root's own sector, so a plain walk
        // would go down without end.
        const uint32_t len = b.folder(I::kRoot, {I::self(I::kRoot, 2048), I::parent(I::kRoot, 2048),
                                                 I::record(I::kRoot, 2048, 2, "LOOP")});
        EXPECT_EQ(list(b.finish(len)).error(), EngineError::corrupt("folder loop in the image"));
    }
    // Chains of folders 256 levels below the root list; 257 do not.
    for (uint32_t levels : {256u, 257u}) {
        // Folder k sits in sector 20 + k, so 256 levels reach sector 276 of an image of 286.
        I b(levels + 30);
        uint32_t len = 0;
        for (uint32_t k = levels; k >= 1; --k) {
            const uint32_t loc = I::kRoot + k;
            std::vector<std::vector<uint8_t>> recs = {I::self(loc, 2048), I::parent(loc - 1, 2048)};
            // The child lies one sector further on. The deepest folder has none, which ends the
            // chain.
            if (k < levels) recs.push_back(I::record(loc + 1, 2048, 2, "D"));
            b.folder(loc, recs);
        }
        len = b.folder(I::kRoot, {I::self(I::kRoot, 2048), I::parent(I::kRoot, 2048),
                                  I::record(I::kRoot + 1, 2048, 2, "D")});
        auto r = list(b.finish(len));
        if (levels == 256) EXPECT_TRUE(r) << r.error().text();
        else EXPECT_EQ(r.error(), EngineError::corrupt("folders nested too deep"));
    }
    // Data past the end of the image.
    {
        I b;
        // The data starts inside the image but does not end there: 60 * 2048 + 9000 = 131,880,
        // while 64 sectors hold 131,072 bytes.
        const uint32_t len = b.folder(I::kRoot, {I::self(I::kRoot, 2048), I::parent(I::kRoot, 2048),
                                                 I::record(60, 9000, 0, "BIG.;1")});
        EXPECT_EQ(list(b.finish(len)).error(), EngineError::corrupt("BIG: data reaches past the end of the image"));
    }
    // A folder record larger than 64 MiB, one that runs past its folder.
    {
        I b;
        // 100 MiB is also far past the end of this small image; the size limit is the error that
        // has to be reported.
        const uint32_t len = b.folder(I::kRoot, {I::self(I::kRoot, 2048), I::parent(I::kRoot, 2048),
                                                 I::record(30, 100u << 20, 2, "HUGE")});
        EXPECT_EQ(list(b.finish(len)).error(), EngineError::corrupt("folder record too large"));
        auto img = b.finish(len);
        // The two records before it take 34 bytes each, hence offset 68. A length of 20 is less
        // than the 33 bytes that stand before a name, so the record cannot even hold its own fixed
        // fields.
        img[I::kRoot * 2048 + 68] = 20;  // the third record's length
        EXPECT_EQ(list(img).error(), EngineError::corrupt("bad folder record"));
    }
    // An endless name through continuation areas that chain on.
    {
        I b(120);
        using V = std::vector<uint8_t>;
        V name(200, 'n');
        name.insert(name.begin(), 1);
        // Flag 1 in front of the 200 letters says that the name goes on, and each area sends the
        // reader to the next sector. There are 40 areas, well over the limit, so the limit and not
        // the end of the chain stops the walk.
        for (uint32_t k = 0; k < 40; ++k) b.put(40 + k, 0, I::cat({I::entry("NM", name), I::ce(41 + k, 0, 600)}));
        const uint32_t len = b.folder(I::kRoot, {I::self(I::kRoot, 2048, I::sp()), I::parent(I::kRoot, 2048),
                                                 I::record(30, 5, 0, "N.;1", I::ce(40, 0, 600))});
        auto r = list(b.finish(len));
        ASSERT_TRUE(r) << r.error().text();  // 16 areas at most: 3,200 bytes
        EXPECT_EQ((*r)[0].path.size(), 16u * 200);
        V big(250, 'n');
        big.insert(big.begin(), 1);
        // Two entries of 250 letters per area, each at the 255 bytes a length byte can state,
        // overwrite the earlier chain. Sixteen areas would give 8,000 letters, so here the limit
        // on the name's length is met before the one on areas.
        for (uint32_t k = 0; k < 40; ++k)
            b.put(40 + k, 0, I::cat({I::entry("NM", big), I::entry("NM", big), I::ce(41 + k, 0, 600)}));
        auto too_long = list(b.finish(len));
        ASSERT_FALSE(too_long) << (*too_long)[0].path.size();
        EXPECT_EQ(too_long.error(), EngineError::corrupt("Rock Ridge name too long"));
    }
}

TEST(IsoRecords, RecordTimesAndVersions) {
    const uint8_t t[7] = {70, 1, 1, 1, 0, 0, 4};  // 01:00 at UTC+1
    // The last byte counts quarter hours east of UTC: 4 is one hour, which takes 01:00 on 1
    // January 1970 back to second 0.
    EXPECT_EQ(iso9660::record_time(t), 0);
    // The dot left at the end once ";3" is gone goes too, while the dot inside the name stays.
    EXPECT_EQ(iso9660::strip_version("A.B.;3"), "A.B");
    EXPECT_EQ(iso9660::strip_version("NOVERSION"), "NOVERSION");
}

}  // namespace
}  // namespace ombix
