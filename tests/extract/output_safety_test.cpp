// Extraction under faults: runs killed part-way, temporary files left by
// dead processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "output_test_util.hpp"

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
    // Waits until `files` items sit under real names and a temporary file
    // is being written; false when the run ended first.
    auto wait_for = [&](pid_t pid, const fs::path& folder, int files) {
        for (int spin = 0; spin < 20000; ++spin) {
            int real = 0;
            bool temp = false;
            std::error_code ec;
            for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
                if (is_temp(it->path()))
                    temp = true;
                else
                    ++real;
            if (real >= files && temp) return true;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return false;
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
            const bool caught = wait_for(pid, out / "in", point);
            if (caught) ::kill(pid, sig);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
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
