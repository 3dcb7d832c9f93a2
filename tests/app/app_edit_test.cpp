// Changing a ZIP archive from its window, without a display: when it may
// be changed (job, listing, format, engine refusals, our temporary root,
// permissions) and the cache of that answer, the delete question, the name
// checks of a rename, what an add puts where and which items it would
// replace, the status line, and the edit thread's body read back by unzip.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app/core/edit_checks.hpp"
#include "app/core/l10n.hpp"
#include "app_fixtures.hpp"

namespace ombix::test {
namespace {

namespace ef = app::edit_flow;
using app::ArchiveListing;

// docs/a.txt, docs/b.txt, docs/readme.txt, top.txt, as a window holds them.
struct Listed {
    // Declared first, so it is built before and destroyed after the path and the listing that
    // refer to files inside it.
    TempDir dir;
    fs::path zip;
    std::shared_ptr<ArchiveListing> listing;
    // Makes the archive with the real zip tool and lists it through the engine, so the tests work
    // on true nodes and entries.
    Listed() {
        fs::create_directories(dir / "in" / "docs");
        write_file(dir / "in" / "docs" / "a.txt", std::string("a"));
        write_file(dir / "in" / "docs" / "b.txt", std::string("b"));
        write_file(dir / "in" / "docs" / "readme.txt", std::string("r"));
        write_file(dir / "in" / "top.txt", std::string("t"));
        zip = dir / "a.zip";
        // The cd makes zip store names relative to "in", such as docs/a.txt; node() and the
        // expected paths below rely on that.
        run("cd " + sh_quote((dir / "in").string()) + " && zip -qr " + sh_quote(zip.string()) + " docs top.txt");
        // The fixture returns a pointer to a const listing. The object itself was not created
        // const, so the cast allows the two fields that list_archive leaves unset to be filled in
        // here.
        listing = std::const_pointer_cast<ArchiveListing>(app::apptest::list_archive(zip));
        listing->format = ArchiveFormat::Zip;
        listing->edit_allowed = true;
    }
    // Dereferences the result of find without a check, so ask only for paths the constructor has
    // put in the archive.
    uint32_t node(std::string_view path) const { return *ombix::Tree::find(listing->tree, listing->table, path); }
};

// Starts from facts that allow a change and then spoils one at a time, so each refusal has a
// single cause.
TEST(Edit, WhenTheArchiveMayBeChanged) {
    Listed l;
    const fs::path temp_root = l.dir / "tmp" / "Ombix";
    std::optional<std::string> path = l.zip.string();
    auto ask = [&](bool job, const ArchiveListing* listing, const std::optional<std::string>* archive,
                   ef::Editable cache = ef::Editable::Undecided) {
        // can_edit writes its answer into the cache it is given. The copy keeps the answer of one
        // call from deciding the next.
        ef::Editable c = cache;
        return ef::can_edit(ef::EditFacts{job, listing, archive}, c, temp_root);
    };
    EXPECT_TRUE(ask(false, l.listing.get(), &path));
    EXPECT_FALSE(ask(true, l.listing.get(), &path));  // a job runs
    EXPECT_FALSE(ask(false, nullptr, &path));
    // Differs from an editable listing in one field at a time; each field is put back before the
    // next one is changed. The path stays that of a real, writable ZIP.
    ArchiveListing other;
    other.complete = true;
    other.edit_allowed = true;
    other.format = ArchiveFormat::SevenZip;
    EXPECT_FALSE(ask(false, &other, &path));
    other.format = ArchiveFormat::Zip;
    other.edit_allowed = false;  // split, or data in front
    EXPECT_FALSE(ask(false, &other, &path));
    other.edit_allowed = true;
    other.complete = false;
    EXPECT_FALSE(ask(false, &other, &path));

    // The cache answers once decided; a job still says no first.
    EXPECT_FALSE(ask(false, l.listing.get(), &path, ef::Editable::No));
    // No path is set, so this yes can come only from the cache and not from a look at the file.
    std::optional<std::string> none;
    EXPECT_TRUE(ask(false, l.listing.get(), &none, ef::Editable::Yes));
    EXPECT_FALSE(ask(true, l.listing.get(), &path, ef::Editable::Yes));
    // Kept outside the lambda to see the write: an undecided cache holds Yes after the first
    // successful question.
    ef::Editable cache = ef::Editable::Undecided;
    EXPECT_TRUE(ef::can_edit(ef::EditFacts{false, l.listing.get(), &path}, cache, temp_root));
    EXPECT_EQ(cache, ef::Editable::Yes);

    // The file-system half: our temporary root, permissions, a missing file.
    fs::create_directories(temp_root / "open" / "1");
    // The file exists, so it is refused for lying below the temporary root and not for being
    // missing.
    write_file(temp_root / "open" / "1" / "inner.zip", std::string("x"));
    EXPECT_FALSE(ef::path_editable((temp_root / "open" / "1" / "inner.zip").string(), temp_root));
    EXPECT_FALSE(ef::path_editable((l.dir / "missing.zip").string(), temp_root));
    EXPECT_FALSE(ef::path_editable("", temp_root));
    EXPECT_TRUE(ef::path_editable(l.zip.string(), temp_root));
    // The archive is named through tmp and the root through tmplink. Comparing the two as text
    // would find no common start, so links have to be resolved first.
    fs::create_symlink(l.dir / "tmp", l.dir / "tmplink");  // the root reached through a link
    EXPECT_FALSE(ef::path_editable((temp_root / "open" / "1" / "inner.zip").string(), l.dir / "tmplink" / "Ombix"));
    if (::geteuid() != 0) {  // root may write anywhere
        fs::create_directories(l.dir / "ro");
        fs::copy_file(l.zip, l.dir / "ro" / "a.zip");
        ::chmod((l.dir / "ro").c_str(), 0555);
        // The file itself can still be written here; the folder that refuses new entries is enough
        // for a no.
        EXPECT_FALSE(ef::path_editable((l.dir / "ro" / "a.zip").string(), temp_root));
        ::chmod((l.dir / "ro").c_str(), 0755);
        ::chmod((l.dir / "ro" / "a.zip").c_str(), 0444);
        // The folder is writable again by now, so this refusal comes from the file's own mode
        // 0444.
        EXPECT_FALSE(ef::path_editable((l.dir / "ro" / "a.zip").string(), temp_root));
    }
}

// One node is named by its last path component. Several are counted as selected: docs is one item
// despite its three files, and docs/b.txt counts again although it lies inside docs, which makes
// 3.
TEST(Edit, DeleteQuestion) {
    Listed l;
    EXPECT_EQ(ef::delete_message(*l.listing, {l.node("docs/a.txt")}), "Delete \u201ca.txt\u201d from the archive?");
    EXPECT_EQ(ef::delete_message(*l.listing, {l.node("docs"), l.node("top.txt"), l.node("docs/b.txt")}),
              "Delete 3 items from the archive?");
}

// check_rename only judges the typed name and describes the change; the archive is not touched, so
// one listing serves all the rows.
TEST(Edit, RenameChecks) {
    Listed l;
    const uint32_t a = l.node("docs/a.txt");
    struct Case {
        uint32_t node;
        const char* typed;
        // Which of the three alternatives of the returned variant the row expects: unchanged name,
        // refusal with a message, or an operation to run.
        enum { Same, Problem, Op } kind;
        std::string detail;  // the problem's text, or "from>to"
    };
    const std::string no_slash = "Enter a name without \u201c/\u201d.";
    // White space at the ends is dropped before any comparison, so " a.txt " is the same name and
    // " " is an empty one. Clashes are sought only among the siblings of the renamed node, folders
    // included, and by exact spelling.
    const Case cases[] = {
        {a, "b.txt2", Case::Op, "docs/a.txt>docs/b.txt2"},
        {a, "  c.txt\t", Case::Op, "docs/a.txt>docs/c.txt"},
        {a, "B.TXT", Case::Op, "docs/a.txt>docs/B.TXT"},  // left to the engine's folding
        {a, "a.txt", Case::Same, ""},
        {a, " a.txt ", Case::Same, ""},
        {a, "b.txt", Case::Problem, "\u201cb.txt\u201d is already in this folder."},
        {a, "readme.txt", Case::Problem, "\u201creadme.txt\u201d is already in this folder."},
        {a, "x/y", Case::Problem, no_slash},
        {a, "", Case::Problem, no_slash},
        {a, " ", Case::Problem, no_slash},
        {a, ".", Case::Problem, no_slash},
        {a, "..", Case::Problem, no_slash},
        {l.node("top.txt"), "docs", Case::Problem, "\u201cdocs\u201d is already in this folder."},
        {l.node("top.txt"), "a.txt", Case::Op, "top.txt>a.txt"},  // another folder's name is free here
        {l.node("docs"), "papers", Case::Op, "docs>papers"},
    };
    for (const Case& c : cases) {
        auto r = ef::check_rename(*l.listing, c.node, c.typed);
        switch (c.kind) {
        case Case::Same: EXPECT_TRUE(std::holds_alternative<ef::SameName>(r)) << c.typed; break;
        case Case::Problem:
            // Stops the test with the typed name when the alternative is wrong; std::get would
            // otherwise throw without saying which row failed.
            ASSERT_TRUE(std::holds_alternative<ef::RenameProblem>(r)) << c.typed;
            EXPECT_EQ(std::get<ef::RenameProblem>(r).message, c.detail);
            break;
        case Case::Op: {
            ASSERT_TRUE(std::holds_alternative<EditOp>(r)) << c.typed;
            const auto& op = std::get<EditOp::Rename>(std::get<EditOp>(r).op);
            // Both ends are full archive paths, not bare names: typing b.txt2 for docs/a.txt gives
            // docs/b.txt2. Joining them checks the two in one comparison.
            EXPECT_EQ(op.from + ">" + op.to, c.detail);
            break;
        }
        }
    }
}

TEST(Edit, AddPlanAndItsQuestion) {
    Listed l;
    const std::string archive = l.zip.string();
    // Readme.TXT folds like readme.txt; the archive itself is left out.
    ef::AddPlan p = ef::plan_add(*l.listing, archive, {"/x/Readme.TXT", archive, "/x/new.txt"}, l.node("docs"));
    // The remaining inputs keep their order.
    EXPECT_EQ(p.inputs, (std::vector<fs::path>{"/x/Readme.TXT", "/x/new.txt"}));
    EXPECT_EQ(p.folder, "docs");
    // The clash carries the spelling found in the archive, not the Readme.TXT of the input, and
    // that spelling appears in the question.
    EXPECT_EQ(p.clashes, std::vector<std::string>{"readme.txt"});
    EXPECT_EQ(ef::clash_message(p.clashes),
              "\u201creadme.txt\u201d is already in this folder of the archive. Replace it?");

    // The top level (also while search results are shown); a folder input
    // with a trailing slash clashes with the folder of its name.
    p = ef::plan_add(*l.listing, archive, {"/y/DOCS/", "/y/top.txt", "/"}, 0);
    EXPECT_EQ(p.folder, "");
    // DOCS meets docs and top.txt meets top.txt. The third input, "/", has no last component to
    // compare and adds no clash.
    EXPECT_EQ(p.clashes.size(), 2u);
    EXPECT_EQ(ef::clash_message(p.clashes), "2 items are already in this folder of the archive. Replace them?");

    // Only the archive: nothing remains.
    p = ef::plan_add(*l.listing, archive, {archive}, 0);
    EXPECT_TRUE(p.inputs.empty());
    // Without clashes the message is empty, so there is nothing to ask.
    EXPECT_EQ(ef::clash_message({}), "");
}

TEST(Edit, StatusAndLevel) {
    EXPECT_EQ(ef::status_of(EditOp{EditOp::Add{}}), app::l10n::msg::kAddingToTheArchive);
    EXPECT_EQ(ef::status_of(EditOp{EditOp::Delete{}}), app::l10n::msg::kDeletingFromTheArchive);
    EXPECT_EQ(ef::status_of(EditOp{EditOp::Rename{}}), app::l10n::msg::kRenaming);
    // 12 of 40 million bytes gives the fraction 0.3, and 12 MB over 2 seconds gives 6 MB/s. Sizes
    // are in decimal units.
    ef::EditProgress p = ef::progress(app::l10n::msg::kAddingToTheArchive, 12000000, true, 40000000, 2);
    EXPECT_EQ(p.text, "Adding to the archive \u2014 12 MB of 40 MB \u2014 6 MB/s");
    EXPECT_TRUE(p.determinate);
    EXPECT_DOUBLE_EQ(p.fraction, 0.3);
    // With a total of 0 no fraction can be formed, so the progress is shown as indeterminate.
    p = ef::progress(app::l10n::msg::kRenaming, 10, true, 0, 0);
    EXPECT_FALSE(p.determinate);
    // A stored number outside the known ones, here 7, falls back to Normal instead of failing.
    const std::pair<int64_t, LevelPreset> levels[] = {
        {0, LevelPreset::Normal}, {1, LevelPreset::Fast}, {2, LevelPreset::Normal},
        {3, LevelPreset::Best},   {7, LevelPreset::Normal}};
    for (auto [stored, level] : levels) EXPECT_EQ(ef::level_from_setting(stored), level) << stored;
}

TEST(Edit, WorkerChangesTheArchive) {
    OMBIX_REQUIRE_TOOL("unzip");
    Listed l;
    write_file(l.dir / "added.txt", std::string("new"));
    // The same flag is passed to every edit below, so it must stay unset until the last one.
    CancelFlag cancel;
    ef::EditJob job;
    job.archive = l.zip.string();
    // The second input does not exist. The edit still succeeds and reports it in the returned
    // list.
    job.ops = {EditOp{EditOp::Add{{l.dir / "added.txt", l.dir / "missing"}, "docs"}}};
    auto r = ef::run_edit(job, cancel, nullptr);
    ASSERT_TRUE(r) << app::l10n::error_text(r.error());
    ASSERT_EQ(r->size(), 1u);  // the missing input, left out
    EXPECT_NE((*r)[0].find("missing"), std::string::npos);
    // The edits run one after another on the same file, each starting from what the previous one
    // wrote.
    job.ops = {EditOp{EditOp::Rename{"top.txt", "bottom.txt"}}};
    ASSERT_TRUE(ef::run_edit(job, cancel, nullptr));
    job.ops = {EditOp{EditOp::Delete{{"docs/a.txt"}}}};
    ASSERT_TRUE(ef::run_edit(job, cancel, nullptr));
    // unzip -t reads every entry and checks its CRC, so status 0 means an independent tool accepts
    // the result.
    EXPECT_EQ(run("unzip -tq " + sh_quote(l.zip.string())).status, 0);
    std::string names = run("unzip -Z1 " + sh_quote(l.zip.string())).output;
    EXPECT_NE(names.find("docs/added.txt"), std::string::npos);
    EXPECT_NE(names.find("bottom.txt"), std::string::npos);
    // The added docs/added.txt cannot hide a failure here, since it does not contain the text
    // docs/a.txt.
    EXPECT_EQ(names.find("docs/a.txt"), std::string::npos);

    // A cancelled edit leaves the archive as it was.
    std::vector<uint8_t> before = read_file(l.zip);
    // Set before the edit starts, so this covers a cancel at the outset. The comparison is byte
    // for byte.
    cancel.cancel();
    job.ops = {EditOp{EditOp::Delete{{"docs/b.txt"}}}};
    auto c = ef::run_edit(job, cancel, nullptr);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(EngineError::Kind::Cancelled));
    EXPECT_EQ(read_file(l.zip), before);
}

}  // namespace
}  // namespace ombix::test
