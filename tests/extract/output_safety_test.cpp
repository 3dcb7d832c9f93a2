// Extraction under faults: runs killed part-way, temporary files left by
// dead processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <thread>

#include "support/output_test_util.hpp"

using namespace ombix;
using namespace ombix::test;

extern char** environ;

namespace {

// The pid of a process that has just ended (and been reaped).
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

std::string temp_name(pid_t pid, uint64_t n) {
    return ".ombix-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
}

bool is_temp(const fs::path& p) { return output::temp_name_pid(p.filename().string()).has_value(); }

}  // namespace

TEST(StaleTemporaries, NamesRecognised) {
    struct Case {
        std::string_view name;
        std::optional<pid_t> pid;
    };
    const Case cases[] = {
        {".ombix-4242-17.tmp", 4242}, {".ombix-1-0.tmp", 1},         {".ombix-4242-.tmp", {}},
        {".ombix--17.tmp", {}},       {".ombix-42x-1.tmp", {}},      {".ombix-42-1x.tmp", {}},
        {"ombix-42-1.tmp", {}},       {".ombix-42-1.tmp.keep", {}},  {".ombix-0-1.tmp", {}},
        {".ombix-1234567890-1.tmp", {}}, {".ombix-42-1-2.tmp", {}},  {"report.txt", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(output::temp_name_pid(c.name), c.pid) << c.name;
}

// A run removes the temporary files of dead processes in the folders it
// writes into, and nothing else.
TEST(StaleTemporaries, RemovedWhereTheRunWrites) {
    TempDir tmp;
    const pid_t dead = dead_pid();
    const pid_t live = ::getppid();
    const std::vector<std::string> stale = {temp_name(dead, 3), "sub/" + temp_name(dead, 9)};
    const std::vector<std::string> kept = {temp_name(live, 4),        temp_name(::getpid(), 5),
                                           "ombix-" + std::to_string(dead) + "-3.tmp",
                                           temp_name(dead, 6) + ".keep", "other/" + temp_name(dead, 7),
                                           "keep.txt"};
    for (const auto& n : stale) write_file(tmp / n, std::string("partial"));
    for (const auto& n : kept) write_file(tmp / n, std::string("mine"));
    ASSERT_TRUE(fs::exists(tmp / "other"));

    auto s = session_at(tmp.path());
    ASSERT_TRUE(put(*s, "a.txt", "a").value());
    ASSERT_TRUE(put(*s, "sub/b.txt", "b").value());
    ASSERT_TRUE(OutputSession::complete(std::move(s)));
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(tmp / n)) << n;
    for (const auto& n : kept) EXPECT_EQ(read_text(tmp / n), "mine") << n;
}

// The driver killed at several points (a file half-written, between files)
// leaves no short file under a real name; SIGTERM cancels cleanly with exit
// status 130, and a second run completes what a SIGKILL left.
TEST(KilledExtraction, NoShortFileUnderARealName) {
    OMBIX_REQUIRE_TOOL("tar");
    TempDir tmp;
    constexpr int kFiles = 4;
    constexpr size_t kSize = 6u << 20;
    std::vector<std::vector<uint8_t>> content;
    for (int i = 0; i < kFiles; ++i) {
        content.push_back(random_bytes(kSize, 100 + i));
        write_file(tmp / ("in/f" + std::to_string(i)), content.back());
    }
    auto made = run("cd " + sh_quote(tmp.path().string()) + " && tar cf a.tar in");
    ASSERT_EQ(made.status, 0) << made.output;

    auto check = [&](const fs::path& out, bool complete) {
        for (int i = 0; i < kFiles; ++i) {
            const fs::path p = out / ("in/f" + std::to_string(i));
            if (!fs::exists(p)) {
                EXPECT_FALSE(complete) << p;
                continue;
            }
            EXPECT_EQ(fs::file_size(p), kSize) << p;
            EXPECT_TRUE(read_file(p) == content[i]) << p;
        }
    };
    // Waits until exactly `files` items sit under real names and a
    // temporary file is being written: with one writer that is the next
    // file, so the signal lands with a whole file still to write (a later
    // one's temporary could be about to be renamed, the run then finished
    // with nothing left to cancel). False when the run ended first (then
    // reaped, its status in `status`).
    auto wait_for = [&](pid_t pid, const fs::path& folder, int files, bool& reaped, int& status) {
        for (int spin = 0; spin < 20000; ++spin) {
            int real = 0;
            bool temp = false;
            std::error_code ec;
            for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
                if (is_temp(it->path()))
                    temp = true;
                else
                    ++real;
            if (real == files && temp) return true;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    };

    const std::string bin = engine_bin().string();
    const std::string archive = (tmp / "a.tar").string();
    int landed = 0;
    for (int sig : {SIGKILL, SIGTERM}) {
        for (int point : {0, 2}) {
            const fs::path out = tmp / ("out-" + std::to_string(sig) + "-" + std::to_string(point));
            fs::create_directories(out / "in");
            const std::string dest = out.string();
            // One writer lane: large entries are written in archive order.
            const char* argv[] = {bin.c_str(), "extract", archive.c_str(), dest.c_str(), "--writers", "1", nullptr};
            posix_spawn_file_actions_t quiet;
            posix_spawn_file_actions_init(&quiet);
            posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            const int spawned = ::posix_spawn(&pid, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ);
            posix_spawn_file_actions_destroy(&quiet);
            ASSERT_EQ(spawned, 0);
            int status = 0;
            bool reaped = false;
            const bool caught = wait_for(pid, out / "in", point, reaped, status);
            if (caught) ::kill(pid, sig);
            if (!reaped) {
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            }
            SCOPED_TRACE("signal " + std::to_string(sig) + " at " + std::to_string(point));
            if (caught) {
                ++landed;
                if (sig == SIGKILL) {
                    EXPECT_TRUE(WIFSIGNALED(status));
                } else {
                    ASSERT_TRUE(WIFEXITED(status));
                    EXPECT_EQ(WEXITSTATUS(status), 130);
                    // A cancelled run removes its temporary file itself.
                    for (auto& e : fs::directory_iterator(out / "in")) EXPECT_FALSE(is_temp(e.path())) << e.path();
                }
            }
            check(out, !caught);
            // The default policy skips what is there and writes the rest;
            // what the killed run left is cleared away.
            auto again = run(sh_quote(bin) + " extract " + sh_quote(archive) + " " + sh_quote(dest));
            EXPECT_EQ(again.status, 0) << again.output;
            check(out, true);
            for (auto& e : fs::recursive_directory_iterator(out)) EXPECT_FALSE(is_temp(e.path())) << e.path();
        }
    }
    EXPECT_GT(landed, 0) << "no signal reached a running extraction";
}

// A folder already made, then swapped by another local user for a link to
// a folder outside: what follows lands in the held folder (now renamed,
// still inside) or is refused, never outside; links, times and modes too.
TEST(SwappedFolder, HeldFolderKeepsWritesInside) {
    for (bool openat2 : {true, false}) {
        SCOPED_TRACE(openat2 ? "openat2" : "component walk");
        fsx::set_openat2_allowed(openat2);
        TempDir tmp;
        fs::create_directories(tmp / "outside");
        ::chmod((tmp / "outside").c_str(), 0755);
        const fs::path dest = tmp / "dest";
        ExtractOptions o;
        o.restore_permissions = true;
        auto s = session_at(dest, o);
        ASSERT_TRUE(s->make_folder(folder("a", 0700, EntryTime::utc(1000000000))));
        ASSERT_TRUE(put(*s, "a/first", "1").value());
        ASSERT_EQ(::rename((dest / "a").c_str(), (dest / "moved").c_str()), 0);
        ASSERT_EQ(::symlink((tmp / "outside").c_str(), (dest / "a").c_str()), 0);

        ASSERT_TRUE(put(*s, "a/second", "2"));
        ASSERT_TRUE(s->make_symlink("a/link", "first"));
        ASSERT_TRUE(s->make_hard_link("a/hard", "a/first"));
        // Past the folders held open, a is looked up again and refused.
        for (int j = 0; j < 200; ++j) ASSERT_TRUE(put(*s, "many/f" + std::to_string(j) + "/x", "x").value());
        ASSERT_TRUE(put(*s, "a/third", "3"));
        ASSERT_TRUE(put(*s, "a/deeper/fourth", "4"));
        auto out = OutputSession::complete(std::move(s));
        ASSERT_TRUE(out);

        EXPECT_TRUE(fs::is_empty(tmp / "outside"));
        EXPECT_EQ(mode_of(tmp / "outside"), 0755u);
        for (const char* name : {"first", "second", "link", "hard"})
            EXPECT_TRUE(fs::exists(fs::symlink_status(dest / "moved" / name))) << name;
        EXPECT_FALSE(fs::exists(dest / "moved/third"));
        EXPECT_TRUE(has_warning(out->warnings, "a/third: a is a symlink; not extracting through it"));
        EXPECT_TRUE(has_warning(out->warnings, "a/deeper/fourth: a is a symlink; not extracting through it"));
    }
    fsx::set_openat2_allowed(true);
}

// The race itself: a helper thread swaps made folders for links to an
// outside folder, and back, in a loop, while writers extract many files.
TEST(SwappedFolder, RaceWithManyWritersWritesNothingOutside) {
    for (bool openat2 : {true, false}) {
        SCOPED_TRACE(openat2 ? "openat2" : "component walk");
        fsx::set_openat2_allowed(openat2);
        TempDir tmp;
        fs::create_directories(tmp / "outside");
        const fs::path dest = tmp / "dest";
        auto s = session_at(dest);
        constexpr int kFolders = 300;  // more than the folders held open
        constexpr int kFiles = 6000;
        for (int j = 0; j < kFolders; ++j) ASSERT_TRUE(s->make_folder(folder("d" + std::to_string(j) + "/sub")));

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> swaps{0};
        std::thread swapper([&] {
            uint64_t k = 0;
            while (!stop.load()) {
                for (int j = 0; j < kFolders && !stop.load(); j += 3) {
                    // Odd folders lose their inner folder, even ones the outer.
                    const fs::path outer = dest / ("d" + std::to_string(j));
                    const fs::path p = j % 2 ? outer / "sub" : outer;
                    if (::rename(p.c_str(), (dest / ("moved-" + std::to_string(k++))).c_str()) == 0) {
                        (void)::symlink((tmp / "outside").c_str(), p.c_str());
                        swaps.fetch_add(1);
                    } else {
                        (void)::unlink(p.c_str());
                        (void)::mkdir(p.c_str(), 0777);
                    }
                }
            }
        });
        std::atomic<uint64_t> failures{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w] {
                WorkerBuffer buf;
                CancelFlag cancel;
                Progress progress(cancel);
                for (int i = w; i < kFiles; i += 4) {
                    const std::string name = "d" + std::to_string(i % kFolders) + "/sub/f" + std::to_string(i);
                    io::SpanSource src({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
                    auto r = s->write_entry(src, OutputEntry{name, name.size(), std::nullopt, {}}, progress, buf);
                    if (!r) failures.fetch_add(1);
                    if (i % 10 == 0) {
                        auto l = s->make_symlink(name + ".link", "f");
                        if (!l) failures.fetch_add(1);
                    }
                }
            });
        }
        for (auto& t : writers) t.join();
        stop.store(true);
        swapper.join();
        auto out = OutputSession::complete(std::move(s));
        ASSERT_TRUE(out);
        EXPECT_GT(swaps.load(), 0u);
        EXPECT_TRUE(fs::is_empty(tmp / "outside")) << fs::begin(fs::directory_iterator(tmp / "outside"))->path();
        // Every entry is written (inside), skipped with a warning, or, where
        // the race left no folder to write into, failed with an error.
        EXPECT_EQ(out->files + out->links + out->skipped + failures.load(), uint64_t{kFiles + kFiles / 10});
    }
    fsx::set_openat2_allowed(true);
}
