/*
 * Decides for each listed entry whether an edit keeps, renames or deletes it, and which new items
 * join the archive. apply_ops runs the operations in order and creates the Plan; name_added_items
 * fills in the gathered inputs, and drop_replaced_entries deletes what they displace.
 * follow_appledouble has to run after these, because it copies their verdicts to the companions.
 * kept_entries and progress_total then read the result. Slots are matched to entries by index, so
 * the listing must not change between the calls.
 */
#include "engine/create/edit_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/catalog/names.hpp"
#include "engine/extract/appledouble.hpp"
#include "engine/archive/format.hpp"
#include "engine/io/volume.hpp"
#include "engine/text/fold.hpp"

namespace ombix::edit {

namespace {

using State = Slot::State;

// Strictly below: "docs/a" is under "docs", but "docs" itself is not, nor is "docs2/a", whose
// character after the prefix is "2" and not a slash.
bool under(std::string_view name, std::string_view folder) {
    return name.size() > folder.size() && name.starts_with(folder) && name[folder.size()] == '/';
}

// Added items are matched by this folded key, while delete and rename compare the exact names.
std::string key_of(std::string_view name) { return std::string(fold::key(name).view()); }

// Proper ancestors of a "/"-separated path: a/b/c gives a and a/b.
template <class Fn>
void each_ancestor(std::string_view path, Fn fn) {
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        fn(path.substr(0, slash));
}

std::string_view folder_part(std::string_view p) {
    size_t s = p.rfind('/');
    return s == std::string_view::npos ? std::string_view() : p.substr(0, s);
}
std::string_view last_part(std::string_view p) {
    size_t s = p.rfind('/');
    return s == std::string_view::npos ? p : p.substr(s + 1);
}

IoError io_text(IoKind kind, std::string text) { return IoError(kind, std::move(text)); }

// Strips repeated prefixes in any mix, so ".//./a" becomes "a". A name such as ".hidden" or "../a"
// matches neither prefix and stays whole.
std::string skip_dot_slash(std::string_view p) {
    while (true) {
        if (p.starts_with("/")) p.remove_prefix(1);
        else if (p.starts_with("./")) p.remove_prefix(2);
        else break;
    }
    return std::string(p);
}

}  // namespace

std::string normalise(std::string_view path) {
    std::string out;
    entry::append_path(out, path);
    return out;
}

// The file name is tested as well as the count, so a name recognised as a piece of a volume set is
// refused even when fewer than two volumes were counted.
Status refuse_volumes(const std::filesystem::path& archive, uint64_t volume_count) {
    if (volume_count >= 2 || volume::whole_archive_name_of(archive, format::is_archive_name))
        return fail(EngineError::unsupported("an archive in several pieces (volumes) cannot be edited"));
    return {};
}

Status refuse_leading_data(const std::vector<Listed>& entries) {
    if (entries.empty()) return {};
    // Listing order need not be file order, so the smallest offset is searched for. An empty
    // listing has no offset to judge by and is accepted above.
    uint64_t least = UINT64_MAX;
    for (const Listed& e : entries) least = std::min(least, e.offset);
    if (least != 0)
        return fail(EngineError::unsupported(
            "the archive has data in front of it (a self-extracting archive?) and cannot be edited"));
    return {};
}

Status check_safe_path(std::string_view path) {
    bool bad = path.empty() || path.find('\0') != std::string_view::npos;
    // Only a whole component equal to ".." is refused, so "a/..b" passes. For "a/.." the first
    // turn reads "a" and moves i to 2, and the second reads ".." and fails. Each turn moves i past
    // a slash or past the end, which ends the loop.
    for (size_t i = 0; !bad && i <= path.size();) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(i, slash - i) == "..") bad = true;
        i = slash + 1;
    }
    if (bad) return fail(EngineError::unsafe_path(path));
    return {};
}

// The reference points into the entry or into the plan's slot, so it must not be held across a
// change to that slot. For a deleted entry it gives the listed name, even if a rename came before
// the delete.
const std::string& current_name(const std::vector<Listed>& entries, const Plan& plan, size_t i) {
    return plan.states[i].state == State::Renamed ? plan.states[i].new_name : entries[i].name;
}

// Each operation sees the names left by those before it: after renaming "a" to "b", a delete of
// "b" hits the entry and a delete of "a" does not. The first refused operation ends the call
// without a plan.
Result<Plan> apply_ops(const std::vector<Listed>& entries, const std::vector<EditOp>& ops) {
    Plan plan;
    plan.states.resize(entries.size());
    for (const EditOp& op : ops) {
        if (auto* add = std::get_if<EditOp::Add>(&op.op)) {
            std::string folder = normalise(add->folder);
            // An empty folder means the top level, but check_safe_path refuses empty paths, so it
            // is let through here.
            if (!folder.empty()) OMBIX_TRY(check_safe_path(folder));
            plan.adds.push_back({add->inputs, std::move(folder)});
        } else if (auto* del = std::get_if<EditOp::Delete>(&op.op)) {
            std::set<std::string> targets;
            // Paths that normalise to nothing are dropped, and a path that matches no entry is no
            // error, unlike the source of a rename.
            for (const std::string& p : del->paths)
                if (std::string n = normalise(p); !n.empty()) targets.insert(std::move(n));
            for (size_t i = 0; i < entries.size(); ++i) {
                if (plan.states[i].state == State::Deleted) continue;
                const std::string& name = current_name(entries, plan, i);
                bool hit = targets.contains(name);
                // Deleting a folder takes its contents along: "docs/a/b" is hit by the target
                // "docs" through its ancestors "docs" and "docs/a". The folder needs no entry of
                // its own.
                each_ancestor(name, [&](std::string_view a) { hit = hit || targets.contains(std::string(a)); });
                if (hit) {
                    plan.states[i].state = State::Deleted;
                    ++plan.deleted;
                }
            }
        } else {
            const auto& ren = std::get<EditOp::Rename>(op.op);
            std::string from = normalise(ren.from), to = normalise(ren.to);
            OMBIX_TRY(check_safe_path(to));
            if (from.empty()) return fail(EngineError::unsafe_path(""));
            // Renaming to the same name is accepted before the entries are searched, so it
            // succeeds even when the name is not in the archive.
            if (from == to) continue;
            std::vector<size_t> moving;
            for (size_t i = 0; i < entries.size(); ++i) {
                if (plan.states[i].state == State::Deleted) continue;
                const std::string& n = current_name(entries, plan, i);
                // The source is tested before the target, so entries that move never count as
                // conflicts. Renaming "a" to "a/b" turns an existing "a/b" into "a/b/b".
                if (n == from || under(n, from)) {
                    moving.push_back(i);
                } else if (n == to || under(n, to)) {
                    return fail(EngineError::io(
                        io_text(IoKind::AlreadyExists, "an item with this name is already in the archive"), to));
                } else if (entries[i].kind == EntryKind::File && under(to, n)) {
                    return fail(EngineError::io(io_text(IoKind::Other, n + " is a file in the archive, not a folder"),
                                                to));
                }
            }
            if (moving.empty()) return fail(EngineError::io(io_text(IoKind::NotFound, "not in the archive"), from));
            for (size_t i : moving) {
                // The rest is a copy, because current_name may refer to the very new_name assigned
                // next. From "a" to "b", "a/c" leaves "/c" and becomes "b/c"; the item itself
                // leaves an empty rest.
                std::string rest = current_name(entries, plan, i).substr(from.size());
                plan.states[i].new_name = to + rest;
                plan.states[i].state = State::Renamed;
            }
            plan.renamed += moving.size();
        }
    }
    return plan;
}

void name_added_items(Plan& plan, const std::vector<std::vector<InputItem>>& gathered,
                      std::vector<std::string>& warnings) {
    std::unordered_set<std::string> keys;
    // Lists and add records are paired by position, so the caller must gather in the order of
    // plan.adds.
    for (size_t r = 0; r < gathered.size() && r < plan.adds.size(); ++r) {
        for (const InputItem& item : gathered[r]) {
            InputItem named = item;
            if (!plan.adds[r].folder.empty()) named.name = plan.adds[r].folder + "/" + item.name;
            // The keys span all records, so the first item wins across separate adds too. Two
            // added folders with one name therefore merge: the second folder item is left out with
            // a warning, but its contents stay unless their names collide as well.
            if (!keys.insert(key_of(named.name)).second) {
                warnings.push_back(utf8::lossy(item.source.native()) + ": another added item has the same name");
                continue;
            }
            plan.added.push_back(std::move(named));
        }
    }
}

uint64_t drop_replaced_entries(const std::vector<Listed>& entries, Plan& plan) {
    std::unordered_map<std::string, bool> added;  // key -> is a folder
    // Folders that the added names need as parents, whether or not they were added as items.
    std::unordered_set<std::string> implied;
    for (const InputItem& item : plan.added) {
        added[key_of(item.name)] = item.kind == InputKind::Folder;
        each_ancestor(item.name, [&](std::string_view a) { implied.insert(key_of(a)); });
    }
    uint64_t replaced = 0;
    if (added.empty()) return 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (plan.states[i].state == State::Deleted) continue;
        std::string k = key_of(current_name(entries, plan, i));
        // An added "a/b" needs "a" to be a folder, so a file entry "a" is displaced, while a
        // folder entry "a" stays unless "a" itself was added.
        bool replace = added.contains(k) || (entries[i].kind == EntryKind::File && implied.contains(k));
        if (!replace)
            each_ancestor(k, [&](std::string_view a) {
                auto it = added.find(std::string(a));
                // The opposite case: an added "a" that is not a folder, a symlink included,
                // displaces every entry below "a/".
                if (it != added.end() && !it->second) replace = true;
            });
        if (replace) {
            plan.states[i].state = State::Deleted;
            ++replaced;
        }
    }
    // Displaced entries get the Deleted state but are counted in replaced, not in deleted.
    plan.replaced += replaced;
    return replaced;
}

std::pair<uint64_t, uint64_t> follow_appledouble(const std::vector<Listed>& entries, Plan& plan) {
    uint64_t deleted = 0, renamed = 0;
    // Indexed by the listed names, not the current ones, because a companion's own listed name
    // leads to the listed name of its item. The views borrow from entries.
    std::multimap<std::string_view, size_t> by_name;
    for (size_t i = 0; i < entries.size(); ++i) by_name.emplace(entries[i].name, i);
    // Builds the companion's name from the item's new name, keeping the layout it had: for
    // "letters/b.txt" that is "__MACOSX/letters/._b.txt" or, beside the item, "letters/._b.txt".
    auto companion_name = [](std::string_view companion, std::string_view new_item) {
        std::string n = appledouble::is_macosx_path(companion) ? "__MACOSX/" : "";
        if (std::string_view f = folder_part(new_item); !f.empty()) n += std::string(f) + "/";
        return n + "._" + std::string(last_part(new_item));
    };
    std::string item;
    for (size_t c = 0; c < entries.size(); ++c) {
        // A companion already renamed or deleted, by an operation or by an added item, keeps that
        // verdict.
        if (plan.states[c].state != State::Unchanged) continue;
        if (!last_part(entries[c].name).starts_with("._") || !appledouble::companion_path(entries[c].name, item))
            continue;
        auto exact = by_name.find(item);
        if (exact != by_name.end()) {
            const Slot& s = plan.states[exact->second];
            if (s.state == State::Deleted) {
                plan.states[c].state = State::Deleted;
                ++deleted;
            } else if (s.state == State::Renamed) {
                plan.states[c] = {State::Renamed, companion_name(entries[c].name, s.new_name)};
                ++renamed;
            }
            continue;
        }
        // The item is a folder: follow what happened to everything below it.
        bool any = false, all_deleted = true, all_moved = true;
        std::optional<std::string> new_folder;
        // Names with a common prefix lie together in the sorted map, so the scan can stop at the
        // first without it. For "docs" the range also holds names like "docs-old", which sort
        // before "docs/a" and are skipped.
        for (auto it = by_name.lower_bound(item); it != by_name.end() && it->first.starts_with(item); ++it) {
            if (!under(it->first, item)) continue;
            any = true;
            const Slot& s = plan.states[it->second];
            all_deleted = all_deleted && s.state == State::Deleted;
            std::string_view rest = it->first.substr(item.size());
            // One entry that was deleted, left alone or given a different tail is enough to stop
            // the companion from following a move.
            if (s.state != State::Renamed || !std::string_view(s.new_name).ends_with(rest)) {
                all_moved = false;
                continue;
            }
            // Cuts the unchanged tail off to find the new folder: "docs/a" renamed to "letters/a"
            // has the tail "/a" and gives "letters". All entries must agree on it.
            std::string folder = s.new_name.substr(0, s.new_name.size() - rest.size());
            if (new_folder && *new_folder != folder) all_moved = false;
            new_folder = std::move(folder);
        }
        if (!any) continue;
        if (all_deleted) {
            plan.states[c].state = State::Deleted;
            ++deleted;
        } else if (all_moved && new_folder) {
            plan.states[c] = {State::Renamed, companion_name(entries[c].name, *new_folder)};
            ++renamed;
        }
    }
    // A "__MACOSX" folder left without companions goes too.
    std::set<std::string> before, after;
    // Compares the folders that held "__MACOSX" items under the listed names with those that still
    // hold some under the current names.
    bool any_macosx = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!appledouble::is_macosx_path(entries[i].name)) continue;
        any_macosx = true;
        each_ancestor(skip_dot_slash(entries[i].name), [&](std::string_view a) { before.insert(std::string(a)); });
        if (plan.states[i].state != State::Deleted)
            each_ancestor(skip_dot_slash(current_name(entries, plan, i)),
                          [&](std::string_view a) { after.insert(std::string(a)); });
    }
    for (size_t i = 0; any_macosx && i < entries.size(); ++i) {
        if (plan.states[i].state != State::Unchanged || entries[i].kind != EntryKind::Folder) continue;
        // A folder goes only if it held something before and holds nothing now, so one that was
        // empty from the start stays.
        if (before.contains(entries[i].name) && !after.contains(entries[i].name)) {
            plan.states[i].state = State::Deleted;
            ++deleted;
        }
    }
    plan.deleted += deleted;
    plan.renamed += renamed;
    return {deleted, renamed};
}

// The indices come out in ascending listing order. They are narrowed to 32 bits, so a listing must
// stay below 2^32 entries.
std::vector<uint32_t> kept_entries(const Plan& plan) {
    std::vector<uint32_t> kept;
    for (size_t i = 0; i < plan.states.size(); ++i)
        if (plan.states[i].state != State::Deleted) kept.push_back(static_cast<uint32_t>(i));
    return kept;
}

// Kept entries count with their packed size and added files with their size on disk; an unknown
// packed size, a folder or a symlink adds nothing. The sum stops at the maximum instead of
// wrapping round to a small total.
uint64_t progress_total(const std::vector<Listed>& entries, const std::vector<uint32_t>& kept, const Plan& plan) {
    uint64_t total = 0;
    for (uint32_t i : kept)
        if (entries[i].packed) total = add_saturating(total, *entries[i].packed);
    for (const InputItem& item : plan.added)
        if (item.kind == InputKind::File)
            total = add_saturating(total, static_cast<uint64_t>(std::max<off_t>(item.status.st_size, 0)));
    return total;
}

}  // namespace ombix::edit
