/*
 * Lists one archive for a window and reports the outcome through a sink of events. list_worker
 * opens the archive and hands a ListModel to the reader, which feeds it entries; the model sends
 * partial listings while it collects, and the worker then takes its table for the final, complete
 * one. Errors become either a password request or a failure text, while a cancelled run ends
 * without a closing event. The two display settings are read once per run, so partial and final
 * trees are built by the same rules.
 */
#include "app/core/listing.hpp"

#include <algorithm>
#include <filesystem>

#include "app/core/l10n.hpp"
#include "app/core/prefs.hpp"
#include "engine/io/volume.hpp"

namespace ombix::app {

// Progress is held by reference and must outlive the model. The clock must be callable, because it
// is read here already; list_worker supplies the steady clock when its caller gives none.
ListModel::ListModel(ListSink sink, const CancelFlag& cancel, Progress& progress, bool hide_hidden,
                     bool merge_apple_double, ArchiveFormat format, Clock clock)
    : sink_(std::move(sink)),
      cancel_(cancel),
      progress_(progress),
      clock_(std::move(clock)),
      hide_hidden_(hide_hidden),
      merge_(merge_apple_double),
      format_(format) {
    // interval_ still has its initial 50 ms here, so the first partial listing is due 50 ms after
    // construction at the earliest. The member clock_ is used because the parameter has been moved
    // from.
    next_snapshot_ = clock_() + interval_;
}

// Once an entry is refused, the reader is told to stop through progress_, and entries it still
// delivers before it does so are dropped by the first check. The refusal is kept for list_worker
// to report.
void ListModel::add_entry(const NewEntry& e) {
    if (refusal_) return;
    entry_flags_ |= e.flags;
    if (auto pushed = table_.push(e); !pushed) {
        refusal_ = pushed.error();
        progress_.set_stop();
        return;
    }
    // Snapshots can happen only at 256, 512, 768 and so on entries, so an archive with fewer than
    // 256 sends just its final listing.
    if (table_.size() % 256 != 0) return;
    auto now = clock_();
    if (now < next_snapshot_) return;
    if (cancel_.is_set()) return;
    snapshot();
    // The first doubling gives 100 ms, which the lower bound lifts to 1 s; after that come 2 s and
    // 4 s. The next time counts from after the snapshot, so slow copying and tree building do not
    // eat into the pause.
    interval_ = std::max<std::chrono::nanoseconds>(interval_ * 2, std::chrono::seconds(1));
    next_snapshot_ = clock_() + interval_;
}

// The table is copied, not moved, because table_ goes on collecting entries. The tree is built
// from that copy so both parts of the listing describe the same rows. edit_allowed keeps its
// default of false, so a partial listing does not offer changes.
void ListModel::snapshot() {
    auto listing = std::make_shared<ArchiveListing>();
    listing->table = table_;
    listing->tree = Tree::build(listing->table, hide_hidden_, merge_);
    listing->complete = false;
    listing->entry_flags = entry_flags_;
    listing->format = format_;
    sink_(ListEvent{ListingPtr(std::move(listing))});
}

// A reader that asks for a password although one was given counts as a wrong password: with
// had_password true, PasswordRequired yields the same event as WrongPassword. Without one, the
// window gets a first request with wrong set to false.
ListEvent event_for_error(const EngineError& e, bool had_password) {
    if (e.is(EngineError::Kind::PasswordRequired)) return ListEvent{ListEvent::NeedPassword{had_password}};
    if (e.is(EngineError::Kind::WrongPassword)) return ListEvent{ListEvent::NeedPassword{true}};
    return ListEvent{ListEvent::Failed{l10n::error_text(e)}};
}

bool edit_allowed(ArchiveFormat format, const std::string& path, uint32_t volume_count, const EntryTable& table) {
    if (format != ArchiveFormat::Zip) return false;
    if (volume_count >= 2 || volume::whole_archive_name_of(path, format::is_archive_name)) return false;
    if (table.empty()) return true;
    // The minimum runs over the whole table, so the entries need not be sorted by offset. If the
    // lowest offset is 512, something precedes the first entry and the archive cannot be edited.
    // An empty ZIP has no offset to check and was accepted above.
    uint64_t smallest = UINT64_MAX;
    for (const Entry& e : table.entries()) smallest = std::min(smallest, e.offset);
    return smallest == 0;
}

void list_worker(ListingJob job, const ListSink& sink, const Opener& open, const Clock& clock) {
    Clock now = clock ? clock : Clock([] { return std::chrono::steady_clock::now(); });
    bool had_password = job.password.has_value();
    OpenOptions options = prefs::open_options(std::move(job.password));
    auto reader = open ? open(job.path, options) : archive::open(job.path, options);
    if (!reader) {
        if (!reader.error().is(EngineError::Kind::Cancelled)) sink(event_for_error(reader.error(), had_password));
        return;
    }
    ArchiveFormat format = (*reader)->format();
    Progress progress(job.cancel);
    bool hide = !prefs::bool_or(prefs::key::kShowHidden, prefs::kDefaultShowHidden);
    bool merge = prefs::bool_or(prefs::key::kMergeAppleDouble, prefs::kDefaultMergeAppleDouble);
    ListModel model(sink, job.cancel, progress, hide, merge, format, now);
    Status listed = (*reader)->list(model, progress);
    // The refusal is checked before the reader's own status. The stop it caused may come back as
    // an ordinary error or as a cancellation, and the latter would send nothing and leave the
    // window without the reason.
    if (model.refusal()) {
        sink(ListEvent{ListEvent::Failed{l10n::error_text(*model.refusal())}});
        return;
    }
    if (!listed) {
        if (!listed.error().is(EngineError::Kind::Cancelled)) sink(event_for_error(listed.error(), had_password));
        return;
    }
    // A cancellation may arrive after the reader has finished successfully; the complete listing
    // is then dropped.
    if (job.cancel.is_set()) return;
    auto listing = std::make_shared<ArchiveListing>();
    // This empties the model's table, so it comes after the listing has ended, and both the tree
    // and the edit check below work on listing->table.
    listing->table = model.take_table();
    listing->tree = Tree::build(listing->table, hide, merge);
    listing->complete = true;
    listing->entry_flags = model.entry_flags();
    listing->format = format;
    listing->edit_allowed = edit_allowed(format, job.path, (*reader)->volume_count(), listing->table);
    sink(ListEvent{ListingPtr(std::move(listing))});
}

}  // namespace ombix::app
