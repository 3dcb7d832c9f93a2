// The create job end to end: every tar kind at every preset with one and
// eight threads reads back through GNU tar, bsdtar, the stream tools and
// our own reader with the same content, modes, times and links; split
// volumes rejoin with cat; the archive never holds itself; a create killed
// at any moment leaves no file under the archive's name and an existing
// archive untouched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "engine/archive/archive.hpp"
#include "engine/create/create.hpp"
#include "engine/extract/options.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::sh_quote;
using test::TempDir;

// Changes the modification time alone: UTIME_OMIT leaves the access time as it is.
// AT_SYMLINK_NOFOLLOW makes the call act on a symlink itself, which make_tree needs to date "link"
// without touching data/big.txt.
void set_time(const fs::path& p, int64_t secs) {
    struct timespec t[2] = {{0, UTIME_OMIT}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A tree with files of several sizes and modes, an old time, links and a
// long name; folder times set last.
void make_tree(const fs::path& root, size_t big) {
    // The caller picks the size of this file: 40,000 bytes where many rounds run, 300,000 where
    // the archive is to be split.
    test::write_file(root / "data/big.txt", test::text_bytes(big, 5));
    test::write_file(root / "data/rand.bin", test::random_bytes(70'000, 6));
    test::write_file(root / "data/empty", std::string());
    // The folder's own name has 120 characters, more than the 100-byte name field of a tar header,
    // and it has no slash at which it could be divided, so its entry needs a long-name extension.
    test::write_file(root / std::string(120, 'n') / "deep.txt", std::string("deep\n"));
    test::write_file(root / "run.sh", std::string("#!/bin/sh\n"));
    fs::permissions(root / "run.sh", fs::perms(0755));
    fs::permissions(root / "data/rand.bin", fs::perms(0600));
    fs::create_symlink("data/big.txt", root / "link");
    // The target is 157 characters long, over the 100-byte link name field, and it does not exist,
    // so the link must be stored and restored without being followed.
    fs::create_symlink(std::string(150, 'x') + "/target", root / "long_link");
    // A negative time, the start of 1960, checks that times before 1970 survive the round trip.
    set_time(root / "data/empty", -315619200);
    set_time(root / "run.sh", 1'000'000'000);
    set_time(root / "link", 1'100'000'000);
    // Adding an entry to a folder updates that folder's time, so these calls must stay after
    // everything that creates files or links. The empty string stands for the root itself.
    for (const std::string& d : {std::string("data"), std::string(), std::string(120, 'n')})
        set_time(root / d, 1'200'000'000);
}

// Extracts with a command and compares with the source tree.
void expect_extracts(const std::string& what, const std::string& command, const fs::path& src,
                     const fs::path& out) {
    // The folder must exist before the command runs, because tar's -C does not create it, and it
    // must be empty so that files of an earlier round cannot hide a missing one. The archive holds
    // its entries under the source folder's own name, hence the comparison with out / "tree".
    fs::remove_all(out);
    fs::create_directories(out);
    auto r = run(command);
    ASSERT_EQ(r.status, 0) << what << ": " << command << "\n" << r.output;
    test::expect_same_tree(test::snapshot(src), test::snapshot(out / "tree"), what);
}

// Same check as expect_extracts, but through the project's own reader and without a shell command;
// here the output folder is removed and not made again beforehand.
void expect_our_reader_extracts(const std::string& what, const fs::path& archive, const fs::path& src,
                                const fs::path& out) {
    fs::remove_all(out);
    auto r = test::extract_archive(archive, out);
    ASSERT_TRUE(r) << what << ": " << r.error().text();
    test::expect_same_tree(test::snapshot(src), test::snapshot(out / "tree"), what);
}

// Runs one job in this process. Callers that do not look at the outcome pass nothing, and the job
// then fills a local one that is dropped.
Status create_archive(const fs::path& archive, std::vector<fs::path> inputs, CreateOptions o,
                      CreateOutcome* outcome = nullptr) {
    CancelFlag c;
    Progress p(c);
    CreateOutcome local;
    return create::run_job(archive, inputs, o, p, outcome ? *outcome : local);
}

// One row of the format table. The suffix starts with a dot: it is appended to the archive name as
// it stands, and the test name is made from it without that dot.
struct Kind {
    ArchiveFormat format;
    const char* suffix;
    const char* tester;  // stream test command, or nullptr
};
constexpr Kind kKinds[] = {
    {ArchiveFormat::Tar, ".tar", nullptr},
    {ArchiveFormat::TarGz, ".tar.gz", "gzip -t"},
    {ArchiveFormat::TarBz2, ".tar.bz2", "bzip2 -t"},
    {ArchiveFormat::TarXz, ".tar.xz", "xz -t"},
    {ArchiveFormat::TarZst, ".tar.zst", "zstd -q -t"},
};

class EveryKind : public ::testing::TestWithParam<Kind> {};

// Every preset with one and eight threads through our reader and the
// stream tool; the normal preset through GNU tar and bsdtar as well.
TEST_P(EveryKind, EveryPresetAndThreadCountReadsBack) {
    // The tools are required up front for all kinds, so even the plain tar case asks for the
    // compressors.
    for (const char* tool : {"tar", "bsdtar", "gzip", "bzip2", "xz", "zstd"}) OMBIX_REQUIRE_TOOL(tool);
    const Kind& k = GetParam();
    TempDir d;
    fs::path src = d / "tree";
    make_tree(src, 40'000);
    for (LevelPreset level : {LevelPreset::Fast, LevelPreset::Normal, LevelPreset::Best}) {
        for (uint64_t threads : {1u, 8u}) {
            // Plain tar has nothing to compress, so the preset is not varied: it runs twice, once
            // per thread count, where the other kinds run six times.
            if (k.format == ArchiveFormat::Tar && level != LevelPreset::Normal) continue;
            std::string what = std::string(k.suffix) + " level " + std::to_string(int(level)) + " threads " +
                               std::to_string(threads);
            fs::path a = d / ("a" + std::string(k.suffix));
            // The rounds share one archive name and the options do not ask for replacement, so the
            // previous round's archive goes first.
            fs::remove(a);
            CreateOutcome outcome;
            auto s = create_archive(a, {src}, {.threads = threads, .level = level, .format = k.format}, &outcome);
            ASSERT_TRUE(s) << what << ": " << s.error().text();
            EXPECT_TRUE(outcome.warnings.empty()) << what << ": " << outcome.warnings.front();
            // The five files are big.txt, rand.bin, empty, deep.txt and run.sh; the two links are
            // counted apart, and folders are in neither number.
            EXPECT_EQ(outcome.files, 5u);
            EXPECT_EQ(outcome.links, 2u);
            // The count is of bytes in the finished archive, after compression, not of the input.
            EXPECT_EQ(outcome.bytes_written, fs::file_size(a));
            std::string q = sh_quote(a.string());
            if (k.tester) {
                EXPECT_EQ(run(std::string(k.tester) + " " + q).status, 0) << what;
            }
            expect_our_reader_extracts(what + " ombix", a, src, d / "x");
            if (level != LevelPreset::Normal) continue;
            // The -p flag restores the stored modes whatever the umask, so that 0755 and 0600 can
            // match the source.
            expect_extracts(what + " GNU tar", "tar -xpf " + q + " -C " + sh_quote((d / "x").string()), src,
                            d / "x");
            expect_extracts(what + " bsdtar", "bsdtar -xpf " + q + " -C " + sh_quote((d / "x").string()), src,
                            d / "x");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores: ".tar.gz"
                             // loses its first dot and becomes "tar_gz".
                             std::string n = info.param.suffix + 1;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST(CreateJob, ParallelGzipAndBzip2WriteOneMemberOrStreamPerBlock) {
    TempDir d;
    fs::path src = d / "tree";
    test::write_file(src / "big", test::text_bytes((4u << 20) + 100'000, 9));
    // Whole stream headers: a gzip member at level 1, a bzip2 stream's
    // header and first block magic.
    for (auto [format, magic] :
         {std::pair{ArchiveFormat::TarGz, std::string("\x1f\x8b\x08\0\0\0\0\0\x04\xff", 10)},
          std::pair{ArchiveFormat::TarBz2, std::string("BZh11AY&SY")}}) {
        for (uint64_t threads : {1u, 8u}) {
            fs::path a = d / "a";
            fs::remove(a);
            // The fast preset is tied to the headers searched for below: the gzip one has 4 in its
            // extra flags byte and the bzip2 one has level digit 1, so another preset would give
            // no match.
            ASSERT_TRUE(create_archive(a, {src}, {.threads = threads, .level = LevelPreset::Fast, .format = format}));
            std::string bytes = test::read_text(a);
            // Counts the places where a whole header occurs. The gzip pattern contains zero bytes,
            // so it is built with an explicit length of 10 and not cut at the first zero.
            size_t members = 0;
            for (size_t at = bytes.find(magic); at != std::string::npos; at = bytes.find(magic, at + 1)) ++members;
            // Just over 4 MiB of tar: two blocks in parallel.
            EXPECT_EQ(members, threads == 1 ? 1u : 2u);
            fs::remove_all(d / "x");
            expect_our_reader_extracts("threads " + std::to_string(threads), a, src, d / "x");
        }
    }
}

// Four xz workers (their match finders in huge pages) over blocks of
// 3 MiB at the fast preset: the stream holds several blocks of that size
// and xz decodes it to the same tree.
TEST(CreateJob, ParallelXzWritesBlocksThatXzReads) {
    for (const char* tool : {"xz", "tar"}) OMBIX_REQUIRE_TOOL(tool);
    TempDir d;
    fs::path src = d / "tree";
    test::write_file(src / "text", test::text_bytes(7u << 20, 21));
    test::write_file(src / "noise", test::random_bytes(2u << 20, 22));
    fs::path a = d / "a.tar.xz";
    ASSERT_TRUE(create_archive(a, {src}, {.threads = 4, .level = LevelPreset::Fast, .format = ArchiveFormat::TarXz}));
    // The robot format prints tab-separated lines, and with -lv there is one line starting with
    // "block" per block.
    auto listed = run("xz --robot -lv " + sh_quote(a.string()));
    ASSERT_EQ(listed.status, 0) << listed.output;
    size_t blocks = 0;
    // The newline in the pattern ties the match to the start of a line; at + 1 then steps over it
    // to the word itself.
    for (size_t at = listed.output.find("\nblock\t"); at != std::string::npos;
         at = listed.output.find("\nblock\t", at + 1)) {
        ++blocks;
        // block, stream, block number, offsets, total and uncompressed size
        std::vector<std::string> f;
        size_t end = listed.output.find('\n', at + 1);
        std::string line = listed.output.substr(at + 1, end - at - 1);
        // Splits at tabs and keeps empty fields. For "block\t1", of length 7, it takes "block" at
        // 0 and "1" at 6, then i becomes 8 and the loop ends.
        for (size_t i = 0, j; i <= line.size(); i = j + 1) {
            j = line.find('\t', i);
            if (j == std::string::npos) j = line.size();
            f.push_back(line.substr(i, j - i));
        }
        ASSERT_GE(f.size(), 8u) << line;
        // The counter has already been raised, so this covers blocks 1 and 2, which must be full
        // at 3,145,728 bytes.
        if (blocks < 3) {
            EXPECT_EQ(f[7], std::to_string(3u << 20)) << line;
        }
    }
    // The two files fill three blocks of 3 MiB exactly, and the headers and padding push the rest
    // into a fourth.
    EXPECT_EQ(blocks, 4u) << listed.output;  // 9 MiB of data and tar headers
    expect_extracts("xz", "xz -dc " + sh_quote(a.string()) + " | tar -xpf - -C " + sh_quote((d / "x").string()), src,
                    d / "x");
}

TEST(CreateJob, SplitVolumesRejoinWithCat) {
    OMBIX_REQUIRE_TOOL("tar");
    TempDir d;
    fs::path src = d / "tree";
    make_tree(src, 300'000);
    fs::path a = d / "s.tar.gz";
    CreateOutcome outcome;
    auto s = create_archive(a, {src}, {.split_size = 32 * 1024, .format = ArchiveFormat::TarGz}, &outcome);
    ASSERT_TRUE(s) << s.error().text();
    // At least three volumes are certain: the 70,000 random bytes in the tree do not compress, and
    // two volumes hold only 65,536.
    ASSERT_GE(outcome.outputs.size(), 3u);
    EXPECT_EQ(outcome.outputs[0], d / "s.tar.gz.001");
    std::string cat = "cat";
    for (const auto& p : outcome.outputs) {
        EXPECT_LE(fs::file_size(p), 32u * 1024);
        cat += " " + sh_quote(p.string());
    }
    expect_extracts("split", cat + " | tar -xzpf - -C " + sh_quote((d / "x").string()), src, d / "x");
    // Our reader is given the first volume alone and has to find the others by itself.
    expect_our_reader_extracts("split ombix", d / "s.tar.gz.001", src, d / "x");
}

TEST(CreateJob, TheArchiveNeverHoldsItselfOrItsVolumes) {
    TempDir d;
    test::write_file(d / "in/f", std::string("x"));
    // An older volume lies inside the input folder, so the job must leave out this name as well as
    // the archive's own.
    test::write_file(d / "in/a.tar.001", std::string("old volume"));
    CreateOutcome outcome;
    ASSERT_TRUE(create_archive(d / "in/a.tar", {d / "in"}, {.split_size = 1u << 20, .replace = true,
                                                            .format = ArchiveFormat::Tar}, &outcome));
    // The content fits into one volume of 1 MiB, and the archive is read back under its plain
    // name, without a number.
    auto r = run("tar -tf " + sh_quote((d / "in/a.tar").string()));
    EXPECT_EQ(r.output, "in/\nin/f\n");
}

TEST(CreateJob, JobLevelRefusals) {
    TempDir d;
    test::write_file(d / "f", std::string("x"));
    // Success is turned into "ok", so a job that is wrongly accepted shows up as a plain text
    // mismatch.
    auto text = [&](const fs::path& a, std::vector<fs::path> in, CreateOptions o) {
        auto s = create_archive(a, std::move(in), o);
        return s ? std::string("ok") : s.error().text();
    };
    EXPECT_EQ(text(d / "a.7z", {d / "f"}, {.format = ArchiveFormat::SevenZip}),
              "unsupported: Ombix opens 7z archives but does not create them");
    EXPECT_EQ(text(d / "a.tar", {}, {.format = ArchiveFormat::Tar}), "unsupported: nothing to add");
    EXPECT_EQ(text(d / "a.tar", {d / "f"}, {.split_size = 0, .format = ArchiveFormat::Tar}),
              "unsupported: a volume must hold at least one byte");
    // One missing input is not refused by name; the job fails because no input is left, with a
    // different text from that for an empty list.
    EXPECT_EQ(text(d / "a.tar", {d / "missing"}, {.format = ArchiveFormat::Tar}),
              "unsupported: nothing to add (all inputs missing or skipped)");
    // Nothing of a refused job is left behind.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"f"});
}

TEST(CreateJob, AKilledCreateLeavesTheTargetAsItWas) {
    TempDir d;
    // Twelve MiB of random data, with a different seed per file, give xz enough work for the kills
    // to land at different stages.
    for (int i = 0; i < 4; ++i) test::write_file(d / "in" / ("r" + std::to_string(i)), test::random_bytes(3u << 20, i));
    fs::path existing = d / "old.tar.xz";
    fs::path fresh = d / "new.tar.xz";
    test::write_file(existing, std::string("the original archive"));
    auto spawn = [&](const fs::path& target, bool replace) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // From here to execv the code runs in the child. Its output is discarded, and _exit
            // ends it if execv fails, so the copied test process does not run its own exit
            // handlers.
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // The strings are named locals because argv keeps pointers into them until execv.
            std::string engine = test::engine_bin().string(), t = target.string(), in = (d / "in").string();
            // Both forms share one array. With replace the list ends at the first null after
            // "--replace"; without it "--threads 1" is given a second time, which fills the
            // places.
            const char* argv[] = {engine.c_str(), "create", t.c_str(), in.c_str(), "--threads", "1",
                                  replace ? "--replace" : "--threads", replace ? nullptr : "1", nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        return pid;
    };
    for (int delay_ms : {0, 5, 20, 60, 150, 300}) {
        for (bool replace : {true, false}) {
            const fs::path& target = replace ? existing : fresh;
            pid_t pid = spawn(target, replace);
            // This must come before the kill: a failed fork returns -1, and kill with -1 would
            // signal every process the user may signal.
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ::kill(pid, SIGKILL);
            // Waiting reaps the child and makes sure it is gone before the files are looked at.
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (WIFEXITED(status)) continue;  // finished before the kill: nothing to check
            EXPECT_EQ(test::read_text(existing), "the original archive") << delay_ms;
            EXPECT_FALSE(fs::exists(fresh)) << delay_ms;
        }
    }
    // A later run removes what the killed ones left.
    fs::remove(existing);
    test::write_file(d / "small", std::string("x"));
    ASSERT_TRUE(create_archive(existing, {d / "small"}, {.format = ArchiveFormat::TarXz}));
    // Replacement is allowed here because a run that finished before its kill may have left this
    // archive in place.
    ASSERT_TRUE(create_archive(fresh, {d / "small"}, {.replace = true, .format = ArchiveFormat::TarXz}));
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted; the exact list then shows that no
    // temporary file remains.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"in", "new.tar.xz", "old.tar.xz", "small"}));
}

}  // namespace
}  // namespace ombix
