// Editing ZIP archives: the plan's name rules, replacement by added items
// and AppleDouble companions; the edit job on archives made by Info-ZIP
// (data descriptors, traditional encryption) and 7-Zip (AES), read back by
// both; refusals; a cancelled, failed or killed edit leaves the archive
// byte for byte as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "engine/create/edit_plan.hpp"
#include "engine/create/zip_edit.hpp"
#include "engine/base/bytes.hpp"
#include "engine/create/create.hpp"
#include "engine/formats/zip/zip_crypto.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::sh_quote;
using test::TempDir;
using edit::Listed;
using State = edit::Slot::State;

// Any letter other than 'd' makes a file, and each entry starts out with the same placeholder
// numbers; a test that cares about one of them, such as the offset, sets it afterwards.
std::vector<Listed> listing(std::initializer_list<std::pair<const char*, char>> names) {
    std::vector<Listed> out;
    for (auto [n, k] : names) out.push_back({n, k == 'd' ? EntryKind::Folder : EntryKind::File, 0, 1});
    return out;
}

// The names after the plan: deleted entries left out, renamed ones renamed.
std::vector<std::string> after(const std::vector<Listed>& e, const edit::Plan& p) {
    std::vector<std::string> out;
    // The plan's states run parallel to the listing, so the index i must mean the same entry in
    // both. Entries added by the plan are not in the listing and so never show up here.
    for (size_t i = 0; i < e.size(); ++i)
        if (p.states[i].state != State::Deleted) out.push_back(edit::current_name(e, p, i));
    return out;
}

// The outer braces build the EditOp from one of its alternatives; Delete takes a list of paths,
// hence its extra pair.
EditOp ren(std::string a, std::string b) { return {EditOp::Rename{std::move(a), std::move(b)}}; }
EditOp del(std::string a) { return {EditOp::Delete{{std::move(a)}}}; }

TEST(EditPlan, RenameAndDeleteRules) {
    auto e = listing({{"a", 'f'}, {"b", 'd'}, {"b/x", 'f'}, {"f", 'f'}, {"docs", 'd'}, {"docs/a.txt", 'f'},
                      {"docs/sub/b.txt", 'f'}, {"docs2/c.txt", 'f'}});
    // Each call plans from the same untouched listing, so the cases cannot affect one another. The
    // result is either the error text or the surviving names, each followed by a space, which is
    // why the expected lists end in a blank.
    auto text = [&](std::vector<EditOp> ops) {
        auto p = edit::apply_ops(e, ops);
        if (!p) return p.error().text();
        std::string s;
        for (auto& n : after(e, *p)) s += n + " ";
        return s;
    };
    // Renaming an entry to its own name does not count as a collision with itself.
    EXPECT_EQ(text({ren("a", "a")}), "a b b/x f docs docs/a.txt docs/sub/b.txt docs2/c.txt ");
    EXPECT_EQ(text({ren("a", "b")}), "b: an item with this name is already in the archive");
    // The new parent f exists as a file, so nothing can be placed below it; the message names the
    // wanted path first and then the part that blocks it.
    EXPECT_EQ(text({ren("a", "f/x")}), "f/x: f is a file in the archive, not a folder");
    EXPECT_EQ(text({ren("nope", "z")}), "nope: not in the archive");
    EXPECT_EQ(text({ren("docs", "papers"), ren("papers/a.txt", "top.txt")}),
              "a b b/x f papers top.txt papers/sub/b.txt docs2/c.txt ");
    // Deleting a folder takes everything below it. A delete that matches nothing is accepted
    // silently, unlike a rename of a missing entry, which is an error.
    EXPECT_EQ(text({del("docs"), del("nothing")}), "a b b/x f docs2/c.txt ");
    EXPECT_EQ(text({ren("a", "x/../y")}), "unsafe path: x/../y");
    EXPECT_EQ(text({ren("a", "")}), "unsafe path: ");
    // Both strings need explicit lengths because a plain literal would end at the zero byte: 3 for
    // the target folder, and 13 for "unsafe path: " plus those 3 for the message, 16 in all.
    EXPECT_EQ(text({{EditOp::Add{{}, std::string("a\0b", 3)}}}), std::string("unsafe path: a\0b", 16));
}

// Only the name inside the archive and the kind are filled in; no file on disk stands behind the
// item, which suffices for code that only plans.
InputItem added(std::string name, bool folder) {
    InputItem i;
    i.name = std::move(name);
    i.kind = folder ? InputKind::Folder : InputKind::File;
    return i;
}

TEST(EditPlan, AddedItemsReplaceWhatFoldsAlike) {
    auto e = listing({{"report.txt", 'f'}, {"docs", 'd'}, {"docs/a", 'f'}, {"keep/x", 'f'}});
    struct Case {
        std::vector<InputItem> add;
        std::string want;
    };
    // Reading down: a name differing only in case replaces the old file; a file named docs removes
    // the folder and all it holds; a folder named docs replaces just the old folder entry and
    // leaves docs/a, so the two folders merge.
    const Case cases[] = {
        {{added("Report.TXT", false)}, "docs docs/a keep/x "},
        {{added("docs", false)}, "report.txt keep/x "},
        {{added("docs", true)}, "report.txt docs/a keep/x "},
        {{added("keep/x/y", false)}, "report.txt docs docs/a "},  // keep/x is a file where a folder is needed
    };
    for (const Case& c : cases) {
        auto p = edit::apply_ops(e, {});
        ASSERT_TRUE(p);
        // The added items are put straight into the plan, so the replacement step runs on its own
        // without an Add operation that would have to find files on disk.
        p->added = c.add;
        edit::drop_replaced_entries(e, *p);
        std::string s;
        for (auto& n : after(e, *p)) s += n + " ";
        EXPECT_EQ(s, c.want) << c.add[0].name;
    }
}

TEST(EditPlan, AppleDoubleCompanionsFollowTheirItems) {
    // The companion of photo.jpg appears in both of its usual places: as ._photo.jpg beside the
    // item, and as a file of that name in the mirrored tree below __MACOSX.
    auto e = listing({{"photo.jpg", 'f'}, {"._photo.jpg", 'f'}, {"__MACOSX", 'd'}, {"__MACOSX/._photo.jpg", 'f'},
                      {"other", 'f'}});
    // Deleting the photo removes both companions, and the __MACOSX folder entry with them, now
    // that nothing is left in it. Only the unrelated entry remains.
    auto p = edit::apply_ops(e, {del("photo.jpg")});
    ASSERT_TRUE(p);
    edit::follow_appledouble(e, *p);
    EXPECT_EQ(after(e, *p), std::vector<std::string>{"other"});

    // A rename into another folder must move both companions too and rebuild their names from the
    // new one: pics/._p.jpg next to the item, and __MACOSX/pics/._p.jpg in the mirrored tree. The
    // __MACOSX entry stays because it still has content.
    auto q = edit::apply_ops(e, {ren("photo.jpg", "pics/p.jpg")});
    ASSERT_TRUE(q);
    edit::follow_appledouble(e, *q);
    EXPECT_EQ(after(e, *q), (std::vector<std::string>{"pics/p.jpg", "pics/._p.jpg", "__MACOSX",
                                                       "__MACOSX/pics/._p.jpg", "other"}));
}

TEST(EditPlan, Refusals) {
    // Both calls pass the same number, so it is the .001 ending of the file name alone that causes
    // the refusal here.
    EXPECT_EQ(edit::refuse_volumes("/x/Backup.zip.001", 1).error().text(),
              "unsupported: an archive in several pieces (volumes) cannot be edited");
    EXPECT_TRUE(edit::refuse_volumes("/x/Backup.zip", 1));
    auto e = listing({{"a", 'f'}});
    // The only entry now starts at byte 22 instead of 0, which means something else comes before
    // the first entry.
    e[0].offset = 22;
    EXPECT_EQ(edit::refuse_leading_data(e).error().text(),
              "unsupported: the archive has data in front of it (a self-extracting archive?) and cannot be edited");
}

Result<edit::EditOutcome> run_edit(const fs::path& archive, std::vector<EditOp> ops,
                                   std::optional<std::string> password = std::nullopt, CancelFlag cancel = {}) {
    EditRequest r;
    r.archive = archive;
    r.ops = std::move(ops);
    r.password = std::move(password);
    // The edit sees cancellation through this Progress; with the default argument it gets a fresh
    // flag that nobody sets.
    Progress p(cancel);
    return edit::run(r, p);
}

std::string sh(const std::string& cmd) {
    auto r = run(cmd);
    // A failure is recorded but does not stop the test, since gtest's ASSERT macros work only in
    // functions returning void. Callers still get whatever output there was.
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
    return r.output;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    // A final newline yields no empty last line, and a last line without one is still returned:
    // "a\nb" and "a\nb\n" both give a and b. Empty text gives an empty list.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Source files and an Info-ZIP archive of them written to a pipe (so every
// entry has a data descriptor), optionally with traditional encryption.
void make_infozip(const TempDir& d, const std::string& flags) {
    test::write_file(d / "src/docs/a.txt", test::text_bytes(5000, 1));
    test::write_file(d / "src/docs/b.txt", std::string("bee\n"));
    test::write_file(d / "src/top.bin", test::random_bytes(3000, 2));
    // This file lies outside src, so it is not in the archive and can be added by an edit later.
    test::write_file(d / "new.txt", std::string("added later\n"));
    sh("cd " + sh_quote((d / "src").string()) + " && zip -q -r " + flags + " - docs top.bin > ../a.zip");
}

TEST(EditJob, InfoZipArchivesWithDescriptorsAndTraditionalEncryptionStayReadable) {
    for (const char* tool : {"zip", "unzip", "7zz"}) OMBIX_REQUIRE_TOOL(tool);
    for (bool encrypted : {false, true}) {
        TempDir d;
        make_infozip(d, encrypted ? "-P pw" : "");
        fs::path a = d / "a.zip";
        const std::string q = sh_quote(a.string());
        // Kept entries keep their order, the renamed one in its place.
        std::vector<std::string> want;
        // The expected order is taken from the archive before the edit rather than written down,
        // because a recursive zip stores files in the order the directory yields them.
        for (const std::string& n : lines(sh("unzip -Z1 " + q)))
            if (n != "top.bin") want.push_back(n == "docs/a.txt" ? "docs/renamed.txt" : n);
        want.push_back("docs/new.txt");
        // The Add operation names a target folder inside the archive, and the item goes there
        // under its own file name, so new.txt ends up as docs/new.txt.
        std::vector<EditOp> ops = {ren("docs/a.txt", "docs/renamed.txt"), del("top.bin"),
                                   {EditOp::Add{{d / "new.txt"}, "docs"}}};
        auto r = run_edit(a, ops, encrypted ? std::optional<std::string>("pw") : std::nullopt);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->copied, 3u);  // docs/, docs/a.txt renamed, docs/b.txt
        EXPECT_EQ(r->deleted, 1u);
        EXPECT_EQ(r->added, 1u);
        EXPECT_EQ(lines(sh("unzip -Z1 " + q)), want);
        // The copied entries stay traditionally encrypted, so Info-ZIP tests
        // them with the password; the added one is AES, which only 7-Zip
        // of the two reads.
        std::string pw = encrypted ? " -P pw" : "";
        sh("unzip -t" + pw + " " + q + " docs/ docs/renamed.txt docs/b.txt");
        sh("7zz t" + std::string(encrypted ? " -ppw" : "") + " " + q);
        EXPECT_EQ(sh("unzip -p" + pw + " " + q + " docs/renamed.txt"), test::read_text(d / "src/docs/a.txt"));
        if (encrypted) {
            // Without this check an edit that silently stored the entries decrypted would pass the
            // tests above; a wrong password must still fail.
            EXPECT_NE(run("unzip -t -P wrong " + q + " docs/b.txt").status, 0);
        }
        // A rename alone needs no password and keeps entries encrypted.
        auto again = run_edit(a, {ren("docs/b.txt", "b.txt")});
        ASSERT_TRUE(again) << again.error().text();
        sh("unzip -t" + pw + " " + q + " docs/ docs/renamed.txt b.txt");
        sh("7zz t" + std::string(encrypted ? " -ppw" : "") + " " + q);
    }
}

// A traditional header lets one wrong password in 256 through; the added
// files would then be encrypted under it. Here is one that passes.
TEST(EditJob, AWrongPasswordThatPassesTheHeaderCheckIsRefused) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir d;
    test::write_file(d / "f.txt", test::text_bytes(2000, 4));
    test::write_file(d / "new.txt", std::string("new\n"));
    sh("cd " + sh_quote(d.path().string()) + " && zip -q -P pw a.zip f.txt");
    const std::vector<uint8_t> before = test::read_file(d / "a.zip");
    // The fixed part of a local header is 30 bytes, so the fields read below are within the
    // buffer.
    ASSERT_GT(before.size(), 30u);
    // The name length is at offset 26 and the extra field length at 28; past both comes the
    // entry's data, which for this method begins with the encryption header.
    const size_t head = 30 + le16(&before[26]) + le16(&before[28]);
    ASSERT_GE(before.size(), head + zip::kZipCryptoHeader);
    // The header's last decrypted byte is compared with one known byte. If flag bit 3 says a data
    // descriptor follows, that is the high byte of the modification time at offset 11; otherwise
    // it is the high byte of the CRC at offset 17.
    const uint8_t check = (le16(&before[6]) & 8) ? before[11] : before[17];
    std::string wrong;
    // With a chance of 1 in 256 per candidate a hit is expected after a few hundred tries; the
    // limit only keeps a broken check from looping forever.
    for (int i = 0; wrong.empty() && i < 100000; ++i) {
        std::string candidate = "w" + std::to_string(i);
        // Each candidate gets fresh keys and a fresh copy of the header, so nothing an earlier
        // trial did to either can influence this one.
        zip::ZipCryptoKeys keys(candidate);
        std::array<uint8_t, zip::kZipCryptoHeader> h;
        std::copy_n(before.begin() + static_cast<ptrdiff_t>(head), h.size(), h.begin());
        if (zip::zipcrypto_check_header(keys, h, check)) wrong = candidate;
    }
    ASSERT_FALSE(wrong.empty());
    // The chosen password passes the one-byte check, so the edit can refuse it only by testing
    // more of the entry than its header.
    auto r = run_edit(d / "a.zip", {{EditOp::Add{{d / "new.txt"}, ""}}}, wrong);
    ASSERT_FALSE(r) << wrong;
    EXPECT_TRUE(r.error().is(EngineError::Kind::WrongPassword)) << r.error().text();
    EXPECT_EQ(test::read_file(d / "a.zip"), before);
    // The same edit with the right password succeeds, which shows that the refusal came from the
    // password and not from the archive or the added file.
    EXPECT_TRUE(run_edit(d / "a.zip", {{EditOp::Add{{d / "new.txt"}, ""}}}, "pw"));
}

TEST(EditJob, SevenZipAesArchivesStayReadable) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir d;
    test::write_file(d / "src/x.txt", test::text_bytes(10000, 3));
    test::write_file(d / "src/y.txt", std::string("why\n"));
    test::write_file(d / "add.txt", std::string("plus\n"));
    fs::path a = d / "s.zip";
    sh("cd " + sh_quote((d / "src").string()) + " && 7zz a -bd -tzip -ppw -mem=AES256 ../s.zip x.txt y.txt");
    // Adding to an encrypted archive needs its password, while renaming or deleting does not. A
    // missing password and a wrong one are separate errors.
    EXPECT_TRUE(run_edit(a, {{EditOp::Add{{d / "add.txt"}, ""}}}).error().is(EngineError::Kind::PasswordRequired));
    EXPECT_TRUE(run_edit(a, {{EditOp::Add{{d / "add.txt"}, ""}}}, "bad").error().is(EngineError::Kind::WrongPassword));
    // The new name lies in a folder that has no entry of its own; a ZIP archive does not need one.
    auto r = run_edit(a, {ren("x.txt", "sub/x2.txt"), {EditOp::Add{{d / "add.txt"}, ""}}}, "pw");
    ASSERT_TRUE(r) << r.error().text();
    sh("7zz t -ppw " + sh_quote(a.string()));
    // The switch -so writes the entry to standard output, so its decrypted text can be compared
    // directly with the source.
    EXPECT_EQ(sh("7zz e -so -ppw " + sh_quote(a.string()) + " sub/x2.txt"), test::read_text(d / "src/x.txt"));
}

TEST(EditJob, RefusalsLeaveTheArchiveAlone) {
    TempDir d;
    test::write_file(d / "f", std::string("x"));
    sh("cd " + sh_quote(d.path().string()) + " && zip -q a.zip f && tar -czf t.tar.gz f");
    EXPECT_EQ(run_edit(d / "a.zip", {}).error().text(), "unsupported: nothing to change");
    // The entry f does exist in this archive, so the format is the only reason left for the
    // refusal.
    EXPECT_EQ(run_edit(d / "t.tar.gz", {del("f")}).error().text(),
              "unsupported: Ombix can edit ZIP archives only, not tar.gz");
    EXPECT_EQ(run_edit(d / "a.zip", {{EditOp::Add{{d / "missing"}, ""}}}).error().text(),
              "unsupported: nothing to add (all inputs missing or skipped)");
    // A missing input is an error only when nothing else is left to do; next to a rename it is
    // skipped and the edit goes through.
    auto r = run_edit(d / "a.zip", {{EditOp::Add{{d / "missing"}, ""}}, ren("f", "g")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->renamed, 1u);
}

TEST(EditJob, CommentAttributesAndModeAreKept) {
    TempDir d;
    test::write_file(d / "f", std::string("x"));
    fs::path a = d / "a.zip";
    // With -z zip reads the archive comment from standard input.
    sh("cd " + sh_quote(d.path().string()) + " && zip -q a.zip f && echo 'the comment' | zip -q -z a.zip");
    ASSERT_EQ(::chmod(a.c_str(), 0640), 0);
    // Not every file system accepts user attributes. If setting one fails here, the check at the
    // end is left out instead of failing.
    bool xattrs = ::setxattr(a.c_str(), "user.tag", "v", 1, 0) == 0;
    ASSERT_TRUE(run_edit(a, {ren("f", "g")}));
    EXPECT_NE(sh("unzip -z " + sh_quote(a.string())).find("the comment"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions along with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char v[4];
    if (xattrs) {
        EXPECT_EQ(::getxattr(a.c_str(), "user.tag", v, sizeof v), 1);
    }
}

// What unzip, 7-Zip, bsdtar and our reader make of an archive: all of them
// must pass it, and bsdtar and our reader must extract the same tree,
// which is returned.
std::map<std::string, std::string> read_back(const fs::path& a, const TempDir& d, const std::string& what) {
    std::string q = sh_quote(a.string());
    for (const std::string& cmd : {"unzip -tq " + q, "7zz t " + q}) {
        auto r = run(cmd);
        EXPECT_EQ(r.status, 0) << what << ": " << cmd << "\n" << r.output;
    }
    // Both target folders are cleared first, so files from an earlier call cannot hide something
    // missing now. bsdtar needs its folder to exist, hence the create step that follows.
    fs::remove_all(d / "bsd");
    fs::create_directories(d / "bsd");
    auto r = run("bsdtar -xf " + q + " -C " + sh_quote((d / "bsd").string()));
    EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
    fs::remove_all(d / "ours");
    auto x = test::extract_archive(a, d / "ours");
    EXPECT_TRUE(x) << what << ": " << (x ? "" : x.error().text());
    auto ours = test::contents(d / "ours");
    EXPECT_EQ(test::contents(d / "bsd"), ours) << what;
    return ours;
}

// Every operation at once (a folder renamed, a file deleted, items added
// into a folder and at the top, an entry replaced by an added item whose
// name folds alike) on archives from Info-ZIP (plain, to a pipe so every
// entry has a data descriptor, with forced ZIP64 extra fields), 7-Zip and
// ourselves.
TEST(EditJob, EveryOperationOnArchivesFromEveryMaker) {
    for (const char* tool : {"zip", "unzip", "7zz", "bsdtar"}) OMBIX_REQUIRE_TOOL(tool);
    // Commands run inside src, so ../a.zip lands where the test looks for it. A null command means
    // the archive is made by the engine's own create job.
    const std::pair<const char*, const char*> makers[] = {
        {"zip", "zip -q -r ../a.zip docs top.bin Report.txt"},
        {"zip to a pipe", "zip -q -r - docs top.bin Report.txt > ../a.zip"},
        {"zip -fz", "zip -q -r -fz ../a.zip docs top.bin Report.txt"},
        {"7zz", "7zz a -bd -tzip ../a.zip docs top.bin Report.txt"},
        {"ombix", nullptr},
    };
    for (auto [maker, cmd] : makers) {
        TempDir d;
        test::write_file(d / "src/docs/a.txt", test::text_bytes(5000, 1));
        test::write_file(d / "src/docs/b.txt", std::string("bee\n"));
        test::write_file(d / "src/top.bin", test::random_bytes(3000, 2));
        test::write_file(d / "src/Report.txt", std::string("old report\n"));
        test::write_file(d / "add/new.txt", std::string("added later\n"));
        test::write_file(d / "add/folder/x.txt", test::text_bytes(70000, 4));
        // The name differs from src/Report.txt only in case, so adding it at the top replaces that
        // entry.
        test::write_file(d / "add/report.TXT", std::string("new report\n"));
        fs::path a = d / "a.zip";
        if (cmd) {
            sh("cd " + sh_quote((d / "src").string()) + " && " + cmd);
        } else {
            CancelFlag c;
            Progress p(c);
            CreateOutcome o;
            ASSERT_TRUE(create::run_job(a, {d / "src/docs", d / "src/top.bin", d / "src/Report.txt"},
                                        {.threads = 8, .format = ArchiveFormat::Zip}, p, o));
        }
        // The folder is renamed first, so the Add that follows must name it papers; docs no longer
        // exists by then.
        std::vector<EditOp> ops = {ren("docs", "papers"), del("top.bin"), {EditOp::Add{{d / "add/new.txt"}, "papers"}},
                                   {EditOp::Add{{d / "add/folder", d / "add/report.TXT"}, ""}}};
        auto r = run_edit(a, ops);
        ASSERT_TRUE(r) << maker << ": " << r.error().text();
        EXPECT_EQ(r->deleted, 1u) << maker;
        // A replaced entry is counted apart from deleted ones: Report.txt here, top.bin above.
        EXPECT_EQ(r->replaced, 1u) << maker;
        EXPECT_EQ(r->added, 4u) << maker;
        EXPECT_EQ(r->size, fs::file_size(a)) << maker;
        // In this map a folder has "/" as its value and a file has its content, so a folder that
        // came back as a file would show up as a difference.
        const std::map<std::string, std::string> want = {
            {"papers", "/"},
            {"papers/a.txt", test::read_text(d / "src/docs/a.txt")},
            {"papers/b.txt", "bee\n"},
            {"papers/new.txt", "added later\n"},
            {"folder", "/"},
            {"folder/x.txt", test::read_text(d / "add/folder/x.txt")},
            {"report.TXT", "new report\n"},
        };
        EXPECT_EQ(read_back(a, d, maker), want) << maker;
        // Kept entries in their old order (a folder under its new name with
        // its "/"), then the added ones.
        auto names = lines(sh("unzip -Z1 " + sh_quote(a.string())));
        // Three kept entries (papers/ and its two old files) and four added ones. This has to stop
        // the test on a mismatch, because the iterators below step three places in.
        ASSERT_EQ(names.size(), 7u) << maker;
        // The folder only has to be among the first three, so the test does not depend on whether
        // a maker writes a folder before or after its contents.
        EXPECT_NE(std::find(names.begin(), names.begin() + 3, "papers/"), names.begin() + 3) << maker;
        EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
                  (std::vector<std::string>{"papers/new.txt", "folder/", "folder/x.txt", "report.TXT"}))
            << maker;
    }
}

// Our own archive holds a streamed entry (ZIP64 local header, data written
// in blocks) and an AES-encrypted one; both are copied raw.
TEST(EditJob, OurStreamedAndEncryptedEntriesAreCopiedRaw) {
    for (const char* tool : {"7zz", "bsdtar"}) OMBIX_REQUIRE_TOOL(tool);
    TempDir d;
    test::write_file(d / "src/big.txt", test::text_bytes((17u << 20) + 3, 5));
    test::write_file(d / "src/small.txt", std::string("small\n"));
    for (bool password : {false, true}) {
        fs::path a = d / (password ? "p.zip" : "a.zip");
        CancelFlag c;
        Progress p(c);
        CreateOutcome o;
        CreateOptions options{.threads = 8, .format = ArchiveFormat::Zip};
        if (password) options.password = "pw";
        // The input is the folder src itself, so the entry names begin with src/; the rename below
        // lifts big.txt out of it.
        ASSERT_TRUE(create::run_job(a, {d / "src"}, options, p, o));
        // No password is given even for the encrypted archive, since kept entries are copied
        // without being decrypted.
        auto r = run_edit(a, {ren("src/big.txt", "big.txt"), del("src/small.txt")});
        ASSERT_TRUE(r) << r.error().text();
        std::string pw = password ? " -ppw" : "";
        sh("7zz t" + pw + " " + sh_quote(a.string()));
        EXPECT_EQ(sh("7zz e -so" + pw + " " + sh_quote(a.string()) + " big.txt"), test::read_text(d / "src/big.txt"));
        // Info-ZIP's unzip cannot read AES entries, so it tests only the plain archive.
        if (!password) sh("unzip -tq " + sh_quote(a.string()));
    }
}

TEST(EditJob, AnArchiveWithTwoEntriesOfOneNameIsRefused) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir d;
    test::write_file(d / "x1", std::string("one"));
    test::write_file(d / "x2", std::string("two"));
    // Stored without compression or extra fields, the archive contains the name x2 just as plain
    // bytes in the local header and in the central directory.
    sh("cd " + sh_quote(d.path().string()) + " && zip -q -0 -X a.zip x1 x2");
    auto bytes = test::read_file(d / "a.zip");
    // Both copies of the second name turn into x1. The length stays the same, so all offsets
    // remain valid, and the CRC covers only the data, so the archive is sound apart from the
    // duplicate.
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 'x' && bytes[i + 1] == '2') bytes[i + 1] = '1';
    test::write_file(d / "a.zip", bytes);
    // Deleting an unknown name is no error in itself, so the refusal must come from the duplicate
    // names, even though the operation touches neither entry.
    auto r = run_edit(d / "a.zip", {del("nothing")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "unsupported: the archive has several entries with the same name and cannot be edited safely");
    EXPECT_EQ(test::read_file(d / "a.zip"), bytes);
}

// Temporary files beside the archive (hidden, ".ombix-" in the name).
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    // Only the directory itself is searched, not the folders below it.
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".ombix-") != std::string::npos) out.push_back(e.path().filename());
    return out;
}

TEST(EditJob, AFailedCopyLeavesTheArchiveAndNoTemporaryFile) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir d;
    test::write_file(d / "a", std::string("first"));
    test::write_file(d / "b", std::string("second"));
    sh("cd " + sh_quote(d.path().string()) + " && zip -q -0 -X z.zip a b");
    auto bytes = test::read_file(d / "z.zip");
    // The second local header's signature broken: the directory still
    // lists it, the copy finds no header there.
    size_t second = 30 + 1 + 5;
    // Confirms the computed offset by the local header signature before the byte there is changed.
    ASSERT_EQ(le32(&bytes[second]), 0x04034B50u);
    bytes[second] = 'X';
    test::write_file(d / "z.zip", bytes);
    // The rename concerns only a, yet b must be copied as well, and that is where the edit fails.
    auto r = run_edit(d / "z.zip", {ren("a", "c")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineError::Kind::Corrupt)) << r.error().text();
    EXPECT_EQ(test::read_file(d / "z.zip"), bytes);
    EXPECT_TRUE(leftovers(d.path()).empty());
}

TEST(EditJob, CancelledOrKilledEditsLeaveTheArchiveByteForByte) {
    TempDir d;
    // Six files of 2 MiB, stored uncompressed, give the edit about 12 MiB to copy, so a kill has a
    // chance to arrive in the middle.
    for (int i = 0; i < 6; ++i) test::write_file(d / "src" / std::to_string(i), test::random_bytes(2u << 20, i));
    fs::path a = d / "a.zip";
    sh("cd " + sh_quote(d.path().string()) + " && zip -q -0 -r a.zip src");
    const auto original = test::read_file(a);
    CancelFlag cancel;
    // The flag is set before the edit starts, so it must be noticed without any help from timing.
    cancel.cancel();
    EXPECT_TRUE(run_edit(a, {ren("src/0", "zero")}, std::nullopt, cancel).error().is(EngineError::Kind::Cancelled));
    EXPECT_EQ(test::read_file(a), original);
    // The delays spread the kill from before the program may even have started to a point where it
    // may have finished. Whichever moment is hit, only the untouched original or the complete edit
    // is accepted.
    for (int delay_ms : {0, 3, 10, 30, 80}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child runs the real program, because SIGKILL has to end a whole process with no
        // chance to clean up. If it cannot be started, _exit leaves at once without running the
        // test program's own exit handlers.
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string engine = test::engine_bin().string(), path = a.string();
            ::execl(engine.c_str(), engine.c_str(), "edit", path.c_str(), "--rename", "src/0=zero", nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(pid, SIGKILL);
        // Waiting reaps the child and makes sure it is gone before the archive is read.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A normal exit means the edit ended before the signal; a changed archive means the kill
        // came after the new file was in place. A program that failed to start also exits
        // normally, but is caught below because the name zero is missing.
        if (WIFEXITED(status) || test::read_file(a) != original) {
            // The edit was done first (killed, if at all, after its rename):
            // the archive is the whole edit; start the last edit from the
            // original again.
            EXPECT_NE(sh("unzip -Z1 " + sh_quote(a.string())).find("zero\n"), std::string::npos) << delay_ms;
            test::write_file(a, original);
            break;
        }
    }
    // The next edit sweeps what the killed ones left and succeeds.
    ASSERT_TRUE(run_edit(a, {ren("src/0", "zero")}));
    EXPECT_TRUE(leftovers(d.path()).empty());
    sh("unzip -tq " + sh_quote(a.string()));
}

}  // namespace
}  // namespace ombix
