// The xar reader: archives made by bsdtar in every compression and
// checksum extract to what bsdtar extracts; the shared fixtures (xar and
// installer packages, pbzx payloads) read; hand-built archives cover the
// header and table-of-contents checksum rules, archived checksums, data
// ranges, hard links, large tables and hostile input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "engine/archive/archive.hpp"
#include "engine/formats/xar/xar.hpp"
#include "formats/xar/xar_builder.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix::xar_test {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::q;
using test::run;
using test::sh_quote;
using test::TempDir;
using test::XarBuilder;
using Enc = test::XarBuilder::Enc;

// Gives both outcomes one form, so that success and an exact refusal are checked with the same
// comparison.
template <class T>
std::string error_text(const T& r) {
    return r ? "ok" : r.error().text();
}

// Hands the path back so that the call can stand inside a listing or a test.
fs::path write(const fs::path& p, const std::vector<uint8_t>& bytes) {
    test::write_file(p, bytes);
    return p;
}

TEST(XarReader, BsdtarArchivesExtractAsBsdtar) {
    OMBIX_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    const fs::path src = dir / "src";
    // Random bytes hardly shrink and the text file does, so each compression meets both kinds of
    // data.
    test::write_file(src / "big.bin", test::random_bytes(300 * 1024, 3));
    test::write_file(src / "dir/a.txt", std::string("hello\n"));
    test::write_file(src / "dir/sub/text.txt", test::text_bytes(40000, 4));
    // Covers an empty file, an empty folder, a symbolic link and a hard link. The times are set
    // last, since creating entries changes the times of their folders, and -h sets the link's own
    // time instead of its target's.
    sh("cd " + q(src) + " && : > empty && mkdir emptydir && ln -s dir/a.txt link && ln dir/a.txt hard" +
       " && chmod 640 dir/a.txt && find . -exec touch -h -d @1600000000 {} +");
    // Five pairs rather than every combination: each compression occurs, and the last pair leaves
    // out the checksums. The same kind serves for the entries and the table.
    const std::pair<std::string, std::string> kinds[] = {
        {"gzip", "md5"}, {"bzip2", "sha1"}, {"xz", "md5"}, {"none", "sha1"}, {"gzip", "none"}};
    for (const auto& [compression, sum] : kinds) {
        {
            const std::string name = compression + "-" + sum;
            const fs::path archive = dir / (name + ".xar");
            sh("cd " + q(src) + " && bsdtar --format xar --options xar:compression=" + compression +
               ",xar:checksum=" + sum + ",xar:toc-checksum=" + sum + " -cf " + q(archive) + " .");
            // bsdtar's own extraction is the reference. Its folder is made first because -C needs
            // one that exists.
            const fs::path ref = dir / ("ref-" + name), out = dir / ("out-" + name);
            fs::create_directories(ref);
            sh("bsdtar -xf " + q(archive) + " -C " + q(ref));
            ASSERT_TRUE(test::test_archive(archive)) << name;
            auto got = test::extract_archive(archive, out);
            ASSERT_TRUE(got) << name << ": " << error_text(got);
            test::expect_same_tree(test::snapshot(ref), test::snapshot(out), name);
            struct stat a{}, b{};
            // The inode check is made apart from the tree comparison, to show that the two names
            // are one file and not equal copies.
            ASSERT_EQ(::stat((out / "hard").c_str(), &a), 0);
            ASSERT_EQ(::stat((out / "dir/a.txt").c_str(), &b), 0);
            EXPECT_EQ(a.st_ino, b.st_ino) << name;
        }
    }
}

TEST(XarReader, SharedFixtures) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir());
    const fs::path f = test::fixtures_dir();
    TempDir dir;
    // The four archives differ in their encoding, so the same counts and sizes are expected of
    // each.
    for (std::string name : {"gzip", "bzip2", "xz", "none"}) {
        const fs::path archive = f / "xar/synth" / ("tree-" + name + ".xar");
        ASSERT_TRUE(test::test_archive(archive)) << name;
        auto got = test::extract_archive(archive, dir / name);
        ASSERT_TRUE(got) << error_text(got);
        EXPECT_EQ(got->files, 4u);
        EXPECT_EQ(test::read_file(dir / name / "dir/sub/noise.bin").size(), 120000u);
    }
    auto l = test::list_archive(f / "xar/synth/tree-gzip.xar");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->at(0).path, "README.TXT");
    EXPECT_EQ(l->at(0).size, 25u);
    // The packed size may exceed the size: compressing these 25 bytes makes them 33.
    EXPECT_EQ(l->at(0).packed, 33u);
    EXPECT_EQ(l->at(0).time, EntryTime::utc(1704067200));

    // Both packages hold the same payload: gzip'd in one, pbzx in the other.
    for (std::string pkg : {"component-gzip", "product-pbzx"}) {
        const fs::path archive = f / "pkg/synth" / (pkg + ".pkg");
        ASSERT_TRUE(test::test_archive(archive)) << pkg;
        auto got = test::extract_archive(archive, dir / pkg);
        ASSERT_TRUE(got) << error_text(got);
    }
    // One package has its payload at the top level and the other inside the demo.pkg folder.
    // Comparing the extracted files checks the gzip and pbzx paths against each other.
    const fs::path a = dir / "component-gzip/Payload/usr/local/share/demo";
    const fs::path b = dir / "product-pbzx/demo.pkg/Payload/usr/local/share/demo";
    EXPECT_EQ(test::read_text(a / "hello.txt"), "hello from the payload\n");
    EXPECT_EQ(test::read_file(a / "data.txt").size(), 273772u);
    EXPECT_EQ(test::read_file(a / "data.txt"), test::read_file(b / "data.txt"));
    EXPECT_EQ(test::read_file(a / "hello.txt"), test::read_file(b / "hello.txt"));
}

TEST(XarReader, EncodingsAndArchivedChecksums) {
    TempDir dir;
    XarBuilder b;
    const std::string text(100000, 'x');
    // Comes to 200,004 bytes: 100,000 of x, the same again and the tail.
    const std::string big(text + std::string(text.rbegin(), text.rend()) + "tail");
    std::string files;
    int id = 1;
    // Five encodings times five checksum kinds make 25 entries. Odd ids get the large text and
    // even ones a short text, so f1 is large and unencoded, while f24 is "small 24" in the old
    // lzma form with SHA-256.
    for (Enc enc : {Enc::None, Enc::Zlib, Enc::Bzip2, Enc::Xz, Enc::Lzma}) {
        for (DigestKind kind : {DigestKind::None, DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256,
                                DigestKind::Sha512}) {
            files += XarBuilder::file(std::to_string(id), "f" + std::to_string(id), "file",
                                      b.data(id % 2 ? big : "small " + std::to_string(id), enc, kind));
            ++id;
        }
    }
    const fs::path archive = write(dir / "a.xar", b.build(files));
    ASSERT_TRUE(test::test_archive(archive)) << error_text(test::test_archive(archive));
    auto got = test::extract_archive(archive, dir / "out");
    ASSERT_TRUE(got) << error_text(got);
    EXPECT_EQ(got->files, 25u);
    EXPECT_EQ(test::read_text(dir / "out/f1"), big);
    EXPECT_EQ(test::read_text(dir / "out/f24"), "small 24");
}

TEST(XarReader, TableOfContentsChecksum) {
    TempDir dir;
    // Each call overwrites t.xar, so an archive has to be read before the next one is made.
    auto archive = [&](DigestKind kind, bool element, bool tamper) {
        XarBuilder b(kind);
        std::string files = XarBuilder::file("1", "a", "file", b.data("abc"));
        return write(dir / "t.xar", b.build(files, element, tamper));
    };
    for (DigestKind kind : {DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256, DigestKind::Sha512}) {
        EXPECT_EQ(error_text(test::list_archive(archive(kind, true, false))), "ok") << kind.value;
        // Without a checksum element the digest is taken at heap offset 0.
        EXPECT_EQ(error_text(test::list_archive(archive(kind, false, false))), "ok") << kind.value;
        // Only the stored digest is altered, so without the comparison this table would list
        // without trouble.
        EXPECT_EQ(error_text(test::list_archive(archive(kind, true, true))),
                  "corrupt archive: table of contents checksum mismatch")
            << kind.value;
    }
    // The builder writes no checksum element for None even when asked, so nothing is there to
    // verify.
    EXPECT_EQ(error_text(test::list_archive(archive(DigestKind::None, true, false))), "ok");

    // Code 0 verifies nothing, even with a checksum element.
    std::vector<uint8_t> bytes = test::read_file(archive(DigestKind::Sha1, true, true));
    // The checksum code fills header bytes 24 to 27, highest first, so this byte holds its value.
    // The digest is a tampered one, and listing can succeed only if it is not compared.
    bytes[27] = 0;
    EXPECT_EQ(error_text(test::list_archive(write(dir / "zero.xar", bytes))), "ok");
    // Code 3 with a 28-byte header: the table names the algorithm.
    bytes = test::read_file(archive(DigestKind::Sha1, true, false));
    // The SHA-1 archive has the short header with no room for a name, so sha1 can come only from
    // the style in the checksum element.
    bytes[27] = 3;
    EXPECT_EQ(error_text(test::list_archive(write(dir / "named.xar", bytes))), "ok");
    bytes = test::read_file(archive(DigestKind::Sha1, false, false));
    bytes[27] = 3;
    // With neither a header name nor an element there is no algorithm to report, and the message
    // ends in an empty name.
    EXPECT_EQ(error_text(test::list_archive(write(dir / "unnamed.xar", bytes))),
              "unsupported: XAR checksum algorithm ");
    bytes[27] = 4;
    EXPECT_EQ(error_text(test::list_archive(write(dir / "four.xar", bytes))), "unsupported: XAR checksum algorithm 4");
}

TEST(XarReader, HeaderRefusals) {
    TempDir dir;
    XarBuilder b;
    const std::vector<uint8_t> good = b.build(XarBuilder::file("1", "a", "file", b.data("abc")));
    // Lays a few bytes over a sound archive, so every case differs from it in just one field.
    auto with = [&](size_t at, std::vector<uint8_t> patch) {
        std::vector<uint8_t> v = good;
        std::copy(patch.begin(), patch.end(), v.begin() + static_cast<ptrdiff_t>(at));
        return test::list_archive(write(dir / "h.xar", v));
    };
    // Bytes 4 and 5 hold the header size: 27 is one below the 28 fixed bytes, and 0x1001 is 4,097.
    EXPECT_EQ(error_text(with(4, {0, 27})), "corrupt archive: bad XAR header size");
    EXPECT_EQ(error_text(with(4, {0x10, 1})), "corrupt archive: bad XAR header size");
    // The compressed length is at byte 8 and the inflated length at byte 16. 0x10000001 is one
    // byte more than 256 MiB.
    EXPECT_EQ(error_text(with(8, {0, 0, 0, 0, 0x10, 0, 0, 1})), "unsupported: XAR table of contents too large");
    EXPECT_EQ(error_text(with(16, {0, 0, 0, 0, 0x10, 0, 0, 1})), "unsupported: XAR table of contents too large");
    // 0x0F000000 is 240 MiB, which passes the size limit, so the refusal comes from the file being
    // shorter than its header claims.
    EXPECT_EQ(error_text(with(8, {0, 0, 0, 0, 0x0F, 0, 0, 0})), "corrupt archive: the archive is cut short");
    // A table whose inflated text is broken.
    EXPECT_NE(error_text(with(40, {0xFF, 0xFF, 0xFF})), "ok");
}

TEST(XarReader, DamagedAndLyingData) {
    TempDir dir;
    XarBuilder b;
    std::string files = XarBuilder::file("1", "good", "file", b.data("fine"));
    files += XarBuilder::file("2", "bad", "file", b.data(std::string(5000, 'b')));
    std::vector<uint8_t> bytes = b.build(files);
    // The second entry was added last, so the end of the file belongs to it and the first entry
    // stays whole.
    bytes[bytes.size() - 3] ^= 0x40;  // inside bad's data
    const fs::path archive = write(dir / "d.xar", bytes);
    // Testing entry 0 alone passes, so damage in one entry does not spoil the others. The full
    // test then names the entry at fault.
    EXPECT_EQ(error_text(test::test_archive(archive, std::vector<uint32_t>{0})), "ok");
    EXPECT_EQ(error_text(test::test_archive(archive)), "corrupt archive: bad: checksum mismatch");
    EXPECT_FALSE(test::extract_archive(archive, dir / "out"));

    // Offsets beyond the heap, lengths of 2^63, sizes that lie.
    XarBuilder c;
    std::string lies = XarBuilder::file("1", "beyond", "file",
                                        "<data><offset>999999</offset><length>10</length><size>10</size></data>");
    // 2^63 is one more than the largest signed 64-bit value, so code that converts it to a signed
    // number would see a negative length.
    lies += XarBuilder::file("2", "huge", "file",
                             "<data><offset>0</offset><length>9223372036854775808</length>"
                             "<size>9223372036854775808</size></data>");
    // Nine bytes of text are said to be 1 GiB. The archived checksum is right, so the size is the
    // only thing that can give the lie away.
    lies += XarBuilder::file("3", "liar", "file", c.data("only this", Enc::Zlib, DigestKind::Sha1, 1u << 30));
    const fs::path lying = write(dir / "l.xar", c.build(lies));
    // Each entry is selected on its own, so the failure of one cannot hide another that passes.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(test::test_archive(lying, std::vector<uint32_t>{i})) << i;
        EXPECT_FALSE(test::extract_archive(lying, dir / ("lie" + std::to_string(i)), std::vector<uint32_t>{i})) << i;
    }
}

TEST(XarReader, LinksFoldersAndSpecials) {
    TempDir dir;
    XarBuilder b;
    std::string files = XarBuilder::file("1", "sym", "symlink", "<link>dir/target</link>");
    files += "<file id=\"2\"><name>dir</name><type>directory</type><mode>0750</mode>" +
             XarBuilder::file("3", "target", "file", "<mode>0600</mode>" + b.data("linked data")) + "</file>";
    // The link attribute holds the id of the target, which is neither its index nor its path.
    // Entry 3 sits inside a folder, so ids must be found at any depth.
    files += "<file id=\"4\"><name>h1</name><type link=\"3\">hardlink</type></file>";
    files += "<file id=\"5\"><name>h2</name><type link=\"3\">hardlink</type></file>";
    files += XarBuilder::file("6", "fifo", "fifo");
    files += XarBuilder::file("7", "nodata", "file");
    const fs::path archive = write(dir / "k.xar", b.build(files));
    auto l = test::list_archive(archive);
    ASSERT_TRUE(l) << error_text(l);
    ASSERT_EQ(l->size(), 7u);
    EXPECT_EQ((*l)[4].size, 11u);  // a hard link shows its target's size
    // A link has no stored bytes of its own and reports no packed size, while the file without a
    // data element below reports 0.
    EXPECT_EQ((*l)[4].packed, std::nullopt);
    EXPECT_EQ((*l)[6].packed, 0u);
    EXPECT_EQ((*l)[5].kind, EntryKind::Other);

    auto all = test::extract_archive(archive, dir / "all");
    ASSERT_TRUE(all) << error_text(all);
    EXPECT_EQ(fs::read_symlink(dir / "all/sym"), "dir/target");
    struct stat t{}, h1{}, h2{};
    ASSERT_EQ(::stat((dir / "all/dir/target").c_str(), &t), 0);
    ASSERT_EQ(::stat((dir / "all/h1").c_str(), &h1), 0);
    ASSERT_EQ(::stat((dir / "all/h2").c_str(), &h2), 0);
    EXPECT_EQ(t.st_ino, h1.st_ino);
    EXPECT_EQ(t.st_ino, h2.st_ino);
    EXPECT_EQ(t.st_mode & 07777, 0600u);
    EXPECT_EQ(fs::file_size(dir / "all/nodata"), 0u);
    // The fifo is listed as another kind of entry but not created, and it accounts for the one
    // skipped entry.
    EXPECT_FALSE(fs::exists(dir / "all/fifo"));
    EXPECT_EQ(all->skipped, 1u);

    // The target not selected: the first link gets the data, the second
    // links to that copy.
    auto some = test::extract_archive(archive, dir / "some", std::vector<uint32_t>{3, 4});
    // Indexes 3 and 4 are h1 and h2. Their target stays out of the selection and must not appear
    // on disk either.
    ASSERT_TRUE(some) << error_text(some);
    EXPECT_EQ(test::read_text(dir / "some/h1"), "linked data");
    ASSERT_EQ(::stat((dir / "some/h1").c_str(), &h1), 0);
    ASSERT_EQ(::stat((dir / "some/h2").c_str(), &h2), 0);
    EXPECT_EQ(h1.st_ino, h2.st_ino);
    EXPECT_FALSE(fs::exists(dir / "some/dir/target"));
}

TEST(XarReader, HostileTables) {
    TempDir dir;
    XarBuilder b;
    // Entities declared in the document are never expanded.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE xar [<!ENTITY a \"aaaaaaaaaa\">"
                         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                         "<xar><toc><file id=\"1\"><name>&c;&#x41;</name><type>file</type></file></toc></xar>";
    // Expanding c would give 8 times 10 times 10, or 800 letters. The reference stays in the name
    // as written, while the character reference &#x41; is decoded to A.
    auto l = test::list_archive(write(dir / "e.xar", XarBuilder(DigestKind::None).raw(laughs)));
    ASSERT_TRUE(l) << error_text(l);
    EXPECT_EQ(l->at(0).path, "&c;A");
    // Paths that climb out of the destination stay inside it.
    XarBuilder c;
    const fs::path up = write(dir / "u.xar", c.build(XarBuilder::file("1", "../escape", "file", c.data("x")) +
                                                     XarBuilder::file("2", "/abs", "file", c.data("y"))));
    // The destination lies two levels down, so a path that climbs one level would land in dest/,
    // where the test can see it. Refusing the entry and placing it inside are both accepted, so
    // the result is not checked.
    auto out = test::extract_archive(up, dir / "dest/inner");
    EXPECT_FALSE(fs::exists(dir / "dest/escape"));
    EXPECT_FALSE(fs::exists("/abs"));
    // Unterminated and mismatched tables fail cleanly.
    for (std::string xml : {"<xar><toc><file id=\"1\"><name>a", "<xar><toc></xar>", "<xar><toc><file/></toc></xar>"})
        EXPECT_FALSE(test::list_archive(write(dir / "m.xar", XarBuilder(DigestKind::None).raw(xml))));
}

TEST(XarReader, LargeTableIsParsedOnTwoThreads) {
    TempDir dir;
    XarBuilder b;
    std::mt19937 rng(5);
    std::string files;
    const std::string payload = "some data";
    // Random names defeat compression, so the compressed table passes
    // 1 MiB and is inflated on the second thread.
    while (files.size() < (5u << 20) / 4) {
        // Forty letters are drawn from 36. The length of the text so far serves as the id, and it
        // is unique because the text grows with each entry.
        std::string name;
        for (int i = 0; i < 40; ++i) name.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36]);
        files += XarBuilder::file(std::to_string(files.size()), name, "file", b.data(payload));
    }
    // Level 0 keeps the table at its full length, at least 1.25 MiB, so it passes the 1 MiB mark
    // whatever the compressor could do.
    b.toc_level = 0;
    std::vector<uint8_t> bytes = b.build(files);
    // Header bytes 8 to 15 hold the compressed length, highest first. Reading it back proves that
    // the threshold was met and locates the middle of the table for the damage below.
    const uint64_t compressed = (uint64_t(bytes[8]) << 56) | (uint64_t(bytes[9]) << 48) | (uint64_t(bytes[10]) << 40) |
                                (uint64_t(bytes[11]) << 32) | (uint64_t(bytes[12]) << 24) | (uint64_t(bytes[13]) << 16) |
                                (uint64_t(bytes[14]) << 8) | bytes[15];
    ASSERT_GE(compressed, 1u << 20);
    const fs::path archive = write(dir / "big.xar", bytes);
    auto l = test::list_archive(archive);
    ASSERT_TRUE(l) << error_text(l);
    EXPECT_GT(l->size(), 4000u);
    ASSERT_TRUE(test::test_archive(archive, std::vector<uint32_t>{0, 4000}));
    // A damaged byte in the middle of the compressed table.
    bytes[28 + compressed / 2] ^= 0x55;
    EXPECT_FALSE(test::list_archive(write(dir / "bad.xar", bytes)));
}

// Random damage to the table's text and to the heap never crashes,
// hangs or writes outside the destination.
TEST(XarReader, MutationSample) {
    TempDir dir;
    std::mt19937 rng(11);
    // Without a table checksum the altered text is not refused at once, so the edits reach the XML
    // parser and the entry checks.
    XarBuilder base(DigestKind::None);
    std::string files = "<file id=\"1\"><name>d</name><type>directory</type>" +
                        XarBuilder::file("2", "a", "file", base.data("alpha", Enc::Zlib)) + "</file>" +
                        XarBuilder::file("3", "b", "file", base.data(std::string(3000, 'b'), Enc::Bzip2)) +
                        XarBuilder::file("4", "c", "file", base.data("gamma", Enc::Xz, DigestKind::Md5)) +
                        "<file id=\"5\"><name>l</name><type link=\"2\">hardlink</type></file>" +
                        XarBuilder::file("6", "s", "symlink", "<link>a</link>");
    const std::string xml = "<?xml version=\"1.0\"?><xar><toc>" + files + "</toc></xar>";
    for (int round = 0; round < 150; ++round) {
        std::string m = xml;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The text cannot run empty: it is several hundred bytes long, and four edits erase at
            // most 32.
            const size_t at = rng() % m.size();
            switch (rng() % 3) {
            case 0: m[at] = static_cast<char>(rng() % 256); break;
            case 1: m.erase(at, 1 + rng() % 8); break;
            // Inserts one to three copies of a character that matters to XML, to break tags,
            // quotes and references.
            default: m.insert(at, std::string(1 + rng() % 3, "<>/&\"='x;#"[rng() % 10])); break;
            }
        }
        XarBuilder b(DigestKind::None);
        // The heap is copied unchanged, so the offsets that the first builder wrote into the table
        // stay right unless an edit alters them.
        b.heap() = base.heap();
        std::vector<uint8_t> bytes = b.raw(m);
        // Every second round also inverts one byte among the last 200, at the end of the file
        // where the heap lies. The - 40 keeps the choice clear of the header in a short file.
        if (round % 2) bytes[bytes.size() - 1 - rng() % std::min<size_t>(bytes.size() - 40, 200)] ^= 0xFF;
        const fs::path archive = write(dir / "m.xar", bytes);
        (void)test::list_archive(archive);
        (void)test::test_archive(archive);
        (void)test::extract_archive(archive, dir / "out/inner");
        // Extraction goes to out/inner, so ../a would appear as out/a. The three results above are
        // dropped, since a damaged archive may fail.
        ASSERT_FALSE(fs::exists(dir / "out/a"));
        // Clears what this round extracted, so that a stray file is charged to the round that made
        // it.
        fs::remove_all(dir / "out");
    }
}

}  // namespace
}  // namespace ombix::xar_test
