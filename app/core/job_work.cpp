/*
 * Runs one test or one extraction of an archive on the calling thread. Both open the archive
 * through the same helper, turn the selection into entry numbers and hand the engine its options
 * and a progress object. An extraction shares one log of written items between its result and the
 * engine, so what was written is known even when the engine fails. After a password error that log
 * either drives the clean-up or is added to the selection, where the next attempt finds it; a
 * repeated job must therefore pass the same selection again.
 */
#include "app/core/job_work.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/core/browse.hpp"
#include "app/core/job_texts.hpp"
#include "app/core/prefs.hpp"

namespace ombix::app::jobs {

std::optional<std::vector<uint32_t>> selection_entries(const JobSelection& sel) {
    if (sel.nodes.empty() || !sel.listing) return std::nullopt;
    std::vector<uint32_t> e = browse::entries_for_nodes(*sel.listing, sel.nodes, sel.merge_apple_double);
    // unique drops only adjacent repeats, so the sort has to come first: {7, 3, 7} becomes {3, 7,
    // 7} and then {3, 7}.
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
    return e;
}

ConflictAnswer PostedConflictQuestion::ask(const fs::path& existing) {
    // Held by this thread and by the sender, so a late answer still finds a live object after a
    // quit has ended the wait. A post that drops its sender closes the reply and wakes the wait
    // below.
    auto reply = std::make_shared<Reply<ConflictAnswer>>();
    post_(existing, std::make_shared<ReplySender<ConflictAnswer>>(reply));
    if (auto a = reply->wait()) return *a;
    return ConflictAnswer{ConflictChoice::Skip, true};
}

ConflictAnswer RepeatedJobQuestion::ask(const fs::path& existing) {
    // The false limits the answer to this one item, so the next item, which may be the user's own,
    // is checked afresh.
    if (earlier_ && earlier_->contains(existing)) return ConflictAnswer{ConflictChoice::Replace, false};
    if (inner_) return inner_->ask(existing);
    return ConflictAnswer{ConflictChoice::Skip, false};
}

bool is_password_error(const EngineError& e) {
    return e.is(EngineError::Kind::PasswordRequired) || e.is(EngineError::Kind::WrongPassword);
}

namespace {

Result<ArchiveReaderPtr> open_archive(const std::string& path, std::optional<std::string> password, const Opener& open) {
    OpenOptions options = prefs::open_options(std::move(password));
    return open ? open(path, options) : archive::open(path, options);
}

}  // namespace

TestResult run_test(const JobSelection& sel, std::optional<std::string> password, const CancelFlag& cancel,
                    const ProgressSink* sink, const Opener& open) {
    Progress progress(cancel, sink);
    ExtractOptions options;
    options.selection = selection_entries(sel);
    options.restore_permissions = true;
    options.merge_appledouble = true;
    options.policy = ConflictPolicy::Skip;
    auto reader = open_archive(sel.archive, std::move(password), open);
    if (!reader) return {Status(fail(reader.error())), 0};
    Status s = (*reader)->test(options, progress);
    return {std::move(s), progress.items()};
}

ExtractResult run_extract(JobSelection& sel, const ExtractTarget& target, const ExtractRun& run, const Opener& open) {
    ExtractResult r;
    Progress progress(run.cancel, run.sink);
    r.destination = target.folder;
    if (target.new_folder) {
        auto made = make_unique_folder(target.folder, *target.new_folder);
        if (!made) {
            r.outcome = fail(made.error());
            progress.report();
            return r;
        }
        r.destination = *made;
        r.folder_made = true;
    }
    auto reader = open_archive(sel.archive, run.password, open);
    if (!reader) {
        r.outcome = fail(reader.error());
    } else {
        ExtractOptions options;
        options.selection = selection_entries(sel);
        options.quarantine = run.quarantine;
        options.strip_prefix = sel.strip_prefix;
        options.question = run.question;
        // Wraps the user's question instead of replacing it: items in the earlier log are answered
        // at once, the others still reach run.question.
        if (sel.earlier_attempts)
            options.question = std::make_shared<RepeatedJobQuestion>(sel.earlier_attempts, run.question);
        options.restore_permissions = true;
        options.merge_appledouble = sel.merge_apple_double;
        options.policy = run.policy;
        options.written = r.written;
        r.outcome = (*reader)->extract(r.destination, options, progress);
        reader->reset();
    }
    progress.report();
    if (r.outcome) return r;
    if (is_password_error(r.outcome.error())) {
        if (r.folder_made) {
            remove_created(*r.written, r.destination);
        } else {
            // Say attempt one wrote a.txt and then met a wrong password. The folder was not made
            // by this job, so a.txt stays, its path goes into the log, and attempt two replaces it
            // unasked.
            if (!sel.earlier_attempts) sel.earlier_attempts = std::make_shared<WrittenLog>();
            for (const fs::path& p : r.written->items()) sel.earlier_attempts->add(p);
        }
    } else if (r.folder_made) {
        ::rmdir(r.destination.c_str());  // only when nothing was written
    }
    return r;
}

void remove_created(const WrittenLog& log, const std::optional<fs::path>& folder) {
    std::vector<fs::path> items = log.items();
    // Deepest first, so folders are empty by the time their turn comes.
    std::stable_sort(items.begin(), items.end(), [](const fs::path& a, const fs::path& b) {
        // Counts path components: /d/a/b has four and /d/a three, so b goes before its folder a.
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const fs::path& p : items) {
        struct stat st;
        // lstat looks at a symbolic link itself, so a link to a folder is unlinked and its target
        // left alone.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            ::rmdir(p.c_str());
        else
            ::unlink(p.c_str());
    }
    if (folder) ::rmdir(folder->c_str());
}

std::vector<fs::path> top_level_items(const WrittenLog& log, const fs::path& destination) {
    std::vector<fs::path> out;
    const fs::path base = destination.lexically_normal();
    for (const fs::path& p : log.items()) {
        fs::path rel = p.lexically_normal().lexically_relative(base);
        // Skips paths outside the destination. With destination /out, the items /out/a/x, /out/a/y
        // and /out/b give /out/a and /out/b.
        if (rel.empty() || *rel.begin() == "..") continue;
        fs::path top = base / *rel.begin();
        if (std::find(out.begin(), out.end(), top) == out.end()) out.push_back(top);
    }
    return out;
}

}  // namespace ombix::app::jobs
