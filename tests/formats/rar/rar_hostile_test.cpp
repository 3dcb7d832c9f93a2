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

#include <zlib.h>

#include "engine/archive/archive.hpp"
#include "engine/extract/options.hpp"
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
    oo.password = "password";  // encrypted samples decrypt, and decode damage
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
                             "rar5/rarfile/rar5-dups.rar", "rar5/test_read_format_rar5_multiple_files.rar",
                             "rar4/rarfile/rar202-comment-psw.rar", "rar4/rarfile/rar15-comment.rar",
                             "rar5/rarfile/rar5-psw-blake.rar", "rar5/rarfile/rar5-hpsw.rar"};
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
        // RAR 5 keys take tens of milliseconds to derive: fewer rounds there.
        const int mutations = std::string_view(s).find("psw") != std::string_view::npos && s[3] == '5' ? 8 : 40;
        for (int m = 0; m < mutations; ++m) {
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

// A RAR 5 archive of one file, made by hand: `ci` is the compression
// information field, `data` the packed bytes stored as they are.
std::vector<uint8_t> rar5_archive(uint64_t ci, const std::vector<uint8_t>& data, uint64_t unpacked) {
    auto vint = [](std::vector<uint8_t>& out, uint64_t v) {
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
        } while (v);
    };
    auto block = [&](std::vector<uint8_t>& out, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> h;
        vint(h, body.size());
        h.insert(h.end(), body.begin(), body.end());
        uint32_t crc = static_cast<uint32_t>(crc32(0, h.data(), static_cast<uInt>(h.size())));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        out.insert(out.end(), h.begin(), h.end());
    };
    std::vector<uint8_t> out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
    std::vector<uint8_t> main;
    vint(main, 1);  // main header
    vint(main, 0);
    vint(main, 0);  // archive flags
    block(out, main);
    std::vector<uint8_t> file;
    vint(file, 2);     // file header
    vint(file, 0x02);  // has data
    vint(file, data.size());
    vint(file, 0);     // file flags
    vint(file, unpacked);
    vint(file, 0x1A4);  // attributes
    vint(file, ci);
    vint(file, 1);  // Unix
    vint(file, 5);
    for (char c : std::string("a.txt")) file.push_back(static_cast<uint8_t>(c));
    block(out, file);
    out.insert(out.end(), data.begin(), data.end());
    std::vector<uint8_t> end;
    vint(end, 5);
    vint(end, 0);
    vint(end, 0);
    block(out, end);
    return out;
}

Status test_bytes(const fs::path& p, const std::vector<uint8_t>& bytes, std::optional<std::string> password = {}) {
    test::write_file(p, bytes);
    OpenOptions oo;
    oo.password = password;
    OMBIX_ASSIGN(ArchiveReaderPtr r, archive::open(p, oo));
    CancelFlag cancel;
    Progress progress(cancel);
    ExtractOptions o;
    return r->test(o, progress);
}

TEST(RarHostileBuilt, DictionaryOverTheLimitIsNamed) {
    test::TempDir dir;
    // RAR 7 coding (algorithm 1), method 1, window 128 KiB << 31.
    const uint64_t ci = 1 | (1u << 7) | (uint64_t{31} << 10);
    Status r = test_bytes(dir / "dict.rar", rar5_archive(ci, std::vector<uint8_t>(16, 0), 100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Unsupported) << r.error().text();
    EXPECT_NE(r.error().text().find(std::to_string(uint64_t{128 * 1024} << 31)), std::string::npos) << r.error().text();
}

TEST(RarHostileBuilt, StoredFileChecksAndCuts) {
    test::TempDir dir;
    const std::vector<uint8_t> text(100, 'x');
    ASSERT_TRUE(test_bytes(dir / "ok.rar", rar5_archive(0, text, text.size())));
    // Cut inside the file's data: the end of the data, not a CRC error.
    std::vector<uint8_t> cut = rar5_archive(0, text, text.size());
    cut.resize(cut.size() - 60);
    Status r = test_bytes(dir / "cut.rar", cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
    EXPECT_NE(r.error().text().find("unexpected end"), std::string::npos) << r.error().text();
    // Cut right after the main header: no "ok" with nothing in it.
    std::vector<uint8_t> bare = rar5_archive(0, text, text.size());
    bare.resize(8 + 4 + 1 + 3);
    r = test_bytes(dir / "bare.rar", bare);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt) << r.error().text();
}

TEST(RarHostileBuilt, Rar4CutAfterTheMainHeaderIsAnError) {
    test::TempDir dir;
    auto bytes = test::read_file(test::fixtures_dir() / "rar4/test_read_format_rar.rar");
    bytes.resize(7 + 13);  // signature and main header only
    Status r = test_bytes(dir / "cut4.rar", bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
    EXPECT_NE(r.error().text().find("unexpected end"), std::string::npos) << r.error().text();
}

TEST(RarHostileBuilt, SolidStreamWhoseLastFileRunsPastTheEnd) {
    test::TempDir dir;
    auto bytes = test::read_file(test::fixtures_dir() / "rar5/test_read_format_rar5_multiple_files_solid.rar");
    bytes.resize(bytes.size() - 200);  // inside the last file's data
    Status r = test_bytes(dir / "solid.rar", bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt) << r.error().text();
}

TEST(RarHostileBuilt, RightPasswordOnDamagedDataIsDamage) {
    // The check value proves the password; the MAC then catches the damage.
    test::TempDir dir;
    auto bytes = test::read_file(test::fixtures_dir() / "rar5/rarfile/rar5-psw.rar");
    ASSERT_TRUE(test_bytes(dir / "good.rar", bytes, "password"));
    bytes[bytes.size() - 100] ^= 0x01;  // in the last (stored) file's ciphertext
    Status r = test_bytes(dir / "bad.rar", bytes, "password");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt) << r.error().text();
}

TEST(RarHostileBuilt, MissingMiddleVolumeIsNamedByTestAndExtract) {
    // Kept as name-N.rar; tried under RAR's own names.
    for (const char* set : {"rar4/rarfile/rar29-vols", "rar5/rarfile/rar5-vols"}) {
        test::TempDir dir;
        const std::string stem = fs::path(set).filename().string();
        for (int i : {1, 3})
            fs::copy_file(test::fixtures_dir() / (std::string(set) + "-" + std::to_string(i) + ".rar"),
                          dir / (stem + ".part" + std::to_string(i) + ".rar"));
        const fs::path first = dir / (stem + ".part1.rar");
        const std::string missing = (dir / (stem + ".part2.rar")).string();
        OpenOptions oo;
        auto r = archive::open(first, oo);
        ASSERT_TRUE(r) << set;
        CancelFlag cancel;
        Progress p1(cancel), p2(cancel);
        ExtractOptions o;
        Status t = (*r)->test(o, p1);
        ASSERT_FALSE(t) << set;
        EXPECT_EQ(t.error().kind(), EngineError::Kind::MissingVolume) << t.error().text();
        EXPECT_NE(t.error().text().find(missing), std::string::npos) << t.error().text();
        auto x = (*r)->extract(dir / "out", o, p2);
        ASSERT_FALSE(x) << set;
        EXPECT_EQ(x.error().kind(), EngineError::Kind::MissingVolume) << x.error().text();
    }
}

}  // namespace
}  // namespace ombix
