// The UnRAR-shaped library on its own: headers, data through the callback,
// the volume and password questions, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/rar/rar.hpp"
#include "engine/formats/rar/unrar.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using namespace unrar;

// Shared between a test and on_message, which gets its address as UserData. The test fills in the
// answers before opening and reads the records afterwards; an unset answer makes the callback
// refuse that question.
struct Calls {
    std::vector<uint8_t> data;
    std::vector<std::string> asked;  // volumes asked for
    std::optional<std::string> answer;  // name given for a missing volume
    std::optional<std::string> password;
    int password_questions = 0;
};

// Returns 1 to go on and -1 to refuse. Answers to the volume and password questions are written
// back into the buffer that p1 points to.
int on_message(unsigned msg, intptr_t user, intptr_t p1, intptr_t p2) {
    auto& c = *reinterpret_cast<Calls*>(user);
    if (msg == UCM_PROCESSDATA) {
        auto* p = reinterpret_cast<const uint8_t*>(p1);
        // Blocks are appended and never cleared, so one Calls holds the data of every entry
        // processed, end to end.
        c.data.insert(c.data.end(), p, p + p2);
    } else if (msg == UCM_CHANGEVOLUMEW && p2 == RAR_VOL_ASK) {
        // The wanted name has to be read first, as the answer below overwrites the same buffer.
        c.asked.push_back(rar::from_wide(reinterpret_cast<wchar_t*>(p1), 1024));
        if (!c.answer) return -1;
        std::u32string w = rar::to_wide(*c.answer);
        auto* out = reinterpret_cast<wchar_t*>(p1);
        for (size_t i = 0; i < w.size(); ++i) out[i] = static_cast<wchar_t>(w[i]);
        out[w.size()] = 0;
    } else if (msg == UCM_NEEDPASSWORDW) {
        ++c.password_questions;
        if (!c.password) return -1;
        auto* out = reinterpret_cast<wchar_t*>(p1);
        size_t i = 0;
        // p2 is the buffer's size in characters. Stopping at i + 1 < p2 keeps a place for the
        // terminator: with p2 at 4, at most three characters are copied and the zero goes to index
        // 3.
        for (; i < c.password->size() && i + 1 < static_cast<size_t>(p2); ++i) out[i] = (*c.password)[i];
        out[i] = 0;
    }
    return 1;
}

// Owns the handle and the name that d.ArcNameW points into. Tests declare it after their Calls, so
// it is destroyed first and the callback's user pointer is still valid while the archive closes.
struct Opened {
    RarHandle h = nullptr;
    RAROpenArchiveDataEx d{};
    std::vector<wchar_t> name;
    ~Opened() {
        if (h) RARCloseArchive(h);
    }
};

// Asserts nothing itself: the outcome stays in o.h and o.d.OpenResult, so that tests of failed
// opens can look at it.
void open_archive(Opened& o, const fs::path& p, unsigned mode, Calls& calls) {
    std::u32string w = rar::to_wide(p.string());
    o.name.assign(w.begin(), w.end());
    o.name.push_back(0);
    // Taken only once the terminator is in place, since push_back may move the buffer.
    o.d.ArcNameW = o.name.data();
    o.d.OpenMode = mode;
    o.d.Callback = &on_message;
    o.d.UserData = reinterpret_cast<intptr_t>(&calls);
    o.h = RAROpenArchiveEx(&o.d);
}

TEST(Unrar, HeadersAndDataThroughTheCallback) {
    Calls calls;
    Opened o;
    OMBIX_NEED_FIXTURE(test::fixtures_dir() / "rar5/test_read_format_rar5_stored.rar");
    open_archive(o, test::fixtures_dir() / "rar5/test_read_format_rar5_stored.rar", RAR_OM_EXTRACT, calls);
    ASSERT_NE(o.h, nullptr);
    ASSERT_EQ(o.d.OpenResult, 0u);
    RARHeaderDataEx h{};
    ASSERT_EQ(RARReadHeaderEx(o.h, &h), ERAR_SUCCESS);
    EXPECT_EQ(rar::from_wide(h.FileNameW, 1024), "helloworld.txt");
    EXPECT_EQ(h.UnpSize, 29u);
    EXPECT_EQ(h.UnpVer, 50u);
    ASSERT_EQ(RARProcessFileW(o.h, RAR_TEST, nullptr, nullptr), ERAR_SUCCESS);
    EXPECT_EQ(std::string(calls.data.begin(), calls.data.end()), "hello libarchive test suite!\n");
    EXPECT_EQ(RARReadHeaderEx(o.h, &h), ERAR_END_ARCHIVE);
    // Nothing is ever written to disk.
    wchar_t dest[] = L"/tmp";
    EXPECT_NE(RARProcessFileW(o.h, RAR_TEST, dest, nullptr), ERAR_SUCCESS);
}

TEST(Unrar, AMissingVolumeIsAskedForAndMayBeRenamed) {
    test::TempDir dir;
    const fs::path src = test::fixtures_dir() / "rar4/rarfile";
    OMBIX_NEED_FIXTURE(src / "rar29-vols-1.rar");
    fs::copy_file(src / "rar29-vols-1.rar", dir / "rar29-vols.part1.rar");
    // The second volume exists, but not under the name that follows from part1, so the library has
    // to ask for it.
    fs::copy_file(src / "rar29-vols-2.rar", dir / "elsewhere.rar");
    fs::copy_file(src / "rar29-vols-3.rar", dir / "rar29-vols.part3.rar");
    for (bool answer : {false, true}) {
        Calls calls;
        if (answer) calls.answer = (dir / "elsewhere.rar").string();
        Opened o;
        open_archive(o, dir / "rar29-vols.part1.rar", RAR_OM_EXTRACT, calls);
        ASSERT_EQ(o.d.OpenResult, 0u);
        RARHeaderDataEx h{};
        // Holds the last status of either call. A failed RARProcessFileW breaks out with its own
        // code, a failed RARReadHeaderEx ends the loop condition.
        int r = ERAR_SUCCESS;
        while ((r = RARReadHeaderEx(o.h, &h)) == ERAR_SUCCESS)
            if ((r = RARProcessFileW(o.h, RAR_TEST, nullptr, nullptr)) != ERAR_SUCCESS) break;
        ASSERT_FALSE(calls.asked.empty());
        EXPECT_EQ(calls.asked[0], (dir / "rar29-vols.part2.rar").string());
        if (answer) {
            EXPECT_EQ(r, ERAR_END_ARCHIVE);
            EXPECT_EQ(calls.data.size(), 205000u + 2050u);
        } else {
            EXPECT_EQ(r, ERAR_EOPEN);
        }
    }
}

// With encrypted headers the password question comes while opening, even in list mode, so a
// missing or wrong password already shows in OpenResult.
TEST(Unrar, EncryptedHeadersAskForAPassword) {
    const fs::path p = test::fixtures_dir() / "rar5/rarfile/rar5-hpsw.rar";
    OMBIX_NEED_FIXTURE(p);
    {
        Calls calls;
        Opened o;
        open_archive(o, p, RAR_OM_LIST, calls);
        EXPECT_EQ(o.d.OpenResult, static_cast<unsigned>(ERAR_MISSING_PASSWORD));
        EXPECT_EQ(calls.password_questions, 1);
    }
    {
        Calls calls;
        calls.password = "password";
        Opened o;
        open_archive(o, p, RAR_OM_LIST, calls);
        ASSERT_EQ(o.d.OpenResult, 0u);
        EXPECT_TRUE(o.d.Flags & ROADF_ENCHEADERS);
        RARHeaderDataEx h{};
        ASSERT_EQ(RARReadHeaderEx(o.h, &h), ERAR_SUCCESS);
        EXPECT_EQ(rar::from_wide(h.FileNameW, 1024), "stest1.txt");
        // Still one: the password given at opening also serves for reading the header.
        EXPECT_EQ(calls.password_questions, 1);
    }
    {
        Calls calls;
        calls.password = "wrong";
        Opened o;
        open_archive(o, p, RAR_OM_LIST, calls);
        EXPECT_EQ(o.d.OpenResult, static_cast<unsigned>(ERAR_BAD_PASSWORD));
    }
}

TEST(Unrar, NotARarArchive) {
    test::TempDir dir;
    // The length 8 is needed because the signature ends in a zero byte; without it the string
    // would stop after seven.
    test::write_file(dir / "x.rar", std::string("Rar!\x1a\x07\x01\x00", 8) + " but nothing more");
    Calls calls;
    Opened o;
    open_archive(o, dir / "x.rar", RAR_OM_LIST, calls);
    EXPECT_EQ(o.h, nullptr);
    EXPECT_NE(o.d.OpenResult, 0u);
}

TEST(Unrar, WideStrings) {
    EXPECT_EQ(rar::to_wide("a\xC3\xA9\xF0\x9F\x91\x8B"), std::u32string(U"a\u00E9\U0001F44B"));
    EXPECT_EQ(rar::to_wide("\xFF"), std::u32string(U"\uFFFD"));
    // The surrogate 0xD800 and 0x110000, which is past the last code point 0x10FFFF, each become
    // U+FFFD (EF BF BD in UTF-8). The zero ends the text before 'y', although the limit of 5 would
    // allow it.
    const wchar_t w[] = {L'x', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0, L'y'};
    EXPECT_EQ(rar::from_wide(w, 5), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ombix
