// LHA archives: jlha-made archives and the shared samples against lhasa
// (contents and lhasa's own listings), and hand-built headers for the
// level-specific rules (extended headers, paths, times, links, methods).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "formats/dos_common/dos_builder.hpp"
#include "formats/dos_common/dos_test_util.hpp"

namespace ombix {
namespace {

using namespace dostest;
using test::TempDir;

// Checks the LHA reader in two ways: against the lhasa tool, and against headers assembled in
// memory whose outcome is known. Tool archives and samples are listed, tested and extracted, and
// the tree is compared with the one lhasa_extract unpacks from the same file. The header tests
// join entries from the builder helpers, end most archives with a zero byte, save them through
// write and compare paths, times or exact error texts. Where a test damages a header, it changes a
// byte at a fixed offset, so those lines depend on the header layout.
void lhasa_extract(const fs::path& arch, const fs::path& dest) {
    fs::create_directories(dest);
    auto r = test::run("cd " + test::sh_quote(dest.string()) + " && lhasa xq " + test::sh_quote(arch.string()));
    ASSERT_EQ(r.status, 0) << arch << "\n" << r.output;
}

TEST(LhaTool, JlhaArchivesExtractLikeLhasa) {
    OMBIX_REQUIRE_TOOL("lha");
    OMBIX_REQUIRE_TOOL("lhasa");
    TempDir tmp;
    fs::create_directories(tmp / "t/d/e");
    test::write_file(tmp / "t/a.txt", std::string("hello\n"));
    // The text is longer than the 64 KiB window of -lh7-, the largest of the methods used here, so
    // matches have to work after the window has wrapped. The random bytes next to it hardly shrink
    // and try the opposite case.
    test::write_file(tmp / "t/d/big.txt", test::text_bytes(300000, 9));
    test::write_file(tmp / "t/d/rnd.bin", test::random_bytes(30000, 10));
    test::write_file(tmp / "t/d/e/zero", std::string());
    // Header level and method: -lh5-, -lh6-, -lh7- and stored.
    for (const char* spec : {"0o5", "1o6", "2o7", "2z"}) {
        const fs::path arch = tmp / (std::string(spec) + ".lzh");
        // Changing into t first makes the stored names relative, so both tools unpack the same
        // tree.
        auto r = test::run("cd " + test::sh_quote((tmp / "t").string()) + " && lha c" + spec + " " +
                           test::sh_quote(arch.string()) + " a.txt d");
        ASSERT_EQ(r.status, 0) << r.output;
        Listed l = list(arch);
        ASSERT_TRUE(l.status) << spec << ": " << text(l.status);
        // Folders have entries of their own: a.txt, d, d/big.txt, d/rnd.bin, d/e and d/e/zero.
        EXPECT_EQ(l.table.size(), 6u) << spec;
        EXPECT_EQ(text(test_archive(arch)), "ok") << spec;
        auto out = extract(arch, tmp / ("ours-" + std::string(spec)));
        ASSERT_TRUE(out) << spec << ": " << out.error().text();
        lhasa_extract(arch, tmp / ("lhasa-" + std::string(spec)));
        expect_same_tree(tmp / ("ours-" + std::string(spec)), tmp / ("lhasa-" + std::string(spec)), spec);
    }
}

// lhasa's verbose listing: (name, packed, size) per entry.
std::vector<std::tuple<std::string, uint64_t, uint64_t>> lhasa_listing(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
    // Counts the dashed lines. Entries stand between the first and the second; the heading before
    // them and the totals after them are skipped.
    int rules = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("----------")) {
            ++rules;
            continue;
        }
        if (rules != 1) continue;
        // [type] uid/gid packed size ratio method crc month day year|time name
        std::istringstream s(line.substr(line.find(']') + 1));
        // The columns are split at blanks, so each one needs a variable even where its value is
        // not used.
        std::string ids, ratio, method, crc, month, day, when, name;
        uint64_t packed, size;
        s >> ids >> packed >> size >> ratio >> method >> crc >> month >> day >> when;
        // Takes the rest of the line after the blanks, so a name with spaces in it stays whole.
        std::getline(s >> std::ws, name);
        // Our table lists folders without the closing slash, so it is removed before the
        // comparison.
        if (name.ends_with('/')) name.pop_back();
        out.emplace_back(name, packed, size);
    }
    return out;
}

TEST(LhaSamples, MatchLhasa) {
    const fs::path dir = test::fixtures_dir() / "lha";
    OMBIX_NEED_FIXTURE(dir);
    OMBIX_REQUIRE_TOOL("lhasa");
    TempDir tmp;
    int n = 0;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        const fs::path p = item.path();
        if (p.extension() != ".lzh") continue;
        const std::string what = p.lexically_relative(dir).string();
        // This sample must be refused with a clear message, so it is not unpacked or counted in n.
        if (p.filename() == "test_read_format_lha_header3.lzh") {
            EXPECT_EQ(text(list(p).status), "unsupported: LHA header level 3 is not supported");
            continue;
        }
        Listed l = list(p);
        ASSERT_TRUE(l.status) << what << ": " << text(l.status);
        EXPECT_EQ(text(test_archive(p)), "ok") << what;
        // A numbered folder per sample keeps apart samples that share a file name in different
        // subfolders.
        const fs::path ours = tmp / std::to_string(n) / "ours", theirs = tmp / std::to_string(n) / "lhasa";
        ++n;
        auto out = extract(p, ours);
        ASSERT_TRUE(out) << what << ": " << out.error().text();
        lhasa_extract(p, theirs);
        expect_same_tree(ours, theirs, what);

        const fs::path expected =
            dir / "lhasa-expected" / ("explzh_723-" + p.filename().string() + "-v.txt");
        // Saved listings are compared just for samples from this one folder, and where a listing
        // exists. The comparison covers the order of entries as well as their names and sizes.
        if (p.parent_path().filename() == "lhasa-explzh_723" && fs::exists(expected)) {
            std::vector<std::tuple<std::string, uint64_t, uint64_t>> got;
            for (size_t i = 0; i < l.table.size(); ++i) {
                const Entry& e = l.table.entry(i);
                got.emplace_back(std::string(l.table.path(i)), *e.packed_size(), e.size);
            }
            EXPECT_EQ(got, lhasa_listing(expected)) << what;
        }
    }
    // Without this, a fixture folder with few or no samples would let the test pass after
    // comparing next to nothing.
    EXPECT_GT(n, 20);
}

fs::path write(const TempDir& tmp, const std::string& name, const Bytes& b) {
    test::write_file(tmp / name, b);
    return tmp / name;
}

// LHA stores the CRC-16/ARC of the unpacked data, started at 0.
uint16_t crc_of(std::string_view s) {
    return crc::crc16_arc(0, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Under -lh0- the data is stored as it is, so the packed bytes are the content itself. No end byte
// is added; callers append it after their last entry.
Bytes stored0(std::string_view name, std::string_view content) {
    return lha_header01(0, "-lh0-", name, bytes_of(content), content.size(), crc_of(content));
}

Bytes le_bytes(uint64_t v, int width) {
    Bytes b;
    le(b, v, width);
    return b;
}

TEST(LhaHeaders, LevelTwoHeaderWithZeroLowSizeByte) {
    // A level 2 header of exactly 256 bytes starts with a 0 byte, which
    // also marks the end of an archive: the entries after it still count.
    TempDir tmp;
    Bytes first = lha_header2("-lh0-", {{0x01, bytes_of("one.txt")}}, bytes_of("one"), 3, crc_of("one"), 0, 0);
    // The first build serves to measure the header: all of it but the three data bytes of "one".
    // The second build asks for the bytes missing to 256, a size whose little-endian form is 00
    // 01.
    size_t header = first.size() - 3;
    first = lha_header2("-lh0-", {{0x01, bytes_of("one.txt")}}, bytes_of("one"), 3, crc_of("one"), 0, 256 - header);
    ASSERT_EQ(first[0], 0);
    // An entry before and one after show that the zero byte is not taken for the end at either
    // point.
    Bytes b = stored0("zero.txt", "0");
    append(b, first);
    append(b, stored0("two.txt", "two"));
    b.push_back(0);
    const fs::path p = write(tmp, "z.lzh", b);
    Listed l = list(p);
    ASSERT_TRUE(l.status) << text(l.status);
    EXPECT_EQ(l.paths(), (std::vector<std::string>{"zero.txt", "one.txt", "two.txt"}));
    EXPECT_EQ(text(test_archive(p)), "ok");
    // A plain end byte followed by other bytes still ends the archive.
    Bytes c = stored0("a", "a");
    c.push_back(0);
    // At offset 20 from the end byte, where a header has its level, there is an x and not 2, so
    // these bytes cannot pass for a level 2 header.
    c.resize(c.size() + 40, 'x');
    Listed lc = list(write(tmp, "end.lzh", c));
    EXPECT_TRUE(lc.status);
    EXPECT_EQ(lc.paths(), std::vector<std::string>{"a"});
}

TEST(LhaHeaders, PathsFromNamesAndFolders) {
    TempDir tmp;
    Bytes b;
    // The name in the base header is empty; folder and file name come from the extended headers
    // 0x02 and 0x01. The byte 0xFF separates folders, which gives docs/sub/a.txt.
    append(b, lha_header01(1, "-lh0-", "", bytes_of("A"), 1, crc_of("A"),
                           {{0x02, Bytes{'d', 'o', 'c', 's', 0xFF, 's', 'u', 'b'}}, {0x01, bytes_of("a.txt")}}));
    // A backslash in a level 0 name separates folders too.
    append(b, stored0("DIR\\FILE.TXT", "F"));
    append(b, lha_header01(0, "-lhd-", "folder/", {}, 0, 0));
    // The folder x has no separator at its end, and the name holds a dot part and an empty part.
    // Joining adds the separator and drops both parts: x/y/z.
    append(b, lha_header2("-lh0-", {{0x02, bytes_of("x")}, {0x01, bytes_of("./y//z")}}, bytes_of("z"), 1,
                          crc_of("z"), 0));
    b.push_back(0);
    const fs::path p = write(tmp, "p.lzh", b);
    Listed l = list(p);
    ASSERT_TRUE(l.status) << text(l.status);
    EXPECT_EQ(l.paths(), (std::vector<std::string>{"docs/sub/a.txt", "DIR/FILE.TXT", "folder", "x/y/z"}));
    EXPECT_EQ(l.table.entry(2).kind(), EntryKind::Folder);
    // The level 1 packed size counts the extended headers; the data does not.
    EXPECT_EQ(l.table.entry(0).packed_size(), 1u);
    auto out = extract(p, tmp / "out");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(test::read_text(tmp / "out/docs/sub/a.txt"), "A");
    EXPECT_EQ(test::read_text(tmp / "out/x/y/z"), "z");
}

TEST(LhaHeaders, TimesModesAndLinks) {
    TempDir tmp;
    Bytes win(24, 0);
    // Windows time counts units of 100 ns from 1601, and 11,644,473,600 seconds lie between then
    // and 1970. The extra 1,234,567 units are 123,456,700 ns, which the listing must keep.
    uint64_t ft = (uint64_t{1600000000} + 11644473600ull) * 10000000ull + 1234567;
    // The header holds three times of 8 bytes each; the modification time is the middle one, hence
    // the offset of 8.
    for (int i = 0; i < 8; ++i) win[8 + i] = static_cast<uint8_t>(ft >> (8 * i));
    Bytes zero_win(24, 0);
    Bytes b;
    append(b, lha_header2("-lh0-", {{0x01, bytes_of("t1")}, {0x54, le_bytes(1500000000, 4)}, {0x41, win}},
                          bytes_of("1"), 1, crc_of("1"), 0));
    // The same two headers as for t1 in the other order: the Windows time must win whichever comes
    // last.
    append(b, lha_header2("-lh0-", {{0x01, bytes_of("t2")}, {0x41, win}, {0x54, le_bytes(1500000000, 4)}},
                          bytes_of("2"), 1, crc_of("2"), 0));
    // A Windows time of zero means that none is set, so the Unix time from header 0x54 is used
    // instead of a date in 1601.
    append(b, lha_header2("-lh0-", {{0x01, bytes_of("t3")}, {0x41, zero_win}, {0x54, le_bytes(1500000000, 4)}},
                          bytes_of("3"), 1, crc_of("3"), 0));
    // The mode 0120777 marks a symbolic link, whose name field holds name and target with a bar
    // between them: a pointing to b.
    append(b, lha_header2("-lh0-", {{0x01, bytes_of("a|b")}, {0x50, le_bytes(0120777, 2)}}, {}, 0, 0, 0));
    // The same bar in a regular file belongs to the name, so the split has to depend on the mode.
    append(b, lha_header2("-lh0-", {{0x01, bytes_of("c|d")}, {0x50, le_bytes(0100644, 2)}}, bytes_of("cd"), 2,
                          crc_of("cd"), 0));
    // A level 0 header has no extended headers; its Unix data follows the fixed fields instead:
    // the letter U, one more byte, the time in four bytes and the mode in two.
    Bytes u{'U', 0};
    append(u, le_bytes(1400000000, 4));
    append(u, le_bytes(0100600, 2));
    append(b, lha_header01(0, "-lh0-", "unix0", bytes_of("u"), 1, crc_of("u"), {}, u));
    b.push_back(0);
    const fs::path p = write(tmp, "t.lzh", b);
    Listed l = list(p);
    ASSERT_TRUE(l.status) << text(l.status);
    EXPECT_EQ(l.paths(), (std::vector<std::string>{"t1", "t2", "t3", "a", "c|d", "unix0"}));
    EXPECT_EQ(l.table.entry(0).time(), EntryTime::utc(1600000000, 123456700));
    EXPECT_EQ(l.table.entry(1).time(), EntryTime::utc(1600000000, 123456700));
    EXPECT_EQ(l.table.entry(2).time(), EntryTime::utc(1500000000));
    EXPECT_EQ(l.table.entry(3).kind(), EntryKind::Symlink);
    EXPECT_EQ(l.table.entry(3).size, 0u);
    EXPECT_EQ(l.table.entry(4).kind(), EntryKind::File);
    EXPECT_EQ(l.table.entry(5).time(), EntryTime::utc(1400000000));
    EXPECT_EQ(l.table.entry(5).mode_bits(), 0100600u);
    auto out = extract(p, tmp / "out");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(fs::read_symlink(tmp / "out/a"), "b");
    EXPECT_EQ(test::read_text(tmp / "out/c|d"), "cd");
}

TEST(LhaHeaders, MethodsAndDamage) {
    TempDir tmp;
    {
        // An unknown method must not stop the listing, as the header is sound. Testing needs the
        // data and is where the refusal comes.
        Bytes b = lha_header01(0, "-lzs-", "old", bytes_of("xx"), 2, 0);
        b.push_back(0);
        const fs::path p = write(tmp, "lzs.lzh", b);
        Listed l = list(p);
        EXPECT_TRUE(l.status);
        EXPECT_EQ(l.paths(), std::vector<std::string>{"old"});
        EXPECT_EQ(text(test_archive(p)), "unsupported: old: compression method -lzs- is not supported");
    }
    struct Case {
        const char* what;
        Bytes bytes;
        std::string result;
    };
    std::vector<Case> cases;
    {
        Bytes b = stored0("a", "a");
        // Byte 1 is the header checksum, so changing it leaves the fields themselves intact.
        b[1] ^= 1;
        cases.push_back({"checksum", b, "corrupt archive: LHA header checksum mismatch"});
    }
    {
        Bytes b = stored0("a", "a");
        b[20] = 3;
        // The checksum is the sum of the header bytes, so raising the level at offset 20 from 0 to
        // 3 means adding 3 here. Otherwise the checksum error would hide the one on the level.
        b[1] = static_cast<uint8_t>(b[1] + 3);
        cases.push_back({"level 3", b, "unsupported: LHA header level 3 is not supported"});
    }
    {
        Bytes b = stored0("a", "a");
        // The damage sits in the second entry, so the message names the last good one: "after a".
        append(b, lha_header2("-lh0-", {{0x01, bytes_of("b")}}, bytes_of("b"), 1, crc_of("b"), 0));
        // An extended header needs at least 3 bytes, for its type and the next size, so a size of
        // 1 is impossible, while 0 ends the chain.
        b[b.size() - 1 - 5] = 1;  // the closing size field of the extended headers
        cases.push_back({"extended size 1", b, "corrupt archive: after a: bad LHA extended header"});
    }
    {
        Bytes b = stored0("a", "a");
        // Offset 6 is the closing dash of the method. The checksum no longer fits either, but the
        // error has to be that this is no LHA data at all.
        b[6] = 'x';
        cases.push_back({"not lha", b, "corrupt archive: not an LHA archive"});
    }
    {
        Bytes b = stored0("a", "abc");
        // The header still promises three bytes and two are left. The header itself was read, so
        // the message names the entry and not the one before.
        b.pop_back();
        cases.push_back({"data past the end", b, "corrupt archive: a: data is cut short"});
    }
    {
        Bytes b = stored0("a", "a");
        Bytes second = stored0("b", "b");
        // Ten bytes are too few for a level 0 header, so the second entry has no usable name to
        // report.
        second.resize(10);
        append(b, second);
        cases.push_back({"header cut short", b, "corrupt archive: after a: header is cut short"});
    }
    // All these faults must show while listing, before any data is unpacked.
    for (const Case& c : cases) EXPECT_EQ(text(list(write(tmp, "d.lzh", c.bytes)).status), c.result) << c.what;

    // Stored data longer or shorter than its size, and a wrong CRC.
    const std::pair<Bytes, std::string> data_cases[] = {
        {lha_header01(0, "-lh0-", "long", bytes_of("abcd"), 3, crc_of("abc")),
         "corrupt archive: long: data is longer than its size"},
        {lha_header01(0, "-lh0-", "short", bytes_of("ab"), 3, crc_of("abc")),
         "corrupt archive: short: data is cut short"},
        {lha_header01(0, "-lh0-", "crc", bytes_of("abc"), 3, crc_of("abd")),
         "corrupt archive: crc: checksum mismatch"},
    };
    // These faults lie in the data and not in the header, so the archives are tested and
    // extracted, and both must report the same message.
    for (const auto& [bytes, message] : data_cases) {
        const fs::path p = write(tmp, "c.lzh", bytes);
        EXPECT_EQ(text(test_archive(p)), message);
        auto out = extract(p, tmp / "cx");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), message);
    }
}

}  // namespace
}  // namespace ombix
