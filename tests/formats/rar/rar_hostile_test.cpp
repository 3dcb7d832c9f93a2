// Damaged RAR archives: a fast sample of mutated RAR 4 and RAR 5 samples
// through list, test and extract. Nothing may crash, hang (a watchdog ends
// the program) or write outside the destination. scripts/rar-hostile runs
// the long version through the engine driver under a time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/archive/archive.hpp"
#include "engine/extract/output.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;

class Nothing final : public EntrySink {
public:
    void add_entry(const NewEntry&) override {}
};

// Ends the process when one run takes longer than the limit: a hang is a
// failure, never a stuck suite.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard g(lock_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void arm(std::string what) {
        std::lock_guard g(lock_);
        what_ = std::move(what);
        deadline_ = std::chrono::steady_clock::now() + limit_;
    }

private:
    void watch() {
        std::unique_lock g(lock_);
        while (!done_) {
            cv_.wait_for(g, std::chrono::milliseconds(100));
            if (!done_ && std::chrono::steady_clock::now() > deadline_) {
                std::fprintf(stderr, "hang: %s\n", what_.c_str());
                std::abort();
            }
        }
    }
    std::chrono::seconds limit_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::string what_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool done_ = false;
    std::thread thread_;
};

void run_all(const fs::path& archive, const fs::path& sandbox) {
    OpenOptions oo;
    auto r = archive::open(archive, oo);
    if (!r) return;
    CancelFlag cancel;
    {
        Progress p(cancel);
        Nothing sink;
        (void)(*r)->list(sink, p);
    }
    {
        Progress p(cancel);
        ExtractOptions o;
        (void)(*r)->test(o, p);
    }
    fs::path out = sandbox / "out";
    {
        Progress p(cancel);
        ExtractOptions o;
        (void)(*r)->extract(out, o, p);
    }
    for (auto& e : fs::directory_iterator(sandbox))
        EXPECT_TRUE(e.path().filename() == "out" || e.path().filename() == "in.rar")
            << archive << " wrote " << e.path();
    fs::remove_all(out);
}

TEST(RarHostile, MutatedSamplesFailCleanly) {
    const char* samples[] = {"rar4/test_read_format_rar.rar", "rar4/rarfile/rar3-symlink-unix.rar",
                             "rar5/test_read_format_rar5_symlink.rar", "rar5/test_read_format_rar5_solid.rar",
                             "rar5/rarfile/rar5-dups.rar", "rar5/test_read_format_rar5_multiple_files.rar"};
    Watchdog dog(std::chrono::seconds(20));
    test::TempDir dir;
    uint32_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 1103515245 + 12345;
        return seed >> 8;
    };
    for (const char* s : samples) {
        OMBIX_NEED_FIXTURE(test::fixtures_dir() / s);
        const std::vector<uint8_t> orig = test::read_file(test::fixtures_dir() / s);
        for (int m = 0; m < 40; ++m) {
            std::vector<uint8_t> b = orig;
            switch (m % 4) {
            case 0: b[rnd() % b.size()] ^= static_cast<uint8_t>(1 + rnd() % 255); break;
            case 1:
                for (int k = 0; k < 4; ++k) b[rnd() % b.size()] = static_cast<uint8_t>(rnd());
                break;
            case 2: b.resize(rnd() % b.size()); break;
            case 3: {
                // A byte of a header's size or flags fields, near a block start.
                size_t at = 7 + rnd() % std::min<size_t>(b.size() - 7, 64);
                b[at] = static_cast<uint8_t>(rnd() | 0x80);
                break;
            }
            }
            test::write_file(dir / "in.rar", b);
            dog.arm(std::string(s) + " mutation " + std::to_string(m));
            run_all(dir / "in.rar", dir.path());
        }
    }
}

}  // namespace
}  // namespace ombix
