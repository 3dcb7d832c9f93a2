// Extracting and testing ZIP archives: archives the peers made extract to
// the tree they were made from, the samples to what 7-Zip extracts, and
// damaged input ends in the right error without writing outside the
// destination.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <zstd.h>

#include "support/zip_test_util.hpp"

namespace ombix::ziptest {
namespace {

using test::TempDir;
using test::run;
using test::sh_quote;

// Every file, folder and link of `want` is in `got` with the same bytes,
// permission bits and link text; `got` holds nothing else.
void expect_same_tree(const fs::path& want, const fs::path& got, bool modes, bool links) {
    // Relative paths met in `want`, kept for the second pass, which looks for items that only
    // `got` has.
    std::set<std::string> seen;
    for (auto it = fs::recursive_directory_iterator(want); it != fs::recursive_directory_iterator(); ++it) {
        fs::path rel = it->path().lexically_relative(want);
        fs::path other = got / rel;
        seen.insert(rel.string());
        SCOPED_TRACE(rel.string());
        struct stat a{}, b{};
        // lstat looks at a link itself, so a dangling link still counts as present. A failed
        // ASSERT leaves only this helper: the remaining items go unchecked, and the calling test
        // continues.
        ASSERT_EQ(lstat(it->path().c_str(), &a), 0);
        ASSERT_EQ(lstat(other.c_str(), &b), 0) << "missing";
        // With `links` off a link of `want` reaches the last branch, where its counterpart has to
        // be a regular file.
        if (S_ISLNK(a.st_mode) && links) {
            ASSERT_TRUE(S_ISLNK(b.st_mode));
            EXPECT_EQ(fs::read_symlink(it->path()), fs::read_symlink(other));
        } else if (S_ISDIR(a.st_mode)) {
            EXPECT_TRUE(S_ISDIR(b.st_mode));
        } else {
            ASSERT_TRUE(S_ISREG(b.st_mode));
            EXPECT_TRUE(test::read_file(it->path()) == test::read_file(other)) << "content differs";
            // Permission bits are compared for regular files only. Folders return before this, and
            // the mode of a link says nothing about the file it names.
            if (modes && !S_ISLNK(a.st_mode)) {
                EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777);
            }
        }
    }
    // The first pass cannot see additions, so this one walks `got` and asks for each path whether
    // `want` had it.
    for (auto it = fs::recursive_directory_iterator(got); it != fs::recursive_directory_iterator(); ++it)
        EXPECT_TRUE(seen.count(it->path().lexically_relative(got).string())) << "extra item " << it->path();
}

// Tests that compare modes need this, since they check the bits the archive recorded and not those
// of a newly made file.
ExtractOptions with_permissions() {
    ExtractOptions o;
    o.restore_permissions = true;
    return o;
}

TEST(ZipExtract, PeerArchivesExtractToTheirTree) {
    OMBIX_REQUIRE_TOOL("zip");
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir t;
    make_tree(t / "src", 1 << 20);
    const std::string src = sh_quote((t / "src").string());
    struct Case {
        std::string name, command;
        std::optional<std::string> password;
        bool links = true;  // the tool keeps symbolic links
        bool modes = true;
    };
    // links and modes stay true unless a case sets them, so a row needs only a name, a command and
    // a password, with {} for none.
    const std::vector<Case> cases = {
        {"iz.zip", "zip -qr -y", {}},
        {"iz-store.zip", "zip -qr -y -0", {}},
        {"iz-bzip2.zip", "zip -qr -y -Z bzip2", {}},
        {"iz-crypt.zip", "zip -qr -y -P secret", "secret"},
        // Streamed: data descriptors, the password check byte from the time.
        {"iz-crypt-stream.zip", "zip -qr -y -P secret - . >", "secret"},
        {"iz-split.zip", "zip -qr -y -s 1m", {}},
        {"iz-zip64.zip", "zip -qr -y -fz", {}},
        {"iz-stream.zip", "zip -qr -y - . >", {}},
        {"7z-deflate.zip", "7zz a -tzip -bd -snl -mm=Deflate", {}},
        {"7z-bzip2.zip", "7zz a -tzip -bd -snl -mm=BZip2", {}},
        {"7z-lzma.zip", "7zz a -tzip -bd -snl -mm=LZMA", {}},
        {"7z-xz.zip", "7zz a -tzip -bd -snl -mm=XZ", {}},
        {"7z-copy.zip", "7zz a -tzip -bd -snl -mm=Copy", {}},
        {"7z-zipcrypto.zip", "7zz a -tzip -bd -snl -psecret -mem=ZipCrypto", "secret"},
        {"7z-aes128.zip", "7zz a -tzip -bd -snl -psecret -mem=AES128", "secret"},
        {"7z-aes192.zip", "7zz a -tzip -bd -snl -psecret -mem=AES192", "secret"},
        {"7z-aes256.zip", "7zz a -tzip -bd -snl -psecret -mem=AES256", "secret"},
        {"7z-aes256-copy.zip", "7zz a -tzip -bd -snl -mm=Copy -psecret -mem=AES256", "secret"},
        {"7z-vol.zip", "7zz a -tzip -bd -snl -v700k", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A command ending in '>' writes the archive to its output (streamed
        // entries with data descriptors).
        std::string cmd = c.command.ends_with('>') ? c.command + " " + sh_quote((t / c.name).string())
                                                   : c.command + " " + sh_quote((t / c.name).string()) + " . >/dev/null";
        // The tool runs inside the source folder and packs ".", so entry names are relative to it
        // and the extracted tree can be compared without a leading folder.
        auto r = run("cd " + src + " && " + cmd);
        ASSERT_EQ(r.status, 0) << r.output;
        // 7zz names its volumes with .001 and so on and writes no file under the bare name, while
        // zip leaves the last part of a split set there. Whichever exists is the one to open.
        fs::path archive = fs::exists(t / c.name) ? t / c.name : t / (c.name + ".001");
        fs::path dest = t / ("out-" + c.name);
        auto out = extract(archive, dest, with_permissions(), c.password);
        ASSERT_TRUE(out) << out.error().text();
        // The streamed text is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(out->warnings.empty()) << out->warnings.front();
        expect_same_tree(t / "src", dest, c.modes, c.links);
        // Testing takes the same password and must agree with the extraction that just succeeded.
        auto tested = test_archive(archive, with_permissions(), c.password);
        EXPECT_TRUE(tested) << tested.error().text();
    }
    // Unlike the two tools required at the top, this one is optional: without it only this part is
    // left out.
    if (test::have_tool("bsdtar")) {
        ASSERT_EQ(run("cd " + src + " && bsdtar --format zip -cf " + sh_quote((t / "bt.zip").string()) + " .").status,
                  0);
        auto out = extract(t / "bt.zip", t / "out-bt", with_permissions());
        ASSERT_TRUE(out) << out.error().text();
        expect_same_tree(t / "src", t / "out-bt", true, true);
    }
}

TEST(ZipExtract, FixturesExtractLike7Zip) {
    OMBIX_REQUIRE_TOOL("7zz");
    fs::path fx = test::fixtures_dir();
    OMBIX_NEED_FIXTURE(fx / "zip");
    std::vector<std::pair<fs::path, std::string>> files;
    for (auto& d : fs::directory_iterator(fx / "zip")) {
        std::string n = d.path().filename().string();
        // Folders are passed over here too, so the synth folder is not taken for an archive. Its
        // files are added by the loop after this one.
        if (!d.is_regular_file() || n.ends_with(".md") || n.ends_with(".txt")) continue;
        if (n == "test_read_format_zip_encryption_header.zip") continue;
        // The password depends on the file name alone. Archives without encryption get one as
        // well, which must make no difference to them.
        std::string pw = n.find("traditional") != std::string::npos ? "12345678" : "password";
        files.emplace_back(d.path(), pw);
    }
    for (auto& d : fs::directory_iterator(fx / "zip/synth")) files.emplace_back(d.path(), "password");
    // Split sets are opened by one of their files: the .zip file for the zip set, volume .001 for
    // the others.
    files.emplace_back(fx / "split/zip-infozip/set.zip", "");
    files.emplace_back(fx / "split/zip-7zz/set.zip.001", "");
    files.emplace_back(fx / "split/zip-7zz/aes-set.zip.001", "password");

    TempDir t;
    int n = 0;
    for (auto& [f, pw] : files) {
        SCOPED_TRACE(f.string());
        // Output folders are numbered, because archives from different fixture folders can share a
        // file name, as the two split sets nearly do.
        fs::path ours = t / ("ours" + std::to_string(n)), theirs = t / ("theirs" + std::to_string(n));
        ++n;
        auto out = extract(f, ours, with_permissions(), pw);
        ASSERT_TRUE(out) << out.error().text();
        auto r = run("7zz x -y -bd -snl -snld20 -p" + sh_quote(pw) + " -o" + sh_quote(theirs.string()) + " " +
                     sh_quote(f.string()));
        ASSERT_EQ(r.status, 0) << r.output;
        // Here the tree 7zz made is the expected one. Modes are left out of the comparison, but
        // links must match in kind and target.
        expect_same_tree(theirs, ours, false, true);
        auto tested = test_archive(f, with_permissions(), pw);
        EXPECT_TRUE(tested) << tested.error().text();
    }
}

TEST(ZipExtract, EncryptedArchivesWantTheRightPassword) {
    OMBIX_REQUIRE_TOOL("zip");
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir t;
    make_tree(t / "src", 1 << 20);
    const std::string src = sh_quote((t / "src").string());
    // -P selects the traditional ZIP encryption and the next command AES-256, so both ways of
    // checking a password run through the same steps.
    ASSERT_EQ(run("cd " + src + " && zip -qr -P right " + sh_quote((t / "zc.zip").string()) + " .").status, 0);
    ASSERT_EQ(run("cd " + src + " && 7zz a -tzip -bd -pright -mem=AES256 " + sh_quote((t / "aes.zip").string()) +
                  " . >/dev/null")
                  .status,
              0);
    for (const char* name : {"zc.zip", "aes.zip"}) {
        SCOPED_TRACE(name);
        // No password: refused before the destination is even made.
        fs::path dest = t / (std::string("none-") + name) / "deeper";
        auto r = extract(t / name, dest, with_permissions());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::PasswordRequired);
        // `dest` is two levels below the temporary folder. Looking for its parent shows that not
        // even the first of the missing folders was created.
        EXPECT_FALSE(fs::exists(dest.parent_path()));
        EXPECT_EQ(test_archive(t / name).error().kind(), EngineError::Kind::PasswordRequired);

        // One encrypted entry chosen among folders: still nothing made.
        auto listed = list(t / name);
        ASSERT_TRUE(listed);
        ExtractOptions one = with_permissions();
        std::vector<uint32_t> sel;
        // The folders are chosen along with a.txt because they could be created without any
        // password. If the refusal came only when a.txt was reached, they would already be there.
        for (uint32_t i = 0; i < listed->size(); ++i)
            if (listed->entry(i).kind() == EntryKind::Folder || listed->path(i) == "a.txt") sel.push_back(i);
        one.selection = sel;
        r = extract(t / name, dest, one);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::PasswordRequired);
        EXPECT_FALSE(fs::exists(dest.parent_path()));

        // A wrong password shows only when an entry is tried, so here the destination does get
        // made. The loop below depends on that, as the iterator throws for a folder that does not
        // exist.
        fs::path wrong = t / (std::string("wrong-") + name);
        r = extract(t / name, wrong, with_permissions(), "wrong");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::WrongPassword);
        // No partly written file stays behind.
        for (auto it = fs::recursive_directory_iterator(wrong); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) {
                // A file named zero is the only one accepted. Any other regular file would be
                // output written under the wrong key.
                EXPECT_EQ(it->path().filename(), "zero") << it->path();
            }
        EXPECT_EQ(test_archive(t / name, with_permissions(), "wrong").error().kind(), EngineError::Kind::WrongPassword);
    }
}

TEST(ZipExtract, MethodRefusalsAndDamagedEntries) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir t;
    test::write_file(t / "f.txt", test::text_bytes(5000, 1));
    // The lambda returns nothing because ASSERT needs a void function. A failure in it ends the
    // lambda and not the test. The tool runs in the temporary folder, so the entry is called f.txt
    // without a path.
    auto make = [&](const std::string& name, const std::string& args) {
        ASSERT_EQ(run("cd " + sh_quote(t.path().string()) + " && 7zz a -tzip -bd " + args + " " + name +
                      " f.txt >/dev/null")
                      .status,
                  0);
    };
    // Both the method and the encryption are supported alone, as other tests show. It is the pair
    // that is refused, and the correct password does not change that.
    make("lzma-aes.zip", "-mm=LZMA -pp -mem=AES256");
    auto r = extract(t / "lzma-aes.zip", t / "o1", with_permissions(), "p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unsupported: encrypted LZMA or XZ entry in a ZIP");

    // The properties size of an LZMA entry is the u16 at data start + 2.
    make("lzma.zip", "-mm=LZMA");
    Bytes z = test::read_file(t / "lzma.zip");
    // A local header has 30 fixed bytes, with the name length at 26 and the extra field length at
    // 28, and the data follows both. For f.txt without an extra field that is 30 + 5 + 0 = 35.
    size_t data = 30 + zip::le16(&z[26]) + zip::le16(&z[28]);
    // Only the low byte is set. The value is little endian and was 5, so its high byte is already
    // 0.
    z[data + 2] = 6;
    test::write_file(t / "lzma6.zip", z);
    r = extract(t / "lzma6.zip", t / "o2", with_permissions());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "corrupt archive: LZMA properties are not 5 bytes");

    // A stored entry with one byte changed: the CRC check catches it, and
    // testing names the entry.
    make("copy.zip", "-mm=Copy");
    z = test::read_file(t / "copy.zip");
    data = 30 + zip::le16(&z[26]) + zip::le16(&z[28]);
    // One flipped bit at offset 100 of the 5000 bytes keeps every size right. A stored entry has
    // no decoder that could object, so only the checksum can notice.
    z[data + 100] ^= 0x20;
    test::write_file(t / "copy-bad.zip", z);
    r = extract(t / "copy-bad.zip", t / "o3", with_permissions());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "corrupt archive: CRC-32 mismatch");
    // The checksum is known only after the last byte, when the output has already been written, so
    // the failed file must be removed again.
    EXPECT_FALSE(fs::exists(t / "o3/f.txt"));
    // Extraction reports the same failure without the entry's name, so the two texts are checked
    // separately here and for method 77 below.
    EXPECT_EQ(test_archive(t / "copy-bad.zip").error().text(), "corrupt archive: f.txt: CRC-32 mismatch");

    ZArchive a;
    ZEntry m = file("legacy", "abc");
    // Everything else about the entry is valid, so the method number alone causes the refusal.
    m.method = 77;
    a.entries = {m};
    test::write_file(t / "m77.zip", build(a));
    EXPECT_EQ(extract(t / "m77.zip", t / "o4").error().text(), "unsupported: ZIP compression method 77");
    EXPECT_EQ(test_archive(t / "m77.zip").error().text(), "unsupported: legacy: ZIP compression method 77");
}

// The only entry of a tool-made archive with its data cut to `keep` bytes,
// the sizes and offsets after it moved to match.
Bytes cut_entry(const Bytes& z, uint32_t keep) {
    // Writes v in little-endian order, the order of every number in a ZIP.
    auto set32 = [](Bytes& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    const size_t data = 30 + zip::le16(&z[26]) + zip::le16(&z[28]);
    // Without a comment the end record is exactly the last 22 bytes. Its field at 16 holds the
    // offset of the central directory, and the field at 20 of a central header holds the packed
    // size.
    const size_t end = z.size() - 22;  // the tools write no comment
    const uint32_t central = zip::le32(&z[end + 16]);
    const uint32_t packed = zip::le32(&z[central + 20]);
    // `keep` must not exceed the packed size, or this unsigned difference wraps. With data at 40,
    // 1000 packed bytes and keep 300, 700 bytes go and the directory moves from 1040 to 340.
    const uint32_t dropped = packed - keep;
    // The copy takes the header and the first `keep` bytes, then all that followed the packed
    // data: a descriptor if there is one, the central directory and the end record. The local
    // header stays at offset 0, so its recorded offset needs no change.
    Bytes b(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(data + keep));
    b.insert(b.end(), z.begin() + static_cast<std::ptrdiff_t>(data + packed), z.end());
    // A streamed entry has 0 here and keeps its size in the descriptor, so a zero is left alone.
    if (zip::le32(&b[18]) != 0) set32(b, 18, keep);
    // The descriptor now starts right after the kept bytes. Its signature is optional: with it the
    // packed size comes after signature and CRC, at 8, and without it after the CRC, at 4.
    if (zip::le16(&b[6]) & zip::kFlagDescriptor) {
        const size_t d = data + keep;
        set32(b, zip::le32(&b[d]) == 0x08074B50 ? d + 8 : d + 4, keep);
    }
    // The positions read from `z` are those before the cut, so the directory has to be addressed
    // `dropped` bytes lower in `b`. The plain size and the CRC keep their values, which is what
    // makes the entry end too soon.
    set32(b, central - dropped + 20, keep);
    set32(b, b.size() - 22 + 16, central - dropped);
    return b;
}

// An entry whose data ends early: testing tells it in the decoder's words,
// a header read that comes up short says so in both, and under a key the
// password is blamed.
TEST(ZipExtract, CutShortEntriesKeepTheirWords) {
    OMBIX_REQUIRE_TOOL("zip");
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir t;
    // The random bytes come first and hardly compress, so the packed data is far longer than the
    // 300 bytes kept and the cut falls inside it.
    Bytes content = test::random_bytes(20000, 3);
    const Bytes text = test::text_bytes(30000, 4);
    content.insert(content.end(), text.begin(), text.end());
    test::write_file(t / "a.bin", content);
    const std::string in = "cd " + sh_quote(t.path().string()) + " && ";
    ASSERT_EQ(run(in + "zip -q -X -6 deflate.zip a.bin && zip -q -X -6 -P pw crypt.zip a.bin && "
                       "7zz a -tzip -bd -mm=LZMA lzma.zip a.bin >/dev/null")
                  .status,
              0);
    // Testing and extracting may word one failure differently, so each case holds both texts. In a
    // ZIP, LZMA data starts with 4 bytes and then 5 of properties: a cut to 2 fails while reading
    // that header, a cut to 300 in the decoder.
    struct Case { const char* archive; uint32_t keep; const char* password; const char* tested; const char* extracted; };
    const Case cases[] = {
        {"deflate.zip", 300, nullptr, "corrupt archive: a.bin: deflate data is truncated",
         "corrupt archive: unexpected end of data"},
        {"lzma.zip", 2, nullptr, "corrupt archive: a.bin: failed to fill whole buffer",
         "corrupt archive: failed to fill whole buffer"},
        {"lzma.zip", 300, nullptr, "corrupt archive: a.bin: lzma data is truncated",
         "corrupt archive: unexpected end of data"},
        {"crypt.zip", 300, "pw", "wrong password", "wrong password"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " cut to " + std::to_string(c.keep));
        // One archive appears twice among the cases, so the files are told apart by number.
        const fs::path cut = t / ("cut" + std::to_string(i) + ".zip");
        test::write_file(cut, cut_entry(test::read_file(t / c.archive), c.keep));
        // A null pointer must stay an empty optional. That means no password, which is not the
        // same as a password of no characters.
        std::optional<std::string> password;
        if (c.password) password = c.password;
        auto tested = test_archive(cut, {}, password);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().text(), c.tested);
        // i moves on only here, after both names of this round were made from it.
        auto out = extract(cut, t / ("out" + std::to_string(i++)), {}, password);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), c.extracted);
    }
}

// How a failed read of an entry's stream reads: damage (the password's
// fault under a key) in the failure's own words, cut-short data included;
// a failure without a system cause stays an I/O error.
TEST(ZipExtract, StreamErrorsByKind) {
    struct Case { IoKind kind; bool damage; };
    const Case cases[] = {{IoKind::UnexpectedEof, true}, {IoKind::InvalidData, true}, {IoKind::InvalidInput, true},
                          {IoKind::Other, false},        {IoKind::Unsupported, false}, {IoKind::StorageFull, false}};
    for (const Case& c : cases) {
        // Both states are tried for every kind, since encryption may change the verdict only where
        // the kind means damage.
        for (bool encrypted : {false, true}) {
            SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << (encrypted ? ", encrypted" : ""));
            // The message is the same for all kinds, so a result can differ only by kind and
            // encryption, never by the wording.
            const EngineError e = zip::stream_error(IoError(c.kind, "lzma data is truncated"), encrypted);
            if (!c.damage) {
                EXPECT_EQ(e.kind(), EngineError::Kind::Io);
                EXPECT_EQ(e.text(), "lzma data is truncated");
            } else {
                // Under a key the failure's text is dropped altogether. Wrongly decrypted data
                // looks just like damage, so the two cannot be told apart here.
                EXPECT_EQ(e, encrypted ? EngineError::wrong_password() : EngineError::corrupt("lzma data is truncated"));
            }
        }
    }
}

// Zstandard entries (method 93, and 20 as early writers numbered it) decode;
// a damaged frame is damaged data, not a system error.
TEST(ZipExtract, ZstdEntries) {
    TempDir t;
    Bytes content = test::text_bytes(200000, 9);
    Bytes packed(ZSTD_compressBound(content.size()));
    // The buffer first has the worst-case size and then shrinks to the bytes written. An error
    // code from the compressor is a huge number, so resize would throw instead of passing on a bad
    // frame.
    packed.resize(ZSTD_compress(packed.data(), packed.size(), content.data(), content.size(), 3));
    ZArchive a;
    for (uint16_t method : {93, 20}) {
        ZEntry e = file("m" + std::to_string(method), "");
        // `data` holds the plain bytes and `packed` the ready frame. Both entries share that frame
        // and differ only in name and method number.
        e.data = content;
        e.packed = packed;
        e.method = method;
        a.entries.push_back(e);
    }
    test::write_file(t / "zstd.zip", build(a));
    ASSERT_TRUE(extract(t / "zstd.zip", t / "out"));
    EXPECT_EQ(test::read_file(t / "out/m93"), content);
    EXPECT_EQ(test::read_file(t / "out/m20"), content);

    ZArchive bad;
    // A copy is damaged, so the entries in `a` keep their good frame.
    ZEntry e = a.entries[0];
    (*e.packed)[0] ^= 0x55;  // the frame magic
    bad.entries = {e};
    test::write_file(t / "bad.zip", build(bad));
    auto r = extract(t / "bad.zip", t / "out2");
    ASSERT_FALSE(r);
    // The decoder's refusal must arrive as Corrupt. An I/O error would send the user looking for a
    // fault in the disk.
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt) << r.error().text();
    EXPECT_EQ(test_archive(t / "bad.zip").error().kind(), EngineError::Kind::Corrupt);
}

// Entries of one name come out in archive order, however the workers run:
// the large last entry is claimed first, yet the earlier small ones must
// be written before it.
TEST(ZipExtract, SameNamesKeepArchiveOrder) {
    TempDir t;
    ZArchive a;
    a.entries.push_back(file("same.txt", "first"));
    // The small entries between give eight writers something to do, so that the items of one name
    // can overtake each other if nothing holds them back.
    for (int i = 0; i < 30; ++i) a.entries.push_back(file("other" + std::to_string(i), "o"));
    a.entries.push_back(file("../same.txt", "second"));  // made safe, the same item
    ZEntry big = file("same.txt", "");
    big.data = test::random_bytes(5 << 20, 7);
    a.entries.push_back(big);
    test::write_file(t / "dup.zip", build(a));

    ExtractOptions replace;
    replace.policy = ConflictPolicy::Replace;
    replace.writers = 8;
    auto out = extract(t / "dup.zip", t / "r", replace);
    ASSERT_TRUE(out) << out.error().text();
    // With Replace the last entry in the archive must win, whichever worker finishes last.
    EXPECT_TRUE(test::read_file(t / "r/same.txt") == big.data);

    ExtractOptions both = replace;
    // With KeepBoth the order shows in the numbers: the first keeps its name, the second gets (2)
    // and the third (3), as checked at the end of the test.
    both.policy = ConflictPolicy::KeepBoth;
    out = extract(t / "dup.zip", t / "k", both);
    ASSERT_TRUE(out) << out.error().text();
    // With a prefix stripped, top/same.txt and same.txt are one item too.
    ZArchive stripped = a;
    // Only after "top" is stripped do these names meet, so the order has to be worked out from the
    // final output paths and not from the names in the archive.
    stripped.entries.front().name = "top/same.txt";
    stripped.entries.erase(stripped.entries.end() - 2);  // ../same.txt
    test::write_file(t / "strip.zip", build(stripped));
    // The Replace policy is kept here, so the big entry must again be what remains.
    ExtractOptions strip = replace;
    strip.strip_prefix = "top";
    out = extract(t / "strip.zip", t / "s", strip);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(test::read_file(t / "s/same.txt") == big.data);

    // Compared as truth values: a failure must not print megabytes.
    EXPECT_TRUE(test::read_text(t / "k/same.txt") == "first");
    EXPECT_TRUE(test::read_text(t / "k/same (2).txt") == "second");
    EXPECT_TRUE(test::read_file(t / "k/same (3).txt") == big.data);
}

TEST(ZipExtract, CollisionsSpecialFilesAndLinks) {
    TempDir t;
    ZArchive a;
    ZEntry folder = file("a/", "");
    // The upper 16 bits of the external attributes hold the Unix mode, type bits included: 040000
    // is a folder, 010000 a pipe and 0120000 a symbolic link. The data of a link entry is its
    // target.
    folder.external = 040755u << 16;
    ZEntry fifo = file("pipe", "");
    fifo.external = 010644u << 16;
    ZEntry bad_link = file("badlink", "\xFF\xFE");
    bad_link.external = 0120777u << 16;
    ZEntry link = file("link", "a");
    link.external = 0120777u << 16;
    ZEntry escape = file("../../escape.txt", "x");
    ZEntry absolute = file("/abs.txt", "y");
    // The order matters: the file "a" comes before the folder "a/", so the file is written and the
    // folder is the one that gives way.
    a.entries = {file("a", "file"), folder, fifo, bad_link, link, escape, absolute};
    test::write_file(t / "c.zip", build(a));
    // The extra level makes an escape visible: from sandbox/dest, ../../escape.txt would land
    // directly in the temporary folder, where the test looks for it.
    fs::create_directories(t / "sandbox");
    auto out = extract(t / "c.zip", t / "sandbox/dest");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(test::read_text(t / "sandbox/dest/a"), "file");
    EXPECT_EQ(fs::read_symlink(t / "sandbox/dest/link"), "a");
    // Leading parent steps and the leading slash are removed and the rest is kept, so both entries
    // are extracted inside the destination and neither counts as skipped.
    EXPECT_EQ(test::read_text(t / "sandbox/dest/escape.txt"), "x");
    EXPECT_EQ(test::read_text(t / "sandbox/dest/abs.txt"), "y");
    EXPECT_FALSE(fs::exists(t / "escape.txt"));
    std::vector<std::string> want = {"a: a file with the name of its folder comes first in the archive",
                                     "pipe: special file not extracted", "badlink: link target is not UTF-8"};
    // The warnings are compared as a whole list, so their order must follow the archive too.
    EXPECT_EQ(out->warnings, want);
    // The folder, the pipe and the bad link: one for each warning.
    EXPECT_EQ(out->skipped, 3u);
    EXPECT_EQ(out->links, 1u);
}

TEST(ZipExtract, SelectionPrefixAndCancel) {
    TempDir t;
    ZArchive a;
    a.prefix = Bytes(4096, 'S');  // a self-extractor's stub
    a.entries = {deflated("one.txt", test::text_bytes(9000, 1)), file("two.txt", "2"), file("three.txt", "3")};
    test::write_file(t / "s.zip", build(a));
    ExtractOptions o;
    // Indices count entries in archive order, so this picks one.txt and three.txt and leaves out
    // the middle one.
    o.selection = std::vector<uint32_t>{0, 2};
    auto out = extract(t / "s.zip", t / "d", o);
    ASSERT_TRUE(out) << out.error().text();
    // The same arguments give the same bytes again, so the content need not be kept from above.
    EXPECT_TRUE(test::read_file(t / "d/one.txt") == test::text_bytes(9000, 1));
    EXPECT_FALSE(fs::exists(t / "d/two.txt"));
    EXPECT_EQ(test::read_text(t / "d/three.txt"), "3");

    auto reader = zip::open(t / "s.zip", CodePage::Cp437);
    ASSERT_TRUE(reader);
    CancelFlag c;
    // The flag is set before any work starts. The archive is intact, so Cancelled can only come
    // from the flag, and a run that ignored it would succeed.
    c.cancel();
    Progress pr(c);
    EXPECT_EQ((*reader)->test({}, pr).error().kind(), EngineError::Kind::Cancelled);
}

// Damaged archives: every outcome is an error or a success, never a crash
// or a hang, and nothing lands outside the destination.
TEST(ZipExtract, DamagedArchivesFailCleanly) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir t;
    fs::create_directories(t / "src/d");
    test::write_file(t / "src/d/t.txt", test::text_bytes(20000, 5));
    test::write_file(t / "src/r.bin", test::random_bytes(3000, 6));
    test::write_file(t / "src/s.txt", std::string("short"));
    ASSERT_EQ(run("cd " + sh_quote((t / "src").string()) + " && zip -qr ../plain.zip . && zip -qr -P pw ../enc.zip .")
                  .status,
              0);
    // An I/O error is not in the set: damage in the file must never be reported as a fault of the
    // system.
    const std::set<EngineError::Kind> allowed = {EngineError::Kind::Corrupt, EngineError::Kind::Unsupported,
                                                 EngineError::Kind::WrongPassword, EngineError::Kind::PasswordRequired,
                                                 EngineError::Kind::MissingVolume};
    for (const char* name : {"plain.zip", "enc.zip"}) {
        const Bytes good = test::read_file(t / name);
        std::vector<Bytes> variants;
        // The step of 23 is 7 modulo 8, so the flipped bit changes from one position to the next:
        // bit 0 at 0, bit 7 at 23, bit 6 at 46. Headers, data and directory are all hit without
        // trying every byte.
        for (size_t pos = 0; pos < good.size(); pos += 23) {
            Bytes b = good;
            b[pos] ^= static_cast<uint8_t>(1u << (pos % 8));
            variants.push_back(std::move(b));
        }
        // About 40 lengths, from the empty file up to just short of the whole. For 4000 bytes the
        // step is 101, giving 0, 101 and so on to 3939.
        for (size_t len = 0; len < good.size(); len += good.size() / 40 + 1)
            variants.emplace_back(good.begin(), good.begin() + len);
        int i = 0;
        for (const Bytes& v : variants) {
            SCOPED_TRACE(std::string(name) + " variant " + std::to_string(i));
            fs::path box = t / ("box" + std::to_string(i++));
            fs::create_directories(box);
            test::write_file(box / "x.zip", v);
            ExtractOptions o;
            o.writers = 2;  // many short runs: few threads each
            auto out = extract(box / "x.zip", box / "dest", o, "pw");
            // Success is allowed, because a flipped bit can fall in a field that nothing depends
            // on. Only the kind of a failure is checked.
            if (!out) {
                EXPECT_TRUE(allowed.count(out.error().kind())) << out.error().debug();
            }
            // Testing runs even when extraction failed, so both ways through the damaged data are
            // covered.
            auto tested = test_archive(box / "x.zip", o, "pw");
            if (!tested) {
                EXPECT_TRUE(allowed.count(tested.error().kind())) << tested.error().debug();
            }
            // Each variant has a folder of its own that held only the archive, so anything beside
            // it and dest was written outside the destination.
            for (auto& e : fs::directory_iterator(box)) {
                std::string n = e.path().filename().string();
                EXPECT_TRUE(n == "x.zip" || n == "dest") << n;
            }
            // Clearing the folder each round keeps the disk use to one variant at a time.
            fs::remove_all(box);
        }
    }
}

}  // namespace
}  // namespace ombix::ziptest
