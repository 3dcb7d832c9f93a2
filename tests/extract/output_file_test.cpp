// Writing one file (buffering, preallocation, modes, times, replacement,
// read errors), folder metadata at completion, and many writers at once.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/output_test_util.hpp"

namespace ombix {
namespace {

using namespace ombix::test;

// A source that gives its bytes, then fails with the given error.
class FailingSource final : public ByteSource {
public:
    FailingSource(std::vector<uint8_t> head, IoError err) : head_(std::move(head)), err_(std::move(err)) {}
    // Gives at most buf.size() bytes per call. Once the head is used up, a further read returns
    // err_ and not 0, so the reader sees a broken source rather than an end of data. With an empty
    // head the first read already fails.
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (pos_ < head_.size()) {
            size_t n = std::min(buf.size(), head_.size() - pos_);
            std::memcpy(buf.data(), head_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        return fail(err_);
    }

private:
    std::vector<uint8_t> head_;
    IoError err_;
    size_t pos_ = 0;
};

// A source that cancels the job once it has given `after` bytes.
class CancellingSource final : public ByteSource {
public:
    CancellingSource(std::vector<uint8_t> data, size_t after, CancelFlag& c)
        : data_(std::move(data)), after_(after), cancel_(c) {}
    // Cancelling is only a side effect: the read that reaches `after` still returns its bytes, and
    // the source itself never fails, so the writer has to notice the flag. With `after` at 1 MiB
    // and full reads of 64 KiB, the flag goes up in the 16th read.
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        // The 64 KiB cap keeps a large buffer from taking all the data in one read, so that the
        // cancel comes with data still left to write.
        size_t n = std::min({buf.size(), data_.size() - pos_, size_t{65536}});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        if (pos_ >= after_) cancel_.cancel();
        return n;
    }

private:
    std::vector<uint8_t> data_;
    size_t after_, pos_ = 0;
    CancelFlag& cancel_;
};

// Describes a symlink itself, not its target. The lstat result is ignored, so a missing path gives
// a zeroed struct, and a size of 0 alone does not prove that the file exists.
struct stat stat_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st;
}

TEST(OutputFile, EmptyEntryGetsItsTime) {
    TempDir tmp;
    auto s = session_at(tmp.path());
    // The value of put is true for an entry that was written and false for one that was skipped.
    // The 5 ns catch a time cut to whole seconds.
    ASSERT_TRUE(put(*s, "empty", "", std::nullopt, EntryTime::utc(1'000'000'000, 5)).value());
    struct stat st = stat_of(tmp / "empty");
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
}

TEST(OutputFile, CreationModes) {
    TempDir tmp;
    // The umask belongs to the whole process. It is fixed so that the expected modes do not depend
    // on the caller, and put back before the checks.
    const mode_t mask = ::umask(022);
    ExtractOptions keep;
    keep.restore_permissions = true;
    auto s = session_at(tmp / "keep", keep);
    ASSERT_TRUE(put(*s, "suid", "x", 04755).value());
    ASSERT_TRUE(put(*s, "nomode", "x").value());
    auto plain = session_at(tmp / "plain");
    ASSERT_TRUE(put(*plain, "suid", "x", 04755).value());
    ::umask(mask);
    // 022 takes nothing from 0755, and the set-user-id bit of the recorded 04755 does not come
    // through.
    EXPECT_EQ(mode_of(tmp / "keep/suid"), 0755u);
    EXPECT_EQ(mode_of(tmp / "keep/nomode"), 0644u);
    // Without restore_permissions the recorded mode is ignored, execute bits included: 0666 & ~022
    // = 0644, as for an entry without a mode.
    EXPECT_EQ(mode_of(tmp / "plain/suid"), 0644u);
}

TEST(OutputFile, ShortDataReleasesReservedSpace) {
    TempDir tmp;
    auto s = session_at(tmp.path());
    const auto data = random_bytes(3 << 20);
    WorkerBuffer buf;
    CancelFlag cancel;
    Progress progress(cancel);
    io::SpanSource src(data);
    // The entry claims 5 MiB but the source ends after 3 MiB. That is no error: the entry counts
    // as written, and the file follows the data.
    ASSERT_TRUE(s->write_entry(src, OutputEntry{"f", 5u << 20, std::nullopt, {}}, progress, buf).value());
    struct stat st = stat_of(tmp / "f");
    EXPECT_EQ(st.st_size, 3 << 20);
    // st_blocks counts units of 512 bytes. The 4 MiB limit lies between the 3 MiB of data and the
    // 5 MiB claimed, so it leaves room for file system overhead and still catches reserved space
    // that was not given back.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, (4u << 20));
    EXPECT_EQ(read_file(tmp / "f"), data);
    EXPECT_EQ(progress.done(), data.size());
}

TEST(OutputFile, WritesOfMixedSizes) {
    TempDir tmp;
    auto s = session_at(tmp.path());
    WorkerBuffer buf;
    // The size is given as 0 although more than 2 MiB follow: it does not limit what may be
    // written.
    auto f = s->begin(OutputEntry{"mixed", 0, std::nullopt, {}}, buf);
    ASSERT_TRUE(f && *f);
    const auto a = random_bytes(300 << 10, 1), b = random_bytes(2 << 20, 2), c = random_bytes(10, 3);
    // The first write is buffered whole; the second fills the buffer and
    // is taken only in part.
    auto n = (*f)->write(a);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, a.size());
    n = (*f)->write(b);
    ASSERT_TRUE(n);
    // write may take fewer bytes than offered and returns how many it took. Here that is just the
    // room left in the buffer after the 300 KiB of a.
    EXPECT_EQ(*n, WorkerBuffer::kSize - a.size());
    // Goes on at the first byte not taken; passing b whole would write its beginning twice.
    ASSERT_TRUE((*f)->write_all(std::span(b).subspan(*n)));
    ASSERT_TRUE((*f)->write_all(c));
    ASSERT_TRUE(s->finish(std::move(**f)));
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(read_file(tmp / "mixed"), want);
}

TEST(OutputFile, ReadErrorsAreDamageAndLeaveNothing) {
    struct Case {
        IoError err;
        EngineError want;
    };
    // Bad data keeps its message, an early end gets a fixed text, and an engine error packed into
    // an IoError comes out again as itself, so that a wrong password is not reported as damage.
    const Case cases[] = {
        {IoError::invalid_data("bad block"), EngineError::corrupt("bad block")},
        {IoError::unexpected_eof(), EngineError::corrupt("unexpected end of data")},
        {EngineError::into_io(EngineError::wrong_password()), EngineError::wrong_password()},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        auto s = session_at(tmp.path());
        WorkerBuffer buf;
        CancelFlag cancel;
        Progress progress(cancel);
        FailingSource src(random_bytes(100000), c.err);
        auto r = s->write_entry(src, OutputEntry{"f", 200000, std::nullopt, {}}, progress, buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want) << r.error().debug();
        EXPECT_FALSE(fs::exists(tmp / "f"));
    }
    // A disk-side failure stays Io.
    TempDir tmp;
    auto s = session_at(tmp.path());
    WorkerBuffer buf;
    CancelFlag cancel;
    Progress progress(cancel);
    // With an empty head the first read fails. This error comes through the source too, but an
    // errno value is not turned into damage.
    FailingSource src({}, IoError::from_errno(EIO));
    auto r = s->write_entry(src, OutputEntry{"f", 1, std::nullopt, {}}, progress, buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineError::Kind::Io));
}

TEST(OutputFile, CancelledReplacementKeepsOldFile) {
    TempDir tmp;
    write_file(tmp / "f", "old content");
    ExtractOptions o;
    o.policy = ConflictPolicy::Replace;
    auto s = session_at(tmp.path(), o);
    WorkerBuffer buf;
    CancelFlag cancel;
    Progress progress(cancel);
    CancellingSource src(random_bytes(4 << 20), 1 << 20, cancel);
    auto r = s->write_entry(src, OutputEntry{"f", 4u << 20, std::nullopt, {}}, progress, buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineError::Kind::Cancelled));
    EXPECT_EQ(read_text(tmp / "f"), "old content");
    EXPECT_EQ(snapshot(tmp.path()).size(), 1u);  // no .ombix- temporary file
}

// While a replacement is written, the new data sits in a hidden
// ".ombix-{pid}-{n}.tmp" beside the old file.
TEST(OutputFile, ReplacementUsesHiddenTemporaryName) {
    TempDir tmp;
    write_file(tmp / "d/f", "old");
    class Peek final : public ByteSource {
    public:
        explicit Peek(fs::path dir) : dir_(std::move(dir)) {}
        // Lists the folder from inside the first read, while the replacement is under way and both
        // files are there. The second read returns 0 to end the entry.
        IoResult<size_t> read(std::span<uint8_t> buf) override {
            if (done_) return 0;
            done_ = true;
            for (auto& e : fs::directory_iterator(dir_)) seen.push_back(e.path().filename().string());
            buf[0] = 'n';
            return 1;
        }
        std::vector<std::string> seen;

    private:
        fs::path dir_;
        bool done_ = false;
    } peek(tmp / "d");
    ExtractOptions o;
    o.policy = ConflictPolicy::Replace;
    auto s = session_at(tmp.path(), o);
    WorkerBuffer buf;
    CancelFlag cancel;
    Progress progress(cancel);
    ASSERT_TRUE(s->write_entry(peek, OutputEntry{"d/f", 1, std::nullopt, {}}, progress, buf).value());
    ASSERT_EQ(peek.seen.size(), 2u);
    // Directory order is not fixed, so whichever name is not f is the temporary one. The size
    // check above keeps both indexes valid.
    std::string temp = peek.seen[0] == "f" ? peek.seen[1] : peek.seen[0];
    const std::string prefix = ".ombix-" + std::to_string(::getpid()) + "-";
    EXPECT_TRUE(temp.starts_with(prefix)) << temp;
    EXPECT_TRUE(temp.ends_with(".tmp")) << temp;
    EXPECT_EQ(read_text(tmp / "d/f"), "n");
    EXPECT_EQ(snapshot(tmp / "d").size(), 1u);
}

TEST(OutputFile, QuarantineUpTo256Bytes) {
    TempDir tmp;
    // 256 bytes is the longest value accepted. One byte more gives no value at all, not a
    // shortened one.
    for (size_t len : {256u, 257u}) {
        const fs::path archive = tmp / ("a" + std::to_string(len));
        write_file(archive, "x");
        std::vector<uint8_t> v(len, 'q');
        ASSERT_EQ(::setxattr(archive.c_str(), "user.com.apple.quarantine", v.data(), v.size(), 0), 0);
        auto q = output::read_quarantine(archive);
        if (len == 256) {
            ASSERT_TRUE(q);
            EXPECT_EQ(*q, v);
            ExtractOptions o;
            o.quarantine = q;
            auto s = session_at(tmp / "out", o);
            ASSERT_TRUE(put(*s, "d/f", "x").value());
            EXPECT_EQ(output::read_quarantine(tmp / "out/d/f"), v);
            // d was not an entry of its own, only made as the parent of d/f, and is marked as
            // well.
            EXPECT_EQ(output::read_quarantine(tmp / "out/d"), v);
        } else {
            EXPECT_FALSE(q);
        }
    }
}

TEST(OutputComplete, FolderModesAndTimesDeepestFirst) {
    TempDir tmp;
    const mode_t mask = ::umask(022);
    ExtractOptions o;
    o.restore_permissions = true;
    fs::create_directory(tmp / "pre");
    fs::permissions(tmp / "pre", fs::perms(0751));
    auto s = session_at(tmp.path(), o);
    ASSERT_TRUE(s->make_folder(folder("a", 0500, EntryTime::utc(100))));
    ASSERT_TRUE(s->make_folder(folder("a/b", 0555, EntryTime::utc(200))));
    ASSERT_TRUE(s->make_folder(folder("a/b/c", 0777, EntryTime::utc(300))));
    ASSERT_TRUE(s->make_folder(folder("t", std::nullopt, EntryTime::utc(400))));
    ASSERT_TRUE(s->make_folder(folder("pre", 0700, EntryTime::utc(500))));
    // A new file changes the modification time of its folder, so the times checked below can hold
    // only if they are set after these writes. Writing into a, recorded as 0500, must also work.
    ASSERT_TRUE(put(*s, "a/b/c/f", "x").value());
    ASSERT_TRUE(put(*s, "a/g", "x").value());
    ASSERT_TRUE(put(*s, "t/h", "x").value());
    auto out = OutputSession::complete(std::move(s));
    ::umask(mask);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->folders, 5u);
    EXPECT_EQ(out->files, 3u);
    // As recorded under the umask, the owner keeping full access.
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    // 0555 gains the owner's write bit and becomes 0755, as 0500 above becomes 0700. 0777 loses
    // the write bits of group and others to the umask and ends at 0755 too.
    EXPECT_EQ(mode_of(tmp / "a/b"), 0755u);
    EXPECT_EQ(mode_of(tmp / "a/b/c"), 0755u);
    EXPECT_EQ(stat_of(tmp / "a").st_mtime, 100);
    EXPECT_EQ(stat_of(tmp / "a/b").st_mtime, 200);
    EXPECT_EQ(stat_of(tmp / "a/b/c").st_mtime, 300);
    EXPECT_EQ(stat_of(tmp / "t").st_mtime, 400);
    // A folder that was there before the run keeps its mode and does not get the recorded time,
    // though it counts among the 5 folders.
    EXPECT_EQ(mode_of(tmp / "pre"), 0751u);
    EXPECT_NE(stat_of(tmp / "pre").st_mtime, 500);
    fs::permissions(tmp / "a", fs::perms(0755));
    fs::permissions(tmp / "a/b", fs::perms(0755));
}

TEST(OutputComplete, NarrowUmaskAndNoRestore) {
    TempDir tmp;
    const mode_t mask = ::umask(077);
    ExtractOptions o;
    o.restore_permissions = true;
    auto s = session_at(tmp / "r", o);
    ASSERT_TRUE(s->make_folder(folder("x", 0755, {})));
    ASSERT_TRUE(OutputSession::complete(std::move(s)));
    auto plain = session_at(tmp / "p");
    ASSERT_TRUE(plain->make_folder(folder("x", 0555, EntryTime::utc(42))));
    ASSERT_TRUE(OutputSession::complete(std::move(plain)));
    ::umask(mask);
    // 0755 & ~077 = 0700: restoring a mode does not go past the umask.
    EXPECT_EQ(mode_of(tmp / "r/x"), 0700u);
    EXPECT_EQ(mode_of(tmp / "p/x"), 0700u);  // made under 077, never changed
    EXPECT_EQ(stat_of(tmp / "p/x").st_mtime, 42);
}

// Many threads write into shared folders of one session; names repeat
// across threads, so conflicts race too.
TEST(OutputConcurrency, ManyWritersOneSession) {
    TempDir tmp;
    ExtractOptions o;
    o.policy = ConflictPolicy::KeepBoth;
    // Writers of the same name each get a file of their own under this policy, so nothing may be
    // skipped: 8 threads with 60 names make 480 files.
    auto s = session_at(tmp.path(), o);
    constexpr int kThreads = 8, kFiles = 60;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it. The other locals can be shared by reference,
        // since the threads are joined before those go away.
        threads.emplace_back([&, t] {
            WorkerBuffer buf;
            CancelFlag cancel;
            Progress progress(cancel);
            for (int i = 0; i < kFiles; ++i) {
                std::string dir = "d" + std::to_string(i % 5) + "/e" + std::to_string(i % 3);
                std::string name = dir + "/f" + std::to_string(i);  // same names in every thread
                std::string content = std::to_string(t) + ":" + std::to_string(i);
                io::SpanSource src({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
                auto r = s->write_entry(src, OutputEntry{name, content.size(), std::nullopt, {}}, progress, buf);
                if (!r || !*r) ++failures;
                if (!s->make_folder(folder(dir))) ++failures;
                auto l = s->make_symlink(dir + "/l" + std::to_string(i), "f");
                if (!l || !*l) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    auto out = OutputSession::complete(std::move(s));
    ASSERT_TRUE(out);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(out->files, uint64_t{kThreads * kFiles});
    EXPECT_EQ(out->links, uint64_t{kThreads * kFiles});
    EXPECT_EQ(out->skipped, 0u);
    size_t files = 0;
    // Counts the files on disk, without the links. Had two writers ended up on one name, fewer
    // than 480 would be found here, whatever the session counted.
    for (auto& [path, what] : snapshot(tmp.path())) files += what.starts_with("f:");
    EXPECT_EQ(files, size_t{kThreads * kFiles});
}

}  // namespace
}  // namespace ombix
