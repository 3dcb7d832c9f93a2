// The tar header reader, its two inputs and the PAX sparse maps, on
// hand-built bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/formats/tar/tar.hpp"
#include "support/test_util.hpp"
#include "support/tar_builder.hpp"

namespace ombix {
namespace {

using test::TarBuilder;
using test::TarHeaderFields;

// Feeds tar bytes, mostly built by hand with TarBuilder, to the header reader and checks entries,
// contents and exact error texts. walk takes one tar from memory to its end or first error and
// returns a Walked: entries[i] and data[i] belong together, and the error is empty when the end
// was reached normally. Other tests call the sparse scan, number parser, SparseReader and the two
// inputs directly. The input readers are given the address of a budget variable, which the last
// test changes while its reader is in use.
struct Walked {
    std::vector<TarEntryInfo> entries;
    std::vector<std::string> data;
    std::optional<EngineError> error;
};

// Walks the tar from memory and reads every member through its SparseReader.
Walked walk(const std::vector<uint8_t>& bytes) {
    tar::TarWalk w(std::make_unique<io::MemorySource>(bytes));
    CancelFlag cancel;
    Progress progress(cancel);
    Walked out;
    for (;;) {
        auto next = w.next(progress);
        if (!next) {
            out.error = next.error();
            break;
        }
        if (!*next) break;
        TarEntryInfo info = std::move(**next);
        // The contents come from the walk's own input, so they are read before the next call of
        // next moves on. size is the length with holes filled in, stored_size the bytes the
        // archive holds.
        tar::SparseReader r(info.sparse, w.data(), info.size, info.stored_size);
        std::vector<uint8_t> d;
        auto n = io::read_to_end(r, d);
        if (!n) {
            out.error = EngineError::from_io(n.error());
            break;
        }
        out.data.emplace_back(d.begin(), d.end());
        // The member is recorded only after its data was read, so a failed read leaves neither an
        // entry nor data for it.
        out.entries.push_back(std::move(info));
    }
    return out;
}

std::string error_text(const Walked& w) { return w.error ? w.error->text() : "no error"; }

TEST(TarHeader, UstarPrefixLongNamesLinksAndKinds) {
    std::string long_name(300, 'n');
    std::string long_link(200, 'k');
    TarBuilder b;
    b.member({.name = "file.txt", .prefix = "deep/folder"}, "hello");
    // The long name replaces the name in the header that follows, and 'K' does the same for the
    // link target. Neither makes an entry.
    b.long_entry('L', long_name).file("ignored", "x");
    b.long_entry('K', long_link).member({.name = "ln", .type = '2'}, "");
    b.member({.name = "hard", .type = '1', .link = "file.txt"}, "");
    b.member({.name = "dir/", .type = '5'}, "");
    // A trailing slash makes a folder even of a member whose type says regular file.
    b.member({.name = "dir2/", .type = '0'}, "");
    b.member({.name = "fifo", .type = '6'}, "");
    b.member({.name = "odd", .type = 'Z'}, "");
    b.end();
    Walked w = walk(b.bytes);
    ASSERT_FALSE(w.error) << error_text(w);
    ASSERT_EQ(w.entries.size(), 8u);
    EXPECT_EQ(w.entries[0].path, "deep/folder/file.txt");
    EXPECT_EQ(w.data[0], "hello");
    EXPECT_EQ(w.entries[0].offset, 0u);
    EXPECT_EQ(w.entries[1].path, long_name);
    // Header and padded data of the first member take 1024 bytes; the long-name header takes 512
    // and its 300 bytes are padded to 512.
    EXPECT_EQ(w.entries[1].offset, 2048u);  // the member's own header, after the long name
    EXPECT_EQ(w.entries[2].kind, EntryKind::Symlink);
    EXPECT_EQ(w.entries[2].link_target, long_link);
    EXPECT_TRUE(w.entries[3].hard_link);
    EXPECT_EQ(w.entries[3].kind, EntryKind::File);
    EXPECT_EQ(w.entries[3].link_target, "file.txt");
    EXPECT_EQ(w.entries[4].kind, EntryKind::Folder);
    EXPECT_EQ(w.entries[5].kind, EntryKind::Folder);
    EXPECT_EQ(w.entries[6].kind, EntryKind::Other);
    EXPECT_EQ(w.entries[7].kind, EntryKind::Other);
    EXPECT_FALSE(w.entries[0].link_target);
}

TEST(TarHeader, PaxRecordsAndGlobalHeaders) {
    TarBuilder b;
    b.pax({{"comment", "x"}}, 'g');
    // These records hold for the next member only, so after keeps its own name. The fraction .5
    // becomes 500000000 nanoseconds; the header's octal 17, 15 seconds, is passed over.
    b.pax({{"path", "pax/näme.txt"}, {"linkpath", "target"}, {"mtime", "123.5"}});
    b.member({.name = "short", .mtime = "00000000017"}, "data");
    b.file("after", "z");
    b.end();
    Walked w = walk(b.bytes);
    ASSERT_FALSE(w.error) << error_text(w);
    ASSERT_EQ(w.entries.size(), 2u);  // the global header gives no entry
    EXPECT_EQ(w.entries[0].path, "pax/näme.txt");
    EXPECT_EQ(w.entries[0].link_target, "target");
    EXPECT_EQ(w.entries[0].mtime, (tar::MemberTime{123, 500000000}));  // the PAX time wins
    EXPECT_EQ(w.entries[1].path, "after");
}

// A PAX size record wins over the header's size field, whatever it holds.
TEST(TarHeader, PaxSizeOverridesHeaderSize) {
    // Size 3 would give just 012; size 0 would have the data block taken for a header; the last
    // would fail as not a number.
    for (std::string field : {"00000000003", "00000000000", "garbage!!!!"}) {
        TarBuilder b;
        b.pax({{"size", "10"}});
        b.member({.name = "f", .size_field = field}, "0123456789");
        b.file("next", "n");
        b.end();
        Walked w = walk(b.bytes);
        ASSERT_FALSE(w.error) << field << ": " << error_text(w);
        ASSERT_EQ(w.entries.size(), 2u) << field;
        EXPECT_EQ(w.data[0], "0123456789") << field;
        EXPECT_EQ(w.entries[1].path, "next");
    }
}

TEST(TarHeader, NumericFields) {
    TarBuilder b;
    // Base-256 size and a mode and time that do not parse.
    std::string size256(12, '\0');
    size256[0] = '\x80';
    size256[11] = 3;
    b.member({.name = "b256", .size_field = size256, .mode = "zzz", .mtime = "x"}, "abc");
    b.member({.name = "spaces", .size = 2, .size_field = "  2 ", .mode = " 755 "}, "ok");
    b.end();
    Walked w = walk(b.bytes);
    ASSERT_FALSE(w.error) << error_text(w);
    EXPECT_EQ(w.data[0], "abc");
    // A mode or time that cannot be read is left empty and the member kept. A bad size is an error
    // instead, since the next header could not be found without it.
    EXPECT_FALSE(w.entries[0].mode);
    EXPECT_FALSE(w.entries[0].mtime);
    EXPECT_EQ(w.entries[1].mode, 0755u);
}

TEST(TarHeader, DamagedHeadersGiveTheirTexts) {
    struct Case {
        const char* what;
        std::function<void(TarBuilder&)> build;
        std::string text;
    };
    // The true passed to member spoils the checksum. In the last case only the first 512 bytes are
    // added: a header that promises 5000 bytes of name with nothing behind it.
    std::vector<Case> cases = {
        {"checksum", [](TarBuilder& b) { b.member({.name = "a", .size = 1}, "x", true); },
         "corrupt archive: archive header checksum mismatch"},
        {"size field", [](TarBuilder& b) { b.member({.name = "bad", .size_field = "12x"}, ""); },
         "corrupt archive: numeric field was not a number: 12x when getting size for bad"},
        {"partial block", [](TarBuilder& b) { b.file("a", "x").raw(std::string(100, 'q')); },
         "corrupt archive: failed to read entire block"},
        {"dangling long name", [](TarBuilder& b) { b.long_entry('L', "name").end(); },
         "corrupt archive: members found describing a future member but no future member found"},
        {"two long names", [](TarBuilder& b) { b.long_entry('L', "a").long_entry('L', "b").file("c", ""); },
         "corrupt archive: two long name entries describing the same member"},
        {"two pax", [](TarBuilder& b) { b.pax({{"path", "a"}}).pax({{"path", "b"}}).file("c", ""); },
         "corrupt archive: two pax extensions entries describing the same member"},
        {"sparse not gnu", [](TarBuilder& b) { b.member({.name = "s", .type = 'S'}, "").end(); },
         "corrupt archive: sparse entry type listed but not GNU header"},
        {"long name cut", [](TarBuilder& b) { b.raw(std::string(reinterpret_cast<const char*>(
                  TarBuilder().header({.name = "././@LongLink", .type = 'L', .size = 5000, .ustar = false}).data()), 512)); },
         "corrupt archive: unexpected end of data"},
    };
    for (auto& c : cases) {
        TarBuilder b;
        c.build(b);
        Walked w = walk(b.bytes);
        ASSERT_TRUE(w.error) << c.what;
        EXPECT_EQ(w.error->text(), c.text) << c.what;
    }
}

TEST(TarHeader, EndWithoutEndBlocksAndAtZeroBlock) {
    TarBuilder b;
    // Without end blocks, data that stops on a block boundary counts as a normal end; the 100
    // stray bytes of the partial block case do not.
    b.file("a", "1").file("b", "22");
    Walked w = walk(b.bytes);
    ASSERT_FALSE(w.error) << error_text(w);
    EXPECT_EQ(w.entries.size(), 2u);
    // Zero blocks end the tar; what follows is not read.
    TarBuilder c;
    c.file("a", "1").end().file("b", "2");
    EXPECT_EQ(walk(c.bytes).entries.size(), 1u);
}

TEST(TarHeader, HeaderBudgetOfFourMiB) {
    // Header block + long-name data + member header: exactly 4 MiB is fine.
    size_t exact = 4 * 1024 * 1024 - 1024;
    for (size_t n : {exact, exact + 1, size_t{3} << 20, size_t{5} << 20}) {
        TarBuilder b;
        b.member({.name = "././@LongLink", .type = 'L', .size = n, .ustar = false}, std::string(n, 'a'));
        b.file("x", "data").end();
        Walked w = walk(b.bytes);
        if (n <= exact) {
            ASSERT_FALSE(w.error) << n << ": " << error_text(w);
            EXPECT_EQ(w.entries[0].path.size(), n);
        } else {
            ASSERT_TRUE(w.error) << n;
            EXPECT_EQ(w.error->text(), "corrupt archive: TAR header data (long name or PAX records) over 4 MiB");
        }
    }
    // Member data is never limited.
    TarBuilder big;
    big.file("big", std::string(5 << 20, 'd')).end();
    Walked w = walk(big.bytes);
    ASSERT_FALSE(w.error) << error_text(w);
    EXPECT_EQ(w.data[0].size(), size_t{5} << 20);
}

TEST(TarHeader, CutShortMemberDataReadsShort) {
    TarBuilder b;
    b.file("a", std::string(1000, 'x'));
    // One header and 300 of the 1000 data bytes are left. The read itself gives no error, which is
    // why the entry is kept, so a caller that needs the whole member must compare lengths.
    b.bytes.resize(512 + 300);
    Walked w = walk(b.bytes);
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.data[0].size(), 300u);
}

// Sparse maps of the PAX kind, from records.
TEST(TarSparse, PaxFormatsReadTheWholeFile) {
    std::string expect = std::string(10, 'A') + std::string(90, '\0') + std::string(5, 'B') + std::string(95, '\0');
    std::string stored = std::string(10, 'A') + std::string(5, 'B');
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> records;
        std::string data;
        std::string result;  // contents, or the error text
    };
    // Version 1.0 puts the map in front of the data: the count of chunks, then offset and length
    // of each, one number a line, padded to a full 512-byte block.
    std::string map10 = "2\n0\n10\n100\n5\n";
    std::string block10 = map10 + std::string(512 - map10.size(), '\0') + stored;
    // 0.0 repeats the offset and length records, so their order matters and they cannot be kept by
    // key. An empty map is valid and means one hole, but then no data may be stored. In the "past
    // the end" case the chunk at 100 lies beyond size 50. Minor 5 under major 0 is still read as a
    // map, with the spaces around it ignored.
    std::vector<Case> cases = {
        {"0.0", {{"GNU.sparse.size", "200"}, {"GNU.sparse.numblocks", "2"}, {"GNU.sparse.offset", "0"},
                 {"GNU.sparse.numbytes", "10"}, {"GNU.sparse.offset", "100"}, {"GNU.sparse.numbytes", "5"}},
         stored, expect},
        {"0.1", {{"GNU.sparse.size", "200"}, {"GNU.sparse.map", "0,10,100,5"}}, stored, expect},
        {"0.1 odd", {{"GNU.sparse.size", "200"}, {"GNU.sparse.map", "0,10,100"}}, stored, "corrupt archive: bad sparse map"},
        {"0.1 comma", {{"GNU.sparse.size", "200"}, {"GNU.sparse.map", "0,10,100,5,"}}, stored,
         "corrupt archive: bad sparse map"},
        {"1.0", {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "200"},
                 {"GNU.sparse.name", "real/name"}}, block10, expect},
        {"empty map", {{"GNU.sparse.size", "1000"}, {"GNU.sparse.map", ""}}, "", std::string(1000, '\0')},
        {"empty map with data", {{"GNU.sparse.size", "1000"}, {"GNU.sparse.map", ""}}, "x",
         "corrupt archive: sparse map does not match the data"},
        {"out of order", {{"GNU.sparse.size", "200"}, {"GNU.sparse.map", "100,5,0,10"}}, stored,
         "corrupt archive: bad sparse map"},
        {"past the end", {{"GNU.sparse.size", "50"}, {"GNU.sparse.map", "0,10,100,5"}}, stored,
         "corrupt archive: bad sparse map"},
        {"no size", {{"GNU.sparse.numblocks", "1"}}, stored, "corrupt archive: sparse file without a size"},
        {"1.0 cut", {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "200"}}, "2\n0\n",
         "corrupt archive: sparse map is cut short"},
        {"minor 5", {{"GNU.sparse.major", "0"}, {"GNU.sparse.minor", "5"}, {"GNU.sparse.size", "200"},
                     {"GNU.sparse.map", " 0,10,100,5 "}}, stored, expect},
    };
    for (auto& c : cases) {
        TarBuilder b;
        b.pax(c.records).file("GNUSparseFile.0/name", c.data).end();
        Walked w = walk(b.bytes);
        if (c.result.starts_with("corrupt")) {
            ASSERT_TRUE(w.error) << c.what;
            EXPECT_EQ(w.error->text(), c.result) << c.what;
        } else {
            ASSERT_FALSE(w.error) << c.what << ": " << error_text(w);
            EXPECT_EQ(w.data[0], c.result) << c.what;
            EXPECT_EQ(w.entries[0].size, c.result.size()) << c.what;
        }
    }
}

// Old GNU sparse members whose chunks start and end anywhere (Go's
// sparse-formats.tar is made so): the map of the header and of an
// extension block, the data back to back, a hole at the end; bsdtar
// reads the same bytes.
TEST(TarSparse, OldGnuMapsNeedNoBlockAlignment) {
    std::vector<std::pair<uint64_t, uint64_t>> chunks = {{1, 3}, {10, 5}, {17, 1}, {600, 7}};
    // Six more chunks of 2 bytes at 1001, 1004 and so on up to 1016, with one byte of hole between
    // them. The last ends at 1018, so the 82 bytes to 1100 are the hole at the end.
    for (uint64_t i = 0; i < 6; ++i) chunks.emplace_back(1001 + 3 * i, 2);
    const uint64_t real = 1100;
    std::string expect(real, '\0'), stored;
    char next = 'a';
    for (auto [off, len] : chunks)
        for (uint64_t k = 0; k < len; ++k) {
            expect[off + k] = next;
            stored += next;
            // 28 bytes are stored in all (3 + 5 + 1 + 7 + 12), so the letters wrap once, and a
            // chunk taken from the wrong place shows as other letters.
            next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        }
    auto octal = [](uint64_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(v));
        return std::string(buf);
    };
    TarBuilder b;
    // size counts the stored data alone, not the extension block. ustar = false is needed: type
    // 'S' in a ustar header is an error.
    auto h = b.header({.name = "sparse", .type = 'S', .size = stored.size(), .ustar = false});
    // The header has room for four chunks, each a 12-byte offset and a 12-byte length, from 386 up
    // to the extension flag at 482. The remaining six go into the extension block.
    for (size_t i = 0; i < 4; ++i) {
        TarBuilder::put(h.data(), 386 + i * 24, 12, octal(chunks[i].first));
        TarBuilder::put(h.data(), 398 + i * 24, 12, octal(chunks[i].second));
    }
    h[482] = 1;  // an extension block follows
    TarBuilder::put(h.data(), 483, 12, octal(real));
    // The fields written since header() changed the sum, so it is made again. By the format's rule
    // the checksum field counts as eight spaces; six digits and a zero byte are then copied in,
    // and the eighth byte stays a space.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t c : h) sum += c;
    char ck[8];
    std::snprintf(ck, sizeof ck, "%06o", sum);
    std::memcpy(h.data() + 148, ck, 7);
    std::vector<uint8_t> ext(512, 0);
    for (size_t i = 4; i < chunks.size(); ++i) {
        TarBuilder::put(ext.data(), (i - 4) * 24, 12, octal(chunks[i].first));
        TarBuilder::put(ext.data(), (i - 4) * 24 + 12, 12, octal(chunks[i].second));
    }
    b.bytes.insert(b.bytes.end(), h.begin(), h.end());
    b.bytes.insert(b.bytes.end(), ext.begin(), ext.end());
    b.raw(stored);
    // Pads the 28 bytes to a full block, where the next header has to start; finding after there
    // shows that the sparse member's end was worked out rightly.
    b.pad();
    b.file("after", "tail").end();

    Walked w = walk(b.bytes);
    ASSERT_FALSE(w.error) << error_text(w);
    ASSERT_EQ(w.data.size(), 2u);
    EXPECT_EQ(w.entries[0].size, real);
    EXPECT_EQ(w.data[0], expect);
    EXPECT_EQ(w.data[1], "tail");

    if (!test::have_tool("bsdtar")) return;
    test::TempDir dir;
    test::write_file(dir / "s.tar", b.bytes);
    auto r = test::run("cd " + test::sh_quote(dir.path().string()) + " && bsdtar -xf s.tar sparse");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::read_text(dir / "sparse"), expect);
}

TEST(TarSparse, ScanDecisions) {
    auto scan = [](std::vector<std::pair<std::string, std::string>> recs) {
        std::string data;
        for (auto& [k, v] : recs) data += TarBuilder::pax_record(k, v);
        return tar::sparse::scan(tar::PaxRecords(data));
    };
    // Version 1 without a minor record is unsupported, although the message shows the missing
    // minor as 0. With a minor of 0 it is read, as in the 1.0 case above.
    auto r = scan({{"GNU.sparse.major", "1"}, {"GNU.sparse.size", "5"}});
    ASSERT_TRUE(std::holds_alternative<tar::SparseUnsupported>(r.info));
    EXPECT_EQ(std::get<tar::SparseUnsupported>(r.info).message, "sparse format 1.0");
    r = scan({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "3"}, {"GNU.sparse.size", "5"}});
    EXPECT_EQ(std::get<tar::SparseUnsupported>(r.info).message, "sparse format 2.3");
    r = scan({{"other", "1"}});
    EXPECT_TRUE(std::holds_alternative<tar::SparseNone>(r.info));
    r = scan({{"GNU.sparse.name", "n\xE9"}, {"GNU.sparse.size", "7"}});
    EXPECT_EQ(r.name, "n\xC3\xA9");  // Latin-1 bytes read as Windows-1252
    EXPECT_EQ(r.size, 7u);
    // A number that does not parse gives an invalid map, which is kept apart from an unsupported
    // version: extraction skips a member of the unsupported kind but fails on an invalid one.
    r = scan({{"GNU.sparse.offset", "x"}, {"GNU.sparse.size", "7"}});
    EXPECT_EQ(std::get<tar::SparseInvalid>(r.info).message, "bad sparse map");

    EXPECT_EQ(tar::sparse::parse_number(" +42\t"), 42u);
    EXPECT_FALSE(tar::sparse::parse_number("+"));
    EXPECT_FALSE(tar::sparse::parse_number(""));
    // One above UINT64_MAX: overflow gives no value and does not wrap to 0.
    EXPECT_FALSE(tar::sparse::parse_number("18446744073709551616"));
    EXPECT_EQ(tar::sparse::parse_number("18446744073709551615"), UINT64_MAX);
}

// An unsupported member is warned about in extraction; reading it fails
// with the unsupported kind.
TEST(TarSparse, UnsupportedReadsFail) {
    io::MemorySource empty({});
    tar::SparseReader r(tar::SparseUnsupported{"sparse format 2.0"}, empty, 10, 0);
    uint8_t buf[4];
    auto n = r.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), IoKind::Unsupported);
    EXPECT_EQ(n.error().text(), "sparse format 2.0");
}

// Damaged bytes anywhere end in an error or a short read, never a crash
// or a hang.
TEST(TarHeader, RandomDamageIsHandled) {
    TarBuilder b;
    b.long_entry('L', std::string(200, 'L')).file("x", "data");
    b.pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "2000"}});
    std::string map = "1\n0\n3\n";
    b.file("sp", map + std::string(512 - map.size(), '\0') + "abc");
    b.pax({{"GNU.sparse.size", "300"}, {"GNU.sparse.map", "0,2,100,2"}}).file("sp2", "abcd");
    b.member({.name = "dir/", .type = '5'}, "").end();
    std::vector<std::vector<uint8_t>> bases = {b.bytes};
    if (test::have_tool("tar")) {
        // Old GNU sparse members with extension headers, from GNU tar.
        test::TempDir d;
        std::string cmd = "cd " + test::sh_quote(d.path().string()) + " && truncate -s 256K s";
        for (int i = 0; i < 10; ++i)
            cmd += " && printf x | dd of=s bs=1 seek=" + std::to_string(i * 25000) + " conv=notrunc status=none";
        cmd += " && tar --format=oldgnu --sparse -cf s.tar s";
        ASSERT_EQ(test::run(cmd).status, 0);
        bases.push_back(test::read_file(d / "s.tar"));
        Walked w = walk(bases.back());
        ASSERT_FALSE(w.error) << error_text(w);
        ASSERT_EQ(w.data.size(), 1u);
        EXPECT_EQ(w.data[0].size(), 256u << 10);
        EXPECT_EQ(w.data[0][75000], 'x');
        EXPECT_EQ(std::count(w.data[0].begin(), w.data[0].end(), 'x'), 10);
    }
    // A fixed seed repeats the same damage in every run, so a failing round can be run again.
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes = bases[round % bases.size()];
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
        if (round % 5 == 0) bytes.resize(rng() % bytes.size());
        Walked w = walk(bytes);
        EXPECT_LE(w.entries.size(), 6u);
    }
}

TEST(TarInput, StreamSeeksOnlyForwards) {
    tar::HeaderBudget budget = tar::kBudgetUnlimited;
    tar::TarStreamReader s(std::make_unique<io::MemorySource>(std::vector<uint8_t>(1000, 7)), &budget);
    uint8_t b[10];
    ASSERT_EQ(*s.read(b), 10u);
    // Ten bytes are read, so 10 is the present position: staying is allowed, one byte back is not.
    EXPECT_EQ(*s.seek(tar::Whence::Start, 10), 10u);
    auto back = s.seek(tar::Whence::Start, 9);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().text(), "cannot seek back in a stream");
    EXPECT_FALSE(s.seek(tar::Whence::End, 0));
    EXPECT_EQ(*s.seek(tar::Whence::Current, 500), 510u);
    // Only 1000 bytes exist. The stream fails on a place past the end, where the file reader below
    // accepts one.
    auto past = s.seek(tar::Whence::Start, 2000);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), IoKind::UnexpectedEof);
}

TEST(TarInput, FileWindowGrowsAndSeeksPastTheEnd) {
    test::TempDir dir;
    auto path = dir / "a.tar";
    test::write_file(path, test::random_bytes(300000));
    auto source = ArchiveFile::open(path);
    ASSERT_TRUE(source);
    tar::HeaderBudget budget = tar::kBudgetUnlimited;
    tar::TarFileReader f(*source, &budget);
    std::vector<size_t> fills;
    uint8_t b[512];
    for (int i = 0; i < 300; ++i) {
        size_t before = f.window_fill_size();
        ASSERT_TRUE(f.read(b));
        // Records a size only when it changes. The 300 reads cover 153600 bytes and the five sizes
        // expected add up to 126976, so the window is filled again after the fifth, still with
        // 65536, its limit.
        if (f.window_fill_size() != before || i == 0) fills.push_back(f.window_fill_size());
    }
    EXPECT_EQ(fills, (std::vector<size_t>{4096, 8192, 16384, 32768, 65536}));
    // The file has 300000 bytes. Going past its end is allowed and the read there gives 0; 500000
    // back from 400000 would be -100000, which fails.
    EXPECT_EQ(*f.seek(tar::Whence::Start, 400000), 400000u);
    EXPECT_EQ(*f.read(b), 0u);
    auto neg = f.seek(tar::Whence::Current, -500000);
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error().text(), "seek before the start");
    // The budget: a limited read that meets the end marks the cell.
    budget = 100;
    // The reader writes the mark through the pointer it was given, so the budget's owner sees it
    // here.
    EXPECT_EQ(*f.read(b), 0u);
    EXPECT_EQ(budget, tar::kBudgetEnded);
}

}  // namespace
}  // namespace ombix
