// The private temporary area: root privacy, job folders, leases, removal
// without following links, the sweep and the quit clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/core/tmp.hpp"
#include "support/test_util.hpp"

namespace ombix::app::tmp {
namespace {

using ombix::test::TempDir;

// Points TMPDIR at a scratch folder for one test.
class Tmp : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer that getenv returned. old_ stays empty when TMPDIR was not set.
        const char* old = std::getenv("TMPDIR");
        if (old) old_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // Runs after a failed ASSERT too, so later tests in this process do not inherit a TMPDIR that
    // points at a removed folder.
    void TearDown() override {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    // Waits for a background removal.
    static bool gone_soon(const fs::path& p) {
        // 200 tries 5 ms apart give the removal about a second before the test counts it as
        // failed.
        for (int i = 0; i < 200; ++i) {
            // symlink_status looks at the entry itself, so a link whose target is missing still
            // counts as present.
            if (!fs::exists(fs::symlink_status(p))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // GoogleTest builds a new fixture object for each test, so each one starts with its own
    // scratch folder.
    TempDir dir_;
    std::optional<std::string> old_;
};

// The number must fill the text up to the first dash or the end: "12a-1" fails on its letter and
// "-3" has nothing before its dash. 99999999999 does not fit in 32 bits and is refused as well.
TEST(ParsePid, LeadingNumberOnly) {
    EXPECT_EQ(parse_pid("812-open"), 812u);
    EXPECT_EQ(parse_pid("+812-3"), 812u);
    EXPECT_EQ(parse_pid("4242"), 4242u);
    EXPECT_EQ(parse_pid("-3"), std::nullopt);
    EXPECT_EQ(parse_pid("abc-1"), std::nullopt);
    EXPECT_EQ(parse_pid("99999999999-1"), std::nullopt);
    EXPECT_EQ(parse_pid(".DS_Store"), std::nullopt);
    EXPECT_EQ(parse_pid("12a-1"), std::nullopt);
}

TEST_F(Tmp, RootIsPrivateAndRefusedWhenNotARealFolder) {
    auto r = root();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, dir_.path() / "Ombix");
    struct stat st;
    // lstat describes the entry itself, where stat would describe the target of a link.
    ASSERT_EQ(::lstat(r->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(r->c_str(), 0777);  // widened by someone: made private again
    // root() also handles a folder that already exists, setting its mode back on the way.
    ASSERT_TRUE(root());
    ASSERT_EQ(::lstat(r->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::remove(*r);
    fs::create_directory(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", *r);  // a planted link
    // The link leads to a real folder, but accepting it would put the temporary files wherever the
    // link points.
    EXPECT_FALSE(root());
    // fs::remove deletes the link and leaves its target, which frees the name for a real folder.
    fs::remove(*r);

    fs::create_directory(*r);
    ASSERT_EQ(::chown(r->c_str(), 65534, 65534), 0);  // another user's folder
    if (::getuid() == 0) {
        EXPECT_FALSE(root());
    }
}

TEST_F(Tmp, JobFoldersNumberAcrossKindsAndWindows) {
    auto a = job_folder(1001, "preview");
    // Window id 0 stands for no window: its jobs go under "<pid>-open" instead of "<pid>-<id>".
    auto b = job_folder(0, "open");
    auto c = job_folder(1002, "drag");
    ASSERT_TRUE(a && b && c);
    // Takes the digits after the first dash of the folder's name, so "preview-7" gives 7.
    auto number = [](const fs::path& p) {
        std::string n = p.filename().string();
        return std::stoull(n.substr(n.find('-') + 1));
    };
    // One counter serves all kinds and windows. The test compares differences, not fixed numbers,
    // since other tests in the process may have advanced it.
    EXPECT_EQ(number(*b), number(*a) + 1);
    EXPECT_EQ(number(*c), number(*b) + 1);
    std::string pid = std::to_string(::getpid());
    EXPECT_EQ(a->parent_path().filename(), pid + "-1001");
    EXPECT_EQ(b->parent_path().filename(), pid + "-open");
    EXPECT_TRUE(fs::is_directory(*c));
}

TEST_F(Tmp, WindowFolderLivesUntilTheLastLeaseOfAClosedWindow) {
    // Leases are kept by free functions, outside the fixture, so this test uses ids that no other
    // test here uses.
    const uint64_t id = 2001;
    ASSERT_TRUE(job_folder(id, "preview"));
    fs::path folder = window_folder(id);
    acquire(id);
    acquire(id);
    // Closing with two leases held only marks the window; the folder has to wait for the second
    // release.
    window_closed(id);
    EXPECT_EQ(lease_count(id), 2u);
    release(id);
    // Removal runs in the background, so a wrong one started by the first release gets 20 ms to
    // show itself before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(folder));
    release(id);
    EXPECT_EQ(lease_count(id), 0u);
    EXPECT_TRUE(gone_soon(folder));
    release(id);  // an extra release is harmless

    // A window without leases: removed at once, missing folder and all.
    const uint64_t other = 2002;
    ASSERT_TRUE(job_folder(other, "drag"));
    window_closed(other);
    EXPECT_TRUE(gone_soon(window_folder(other)));
    window_closed(2003);
}

TEST_F(Tmp, RemovalNeverFollowsLinks) {
    fs::path outside = dir_ / "outside";
    fs::create_directories(outside / "keep");
    ombix::test::write_file(outside / "keep" / "precious.txt", std::string("x"));
    fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "a" / "b");
    ombix::test::write_file(tree / "a" / "b" / "f", std::string("y"));
    // A walk that entered this link would delete the files under outside, beyond the tree.
    fs::create_directory_symlink(outside, tree / "a" / "link");
    fs::create_symlink(outside / "keep" / "precious.txt", tree / "file-link");
    remove_tree(tree);
    // A plain exists() follows links and could miss one left behind, so the entry itself is
    // checked.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt"));

    // A link given as the tree itself is unlinked, not entered.
    fs::create_directory_symlink(outside, dir_ / "top-link");
    remove_tree(dir_ / "top-link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "top-link")));
    EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt"));
}

TEST_F(Tmp, SweepRemovesOnlyFoldersOfEndedProcesses) {
    fs::path r = *root();
    pid_t child = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the parent, so the child
    // neither repeats its output nor runs its clean-up.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);  // reaped: its id names no process now
    std::string dead = std::to_string(child);
    std::string self = std::to_string(::getpid());
    // Covers an ended process, this one, process 1 and two names without a number. Each folder
    // gets a subfolder, so removal has to work on folders that are not empty.
    for (const std::string& n : std::vector<std::string>{dead + "-7", dead + "-open", self + "-1", "1-3", ".DS_Store", "notes"})
        fs::create_directories(r / n / "inner");
    sweep_stale(r);
    EXPECT_FALSE(fs::exists(r / (dead + "-7")));
    EXPECT_FALSE(fs::exists(r / (dead + "-open")));
    EXPECT_TRUE(fs::exists(r / (self + "-1")));
    EXPECT_TRUE(fs::exists(r / "1-3"));  // process 1 runs
    EXPECT_TRUE(fs::exists(r / ".DS_Store"));
    EXPECT_TRUE(fs::exists(r / "notes"));
    EXPECT_TRUE(process_alive(1));
    EXPECT_TRUE(process_alive(static_cast<uint32_t>(::getpid())));
    EXPECT_FALSE(process_alive(static_cast<uint32_t>(child)));
}

TEST_F(Tmp, QuitRenamesAndRemovesOnlyThisProcesssFolders) {
    fs::path r = *root();
    const uint32_t pid = 424242;  // stands for the quitting process
    for (std::string n : {"424242-1", "424242-open", "424242-quit-5-0", "777-2"})
        fs::create_directories(r / n / "x");
    // The folder is listed straight after the call, so all three entries of 424242 must be gone by
    // its return, including the one that already bears a quit name.
    EXPECT_TRUE(clean_up_at_quit(r, pid, 2000));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(r)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"777-2"});
}

TEST(OpenCopy, AClosedWindowsArchiveGoesWithTheFoldersItLeavesEmpty) {
    TempDir d;
    fs::path root = d / "123-open";
    fs::create_directories(root / "open-4" / "inner");
    ombix::test::write_file(root / "open-4" / "inner" / "inner.zip", std::string("zip"));
    fs::create_directories(root / "open-5");
    ombix::test::write_file(root / "open-5" / "inner.zip", std::string("zip"));
    ombix::test::write_file(root / "open-5" / "other.txt", std::string("other"));
    EXPECT_TRUE(path_under(root / "open-4" / "inner" / "inner.zip", root));
    // "123-open2" starts with the text "123-open" but is another folder, so a path is matched by
    // whole components and not by its leading characters.
    EXPECT_FALSE(path_under(d / "123-open2" / "x.zip", root));
    // Removing the file leaves inner empty, and removing inner leaves open-4 empty, so both go;
    // the climb ends below root.
    clean_open_copy(root / "open-4" / "inner" / "inner.zip", root);
    EXPECT_FALSE(fs::exists(root / "open-4"));
    EXPECT_TRUE(fs::exists(root));
    // Another item in the same job folder keeps it.
    clean_open_copy(root / "open-5" / "inner.zip", root);
    EXPECT_FALSE(fs::exists(root / "open-5" / "inner.zip"));
    EXPECT_TRUE(fs::exists(root / "open-5" / "other.txt"));
}

}  // namespace
}  // namespace ombix::app::tmp
