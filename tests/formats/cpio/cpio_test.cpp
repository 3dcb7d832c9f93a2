// The cpio reader: archives made by GNU cpio in all four header forms,
// plain and compressed, extract to what cpio -i extracts; the shared
// fixtures extract as bsdtar does; hand-built archives cover the header
// rules, concatenated archives, the crc sum and every hard-link case.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "engine/formats/cpio/cpio.hpp"
#include "formats/cpio/cpio_builder.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::q;
using test::CpioForm;
using test::CpioMember;
using test::cpio_bytes;
using test::run;
using test::sh_quote;
using test::TempDir;

// Every kind GNU cpio stores: files around the lane limit, folders, an
// empty file, a symbolic link and a hard link, with modes and times.
void make_tree(const fs::path& src) {
    // Builds the source tree shared by the comparisons with cpio. The random bytes come from fixed
    // seeds, so each run packs the same content.
    test::write_file(src / "big.bin", test::random_bytes(300 * 1024, 7));
    test::write_file(src / "exact.bin", test::random_bytes(256 * 1024, 8));
    test::write_file(src / "dir/a.txt", std::string("hello\n"));
    test::write_file(src / "dir/sub/b.txt", std::string("deeper\n"));
    // Times are set last because making links and files changes the times of their folders. The -h
    // dates the symbolic link itself and not its target. The final touch gives dir/a.txt its own
    // time, which hard shares as a second name of the same file.
    sh("cd " + q(src) +
       " && mkdir emptydir && : > empty && chmod 640 dir/a.txt && chmod 750 dir/sub && chmod 600 big.bin"
       " && ln -s dir/a.txt link && ln dir/a.txt hard"
       " && find . -exec touch -h -d @1600000000 {} + && touch -d @1500000000 dir/a.txt");
}

// What cpio -i makes of the archive.
test::Tree reference(const fs::path& archive, const fs::path& ref, const std::string& filter = "cat") {
    // Extracts with cpio -idm into a fresh folder, where -d makes parent folders and -m keeps the
    // stored times. The filter can decompress the archive on the way; the default cat passes it on
    // unchanged.
    fs::create_directories(ref);
    auto r = run(filter + " < " + q(archive) + " | (cd " + q(ref) + " && cpio -idm --quiet --no-absolute-filenames)");
    EXPECT_EQ(r.status, 0) << r.output;
    // cpio -i sets a folder's time before it writes the folder's contents.
    return test::snapshot(ref, {false});
}

TEST(CpioReader, GnuCpioFormatsMatchCpio) {
    OMBIX_REQUIRE_TOOL("cpio");
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_tree(dir / "src"));
    // All four forms come from the same tree, and each has its own reference, since what cpio
    // restores could depend on the form.
    for (std::string form : {"odc", "newc", "crc", "bin"}) {
        fs::path archive = dir / (form + ".cpio");
        // Sorting fixes the member order and puts each folder before its contents.
        sh("cd " + q(dir / "src") + " && find . | sort | cpio -o --quiet -H " + form + " > " + q(archive));
        auto want = reference(archive, dir / ("ref-" + form));

        auto listed = test::list_archive(archive);
        ASSERT_TRUE(listed) << form << ": " << listed.error().text();
        std::string names;
        for (const auto& e : *listed) {
            names += e.path + "\n";
            if (e.kind == EntryKind::File) {
                // A plain archive stores data as it is, so the packed size must be known and equal
                // to the size.
                EXPECT_EQ(e.packed, std::optional(e.size)) << form << " " << e.path;
            }
        }
        // The names are compared as one text, so a member in the wrong order fails just like a
        // missing or extra one.
        EXPECT_EQ(names, run("cpio -t --quiet < " + q(archive)).output) << form;
        EXPECT_TRUE(test::test_archive(archive)) << form;

        auto out = test::extract_archive(archive, dir / ("out-" + form));
        ASSERT_TRUE(out) << form << ": " << out.error().text();
        test::expect_same_tree(want, test::snapshot(dir / ("out-" + form), {false}), form);
    }
}

TEST(CpioReader, CompressedArchivesMatchCpio) {
    OMBIX_REQUIRE_TOOL("cpio");
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_tree(dir / "src"));
    fs::path plain = dir / "plain.cpio";
    sh("cd " + q(dir / "src") + " && find . | sort | cpio -o --quiet -H newc > " + q(plain));
    // One reference is enough here, because every compressed file below wraps these same bytes.
    auto want = reference(plain, dir / "ref");
    struct Case {
        std::string tool, suffix;
    };
    // The compressed forms that are named as cpio archives.
    for (const Case& c : std::vector<Case>{{"gzip", "gz"}, {"bzip2", "bz2"}, {"xz", "xz"}, {"zstd -q", "zst"}}) {
        // The tool may carry options, so only the part before the first blank is looked up: "zstd
        // -q" gives "zstd". A compressor that is not installed is passed over without failing the
        // test.
        std::string prog = c.tool.substr(0, c.tool.find(' '));
        if (!test::have_tool(prog)) continue;
        fs::path archive = dir / ("a.cpio." + c.suffix);
        sh(c.tool + " -c < " + q(plain) + " > " + q(archive));
        auto listed = test::list_archive(archive);
        ASSERT_TRUE(listed) << c.suffix << ": " << listed.error().text();
        for (const auto& e : *listed) {
            // Inside one compressed stream a member has no compressed size of its own, so none may
            // be reported.
            EXPECT_FALSE(e.packed) << c.suffix << " " << e.path;
        }
        EXPECT_TRUE(test::test_archive(archive)) << c.suffix;
        fs::path out = dir / ("out-" + c.suffix);
        auto r = test::extract_archive(archive, out);
        ASSERT_TRUE(r) << c.suffix << ": " << r.error().text();
        test::expect_same_tree(want, test::snapshot(out, {false}), c.suffix);
    }
}

// A compressed cpio ends in its stream's own check (and, as GNU cpio writes
// it, in padding behind the trailer): single-bit flips there, and anywhere
// else, must fail test and extraction whenever the stream tool's own test
// refuses the stream.
TEST(CpioReader, DamagedCompressedStreamsFail) {
    OMBIX_REQUIRE_TOOL("cpio");
    TempDir dir;
    // Enough text to give a compressed body of some length, so that the flips at fractions of the
    // file land in different parts of it.
    test::write_file(dir / "src/a.txt", test::text_bytes(30 * 1024, 4));
    test::write_file(dir / "src/b.txt", std::string("short\n"));
    fs::path plain = dir / "plain.cpio";
    sh("cd " + q(dir / "src") + " && find . | sort | cpio -o --quiet -H newc > " + q(plain));
    // Bytes other than padding behind the trailer end the archive; the
    // stream's check behind them still counts.
    fs::path tailed = dir / "tailed.cpio";
    // The extra bytes follow the trailer and its padding. A reader that stopped at the trailer
    // would list this archive correctly yet miss damage in the stream's check further on.
    sh("cat " + q(plain) + " > " + q(tailed) + " && printf 'not padding\\n' >> " + q(tailed));
    for (auto [tool, input] : {std::pair<std::string, fs::path>{"gzip", plain}, {"xz", plain}, {"zstd", plain},
                               {"gzip", tailed}, {"xz", tailed}}) {
        if (!test::have_tool(tool)) continue;
        fs::path archive = dir / ("a.cpio." + tool);
        sh(tool + " -q -c < " + q(input) + " > " + q(archive));
        const auto whole = test::read_file(archive);
        std::vector<size_t> at;
        // Five positions spread over the file, then each of its last 24 bytes. In a gzip file the
        // last eight of those are the checksum and the length.
        for (size_t k = 1; k < 6; ++k) at.push_back(whole.size() * k / 6);
        for (size_t k = 1; k <= 24; ++k) at.push_back(whole.size() - k);
        int refused = 0;
        for (size_t i = 0; i < at.size(); ++i) {
            auto bytes = whole;
            // The bit moves on with the position, so all eight bits of a byte get their turn; each
            // damaged copy differs from the good one in a single bit.
            bytes[at[i]] ^= static_cast<uint8_t>(1u << (i % 8));
            fs::path bad = dir / ("bad.cpio." + tool);
            test::write_file(bad, bytes);
            // The tool's own test decides what counts as damage. Some flips change nothing that it
            // checks, such as the time in a gzip header, and those say nothing about the reader.
            if (run(tool + " -q -t " + q(bad) + " 2>/dev/null").status == 0) continue;
            ++refused;
            const std::string what = input.filename().string() + " " + tool + " byte " + std::to_string(at[i]);
            EXPECT_FALSE(test::test_archive(bad)) << what;
            // Each attempt starts without an output folder, so what an earlier one left behind
            // cannot influence the result.
            fs::remove_all(dir / "out");
            EXPECT_FALSE(test::extract_archive(bad, dir / "out")) << what;
        }
        // Of the 29 flips more than ten must have been refused by the tool. Without this bound the
        // test would also pass if every copy had been skipped.
        EXPECT_GT(refused, 10) << tool;
    }
}

TEST(CpioReader, FixturesExtractAsBsdtar) {
    OMBIX_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    // Counts over both folders, so that each fixture gets its own ref and out folder and the total
    // can be checked at the end.
    int n = 0;
    for (const char* folder : {"cpio", "rpm"}) {
        OMBIX_NEED_FIXTURE(test::fixtures_dir() / folder);
        for (const auto& f : fs::directory_iterator(test::fixtures_dir() / folder)) {
            std::string ext = f.path().extension().string();
            if (ext != ".cpio" && ext != ".rpm") continue;
            fs::path ref = dir / ("ref" + std::to_string(n)), out = dir / ("out" + std::to_string(n));
            ++n;
            fs::create_directories(ref);
            // The fixed umask and --no-same-permissions make the reference modes independent of
            // the user's settings and of running as root, where bsdtar would restore the archived
            // modes by default.
            sh("cd " + q(ref) + " && umask 022 && bsdtar -xf " + q(f.path()) + " --no-same-permissions");
            auto r = test::extract_archive(f.path(), out);
            ASSERT_TRUE(r) << f.path() << ": " << r.error().text();
            EXPECT_TRUE(test::test_archive(f.path())) << f.path();
            test::expect_same_tree(test::snapshot(ref, {false}), test::snapshot(out, {false}), f.path().string());
        }
    }
    // An emptied or renamed set of fixtures would otherwise pass without comparing anything.
    EXPECT_GE(n, 9);
}

// ---- hand-built archives ------------------------------------------------

class Collect final : public EntrySink {
public:
    // Keeps path, offset and packed size in three parallel vectors: the same index in each belongs
    // to the same entry, in the order the walk reports them.
    void add_entry(const NewEntry& e) override {
        paths.emplace_back(e.path);
        offsets.push_back(e.offset);
        packed.push_back(e.packed);
    }
    std::vector<std::string> paths;
    std::vector<uint64_t> offsets;
    std::vector<std::optional<uint64_t>> packed;
};

// Bytes as the sequential kit reads them: a plain file (by position) or a
// decoded stream.
class CpioBytes final : public kit::SequentialSource {
public:
    // The flag chooses which of the two ways of reading is tested; the bytes are the same in both.
    CpioBytes(const std::string& bytes, bool plain) : bytes_(bytes), plain_(plain) {}
    Result<std::unique_ptr<kit::EntryWalk>> walk(const kit::WalkRequest& request) override {
        std::unique_ptr<CpioSource> src;
        if (plain_) {
            // Reading by position needs a real file. It is written anew for every walk, so a
            // second walk starts from the same bytes, and it lies in a member folder so that it
            // lasts as long as this object.
            test::write_file(dir_ / "a.cpio", bytes_);
            OMBIX_ASSIGN(ArchiveSourcePtr file, ArchiveFile::open(dir_ / "a.cpio"));
            src = std::make_unique<CpioSource>(file, 0);
        } else {
            // The memory source gets its own copy of the bytes and hands them over as a stream, as
            // a decompressor would.
            src = std::make_unique<CpioSource>(
                std::make_unique<io::MemorySource>(std::vector<uint8_t>(bytes_.begin(), bytes_.end())));
        }
        return cpio::kit_walk(std::move(src), request.purpose, true);
    }
    bool selection_may_end_early() const override { return true; }

private:
    TempDir dir_;
    std::string bytes_;
    bool plain_;
};

// Lists the bytes through the sequential kit and returns either what was collected or the first
// error. Entries gathered before a failure are dropped with the local sink.
Result<Collect> list_bytes(const std::string& bytes, bool plain = true) {
    CpioBytes archive(bytes, plain);
    CancelFlag c;
    Progress p(c);
    Collect sink;
    OMBIX_TRY(kit::list_sequential(archive, sink, p));
    return sink;
}

// Goes through the stream form, so member data is tested without a file to seek in.
Status test_bytes(const std::string& bytes) {
    CpioBytes archive(bytes, false);
    CancelFlag c;
    Progress p(c);
    return kit::test_sequential(archive, ExtractOptions{}, p);
}

// Turns a result into one comparable text, "ok" for success. A table can then name success and
// each error message in the same column, and a failed comparison prints the actual message.
std::string error_text(const Status& s) { return s ? "ok" : s.error().text(); }
template <class T>
std::string error_text(const Result<T>& s) {
    // The same for results that carry a value, which is left out of the text.
    return s ? "ok" : s.error().text();
}

// The expected list is the same for each of the five header forms, read both as a file and as a
// stream.
TEST(CpioHeaders, EveryFormReadsTheSameMembers) {
    std::vector<CpioMember> members = {{"dir", "", 040755, 1}, {"dir/a.txt", "hello", 0100640, 2},
                                       {"odd", "abc", 0100600, 3}};
    for (CpioForm form : {CpioForm::Odc, CpioForm::Newc, CpioForm::Crc, CpioForm::BinLe, CpioForm::BinBe}) {
        for (bool plain : {true, false}) {
            auto r = list_bytes(cpio_bytes(form, members), plain);
            ASSERT_TRUE(r) << static_cast<int>(form) << ": " << r.error().text();
            EXPECT_EQ(r->paths, (std::vector<std::string>{"dir", "dir/a.txt", "odd"}));
            EXPECT_EQ(r->offsets[0], 0u);
            // The five bytes of "hello" are a known packed size in a file only; a stream gives
            // none.
            EXPECT_EQ(r->packed[1], plain ? std::optional<uint64_t>(5) : std::nullopt);
            EXPECT_TRUE(test_bytes(cpio_bytes(form, members))) << static_cast<int>(form);
        }
    }
}

TEST(CpioHeaders, RulesAndRefusals) {
    const std::string nul(40, '\0');
    // With the NUL counted these names have sizes 65536 and 65537, one on each side of the limit.
    std::string long_name(65535, 'n'), too_long(65536, 'n');
    std::string lower = cpio_bytes(CpioForm::Newc, {{"x", "abc"}});
    // Bytes 6 to 109 are the hexadecimal fields behind the magic. The default mode, for example,
    // turns from 000081A4 into 000081a4.
    for (size_t i = 6; i < 110; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
    std::string blank = cpio_bytes(CpioForm::Odc, {{"x", "abc"}});
    // Six digits of magic and six of device number come first, so index 13 is the second digit of
    // the inode number.
    blank[13] = ' ';
    std::string stripped = cpio_bytes(CpioForm::Newc, {{"x", "abc"}});
    // Changes the last digit of the magic, which becomes 07070X.
    stripped[5] = 'X';
    struct Case {
        std::string what, bytes, want;  // want: "ok" or the error text
        std::vector<std::string> paths;
    };
    // Offsets in the messages count from the start of the archive. In the last case the header's
    // 110 bytes, "a" with its NUL and one data byte reach 113, padded to 116, where the reader
    // meets 123456 instead of a magic. In the name with a bad byte, 0xFF comes out as the two
    // UTF-8 bytes of U+00FF and the text behind the NUL is dropped.
    std::vector<Case> cases = {
        {"empty file", "", "corrupt archive: empty archive", {}},
        {"cut header", cpio_bytes(CpioForm::Newc, {{"x", "abc"}}).substr(0, 50),
         "corrupt archive: archive ends without a trailer", {}},
        {"no trailer", cpio_bytes(CpioForm::Newc, {{"x", "abc"}}, false),
         "corrupt archive: archive ends without a trailer", {}},
        {"only a trailer, NULs after", cpio_bytes(CpioForm::Newc, {}) + nul, "ok", {}},
        {"two archives", cpio_bytes(CpioForm::Newc, {{"a", "1"}}) + nul + cpio_bytes(CpioForm::Odc, {{"b", "2"}}),
         "ok", {"a", "b"}},
        {"garbage after the trailer", cpio_bytes(CpioForm::Newc, {{"a", "1"}}) + "not an archive at all", "ok", {"a"}},
        {"longest name", cpio_bytes(CpioForm::Newc, {{long_name, ""}}), "ok", {long_name}},
        {"name too long", cpio_bytes(CpioForm::Newc, {{too_long, ""}}),
         "corrupt archive: bad name size 65537 at offset 0", {}},
        {"name size 0", cpio_bytes(CpioForm::Newc, {{"x", "", 0100644, 1, 1, 0, 0, {}, 0u}}),
         "corrupt archive: bad name size 0 at offset 0", {}},
        {"invalid UTF-8 and an embedded NUL", cpio_bytes(CpioForm::Newc, {{std::string("a\xFF") + '\0' + "tail", ""}}),
         "ok", {"a\xC3\xBF"}},
        {"lower-case hexadecimal", lower, "ok", {"x"}},
        {"blank in an octal field", blank, "corrupt archive: bad number in CPIO header", {}},
        {"stripped layout", stripped,
         "unsupported: RPM payloads in the stripped CPIO layout (files over 4 GiB)", {}},
        {"not a header", cpio_bytes(CpioForm::Newc, {{"a", "1"}}, false) + "123456",
         "corrupt archive: no CPIO header at offset 116", {}},
    };
    for (const auto& c : cases) {
        auto r = list_bytes(c.bytes);
        // The paths are compared only on success, since a failed listing returns no entries.
        EXPECT_EQ(error_text(r), c.want) << c.what;
        if (r) {
            EXPECT_EQ(r->paths, c.paths) << c.what;
        }
    }
}

TEST(CpioHeaders, DataErrorsAndTheCrcSum) {
    std::string cut = cpio_bytes(CpioForm::Newc, {{"a", std::string(100, 'x')}});
    // The data starts at 112, behind the header and the two name bytes, so the 164 bytes kept hold
    // 52 of the 100.
    cut.resize(110 + 4 + 50);
    EXPECT_EQ(error_text(test_bytes(cut)), "corrupt archive: a: unexpected end of data");
    // Five bytes are too few for a magic, so this counts as a missing trailer. As one member was
    // already read, the message says which one it follows.
    std::string after = cpio_bytes(CpioForm::Newc, {{"first", "1"}}, false) + "07070";
    EXPECT_EQ(error_text(test_bytes(after)), "corrupt archive: after first: archive ends without a trailer");

    // A wrong sum lists but fails the test; links carry no sum.
    std::string bad = cpio_bytes(CpioForm::Crc, {{"ln", "target", 0120777, 1, 1, 0, 0, 0u},
                                                 {"f", "data", 0100644, 2, 1, 0, 0, 12345u}});
    // Listing does not compare sums, so the damaged member still appears. The test then reports f,
    // whose bytes add up to 410 and not 12345, and passes over the link although its sum of 0 does
    // not match either.
    EXPECT_TRUE(list_bytes(bad));
    EXPECT_EQ(error_text(test_bytes(bad)), "corrupt archive: f: checksum mismatch");
    EXPECT_TRUE(test_bytes(cpio_bytes(CpioForm::Crc, {{"ln", "target", 0120777, 1, 1, 0, 0, 0u}})));
}

TEST(CpioHeaders, PlainArchiveFollowedByCompressedOne) {
    OMBIX_REQUIRE_TOOL("gzip");
    TempDir dir;
    std::string first = cpio_bytes(CpioForm::Newc, {{"one", "1"}});
    // Rounds up to a multiple of 512: the 244 bytes of the first archive become 512, and the
    // compressed one starts there.
    first.resize((first.size() + 511) / 512 * 512, '\0');
    test::write_file(dir / "second.cpio", cpio_bytes(CpioForm::Newc, {{"two", "22"}, {"three", "333"}}));
    // gzip replaces the file by second.cpio.gz. With -n it stores neither name nor time, so the
    // bytes do not depend on when the test runs.
    sh("gzip -n " + q(dir / "second.cpio"));
    auto gz = test::read_file(dir / "second.cpio.gz");
    std::string bytes = first + std::string(gz.begin(), gz.end());
    auto r = list_bytes(bytes);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->paths, (std::vector<std::string>{"one", "two", "three"}));
    // Only the member in the plain part has a packed size; the two behind it come out of a
    // compressed stream.
    EXPECT_EQ(r->packed, (std::vector<std::optional<uint64_t>>{1, std::nullopt, std::nullopt}));
    // Alignment counts from the decoded stream's start: the position past
    // the compressed stream's magic, rounded up to 512.
    EXPECT_EQ(r->offsets[1], 1024u);
}

// ---- extraction --------------------------------------------------------

struct Extracted {
    // The snapshot is kept even when extraction fails, so a test can also check what a failed run
    // left on disk.
    Result<ExtractOutcome> outcome;
    test::Tree tree;
};

// Without a selection everything is extracted, while an empty selection extracts nothing. The
// indices count members in archive order.
Extracted extract_bytes(const std::string& bytes, std::optional<std::vector<uint32_t>> sel = std::nullopt) {
    TempDir dir;
    test::write_file(dir / "a.cpio", bytes);
    auto out = test::extract_archive(dir / "a.cpio", dir / "out", std::move(sel));
    // The output folder may never have been made, and then the tree is empty. The snapshot is
    // taken before the temporary folder goes out of scope, so the returned value does not depend
    // on it.
    test::Tree tree = fs::exists(dir / "out") ? test::snapshot(dir / "out") : test::Tree{};
    return {std::move(out), std::move(tree)};
}

TEST(CpioExtract, HardLinkGroups) {
    // newc: the data rides on the last member of the group.
    std::vector<CpioMember> newc = {{"a", "", 0100644, 7, 3}, {"b", "", 0100644, 7, 3}, {"c", "data", 0100644, 7, 3}};
    // The shared inode number 7 and a link count of 3 make the three members one file. The first
    // two have no data, so their content is known only once the third has been read.
    auto all = extract_bytes(cpio_bytes(CpioForm::Newc, newc));
    ASSERT_TRUE(all.outcome) << all.outcome.error().text();
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(all.tree[name].body, "data") << name;
        EXPECT_EQ(all.tree[name].links, 3u) << name;
    }
    // One data-less member alone gets the data under its own name.
    auto one = extract_bytes(cpio_bytes(CpioForm::Newc, newc), std::vector<uint32_t>{1});
    ASSERT_TRUE(one.outcome) << one.outcome.error().text();
    // The size shows that the unselected member that carried the data left no file of its own.
    EXPECT_EQ(one.tree.size(), 1u);
    EXPECT_EQ(one.tree["b"].body, "data");

    // The data on the first member, later members without.
    auto first = extract_bytes(cpio_bytes(CpioForm::Newc, {{"a", "data", 0100644, 7, 2}, {"b", "", 0100644, 7, 2}}));
    ASSERT_TRUE(first.outcome);
    // Here the data has already passed when b is reached, so b is linked to a file that exists.
    EXPECT_EQ(first.tree["b"].body, "data");
    EXPECT_EQ(first.tree["b"].links, 2u);

    // No member carries data: one empty file and links to it.
    auto none = extract_bytes(cpio_bytes(CpioForm::Newc, {{"a", "", 0100644, 7, 2}, {"b", "", 0100644, 7, 2}}));
    ASSERT_TRUE(none.outcome);
    EXPECT_EQ(none.tree["a"].links, 2u);
    EXPECT_EQ(none.tree["a"].body, "");

    // The data member came first and was not selected.
    auto missed = extract_bytes(cpio_bytes(CpioForm::Newc, {{"a", "data", 0100644, 7, 2}, {"b", "", 0100644, 7, 2}}),
                                std::vector<uint32_t>{1});
    // The run succeeds all the same: b is counted as skipped and named in a warning, and no empty
    // file is left in its place.
    ASSERT_TRUE(missed.outcome);
    EXPECT_TRUE(missed.tree.empty());
    EXPECT_EQ(missed.outcome->skipped, 1u);
    ASSERT_EQ(missed.outcome->warnings.size(), 1u);
    EXPECT_EQ(missed.outcome->warnings[0], "b: hard link target was not extracted");

    // Equal inode numbers in two concatenated archives are not one file.
    auto two = extract_bytes(cpio_bytes(CpioForm::Newc, {{"x", "one", 0100644, 5, 2}}) +
                             cpio_bytes(CpioForm::Newc, {{"y", "two", 0100644, 5, 2}}));
    // Both archives use inode 5 with a link count of 2. If the groups carried over from one to the
    // next, y would become a link to x and hold "one".
    ASSERT_TRUE(two.outcome);
    EXPECT_EQ(two.tree["x"].body, "one");
    EXPECT_EQ(two.tree["y"].body, "two");
    EXPECT_EQ(two.tree["y"].links, 1u);
}

// Hard-link groups as GNU cpio writes them: newc carries the data on the
// last name of a group only, odc and binary repeat it on every name. Each
// extracted name of a group holds the data, linked to the other extracted
// names, whichever of them are chosen; an archive cut inside the data
// fails test and extraction with the member named.
TEST(CpioExtract, GnuCpioHardLinkGroupsInEveryForm) {
    OMBIX_REQUIRE_TOOL("cpio");
    TempDir dir;
    // Two groups of different size: a short one of three names and one of 307200 bytes with two
    // names, beside a file without links.
    const std::string small = "small, linked\n";
    const std::vector<uint8_t> big = test::random_bytes(300 * 1024, 9);
    const std::string big_body(big.begin(), big.end());
    test::write_file(dir / "src/g/a", small);
    test::write_file(dir / "src/h/big1", big);
    test::write_file(dir / "src/solo", std::string("alone\n"));
    sh("cd " + q(dir / "src") + " && ln g/a g/b && ln g/a g/c && ln h/big1 h/big2");
    // For each name, the number of its group and the body it must have. Names with the same number
    // are one file on disk.
    const std::map<std::string, std::pair<int, std::string>> files = {
        {"g/a", {0, small}}, {"g/b", {0, small}}, {"g/c", {0, small}},
        {"h/big1", {1, big_body}}, {"h/big2", {1, big_body}}, {"solo", {2, "alone\n"}}};
    // The empty pick stands for the whole archive. The others leave out names before, between or
    // behind the chosen ones, so that for some forms the data lies on a name that is not
    // extracted.
    const std::vector<std::vector<std::string>> picks = {
        {}, {"g/b"}, {"g/a", "g/b"}, {"g/a", "g/c"}, {"h/big2"}, {"h/big1", "solo"}};
    for (std::string form : {"newc", "odc", "bin", "crc"}) {
        const fs::path archive = dir / (form + ".cpio");
        // find starts from the names themselves and not from a dot, so the listed paths match the
        // keys of the table above.
        sh("cd " + q(dir / "src") + " && find g h solo | sort | cpio -o --quiet -H " + form + " > " + q(archive));
        auto listed = test::list_archive(archive);
        ASSERT_TRUE(listed) << form << ": " << listed.error().text();
        std::map<std::string, uint32_t> index;
        // The map's size before each insertion is the entry's position in the listing, which is
        // the index a selection needs. This holds because no path occurs twice.
        for (const auto& e : *listed) index.emplace(e.path, static_cast<uint32_t>(index.size()));
        EXPECT_TRUE(test::test_archive(archive)) << form;
        for (size_t p = 0; p < picks.size(); ++p) {
            const std::string what = form + " pick " + std::to_string(p);
            std::optional<std::vector<uint32_t>> sel;
            std::vector<std::string> names = picks[p];
            if (names.empty()) {
                for (const auto& [name, f] : files) names.push_back(name);
            } else {
                sel.emplace();
                for (const auto& n : names) sel->push_back(index.at(n));
                // The picks are written by name, so their indices are put in archive order first.
                std::sort(sel->begin(), sel->end());
            }
            const fs::path out = dir / ("out-" + form + std::to_string(p));
            auto r = test::extract_archive(archive, out, sel);
            ASSERT_TRUE(r) << what << ": " << r.error().text();
            // Choosing a name without its data is no reason for a warning, as the data is still
            // found in the archive.
            EXPECT_TRUE(r->warnings.empty()) << what;
            EXPECT_TRUE(test::test_archive(archive, sel)) << what;
            auto tree = test::snapshot(out);
            for (const auto& n : names) {
                const auto& [group, body] = files.at(n);
                nlink_t together = 0;
                // Counts the chosen names that share this one's group, itself included. For the
                // pick of g/a and g/c each gets 2, although the source file has three names.
                for (const auto& m : names) together += files.at(m).first == group;
                // Checked first because the lookups by name below would add an empty item for a
                // missing path.
                ASSERT_TRUE(tree.count(n)) << what << " " << n;
                EXPECT_EQ(tree[n].body, body) << what << " " << n;
                EXPECT_EQ(tree[n].links, together) << what << " " << n;
            }
        }

        // Cut inside the large group's data.
        const auto bytes = test::read_file(archive);
        // The first 64 random bytes are enough to find where the large file's data begins. Where
        // the form repeats the data, this is the first copy.
        auto at = std::search(bytes.begin(), bytes.end(), big.begin(), big.begin() + 64);
        ASSERT_NE(at, bytes.end()) << form;
        const fs::path cut = dir / (form + "-cut.cpio");
        // Keeps 100000 of the 307200 data bytes, so the cut lies well inside the member.
        test::write_file(cut, std::vector<uint8_t>(bytes.begin(), at + 100000));
        auto t = test::test_archive(cut);
        ASSERT_FALSE(t) << form;
        // The message may name h/big1 or h/big2, since it depends on the form which of them
        // carries the data that is cut.
        EXPECT_TRUE(t.error().text().starts_with("corrupt archive: h/big")) << form << ": " << t.error().text();
        EXPECT_TRUE(t.error().text().ends_with(": unexpected end of data")) << form << ": " << t.error().text();
        auto x = test::extract_archive(cut, dir / ("cut-" + form));
        ASSERT_FALSE(x) << form;
        EXPECT_TRUE(x.error().text().starts_with("corrupt archive: h/big")) << form << ": " << x.error().text();
        EXPECT_TRUE(x.error().text().ends_with(": unexpected end of data")) << form << ": " << x.error().text();
    }
}

TEST(CpioExtract, LinksSpecialsAndLimits) {
    // Links come first in the archive and are still made after the files.
    auto links = extract_bytes(cpio_bytes(CpioForm::Newc, {{"sym", "file", 0120777, 1},
                                                           {"dev", "", 020644, 2},
                                                           {"file", "body", 0100600, 3}}));
    ASSERT_TRUE(links.outcome) << links.outcome.error().text();
    // For a link the snapshot's body is the target text, which is stored in the archive as the
    // member's data.
    EXPECT_EQ(links.tree["sym"].kind, 'l');
    EXPECT_EQ(links.tree["sym"].body, "file");
    EXPECT_EQ(links.tree["file"].mode, 0600u);
    EXPECT_EQ(links.tree["file"].mtime, 1600000000);
    EXPECT_FALSE(links.tree.count("dev"));
    // The device is left out with a warning, and the rest of the extraction still succeeds.
    EXPECT_EQ(links.outcome->warnings, std::vector<std::string>{"dev: special file not extracted"});

    // Unlike a name's size, a target's size counts no NUL, so 65536 characters pass and one more
    // is refused.
    std::string longest(65536, 't'), too_long(65537, 't');
    auto ok = extract_bytes(cpio_bytes(CpioForm::Newc, {{"sym", longest, 0120777, 1}}));
    EXPECT_TRUE(ok.outcome);
    auto bad = extract_bytes(cpio_bytes(CpioForm::Newc, {{"sym", too_long, 0120777, 1}}));
    EXPECT_EQ(error_text(bad.outcome), "corrupt archive: sym: link target too long");

    auto sum = extract_bytes(cpio_bytes(CpioForm::Crc, {{"f", "data", 0100644, 2, 1, 0, 0, 1u}}));
    EXPECT_EQ(error_text(sum.outcome), "corrupt archive: f: checksum mismatch");
    // The same check with a body larger than 256 KiB, and this time also that the file with the
    // wrong sum does not stay behind.
    auto big_sum =
        extract_bytes(cpio_bytes(CpioForm::Crc, {{"f", std::string(300000, 'z'), 0100644, 2, 1, 0, 0, 1u}}));
    EXPECT_EQ(error_text(big_sum.outcome), "corrupt archive: f: checksum mismatch");
    EXPECT_FALSE(big_sum.tree.count("f"));

    // Nothing lands outside the destination.
    auto evil = extract_bytes(cpio_bytes(CpioForm::Newc, {{"../evil", "x"}, {"/abs/evil", "y"}, {"up", "..", 0120777, 9},
                                                          {"up/escape", "z"}}));
    // Paths that lead upwards, start at the root or pass through a link to the parent folder do
    // not fail the run.
    ASSERT_TRUE(evil.outcome) << evil.outcome.error().text();
    // Looks at the paths only: the target of a link is kept in its body, where two dots may occur.
    for (const auto& [path, item] : evil.tree) EXPECT_EQ(path.find(".."), std::string::npos) << path;

    // An empty selection must not be taken for a missing one, which would extract both files.
    auto empty = extract_bytes(cpio_bytes(CpioForm::Newc, {{"a", "1"}, {"b", "2"}}), std::vector<uint32_t>{});
    ASSERT_TRUE(empty.outcome);
    EXPECT_TRUE(empty.tree.empty());
}

}  // namespace
}  // namespace ombix
