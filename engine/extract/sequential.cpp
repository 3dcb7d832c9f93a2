/*
 * Lists, tests and extracts entries that arrive one after another from a walk over a
 * SequentialSource. The three drivers at the end run their work inside finished, which starts the
 * source's operation and passes a failure through finish_error. Testing reads the chosen data into
 * one small buffer and compares sizes. Extraction sends each chosen entry through extract_entry,
 * or through NodeLinks when hard links are known by node. Both put links into one shared
 * PendingLinks, which is turned into real links in the closing step, after the files they point
 * to.
 */
#include "engine/extract/sequential.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "engine/extract/kit_common.hpp"
#include "engine/extract/output.hpp"
#include "engine/extract/pipeline.hpp"

namespace ombix::kit {

namespace {

constexpr size_t kTestBuffer = 64u << 10;

EngineError ends_before_selection() { return EngineError::corrupt("the data ends before the selected entries"); }

// The entry's data, failing the read that ends it early: a member cut
// short must not become a short file.
class SizedReader final : public ByteSource {
public:
    SizedReader(ByteSource& inner, uint64_t size, std::string_view path) : inner_(inner), size_(size), path_(path) {}
    // Counts what the inner source delivered and judges it at the end of data. With size_ 100 and
    // reads of 60 and then 0, the second read fails because 60 is below 100. A read into an empty
    // buffer also returns 0 but says nothing about the end, so it is let through. More bytes than
    // size_ are not refused here.
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        OMBIX_ASSIGN(size_t n, inner_.read(buf));
        count_ += n;
        if (n == 0 && !buf.empty() && count_ < size_)
            return fail(IoError::with_payload(IoKind::UnexpectedEof, "cut short", cut_short(path_)));
        return n;
    }

private:
    ByteSource& inner_;
    uint64_t size_;
    uint64_t count_ = 0;
    std::string_view path_;
};

// A damaged entry's error names it, as a test's does.
template <class T>
Result<T> named(Result<T> r, std::string_view path) {
    if (!r) return fail(EngineError::with_name(std::move(r).error(), path));
    return r;
}

// Hard links known by node: where each node's data went, and the selected
// names waiting for a node's data member.
class NodeLinks {
public:
    explicit NodeLinks(PendingLinks& links) : links_(links) {}

    // Selected names still wait for their node's data member.
    bool waiting() const { return !pending_.empty(); }

    // One member of a node, selected or not. True when its data was read.
    Result<bool> take(WritePipeline& pipe, EntryWalk& walk, const SequentialEntry& se, bool chosen) {
        // The caller must have checked that se.node is set. A member of size 0 is taken as a name
        // without data, and one with a size as the node's data member.
        const Key key = *se.node;
        const NewEntry& e = se.entry;
        if (e.size == 0) {
            if (!chosen) return false;
            if (auto it = written_.find(key); it != written_.end()) {
                // The node's data member went by when no selected name wanted it, so there is no
                // copy on disk to link to.
                if (!it->second) {
                    pipe.session().skip_with_warning(e.path, "hard link target was not extracted");
                    return false;
                }
                OMBIX_TRY(links_.add(e.path, *it->second, true));
                return false;
            }
            // Charged before the name is stored, so a refused charge leaves pending_ as it was. A
            // path of 20 bytes charges 84.
            OMBIX_TRY(links_.charge(e.path.size() + kNodeCost));
            pending_[key].push_back(Waiting{std::string(e.path), e.mode, e.time});
            return false;
        }
        std::vector<Waiting> group;
        // Taking the group out of pending_ lets waiting() turn false and keeps settle from making
        // an empty file for a node whose data has come.
        if (auto it = pending_.find(key); it != pending_.end()) {
            group = std::move(it->second);
            pending_.erase(it);
        }
        // A node already marked as not extracted keeps its empty slot and goes on below, so a
        // later data member that is chosen can still be written.
        auto [slot, fresh] = written_.try_emplace(key);
        if (fresh) OMBIX_TRY(links_.charge(kNodeCost));
        if (slot->second) {
            // The data once more (odc, binary): a link to the copy written.
            if (chosen) OMBIX_TRY(links_.add(e.path, *slot->second, true));
            for (const Waiting& w : group) OMBIX_TRY(links_.add(w.path, *slot->second, true));
            return false;
        }
        std::optional<std::string> name;
        size_t first_link = 0;
        if (chosen) {
            name = std::string(e.path);
        } else if (!group.empty()) {
            // The data member itself is not selected, so the first waiting name becomes the real
            // file, with the data member's mode and time. With a, b and c waiting, a is written
            // and b and c link to it; first_link is 1 so that a is not linked to itself. Had the
            // data member been chosen, all three would link to its name.
            name = group[0].path;
            first_link = 1;
        }
        // Nothing wants the data: the node stays marked as not extracted.
        if (!name) return false;
        SizedReader data(walk.data(), e.size, e.path);
        OMBIX_TRY(named(pipe.put_file(data, OutputEntry{*name, e.size, e.mode, e.time}), e.path));
        for (size_t i = first_link; i < group.size(); ++i) OMBIX_TRY(links_.add(group[i].path, *name, true));
        OMBIX_TRY(links_.charge(name->size()));
        // Recorded only once put_file has succeeded, and last, because the links and the charge
        // above still read the name that is moved away here.
        slot->second = std::move(name);
        return true;
    }

    // Nodes whose data never came: the first name is an empty file, the
    // others link to it.
    Status settle(OutputSession& session, WorkerBuffer& wbuf) {
        // Must run before the links are made, as it adds more of them. A group has at least one
        // name, since a key enters pending_ together with its first one. Nodes are handled in key
        // order, not in the order of the archive.
        for (const auto& [key, group] : pending_) {
            const Waiting& first = group[0];
            OMBIX_ASSIGN(std::optional<OutputFile> file,
                         session.begin(OutputEntry{first.path, 0, first.mode, first.time}, wbuf));
            if (file) OMBIX_TRY(session.finish(std::move(*file)));
            for (size_t i = 1; i < group.size(); ++i) OMBIX_TRY(links_.add(group[i].path, first.path, true));
        }
        pending_.clear();
        return {};
    }

private:
    using Key = std::pair<uint64_t, uint64_t>;
    // What one remembered node costs beside its names.
    static constexpr uint64_t kNodeCost = 64;
    // Holds its own copy of the path, because the name has to outlast the walk step that brought
    // it.
    struct Waiting {
        std::string path;
        std::optional<uint32_t> mode;
        EntryTime time;
    };

    PendingLinks& links_;
    // A node is in at most one of the two maps: take removes it here before entering it in
    // written_, and adds names here only while written_ lacks the node.
    std::map<Key, std::vector<Waiting>> pending_;
    // Where a node's data was written; none: its data member was not.
    std::map<Key, std::optional<std::string>> written_;
};

// Works for bodies returning Status or Result alike. Everything that can fail in an operation,
// opening the walk included, belongs inside the body, or finish_error does not see it.
template <class Body>
auto finished(SequentialSource& source, Body body) -> decltype(body()) {
    source.start_operation();
    auto r = body();
    if (!r) return fail(source.finish_error(std::move(r).error()));
    return r;
}

// One selected entry: folders and small files now or through a lane, large
// files here, links kept for the end, specials warned about.
Status extract_entry(WritePipeline& pipe, OutputSession& session, WorkerBuffer& wbuf, EntryWalk& walk,
                     const SequentialEntry& se, PendingLinks& links) {
    Progress& progress = pipe.progress();
    const NewEntry& e = se.entry;
    // Tested before the damage below, so an entry marked with both is skipped with a warning and
    // does not stop the extraction.
    if (se.unsupported) {
        session.skip_with_warning(e.path, *se.unsupported);
        OMBIX_TRY(walk.skip(progress));
        return {};
    }
    if (se.damaged) return fail(EngineError::corrupt(std::string(e.path) + ": " + std::string(*se.damaged)));
    OutputEntry entry{e.path, se.size_exact ? e.size : 0, e.mode, e.time, se.has_holes};
    std::string_view target = se.link_target.value_or(std::string_view());
    switch (e.kind) {
    // Links, folders and specials return without touching the walk's data; the caller goes
    // straight on to the next entry.
    case EntryKind::Symlink: return links.add(e.path, target, false, e.time);
    case EntryKind::Other: session.skip_with_warning(e.path, "special file not extracted"); return {};
    case EntryKind::Folder: return session.make_folder(entry);
    case EntryKind::File: break;
    }
    // Reached for kind File alone, as the other kinds have returned above. A missing target is
    // passed on as an empty one.
    if (se.hard_link) return links.add(e.path, target, true);
    if (!se.size_exact) {
        // A size that is only a guess says nothing of where to write it.
        OMBIX_ASSIGN(std::optional<OutputFile> file, session.begin(entry, wbuf));
        // No file was opened for this entry, but its data is still read, so an error in it fails
        // the extraction as it would for a written file.
        if (!file) {
            OMBIX_TRY(drain(walk.data(), wbuf.span(), progress, true));
            return {};
        }
        // There is no exact size to compare with, so the data ends where the source says it does,
        // and only a failed copy counts as damage.
        auto n = file->copy_from(walk.data(), progress, e.path);
        if (!n) {
            // The partly written file is given up before the error goes out, so it is not finished
            // as if it were whole.
            file->discard();
            return fail(EngineError::with_name(std::move(n).error(), e.path));
        }
        return session.finish(std::move(*file));
    }
    SizedReader data(walk.data(), e.size, e.path);
    OMBIX_TRY(named(pipe.put_file(data, entry), e.path));
    return {};
}

}  // namespace

Status list_sequential(SequentialSource& source, EntrySink& sink, Progress& progress) {
    return finished(source, [&]() -> Status {
        // The false says that no selection applies; the other two drivers pass sel.has_value()
        // there.
        OMBIX_ASSIGN(std::unique_ptr<EntryWalk> walk, source.walk(WalkRequest{Purpose::List, false}));
        for (;;) {
            OMBIX_ASSIGN(std::optional<SequentialEntry> se, walk->next(progress));
            if (!se) return {};
            sink.add_entry(se->entry);
            // Passing over the data here lets a cancel be seen inside it.
            if (!walk->seekable()) OMBIX_TRY(walk->skip(progress));
        }
    });
}

Status test_sequential(SequentialSource& source, const ExtractOptions& options, Progress& progress) {
    return finished(source, [&]() -> Status {
        const auto& sel = options.selection;
        std::optional<uint64_t> last = last_selected(sel);
        // A selection that is present but empty has no last index and ends here, before a walk is
        // opened. Without a selection, last is empty too, but the whole source is walked.
        if (sel && !last) {
            progress.report();
            return {};
        }
        OMBIX_ASSIGN(std::unique_ptr<EntryWalk> walk,
                     source.walk(WalkRequest{Purpose::Test, sel.has_value()}));
        // Only passed through: not zeroed, and small, as a first touch of
        // each page costs more than the extra reads.
        auto held = std::make_unique_for_overwrite<uint8_t[]>(kTestBuffer);
        const std::span<uint8_t> buf(held.get(), kTestBuffer);
        // The path of the latest entry, used to place an error that belongs to no entry yet: a
        // failure following a.txt is reported as after a.txt, and one before the first entry goes
        // out unchanged.
        std::optional<std::string> seen;
        for (uint64_t index = 0;; ++index) {
            auto next = walk->next(progress);
            if (!next) {
                EngineError e = std::move(next).error();
                return fail(seen ? EngineError::with_name(std::move(e), "after " + *seen) : std::move(e));
            }
            if (!*next) {
                // The loop leaves at the last selected index, so running out of entries with a
                // selection means that index was not reached. The walk's finish is called only at
                // the true end, not when the loop leaves early.
                if (sel && !source.selection_may_end_early()) return fail(ends_before_selection());
                OMBIX_TRY(walk->finish(progress));
                break;
            }
            const SequentialEntry& se = **next;
            seen = std::string(se.entry.path);
            const bool chosen = selected(sel, index);
            if (chosen) {
                OMBIX_TRY(progress.check());
                // A hard link has no data of its own to read here, yet it still counts as an item.
                if (!se.hard_link) {
                    auto n = drain(walk->data(), buf, progress, true);
                    if (!n) return fail(EngineError::with_name(std::move(n).error(), se.entry.path));
                    if (se.size_exact && *n != se.entry.size) return fail(cut_short(se.entry.path));
                }
                progress.add_items(1);
                progress.report_throttled();
            } else if (!walk->seekable()) {
                OMBIX_TRY(progress.check());
                auto n = walk->skip(progress);
                if (!n) return fail(EngineError::with_name(std::move(n).error(), se.entry.path));
                // Passed-over data is checked too where its stored length is known: 500 stored
                // bytes of which skip passes 480 are a cut short entry.
                if (se.stored && *n != *se.stored) return fail(cut_short(se.entry.path));
            }
            if (last && index >= *last) break;
        }
        progress.report();
        return {};
    });
}

Result<ExtractOutcome> extract_sequential(SequentialSource& source, const std::filesystem::path& dest,
                                          const ExtractOptions& options, Progress& progress) {
    return finished(source, [&]() -> Result<ExtractOutcome> {
        const auto& sel = options.selection;
        // Indexes count from 0 in walk order. With 3 as the last one, the loop ends after index 3
        // unless a selected name still waits for its node's data.
        std::optional<uint64_t> last = last_selected(sel);
        // Declared outside both lambdas because body fills it and closing empties it. NodeLinks
        // keeps a reference to it, so it has to come first.
        PendingLinks links;
        NodeLinks nodes(links);

        auto body = [&](WritePipeline& pipe, OutputSession& session, WorkerBuffer& wbuf) -> Status {
            // Unlike the test, an empty selection still goes through WritePipeline::run and the
            // closing step; only the walk is left out.
            if (sel && !last) return {};
            OMBIX_ASSIGN(std::unique_ptr<EntryWalk> walk,
                         source.walk(WalkRequest{Purpose::Extract, sel.has_value()}));
            for (uint64_t index = 0;; ++index) {
                // Success here merely ends the walk; body adds no error of its own for the stop.
                if (pipe.stopped()) return {};
                OMBIX_ASSIGN(std::optional<SequentialEntry> next, walk->next(progress));
                if (!next) {
                    if (sel && !source.selection_may_end_early()) return fail(ends_before_selection());
                    OMBIX_TRY(walk->finish(progress));
                    break;
                }
                const bool chosen = selected(sel, index);
                // Unselected members go to take as well, since one of them may carry the data that
                // a selected name is waiting for.
                if (next->node && next->entry.kind == EntryKind::File && !next->unsupported) {
                    OMBIX_ASSIGN(bool read, nodes.take(pipe, *walk, *next, chosen));
                    // False means the data was left unread, so a walk that cannot seek has to pass
                    // over it before the next entry.
                    if (!read && !walk->seekable()) OMBIX_TRY(walk->skip(progress));
                } else if (chosen) {
                    OMBIX_TRY(extract_entry(pipe, session, wbuf, *walk, *next, links));
                } else if (!walk->seekable()) {
                    OMBIX_TRY(walk->skip(progress));
                }
                if (chosen) {
                    progress.add_items(1);
                    progress.report_throttled();
                }
                // Past the last selected entry only while names wait for
                // their node's data.
                if (pipe.stopped() || (last && index >= *last && !nodes.waiting())) break;
            }
            // After a stop, the names still waiting are not turned into empty files.
            if (pipe.stopped()) return {};
            return nodes.settle(session, wbuf);
        };
        auto closing = [&](OutputSession& session, WorkerBuffer&) -> Status {
            OMBIX_TRY(links.make(session, progress));
            progress.report();
            return {};
        };
        return WritePipeline::run(dest, options, progress, body, closing);
    });
}

}  // namespace ombix::kit
