// Damaged and hostile 7z archives: hand-built headers that declare absurd
// counts and sizes end with Corrupt at once, and a seeded sample of
// mutations of small real archives goes through listing, testing and
// extraction, which must end in success or an engine error, never a crash
// or a hang, and never write outside the destination. (The long run of the
// same harness is bench/7z-mutate.sh.)
#include <gtest/gtest.h>
#include <random>

#include "engine/formats/sevenzip/sevenzip.hpp"
#include "engine/formats/sevenzip/sevenzip_archive.hpp"
#include "formats/sevenzip/sevenzip_test_util.hpp"

namespace ombix {
namespace {

using namespace sztest;
using test::TempDir;
using Bytes = std::vector<uint8_t>;
using K = EngineError::Kind;

// A header with one Copy block of `unpack` bytes over `pack` packed bytes
// and `files` files, the first of them with data.
Bytes copy_header(uint64_t pack, uint64_t unpack, uint64_t files) {
    Bytes h = {0x01, 0x04, 0x06};
    put_number(h, 0);
    put_number(h, 1);
    h.push_back(0x09);
    put_number(h, pack);
    h.push_back(0x00);
    h.insert(h.end(), {0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C});
    put_number(h, unpack);
    h.push_back(0x00);
    h.push_back(0x00);
    h.push_back(0x05);
    put_number(h, files);
    h.push_back(0x00);
    h.push_back(0x00);
    return h;
}

Status list_bytes(const TempDir& dir, const Bytes& bytes) {
    test::write_file(dir / "h.7z", bytes);
    OMBIX_TRY(list(dir / "h.7z"));
    return test_archive(dir / "h.7z");
}

TEST(SevenZipHostile, AbsurdDeclarationsEndCorruptAtOnce) {
    TempDir dir;
    const Bytes data(16, 'x');
    ASSERT_TRUE(list_bytes(dir, archive_of(data, copy_header(16, 16, 1))));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes no_end = copy_header(16, 16, 1);
    no_end.pop_back();
    const Case cases[] = {
        {"a billion files", archive_of(data, copy_header(16, 16, 1000000000))},
        {"a 2^60-byte block", archive_of(data, copy_header(16, uint64_t{1} << 60, 1))},
        {"packed data past the end", archive_of(data, copy_header(uint64_t{1} << 40, 16, 1))},
        {"block bigger than its Copy input", archive_of(data, copy_header(16, 17, 1))},
        {"header without its end", archive_of(data, no_end)},
    };
    for (const Case& c : cases) {
        auto r = list_bytes(dir, c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), K::Corrupt) << c.what << ": " << r.error().text();
    }
    // A header that points past the end of the file.
    Bytes b = archive_of(data, copy_header(16, 16, 1));
    b.resize(b.size() - 3);
    auto r = list_bytes(dir, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Corrupt);
    // Not a 7z archive at all / a damaged start header.
    test::write_file(dir / "n.7z", std::string("7z\xBC\xAF\x27\x1C\x00\x04garbage-garbage-garbage-garbage"));
    EXPECT_EQ(list(dir / "n.7z").error().kind(), K::Corrupt);
}

// Damage to the header CRC reads as its own description without a
// password, and stays Corrupt with one: nothing there went through AES.
TEST(SevenZipHostile, DamagedHeaderDescribesItself) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(test::run("cd " + test::sh_quote(dir.path().string()) + " && 7zz a -bd a.7z tree").status, 0);
    Bytes b = test::read_file(dir / "a.7z");
    b[b.size() - 5] ^= 0xFF;
    test::write_file(dir / "a.7z", b);
    auto r = list(dir / "a.7z");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Corrupt);
    EXPECT_NE(r.error().text().find("NextHeaderCrcMismatch"), std::string::npos) << r.error().text();
    EXPECT_EQ(list(dir / "a.7z", "pw").error().kind(), K::Corrupt);
}

// A tool-made archive with a plain header and one packed stream, that
// stream declared `pack` bytes long.
Bytes with_pack_size(const Bytes& a, uint64_t pack) {
    uint64_t at = 0;
    for (int i = 0; i < 8; ++i) at |= uint64_t{a[12 + i]} << (8 * i);
    const Bytes data(a.begin() + 32, a.begin() + 32 + static_cast<std::ptrdiff_t>(at));
    const Bytes header(a.begin() + 32 + static_cast<std::ptrdiff_t>(at), a.end());
    // Header, MainStreamsInfo, PackInfo, position 0, one stream, Size.
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 6), Bytes({0x01, 0x04, 0x06, 0x00, 0x01, 0x09}));
    size_t len = 1;
    for (uint8_t first = header[6]; len < 9 && (first & 0x80); first <<= 1) ++len;
    Bytes h(header.begin(), header.begin() + 6);
    put_number(h, pack);
    h.insert(h.end(), header.begin() + 6 + static_cast<std::ptrdiff_t>(len), header.end());
    return archive_of(data, h);
}

// A block whose packed data ends early: testing tells it in the decoder's
// words, and under a key the password is blamed.
TEST(SevenZipHostile, CutShortBlocksKeepTheirWords) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    Bytes content = test::random_bytes(20000, 7);
    const Bytes text = test::text_bytes(30000, 8);
    content.insert(content.end(), text.begin(), text.end());
    test::write_file(dir / "a.bin", content);
    struct Case { const char* switches; const char* password; const char* tested; const char* extracted; };
    const Case cases[] = {
        {"-m0=LZMA2", nullptr, "corrupt archive: a.bin: compressed data is cut short",
         "corrupt archive: unexpected end of data"},
        {"-m0=Deflate", nullptr, "corrupt archive: a.bin: deflate data is truncated",
         "corrupt archive: unexpected end of data"},
        {"-m0=PPMd", nullptr, "corrupt archive: a.bin: compressed data ends early",
         "corrupt archive: compressed data ends early"},
        {"-m0=Copy", nullptr, "corrupt archive: a.bin: decoded data shorter than declared size",
         "corrupt archive: unexpected end of data"},
        {"-m0=LZMA2 -ppw", "pw", "wrong password", "wrong password"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        const std::string name = "x" + std::to_string(i) + ".7z";
        auto made = test::run("cd " + test::sh_quote(dir.path().string()) + " && 7zz a -bd -mhc=off " + c.switches +
                              " " + name + " a.bin");
        ASSERT_EQ(made.status, 0) << made.output;
        const fs::path cut = dir / ("cut" + std::to_string(i) + ".7z");
        test::write_file(cut, with_pack_size(test::read_file(dir / name), 500));
        std::optional<std::string> password;
        if (c.password) password = c.password;
        auto tested = test_archive(cut, password);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().text(), c.tested);
        auto out = extract(cut, dir / ("out" + std::to_string(i++)), password);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), c.extracted);
    }
}

// How a failed read inside a block reads: damage (the password's fault
// under a key) in the failure's own words, a failure without a system
// cause included; a system failure stays an I/O error.
TEST(SevenZipHostile, BlockReadErrorsByKind) {
    struct Case { IoKind kind; bool damage; };
    const Case cases[] = {{IoKind::UnexpectedEof, true}, {IoKind::InvalidData, true}, {IoKind::InvalidInput, true},
                          {IoKind::Other, true},         {IoKind::Unsupported, false}, {IoKind::StorageFull, false}};
    for (const Case& c : cases) {
        for (bool encrypted : {false, true}) {
            SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << (encrypted ? ", encrypted" : ""));
            const EngineError e = sevenz::map_io_error(IoError(c.kind, "compressed data is cut short"), encrypted);
            if (!c.damage) {
                EXPECT_EQ(e.kind(), K::Io);
                EXPECT_EQ(e.text(), "compressed data is cut short");
            } else {
                EXPECT_EQ(e, encrypted ? EngineError::wrong_password()
                                       : EngineError::corrupt("compressed data is cut short"));
            }
        }
    }
}

// Nothing outside `root` but the destination itself.
void expect_only_destination(const fs::path& root) {
    for (const auto& e : fs::directory_iterator(root)) {
        std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "out" || n.ends_with(".7z") || n == "tree") << n;
    }
}

TEST(SevenZipHostile, MutatedArchivesFailCleanly) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_tree(dir / "tree");
    struct Seed {
        const char* switches;
        std::optional<std::string> password;
    };
    const Seed seeds[] = {{"-mx=1", {}},        {"-ms=off -m0=PPMd", {}}, {"-mf=BCJ2", {}},
                          {"-pP -mhe=on", "P"}, {"-m0=BZip2", {}},        {"-m0=Deflate64 -ms=off", {}}};
    std::mt19937 rng(20261214);
    int n = 0;
    for (const Seed& s : seeds) {
        fs::remove(dir / "seed.7z");
        auto made = test::run("cd " + test::sh_quote(dir.path().string()) + " && 7zz a -snl -bd " + s.switches +
                              " seed.7z tree/text.txt tree/sub tree/link tree/empty");
        ASSERT_EQ(made.status, 0) << made.output;
        const Bytes seed = test::read_file(dir / "seed.7z");
        for (int round = 0; round < 8; ++round, ++n) {
            Bytes m = seed;
            const int flips = 1 + static_cast<int>(rng() % 4);
            // Half of the mutations hit the header at the end, where the
            // structure is.
            for (int k = 0; k < flips; ++k) {
                size_t at = round % 2 ? m.size() - 1 - rng() % std::min<size_t>(m.size(), 200) : rng() % m.size();
                m[at] = static_cast<uint8_t>(rng());
            }
            if (round == 7) m.resize(m.size() - rng() % m.size());
            test::write_file(dir / "m.7z", m);
            (void)list(dir / "m.7z", s.password);
            (void)test_archive(dir / "m.7z", s.password);
            (void)extract(dir / "m.7z", dir / "out", s.password);
            expect_only_destination(dir.path());
            fs::remove_all(dir / "out");
        }
    }
    EXPECT_EQ(n, 48);
}

}  // namespace
}  // namespace ombix
