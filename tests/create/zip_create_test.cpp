// Creating ZIP archives: what unzip, 7-Zip, bsdtar and our reader read
// back with and without a password, with one and eight threads, split and
// not; entry order across batches and streamed files; ZIP64 local headers
// for large files; links, DOS times and vanished inputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "engine/archive/archive.hpp"
#include "engine/base/bytes.hpp"
#include "engine/create/create.hpp"
#include "engine/create/zip_writer.hpp"
#include "engine/extract/options.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::sh_quote;
using test::TempDir;
using test::CommandResult;

// Makes ZIP archives from trees on disk and checks them by unpacking them again, by listing them
// or by reading header bytes at known offsets. Most tests use create_zip, which fixes the format
// and leaves the rest of the job to run_job. Where files must change between listing and writing,
// a test takes the steps itself: gather_inputs, StagedFile::create, write_archive, commit, with
// one Progress and one CreateOutcome passed along, so that warnings from both phases end up in the
// same list.
Status create_zip(const fs::path& archive, std::vector<fs::path> inputs, CreateOptions o,
                  CreateOutcome* outcome = nullptr) {
    CancelFlag c;
    Progress p(c);
    CreateOutcome local;
    o.format = ArchiveFormat::Zip;
    return create::run_job(archive, inputs, o, p, outcome ? *outcome : local);
}

// The names of a ZIP's central directory in order, by unzip -Z1.
std::vector<std::string> zip_order(const fs::path& a) {
    auto r = run("unzip -Z1 " + sh_quote(a.string()));
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.output.size()) {
        // If the last line has no newline, nl is npos; substr then clips to the end of the text
        // and the next step ends the loop.
        size_t nl = r.output.find('\n', at);
        out.push_back(r.output.substr(at, nl - at));
        at = nl == std::string::npos ? r.output.size() : nl + 1;
    }
    return out;
}

// Five files, or six with big, three folders counting root itself, and one link: the counts
// checked after creation rest on this. The link's target does not exist, so it can only be stored
// as a link.
void make_tree(const fs::path& root, bool big) {
    test::write_file(root / "a.txt", test::text_bytes(1024, 1));
    test::write_file(root / "tiny", std::string("hi"));
    test::write_file(root / "empty", std::string());
    // Random bytes hardly compress, so this file alone needs more than three volumes of 64 KiB.
    test::write_file(root / "sub/rand.bin", test::random_bytes(200'000, 2));
    test::write_file(root / "sub/\xC3\xA9t\xC3\xA9.txt", std::string("unicode name\n"));
    if (big) test::write_file(root / "big.txt", test::text_bytes((17u << 20) + 12345, 3));
    fs::create_symlink("../x", root / "sub/link");
    fs::create_directory(root / "emptydir");
}

struct Case {
    uint64_t threads;
    bool password;
    bool split;
    bool big;  // a streamed file above 16 MiB
};

TEST(ZipCreate, ReadBackByUnzip7zBsdtarAndOurReader) {
    for (const char* tool : {"unzip", "7zz", "bsdtar"}) OMBIX_REQUIRE_TOOL(tool);
    TempDir d;
    const Case cases[] = {{1, false, false, false}, {8, false, false, false}, {8, true, false, true},
                          {1, true, true, false}, {8, false, true, false}};
    for (const Case& c : cases) {
        // The tree is rebuilt in each round, so big.txt from a round with a large file does not
        // linger in the next.
        fs::path src = d / "tree";
        fs::remove_all(src);
        make_tree(src, c.big);
        std::string what = "threads " + std::to_string(c.threads) + (c.password ? " password" : "") +
                           (c.split ? " split" : "");
        fs::path a = d / "out.zip";
        // Rounds share one archive name, so both a plain file and a numbered set from the round
        // before have to go.
        for (const auto& p : volume::existing_numbered(a)) fs::remove(p);
        CreateOptions o{.threads = c.threads};
        if (c.password) o.password = "s3cret pass";
        if (c.split) o.split_size = 64u << 10;
        CreateOutcome outcome;
        auto s = create_zip(a, {src}, o, &outcome);
        ASSERT_TRUE(s) << what << ": " << s.error().text();
        EXPECT_TRUE(outcome.warnings.empty()) << what;
        EXPECT_EQ(outcome.files, c.big ? 6u : 5u) << what;
        EXPECT_EQ(outcome.folders, 3u) << what;
        EXPECT_EQ(outcome.links, 1u) << what;
        // The outside tools are given a single file. For a split archive that is the volumes
        // joined in output order, which works because they are consecutive slices of one stream.
        fs::path whole = a;
        if (c.split) {
            ASSERT_GE(outcome.outputs.size(), 2u) << what;
            whole = d / "joined.zip";
            std::string cat = "cat";
            for (const auto& p : outcome.outputs) cat += " " + sh_quote(p.string());
            ASSERT_EQ(run(cat + " > " + sh_quote(whole.string())).status, 0);
        }
        std::string q = sh_quote(whole.string());
        // Info-ZIP unzip 6 has no WinZip AES.
        CommandResult r;
        if (!c.password) {
            r = run("unzip -t " + q);
            EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
        }
        r = run("7zz t" + std::string(c.password ? " -p" + sh_quote(*o.password) : "") + " " + q);
        EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
        fs::create_directories(d / "bsd");
        r = run("bsdtar" + std::string(c.password ? " --passphrase " + sh_quote(*o.password) : "") + " -xf " + q +
                " -C " + sh_quote((d / "bsd").string()));
        EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
        EXPECT_EQ(test::contents(d / "bsd/tree"), test::contents(src)) << what;
        fs::remove_all(d / "bsd");

        OpenOptions oo;
        oo.password = o.password;
        // Unlike the tools above, our reader is given the first volume and has to find the others
        // itself.
        auto reader = archive::open(c.split ? outcome.outputs[0] : a, oo);
        ASSERT_TRUE(reader) << what << ": " << reader.error().text();
        CancelFlag cf;
        Progress p(cf);
        ExtractOptions eo;
        auto x = (*reader)->extract(d / "ours", eo, p);
        ASSERT_TRUE(x) << what << ": " << x.error().text();
        EXPECT_EQ(test::contents(d / "ours/tree"), test::contents(src)) << what;
        fs::remove_all(d / "ours");
        // Removing a file that does not exist is no error here, so rounds without a split pass
        // through as well.
        fs::remove(d / "joined.zip");
    }
}

TEST(ZipCreate, EntriesKeepInputOrderAcrossBatchesAndStreamedFiles) {
    OMBIX_REQUIRE_TOOL("unzip");
    TempDir d;
    test::write_file(d / "in/a", test::text_bytes(1024, 1));
    // Over 16 MiB and placed between two small files, so b may be ready long before big is and
    // must still come after it.
    test::write_file(d / "in/big", test::text_bytes(20u << 20, 2));
    test::write_file(d / "in/b", test::text_bytes(1024, 3));
    // Starting at 10000 gives every name five digits, so byte order and number order are the same.
    for (int i = 0; i < 1030; ++i) test::write_file(d / "in/many" / std::to_string(10000 + i), std::to_string(i));
    ASSERT_TRUE(create_zip(d / "o.zip", {d / "in/a", d / "in/big", d / "in/b", d / "in/many"}, {.threads = 4}));
    auto order = zip_order(d / "o.zip");
    ASSERT_EQ(order.size(), 4u + 1030);
    EXPECT_EQ(order[0], "a");
    EXPECT_EQ(order[1], "big");
    EXPECT_EQ(order[2], "b");
    EXPECT_EQ(order[3], "many/");
    for (int i = 0; i < 1030; ++i) ASSERT_EQ(order[4 + i], "many/" + std::to_string(10000 + i));
    auto r = run("unzip -t " + sh_quote((d / "o.zip").string()));
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(ZipCreate, OnlyFilesAbove16MiBGetAZip64LocalHeader) {
    TempDir d;
    test::write_file(d / "exact", std::string(16u << 20, 'e'));
    test::write_file(d / "over", std::string((16u << 20) + 1, 'o'));
    // The header must depend on the file's size alone, so one thread and eight have to give the
    // same fields.
    for (uint64_t threads : {1u, 8u}) {
        fs::path a = d / ("t" + std::to_string(threads) + ".zip");
        ASSERT_TRUE(create_zip(a, {d / "exact", d / "over"}, {.threads = threads}));
        auto bytes = test::read_file(a);
        ASSERT_EQ(le32(bytes.data()), 0x04034B50u);
        EXPECT_EQ(le16(bytes.data() + 28), 0u) << "exact: no extra field";
        // The second local header follows 30 fixed bytes, the 5 letters of "exact" and the
        // compressed data, whose size stands at offset 18. This works only because the first entry
        // has no extra field, as just checked.
        size_t second = 30 + 5 + le32(bytes.data() + 18);
        ASSERT_EQ(le32(bytes.data() + second), 0x04034B50u);
        // 45 is the version needed for ZIP64. The 32-bit size is filled with ones to point to the
        // extra field, whose 20 bytes are a 4-byte head and two 8-byte sizes.
        EXPECT_EQ(le16(bytes.data() + second + 4), 45u);
        EXPECT_EQ(le32(bytes.data() + second + 18), 0xFFFFFFFFu);
        EXPECT_EQ(le16(bytes.data() + second + 28), 20u);
        auto r = run("unzip -t " + sh_quote(a.string()));
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

// Files that change between gathering and writing, on the parallel path
// where large files are read in blocks by several workers: each entry
// holds what reading found, with its CRC, and a file gone is a warning.
TEST(ZipCreate, ParallelEntriesHoldWhatReadingFound) {
    OMBIX_REQUIRE_TOOL("unzip");
    TempDir d;
    const auto big = test::text_bytes((30u << 20) + 777, 4);
    const auto small = test::text_bytes(5000, 5);
    const size_t large = (18u << 20) + 777;
    // One file's size at two moments. now is signed so that -1 can stand for deletion, while 0
    // means the file is still there but empty.
    struct Change {
        const char* name;
        size_t listed;  // size when gathered
        long now;       // size when written; -1: deleted
    };
    const Change changes[] = {
        {"shrunk-large", large, (9 << 20) + 5},  // ends inside a block
        {"emptied-large", large, 0},
        {"grown-large", (17u << 20) + 1, static_cast<long>(large)},  // within its last block
        {"far-grown-large", (17u << 20) + 1, static_cast<long>(big.size())},  // read on past it
        {"gone-large", large, -1},
        {"shrunk-small", small.size(), 100},
        {"grown-small", 100, static_cast<long>(small.size())},
        {"gone-small", small.size(), -1},
        {"same-large", large, static_cast<long>(large)},
    };
    for (const Change& c : changes) {
        const auto& src = c.listed > small.size() ? big : small;
        // Contents are prefixes of one text, so a file that grows keeps its earlier bytes and only
        // gains new ones.
        test::write_file(d / "in" / c.name, std::vector<uint8_t>(src.begin(), src.begin() + static_cast<long>(c.listed)));
    }
    CancelFlag cancel;
    Progress p(cancel);
    CreateOutcome outcome;
    // The listing is taken at the first set of sizes; the loop below then changes the files, and
    // the writer works from items that no longer match.
    auto items = create::gather_inputs({d / "in"}, {}, false, p, outcome);
    ASSERT_TRUE(items);
    std::map<std::string, std::vector<uint8_t>> expect;
    for (const Change& c : changes) {
        if (c.now < 0) {
            fs::remove(d / "in" / c.name);
            continue;
        }
        // Picks the same source as when the file was first written: grown-small goes from 100 to
        // 5000 bytes of small, shrunk-large stays a prefix of big.
        const auto& src = c.listed > small.size() || static_cast<size_t>(c.now) > small.size() ? big : small;
        expect[c.name].assign(src.begin(), src.begin() + c.now);
        test::write_file(d / "in" / c.name, expect[c.name]);
    }
    auto staged = StagedFile::create(d / "o.zip", false);
    ASSERT_TRUE(staged);
    // Six threads lead to the parallel path. The outcome is the one gathering used, and it had no
    // warnings so far.
    ASSERT_TRUE(create::write_archive(staged->second, *items, {.threads = 6, .format = ArchiveFormat::Zip}, p,
                                      outcome));
    ASSERT_TRUE(staged->first.commit());
    ASSERT_EQ(outcome.warnings.size(), 2u);
    // Warnings come in item order, gone-large first, whichever worker noticed a missing file
    // first.
    EXPECT_EQ(outcome.warnings[0], (d / "in/gone-large").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(outcome.warnings[1], (d / "in/gone-small").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(outcome.files, expect.size());
    auto t = run("unzip -t " + sh_quote((d / "o.zip").string()));
    EXPECT_EQ(t.status, 0) << t.output;
    fs::create_directories(d / "out");
    auto x = run("cd " + sh_quote((d / "out").string()) + " && unzip -q ../o.zip");
    ASSERT_EQ(x.status, 0) << x.output;
    for (const auto& [name, bytes] : expect) EXPECT_EQ(test::read_file(d / "out/in" / name), bytes) << name;
    // The order is that of the walk, by bytes, and not that of the table above. The two deleted
    // files leave no entry at all.
    EXPECT_EQ(zip_order(d / "o.zip"), (std::vector<std::string>{"in/", "in/emptied-large", "in/far-grown-large",
                                                                "in/grown-large",
                                                                "in/grown-small", "in/same-large", "in/shrunk-large",
                                                                "in/shrunk-small"}));
}

TEST(ZipCreate, LinksTimesAndVanishedInputs) {
    OMBIX_REQUIRE_TOOL("unzip");
    TempDir d;
    fs::create_directories(d / "in");
    fs::create_symlink("../x", d / "in/l");
    test::write_file(d / "in/gone", std::string("x"));
    test::write_file(d / "in/old", std::string("o"));
    // -100000 seconds falls in December 1969, earlier than a DOS date can express.
    struct timespec t[2] = {{0, UTIME_OMIT}, {-100000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "in/old").c_str(), t, 0), 0);
    CancelFlag c;
    Progress p(c);
    CreateOutcome outcome;
    auto items = create::gather_inputs({d / "in"}, {}, false, p, outcome);
    ASSERT_TRUE(items);
    fs::remove(d / "in/gone");
    auto staged = StagedFile::create(d / "o.zip", false);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(create::write_archive(staged->second, *items, {.threads = 1, .format = ArchiveFormat::Zip}, p,
                                      outcome));
    ASSERT_TRUE(staged->first.commit());
    ASSERT_EQ(outcome.warnings.size(), 1u);
    EXPECT_EQ(outcome.warnings[0], (d / "in/gone").string() + ": No such file or directory (os error 2)");
    auto r = run("unzip -Zv " + sh_quote((d / "o.zip").string()));
    // The old file is stored with the earliest DOS date instead of being refused or warned about.
    EXPECT_NE(r.output.find("1980 Jan 1 00:00:00"), std::string::npos) << r.output;
    // 120777 is the link type 0120000 with mode 0777.
    EXPECT_NE(r.output.find("Unix file attributes (120777 octal)"), std::string::npos) << r.output;
    // A link's target is stored as the entry's data, so printing the entry shows it.
    r = run("unzip -p " + sh_quote((d / "o.zip").string()) + " in/l");
    EXPECT_EQ(r.output, "../x");
}

// DOS times are local times, so the zone is set to UTC first to make the limits fixed numbers. The
// setting stays in force for the rest of the process.
TEST(DosDateTime, Limits) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto dos = [](int64_t s) { return zip::dos_date_time(s, 0); };
    EXPECT_FALSE(dos(315532799));  // 1979-12-31 23:59:59
    ASSERT_TRUE(dos(315532800));
    // Years count from 1980, so this is 0 << 9 | month 1 << 5 | day 1 = 0x21.
    EXPECT_EQ(dos(315532800)->date, 0x0021);
    // Seven bits for the year reach 1980 + 127 = 2107.
    EXPECT_FALSE(dos(4354819200));  // 2108-01-01
    auto late = dos(86399 + 315532800);  // 23:59:59 stored as :58
    ASSERT_TRUE(late);
    // Seconds are kept in steps of two: 59 / 2 = 29, read back as 58.
    EXPECT_EQ(late->time, (23 << 11) | (59 << 5) | 29);
    EXPECT_FALSE(dos(-5));  // before 1970: the epoch, which DOS cannot hold
}

}  // namespace
}  // namespace ombix
