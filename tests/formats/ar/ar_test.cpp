// The ar reader: archives made by GNU ar (with a symbol table and long
// names) and bsdtar in both ar dialects extract to what the peers extract;
// hand-built containers cover every header and name rule.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/formats/ar/ar.hpp"
#include "formats/ar/ar_builder.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::q;
using test::run;
using test::sh_quote;
using test::TempDir;

// Each archive is unpacked twice, by the tool that made it into ref- and by the engine into out-,
// and the two trees must match. The listing is checked against ar t as well, so the order of
// members counts too.
TEST(ArReader, ToolMadeArchivesMatchPeers) {
    OMBIX_REQUIRE_TOOL("ar");
    TempDir dir;
    fs::path src = dir / "src";
    // Three bytes of data, so a fill byte follows this member; the next name is longer than the
    // 16-byte name field and needs the long-name form.
    test::write_file(src / "short.txt", std::string("odd"));
    test::write_file(src / "a_rather_long_member_name.txt", std::string("long name\n"));
    test::write_file(src / "big.bin", test::random_bytes(300 * 1024, 3));
    test::write_file(src / "exact.bin", test::random_bytes(256 * 1024, 4));
    std::string files = "short.txt a_rather_long_member_name.txt big.bin exact.bin";
    // The order matters: the first touch dates every file, and the second then gives short.txt a
    // date of its own, so a reader that mixed up the members' times would show in the comparison.
    sh("cd " + q(src) + " && chmod 640 short.txt && touch -d @1600000000 * && touch -d @1500000000 short.txt");
    // Stays empty without a compiler; the archive is then made from the plain files alone, with no
    // object file to supply symbols.
    std::string objects;
    if (test::have_tool("cc")) {
        sh("cd " + q(src) + " && echo 'int f(void){return 1;}' | cc -c -x c - -o f.o && touch -d @1600000000 f.o");
        objects = " f.o";
    }
    // make runs inside src and leaves the archive there under name; extract runs inside the
    // reference folder with the archive's path added at its end.
    struct Case {
        std::string name, make, extract;
    };
    // U stores the real times and modes, where some builds of ar default to zeroed ones; o on
    // extraction restores the stored dates.
    std::vector<Case> cases = {{"gnu.a", "ar rcsU gnu.a " + files + objects, "ar xo"}};
    if (test::have_tool("bsdtar")) {
        cases.push_back({"bsdtar.ar", "bsdtar --format ar -cf bsdtar.ar " + files, "bsdtar -xf"});
        cases.push_back({"bsd.ar", "bsdtar --format arbsd -cf bsd.ar " + files, "bsdtar -xf"});
    }
    for (const auto& c : cases) {
        sh("cd " + q(src) + " && " + c.make + " && mv " + c.name + " ..");
        fs::path archive = dir / c.name, ref = dir / ("ref-" + c.name), out = dir / ("out-" + c.name);
        fs::create_directories(ref);
        sh("cd " + q(ref) + " && umask 022 && " + c.extract + " " + q(archive));
        auto listed = test::list_archive(archive);
        ASSERT_TRUE(listed) << c.name << ": " << listed.error().text();
        // ar t prints one name per line, so each path gets a line feed and the two texts can be
        // compared whole.
        std::string names;
        for (const auto& e : *listed) names += e.path + "\n";
        EXPECT_EQ(names, run("ar t " + q(archive)).output) << c.name;
        EXPECT_TRUE(test::test_archive(archive)) << c.name;
        auto r = test::extract_archive(archive, out);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        test::expect_same_tree(test::snapshot(ref), test::snapshot(out), c.name);
    }
}

TEST(ArReader, FixturesExtractAsGnuAr) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "ar");
    OMBIX_REQUIRE_TOOL("ar");
    TempDir dir;
    for (const char* name : {"commons-compress-longfile_bsd.ar", "commons-compress-longfile_gnu.ar"}) {
        fs::path archive = test::fixtures_dir() / "ar" / name, ref = dir / ("ref-" + std::string(name)),
                 out = dir / ("out-" + std::string(name));
        fs::create_directories(ref);
        // ar x keeps the stored modes whole; extraction applies the umask.
        sh("cd " + q(ref) + " && ar xo " + q(archive) + " && chmod go-w *");
        auto r = test::extract_archive(archive, out);
        ASSERT_TRUE(r) << name << ": " << r.error().text();
        test::expect_same_tree(test::snapshot(ref), test::snapshot(out), name);
    }
}

// ---- hand-built containers ----------------------------------------------

using test::ar_header;
using test::ar_member;

// The four vectors run in parallel: index i in each of them belongs to the same member.
struct Walked {
    std::vector<std::string> names;
    std::vector<std::string> data;
    std::vector<std::optional<uint32_t>> modes;
    std::vector<EntryTime> times;
};

// Puts the 8-byte magic in front of body, so the first header is at offset 8. The first error from
// opening, stepping or reading ends the walk and is returned in place of the members gathered so
// far.
Result<Walked> walk(const std::string& body) {
    TempDir dir;
    test::write_file(dir / "a.ar", "!<arch>\n" + body);
    OMBIX_ASSIGN(ArchiveSourcePtr src, ArchiveFile::open(dir / "a.ar"));
    OMBIX_ASSIGN(ArArchive archive, ArArchive::open(src));
    Walked w;
    for (;;) {
        OMBIX_ASSIGN(std::optional<ArMember> m, archive.next_member());
        if (!m) return w;
        OMBIX_ASSIGN(auto bytes, ar::read_bytes_at(*src, m->offset, m->size));
        w.names.push_back(m->name);
        w.data.emplace_back(bytes.begin(), bytes.end());
        w.modes.push_back(m->mode);
        w.times.push_back(m->time());
    }
}

// Gives success a text too, so that tables of cases can hold accepted and refused input in one
// column.
std::string error_text(const Result<Walked>& r) { return r ? "ok" : r.error().text(); }

TEST(ArMembers, NameRulesAndSymbolTables) {
    using namespace std::string_literals;
    // None of these five may come out as a member. The last has an inline name of 12 bytes, 9
    // letters and 3 NULs, and then one byte of data; the s suffix is needed to keep the NULs in
    // the string.
    const std::string symbols = ar_member("/", "syms") + ar_member("/SYM64/", "s64") + ar_member("__.SYMDEF", "bsd") +
                                ar_member("__.SYMDEF SORTED", "bsd2") + ar_member("#1/12", "__.SYMDEF\0\0\0x"s);
    // Only one closing slash is dropped, so two// becomes two/. For #1/20 the size field says 24:
    // 20 bytes of name, then the 4 bytes that are the data.
    auto w = walk(symbols + ar_member("kept.o/", "k") + ar_member("two//", "2") + ar_member("#1/20", std::string(20, 'n') + "data"));
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(w->names, (std::vector<std::string>{"kept.o", "two/", std::string(20, 'n')}));
    EXPECT_EQ(w->data[0], "k");  // odd size: the fill byte is passed over
    EXPECT_EQ(w->data[2], "data");

    // A 10-byte table of two lines; /10 is its end, /11 past it.
    const std::string table = ar_member("//", "a.o/\nb.o/\n");
    // The number is a byte offset into the table: a.o/ and its line feed take 5 bytes, so /5
    // starts at b.o. An offset equal to the table's size is still accepted and gives an empty
    // name.
    auto gnu = walk(table + ar_member("/0", "A") + ar_member("/5", "B") + ar_member("/10", "C"));
    ASSERT_TRUE(gnu) << gnu.error().text();
    EXPECT_EQ(gnu->names, (std::vector<std::string>{"a.o", "b.o", ""}));
    EXPECT_EQ(error_text(walk(table + ar_member("/11", "D"))), "corrupt archive: member name outside the name table");
    EXPECT_EQ(error_text(walk(table + ar_member("/1x", "D"))), "corrupt archive: bad member name");

    // The member's size is 100 and the name takes 20 of it, which leaves 80 of data. A name length
    // of 200 in a member of 100 bytes is refused.
    auto bsd = walk(ar_member("#1/20", std::string(20, 'x') + std::string(80, 'd')));
    ASSERT_TRUE(bsd);
    EXPECT_EQ(bsd->data[0].size(), 80u);
    EXPECT_EQ(error_text(walk(ar_member("#1/200", std::string(100, 'd')))), "corrupt archive: bad member name length");
    EXPECT_EQ(error_text(walk(ar_member("#1/x", "d"))), "corrupt archive: bad member name");
}

TEST(ArMembers, FieldsAndRefusals) {
    // The headers are built by hand, so the line feed after each one-byte body is the fill byte. A
    // time of zero, below zero or blank reads as no time; modes are octal, so 9 yields no mode,
    // yet the member is still returned.
    auto fields = walk(ar_header("t0", "1", "0") + "a\n" + ar_header("tneg", "1", "-5") + "b\n" +
                       ar_header("tnone", "1", "") + "c\n" + ar_header("m644", "1", "5", "644") + "d\n" +
                       ar_header("m9", "1", "5", "9") + "e\n");
    ASSERT_TRUE(fields) << fields.error().text();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fields->times[i].is_none()) << i;
    EXPECT_EQ(fields->times[3], EntryTime::utc(5));
    EXPECT_EQ(fields->modes[3], std::optional<uint32_t>(0644));
    EXPECT_FALSE(fields->modes[4]);

    struct Case {
        std::string what, body, want;
    };
    // The bad terminator case cuts the header to 58 bytes and puts xx where the closing two bytes
    // belong. In the last case the error shows the name as stored, with its slash.
    std::vector<Case> cases = {
        {"magic only", "", "ok"},
        {"line feeds after the last member", ar_member("a", "1") + "\n\n", "ok"},
        {"partial header", ar_member("a", "1") + "!<a", "corrupt archive: member header is cut short"},
        {"bad terminator", ar_header("a", "1").substr(0, 58) + "xx1", "corrupt archive: bad member header at offset 8"},
        {"negative size", ar_header("a", "-1") + "x", "corrupt archive: bad member size"},
        {"size past the end", ar_header("name.o/", "100") + "short", "corrupt archive: name.o/: data is cut short"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(walk(c.body)), c.want) << c.what;

    // Six bytes cannot hold the magic. The source itself still opens; it is the ar layer that
    // refuses it, as unsupported and not as corrupt.
    TempDir dir;
    test::write_file(dir / "x.a", std::string("!<arch"));
    auto src = ArchiveFile::open(dir / "x.a");
    ASSERT_TRUE(src);
    auto opened = ArArchive::open(*src);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "unsupported: not an ar archive");
}

TEST(ArReader, SelectionReadsOnlyWhatItNeeds) {
    TempDir dir;
    // Member 3 is cut short: a selection that stops before it never reads it.
    test::write_file(dir / "a.ar", "!<arch>\n" + ar_member("zero", "0") + ar_member("one", "1") + ar_member("two", "22") +
                                       ar_header("three", "50") + "short");
    // Indexes count from zero, so 2 is the member named two; the single item in the output shows
    // that the members passed on the way were not written.
    auto r = test::extract_archive(dir / "a.ar", dir / "out", std::vector<uint32_t>{2});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(test::snapshot(dir / "out").size(), 1u);
    EXPECT_EQ(test::read_text(dir / "out/two"), "22");
    EXPECT_TRUE(test::test_archive(dir / "a.ar", std::vector<uint32_t>{0, 2}));
    // With no selection the walk reaches the cut member and fails; the message names the last
    // member before it, two, ahead of the one at fault.
    auto all = test::test_archive(dir / "a.ar");
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), "corrupt archive: after two: three: data is cut short");
}

}  // namespace
}  // namespace ombix
