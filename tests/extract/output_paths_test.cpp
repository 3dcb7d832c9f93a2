// Destination preparation, safe paths, parent folders, length limits and
// hostile entries that try to write outside the destination.
#include <sys/xattr.h>
#include <unistd.h>

#include "support/output_test_util.hpp"

namespace ombix {
namespace {

using namespace ombix::test;

struct PathCase {
    std::string prefix;  // strip prefix, "" for none
    std::string in;
    // Empty when no usable path is left and the entry has to be refused.
    std::optional<std::string> out;
};

// Unsafe parts are dropped, not resolved: "a/../b" becomes "a/b", not "b". A drive is one letter
// and a colon at the very start, so "1:/y" and "x/C:/y" stay as they are. A backslash is an
// ordinary character. A NUL byte refuses the whole path, since system calls would stop reading
// there.
TEST(SanitizePath, Table) {
    using namespace std::string_literals;
    // The prefix matches whole components only, so "top" leaves "topx/a" alone. Slashes around the
    // prefix and at the start of the path do not matter, but a leading "./" does: "./top/a" keeps
    // its "top". Stripping comes before the dots are dropped, as "top/../../a" shows. The s suffix
    // keeps the NUL bytes inside the literals.
    const PathCase cases[] = {
        {"", "/etc/passwd", "etc/passwd"},
        {"", "../../x", "x"},
        {"", "a/./b//c", "a/b/c"},
        {"", "a/../b", "a/b"},
        {"", "C:/dir/f", "dir/f"},
        {"", "C:x", "x"},
        {"", "z:/y", "y"},
        {"", "C:\\dir\\f", "\\dir\\f"},
        {"", "x/C:/y", "x/C:/y"},
        {"", "1:/y", "1:/y"},
        {"", "C:", std::nullopt},
        {"", "/", std::nullopt},
        {"", "./", std::nullopt},
        {"", "", std::nullopt},
        {"", "../..", std::nullopt},
        {"", "a\0b"s, std::nullopt},
        {"", "dir/\0"s, std::nullopt},
        {"top", "top", std::nullopt},
        {"top", "top/a", "a"},
        {"top", "topx/a", "topx/a"},
        {"top", "/top/a", "a"},
        {"top", "./top/a", "top/a"},
        {"top", "top/../../a", "a"},
        {"/top/", "top/a", "a"},
        {"///", "top/a", "top/a"},
        {"a/b", "a/b/c", "c"},
    };
    TempDir tmp;
    for (const PathCase& c : cases) {
        ExtractOptions o;
        if (!c.prefix.empty()) o.strip_prefix = c.prefix;
        // The prefix is an option fixed when the session is made, so each case needs a session of
        // its own.
        auto s = session_at(tmp.path(), o);
        EXPECT_EQ(s->sanitize_path(c.in), c.out) << "prefix '" << c.prefix << "' path '" << c.in << "'";
    }
}

TEST(OutputSessionCreate, MakesMissingFoldersWithQuarantine) {
    TempDir tmp;
    std::vector<uint8_t> q = {'0', '0', '8', '1', ';', 'x'};
    ExtractOptions o;
    o.quarantine = q;
    const fs::path dest = tmp / "a/b/c";
    auto s = session_at(dest, o);
    ASSERT_TRUE(s);
    EXPECT_TRUE(fs::is_directory(dest));
    // The root is kept with symlinks resolved, so it can differ from the path that was passed in.
    EXPECT_EQ(s->root(), fs::canonical(dest));
    for (const char* p : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(output::read_quarantine(tmp / p), q) << p;
    // The folder that existed gets nothing.
    EXPECT_EQ(output::read_quarantine(tmp.path()), std::nullopt);
}

TEST(OutputSessionCreate, DestinationKinds) {
    TempDir tmp;
    write_file(tmp / "file", "x");
    auto r = OutputSession::create(tmp / "file", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), (tmp / "file").string() + ": the destination is not a folder");

    fs::create_directory(tmp / "real");
    // A destination that is itself a link to a folder is accepted, and the root becomes the real
    // folder. Links met below the root are treated differently: entries are not extracted through
    // them.
    fs::create_directory_symlink(tmp / "real", tmp / "via");
    auto s = session_at(tmp / "via");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->root(), fs::canonical(tmp / "real"));
}

TEST(OutputSessionParents, FolderOnTheWay) {
    TempDir tmp;
    auto s = session_at(tmp.path());
    ASSERT_TRUE(put(*s, "f", "1").value());
    auto r = s->create_parents("f/g");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineError::Kind::UnsafePath));
    EXPECT_EQ(r.error().message(), "f is a file, not a folder");
    // Each component is made as a folder, the last one included, so callers pass the parent's path
    // and not the entry's own.
    auto ok = s->create_parents("x/y/z");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, s->root() / "x/y/z");
    EXPECT_TRUE(fs::is_directory(*ok));
}

TEST(OutputSessionLimits, PathAndNameTooLong) {
    TempDir tmp;
    auto s = session_at(tmp.path());
    const size_t root_len = s->root().native().size();
    // A path of exactly 4095 bytes is written; one byte more is not.
    std::string rel;
    while (rel.size() + 201 < 4095 - root_len - 1) rel += std::string(200, 'd') + "/";
    // The loop adds 201 bytes a round and stops while at least one byte is left for the last name.
    // With a root of 30 bytes, 20 rounds give 4020 and room is 44: 30 + 1 + 4020 + 44 = 4095. The
    // checks below make sure this name is itself within the 255-byte limit.
    const size_t room = 4095 - root_len - 1 - rel.size();
    ASSERT_GT(room, 1u);
    ASSERT_LE(room, 255u);
    const std::string fits = rel + std::string(room, 'f');
    const std::string over = rel + std::string(room + 1, 'g');
    EXPECT_TRUE(put(*s, fits, "ok").value());
    EXPECT_FALSE(put(*s, over, "no").value());
    // A single name over 255 bytes: the system refuses it.
    const std::string long_name(256, 'n');
    EXPECT_FALSE(put(*s, long_name, "no").value());
    EXPECT_FALSE(s->make_symlink("sub/" + long_name, "t").value());
    // make_folder succeeds even when it skips the folder. Its warning has the same text as that of
    // the file above, so only the skip count of 4 shows that it was refused too.
    ASSERT_TRUE(s->make_folder(folder(long_name)));
    const std::string msg = std::string(OutputSession::kTooLong);
    auto w = s->warnings_snapshot();
    EXPECT_TRUE(has_warning(w, over + ": " + msg));
    EXPECT_TRUE(has_warning(w, long_name + ": " + msg));
    EXPECT_TRUE(has_warning(w, "sub/" + long_name + ": " + msg));
    EXPECT_EQ(s->skipped(), 4u);
    EXPECT_EQ(read_text(s->root() / fits), "ok");
}

// Warnings carry archive-chosen names: their memory is bounded, and what is
// left out is counted.
TEST(OutputSessionLimits, WarningsHaveABudget) {
    TempDir tmp;
    auto s = session_at(tmp.path());
    const std::string name(1 << 20, 'w');
    // Each warning carries a name of 1 MiB. 15 of them are kept and the 16th line sums up the
    // other 25, while the skip count still covers all 40.
    for (int i = 0; i < 40; ++i) s->skip_with_warning(name, "special file skipped");
    EXPECT_EQ(s->skipped(), 40u);
    auto outcome = OutputSession::complete(std::move(s));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->warnings.size(), 16u);
    EXPECT_EQ(outcome->warnings.back(), "(25 further warnings left out)");
}

// Hostile entries, each through the session; nothing may change outside.
TEST(OutputSessionHostile, NothingWrittenOutside) {
    TempDir tmp;
    const fs::path outside = tmp / "outside";
    const fs::path dest = tmp / "dest";
    write_file(outside / "secret", "keep");
    fs::create_directories(dest);
    fs::create_directory_symlink(outside, dest / "pre");  // planted before the run
    const auto before = snapshot(tmp.path() / "outside");

    ExtractOptions o;
    // With this policy an existing file may be overwritten, so outside/secret would be lost if an
    // entry were followed through a link.
    o.policy = ConflictPolicy::Replace;
    auto s = session_at(dest, o);
    ASSERT_TRUE(s);
    EXPECT_TRUE(put(*s, "/abs", "1").value());
    EXPECT_TRUE(put(*s, "../../up", "2").value());
    EXPECT_TRUE(put(*s, "C:/drive", "3").value());
    // A link pointing out, then entries through it and named like it.
    EXPECT_TRUE(s->make_symlink("out", "../outside").value());
    // A link may point outside, since making it writes nothing there. What is refused is
    // extracting through it.
    EXPECT_TRUE(s->make_symlink("abs-link", outside.string()).value());
    EXPECT_FALSE(put(*s, "out/secret", "evil").value());
    EXPECT_FALSE(put(*s, "pre/secret", "evil").value());
    EXPECT_FALSE(put(*s, "pre/new/deep", "evil").value());
    ASSERT_TRUE(s->make_folder(folder("out/made")));
    EXPECT_FALSE(s->make_symlink("out/l", "x").value());
    // An entry named like the link takes the link's place; the folder it points to is left alone.
    EXPECT_TRUE(put(*s, "abs-link", "replaces the link itself").value());
    // A file on the way.
    EXPECT_TRUE(put(*s, "plain", "p").value());
    EXPECT_FALSE(put(*s, "plain/under", "x").value());
    // Hard links to files outside or through links.
    EXPECT_FALSE(s->make_hard_link("h1", outside.string() + "/secret").value());
    EXPECT_FALSE(s->make_hard_link("h2", "../outside/secret").value());
    EXPECT_FALSE(s->make_hard_link("h3", "out/secret").value());
    EXPECT_FALSE(s->make_hard_link("h4", "pre/secret").value());
    EXPECT_FALSE(s->make_hard_link("h5", "").value());
    // A leading slash in a hard link target is dropped as in entry names, so this means plain
    // inside the destination.
    EXPECT_TRUE(s->make_hard_link("h6", "/plain").value());
    auto out = OutputSession::complete(std::move(s));
    ASSERT_TRUE(out) << out.error().debug();

    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(read_text(outside / "secret"), "keep");
    EXPECT_TRUE(fs::is_symlink(dest / "pre"));
    EXPECT_EQ(read_text(dest / "abs"), "1");
    EXPECT_EQ(read_text(dest / "up"), "2");
    EXPECT_EQ(read_text(dest / "drive"), "3");
    EXPECT_FALSE(fs::is_symlink(dest / "abs-link"));
    EXPECT_EQ(read_text(dest / "abs-link"), "replaces the link itself");
    EXPECT_EQ(fs::read_symlink(dest / "out"), "../outside");
    EXPECT_TRUE(fs::equivalent(dest / "h6", dest / "plain"));
    const auto& w = out->warnings;
    EXPECT_TRUE(has_warning(w, "out/secret: out is a symlink; not extracting through it"));
    EXPECT_TRUE(has_warning(w, "pre/secret: pre is a symlink; not extracting through it"));
    EXPECT_TRUE(has_warning(w, "out/made: out is a symlink; not extracting through it"));
    EXPECT_TRUE(has_warning(w, "plain/under: plain is a file, not a folder"));
    EXPECT_TRUE(has_warning(w, "h2: hard link target was not extracted"));
    EXPECT_TRUE(has_warning(w, "h5: invalid link target"));
    EXPECT_EQ(out->files, 6u);  // abs, up, drive, abs-link, plain, h6
    // These are out and abs-link. The second still counts although a file replaced it later, and
    // the hard link h6 counts as a file.
    EXPECT_EQ(out->links, 2u);
}

TEST(OutputSessionHostile, LinkTextKeptAndInvalidRefused) {
    TempDir tmp;
    auto s = session_at(tmp.path());
    EXPECT_TRUE(s->make_symlink("a", "../../etc").value());
    EXPECT_FALSE(s->make_symlink("b", "").value());
    // The length is given because a view made from the bare literal would end at the NUL and pass
    // as the valid target "x".
    EXPECT_FALSE(s->make_symlink("c", std::string_view("x\0y", 3)).value());
    EXPECT_FALSE(put(*s, "a/x", "1").value());
    EXPECT_EQ(fs::read_symlink(tmp / "a"), "../../etc");
    auto w = s->warnings_snapshot();
    EXPECT_TRUE(has_warning(w, "b: invalid link target"));
    EXPECT_TRUE(has_warning(w, "a/x: a is a symlink; not extracting through it"));
}

}  // namespace
}  // namespace ombix
