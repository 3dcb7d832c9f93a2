// Unattended runs of the archive window: listing real archives and quitting,
// a password answered by the script, a failed listing, and a picture of a
// folder of an archive.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "support/asan.hpp"
#include "support/test_util.hpp"

namespace ombix::test::app_window_run_test {
namespace {

// Runs the real application binary from the shell without a display and judges it by its exit
// status, its error output and the files it writes. A fixture built once supplies a zip, a tar.xz,
// a locked zip and a broken one. Environment variables script each run: app_command puts them into
// the command line and run_app executes it and keeps the error stream, where the metric lines
// appear. Each launch runs under timeout, so a hung application ends with a failing status instead
// of blocking the tests.
struct Fixture {
    TempDir dir;
    fs::path zip, txz, locked, broken;
    Fixture() {
        fs::create_directories(dir / "in" / "docs" / "sub");
        write_file(dir / "in" / "docs" / "readme.txt", std::string("hello\n"));
        write_file(dir / "in" / "docs" / "notes 10.txt", std::string(3000, 'n'));
        write_file(dir / "in" / "docs" / "notes 9.txt", std::string(20, 'n'));
        write_file(dir / "in" / "docs" / "photo.JPG", random_bytes(5000));
        write_file(dir / "in" / "docs" / "sub" / "deep.md", std::string("# deep\n"));
        write_file(dir / "in" / "top.bin", random_bytes(70000));
        zip = dir / "a.zip";
        txz = dir / "b.tar.xz";
        locked = dir / "locked.zip";
        broken = dir / "broken.zip";
        // Paths are quoted before they enter a command line, so a space or quote in the temporary
        // path does not split it.
        std::string in = sh_quote((dir / "in").string());
        // Changing into the folder first makes the entry names relative, such as docs/readme.txt;
        // the picture test relies on that when it opens "docs".
        run("cd " + in + " && zip -qr " + sh_quote(zip.string()) + " docs top.bin");
        run("cd " + in + " && tar -cJf " + sh_quote(txz.string()) + " docs top.bin");
        run("cd " + in + " && zip -qr -P secret " + sh_quote(locked.string()) + " docs");
        // These first four bytes are the signature of a ZIP entry, so the file begins like a ZIP
        // but holds no valid record after it.
        write_file(broken, std::string("PK\x03\x04 this is no archive at all"));
    }
};

const Fixture& fixture() {
    // Built on first use and kept until the process ends. The tests share these archives, so none
    // of them may change one.
    static Fixture f;
    return f;
}

std::string app_command(const std::string& env, const fs::path& archive, int timeout_s) {
    // One home serves all runs of this process, so settings written by one run are there for the
    // next.
    static TempDir home;
    // The display variables are removed and Qt draws offscreen, so a desktop session on the
    // machine plays no part. The fixed locale keeps messages in the English that the failed
    // listing test compares. The caller's variables come later in the env command and therefore
    // win over these.
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL= "
           "XDG_CONFIG_HOME=" + sh_quote((home / "config").string()) +
           " TMPDIR=" + sh_quote(home.path().string()) + " " + env + " timeout " + std::to_string(timeout_s) + " " +
           sh_quote(ombix::test::app_bin().string()) + " " + sh_quote(archive.string());
}

CommandResult run_app(const std::string& env, const fs::path& archive, int timeout_s = 30) {
    // The order of the redirections matters: the error stream first takes over the captured
    // output, then standard output is discarded. The other way round both would be lost.
    return run(app_command(env, archive, timeout_s) + " 2>&1 >/dev/null");
}

bool has_line_starting(const std::string& out, const std::string& start) {
    // The text must open the output or follow a line break, so a match in the middle of a line
    // does not count.
    return out.starts_with(start) || out.find("\n" + start) != std::string::npos;
}

TEST(WindowRun, ListsAndQuits) {
    OMBIX_REQUIRE_TOOL("zip");
    for (const fs::path& a : {fixture().zip, fixture().txz}) {
        CommandResult r = run_app("OMBIX_METRICS=1 OMBIX_QUIT_AFTER_LIST=1", a);
        EXPECT_EQ(r.status, 0) << a << "\n" << r.output;
        // The space that ends each name keeps a longer metric name from matching.
        for (const char* m : {"OMBIX_METRIC archive_opened ", "OMBIX_METRIC first_rows ",
                              "OMBIX_METRIC list_complete ", "OMBIX_METRIC quit "})
            EXPECT_TRUE(has_line_starting(r.output, m)) << a << " lacks " << m << "\n" << r.output;
    }
    CommandResult exit_run = run_app("OMBIX_EXIT_AFTER_LIST=1", fixture().zip);
    EXPECT_EQ(exit_run.status, 0) << exit_run.output;
    // Without OMBIX_METRICS the run must leave the error stream empty, so a stray warning fails
    // the test too.
    EXPECT_EQ(exit_run.output, "");
}

TEST(WindowRun, EncryptedZipListsWithoutAPassword) {
    // ZIP keeps its names in the clear: the listing needs no password, and
    // the lock shows in the status line; the password is asked for by jobs.
    OMBIX_REQUIRE_TOOL("zip");
    CommandResult r = run_app("OMBIX_QUIT_AFTER_LIST=1", fixture().locked);
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(WindowRun, AFailedListingEndsTheRunWithItsText) {
    CommandResult r = run_app("OMBIX_METRICS=1 OMBIX_QUIT_AFTER_LIST=1", fixture().broken);
    // Status 1 sets a reported failure apart from a timeout, which would give 124.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Ombix cannot open this file."), std::string::npos) << r.output;
    EXPECT_TRUE(has_line_starting(r.output, "OMBIX_METRIC list_failed 0.0")) << r.output;
}

TEST(WindowRun, PictureOfAFolder) {
    OMBIX_REQUIRE_TOOL("zip");
    fs::path png = fixture().dir / "docs.png";
    CommandResult r = run_app("OMBIX_OPEN_FOLDER=docs OMBIX_SCREENSHOT_OPEN=" + sh_quote(png.string()), fixture().zip);
    ASSERT_EQ(r.status, 0) << r.output;
    auto bytes = read_file(png);
    // The size is asserted first, which keeps the byte access below in range and rules out a stub
    // of a picture.
    ASSERT_GT(bytes.size(), 5000u);
    // A PNG file starts with a byte that is no text, followed by these three letters.
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
}

TEST(WindowRun, ReopenCycle) {
    OMBIX_REQUIRE_TOOL("zip");
    CommandResult r = run_app("OMBIX_CYCLE=2", fixture().zip);
    EXPECT_EQ(r.status, 0) << r.output;
    // The space after the cycle number keeps 1 from matching 10.
    EXPECT_TRUE(has_line_starting(r.output, "OMBIX_METRIC cycle_footprint_mib 1 ")) << r.output;
    EXPECT_TRUE(has_line_starting(r.output, "OMBIX_METRIC cycle_footprint_mib 2 ")) << r.output;
}

// Footprint lines: "OMBIX_METRIC cycle_footprint_mib <n> <MiB>", by n.
std::map<int, double> footprints(const std::string& out) {
    std::map<int, double> by_step;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        int step = 0;
        double mib = 0;
        // sscanf returns 2 only when both the step and the size were read, so other lines are
        // skipped. A repeated step keeps its last value.
        if (std::sscanf(line.c_str(), "OMBIX_METRIC cycle_footprint_mib %d %lf", &step, &mib) == 2) by_step[step] = mib;
    }
    return by_step;
}

TEST(WindowRun, ReopeningLeaksNothing) {
    // 20,000 entries: a listing kept by mistake costs megabytes per cycle.
#if defined(OMBIX_TEST_ASAN)
    GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
    TempDir dir;
    fs::path zip = dir / "big.zip";
    // Python writes the entries straight into the archive, so no 20,000 files are made on disk.
    // They fall into 100 folders of 200: entry 399 becomes d1/file199.txt.
    CommandResult made = run("python3 -c 'import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                             "    for i in range(20000): z.writestr(f\"d{i // 200}/file{i % 200}.txt\", b\"\")' " +
                             sh_quote(zip.string()));
    ASSERT_EQ(made.status, 0) << made.output;
    const int cycles = 6;
    CommandResult r = run_app("OMBIX_CYCLE=" + std::to_string(cycles), zip);
    ASSERT_EQ(r.status, 0) << r.output;
    std::map<int, double> mib = footprints(r.output);
    // Six distinct steps with 1 as the lowest and 6 as the highest leave no gap, so the lookups of
    // steps 2 and 6 below find real figures instead of inserting zeros.
    ASSERT_EQ(mib.size(), static_cast<size_t>(cycles)) << r.output;
    EXPECT_EQ(mib.begin()->first, 1);
    EXPECT_EQ(mib.rbegin()->first, cycles);
    EXPECT_GT(mib[2], 1.0);
    // Growth is counted from the second cycle, so what the first one sets up once is not taken for
    // a leak. Four more cycles may add less than 5 MiB together, about 1.25 each.
    EXPECT_LT(mib[cycles] - mib[2], 5.0) << r.output;
}

TEST(WindowRun, CycleHoldKeepsTheProcessAfterTheLastCycle) {
    OMBIX_REQUIRE_TOOL("zip");
    // Waits for the first cycle's line however slow the machine, then gives
    // the process a second more: it must still be running, with no second
    // cycle. Status 124 says it was still running when stopped.
    CommandResult r = run("log=$(mktemp) && { " + app_command("OMBIX_CYCLE=0 OMBIX_CYCLE_HOLD=", fixture().zip, 300) +
                          " >/dev/null 2>\"$log\" & pid=$!; i=0; "
                          "while [ $i -lt 1200 ] && ! grep -q cycle_footprint_mib \"$log\" && kill -0 $pid 2>/dev/null; "
                          "do sleep 0.1; i=$((i+1)); done; sleep 1; alive=0; kill -0 $pid 2>/dev/null && alive=1; "
                          "kill $pid 2>/dev/null; wait $pid; cat \"$log\"; rm -f \"$log\"; "
                          "[ $alive = 1 ] && exit 124; exit 0; }");
    EXPECT_EQ(r.status, 124) << r.output;
    // The log is printed after the process has been stopped and waited for, so it holds all that
    // the run wrote by then.
    EXPECT_TRUE(r.output.starts_with("OMBIX_METRIC cycle_footprint_mib 1 ")) << r.output;
    EXPECT_EQ(r.output.find("cycle_footprint_mib 2 "), std::string::npos) << r.output;
}

TEST(WindowRun, CycleThatIsNoNumberStartsNoCycle) {
    OMBIX_REQUIRE_TOOL("zip");
    // "x" is no number, so the run goes on as an ordinary listing and the second variable ends it.
    CommandResult r = run_app("OMBIX_CYCLE=x OMBIX_EXIT_AFTER_LIST=1", fixture().zip);
    EXPECT_EQ(r.status, 0) << r.output;
    // A started cycle would have printed its footprint line here.
    EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace ombix::test::app_window_run_test
