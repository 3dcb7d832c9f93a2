// The password is given to a reader once (at open, through its setter, or as
// the answer to its question) and serves listing, testing and extraction
// alike, for every encrypted format.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/archive/archive.hpp"
#include "engine/extract/output.hpp"
#include "support/test_util.hpp"

using namespace ombix;
using namespace ombix::test;

namespace {

// The space makes each command depend on sh_quote, which keeps the password one shell word. The
// fixture samples carry passwords of their own.
constexpr const char* kMadePassword = "s3cret pass";

// One case fills either command or sample, and an empty command is what selects the sample in
// archive_of and can_make. The fields are set by position in password_cases, so their order here
// matters.
struct PasswordCase {
    std::string name;
    // A tool command run in a folder holding a.txt and sub/b.txt, making
    // `out`; or empty for a sample of the fixtures.
    std::string command;
    std::string sample;  // below fixtures_dir()
    std::string password;
    bool names_encrypted = false;  // listing needs the password too
};

// The start of a name is not just a label: archive_of takes a name beginning with "7z" to mean a
// .7z file and treats other made cases as .zip. Only cases that encrypt the listing itself set the
// last field, as "-mhe=on" does for 7z-header.
std::vector<PasswordCase> password_cases() {
    const std::string pw = sh_quote(kMadePassword);
    return {
        {"7z", "7zz a -bd -p" + pw + " out a.txt sub", "", kMadePassword},
        {"7z-header", "7zz a -bd -mhe=on -p" + pw + " out a.txt sub", "", kMadePassword, true},
        {"zip-zipcrypto", "zip -q -r -P " + pw + " out a.txt sub", "", kMadePassword},
        {"zip-aes", "7zz a -bd -tzip -mem=AES256 -p" + pw + " out a.txt sub", "", kMadePassword},
        {"rar4", "", "rar4/test_read_format_rar_encryption_data.rar", "12345678"},
        {"rar4-header", "", "rar4/test_read_format_rar_encryption_header.rar", "12345678", true},
        {"rar5", "", "rar5/rarfile/rar5-psw.rar", "password"},
        {"rar5-header", "", "rar5/rarfile/rar5-hpsw.rar", "password", true},
    };
}

const std::string kAlpha = "alpha\n";

// The archive of a case, made or found; empty (with the test skipped)
// when neither can be.
fs::path archive_of(const PasswordCase& c, const TempDir& dir) {
    // The sample's existence is not checked here, so callers ask can_make first.
    if (c.command.empty()) return fixtures_dir() / c.sample;
    write_file(dir / "a.txt", kAlpha);
    // list_test_extract repeats this call with the same arguments to compare the extracted bytes,
    // so both places must change together.
    auto b = text_bytes(70000, 7);
    write_file(dir / "sub/b.txt", b);
    // The command runs inside the folder so that the stored paths are relative: a.txt and
    // sub/b.txt, as list_test_extract later looks them up.
    CommandResult r = run("cd " + sh_quote(dir.path().string()) + " && " + c.command);
    // A fatal ASSERT is possible only in a function returning void, so a failed command is
    // recorded here and the path is returned anyway.
    EXPECT_EQ(r.status, 0) << r.output;
    fs::path made = c.name.starts_with("7z") ? dir / "out.7z" : dir / "out.zip";
    // A tool that wrote plain `out` without adding a suffix gets the expected name here.
    if (!fs::exists(made) && fs::exists(dir / "out")) fs::rename(dir / "out", made);
    return made;
}

// Collects a listing for comparison with what extraction makes. Folders and other kinds go into
// paths only, so files.size() can be compared with the number of extracted files. A path listed
// twice keeps its first entry, since emplace does not overwrite.
struct Listing final : EntrySink {
    std::map<std::string, NewEntry> files;  // path -> entry (paths copied)
    std::vector<std::string> paths;
    void add_entry(const NewEntry& e) override {
        paths.emplace_back(e.path);
        if (e.kind == EntryKind::File) files.emplace(std::string(e.path), e);
    }
};

// Both std::nullopt and an empty question are valid: with neither given, the reader has no way to
// get a password.
Result<ArchiveReaderPtr> open_reader(const fs::path& p, std::optional<std::string> password,
                                     PasswordQuestion question = {}) {
    OpenOptions o;
    o.password = std::move(password);
    o.password_question = std::move(question);
    return archive::open(p, o);
}

// Each operation gets a flag and progress of its own, so nothing carries over between calls on one
// reader except what the reader itself keeps, which is what these tests are after.
Status list_into(ArchiveReader& r, Listing& out) {
    CancelFlag cancel;
    Progress progress(cancel);
    return r.list(out, progress);
}

Status test_all(ArchiveReader& r) {
    CancelFlag cancel;
    Progress progress(cancel);
    return r.test(ExtractOptions{}, progress);
}

Result<ExtractOutcome> extract_all(ArchiveReader& r, const fs::path& dest) {
    CancelFlag cancel;
    Progress progress(cancel);
    ExtractOptions o;
    o.restore_permissions = true;
    return r.extract(dest, o, progress);
}

// Lists, tests and extracts with whatever password the reader holds or is
// told; every listed file lands with its listed size.
void list_test_extract(ArchiveReader& r, const PasswordCase& c, const fs::path& dest) {
    // A failed ASSERT leaves only this function; the calling test goes on with its next statement
    // and the next case.
    Listing listing;
    auto listed = list_into(r, listing);
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().debug();
    // An empty listing would let the count check pass as 0 == 0 and the loop below check nothing.
    ASSERT_FALSE(listing.files.empty()) << c.name;
    auto tested = test_all(r);
    EXPECT_TRUE(tested) << c.name << ": " << tested.error().debug();
    auto out = extract_all(r, dest);
    ASSERT_TRUE(out) << c.name << ": " << out.error().debug();
    // For a made archive this is 2, a.txt and sub/b.txt; an entry for the folder sub is not
    // counted.
    EXPECT_EQ(out->files, listing.files.size()) << c.name;
    for (const auto& [path, e] : listing.files) {
        ASSERT_TRUE(fs::is_regular_file(dest / path)) << c.name << ": " << path;
        EXPECT_EQ(fs::file_size(dest / path), e.size) << c.name << ": " << path;
    }
    // Only made archives have contents known here; samples are checked by size alone.
    if (!c.command.empty()) {
        EXPECT_EQ(read_text(dest / "a.txt"), kAlpha) << c.name;
        EXPECT_EQ(read_file(dest / "sub/b.txt"), text_bytes(70000, 7)) << c.name;
    }
}

bool can_make(const PasswordCase& c) {
    if (c.command.empty()) return fs::exists(fixtures_dir() / c.sample);
    // The tool is the command's first word, so "7zz a -bd ..." asks for 7zz. A case whose tool or
    // sample is absent is passed over by the loops below, without a failure.
    return have_tool(c.command.substr(0, c.command.find(' ')));
}

}  // namespace

TEST(ArchivePassword, GivenOnceAtOpenServesListTestAndExtract) {
    for (const PasswordCase& c : password_cases()) {
        if (!can_make(c)) continue;
        // A fresh folder per case keeps one case's `out` and `x` from mixing with the next one's.
        TempDir dir;
        fs::path archive = archive_of(c, dir);
        auto r = open_reader(archive, c.password);
        ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
        list_test_extract(**r, c, dir / "x");
    }
}

TEST(ArchivePassword, WithoutOneNothingIsDecodedOrMade) {
    for (const PasswordCase& c : password_cases()) {
        if (!can_make(c)) continue;
        TempDir dir;
        fs::path archive = archive_of(c, dir);
        auto r = open_reader(archive, std::nullopt);
        ASSERT_TRUE(r) << c.name;
        Listing listing;
        auto listed = list_into(**r, listing);
        // With encrypted names even the listing must fail; otherwise names and sizes can be read
        // and only the file data needs the password.
        if (c.names_encrypted) {
            ASSERT_FALSE(listed) << c.name;
            EXPECT_TRUE(listed.error().is(EngineError::Kind::PasswordRequired)) << c.name << listed.error().debug();
        } else {
            EXPECT_TRUE(listed) << c.name << ": " << listed.error().debug();
        }
        auto tested = test_all(**r);
        ASSERT_FALSE(tested) << c.name;
        EXPECT_TRUE(tested.error().is(EngineError::Kind::PasswordRequired)) << c.name << tested.error().debug();
        auto out = extract_all(**r, dir / "x");
        ASSERT_FALSE(out) << c.name;
        EXPECT_TRUE(out.error().is(EngineError::Kind::PasswordRequired)) << c.name << out.error().debug();
        std::error_code ec;
        // Extraction may fail before or after making its destination, so both a missing and an
        // empty folder pass, but no file may be left behind.
        EXPECT_TRUE(!fs::exists(dir / "x") || fs::is_empty(dir / "x", ec)) << c.name;
    }
}

TEST(ArchivePassword, TheQuestionIsAskedOnceAndItsAnswerKept) {
    for (const PasswordCase& c : password_cases()) {
        if (!can_make(c)) continue;
        TempDir dir;
        fs::path archive = archive_of(c, dir);
        int asked = 0;
        auto r = open_reader(archive, std::nullopt, [&]() -> std::optional<std::string> {
            ++asked;
            return c.password;
        });
        ASSERT_TRUE(r) << c.name;
        list_test_extract(**r, c, dir / "x");
        // Listing, testing and extraction all ran on this reader, so a count of 1 shows that the
        // first answer served the later operations.
        EXPECT_EQ(asked, 1) << c.name;

        // A declined question: the operation fails as with no password, and
        // the next one asks again.
        int declined = 0;
        auto d = open_reader(archive, std::nullopt, [&]() -> std::optional<std::string> {
            ++declined;
            return std::nullopt;
        });
        ASSERT_TRUE(d) << c.name;
        for (int i = 0; i < 2; ++i) {
            auto tested = test_all(**d);
            ASSERT_FALSE(tested) << c.name;
            EXPECT_TRUE(tested.error().is(EngineError::Kind::PasswordRequired)) << c.name;
        }
        // Two test calls give two questions: a refusal is not remembered, and one operation does
        // not ask twice.
        EXPECT_EQ(declined, 2) << c.name;
    }
}

TEST(ArchivePassword, AWrongOneIsReportedAndTheSetterMendsIt) {
    for (const PasswordCase& c : password_cases()) {
        if (!can_make(c)) continue;
        TempDir dir;
        fs::path archive = archive_of(c, dir);
        int asked = 0;
        auto r = open_reader(archive, std::string("not it"), [&]() -> std::optional<std::string> {
            ++asked;
            return c.password;
        });
        // Opening succeeds even for encrypted names; the wrong password shows only at the first
        // operation.
        ASSERT_TRUE(r) << c.name;
        auto tested = test_all(**r);
        ASSERT_FALSE(tested) << c.name;
        EXPECT_TRUE(tested.error().is(EngineError::Kind::WrongPassword)) << c.name << ": " << tested.error().debug();
        // The question is for a missing password, not a wrong one, so the caller must react to
        // WrongPassword itself.
        EXPECT_EQ(asked, 0) << c.name << ": a password was held";

        // The retry of a caller: the same reader, the right password.
        (*r)->set_password(c.password);
        list_test_extract(**r, c, dir / "x");
        EXPECT_EQ(asked, 0) << c.name;
    }
}

TEST(ArchivePassword, SecretsAreWipedAndReplaced) {
    // The bytes a Secret leaves go with it; moving one leaves nothing.
    Secret a(std::string_view("hunter2"));
    Secret b(std::move(a));
    // Reading `a` after the move is intended: being empty is a promise of Secret that these lines
    // hold it to.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "hunter2");
    std::string given = "a long enough password to live on the heap";
    Secret c(std::move(given));
    // The standard leaves a moved-from std::string in an unspecified state, so Secret has to empty
    // it. At 42 characters the text is too long for the usual small-string buffers.
    EXPECT_TRUE(given.empty());
    EXPECT_EQ(c.view(), "a long enough password to live on the heap");

    PasswordSlot slot;
    EXPECT_EQ(slot.get(), nullptr);
    // With neither a password nor a question, require() gives an error where get() gives a null
    // pointer.
    auto none = slot.require();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(EngineError::Kind::PasswordRequired));
    slot.set(std::string("one"));
    slot.set(std::string("two"));
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_EQ(slot.get()->view(), "two");
    // Setting std::nullopt clears the slot rather than leaving "two" in place.
    slot.set(std::nullopt);
    EXPECT_FALSE(slot.view());
}
