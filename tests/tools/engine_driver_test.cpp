/*
 * Runs the engine's command-line program as a separate process and checks its exit status, its
 * printed text and the files it leaves. Each test makes its archives with the real packing tools
 * in a temporary directory, from a small tree with fixed contents, modes and times. That is why
 * listings can be compared as whole strings and restored files by exact mode and second. Status 0
 * stands for success, 1 for an engine error and 2 for wrong usage.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_util.hpp"

using namespace ombix::test;

namespace {

// The arguments are pasted into a shell command as they are, so callers must quote paths
// themselves. The env text goes in front as assignments such as NAME=value. Standard input is
// /dev/null, so the program can never wait for typing.
CommandResult engine(const std::string& args, const std::string& env = "") {
    return run("TZ=UTC " + env + " " + sh_quote(engine_bin().string()) + " " + args + " </dev/null");
}


// Makes in/docs/a.txt (mode 0751) and in/b.txt, both dated 2020-01-02
// 03:04:06 UTC, then runs the commands that pack them, inside dir.
void make_archives(const TempDir& dir, const std::string& commands) {
    write_file(dir / "in/docs/a.txt", std::string("hello"));
    write_file(dir / "in/b.txt", std::string("second file\n"));
    // The times are set after the files are written, since creating entries would move the
    // folders' times again. The even second matters because zip's DOS time field counts in steps
    // of two seconds.
    auto r = run("cd " + q(dir.path()) + " && chmod 751 in/docs/a.txt && TZ=UTC touch -d '2020-01-02 03:04:06' " +
                 "in/docs/a.txt in/b.txt in/docs in && " + commands);
    // A failed assertion leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(r.status, 0) << commands << "\n" << r.output;
}

}  // namespace

TEST(EngineDriverTest, DetectAndUsage) {
    ASSERT_TRUE(fs::exists(engine_bin()));
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_archives(dir, "zip -qr a.zip in && tar czf a.tar.gz in"));
    write_file(dir / "plain.txt", std::string("not an archive"));

    auto z = engine("detect " + q(dir / "a.zip"));
    EXPECT_EQ(z.status, 0);
    EXPECT_EQ(z.output, "zip\n");
    EXPECT_EQ(engine("detect " + q(dir / "a.tar.gz")).output, "tar.gz\n");
    auto none = engine("detect " + q(dir / "plain.txt"));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, "not recognised\n");

    // In turn: no command, an unknown one, a missing path, a missing destination, an unknown
    // option, an unknown policy and a writer count of zero. All are refused while reading the
    // arguments, before an archive is opened.
    for (const std::string& bad : std::vector<std::string>{"", "frobnicate x", "detect", "extract " + q(dir / "a.zip"),
                                   "list " + q(dir / "a.zip") + " --bogus",
                                   "extract " + q(dir / "a.zip") + " out --policy sometimes",
                                   "extract " + q(dir / "a.zip") + " out --writers 0"}) {
        auto r = engine(bad);
        EXPECT_EQ(r.status, 2) << bad << "\n" << r.output;
        EXPECT_NE(r.output.find("usage:"), std::string::npos) << bad;
    }
    // The command line is well formed here, so an absent file is an engine error with status 1,
    // and the message must name the path.
    auto missing = engine("list " + q(dir / "absent.zip"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find((dir / "absent.zip").string()), std::string::npos) << missing.output;
}

TEST(EngineDriverTest, ListsZipAndTar) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    // With -0 zip stores the data, so packed size equals size, and naming in/b.txt first fixes the
    // order of the entries.
    ASSERT_NO_FATAL_FAILURE(make_archives(dir, "TZ=UTC zip -q -0 -r a.zip in/b.txt in/docs && tar cf a.tar in/b.txt"));
    auto z = engine("list " + q(dir / "a.zip"));
    ASSERT_EQ(z.status, 0) << z.output;
    // The columns are kind, size, packed size, time and path, separated by tabs.
    EXPECT_EQ(z.output,
              "file\t12\t12\t2020-01-02T03:04:06Z\tin/b.txt\n"
              "folder\t0\t0\t2020-01-02T03:04:06Z\tin/docs/\n"
              "file\t5\t5\t2020-01-02T03:04:06Z\tin/docs/a.txt\n");
    auto t = engine("list " + q(dir / "a.tar"));
    ASSERT_EQ(t.status, 0) << t.output;
    EXPECT_EQ(t.output, "file\t12\t12\t2020-01-02T03:04:06Z\tin/b.txt\n");
}

TEST(EngineDriverTest, ExtractRestoresAndSettlesConflicts) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_archives(dir, "zip -qr a.zip in"));
    auto out = dir / "out";
    auto r = engine("extract " + q(dir / "a.zip") + " " + q(out) + " --writers 2");
    ASSERT_EQ(r.status, 0) << r.output;
    // The space after the 2 keeps a count such as 20 from matching.
    EXPECT_NE(r.output.find("files 2 "), std::string::npos) << r.output;
    EXPECT_EQ(read_text(out / "in/docs/a.txt"), "hello");
    struct stat st;
    ASSERT_EQ(::stat((out / "in/docs/a.txt").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, here those set by chmod before
    // packing.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // 2020-01-02 03:04:06 UTC in seconds: midnight is 1577923200, and 3 h 4 min 6 s add 11046.
    EXPECT_EQ(st.st_mtime, 1577934246);

    // With different contents on disk, a skipped file can be told from a replaced one. The default
    // policy skips both files and still ends with status 0.
    write_file(out / "in/b.txt", std::string("changed"));
    auto again = engine("extract " + q(dir / "a.zip") + " " + q(out));
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("skipped 2"), std::string::npos) << again.output;
    EXPECT_NE(again.output.find("warning: in/b.txt: "), std::string::npos) << again.output;
    EXPECT_EQ(read_text(out / "in/b.txt"), "changed");
    auto replace = engine("extract " + q(dir / "a.zip") + " " + q(out) + " --policy replace");
    ASSERT_EQ(replace.status, 0) << replace.output;
    EXPECT_EQ(read_text(out / "in/b.txt"), "second file\n");
    auto both = engine("extract " + q(dir / "a.zip") + " " + q(out) + " --policy keep-both");
    ASSERT_EQ(both.status, 0) << both.output;
    // The folder held two entries, docs and b.txt, so more than two means a second copy was
    // written beside the old one.
    EXPECT_GT(std::distance(fs::directory_iterator(out / "in"), fs::directory_iterator()), 2);
}

TEST(EngineDriverTest, PasswordsAndTesting) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_archives(dir, "zip -q -P right-one -r enc.zip in"));
    // The line end is not part of the password; only the first line's text counts.
    write_file(dir / "pw", std::string("right-one\n"));

    auto none = engine("test " + q(dir / "enc.zip"));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.output.find("a password is required"), std::string::npos) << none.output;
    auto wrong = engine("test " + q(dir / "enc.zip") + " --password Wr0ngSecret");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.output.find("wrong password"), std::string::npos) << wrong.output;
    // The rejected password must not appear in the error text.
    EXPECT_EQ(wrong.output.find("Wr0ngSecret"), std::string::npos);
    auto arg = engine("test " + q(dir / "enc.zip") + " --password right-one");
    EXPECT_EQ(arg.status, 0) << arg.output;
    EXPECT_EQ(arg.output, "ok\n");
    EXPECT_EQ(engine("test " + q(dir / "enc.zip"), "OMBIX_PASSWORD=right-one").status, 0);
    EXPECT_EQ(engine("test " + q(dir / "enc.zip") + " --password-file " + q(dir / "pw")).status, 0);
}

// --password reaches the reader once and serves every command: an
// encrypted 7z, whose data the random-access kit decodes, tests and
// extracts with it as well as listing.
TEST(EngineDriverTest, OnePasswordServesEveryCommand) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    // The -mhe=on option encrypts the headers too, so even listing hidden.7z needs the password,
    // while enc.7z hides only its data.
    ASSERT_NO_FATAL_FAILURE(make_archives(dir, "7zz a -bd -pright-one enc.7z in && 7zz a -bd -mhe=on -pright-one "
                                               "hidden.7z in"));
    for (const char* name : {"enc.7z", "hidden.7z"}) {
        SCOPED_TRACE(name);
        const std::string arc = q(dir / name);
        auto listed = engine("list " + arc + " --password right-one");
        ASSERT_EQ(listed.status, 0) << listed.output;
        EXPECT_NE(listed.output.find("in/b.txt"), std::string::npos) << listed.output;
        auto tested = engine("test " + arc + " --password right-one");
        EXPECT_EQ(tested.status, 0) << tested.output;
        EXPECT_EQ(tested.output, "ok\n");
        // Each archive gets its own destination, else the second extraction would skip the files
        // of the first.
        const fs::path out = dir / (std::string("out-") + name);
        auto extracted = engine("extract " + arc + " " + q(out) + " --password right-one");
        ASSERT_EQ(extracted.status, 0) << extracted.output;
        EXPECT_EQ(read_text(out / "in/docs/a.txt"), "hello");
        auto none = engine("test " + arc);
        EXPECT_EQ(none.status, 1);
        EXPECT_NE(none.output.find("a password is required"), std::string::npos) << none.output;
    }
}

TEST(EngineDriverTest, SplitSetsAndMissingVolumes) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    // Random bytes hardly compress, so the zip stays well above the 64k volume size and is really
    // split. The tar, over 200000 bytes, gives at least five pieces of 50000.
    write_file(dir / "in/big.bin", random_bytes(200000));
    ASSERT_NO_FATAL_FAILURE(make_archives(
        dir, "zip -q -r -s 64k z.zip in && tar cf - in | split -b 50000 -d -a 3 --numeric-suffixes=1 - t.tar."));
    // A set must open from whichever volume is named: the last one of the zip, or one from the
    // middle of either set.
    for (const char* first : {"z.zip", "z.z02", "t.tar.003"}) {
        auto r = engine("list " + q(dir / first));
        EXPECT_EQ(r.status, 0) << first << "\n" << r.output;
        EXPECT_NE(r.output.find("in/big.bin\n"), std::string::npos) << first;
    }
    EXPECT_EQ(engine("test " + q(dir / "t.tar.001")).status, 0);
    // The first piece is still there, so the gap has to be found while gathering the set, and the
    // message must give the missing piece's path.
    fs::remove(dir / "t.tar.002");
    auto gap = engine("list " + q(dir / "t.tar.001"));
    EXPECT_EQ(gap.status, 1);
    EXPECT_NE(gap.output.find("missing volume: " + (dir / "t.tar.002").string()), std::string::npos) << gap.output;
    fs::remove(dir / "z.z01");
    auto zgap = engine("list " + q(dir / "z.z02"));
    EXPECT_EQ(zgap.status, 1);
    EXPECT_NE(zgap.output.find("missing volume: " + (dir / "z.z01").string()), std::string::npos) << zgap.output;
}

// The driver leaves the replaced archive's last close to a child process
// that waits for it to exit: the output is complete and the new archive in
// place when the command returns, and nothing else of it lingers.
TEST(EngineDriverTest, EditRenamesInPlaceAndReturnsAtOnce) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_archives(dir, "TZ=UTC zip -q -r a.zip in"));
    auto e = engine("edit " + q(dir / "a.zip") + " --rename in/b.txt=in/c.txt");
    ASSERT_EQ(e.status, 0) << e.output;
    // The archive has four entries: in/, in/docs/ and the two files. The renamed one counts as
    // copied too, as its data is carried over. The size is read from disk after the command, so it
    // must match the finished file.
    EXPECT_EQ(e.output, "copied 4 added 0 renamed 1 deleted 0 replaced 0 size " +
                            std::to_string(fs::file_size(dir / "a.zip")) + "\n");
    auto z = engine("list " + q(dir / "a.zip"));
    ASSERT_EQ(z.status, 0) << z.output;
    EXPECT_NE(z.output.find("\tin/c.txt\n"), std::string::npos) << z.output;
    EXPECT_EQ(z.output.find("in/b.txt"), std::string::npos) << z.output;
    // The -A option shows dot files as well, so a leftover temporary file would break the match.
    EXPECT_EQ(run("cd " + q(dir.path()) + " && ls -A").output, "a.zip\nin\n");
    auto t = engine("test " + q(dir / "a.zip"));
    EXPECT_EQ(t.status, 0) << t.output;
}
