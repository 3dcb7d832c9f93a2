// The RAR reader on the shared RAR 4 and RAR 5 samples: listings, tests and
// extractions compared with libarchive's own (bsdtar), volume sets in both
// namings, links and file copies, and the documented refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/extract/options.hpp"
#include "engine/formats/rar/rar.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

fs::path fx(const std::string& rel) { return test::fixtures_dir() / rel; }

// What the tests keep of one listed entry. Collect fills it by position, so the order of the
// fields here must match the braces in add_entry.
struct Listed {
    std::string path;
    uint64_t size;
    EntryKind kind;
    bool encrypted;
    EntryTime time;
};

// Gathers entries in the order the reader delivers them, which lets tests address them by index.
// The path is turned into a string of its own, so items can be used after the reader is gone.
class Collect final : public EntrySink {
public:
    void add_entry(const NewEntry& e) override {
        // Bit 0 of the flags is the one these tests read as "encrypted"; the other bits are
        // dropped.
        items.push_back({std::string(e.path), e.size, e.kind, (e.flags & 1) != 0, e.time});
    }
    std::vector<Listed> items;
};

// Opens with every option but the password at its default. No password (nullopt) and a wrong one
// are different cases and lead to different error kinds in PasswordsAndRefusals.
Result<ArchiveReaderPtr> open(const fs::path& p, std::optional<std::string> password = std::nullopt) {
    OpenOptions o;
    o.password = std::move(password);
    return archive::open(p, o);
}

// Opens and lists without a password, so an archive with encrypted headers comes back as an error
// instead of a list. An error from opening and one from listing reach the caller the same way.
Result<std::vector<Listed>> list(const fs::path& p) {
    OMBIX_ASSIGN(ArchiveReaderPtr r, open(p));
    CancelFlag cancel;
    Progress progress(cancel);
    Collect c;
    OMBIX_TRY(r->list(c, progress));
    return c.items;
}

// Opens the archive and has the reader check its contents without a destination. A refusal may
// arise in open or in test; both end in the returned Status, so callers need not know which stage
// noticed it.
Status test_archive(const fs::path& p, std::optional<std::string> password = std::nullopt) {
    OMBIX_ASSIGN(ArchiveReaderPtr r, open(p, password));
    CancelFlag cancel;
    Progress progress(cancel);
    ExtractOptions o;
    return r->test(o, progress);
}

// Extracts to dest, either everything (no selection) or just the entries whose indexes are given.
// Indexes count from 0: 4 in rar5-dups.rar is stest5.txt.
Result<ExtractOutcome> extract(const fs::path& p, const fs::path& dest,
                               std::optional<std::vector<uint32_t>> selection = std::nullopt,
                               std::optional<std::string> password = std::nullopt) {
    OMBIX_ASSIGN(ArchiveReaderPtr r, open(p, std::move(password)));
    CancelFlag cancel;
    Progress progress(cancel);
    ExtractOptions o;
    o.selection = std::move(selection);
    return r->extract(dest, o, progress);
}

// Every regular file below root with its bytes' CRC32, symbolic links with
// their text.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // The map is ordered by relative path, so two trees compare equal whatever order the
    // directories were read in. Times and permissions are not recorded.
    std::map<std::string, std::string> out;
    // The iterator does not descend through symbolic links to directories, so a link adds one
    // entry and not a second copy of its target's tree.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // Links must be tested for first: is_regular_file and is_directory follow them, and a link
        // to a file would otherwise be recorded as that file's contents.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            auto bytes = test::read_file(it->path());
            out[rel] = std::to_string(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
        } else if (it->is_directory()) {
            // Folders get an entry of their own, so a missing empty folder makes the trees differ
            // too.
            out[rel] = "dir";
        }
    }
    return out;
}

// Samples libarchive itself extracts; ours must give the same tree.
class RarMatchesBsdtar : public ::testing::TestWithParam<const char*> {};

// Extracts the sample with the engine into one folder and with bsdtar into another, compares the
// two trees, then has the engine's own test pass over the same archive. For a volume set the
// engine gets just the first volume, while bsdtar gets all of them joined into one stream.
TEST_P(RarMatchesBsdtar, ExtractsTheSameTree) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir());
    OMBIX_REQUIRE_TOOL("bsdtar");
    TempDir ours, theirs;
    fs::path archive = fx(GetParam());
    auto got = extract(archive, ours.path());
    ASSERT_TRUE(got) << got.error().text();
    // bsdtar reads a volume set from all its files given in order.
    std::string files;
    std::string name = archive.filename().string();
    // New naming: the volume number just before ".rar" ("x.part2.rar", "x-2.rar").
    std::string stem = name.substr(0, name.size() - 4);
    while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
    // Accepts names made of the stem, one or more digits and ".rar". With "rar29-vols-1.rar" the
    // stem is "rar29-vols-", so "rar29-vols-2.rar" belongs to the set. The length check turns away
    // names with no digit between stem and extension, and keeps the digit range from running
    // backwards when the two overlap.
    const auto same_set = [&](const std::string& n) {
        if (!n.starts_with(stem) || !n.ends_with(".rar") || n.size() <= stem.size() + 4) return false;
        return std::all_of(n.begin() + static_cast<long>(stem.size()), n.end() - 4,
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    };
    // True when the loop above removed at least one digit. A single archive such as
    // "test_read_format_rar5_blake2.rar" also comes this way: its stem ends in "blake", and the
    // archive itself matches that stem, so it is still found.
    if (stem.size() + 4 < name.size()) {
        for (auto& e : fs::directory_iterator(archive.parent_path()))
            if (same_set(e.path().filename().string())) files += "\x1f" + e.path().string();
    } else {
        files = "\x1f" + archive.string();
    }
    // The list starts with a separator, hence the start at 1; the last path has no separator after
    // it and runs to the end of the string.
    std::vector<std::string> sorted;
    for (size_t at = 1; at < files.size();) {
        size_t end = files.find('\x1f', at);
        sorted.push_back(files.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? files.size() : end + 1;
    }
    // Directory order is unspecified, and the volumes must be joined in sequence. Sorting by text
    // gives that sequence as long as the numbers of a set are equally wide: "-10" would come
    // before "-2".
    std::sort(sorted.begin(), sorted.end());
    // bsdtar extracts into the current directory, so the shell moves there first. The volume paths
    // are used after that move and must not be relative to the old directory.
    std::string cmd = "cd " + test::sh_quote(theirs.path()) + " && cat";
    for (auto& f : sorted) cmd += " " + test::sh_quote(f);
    cmd += " | bsdtar -xf - 2>&1";
    // The return value is not used: if bsdtar stops early, its incomplete tree shows up in the
    // comparison below.
    test::run(cmd);
    // The loop below drops from bsdtar's tree just the links that ours lacks. A missing file or
    // folder, or a link with another target, still fails the comparison. That links are made at
    // all is checked by SymbolicLinksOfBothVersions.
    auto a = tree_of(ours.path()), b = tree_of(theirs.path());
    // Windows links and junctions are not made by us; bsdtar makes them.
    for (auto it = b.begin(); it != b.end();)
        it = (a.count(it->first) == 0 && it->second.starts_with("->")) ? b.erase(it) : std::next(it);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(test_archive(archive));
}

// Paths are relative to the fixtures folder. A volume set is listed once, by its first volume;
// same_set collects the others from the folder beside it.
INSTANTIATE_TEST_SUITE_P(
    Samples, RarMatchesBsdtar,
    ::testing::Values("rar4/test_read_format_rar.rar", "rar4/test_read_format_rar_compress_best.rar",
                      "rar4/test_read_format_rar_compress_normal.rar", "rar4/test_read_format_rar_filter.rar",
                      "rar4/test_read_format_rar_unicode.rar", "rar4/test_read_format_rar_windows.rar",
                      "rar4/test_read_format_rar_subblock.rar", "rar4/test_read_format_rar_noeof.rar",
                      "rar4/test_rar_multivolume_multiple_files-1.rar", "rar4/rarfile/rar29-vols-1.rar",
                      "rar4/rarfile/rar3-subdirs.rar", "rar4/rarfile/seektest.rar",
                      "rar5/test_read_format_rar5_arm.rar", "rar5/test_read_format_rar5_blake2.rar",
                      "rar5/test_read_format_rar5_compressed.rar", "rar5/test_read_format_rar5_multiarchive-01.rar",
                      "rar5/test_read_format_rar5_multiarchive_solid-01.rar",
                      "rar5/test_read_format_rar5_multiple_files_solid.rar", "rar5/test_read_format_rar5_solid.rar",
                      "rar5/test_read_format_rar5_stored_manyfiles.rar", "rar5/test_read_format_rar5_symlink.rar",
                      "rar5/test_read_format_rar5_win32.rar",
                      "rar5/test_read_format_rar5_fileattr.rar", "rar5/rarfile/rar5-subdirs.rar",
                      "rar5/rarfile/rar5-vols-1.rar"));

// The later volumes end in .r00 and .r01, which same_set above would not collect, so this set is
// checked against fixed sizes and checksums instead of bsdtar's output.
TEST(RarReader, OldNamingVolumeSetMatchesTheListing) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "rar4/rarfile/rar3-old.rar");
    // rar3-old.rar, .r00, .r01: the same files as the .partN set.
    TempDir out;
    auto got = extract(fx("rar4/rarfile/rar3-old.rar"), out.path());
    ASSERT_TRUE(got) << got.error().text();
    auto bytes = test::read_file(out / "vols/bigfile.txt");
    EXPECT_EQ(bytes.size(), 205000u);
    EXPECT_EQ(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())), 0x509AD74Cu);
    auto small = test::read_file(out / "vols/smallfile.txt");
    EXPECT_EQ(crc32(0, small.data(), static_cast<uInt>(small.size())), 0xD08A1F86u);
}

// The volume sets are kept as name-N.rar; these tests want them under
// RAR's own names (name.partN.rar), from which the engine finds the first
// volume of a set opened at a later one.
void copy_volume(const std::string& kept, const std::string& n, const fs::path& dir, const std::string& stem) {
    // The number is passed as text so that leading zeros survive: "01" with the stem "multi"
    // becomes multi.part01.rar. copy_file throws when the destination exists, so each volume can
    // be copied into a folder once.
    fs::copy_file(fx(kept + "-" + n + ".rar"), dir / (stem + ".part" + n + ".rar"));
}
void copy_rar29_volume(int i, const fs::path& dir) {
    copy_volume("rar4/rarfile/rar29-vols", std::to_string(i), dir, "rar29-vols");
}

// Opens the sets at their second, last and fifth volume. Each must list two entries, which shows
// that the reader went back to the start and that a file split over several volumes is counted
// once.
TEST(RarReader, ListsAVolumeSetOnceFromAnyVolume) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir());
    TempDir dir;
    for (int i : {1, 2, 3}) copy_rar29_volume(i, dir.path());
    for (int i = 1; i <= 8; ++i)
        copy_volume("rar5/test_read_format_rar5_multiarchive", "0" + std::to_string(i), dir.path(), "multi");
    // The old-style set already has names the engine can follow, so it is opened where it is kept;
    // the other two are opened under their copied names.
    for (fs::path name : {dir / "rar29-vols.part2.rar", fx("rar4/rarfile/rar3-old.r01"), dir / "multi.part05.rar"}) {
        auto items = list(name);
        ASSERT_TRUE(items) << name << ": " << items.error().text();
        EXPECT_EQ(items->size(), 2u) << name;
    }
}

TEST(RarReader, ListingKindsTimesAndFlags) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "rar4/test_read_format_rar.rar");
    auto r4 = list(fx("rar4/test_read_format_rar.rar"));
    ASSERT_TRUE(r4);
    // The size is asserted before the entries are indexed, since a shorter list would be read past
    // its end.
    ASSERT_EQ(r4->size(), 5u);
    EXPECT_EQ((*r4)[1].path, "testlink");
    EXPECT_EQ((*r4)[1].kind, EntryKind::Symlink);
    EXPECT_EQ((*r4)[3].kind, EntryKind::Folder);
    // The RAR 4 time carries no zone and is listed as local time; the RAR 5 sample below is listed
    // in UTC.
    EXPECT_EQ((*r4)[0].time.kind, EntryTime::Kind::Local);

    auto r5 = list(fx("rar5/test_read_format_rar5_hardlink.rar"));
    ASSERT_TRUE(r5);
    ASSERT_EQ(r5->size(), 2u);
    EXPECT_EQ((*r5)[1].kind, EntryKind::File);  // a hard link lists as a file
    EXPECT_EQ((*r5)[0].time.kind, EntryTime::Kind::Utc);

    // Here the data is encrypted but the headers are not, so listing works without a password and
    // the flag is set entry by entry.
    auto enc = list(fx("rar5/test_read_format_rar5_encrypted.rar"));
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->size(), 4u);
    EXPECT_FALSE((*enc)[0].encrypted);
    EXPECT_TRUE((*enc)[1].encrypted);

    auto uni = list(fx("rar4/test_read_format_rar_unicode.rar"));
    ASSERT_TRUE(uni);
    EXPECT_EQ((*uni)[0].path, "表だよ/新しいフォルダ/新規テキスト ドキュメント.txt");
}

TEST(RarReader, FileCopiesAreIndependentFiles) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "rar5/rarfile/rar5-dups.rar");
    TempDir out;
    auto got = extract(fx("rar5/rarfile/rar5-dups.rar"), out.path());
    ASSERT_TRUE(got) << got.error().text();
    // The first file is the reference for the other eight. Asserting its size keeps the
    // comparisons from passing on files that are all empty.
    auto first = test::read_file(out / "stest1.txt");
    ASSERT_EQ(first.size(), 2048u);
    for (int i = 2; i <= 9; ++i) {
        fs::path p = out / ("stest" + std::to_string(i) + ".txt");
        EXPECT_EQ(test::read_file(p), first) << p;
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << p;  // not a hard link
    }

    // Only a copy selected: its source's data is decoded for it anyway.
    TempDir one;
    // `first` from the full extraction above remains the reference. The source, stest1.txt, was
    // not selected, so it must not turn up in the destination even though the copy depends on its
    // data.
    got = extract(fx("rar5/rarfile/rar5-dups.rar"), one.path(), std::vector<uint32_t>{4});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(test::read_file(one / "stest5.txt"), first);
    EXPECT_FALSE(fs::exists(one / "stest1.txt"));
}

// Two names with one inode are the same file, in contrast to the copies in rar5-dups.rar, which
// each have a link count of 1.
TEST(RarReader, HardLinksAreMadeAfterTheirTargets) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "rar5/rarfile/rar5-hlink.rar");
    TempDir out;
    auto got = extract(fx("rar5/rarfile/rar5-hlink.rar"), out.path());
    ASSERT_TRUE(got) << got.error().text();
    struct stat a, b;
    ASSERT_EQ(::stat((out / "stest1.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((out / "stest3.txt").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(RarReader, SymbolicLinksOfBothVersions) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "rar4/rarfile/rar3-symlink-unix.rar");
    TempDir r4, r5;
    ASSERT_TRUE(extract(fx("rar4/rarfile/rar3-symlink-unix.rar"), r4.path()));
    EXPECT_EQ(fs::read_symlink(r4 / "data_link"), "data.txt");
    // The target is kept as stored, although from the top of the destination it points outside it.
    // Only the link's text is read here, so the target need not exist.
    EXPECT_EQ(fs::read_symlink(r4 / "random_link"), "../random123");
    ASSERT_TRUE(extract(fx("rar5/rarfile/rar5-symlink-unix.rar"), r5.path()));
    EXPECT_EQ(fs::read_symlink(r5 / "data_link"), "data.txt");
}

// An entry that cannot be made is no reason to fail: the extraction succeeds and reports the
// skipped link in its warnings, where one matching text is enough.
TEST(RarReader, WindowsLinksAreSkippedWithAWarning) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "rar5/rarfile/rar5-symlink-win.rar");
    TempDir out;
    auto got = extract(fx("rar5/rarfile/rar5-symlink-win.rar"), out.path());
    ASSERT_TRUE(got) << got.error().text();
    bool warned = false;
    for (auto& w : got->warnings) warned |= w.find("Windows symlink or junction not extracted") != std::string::npos;
    EXPECT_TRUE(warned);
    // symlink_status looks at the path itself. A plain exists would follow the link and also
    // report false for a dangling one, hiding a link that had been made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "links/dir_junction")));
}

// Index 2 is test3.bin. In the solid archive its data depends on the files before it, which must
// be decoded yet neither written nor counted, so the outcome reports one file in both cases. A
// full extraction supplies the expected bytes.
TEST(RarReader, SelectionInSolidAndPlainArchives) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir());
    for (const char* name : {"rar5/test_read_format_rar5_multiple_files.rar",
                             "rar5/test_read_format_rar5_multiple_files_solid.rar"}) {
        TempDir all, one;
        ASSERT_TRUE(extract(fx(name), all.path()));
        auto got = extract(fx(name), one.path(), std::vector<uint32_t>{2});
        ASSERT_TRUE(got) << name << ": " << got.error().text();
        EXPECT_EQ(got->files, 1u);
        EXPECT_EQ(test::read_file(one / "test3.bin"), test::read_file(all / "test3.bin"));
    }
}

struct Refusal {
    const char* file;
    std::optional<std::string> password;
    EngineError::Kind kind;
};

// Without a password the encrypted samples must ask for one, and with a wrong one they must say
// so. The last row is a damaged archive and involves no password.
TEST(RarReader, PasswordsAndRefusals) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "rar5/rarfile/rar5-hpsw.rar");
    const Refusal cases[] = {
        {"rar4/test_read_format_rar_encryption_data.rar", std::nullopt, EngineError::Kind::PasswordRequired},
        {"rar4/test_read_format_rar_encryption_header.rar", std::nullopt, EngineError::Kind::PasswordRequired},
        {"rar4/test_read_format_rar_encryption_header.rar", "wrong", EngineError::Kind::WrongPassword},
        {"rar4/rarfile/rar3-comment-hpsw.rar", "wrong", EngineError::Kind::WrongPassword},
        {"rar5/test_read_format_rar5_encrypted_filenames.rar", std::nullopt, EngineError::Kind::PasswordRequired},
        {"rar5/test_read_format_rar5_encrypted_filenames.rar", "wrong", EngineError::Kind::WrongPassword},
        {"rar5/rarfile/rar5-psw.rar", "wrong", EngineError::Kind::WrongPassword},
        {"rar5/rarfile/rar5-psw-blake.rar", std::nullopt, EngineError::Kind::PasswordRequired},
        {"rar5/test_read_format_rar5_dirdata.rar", std::nullopt, EngineError::Kind::Corrupt},
    };
    for (const Refusal& c : cases) {
        Status r = test_archive(fx(c.file), c.password);
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error().kind(), c.kind) << c.file << ": " << r.error().text();
    }
    // The right password must pass, including on two files refused in the table above, which ties
    // those refusals to the password and not to the files.
    for (const char* ok : {"rar5/rarfile/rar5-psw.rar", "rar5/rarfile/rar5-psw-blake.rar", "rar5/rarfile/rar5-hpsw.rar"}) {
        Status r = test_archive(fx(ok), "password");
        EXPECT_TRUE(r) << ok << ": " << r.error().text();
    }
    // Header encryption is seen when listing already.
    auto l = list(fx("rar5/rarfile/rar5-hpsw.rar"));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), EngineError::Kind::PasswordRequired);
}

// Copies volumes 1 and 3 and leaves a gap at 2. Listing has to walk through the whole set, so it
// already fails, and the message is exactly the path where the absent volume was expected.
TEST(RarReader, MissingVolumes) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir());
    TempDir dir;
    for (int i : {1, 3}) copy_rar29_volume(i, dir.path());
    auto listed = list(dir / "rar29-vols.part1.rar");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), EngineError::Kind::MissingVolume);
    EXPECT_EQ(listed.error().message(), (dir / "rar29-vols.part2.rar").string());

    // From a later volume whose first one is gone.
    fs::remove(dir / "rar29-vols.part1.rar");
    // This uses open and not list because the failure must come at once: the first volume is
    // looked for while opening.
    auto opened = open(dir / "rar29-vols.part3.rar");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), EngineError::Kind::MissingVolume);
}

TEST(RarReader, TestFindsDamagedData) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "rar5/test_read_format_rar5_stored.rar");
    TempDir dir;
    // Stored data passes through no decompressor, so a changed byte causes no decoding error and
    // it takes the checksum to reveal it. XOR with a nonzero value is certain to change the byte.
    // The error must also name the damaged file.
    auto bytes = test::read_file(fx("rar5/test_read_format_rar5_stored.rar"));
    // The stored text sits just before the end block; flip one of its bytes.
    bytes[bytes.size() - 20] ^= 0x55;
    test::write_file(dir / "bad.rar", bytes);
    Status r = test_archive(dir / "bad.rar");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
    EXPECT_NE(r.error().message().find("helloworld.txt"), std::string::npos) << r.error().text();
}

// A self-extracting archive: a program stub before the signature, short
// or longer than any first read, in either version; the walker finds the
// signature past it and the data comes out as from the bare archive.
TEST(RarReader, SelfExtractorStubBeforeTheSignature) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir());
    struct Case {
        const char* sample;
        size_t stub;
    };
    // Each version gets a short stub and a long one; 70000 bytes is more than 64 KiB and 300000
    // more than 256 KiB.
    const Case cases[] = {
        {"rar4/test_read_format_rar_compress_best.rar", 1},
        {"rar4/test_read_format_rar_compress_best.rar", 70000},
        {"rar5/test_read_format_rar5_stored.rar", 9},
        {"rar5/test_read_format_rar5_stored.rar", 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sample) + " after a stub of " + std::to_string(c.stub));
        TempDir dir, bare, sfx;
        // A run of one repeated letter cannot contain the signature, so the first match is the
        // real archive, at offset c.stub.
        std::vector<uint8_t> bytes(c.stub, 'M');
        auto archive = test::read_file(fx(c.sample));
        bytes.insert(bytes.end(), archive.begin(), archive.end());
        test::write_file(dir / "sfx.rar", bytes);
        auto want = list(fx(c.sample));
        auto got = list(dir / "sfx.rar");
        // If got holds a value, it was want that failed, so the message comes from the side with
        // an error.
        ASSERT_TRUE(want && got) << (got ? want.error().text() : got.error().text());
        ASSERT_EQ(got->size(), want->size());
        for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].path, (*want)[i].path);
        ASSERT_TRUE(extract(fx(c.sample), bare.path()));
        auto out = extract(dir / "sfx.rar", sfx.path());
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(tree_of(sfx.path()), tree_of(bare.path()));
    }
}

TEST(RarWalk, DecodesRar4UnicodeNames) {
    // Plain part "ab", then high byte 0x04, flags 01 01 .. : two characters
    // from the high page (U+0430, U+0431).
    const uint8_t field[] = {'a', 'b', 0, 0x04, 0x50, 0x30, 0x31};
    // 0x50 is 01 01 00 00 read as two-bit codes from the top. Each 01 takes the next byte as the
    // low half beside the high byte 0x04: 0x30 gives U+0430 and 0x31 gives U+0431. No bytes remain
    // for the 00 codes, so they add nothing. The expected text is Cyrillic and replaces the Latin
    // "ab".
    EXPECT_EQ(rar::decode_rar4_unicode(field), "аб");
    const uint8_t plain_only[] = {'x', '.', 't'};
    // With no zero byte there is no encoded part, and the whole field is the name.
    EXPECT_EQ(rar::decode_rar4_unicode(plain_only), "x.t");
}

TEST(RarWalk, VolumeNamesInBothNamings) {
    // Indexes count from 0 at the first volume, so 1 is part02. The two-digit width of the given
    // name is kept, and 10 gives part11.
    rar::VolumeChain a("/d/x.part01.rar");
    EXPECT_EQ(a.name_of(1), "/d/x.part02.rar");
    EXPECT_EQ(a.name_of(10), "/d/x.part11.rar");
    rar::VolumeChain b("/d/x.rar");
    // Switches to the old naming, where index 1 is .r00 and index 100 would be .r99. Index 101 has
    // used up the hundred numbers of "r" and moves on to the next letter, .s00.
    b.set_naming(false, 0);
    EXPECT_EQ(b.name_of(1), "/d/x.r00");
    EXPECT_EQ(b.name_of(101), "/d/x.s00");
}

}  // namespace
}  // namespace ombix
