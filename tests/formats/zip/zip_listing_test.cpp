// Listing ZIP archives: what the peers made and what they list, the public
// samples, and hand-built archives for the directory's corner cases.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/zip_test_util.hpp"

namespace ombix::ziptest {
namespace {

using test::TempDir;
using test::run;
using test::sh_quote;


// Builds the ten-character permission text that zipinfo prints, so that both can be compared as
// strings. The type comes from the top four mode bits, and whatever is neither folder nor symlink
// shows as "-". The mask 0400 >> i walks from owner read down to others' execute: 0100644 gives
// "-rw-r--r--". Setuid, setgid and sticky bits are not shown.
std::string perm_text(uint32_t mode) {
    std::string s;
    switch (mode & 0xF000) {
    case 0x4000: s = "d"; break;
    case 0xA000: s = "l"; break;
    default: s = "-"; break;
    }
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
    return s;
}

// Runs a peer's name through entry::append_path, so that it takes the form of the paths in our
// table. The result can be empty, and the caller drops such names.
std::string normal(std::string_view p) {
    std::string s;
    entry::append_path(s, p);
    return s;
}

// Compares our listing with 7-Zip's (names, sizes, kinds, times) and, when
// asked, the modes with Info-ZIP's zipinfo.
void expect_like_peers(const fs::path& archive, bool modes, const std::string& seven_args = "") {
    SCOPED_TRACE(archive.string());
    auto table = list(archive);
    ASSERT_TRUE(table) << table.error().text();
    std::map<std::string, PeerEntry> peer;
    // Names that normalise to nothing are left out here just as empty paths are skipped below, or
    // the final counts could not match. The map keeps one entry per name, so an archive with
    // duplicate names would fail the count.
    for (auto& [p, e] : list_7zz(archive, seven_args))
        if (!normal(p).empty()) peer[normal(p)] = e;
    size_t compared = 0;
    for (size_t i = 0; i < table->size(); ++i) {
        auto [e, path] = table->get(i);
        if (path.empty()) continue;
        auto it = peer.find(std::string(path));
        ASSERT_NE(it, peer.end()) << "7zz does not list " << path;
        EXPECT_EQ(e.size, it->second.size) << path;
        EXPECT_EQ(e.kind() == EntryKind::Folder, it->second.folder) << path;
        // An entry without a time has nothing to compare. Only whole seconds are checked, as
        // fractions do not enter civil_text.
        if (!e.time().is_none()) {
            EXPECT_EQ(civil_text(e.time().seconds), it->second.modified) << path;
        }
        ++compared;
    }
    // The loop proves that each path of ours is known to 7-Zip; the equal count proves that 7-Zip
    // lists nothing we lack.
    EXPECT_EQ(compared, peer.size());

    if (!modes) return;
    auto zi = run("zipinfo " + sh_quote(archive.string()));
    std::map<std::string, std::string> perms;
    std::istringstream in(zi.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string perm, ver, host, size, tx, method, date, time;
        // zipinfo's header and total lines drop out here or at the next check: they have too few
        // fields, or something other than "unx" in third place.
        if (!(ls >> perm >> ver >> host >> size >> tx >> method >> date >> time)) continue;
        if (host != "unx") continue;
        std::string name;
        // Taking the rest of the line, after its leading blanks, keeps a name with spaces whole.
        std::getline(ls >> std::ws, name);
        perms[normal(name)] = perm;
    }
    for (size_t i = 0; i < table->size(); ++i) {
        auto [e, path] = table->get(i);
        // Entries that zipinfo did not show with a Unix host have no text to compare with, so they
        // are passed over.
        if (path.empty() || !perms.count(std::string(path))) continue;
        ASSERT_TRUE(e.mode_bits()) << path;
        EXPECT_EQ(perm_text(*e.mode_bits()), perms[std::string(path)]) << path;
    }
}

TEST(ZipListing, ArchivesOfThePeersListAlike) {
    OMBIX_REQUIRE_TOOL("zip");
    OMBIX_REQUIRE_TOOL("7zz");
    OMBIX_REQUIRE_TOOL("zipinfo");
    TempDir t;
    make_tree(t / "src", 200000);
    const std::string src = sh_quote((t / "src").string());
    // The command is completed with the archive's path and "." when it is run, so it must end
    // where those two arguments belong.
    struct Case {
        std::string name, command;
        bool modes;
    };
    std::vector<Case> cases = {
        {"infozip.zip", "zip -qr -y", true},
        {"infozip-x.zip", "zip -qr -y -X", true},
        {"zip64.zip", "zip -qr -y -fz", true},
        {"7zz-deflate.zip", "7zz a -tzip -bd -mm=Deflate", true},
        {"7zz-bzip2.zip", "7zz a -tzip -bd -mm=BZip2", true},
        {"7zz-lzma.zip", "7zz a -tzip -bd -mm=LZMA", true},
        {"7zz-copy.zip", "7zz a -tzip -bd -mm=Copy", true},
    };
    for (const Case& c : cases) {
        // Packing "." from inside the source folder keeps the stored names relative, and the
        // archive lies outside that folder so that it does not pack itself.
        auto r = run("cd " + src + " && " + c.command + " " + sh_quote((t / c.name).string()) + " . >/dev/null");
        ASSERT_EQ(r.status, 0) << c.command << "\n" << r.output;
        expect_like_peers(t / c.name, c.modes);
    }
    if (test::have_tool("bsdtar")) {
        ASSERT_EQ(run("cd " + src + " && bsdtar --format zip -cf " + sh_quote((t / "bsdtar.zip").string()) + " .")
                      .status,
                  0);
        expect_like_peers(t / "bsdtar.zip", true);
    }
}

TEST(ZipListing, SplitSetsListAsOneArchive) {
    OMBIX_REQUIRE_TOOL("zip");
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir t;
    make_tree(t / "src", 200000);
    // Random bytes do not compress, which guarantees enough volumes: 300000 bytes at 64 KiB each
    // need at least five, so iz.z03 exists and the count exceeds 3. At 100 KiB each they need at
    // least three.
    test::write_file(t / "src/more.bin", test::random_bytes(300000, 9));
    const std::string src = sh_quote((t / "src").string());
    ASSERT_EQ(run("cd " + src + " && zip -qr -s 64k " + sh_quote((t / "iz.zip").string()) + " .").status, 0);
    ASSERT_TRUE(fs::exists(t / "iz.z01"));
    ASSERT_EQ(run("cd " + src + " && 7zz a -tzip -bd -v100k " + sh_quote((t / "sv.zip").string()) + " . >/dev/null")
                  .status,
              0);
    ASSERT_TRUE(fs::exists(t / "sv.zip.002"));

    // The .zip of a split set, and any of its parts, open the whole set.
    for (const char* name : {"iz.zip", "iz.z01", "iz.z03"}) {
        auto reader = zip::open(t / name, CodePage::Cp437);
        ASSERT_TRUE(reader) << name << ": " << reader.error().text();
        EXPECT_GT((*reader)->volume_count(), 3u) << name;
    }
    expect_like_peers(t / "iz.zip", false);
    expect_like_peers(t / "sv.zip.001", false);
}

// The public samples list as 7-Zip lists them.
TEST(ZipListing, FixturesListLike7Zip) {
    OMBIX_REQUIRE_TOOL("7zz");
    fs::path zips = test::fixtures_dir() / "zip";
    OMBIX_NEED_FIXTURE(zips);
    std::vector<fs::path> files;
    // This iterator does not descend into subfolders, hence the separate loop for synth. Split
    // sets are added by the one name that opens them, not by each part.
    for (auto& d : fs::directory_iterator(zips))
        if (d.is_regular_file() && d.path().extension() != ".md" && d.path().extension() != ".txt")
            files.push_back(d.path());
    for (auto& d : fs::directory_iterator(zips / "synth")) files.push_back(d.path());
    files.push_back(test::fixtures_dir() / "split/zip-infozip/set.zip");
    files.push_back(test::fixtures_dir() / "split/zip-7zz/set.zip.001");
    files.push_back(test::fixtures_dir() / "split/zip-7zz/aes-set.zip.001");
    for (const fs::path& f : files) {
        // Its directory is encrypted: names are not readable.
        if (f.filename() == "test_read_format_zip_encryption_header.zip") continue;
        expect_like_peers(f, false);
    }
}

// Builds a Unicode path field: version 1, the CRC-32 of the raw header name, then the UTF-8 name.
// The checksum ties the field to the header name; with good_crc false its lowest bit is flipped,
// as if the entry had been renamed without updating the field.
std::vector<uint8_t> unicode_path_extra(const std::string& raw, const std::string& name, bool good_crc) {
    Bytes d{1};
    uint32_t crc = crc_of(Bytes(raw.begin(), raw.end())) ^ (good_crc ? 0 : 1);
    put32(d, crc);
    append(d, name);
    return extra_field(0x7075, d);
}

// Builds an NTFS field: four reserved bytes, then attribute 1 with a size of 24, which is three
// 8-byte times. All three get the same value.
Bytes ntfs_extra(uint64_t filetime) {
    Bytes d;
    put32(d, 0);
    put16(d, 1);
    put16(d, 24);
    put64(d, filetime);
    put64(d, filetime);
    put64(d, filetime);
    return extra_field(0x000A, d);
}

// The flag byte 1 announces a modification time alone, stored as four bytes of Unix seconds.
Bytes ext_time_extra(int32_t secs) {
    Bytes d{1};
    put32(d, static_cast<uint32_t>(secs));
    return extra_field(0x5455, d);
}

// FILETIME counts 100 ns ticks from 1601, and 11644473600 seconds lie between 1601 and 1970. This
// is 2000-01-01 UTC plus 1234567 ticks, which must come back as 123456700 ns.
constexpr uint64_t kFiletime2000 = (946684800ull + 11644473600ull) * 10000000ull + 1234567;

// A non-empty error means that listing must fail with exactly that text, and paths is then
// ignored. Otherwise paths must match in order as well as in content.
struct DirCase {
    std::string what;
    ZArchive archive;
    std::vector<std::string> paths;  // expected listing (normalised)
    std::string error;               // expected error text instead
};

// Each push_back stores a copy of the archive, so a block can go on changing the same one for its
// next case. Changes carry over unless they are undone.
std::vector<DirCase> directory_cases() {
    std::vector<DirCase> v;
    v.push_back({"empty archive", {}, {}, ""});
    {
        ZArchive a;
        a.entries = {file("a", "1"), file("b", "2")};
        // The comment length is a 16-bit field, so this is its maximum. The 22-byte end record
        // then starts 65557 bytes before the end of the file, and the search must reach that far.
        a.comment = std::string(65535, 'c');
        v.push_back({"longest comment", a, {"a", "b"}, ""});
        a.comment.clear();
        // With 65536 bytes behind it, the end record starts 65558 bytes before the end, one more
        // than the longest comment allows.
        a.after = Bytes(65536, 0);
        v.push_back({"end record too far from the end", a, {}, "corrupt archive: end of central directory not found"});
    }
    {
        ZArchive a;
        for (int i = 0; i < 8; ++i) a.entries.push_back(file("f" + std::to_string(i), "x"));
        a.declared = 10;
        a.dir_tail = Bytes(100, 0);
        v.push_back({"fewer headers than declared, zeros after", a,
                     {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"}, ""});
        // The first 60 bytes of the tail are still zero, so the reader has to look at more than
        // its start to tell padding from damage.
        a.dir_tail[60] = 1;
        v.push_back({"fewer headers than declared, garbage after", a, {}, "corrupt archive: damaged central directory"});
        // A central header's signature with only two bytes after it, far short of the 46-byte
        // fixed part.
        a.dir_tail = {0x50, 0x4B, 1, 2, 0, 0};
        v.push_back({"cut header", a, {}, "corrupt archive: truncated central directory"});
        a.dir_tail.clear();
        // The count in the end record does not limit the listing: all eight headers are listed
        // although three are declared.
        a.declared = 3;
        v.push_back({"more headers than declared", a, {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"}, ""});
    }
    {
        ZArchive a;
        ZEntry e = file("caf\xE9.txt", "x");  // not UTF-8
        e.central_extra = unicode_path_extra(e.name, "unicode-\xC3\xA9.txt", true);
        // The checksum does not match, so the field is ignored and the header name is decoded as
        // CP437, where 0xE9 is the Greek capital theta, CE 98 in UTF-8.
        ZEntry bad = file("bad\xE9", "x");
        bad.central_extra = unicode_path_extra(bad.name, "ignored", false);
        // The header name is valid UTF-8 and flagged as such, yet a Unicode path field with a
        // matching checksum still takes precedence.
        ZEntry flagged = file("flag\xC3\xA9", "x");
        flagged.flags = zip::kFlagUtf8;
        flagged.central_extra = unicode_path_extra(flagged.name, "unicode-wins", true);
        a.entries = {e, bad, flagged};
        v.push_back({"Unicode path field", a, {"unicode-\xC3\xA9.txt", "bad\xCE\x98", "unicode-wins"}, ""});
    }
    {
        ZArchive a;
        // Host 0 is DOS, where a backslash separates folders. The same name with the host that
        // file() sets keeps it as a plain character, and so does a DOS name that already contains
        // a slash.
        ZEntry dos = file("dir\\file.txt", "x");
        dos.host = 0;
        dos.external = 0x20;
        ZEntry unx = file("dir\\file.txt", "x");
        ZEntry both = file("a\\b/c", "x");
        both.host = 0;
        both.external = 0;
        a.entries = {dos, unx, both};
        v.push_back({"backslashes", a, {"dir/file.txt", "dir\\file.txt", "a\\b/c"}, ""});
    }
    {
        ZArchive a;
        ZEntry e = file("x", "1");
        // Disk numbers are stored from 0 but reported from 1, hence "disk 2 of 1".
        e.disk = 1;
        a.entries = {e};
        v.push_back({"entry on a second disk of one file", a, {}, "corrupt archive: an entry is on disk 2 of 1"});
    }
    return v;
}

TEST(ZipListing, DirectoryCornerCases) {
    TempDir t;
    for (const DirCase& c : directory_cases()) {
        SCOPED_TRACE(c.what);
        fs::path p = t / "case.zip";
        test::write_file(p, build(c.archive));
        auto table = list(p);
        if (!c.error.empty()) {
            ASSERT_FALSE(table);
            EXPECT_EQ(table.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(table) << table.error().text();
        std::vector<std::string> paths;
        for (size_t i = 0; i < table->size(); ++i) paths.emplace_back(table->path(i));
        EXPECT_EQ(paths, c.paths);
    }
}

TEST(ZipListing, ShortFilesAndMissingDisks) {
    TempDir t;
    // One byte less than the 22-byte fixed part of an end record.
    test::write_file(t / "short.zip", Bytes(21, 0));
    auto r = list(t / "short.zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "corrupt archive: too short to be a ZIP archive");

    // The last disk of a split set whose other parts are absent.
    ZArchive a;
    a.entries = {file("x", "1")};
    // Counted from 0, this makes the file the third disk, so two parts are absent and the error
    // names the first of them.
    a.this_disk = 2;
    test::write_file(t / "name.zip", build(a));
    r = list(t / "name.zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::MissingVolume);
    EXPECT_EQ(r.error().message(), (t / "name.z01").string());

    // A numbered set cut short names its next volume.
    Bytes whole = build(a);
    // Ten bytes are too few for an end record, but a name ending in .001 must lead to a request
    // for the next volume, not to the "too short" error above.
    whole.resize(10);
    test::write_file(t / "cut.zip.001", whole);
    r = list(t / "cut.zip.001");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::MissingVolume);
    EXPECT_EQ(r.error().message(), (t / "cut.zip.002").string());
}

TEST(ZipListing, KindsModesTimesAndPrefix) {
    TempDir t;
    ZArchive a;
    a.prefix = Bytes(4096, 'S');
    ZEntry link = file("link", "target");
    // The Unix mode sits in the upper 16 bits of the external attributes. The DOS copy below has
    // the same bits, but with host 0 they must not be read as a mode, so it lists as a plain file.
    link.external = 0120777u << 16;
    ZEntry dos_link = link;
    dos_link.name = "doslink";
    dos_link.host = 0;
    ZEntry folder = file("folder/", "");
    folder.external = 0x10;
    folder.host = 0;
    ZEntry fifo = file("fifo", "");
    fifo.external = 0010644u << 16;
    ZEntry ext_then_ntfs = file("t1", "x");
    // t1 and t2 hold the same two time fields in opposite order. Both must yield the extended
    // timestamp, so precedence depends on the kind of field and not on its position.
    ext_then_ntfs.central_extra = ext_time_extra(1000000000);
    append(ext_then_ntfs.central_extra, ntfs_extra(kFiletime2000));
    ZEntry ntfs_then_ext = file("t2", "x");
    ntfs_then_ext.central_extra = ntfs_extra(kFiletime2000);
    append(ntfs_then_ext.central_extra, ext_time_extra(1000000000));
    ZEntry ntfs = file("t3", "x");
    ntfs.central_extra = ntfs_extra(kFiletime2000);
    ZEntry bad_time = file("t4", "x");
    // The low five bits hold the day, here 0; the rest says September 2024. Such a date must give
    // no time at all instead of a shifted one.
    bad_time.date = 0x5920;  // day 0
    // These two bytes tell the code pages apart: 0x80 differs between CP437 and Windows-1252, and
    // 0x9B differs in all three pages tried below.
    ZEntry high = file("\x80\x9B", "x");
    a.entries = {link, dos_link, folder, fifo, ext_then_ntfs, ntfs_then_ext, ntfs, bad_time, high};
    test::write_file(t / "k.zip", build(a));

    auto table = list(t / "k.zip");
    ASSERT_TRUE(table) << table.error().text();
    // The indices below are positions in a.entries, so a new entry belongs at its end.
    ASSERT_EQ(table->size(), a.entries.size());
    EXPECT_EQ(table->entry(0).kind(), EntryKind::Symlink);
    EXPECT_EQ(table->entry(0).mode_bits(), 0120777u);
    EXPECT_EQ(table->entry(1).kind(), EntryKind::File);
    EXPECT_FALSE(table->entry(1).mode_bits());
    EXPECT_EQ(table->entry(2).kind(), EntryKind::Folder);
    EXPECT_EQ(table->entry(3).kind(), EntryKind::Other);
    EXPECT_EQ(table->entry(4).time(), EntryTime::utc(1000000000));
    EXPECT_EQ(table->entry(5).time(), EntryTime::utc(1000000000));
    EXPECT_EQ(table->entry(6).time(), EntryTime::utc(946684800, 123456700));
    EXPECT_TRUE(table->entry(7).time().is_none());
    // With no extra time field only the DOS date remains. It carries no time zone, hence local and
    // not utc.
    EXPECT_EQ(table->entry(8).time(), EntryTime::local(1725192000));  // 2024-09-01 12:00:00
    EXPECT_EQ(table->path(8), "\xC3\x87\xC2\xA2");  // CP437
    // Offsets are positions in the file, stub included.
    EXPECT_EQ(table->entry(0).offset, 4096u);

    auto w1252 = list(t / "k.zip", CodePage::Windows1252);
    ASSERT_TRUE(w1252);
    EXPECT_EQ(w1252->path(8), "\xE2\x82\xAC\xE2\x80\xBA");
    auto cp865 = list(t / "k.zip", CodePage::Cp865);
    ASSERT_TRUE(cp865);
    EXPECT_EQ(cp865->path(8), "\xC3\x87\xC3\xB8");
}

// ZIP64 end records found through their locator, or right in front of it
// when the locator's offset is wrong.
TEST(ZipListing, Zip64EndRecords) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir t;
    test::write_file(t / "a.txt", std::string("hello"));
    // The -fz option forces ZIP64 records even for this five-byte file.
    ASSERT_EQ(run("cd " + sh_quote(t.path().string()) + " && zip -q -fz z64.zip a.txt").status, 0);
    const Bytes good = test::read_file(t / "z64.zip");
    size_t loc = good.size();
    // Searches backwards for the 20-byte locator, which lies before the end record. loc keeps the
    // file size if nothing is found, and the assertion below relies on that.
    for (size_t p = good.size() - 20; p-- > 0;)
        if (zip::le32(&good[p]) == zip::kLocator64Sig) {
            loc = p;
            break;
        }
    ASSERT_LT(loc, good.size()) << "zip -fz wrote no ZIP64 locator";
    // The locator holds the offset of the ZIP64 end record in the eight bytes from its offset 8.
    const size_t rec = static_cast<size_t>(zip::le64(&good[loc + 8]));
    ASSERT_EQ(zip::le32(&good[rec]), zip::kEnd64Sig);

    // Each call changes a fresh copy of the good archive, so the damage of one case does not reach
    // the next.
    auto patched = [&](auto change) {
        Bytes b = good;
        change(b);
        test::write_file(t / "p.zip", b);
        return list(t / "p.zip");
    };
    auto set64 = [](Bytes& b, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // The unchanged copy must list first; otherwise the failures below would prove nothing about
    // their patches.
    auto ok = patched([](Bytes&) {});
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ(ok->path(0), "a.txt");
    EXPECT_EQ(ok->entry(0).size, 5u);

    auto moved = patched([&](Bytes& b) { set64(b, loc + 8, 0); });
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->size(), 1u);

    // A record starting at the locator itself could not fit in front of it, so this offset is
    // refused without the fallback that rescues offset 0.
    auto beyond = patched([&](Bytes& b) { set64(b, loc + 8, loc); });
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text(), "corrupt archive: bad ZIP64 locator");

    // The offset is wrong and the record's signature is broken too, so the fallback finds nothing
    // either.
    auto lost = patched([&](Bytes& b) {
        set64(b, loc + 8, 0);
        b[rec] ^= 0xFF;
    });
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text(), "corrupt archive: ZIP64 end of central directory not found");

    // Offset 16 of the locator holds the total number of disks. Claiming two makes the reader ask
    // for the first part.
    auto disks = patched([&](Bytes& b) { b[loc + 16] = 2; });
    ASSERT_FALSE(disks);
    EXPECT_EQ(disks.error().kind(), EngineError::Kind::MissingVolume);
    EXPECT_EQ(disks.error().message(), (t / "p.z01").string());
}

TEST(ZipListing, CancelStopsDelivery) {
    TempDir t;
    ZArchive a;
    // There must be more than 4096 entries: the flag is set before listing starts, yet the table
    // still receives 4096 before the cancel takes effect.
    for (int i = 0; i < 5000; ++i) a.entries.push_back(file("f" + std::to_string(i), ""));
    test::write_file(t / "many.zip", build(a));
    auto reader = zip::open(t / "many.zip", CodePage::Cp437);
    ASSERT_TRUE(reader);
    CancelFlag c;
    c.cancel();
    Progress pr(c);
    EntryTable table;
    auto r = (*reader)->list(table, pr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Cancelled);
    EXPECT_EQ(table.size(), 4096u);
}

}  // namespace
}  // namespace ombix::ziptest
