// The Info window's rows: counts of the whole archive and of a selection
// (implied folders, unknown packed sizes, encryption anywhere), when Packed
// and Ratio show, the archive file rows, and finding a split archive's
// volumes beside the opened one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/core/browse.hpp"
#include "app/core/info.hpp"
#include "app/core/l10n.hpp"
#include "support/test_util.hpp"

namespace ombix::app::info {
namespace {

namespace msg = l10n::msg;
using test::TempDir;

// One entry of a made-up listing. An empty packed means the size is unknown, which is different
// from a known 0.
struct Spec {
    std::string path;
    uint64_t size = 0;
    std::optional<uint64_t> packed;
    bool folder = false;
    uint8_t flags = 0;
};

// Builds a listing in memory without any archive file, so sizes, flags and format can be combined
// freely, even in ways no real archive would have.
ListingPtr make_listing(const std::vector<Spec>& specs, ArchiveFormat format = ArchiveFormat::Zip,
                        bool complete = true) {
    auto l = std::make_shared<ArchiveListing>();
    for (const Spec& s : specs) {
        NewEntry e;
        e.path = s.path;
        e.size = s.size;
        e.packed = s.packed;
        e.kind = s.folder ? EntryKind::Folder : EntryKind::File;
        e.flags = s.flags;
        EXPECT_TRUE(l->table.push(e));
        // The listing's flags are the union of those of its entries, so one encrypted entry marks
        // the whole listing.
        l->entry_flags |= s.flags;
    }
    // The tree is made from the table, so all entries must have been pushed before this.
    l->tree = Tree::build(l->table, true, true);
    l->complete = complete;
    l->format = format;
    return l;
}

// The path must exist in the tree, as a missing one would dereference an empty result. Folders
// that are only implied by longer paths can be found too.
uint32_t node(const ArchiveListing& l, std::string_view path) { return *Tree::find(l.tree, l.table, path); }

// Returns nothing when no row has the label, which lets a test tell an absent row from one with an
// empty value.
std::optional<std::string> value_of(const std::vector<Row>& rows, l10n::MessageId label) {
    for (const Row& r : rows)
        if (r.label == label) return r.value;
    return std::nullopt;
}

// Keeps the order of the rows, so comparing the result checks their sequence as well as their
// presence.
std::vector<l10n::MessageId> labels(const std::vector<Row>& rows) {
    std::vector<l10n::MessageId> out;
    for (const Row& r : rows) out.push_back(r.label);
    return out;
}

// Handed to rows() as the date formatter. The text depends on the seconds alone, so no time zone
// or locale can change the expected value.
std::string date(int64_t s, uint32_t) { return "t" + std::to_string(s); }

TEST(InfoTotals, WholeArchiveAndSelections) {
    // "a" and "a/b" exist only as parts of paths; "e/" is a folder entry.
    auto l = make_listing({{"a/b/c.txt", 100, 40},
                           {"a/d.txt", 50, 10},
                           {"e/", 0, std::nullopt, true, entry_flags::kEncrypted},
                           {"e/f.bin", 7, std::nullopt},
                           {"g.txt", 3, 3}});
    struct Case {
        std::vector<std::string> selected;
        uint64_t files, folders, size;
        bool packed_complete;
        uint64_t packed;
        bool encrypted;
    };
    // In the first row 100+50+7+3 is 160, and the known packed sizes 40+10+3 are 53, incomplete
    // because e/f.bin has none. An empty selection stands for the whole archive and counts every
    // folder of the tree, while a selection counts only folders that have an entry. In the last
    // row d.txt is added to the 150 bytes of "a" once more, giving 200.
    const Case cases[] = {
        {{}, 4, 3, 160, false, 53, true},         // folders of the tree: a, a/b, e
        {{"a"}, 2, 0, 150, true, 50, false},      // implied folders add nothing
        {{"e"}, 1, 1, 7, false, 0, true},         // the encrypted folder entry counts
        {{"g.txt"}, 1, 0, 3, true, 3, false},
        {{"a", "a/d.txt"}, 3, 0, 200, true, 60, false},  // reached twice, counted twice
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> sel;
        for (const std::string& p : c.selected) sel.push_back(node(*l, p));
        Totals t = totals(*l, sel);
        std::string what = c.selected.empty() ? "(none)" : c.selected.front();
        EXPECT_EQ(t.files, c.files) << what;
        EXPECT_EQ(t.folders, c.folders) << what;
        EXPECT_EQ(t.size, c.size) << what;
        EXPECT_EQ(t.packed_complete, c.packed_complete) << what;
        // A sum with unknown parts is not compared; packed_complete tells the caller whether the
        // number may be used.
        if (c.packed_complete) {
            EXPECT_EQ(t.packed, c.packed) << what;
        }
        EXPECT_EQ(t.encrypted, c.encrypted) << what;
    }
}

// Plain 64-bit addition would wrap to 3 here and show a tiny archive. Both sums have to stay at
// the largest value instead.
TEST(InfoTotals, SumsStopAtTheLargestValue) {
    auto l = make_listing({{"a", UINT64_MAX - 1, UINT64_MAX - 1}, {"b", 5, 5}});
    Totals t = totals(*l, {});
    EXPECT_EQ(t.size, UINT64_MAX);
    EXPECT_EQ(t.packed, UINT64_MAX);
}

TEST(InfoRows, RatioIsAWholeNumberWithHalvesToEven) {
    struct Case {
        uint64_t packed, size;
        const char* want;
    };
    // Exact halves go to the even neighbour: 1/8 is 12.5 and gives 12, 3/8 is 37.5 and gives 38,
    // 5/1000 is 0.5 and gives 0. The last pair would overflow 64 bits if packed were simply
    // multiplied by 100. Results above 100 % are not cut off.
    const Case cases[] = {
        {43, 100, "43 %"}, {1, 8, "12 %"},  {3, 8, "38 %"},  {5, 1000, "0 %"},
        {5, 2, "250 %"},   {0, 10, "0 %"},  {2, 3, "67 %"},  {UINT64_MAX, UINT64_MAX, "100 %"},
    };
    for (const Case& c : cases) EXPECT_EQ(ratio_text(c.packed, c.size), c.want) << c.packed << "/" << c.size;
}

TEST(InfoRows, WhichRowsShow) {
    TempDir dir;
    std::string path = (dir / "Photos.zip").string();
    test::write_file(path, std::string(1234, 'z'));
    // UTIME_OMIT leaves the access time alone; only the modification time is set, to a fixed
    // second that the Modified row can be checked against.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    using M = std::vector<l10n::MessageId>;
    // The three lists give the exact order of the rows. They differ only in whether Packed and
    // Ratio are present.
    const M full = {msg::kFile64,   msg::kWhere65, msg::kFormat66,  msg::kFiles,       msg::kFolders, msg::kSize69,
                    msg::kPacked70, msg::kRatio,   msg::kEncrypted, msg::kArchiveFile, msg::kModified76};
    const M no_packed = {msg::kFile64, msg::kWhere65,   msg::kFormat66,    msg::kFiles,     msg::kFolders,
                         msg::kSize69, msg::kEncrypted, msg::kArchiveFile, msg::kModified76};
    const M packed_no_ratio = {msg::kFile64,   msg::kWhere65,   msg::kFormat66,    msg::kFiles,
                               msg::kFolders,  msg::kSize69,    msg::kPacked70,    msg::kEncrypted,
                               msg::kArchiveFile, msg::kModified76};
    struct Case {
        const char* what;
        std::vector<Spec> specs;
        ArchiveFormat format;
        M want;
    };
    // One unknown packed size hides both rows, because the sum would be too small. For 7z they
    // stay hidden even with all sizes known. With a total size of 0 there is nothing to divide by,
    // so Ratio goes, and Packed stays only if some bytes were packed.
    const Case cases[] = {
        {"packed known", {{"d/a.txt", 1000, 430}}, ArchiveFormat::Zip, full},
        {"one packed size unknown", {{"a", 10, 5}, {"b", 10, std::nullopt}}, ArchiveFormat::Zip, no_packed},
        {"7z never", {{"a", 1000, 430}}, ArchiveFormat::SevenZip, no_packed},
        {"empty files, some packed bytes", {{"a", 0, 2}, {"b", 0, 0}}, ArchiveFormat::Zip, packed_no_ratio},
        {"empty files, nothing packed", {{"a", 0, 0}}, ArchiveFormat::Zip, no_packed},
    };
    for (const Case& c : cases) {
        auto l = make_listing(c.specs, c.format);
        // The namespace is needed: in its own initializer the name rows already means the new
        // variable, not the function.
        auto rows = info::rows(l.get(), path, {}, date);
        ASSERT_TRUE(rows) << c.what;
        EXPECT_EQ(labels(*rows), c.want) << c.what;
    }

    // The first entry has a known packed size and is not encrypted; the second is the reverse.
    // Whole archive and selection therefore give different answers below.
    auto l = make_listing({{"d/a.txt", 1000, 430}, {"b.txt", 1000, std::nullopt, false, entry_flags::kEncrypted}},
                          ArchiveFormat::TarGz);
    auto rows = info::rows(l.get(), path, {}, date);
    ASSERT_TRUE(rows);
    EXPECT_EQ(value_of(*rows, msg::kFile64), "Photos.zip");
    EXPECT_EQ(value_of(*rows, msg::kWhere65), dir.path().string());
    EXPECT_EQ(value_of(*rows, msg::kFormat66), "TAR.GZ");
    EXPECT_EQ(value_of(*rows, msg::kFiles), "2");
    // The folder d has no entry of its own and is counted because it is part of a path.
    EXPECT_EQ(value_of(*rows, msg::kFolders), "1");
    EXPECT_EQ(value_of(*rows, msg::kSize69), browse::size_text(2000));
    EXPECT_EQ(value_of(*rows, msg::kEncrypted), l10n::text(msg::kYes));
    EXPECT_EQ(value_of(*rows, msg::kArchiveFile), browse::size_text(1234));
    EXPECT_EQ(value_of(*rows, msg::kModified76), "t1700000000");

    // A selection adds its row count after Format and counts only itself.
    std::vector<uint32_t> sel = {node(*l, "d/a.txt")};
    rows = info::rows(l.get(), path, sel, date);
    ASSERT_TRUE(rows);
    // Index 3 follows File, Where and Format.
    EXPECT_EQ(labels(*rows)[3], msg::kSelection);
    EXPECT_EQ(value_of(*rows, msg::kSelection), "1");
    EXPECT_EQ(value_of(*rows, msg::kRatio), "43 %");
    EXPECT_EQ(value_of(*rows, msg::kEncrypted), l10n::text(msg::kNo));

    // The archive file gone: its rows go, the others stay.
    std::filesystem::remove(path);
    // The counts come from the listing in memory, so they survive the loss of the file; its size
    // and date are read from disk on each call.
    rows = info::rows(l.get(), path, {}, date);
    ASSERT_TRUE(rows);
    EXPECT_FALSE(value_of(*rows, msg::kArchiveFile));
    EXPECT_FALSE(value_of(*rows, msg::kModified76));
    EXPECT_EQ(value_of(*rows, msg::kFiles), "2");
}

// Each call lacks one thing: a complete listing, any listing, or the archive's path. The result is
// then no rows at all, not an empty or partial list.
TEST(InfoRows, NothingWithoutACompleteListing) {
    auto partial = make_listing({{"a", 1, 1}}, ArchiveFormat::Zip, false);
    auto done = make_listing({{"a", 1, 1}});
    EXPECT_FALSE(info::rows(partial.get(), std::string("/tmp/x.zip"), {}, date));
    EXPECT_FALSE(info::rows(nullptr, std::string("/tmp/x.zip"), {}, date));
    EXPECT_FALSE(info::rows(done.get(), std::nullopt, {}, date));
}

TEST(InfoRows, NamesThatAreNotUtf8AreShownReplaced) {
    auto l = make_listing({{"a", 1, 1}});
    // The bytes 0xff and 0xfe never occur in UTF-8, and each becomes one replacement character.
    // The path does not exist, which does not stop the rows taken from the name.
    auto rows = info::rows(l.get(), std::string("/no/such/dir\xff/b\xfe.zip"), {}, date);
    ASSERT_TRUE(rows);
    EXPECT_EQ(value_of(*rows, msg::kFile64), "b\uFFFD.zip");
    EXPECT_EQ(value_of(*rows, msg::kWhere65), "/no/such/dir\uFFFD");
}

TEST(VolumeNames, PartAndOldStyleNames) {
    // The number after the stem is the least count of digits: 3 with width 2 is 03, while 12 with
    // width 1 is still 12. The folder comes from the first argument, and the extension keeps its
    // case.
    EXPECT_EQ(part_volume_name("/a/Film.part02.rar", "Film.part", 2, ".rar", 3), "/a/Film.part03.rar");
    EXPECT_EQ(part_volume_name("/a/Film.part2.RAR", "Film.part", 1, ".RAR", 12), "/a/Film.part12.RAR");
    EXPECT_EQ(part_volume_name("x.part001.rar", "x.part", 3, ".rar", 7), "x.part007.rar");
    struct Case {
        uint32_t n;
        const char* want;
    };
    // The hundreds move the letter on from r and the rest gives two digits: 899 is eight letters
    // on, z, with 99. That is the last name this scheme can form.
    const Case cases[] = {{0, "/b/Backup.r00"}, {99, "/b/Backup.r99"}, {100, "/b/Backup.s00"}, {899, "/b/Backup.z99"}};
    for (const Case& c : cases) EXPECT_EQ(old_volume_name("/b/Backup.rar", c.n), c.want) << c.n;
    // The letter follows the case of the opened file's extension, which matters where file names
    // are case-sensitive.
    EXPECT_EQ(old_volume_name("/b/BACKUP.RAR", 101), "/b/BACKUP.S01");
}

TEST(VolumeDiscovery, SplitSetsBesideTheArchive) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // each file's size is 100 + its position
        std::string opened;
        uint64_t count;
    };
    // Whichever volume is opened, the whole set is counted from its first one. Counting ends at a
    // gap: with part02 missing, part03 is ignored and part01 stands alone.
    const Case cases[] = {
        {"numbered RAR from the first", {"Film.part01.rar", "Film.part02.rar", "Film.part03.rar"}, "Film.part01.rar", 3},
        {"numbered RAR from the middle", {"Film.part01.rar", "Film.part02.rar", "Film.part03.rar"}, "Film.part02.rar", 3},
        {"numbered RAR with a gap", {"Film.part01.rar", "Film.part03.rar"}, "Film.part01.rar", 1},
        {"the last .part counts", {"a.part1.part1.rar", "a.part1.part2.rar"}, "a.part1.part2.rar", 2},
        {"old-style from .rar", {"Backup.rar", "Backup.r00", "Backup.r01"}, "Backup.rar", 3},
        {"old-style from a later volume", {"Backup.rar", "Backup.r00", "Backup.r01"}, "Backup.r01", 3},
        {"old-style in capitals", {"BACKUP.RAR", "BACKUP.R00"}, "BACKUP.R00", 2},
        {"a lone RAR", {"Backup.rar"}, "Backup.rar", 1},
        {"ZIP split", {"Disk.z01", "Disk.z02", "Disk.zip"}, "Disk.zip", 3},
        {"ZIP split from a part", {"Disk.z01", "Disk.z02", "Disk.zip"}, "Disk.z02", 3},
        {"numbered set", {"Data.7z.001", "Data.7z.002", "Data.7z.003", "Data.7z.004"}, "Data.7z.001", 4},
        {"plain file", {"plain.zip"}, "plain.zip", 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        uint64_t total = 0;
        for (size_t i = 0; i < c.files.size(); ++i) {
            // The sizes differ by position, so a sum that skips one file or takes another twice
            // does not match: three volumes give 100+101+102, or 303.
            test::write_file(dir / c.files[i], std::string(100 + i, 'v'));
            total += 100 + i;
        }
        auto files = archive_files((dir / c.opened).string());
        ASSERT_TRUE(files) << c.what;
        EXPECT_EQ(files->count, c.count) << c.what;
        uint64_t own = std::filesystem::file_size(dir / c.opened);
        // A set reports the sum of its volumes. With a count of 1 the size is that of the opened
        // file alone, so the gap case expects 100 and not 201.
        EXPECT_EQ(files->size, c.count > 1 ? total : own) << c.what;
    }
    EXPECT_FALSE(archive_files("/no/such/archive.rar"));
}

TEST(VolumeDiscovery, InfoRowShowsThePieces) {
    TempDir dir;
    for (const char* f : {"Film.part1.rar", "Film.part2.rar", "Film.part3.rar"})
        test::write_file(dir / f, std::string(1000, 'v'));
    auto l = make_listing({{"movie.mkv", 3000, 2990}}, ArchiveFormat::Rar5);
    // Opened from the middle volume, the row still covers all three pieces of 1000 bytes. More
    // than one piece also changes the label, so the single-file row must be absent.
    auto rows = info::rows(l.get(), (dir / "Film.part2.rar").string(), {}, date);
    ASSERT_TRUE(rows);
    EXPECT_FALSE(value_of(*rows, msg::kArchiveFile));
    EXPECT_EQ(value_of(*rows, msg::kArchiveFiles),
              l10n::fill(l10n::text(msg::kSizeInNPieces), {{"{size}", browse::size_text(3000)}, {"{n}", "3"}}));
}

TEST(VolumeDiscovery, ExistingVolumesStopAtTheFirstMiss) {
    TempDir dir;
    for (int n : {1, 2, 4}) test::write_file(dir / ("v" + std::to_string(n)), std::string("x"));
    std::filesystem::create_directory(dir / "v5");
    // Always yields a path, whether or not the file exists; the search itself has to look on disk.
    auto name = [&](uint32_t n) -> std::optional<std::string> { return (dir / ("v" + std::to_string(n))).string(); };
    // v1 and v2 are found, v3 is missing, and v4 is not reached although it exists.
    EXPECT_EQ(existing_volumes(name, 1, 10).size(), 2u);
    EXPECT_EQ(existing_volumes(name, 4, 10).size(), 1u);  // v5 is a folder
    EXPECT_EQ(existing_volumes(name, 1, 2).size(), 1u);   // the end is not included
    // A name function that has no name to give ends the search as a missing file does.
    EXPECT_TRUE(existing_volumes([](uint32_t) { return std::optional<std::string>(); }, 0, 5).empty());
}

}  // namespace
}  // namespace ombix::app::info
