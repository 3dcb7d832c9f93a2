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
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::sh_quote;
using test::TempDir;
using edit::Listed;
using State = edit::Slot::State;

std::vector<Listed> listing(std::initializer_list<std::pair<const char*, char>> names) {
    std::vector<Listed> out;
    for (auto [n, k] : names) out.push_back({n, k == 'd' ? EntryKind::Folder : EntryKind::File, 0, 1});
    return out;
}

// The names after the plan: deleted entries left out, renamed ones renamed.
std::vector<std::string> after(const std::vector<Listed>& e, const edit::Plan& p) {
    std::vector<std::string> out;
    for (size_t i = 0; i < e.size(); ++i)
        if (p.slots[i].state != State::Deleted) out.push_back(edit::current_name(e, p, i));
    return out;
}

EditOp ren(std::string a, std::string b) { return {EditOp::Rename{std::move(a), std::move(b)}}; }
EditOp del(std::string a) { return {EditOp::Delete{{std::move(a)}}}; }

TEST(EditPlan, RenameAndDeleteRules) {
    auto e = listing({{"a", 'f'}, {"b", 'd'}, {"b/x", 'f'}, {"f", 'f'}, {"docs", 'd'}, {"docs/a.txt", 'f'},
                      {"docs/sub/b.txt", 'f'}, {"docs2/c.txt", 'f'}});
    auto text = [&](std::vector<EditOp> ops) {
        auto p = edit::apply_ops(e, ops);
        if (!p) return p.error().text();
        std::string s;
        for (auto& n : after(e, *p)) s += n + " ";
        return s;
    };
    EXPECT_EQ(text({ren("a", "a")}), "a b b/x f docs docs/a.txt docs/sub/b.txt docs2/c.txt ");
    EXPECT_EQ(text({ren("a", "b")}), "b: an item with this name is already in the archive");
    EXPECT_EQ(text({ren("a", "f/x")}), "f/x: f is a file in the archive, not a folder");
    EXPECT_EQ(text({ren("nope", "z")}), "nope: not in the archive");
    EXPECT_EQ(text({ren("docs", "papers"), ren("papers/a.txt", "top.txt")}),
              "a b b/x f papers top.txt papers/sub/b.txt docs2/c.txt ");
    EXPECT_EQ(text({del("docs"), del("nothing")}), "a b b/x f docs2/c.txt ");
    EXPECT_EQ(text({ren("a", "x/../y")}), "unsafe path: x/../y");
    EXPECT_EQ(text({ren("a", "")}), "unsafe path: ");
    EXPECT_EQ(text({{EditOp::Add{{}, std::string("a\0b", 3)}}}), std::string("unsafe path: a\0b", 16));
}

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
    const Case cases[] = {
        {{added("Report.TXT", false)}, "docs docs/a keep/x "},
        {{added("docs", false)}, "report.txt keep/x "},
        {{added("docs", true)}, "report.txt docs/a keep/x "},
        {{added("keep/x/y", false)}, "report.txt docs docs/a "},  // keep/x is a file where a folder is needed
    };
    for (const Case& c : cases) {
        auto p = edit::apply_ops(e, {});
        ASSERT_TRUE(p);
        p->added = c.add;
        edit::drop_replaced_entries(e, *p);
        std::string s;
        for (auto& n : after(e, *p)) s += n + " ";
        EXPECT_EQ(s, c.want) << c.add[0].name;
    }
}

TEST(EditPlan, AppleDoubleCompanionsFollowTheirItems) {
    auto e = listing({{"photo.jpg", 'f'}, {"._photo.jpg", 'f'}, {"__MACOSX", 'd'}, {"__MACOSX/._photo.jpg", 'f'},
                      {"other", 'f'}});
    auto p = edit::apply_ops(e, {del("photo.jpg")});
    ASSERT_TRUE(p);
    edit::follow_appledouble(e, *p);
    EXPECT_EQ(after(e, *p), std::vector<std::string>{"other"});

    auto q = edit::apply_ops(e, {ren("photo.jpg", "pics/p.jpg")});
    ASSERT_TRUE(q);
    edit::follow_appledouble(e, *q);
    EXPECT_EQ(after(e, *q), (std::vector<std::string>{"pics/p.jpg", "pics/._p.jpg", "__MACOSX",
                                                       "__MACOSX/pics/._p.jpg", "other"}));
}

TEST(EditPlan, Refusals) {
    EXPECT_EQ(edit::refuse_volumes("/x/Backup.zip.001", 1).error().text(),
              "unsupported: an archive in several pieces (volumes) cannot be edited");
    EXPECT_TRUE(edit::refuse_volumes("/x/Backup.zip", 1));
    auto e = listing({{"a", 'f'}});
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
    Progress p(cancel);
    return edit::run(r, p);
}

std::string sh(const std::string& cmd) {
    auto r = run(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
    return r.output;
}

// Source files and an Info-ZIP archive of them written to a pipe (so every
// entry has a data descriptor), optionally with traditional encryption.
void make_infozip(const TempDir& d, const std::string& flags) {
    test::write_file(d / "src/docs/a.txt", test::text_bytes(5000, 1));
    test::write_file(d / "src/docs/b.txt", std::string("bee\n"));
    test::write_file(d / "src/top.bin", test::random_bytes(3000, 2));
    test::write_file(d / "new.txt", std::string("added later\n"));
    sh("cd " + sh_quote((d / "src").string()) + " && zip -q -r " + flags + " - docs top.bin > ../a.zip");
}

TEST(EditJob, InfoZipArchivesWithDescriptorsAndTraditionalEncryptionStayReadable) {
    for (const char* tool : {"zip", "unzip", "7zz"}) OMBIX_REQUIRE_TOOL(tool);
    for (bool encrypted : {false, true}) {
        TempDir d;
        make_infozip(d, encrypted ? "-P pw" : "");
        fs::path a = d / "a.zip";
        std::vector<EditOp> ops = {ren("docs/a.txt", "docs/renamed.txt"), del("top.bin"),
                                   {EditOp::Add{{d / "new.txt"}, "docs"}}};
        auto r = run_edit(a, ops, encrypted ? std::optional<std::string>("pw") : std::nullopt);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->copied, 3u);  // docs/, docs/a.txt renamed, docs/b.txt
        EXPECT_EQ(r->deleted, 1u);
        EXPECT_EQ(r->added, 1u);
        std::string pw = encrypted ? " -P pw" : "";
        sh("unzip -t" + pw + " " + sh_quote(a.string()));
        sh("7zz t" + std::string(encrypted ? " -ppw" : "") + " " + sh_quote(a.string()));
        EXPECT_EQ(sh("unzip -p" + pw + " " + sh_quote(a.string()) + " docs/renamed.txt"),
                  test::read_text(d / "src/docs/a.txt"));
        EXPECT_EQ(sh("unzip -Z1 " + sh_quote(a.string())), "docs/\ndocs/renamed.txt\ndocs/b.txt\ndocs/new.txt\n");
        // A rename alone needs no password and keeps entries encrypted.
        auto again = run_edit(a, {ren("docs/b.txt", "b.txt")});
        ASSERT_TRUE(again) << again.error().text();
        sh("unzip -t" + pw + " " + sh_quote(a.string()));
    }
}

TEST(EditJob, SevenZipAesArchivesStayReadable) {
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir d;
    test::write_file(d / "src/x.txt", test::text_bytes(10000, 3));
    test::write_file(d / "src/y.txt", std::string("why\n"));
    test::write_file(d / "add.txt", std::string("plus\n"));
    fs::path a = d / "s.zip";
    sh("cd " + sh_quote((d / "src").string()) + " && 7zz a -bd -tzip -ppw -mem=AES256 ../s.zip x.txt y.txt");
    EXPECT_TRUE(run_edit(a, {{EditOp::Add{{d / "add.txt"}, ""}}}).error().is(EngineError::Kind::PasswordRequired));
    EXPECT_TRUE(run_edit(a, {{EditOp::Add{{d / "add.txt"}, ""}}}, "bad").error().is(EngineError::Kind::WrongPassword));
    auto r = run_edit(a, {ren("x.txt", "sub/x2.txt"), {EditOp::Add{{d / "add.txt"}, ""}}}, "pw");
    ASSERT_TRUE(r) << r.error().text();
    sh("7zz t -ppw " + sh_quote(a.string()));
    EXPECT_EQ(sh("7zz e -so -ppw " + sh_quote(a.string()) + " sub/x2.txt"), test::read_text(d / "src/x.txt"));
}

TEST(EditJob, RefusalsLeaveTheArchiveAlone) {
    TempDir d;
    test::write_file(d / "f", std::string("x"));
    sh("cd " + sh_quote(d.path().string()) + " && zip -q a.zip f && tar -czf t.tar.gz f");
    EXPECT_EQ(run_edit(d / "a.zip", {}).error().text(), "unsupported: nothing to change");
    EXPECT_EQ(run_edit(d / "t.tar.gz", {del("f")}).error().text(),
              "unsupported: Ombix can edit ZIP archives only, not tar.gz");
    EXPECT_EQ(run_edit(d / "a.zip", {{EditOp::Add{{d / "missing"}, ""}}}).error().text(),
              "unsupported: nothing to add (all inputs missing or skipped)");
    auto r = run_edit(d / "a.zip", {{EditOp::Add{{d / "missing"}, ""}}, ren("f", "g")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->renamed, 1u);
}

TEST(EditJob, CommentAttributesAndModeAreKept) {
    TempDir d;
    test::write_file(d / "f", std::string("x"));
    fs::path a = d / "a.zip";
    sh("cd " + sh_quote(d.path().string()) + " && zip -q a.zip f && echo 'the comment' | zip -q -z a.zip");
    ASSERT_EQ(::chmod(a.c_str(), 0640), 0);
    bool xattrs = ::setxattr(a.c_str(), "user.tag", "v", 1, 0) == 0;
    ASSERT_TRUE(run_edit(a, {ren("f", "g")}));
    EXPECT_NE(sh("unzip -z " + sh_quote(a.string())).find("the comment"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char v[4];
    if (xattrs) {
        EXPECT_EQ(::getxattr(a.c_str(), "user.tag", v, sizeof v), 1);
    }
}

TEST(EditJob, CancelledOrKilledEditsLeaveTheArchiveByteForByte) {
    TempDir d;
    for (int i = 0; i < 6; ++i) test::write_file(d / "src" / std::to_string(i), test::random_bytes(2u << 20, i));
    fs::path a = d / "a.zip";
    sh("cd " + sh_quote(d.path().string()) + " && zip -q -0 -r a.zip src");
    const auto original = test::read_file(a);
    CancelFlag cancel;
    cancel.cancel();
    EXPECT_TRUE(run_edit(a, {ren("src/0", "zero")}, std::nullopt, cancel).error().is(EngineError::Kind::Cancelled));
    EXPECT_EQ(test::read_file(a), original);
    for (int delay_ms : {0, 3, 10, 30, 80}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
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
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) break;  // the edit finished first
        EXPECT_EQ(test::read_file(a), original) << delay_ms;
    }
}

}  // namespace
}  // namespace ombix
