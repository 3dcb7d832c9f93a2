/*
 * Decides whether an open archive may be edited, checks what the user wants to change, and runs
 * the change. can_edit is the gate; check_rename and plan_add then compare a request with the
 * listing in memory, before anything is written. The resulting operations travel in an EditJob to
 * run_edit, which hands them to the engine and returns its warnings. The rest words the questions,
 * status and progress on the way.
 */
#include "app/core/edit_checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "app/core/create_form.hpp"
#include "app/core/job_texts.hpp"
#include "app/core/l10n.hpp"
#include "app/core/tmp.hpp"
#include "engine/base/utf8.hpp"
#include "engine/create/zip_edit.hpp"
#include "engine/text/fold.hpp"

namespace ombix::app::edit_flow {

namespace {

// The root may itself be reached through a link, so the path is also compared with the root's
// resolved form. An empty root contains nothing.
bool under(const fs::path& path, const fs::path& root) {
    if (root.empty()) return false;
    if (tmp::path_under(path, root)) return true;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(root, ec);
    return !ec && real != root && tmp::path_under(path, real);
}

}  // namespace

bool path_editable(const std::string& archive, const fs::path& temp_root) {
    if (archive.empty()) return false;
    fs::path p(archive);
    if (under(p, temp_root)) return false;
    fs::path parent = p.parent_path();
    // A bare "a.zip" has an empty parent, which access() would reject; it stands for the current
    // folder.
    if (parent.empty()) parent = ".";
    return ::access(p.c_str(), W_OK) == 0 && ::access(parent.c_str(), W_OK) == 0;
}

// The job and the listing are looked at on each call, since they change while the window is open.
// Only the answer about the path is cached, a missing path counting as No, so the caller must set
// the cache back to Undecided for the path to be examined again.
bool can_edit(const EditFacts& f, Editable& cache, const fs::path& temp_root) {
    if (f.job_running) return false;
    const ArchiveListing* l = f.listing;
    if (!l || !l->complete || l->format != ArchiveFormat::Zip || !l->edit_allowed) return false;
    if (cache != Editable::Undecided) return cache == Editable::Yes;
    bool yes = f.archive && *f.archive && path_editable(**f.archive, temp_root);
    cache = yes ? Editable::Yes : Editable::No;
    return yes;
}

std::string delete_message(const ArchiveListing& l, const std::vector<uint32_t>& nodes) {
    if (nodes.size() == 1)
        return l10n::fill(l10n::text(l10n::msg::kDeleteNameFromTheArchive), "{name}",
                          utf8::lossy(Tree::node_name(l.tree.nodes, l.table, nodes.front())));
    return l10n::fill(l10n::counted(l10n::msg::kDeleteNItemsFromThe, nodes.size()), "{n}", std::to_string(nodes.size()));
}

// Tells three outcomes apart: nothing to do, a message to show, or an operation to run. The
// unchanged name is tested first, so that leaving the field as it was is not reported as a clash
// with the item itself.
std::variant<SameName, RenameProblem, EditOp> check_rename(const ArchiveListing& l, uint32_t node,
                                                           std::string_view typed) {
    std::string old_name(Tree::node_name(l.tree.nodes, l.table, node));
    std::string old_path(Tree::node_path(l.tree.nodes, l.table, node));
    // What stands before the name: "docs/a.txt" gives "docs/", and typing "b.txt" then makes
    // "docs/b.txt". An item at the top has an empty prefix.
    std::string prefix = old_path.ends_with(old_name) ? old_path.substr(0, old_path.size() - old_name.size()) : "";
    std::string name(create_flow::trim_white_space(typed));
    if (name == old_name) return SameName{};
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return RenameProblem{std::string(l10n::text(l10n::msg::kEnterANameWithout))};
    std::string path = prefix + name;
    if (Tree::find(l.tree, l.table, path))
        return RenameProblem{l10n::fill(l10n::text(l10n::msg::kNameIsAlreadyInThis189), "{name}", utf8::lossy(name))};
    return EditOp{EditOp::Rename{old_path, path}};
}

AddPlan plan_add(const ArchiveListing& l, const std::string& archive, const std::vector<std::string>& inputs,
                 uint32_t folder) {
    AddPlan plan;
    const fs::path own(archive);
    // A set of folded names, built by the same fold::key as the archive's side below, so both are
    // compared in one form.
    std::set<std::string> keys;
    for (const std::string& i : inputs) {
        fs::path p(i);
        // The archive cannot be added to itself. The paths are compared as written, with no links
        // resolved.
        if (p == own) continue;  // component by component
        plan.inputs.push_back(p);
        // With its trailing slash "/a/b/" would have an empty file name, and a clash would go
        // unnoticed.
        std::string last = i;
        while (last.size() > 1 && last.back() == '/') last.pop_back();
        std::string name = fs::path(last).filename().string();
        if (!name.empty() && name != "." && name != "..") keys.insert(std::string(fold::key(name).view()));
    }
    // A folder number outside the tree falls back to node 0.
    if (folder >= l.tree.nodes.size()) folder = 0;
    plan.folder = std::string(Tree::node_path(l.tree.nodes, l.table, folder));
    for (uint32_t child : Tree::children(l.tree, folder)) {
        std::string_view name = Tree::node_name(l.tree.nodes, l.table, child);
        // The clash is listed in the archive's own spelling, which may differ from the input's.
        if (keys.contains(std::string(fold::key(name).view()))) plan.clashes.emplace_back(name);
    }
    return plan;
}

std::string clash_message(const std::vector<std::string>& clashes) {
    if (clashes.empty()) return {};
    if (clashes.size() == 1)
        return l10n::fill(l10n::text(l10n::msg::kNameIsAlreadyInThis181), "{name}", utf8::lossy(clashes.front()));
    return l10n::fill(l10n::text(l10n::msg::kNItemsAreAlreadyIn), "{n}", std::to_string(clashes.size()));
}

l10n::MessageId status_of(const EditOp& op) {
    if (std::holds_alternative<EditOp::Add>(op.op)) return l10n::msg::kAddingToTheArchive;
    if (std::holds_alternative<EditOp::Delete>(op.op)) return l10n::msg::kDeletingFromTheArchive;
    return l10n::msg::kRenaming;
}

// The stored numbers differ from the form's level positions, which start at 0. An unknown value
// counts as Normal.
LevelPreset level_from_setting(int64_t stored) {
    return stored == 1 ? LevelPreset::Fast : stored == 3 ? LevelPreset::Best : LevelPreset::Normal;
}

EditProgress progress(l10n::MessageId status, uint64_t done, bool total_known, uint64_t total, double elapsed) {
    EditProgress p;
    // A known total of 0 also counts as indeterminate, which avoids dividing by zero.
    p.determinate = total_known && total != 0;
    // 50 of 200 gives 0.25; the cap holds the bar at full if more is done than was announced.
    if (p.determinate) p.fraction = std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
    p.text = std::string(l10n::text(status)) + " \u2014 " + jobs::transfer_text(done, total_known, total, elapsed);
    return p;
}

Result<std::vector<std::string>> run_edit(const EditJob& job, const CancelFlag& cancel, ProgressSink* sink) {
    EditRequest r;
    r.archive = job.archive;
    r.ops = job.ops;
    r.password = job.password;
    r.skip_clutter = job.skip_clutter;
    r.level = job.level;
    r.code_page = job.code_page;
    Progress progress(cancel, sink);
    OMBIX_ASSIGN(edit::EditOutcome o, edit::run(r, progress));
    // Freeing the replaced archive's blocks can wait for the disk; the
    // window hears of the result first.
    try {
        // The empty thread exists only to destroy its capture, and with it the old archive. If no
        // thread can be started, the capture is destroyed here instead, and the finished edit is
        // still reported as a success.
        std::thread([old = std::move(o.old_archive)] {}).detach();
    } catch (const std::system_error&) {
    }
    // Only old_archive was moved out above, so the warnings are still intact.
    return std::move(o.warnings);
}

}  // namespace ombix::app::edit_flow
