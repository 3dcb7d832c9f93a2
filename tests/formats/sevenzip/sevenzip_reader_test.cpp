// The 7z reader against archives 7zz makes at test time and the shared
// samples: listing like 7zz, extraction to the same bytes, modes, times and
// links, passwords, selections, volume sets and the decoder memory budget.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/archive/format.hpp"
#include "engine/codecs/sevenzip/aes7z.hpp"
#include "engine/formats/sevenzip/sevenzip.hpp"
#include "formats/sevenzip/sevenzip_test_util.hpp"

namespace ombix {
namespace {

using namespace sztest;
using test::TempDir;
using K = EngineError::Kind;

// Makes `name` from the tree of make_tree with 7zz and the given switches.
fs::path make_7z(const TempDir& dir, const std::string& switches, const std::string& name = "a.7z") {
    // The tree is built once for each TempDir, so a test that makes several archives packs the
    // same files with the same times in all of them.
    if (!fs::exists(dir / "tree")) make_tree(dir / "tree");
    // Running inside the folder makes the stored paths start with "tree/", and -snl stores a
    // symbolic link as a link instead of the file it points to. An archive that already exists
    // under the name would be updated by the a command, not replaced, so each call in one folder
    // needs its own name.
    auto r = test::run("cd " + test::sh_quote(dir.path().string()) + " && 7zz a -snl -bd " + switches + " " + name +
                       " tree");
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed run is only
    // recorded here and the path is returned all the same.
    EXPECT_EQ(r.status, 0) << r.output;
    return dir / name;
}

// Every item of `src` is at `dst` with the same bytes, mode and time.
void expect_same_tree(const fs::path& src, const fs::path& dst) {
    // Only the source is walked, so an extra item in the destination goes unnoticed. The iterator
    // does not follow links to folders, which keeps such a link a single item.
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
        fs::path rel = it->path().lexically_relative(src);
        fs::path out = dst / rel;
        struct stat a, b;
        // lstat looks at a link itself, where stat would compare the two targets. A failed ASSERT
        // leaves only this helper, and the calling test goes on.
        ASSERT_EQ(::lstat(it->path().c_str(), &a), 0);
        ASSERT_EQ(::lstat(out.c_str(), &b), 0) << rel;
        // The type is compared for every item, but permissions and time only for regular files: a
        // folder passes with any mode and time.
        EXPECT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT) << rel;
        if (S_ISLNK(a.st_mode)) {
            EXPECT_EQ(fs::read_symlink(it->path()), fs::read_symlink(out)) << rel;
        } else if (S_ISREG(a.st_mode)) {
            EXPECT_EQ(test::read_file(it->path()), test::read_file(out)) << rel;
            EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777) << rel;
            // Whole seconds only, so a difference in the fraction passes.
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
        }
    }
}

// The switches go into the 7zz command line as they are; an empty string takes the defaults of
// 7zz.
struct MethodCase {
    const char* switches;
};

class SevenZipMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(SevenZipMethods, ListsLikePeerAndExtractsTheSameTree) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::path arc = make_7z(dir, GetParam().switches);
    auto listed = list(arc);
    ASSERT_TRUE(listed) << listed.error().text();
    auto peer = peer_listing(arc);
    // Equal counts together with the lookup of each listed path below catch both a dropped entry
    // and an invented one.
    ASSERT_EQ(listed->size(), peer.size());
    for (const Listed& e : *listed) {
        auto it = peer.find(e.path);
        ASSERT_NE(it, peer.end()) << e.path;
        EXPECT_EQ(e.size, it->second.first) << e.path;
        EXPECT_EQ(e.kind == EntryKind::Folder, it->second.second) << e.path;
        EXPECT_FALSE(e.time.is_none()) << e.path;
    }
    // The second call stands in the message and runs only when the first has failed.
    ASSERT_TRUE(test_archive(arc)) << test_archive(arc).error().text();
    auto out = extract(arc, dir / "out");
    ASSERT_TRUE(out) << out.error().text();
    // The link must be made as a link and counted as one, which relies on the -snl in make_7z.
    EXPECT_EQ(out->links, 1u);
    expect_same_tree(dir / "tree", dir / "out" / "tree");
}

// Each value becomes a test of its own, numbered from 0 in this order, so a new case at the end
// leaves the existing numbers alone. -ms=off gives each file its own block and -ms=2f puts at most
// two files in one.
INSTANTIATE_TEST_SUITE_P(
    Coders, SevenZipMethods,
    ::testing::Values(MethodCase{""}, MethodCase{"-m0=LZMA"}, MethodCase{"-m0=PPMd"}, MethodCase{"-m0=BZip2"},
                      MethodCase{"-m0=Deflate"}, MethodCase{"-m0=Deflate64"}, MethodCase{"-m0=Copy"},
                      MethodCase{"-mf=BCJ"}, MethodCase{"-mf=BCJ2"}, MethodCase{"-mf=ARM64"},
                      MethodCase{"-mf=Delta:4"}, MethodCase{"-ms=off"}, MethodCase{"-ms=2f"},
                      MethodCase{"-m0=BZip2 -mf=ARM"}, MethodCase{"-m0=PPMd -mf=Delta:2 -mx=1"}));

// Methods we do not decode are named as 7-Zip names them, and the entry's
// name is given once, by test as by extraction.
TEST(SevenZipUnknownMethods, NamedOnceByTestAndExtraction) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    test::write_file(dir / "one.bin", test::random_bytes(5000, 2));
    struct Case {
        std::string switches, name;
    };
    for (const Case& c : std::vector<Case>{{"-mf=RISCV", "RISCV"}, {"-m0=Swap4 -m1=LZMA2", "Swap4"}}) {
        // The old archive is removed first, since 7zz would otherwise add to it and keep the
        // method of the previous case.
        auto made = test::run("cd " + test::sh_quote(dir.path().string()) + " && rm -f m.7z && 7zz a -bd " +
                              c.switches + " m.7z one.bin");
        if (made.status != 0) continue;  // an older 7zz without the method
        const std::string want = "unsupported: one.bin: 7z method " + c.name;
        auto tested = test_archive(dir / "m.7z");
        ASSERT_FALSE(tested) << c.name;
        EXPECT_EQ(tested.error().text(), want);
        auto out = extract(dir / "m.7z", dir / "out");
        // Extraction may refuse the whole archive or finish with a warning for the entry, and both
        // are accepted. A warning lacks the kind in front, so it is added to make the texts
        // comparable. Success without a warning reads "ok" and fails the comparison.
        std::string got = out ? (out->warnings.empty() ? "ok" : "unsupported: " + out->warnings[0]) : out.error().text();
        EXPECT_EQ(got, want);
    }
}

TEST(SevenZipSamples, SharedSamplesTestAndExtract) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "7z");
    TempDir dir;
    int n = 0;
    for (const auto& f : fs::directory_iterator(test::fixtures_dir() / "7z")) {
        if (f.path().extension() != ".7z") continue;
        std::optional<std::string> pw;
        // The password is chosen by file name alone: a new encrypted sample must have "encryption"
        // in its name and use this password.
        if (f.path().filename().string().find("encryption") != std::string::npos) pw = "12345678";
        EXPECT_TRUE(test_archive(f.path(), pw)) << f.path();
        // Each sample gets its own numbered folder, so files of the same name from two samples
        // never meet.
        auto out = extract(f.path(), dir / std::to_string(n++), pw);
        EXPECT_TRUE(out) << f.path() << ": " << (out ? "" : out.error().text());
    }
    // Without this, a folder with no samples in it would pass, as the loop would check nothing.
    EXPECT_GT(n, 10);
}

TEST(SevenZipPassword, MissingWrongAndRightPasswords) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::path plain_header = make_7z(dir, "-pSecret", "p.7z");
    // -p alone encrypts the file data; -mhe=on encrypts the header too, so even the names need the
    // password.
    fs::path hidden_header = make_7z(dir, "-pSecret -mhe=on", "h.7z");

    // The names of a plain header list without the password, marked.
    auto listed = list(plain_header);
    ASSERT_TRUE(listed);
    bool any_encrypted = false;
    // One marked entry is enough, because entries such as folders have no data to encrypt.
    for (const Listed& e : *listed) any_encrypted |= (e.flags & entry_flags::kEncrypted) != 0;
    EXPECT_TRUE(any_encrypted);
    EXPECT_EQ(list(hidden_header).error().kind(), K::PasswordRequired);
    EXPECT_EQ(list(hidden_header, "wrong").error().kind(), K::WrongPassword);

    for (const fs::path& arc : {plain_header, hidden_header}) {
        EXPECT_EQ(test_archive(arc).error().kind(), K::PasswordRequired);
        EXPECT_EQ(test_archive(arc, "wrong").error().kind(), K::WrongPassword);
        EXPECT_TRUE(test_archive(arc, "Secret"));
        // Nothing is made without the password, not even the destination.
        EXPECT_EQ(extract(arc, dir / "none").error().kind(), K::PasswordRequired);
        EXPECT_FALSE(fs::exists(dir / "none"));
    }
    ASSERT_TRUE(extract(hidden_header, dir / "out", "Secret"));
    expect_same_tree(dir / "tree", dir / "out" / "tree");
}

// Damage of data that never went through AES is Corrupt, password or not.
TEST(SevenZipPassword, DamageOfUnencryptedBlockStaysCorruptWithPassword) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::path arc = make_7z(dir, "-m0=LZMA2");
    auto bytes = test::read_file(arc);
    // A 7z file starts with a 32-byte start header, so offsets 40 to 59 are bytes 8 to 27 of the
    // packed data. The header at the end stays intact, and the damage shows up only when the block
    // is decoded.
    for (size_t i = 40; i < 60; ++i) bytes[i] ^= 0x5A;
    test::write_file(arc, bytes);
    // The second round gives a password that nothing needs; the error must not turn into
    // WrongPassword because of it.
    for (std::optional<std::string> pw : {std::optional<std::string>{}, std::optional<std::string>{"any"}}) {
        auto r = test_archive(arc, pw);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), K::Corrupt) << r.error().text();
    }
}

TEST(SevenZipPassword, KeyDerivationRoundsAreCapped) {
    // Salt and IV flags, 16-byte IV; 2^24 rounds pass, 2^25 do not.
    std::vector<uint8_t> props = {0xC0 | 24, 0x0F};
    // The second byte adds to the two flags: the salt is 1 + 0 = 1 byte and the IV 1 + 15 = 16
    // bytes. With the two property bytes that makes 19, the exact length needed, so the round
    // count alone decides the results below.
    props.resize(2 + 1 + 16, 7);
    EXPECT_TRUE(aes7z::parse_params(props));
    props[0] = 0xC0 | 25;
    auto r = aes7z::parse_params(props);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Unsupported);
    props[0] = 0xC0 | 0x3F;  // the key as it is: no rounds at all
    EXPECT_TRUE(aes7z::parse_params(props));
    // Here salt and IV would take 16 bytes each, 34 with the two property bytes, and only 2 are
    // there.
    EXPECT_FALSE(aes7z::parse_params(std::vector<uint8_t>{0xC0 | 19, 0xFF}));  // longer than the bytes
}

TEST(SevenZipSelection, OnlySelectedEntriesAreWrittenAndNumberingSkipsNothing) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::path arc = make_7z(dir, "");
    auto listed = list(arc);
    ASSERT_TRUE(listed);
    // If the path is not found this stays 0, another entry is extracted, and the check of the
    // file's text fails.
    uint32_t small = 0;
    for (uint32_t i = 0; i < listed->size(); ++i)
        if ((*listed)[i].path == "tree/sub/deeper/small.txt") small = i;
    auto out = extract(arc, dir / "out", std::nullopt, std::vector<uint32_t>{small});
    ASSERT_TRUE(out) << out.error().text();
    // The folders made on the way to the file do not count as files.
    EXPECT_EQ(out->files, 1u);
    EXPECT_EQ(test::read_text(dir / "out/tree/sub/deeper/small.txt"), "small\n");
    EXPECT_FALSE(fs::exists(dir / "out/tree/text.txt"));
    EXPECT_TRUE(test_archive(arc, std::nullopt, 1, std::vector<uint32_t>{small}));
}

TEST(SevenZipVolumes, NumberedSetListsAndMissingVolumeIsNamed) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    // -mx=0 stores without compressing, so the set is about as large as the tree and reliably
    // spans several 100 KiB volumes.
    make_7z(dir, "-v100k -mx=0", "v.7z");
    ASSERT_TRUE(fs::exists(dir / "v.7z.003"));
    ASSERT_TRUE(test_archive(dir / "v.7z.001"));
    ASSERT_TRUE(extract(dir / "v.7z.001", dir / "out"));
    expect_same_tree(dir / "tree", dir / "out" / "tree");
    fs::path last;
    // The name is built with two fixed zeros, so the search covers volumes 1 to 9 and the tree
    // must stay small enough for that.
    for (int i = 1; fs::exists(dir / ("v.7z.00" + std::to_string(i))); ++i) last = dir / ("v.7z.00" + std::to_string(i));
    // The end of a 7z archive holds its header, so without the last volume the reader cannot even
    // open the set.
    fs::remove(last);
    auto r = open(dir / "v.7z.001");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::MissingVolume);
    // The message is the full path of the absent file, with no other words around it.
    EXPECT_EQ(r.error().message(), last.string());
}

// A stream from a multi-threaded LZMA2 encoder decodes in segments on
// several threads and joins to the same bytes, filtered or not.
TEST(SevenZipParallel, SegmentedLzma2BlocksJoinInOrder) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::create_directories(dir / "tree");
    test::write_file(dir / "tree" / "big.txt", test::text_bytes(8u << 20, 9));
    // Random bytes do not compress, so LZMA2 stores them as uncompressed chunks, and the joined
    // stream contains both kinds.
    test::write_file(dir / "tree" / "rand.bin", test::random_bytes(1u << 20, 9));
    // The small dictionary keeps the independently decodable parts of the stream small, so 9 MiB
    // of input gives several of them.
    for (const char* sw : {"-mx=1 -m0=LZMA2:d=256k -mmt=4", "-mx=1 -m0=LZMA2:d=256k -mmt=4 -mf=BCJ"}) {
        fs::remove(dir / "p.7z");
        // Output left from the first round could hide a file that the second one failed to write.
        fs::remove_all(dir / "out");
        auto r = test::run("cd " + test::sh_quote(dir.path().string()) + " && 7zz a -bd " + sw + " p.7z tree");
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(test_archive(dir / "p.7z", std::nullopt, 8)) << sw;
        ASSERT_TRUE(extract(dir / "p.7z", dir / "out", std::nullopt, std::nullopt, 8)) << sw;
        EXPECT_EQ(test::read_file(dir / "out/tree/big.txt"), test::read_file(dir / "tree/big.txt")) << sw;
        EXPECT_EQ(test::read_file(dir / "out/tree/rand.bin"), test::read_file(dir / "tree/rand.bin")) << sw;
    }
}

// Block decoders draw from one budget: blocks that fit alone decode one
// after another; a block larger than the whole budget is refused and says
// why.
TEST(SevenZipMemory, BlocksShareOneBudget) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    // -ms=off gives each file with data its own block, so several block decoders compete for the
    // budget.
    fs::path arc = make_7z(dir, "-ms=off -m0=LZMA2:d=4m");
    auto reader = open(arc);
    ASSERT_TRUE(reader);
    // The opened reader is wrapped in a GuardedReader. Neither cast is checked at run time, so
    // both must be changed if the wrapping changes.
    auto& sz = static_cast<SevenZipReader&>(static_cast<GuardedReader&>(**reader).inner());
    auto model = sz.open_archive({});
    ASSERT_TRUE(model);
    ASSERT_GT(model->blocks.size(), 2u);
    CancelFlag cancel;
    Progress progress(cancel);
    PasswordSlot none;
    // The last argument is the budget in KiB, here 6 MiB. One decoder with a 4 MiB dictionary
    // fits, while two at once would need 8 MiB for their dictionaries alone, so one has to wait
    // for the other.
    auto roomy = sevenz::make_catalogue(sz.source(), *model, none, 8, 6 * 1024);
    EXPECT_TRUE(kit::test_random_access(*roomy, ExtractOptions{}, none, progress));
    // With 1 MiB a block does not fit even when it has the budget to itself, so waiting cannot
    // help. The archive is sound, hence Unsupported and not Corrupt.
    auto tight = sevenz::make_catalogue(sz.source(), *model, none, 8, 1024);
    auto r = kit::test_random_access(*tight, ExtractOptions{}, none, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Unsupported);
    // The amount needed is left out of the comparison, so a change in a decoder's own overhead
    // does not break the test.
    EXPECT_NE(r.error().text().find("this archive needs "), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(" MiB of memory to decode, more than the 1 MiB Ombix allows"), std::string::npos)
        << r.error().text();
}

TEST(SevenZipEntries, ViewRules) {
    struct Case {
        sevenz::Entry entry;
        const char* path;
        EntryKind kind;
        std::optional<uint32_t> mode;
    };
    auto entry = [](const char* name, bool data, std::optional<uint32_t> attr, bool folder = false) {
        sevenz::Entry e;
        e.name = name;
        e.has_data = data;
        e.attributes = attr;
        e.folder = folder;
        return e;
    };
    // The low 16 bits are Windows attributes; when 0x8000 is set, the high 16 are the Unix mode.
    // So 0xA1FF8000 gives 0xA1FF, a link, and 0x41ED8000 a folder even though the entry has data.
    // The Windows folder bit 0x10 counts only for an entry without data. A high half of zero, as
    // in 0x00008020, gives no mode at all.
    const Case cases[] = {
        {entry("a\\b\\c.txt", true, std::nullopt), "a/b/c.txt", EntryKind::File, std::nullopt},
        {entry("dir", false, 0x10), "dir", EntryKind::Folder, std::nullopt},
        {entry("file", true, 0x10), "file", EntryKind::File, std::nullopt},
        {entry("link", true, 0xA1FF8000u), "link", EntryKind::Symlink, 0xA1FF},
        {entry("udir", true, 0x41ED8000u), "udir", EntryKind::Folder, 0x41ED},
        {entry("f", false, 0x00008020u), "f", EntryKind::File, std::nullopt},
    };
    for (const Case& c : cases) {
        auto v = sevenz::entry_view(c.entry);
        EXPECT_EQ(v.path, c.path);
        EXPECT_EQ(v.kind, c.kind) << c.path;
        EXPECT_EQ(v.mode, c.mode) << c.path;
        EXPECT_TRUE(v.time.is_none());
    }
    sevenz::Entry t = entry("t", true, std::nullopt);
    // Times count units of 100 ns from 1601, and the first number is 1970 in those units. The rest
    // is 15 seconds and 1234567 units, which is 123456700 ns.
    t.mtime = 116444736000000000ull + 15ull * 10000000 + 1234567;
    auto v = sevenz::entry_view(t);
    EXPECT_EQ(v.time, EntryTime::utc(15, 123456700));
}

// Deletion markers (anti items) are neither listed nor numbered, but the
// header position of later entries counts them.
TEST(SevenZipEntries, DeletionMarkersAreNotListed) {
    TempDir dir;
    Bytes names = {0};
    for (const char* n : {"keep", "gone", "after"}) {
        // Names are stored as UTF-16, low byte first, and each ends with a zero unit; ASCII
        // letters just need a zero byte after them.
        for (const char* c = n; *c; ++c) names.insert(names.end(), {static_cast<uint8_t>(*c), 0});
        names.insert(names.end(), {0, 0});
    }
    Bytes h = {0x01, 0x05, 0x03, 0x0E, 0x01, 0xE0, 0x0F, 0x01, 0xE0, 0x10, 0x01, 0x40, 0x11};
    // The size covers the leading zero byte as well as the names with their ends: 1 + 10 + 10 + 12
    // = 33 bytes.
    put_number(h, names.size());
    h.insert(h.end(), names.begin(), names.end());
    h.insert(h.end(), {0x00, 0x00});
    test::write_file(dir / "anti.7z", archive_of({}, h));
    auto listed = list(dir / "anti.7z");
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].path, "keep");
    EXPECT_EQ((*listed)[1].path, "after");
    // In the header "keep" is 0, "gone" is 1 and "after" is 2, while in the list "after" has index
    // 1.
    EXPECT_EQ((*listed)[1].offset, 2u);
    // The selection uses list numbers. Taken as a header position, 1 would be the deletion marker
    // and "after" would not be written.
    auto out = extract(dir / "anti.7z", dir / "out", std::nullopt, std::vector<uint32_t>{1});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->files, 1u);
    EXPECT_TRUE(fs::exists(dir / "out/after"));
    EXPECT_FALSE(fs::exists(dir / "out/keep"));
    EXPECT_FALSE(fs::exists(dir / "out/gone"));
}

TEST(SevenZipEntries, PasswordBytesAreUtf16) {
    EXPECT_TRUE(sevenz::password_bytes(std::string()).empty());
    // The two-byte é becomes the one unit 00E9, and the four-byte U+1F600 becomes the surrogate
    // pair D83D DE00, each unit low byte first. No terminator follows, as it would change the
    // derived key.
    EXPECT_EQ(sevenz::password_bytes(std::string("a\xC3\xA9\xF0\x9F\x98\x80")),
              (std::vector<uint8_t>{'a', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
}

}  // namespace
}  // namespace ombix
