/*
 * Extracts a list of archives one after another and turns the outcomes into the texts of the
 * panel, the alert and the report. run_batch works through the items in order, calls hooks for
 * passwords, conflicts and progress, and stops at a cancellation, so its results can be fewer than
 * the items. plan_finish depends on that: result i belongs to item i, and an item without a result
 * was not started. items_beside and parse_command_line prepare the input, from the preferences and
 * from the program's arguments.
 */
#include "app/core/batch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/core/browse.hpp"
#include "app/core/job_texts.hpp"
#include "app/core/job_work.hpp"
#include "app/core/l10n.hpp"
#include "app/core/prefs.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/output.hpp"
#include "engine/io/fsx.hpp"

namespace ombix::app::batch {

namespace {

const std::string kDash = " \u2014 ";

std::string text_of(l10n::MessageId id) { return std::string(l10n::text(id)); }

// The one item of a folder, when it holds exactly one.
std::optional<std::string> single_item(const fs::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> only;
    size_t count = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        // A second entry settles the answer, so a large folder is not read to its end. Hidden
        // names count too.
        if (++count > 1) break;
        only = std::string(n);
    }
    ::closedir(d);
    // An empty folder gives none, just like one with several entries.
    if (count != 1) return std::nullopt;
    return only;
}

int move_noreplace(const fs::path& from, const fs::path& to) {
    return fsx::rename_noreplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

}  // namespace

std::vector<BatchItem> items_beside(const std::vector<std::string>& paths) {
    // Read once, so the items of one batch agree. Any value other than 2 asks for a new folder per
    // archive.
    const bool into = prefs::integer(prefs::key::kExtractHereFolder) != 2;
    std::vector<BatchItem> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) {
        fs::path archive(p);
        fs::path parent = archive.parent_path();
        out.push_back(BatchItem{archive, parent.empty() ? fs::path("/") : parent, into});
    }
    return out;
}

std::string display_name(const fs::path& path) {
    // A path ending in a slash, or the root, has no file name and is shown whole. Linux names are
    // bytes that need not be UTF-8, hence the conversion.
    if (path.has_filename()) return utf8::lossy(path.filename().native());
    return utf8::lossy(path.native());
}

// Moves the only item of a folder up one level and removes the folder: /d/a holding just b becomes
// /d/b. Callers must go on with the returned path, which tells where the content is after a
// success and after a step that failed.
fs::path dissolve(const fs::path& folder) {
    std::optional<std::string> name = single_item(folder);
    if (!name) return folder;
    fs::path parent = folder.parent_path();
    // A bare relative name and the root have no usable parent to move the item into.
    if (parent.empty() || parent == folder) return folder;
    const fs::path item = folder / *name;
    const fs::path candidate = parent / *name;
    if (candidate != folder) {
        // Never over an item of that name, even one that appeared a moment ago.
        if (move_noreplace(item, candidate) != 0) return folder;
        ::rmdir(folder.c_str());
        // rmdir refuses a folder that has been filled meanwhile, so newer files stay there; the
        // item has moved in either case.
        return candidate;
    }
    // The item has the folder's own name: out under a temporary name, the
    // folder away, then the item into its place.
    const fs::path temp = parent / (".ombix-" + std::to_string(::getpid()) + "-" + *name);
    // The process id keeps two running programs from using the same temporary name.
    if (move_noreplace(item, temp) != 0) return folder;
    // The folder must be gone before the item can take its path: /d/a/a goes to the temporary
    // name, /d/a is removed, and the item becomes /d/a.
    if (::rmdir(folder.c_str()) == 0 && move_noreplace(temp, folder) == 0) return folder;
    // Something took the folder's place or filled it meanwhile: back in.
    ::mkdir(folder.c_str(), 0777);
    // The result of mkdir is not needed: if rmdir was the step that failed, the folder is still
    // there, and this move shows whether the way back worked.
    if (move_noreplace(temp, item) == 0) return folder;
    return temp;  // nothing lost: the item stays under the temporary name
}

// Gives one result for each item that was started. A failure or a missing password ends only its
// own item, while a cancellation is recorded and ends the batch. A cancel noticed between two
// items adds no result, so the list just ends there.
std::vector<BatchResult> run_batch(const BatchJob& job, const BatchHooks& hooks) {
    std::vector<BatchResult> results;
    std::optional<std::string> remembered;  // typed for an earlier archive, and it worked
    for (size_t i = 0; i < job.items.size(); ++i) {
        if (job.cancel.is_set()) break;
        const BatchItem& item = job.items[i];
        const std::string name = i < job.names.size() ? job.names[i] : display_name(item.archive);
        jobs::JobSelection sel;
        sel.archive = item.archive.string();
        jobs::ExtractTarget target{item.folder, std::nullopt};
        if (item.into_folder) target.new_folder = jobs::folder_name_for(item.archive);
        std::optional<std::vector<uint8_t>> quarantine = output::read_quarantine(item.archive);
        // Adds the item's index to each event. It is declared outside the retry loop because
        // run.sink keeps its address.
        ProgressSink sink = [&hooks, i](const ProgressEvent& ev) {
            if (hooks.progress) hooks.progress(i, ev);
        };
        std::optional<std::string> typed;
        BatchResult result;
        // Each pass is a complete attempt. Only a newly typed password leads to another one; the
        // other branches leave the loop.
        for (;;) {
            // Sends zeros before each attempt, so the figures of the previous archive or a refused
            // try do not linger.
            if (hooks.progress) hooks.progress(i, ProgressEvent{false, 0, 0, 0, std::nullopt});
            // Asked again for each attempt, so a setting changed during the batch reaches the next
            // one.
            sel.merge_apple_double = hooks.merge_apple_double ? hooks.merge_apple_double() : true;
            jobs::ExtractRun run;
            // The remembered password is tried without a question. Once one has been typed for
            // this archive, it takes precedence.
            run.password = typed ? typed : remembered;
            run.quarantine = quarantine;
            run.cancel = job.cancel;
            run.sink = &sink;
            run.question = hooks.question;
            run.policy = ConflictPolicy::Ask;
            jobs::ExtractResult r = jobs::run_extract(sel, target, run, hooks.open);
            if (r.outcome) {
                // Stored only after a success, so a mistyped password is not carried to later
                // archives.
                if (typed) remembered = typed;
                result.kind = BatchResult::Kind::Extracted;
                result.outcome = std::move(*r.outcome);
                result.place = r.destination;
                // Limited to a folder this extraction made; otherwise a folder that was there
                // before could be taken apart for holding a single item.
                if (job.dissolve_single && r.folder_made) result.place = dissolve(r.destination);
                break;
            }
            const EngineError& e = r.outcome.error();
            if (jobs::is_password_error(e)) {
                // Checked first so that no password question opens after the user has cancelled.
                if (job.cancel.is_set()) {
                    result.kind = BatchResult::Kind::Cancelled;
                    break;
                }
                // Counts as wrong only after a typed attempt. When the remembered password fails,
                // the user has not yet entered one for this archive and gets the plain question.
                const bool wrong = e.is(EngineError::Kind::WrongPassword) && typed.has_value();
                std::optional<std::string> answer;
                if (hooks.ask_password) answer = hooks.ask_password(name, wrong);
                if (answer) {
                    typed = std::move(answer);
                    continue;
                }
                // Reached when the question is declined or there is no hook to ask; the batch goes
                // on with the next archive.
                result.kind = BatchResult::Kind::NoPassword;
                break;
            }
            if (e.is(EngineError::Kind::Cancelled)) {
                result.kind = BatchResult::Kind::Cancelled;
            } else {
                result.kind = BatchResult::Kind::Failed;
                result.error = e;
            }
            break;
        }
        const bool stop = result.kind == BatchResult::Kind::Cancelled;
        results.push_back(std::move(result));
        if (stop) break;
    }
    return results;
}

// Each archive gets an equal share of the bar, whatever its size. For index 1 of 2 with half its
// bytes done, the fraction is (1 + 0.5) / 2 = 0.75 and the badge reads "75%".
PanelProgress progress_view(size_t index, size_t count, std::string_view name, bool total_known, uint64_t total,
                            uint64_t done) {
    PanelProgress v;
    // Keeps the division below valid for a count of 0.
    count = std::max<size_t>(count, 1);
    double part = 0;
    // An unknown or zero total leaves the part at 0, and the cap stops an archive from running
    // into the share of the next.
    if (total_known && total != 0) part = std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
    v.fraction = std::min((static_cast<double>(index) + part) / static_cast<double>(count), 1.0);
    // With several archives the bar can advance at each finished one even if sizes are unknown. A
    // single archive of unknown size has nothing to measure by, so it gets no badge.
    v.determinate = count > 1 || total_known;
    const bool sizes = total_known || done > 0;
    if (count > 1) {
        const std::string i = std::to_string(index + 1), n = std::to_string(count);
        v.text = l10n::fill(l10n::text(l10n::msg::kArchiveIOfNName), {{"{i}", i}, {"{n}", n}, {"{name}", name}});
        if (sizes) v.text += kDash;
    }
    if (sizes) {
        v.text += browse::size_text(done);
        if (total_known) v.text += " " + text_of(l10n::msg::kOf) + " " + browse::size_text(total);
    }
    if (v.determinate) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.0f%%", v.fraction * 100);
        v.badge = buf;
    }
    return v;
}

std::string panel_title(const std::vector<std::string>& names) {
    if (names.size() == 1) return l10n::fill(l10n::text(l10n::msg::kExtractingName), "{name}", names.front());
    return l10n::fill(l10n::counted(l10n::msg::kExtractingNArchives, names.size()), "{n}", std::to_string(names.size()));
}

// Adds nothing for an empty list, not even the title. Long lists are cut at 20 lines: 23 entries
// show 20 and then "… (+3)".
void append_section(std::string& text, std::string_view title, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    if (!text.empty()) text += "\n\n";
    text += title;
    const size_t shown = std::min<size_t>(lines.size(), 20);
    for (size_t i = 0; i < shown; ++i) text += "\n" + lines[i];
    if (lines.size() > 20) text += "\n\u2026 (+" + std::to_string(lines.size() - 20) + ")";
}

// Picks the shortest form that still tells the place: the bare name when it lies beside the
// archive, a "~/" path when it is below home, else the full path.
std::string place_text(const fs::path& archive, const fs::path& place, const std::optional<std::string>& home) {
    if (archive.parent_path() == place.parent_path()) return display_name(place);
    if (home && !home->empty()) {
        fs::path h = fs::path(*home).lexically_normal();
        fs::path rel = place.lexically_normal().lexically_relative(h);
        // With home /h, the place /h/x/y gives "x/y" and shows as "~/x/y". /k gives "../k" and
        // home itself gives ".", so both are shown in full.
        if (!rel.empty() && *rel.begin() != ".." && rel != ".") return "~/" + utf8::lossy(rel.generic_string());
    }
    return utf8::lossy(place.native());
}

namespace {

// The lists of plan_finish hold one line per archive, so "a\nb" in an error text becomes "a — b".
std::string one_line(std::string s) {
    for (size_t at = 0; (at = s.find('\n', at)) != std::string::npos;) {
        s.replace(at, 1, kDash);
        at += kDash.size();
    }
    return s;
}

// An archive can count as extracted and still lack entries; both finish functions use this test to
// raise an alert.
bool left_out(const ExtractOutcome& o) { return !o.warnings.empty() || o.skipped > 0; }

// The case of one archive, told in a sentence instead of a list. The panel is set only for a
// failure or for entries left out; the other endings keep its default and just fill the report.
Finish finish_single(const std::string& name, const std::vector<BatchResult>& results, double seconds) {
    Finish f;
    // run_batch returns nothing when the cancel was set before the first item.
    if (results.empty()) {
        f.report = name + ": " + text_of(l10n::msg::kNotStarted);
        return f;
    }
    const BatchResult& r = results.front();
    using K = BatchResult::Kind;
    switch (r.kind) {
    case K::Extracted:
        f.all_extracted = true;
        f.places.push_back(r.place);
        f.report = jobs::extracted_summary(r.outcome, seconds);
        if (left_out(r.outcome)) {
            f.panel = Finish::Panel::FinishOk;
            f.panel_text = f.report;
            f.alert = f.warnings_alert = true;
            f.message = f.report;
            f.informative = jobs::not_extracted_text(r.outcome);
            // Added last, after the panel text and the message have copied the short summary.
            f.report += "\n" + f.informative;
        }
        break;
    case K::Failed:
        f.panel = Finish::Panel::FinishFailed;
        // run_batch fills error only for Failed, so it may be read only under this kind.
        f.panel_text = text_of(l10n::msg::kExtractionFailed) + " " + l10n::error_text(*r.error);
        f.report = f.panel_text;
        break;
    case K::NoPassword: f.report = name + ": " + text_of(l10n::msg::kNoPasswordGiven); break;
    case K::Cancelled: f.report = text_of(l10n::msg::kExtractionCancelled); break;
    }
    return f;
}

}  // namespace

// Sorts a batch into extracted and other archives, then builds headline, sections, panel state and
// alert from the two lists. names may be shorter than items; the archive's own name then stands
// in.
Finish plan_finish(const std::vector<BatchItem>& items, const std::vector<std::string>& names,
                   const std::vector<BatchResult>& results, double seconds, const std::optional<std::string>& home) {
    auto name_of = [&](size_t i) { return i < names.size() ? names[i] : display_name(items[i].archive); };
    if (items.size() == 1) return finish_single(name_of(0), results, seconds);

    Finish f;
    std::vector<std::string> done_lines, other_lines;
    size_t ok = 0;
    uint64_t bytes = 0;
    bool cancelled = false, any_left_out = false;
    using K = BatchResult::Kind;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string name = name_of(i);
        // Results end early only after a cancel, so these items also switch the headline to the
        // cancelled wording.
        if (i >= results.size()) {
            other_lines.push_back(name + ": " + text_of(l10n::msg::kNotStarted));
            cancelled = true;
            continue;
        }
        const BatchResult& r = results[i];
        switch (r.kind) {
        case K::Extracted: {
            std::string line = name + " \u2192 " + place_text(items[i].archive, r.place, home);
            if (left_out(r.outcome)) {
                any_left_out = true;
                // Takes the larger count, not the sum: 3 warnings and 2 skipped entries are
                // reported as 3 left out.
                uint64_t n = std::max<uint64_t>(r.outcome.warnings.size(), r.outcome.skipped);
                line += " (" + l10n::fill(l10n::counted(l10n::msg::kNItemsLeftOut, n), "{n}", std::to_string(n)) + ")";
            }
            done_lines.push_back(std::move(line));
            f.places.push_back(r.place);
            ++ok;
            bytes += r.outcome.bytes;
            break;
        }
        case K::Failed: other_lines.push_back(name + ": " + one_line(l10n::error_text(*r.error))); break;
        case K::Cancelled:
            other_lines.push_back(name + ": " + text_of(l10n::msg::kCancelled));
            cancelled = true;
            break;
        case K::NoPassword: other_lines.push_back(name + ": " + text_of(l10n::msg::kNoPasswordGiven)); break;
        }
    }
    const std::string n = std::to_string(items.size()), oks = std::to_string(ok);
    f.all_extracted = ok == items.size();
    if (f.all_extracted) {
        f.message = l10n::fill(l10n::counted(l10n::msg::kExtractedNArchivesSizeIn, items.size()),
                               {{"{n}", n}, {"{size}", browse::size_text(bytes)}, {"{secs}", jobs::test_seconds(seconds)}});
    } else {
        auto id = cancelled ? l10n::msg::kExtractionCancelledOkOfN : l10n::msg::kOkOfNArchivesWere;
        f.message = l10n::fill(l10n::counted(id, items.size()), {{"{ok}", oks}, {"{n}", n}});
    }
    append_section(f.informative, l10n::text(l10n::msg::kExtracted), done_lines);
    append_section(f.informative, l10n::text(l10n::msg::kNotExtracted), other_lines);
    f.panel_text = f.message;
    f.panel = f.all_extracted ? Finish::Panel::FinishOk : Finish::Panel::FinishFailed;
    // Entries left out raise the alert even when each archive was extracted. It is critical only
    // if none was: 2 of 3 gives an alert that is not critical.
    f.alert = !f.all_extracted || any_left_out;
    f.critical = ok == 0;
    f.report = f.informative.empty() ? f.message : f.message + "\n" + f.informative;
    return f;
}

std::vector<std::string> regular_files(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        struct stat st;
        // stat follows links, so a link to a file passes. Folders and paths that cannot be
        // examined are dropped without a message; order and duplicates are kept.
        if (::stat(a.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(a);
    }
    return out;
}

// Only the first argument decides the form, and no value means these arguments ask for no batch. A
// known form with no usable file still returns a value, so callers must expect an empty list.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    CommandLine c;
    const std::string& first = args.front();
    static constexpr std::string_view kTo = "--extract-to=";
    if (first == "--extract-here") {
        c.form = CommandLine::Form::Here;
    } else if (first == "--extract-to") {
        c.form = CommandLine::Form::To;
    } else if (first.starts_with(kTo)) {
        c.form = CommandLine::Form::To;
        // "--extract-to=/x" sets the folder "/x". With nothing after the equals sign the folder
        // stays unset, as with plain "--extract-to".
        if (first.size() > kTo.size()) c.folder = first.substr(kTo.size());
    } else {
        return std::nullopt;
    }
    c.files = regular_files(std::vector<std::string>(args.begin() + 1, args.end()));
    return c;
}

}  // namespace ombix::app::batch
