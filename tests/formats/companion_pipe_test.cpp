// Files the engine opens besides the one it was given (a cue sheet's BIN,
// an MDS descriptor's MDF, the volumes of a split set) that are named
// pipes: opening one for reading would wait for a writer forever, so each
// is refused at once with an error that names it. A watchdog opens the
// pipe for writing after a while, so a regression fails instead of
// hanging the suite.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/archive/archive.hpp"
#include "engine/io/volume.hpp"
#include "formats/dos_common/dos_test_util.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A named pipe with a watchdog: after five seconds, a reader that is
// waiting on it gets a writer that closes at once (and so an end of file).
class Pipe {
public:
    explicit Pipe(fs::path p) : path_(std::move(p)) {
        EXPECT_EQ(::mkfifo(path_.c_str(), 0644), 0);
        watchdog_ = std::thread([this] {
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            while (!done_) {
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    blocked_ = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~Pipe() {
        done_ = true;
        watchdog_.join();
    }
    // Whether some open waited for a writer.
    bool blocked() const { return blocked_; }

private:
    fs::path path_;
    std::atomic<bool> done_{false}, blocked_{false};
    std::thread watchdog_;
};

// The whole road: open, then list, test and extract, each ending in an
// error that names the pipe.
void expect_refused(const fs::path& archive, const fs::path& pipe, const fs::path& out) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> errors;
    if (auto r = archive::open(archive, {}); !r) {
        errors.push_back(r.error().text());
    } else {
        dostest::Listed l = dostest::list(archive);
        errors.push_back(l.status ? "ok" : l.status.error().text());
        errors.push_back(dostest::text(dostest::test_archive(archive)));
        auto x = dostest::extract(archive, out);
        errors.push_back(x ? "ok" : x.error().text());
    }
    for (const std::string& e : errors) {
        EXPECT_NE(e.find(pipe.string()), std::string::npos) << e;
        EXPECT_NE(e.find("not a regular file"), std::string::npos) << e;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(CompanionPipes, CueSheetWhoseBinIsAPipe) {
    test::TempDir tmp;
    Pipe pipe(tmp / "disc.bin");
    test::write_file(tmp / "disc.cue", std::string("FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
    expect_refused(tmp / "disc.cue", tmp / "disc.bin", tmp / "out");
    EXPECT_FALSE(pipe.blocked());
}

TEST(CompanionPipes, MdsWhoseMdfIsAPipe) {
    const fs::path mds = test::fixtures_dir() / "mds/synth/disc.mds";
    if (!fs::exists(mds)) GTEST_SKIP() << "no MDS fixture";
    test::TempDir tmp;
    fs::copy_file(mds, tmp / "disc.mds");
    Pipe pipe(tmp / "disc.mdf");
    expect_refused(tmp / "disc.mds", tmp / "disc.mdf", tmp / "out");
    EXPECT_FALSE(pipe.blocked());
}

// A pipe among numbered volumes is no volume: the set misses it.
TEST(CompanionPipes, NumberedVolumeThatIsAPipe) {
    test::TempDir tmp;
    test::write_file(tmp / "a.tar.001", std::vector<uint8_t>(1024, 0));
    Pipe pipe(tmp / "a.tar.002");
    test::write_file(tmp / "a.tar.003", std::vector<uint8_t>(1024, 0));
    const auto start = std::chrono::steady_clock::now();
    auto r = archive::open(tmp / "a.tar.001", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineError::Kind::MissingVolume)) << r.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(pipe.blocked());
}

// A volume replaced by a pipe after the set was found, and a pipe opened
// as an archive file, are refused when opened.
TEST(CompanionPipes, VolumeOpenedLaterAndArchiveFile) {
    test::TempDir tmp;
    test::write_file(tmp / "v.001", std::vector<uint8_t>(100, 1));
    test::write_file(tmp / "v.002", std::vector<uint8_t>(100, 2));
    auto set = VolumeSet::create(tmp / "v", {tmp / "v.001", tmp / "v.002"}, false, std::nullopt);
    ASSERT_TRUE(set) << set.error().text();
    fs::remove(tmp / "v.002");
    Pipe pipe(tmp / "v.002");
    std::vector<uint8_t> buf(50);
    auto n = (*set)->read_full_at(buf, 120);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().text().find((tmp / "v.002").string() + ": not a regular file"), std::string::npos)
        << n.error().text();

    auto file = ArchiveFile::open(tmp / "v.002");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), (tmp / "v.002").string() + ": not a regular file");
    EXPECT_FALSE(pipe.blocked());
}

}  // namespace
}  // namespace ombix
