#include "engine/extract/random_access.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/base/pool.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/kit_common.hpp"

namespace ombix::kit {

namespace {

constexpr size_t kMaxLinkTarget = 65536;
constexpr uint64_t kCancelEvery = 4096;

// What a driver keeps of one kept entry beyond the entry table.
struct Kept {
    uint32_t index = 0;  // listing index
    uint64_t cost = 0;
    uint32_t unit = kNoUnit;
    std::optional<std::string> link_target;
    std::optional<std::string> unsupported;
    bool hard_link = false;
};

// The kept entries of one operation, in catalogue order.
struct Taken {
    EntryTable table;
    std::vector<EntryKind> kinds;
    std::vector<Kept> kept;
    uint64_t total = 0;
    bool any_encrypted = false;
};

Result<Taken> take_selected(Catalogue& catalogue, const ExtractOptions& options, Progress& progress) {
    Taken t;
    size_t cursor = 0;
    const std::vector<uint32_t>* wanted = options.selection ? &*options.selection : nullptr;
    std::optional<EngineError> push_error;
    OMBIX_TRY(catalogue.walk(
        [&](uint32_t index, const NewEntry& e, const EntryHints& h) {
            if (push_error) return false;
            if (wanted) {
                while (cursor < wanted->size() && (*wanted)[cursor] < index) ++cursor;
                if (cursor == wanted->size() || (*wanted)[cursor] != index) return false;
            }
            if (auto r = t.table.push(e); !r) {
                push_error = std::move(r).error();
                return false;
            }
            t.kinds.push_back(e.kind);
            Kept k{index, h.cost, h.unit, std::nullopt, std::nullopt, h.hard_link};
            if (h.link_target) k.link_target = std::string(*h.link_target);
            if (h.unsupported) k.unsupported = std::string(*h.unsupported);
            t.kept.push_back(std::move(k));
            t.total = add_saturating(t.total, e.size);
            t.any_encrypted |= (e.flags & entry_flags::kEncrypted) != 0;
            return true;
        },
        progress));
    if (push_error) return fail(std::move(*push_error));
    return t;
}

bool is_large(uint64_t cost) { return cost >= pool::kLargeJob; }

// Jobs of 4 MiB and more first, costliest first; the rest in catalogue
// order. Ties keep catalogue order.
template <class T, class CostOf>
void sort_large_first(std::vector<T>& v, CostOf cost_of) {
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
        uint64_t sa = cost_of(a), sb = cost_of(b);
        bool la = is_large(sa), lb = is_large(sb);
        if (la != lb) return la;
        return la && sa > sb;
    });
}

// One worker's buffers and the reader's scratch, made on first use.
struct WorkerState {
    std::unique_ptr<WorkerBuffer> copy;
    std::unique_ptr<Scratch> scratch;
    bool scratch_made = false;
    WorkerBuffer& buffer() {
        if (!copy) copy = std::make_unique<WorkerBuffer>();
        return *copy;
    }
    Scratch* scratch_of(const Catalogue& c) {
        if (!scratch_made) {
            scratch = c.make_scratch();
            scratch_made = true;
        }
        return scratch.get();
    }
};

// Opens kept entries in catalogue order, through their units when they
// have one: a unit is walked forward and entries passed on the way are
// handed over, so a job touches each unit once.
class JobReader {
public:
    JobReader(Catalogue& c, const std::vector<Kept>& kept, Scratch* scratch)
        : catalogue_(c), kept_(kept), scratch_(scratch) {}

    // The data of position pos; entries of one unit must come in order.
    Result<ByteSource*> open(uint32_t pos) {
        const uint32_t unit = kept_[pos].unit;
        if (unit == kNoUnit) {
            OMBIX_ASSIGN(alone_, catalogue_.open(pos, scratch_));
            return alone_.get();
        }
        auto it = units_.find(unit);
        if (it == units_.end()) {
            OMBIX_ASSIGN(std::unique_ptr<UnitWalk> w, catalogue_.open_unit(unit, scratch_));
            it = units_.emplace(unit, std::move(w)).first;
        }
        for (;;) {
            OMBIX_ASSIGN(std::optional<uint32_t> next, it->second->next());
            if (!next) return fail(EngineError::corrupt("an entry is missing from its solid block"));
            if (*next == pos) return &it->second->data();
            if (*next > pos) return fail(EngineError::corrupt("an entry is missing from its solid block"));
        }
    }

private:
    Catalogue& catalogue_;
    const std::vector<Kept>& kept_;
    Scratch* scratch_;
    ByteSourcePtr alone_;
    std::map<uint32_t, std::unique_ptr<UnitWalk>> units_;
};

// Reads a symbolic link's text from its data, up to 64 KiB.
Result<std::string> read_link_text(ByteSource& src, Catalogue& c, uint32_t pos) {
    std::vector<uint8_t> chunk(64 * 1024);
    std::string target;
    for (;;) {
        auto n = src.read(chunk);
        if (!n) return fail(c.read_error(n.error(), pos));
        if (*n == 0) return target;
        size_t keep = std::min(*n, kMaxLinkTarget - std::min(kMaxLinkTarget, target.size()));
        target.append(reinterpret_cast<const char*>(chunk.data()), keep);
    }
}

// Merges jobs: entries of one unit, and entries whose destinations may be
// one item, end in one job, kept in catalogue order.
class JobGroups {
public:
    explicit JobGroups(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0u); }
    uint32_t find(uint32_t x) {
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }
    void join(uint32_t a, uint32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<uint32_t> parent_;
};

}  // namespace

Status list_random_access(Catalogue& catalogue, EntrySink& sink, Progress& progress) {
    uint64_t delivered = 0;
    bool stopped = false;
    OMBIX_TRY(catalogue.walk(
        [&](uint32_t, const NewEntry& e, const EntryHints&) {
            if (stopped) return false;
            sink.add_entry(e);
            if (++delivered % kCancelEvery == 0 && progress.cancelled()) stopped = true;
            return false;
        },
        progress));
    if (stopped) return fail(EngineError::cancelled());
    return {};
}

Status test_random_access(Catalogue& catalogue, const ExtractOptions& options, Progress& progress) {
    OMBIX_ASSIGN(Taken t, take_selected(catalogue, options, progress));
    if (t.any_encrypted && !options.password) return fail(EngineError::password_required());
    progress.set_total(t.total);
    // An entry that cannot be decoded fails the test before any work, the
    // first in catalogue order.
    for (uint32_t pos = 0; pos < t.kept.size(); ++pos) {
        const EntryKind kind = t.kinds[pos];
        if (t.kept[pos].unsupported && (kind == EntryKind::File || kind == EntryKind::Symlink) && !t.kept[pos].hard_link)
            return fail(EngineError::with_name(EngineError::unsupported(*t.kept[pos].unsupported), t.table.path(pos)));
    }

    // Jobs: entries read alone, or every kept entry of one unit; links last.
    std::vector<std::vector<uint32_t>> jobs, links;
    std::unordered_map<uint32_t, size_t> unit_job;
    for (uint32_t pos = 0; pos < t.kept.size(); ++pos) {
        const Kept& k = t.kept[pos];
        const EntryKind kind = t.kinds[pos];
        if (kind != EntryKind::File && kind != EntryKind::Symlink) continue;
        if (k.hard_link || (kind == EntryKind::Symlink && k.link_target)) continue;
        if (k.unit != kNoUnit) {
            auto [it, fresh] = unit_job.try_emplace(k.unit, jobs.size());
            if (fresh) jobs.emplace_back();
            jobs[it->second].push_back(pos);
        } else if (kind == EntryKind::Symlink) {
            links.push_back({pos});
        } else {
            jobs.push_back({pos});
        }
    }
    auto cost = [&](const std::vector<uint32_t>& job) {
        uint64_t m = 0;
        for (uint32_t p : job) m = std::max(m, t.kept[p].cost);
        return m;
    };
    sort_large_first(jobs, cost);
    jobs.insert(jobs.end(), links.begin(), links.end());

    const size_t want = options.writers ? options.writers : pool::online_processors();
    const size_t threads = pool::worker_count(want, jobs.size());
    std::vector<WorkerState> workers(threads);
    auto body = [&](size_t job, size_t worker) -> Status {
        WorkerState& ws = workers[worker];
        JobReader reader(catalogue, t.kept, ws.scratch_of(catalogue));
        for (uint32_t pos : jobs[job]) {
            const std::string_view path = t.table.path(pos);
            auto checked = [&]() -> Status {
                if (t.kept[pos].unsupported) return fail(EngineError::unsupported(*t.kept[pos].unsupported));
                OMBIX_ASSIGN(ByteSource * src, reader.open(pos));
                if (auto w = catalogue.warning(pos)) return fail(EngineError::corrupt(*w));
                auto convert = [&](const IoError& e) { return catalogue.read_error(e, pos); };
                OMBIX_ASSIGN(uint64_t n, drain(*src, ws.buffer().span(), progress, true, convert));
                if (n != t.table.entry(pos).size)
                    return fail(EngineError::corrupt("entry size does not match the directory"));
                return {};
            };
            if (auto r = checked(); !r) return fail(EngineError::with_name(std::move(r).error(), path));
            progress.add_items(1);
            progress.report_throttled();
        }
        return {};
    };
    OMBIX_TRY(pool::run(threads, jobs.size(), progress, body));
    progress.report();
    return {};
}

Result<ExtractOutcome> extract_random_access(Catalogue& catalogue, const std::filesystem::path& dest,
                                             const ExtractOptions& options, Progress& progress) {
    OMBIX_ASSIGN(Taken t, take_selected(catalogue, options, progress));
    // Nothing is made, not even the destination, without the password.
    if (t.any_encrypted && !options.password) return fail(EngineError::password_required());
    progress.set_total(t.total);

    OMBIX_ASSIGN(std::unique_ptr<OutputSession> session, OutputSession::create(dest, options));

    // Folders, specials and kind collisions, in catalogue order, before any
    // file.
    CollisionTables tables;
    std::vector<uint32_t> files, symlinks;
    PendingLinks links;
    for (uint32_t pos = 0; pos < t.table.size(); ++pos) {
        const Entry& en = t.table.entry(pos);
        const std::string_view path = t.table.path(pos);
        const Kept& k = t.kept[pos];
        switch (t.kinds[pos]) {
        case EntryKind::Folder:
            if (auto msg = tables.add_folder(path)) {
                session->skip_with_warning(path, *msg);
            } else {
                OMBIX_TRY(session->make_folder(OutputEntry{path, en.size, en.mode_bits(), en.time()}));
            }
            break;
        case EntryKind::File:
            if (k.hard_link) {
                OMBIX_TRY(links.add(path, k.link_target.value_or(""), true));
                progress.add_items(1);
            } else if (auto msg = tables.add_file(path)) {
                session->skip_with_warning(path, *msg);
                progress.add_items(1);
            } else if (k.unsupported) {
                session->skip_with_warning(path, *k.unsupported);
                progress.add_items(1);
            } else {
                files.push_back(pos);
            }
            break;
        case EntryKind::Other: session->skip_with_warning(path, "special file not extracted"); break;
        case EntryKind::Symlink:
            if (k.link_target) {
                OMBIX_TRY(links.add(path, *k.link_target, false, en.time()));
                progress.add_items(1);
            } else {
                // A link inside a decoding unit is read by the unit's job,
                // so the unit is not decoded a second time for it.
                if (k.unit != kNoUnit) files.push_back(pos);
                symlinks.push_back(pos);
            }
            break;
        }
    }

    // Jobs: one per file, except that files whose destinations may be the
    // same item (equal or alike once made safe and folded), and files of
    // one decoding unit, share one job, written in catalogue order.
    std::vector<std::vector<uint32_t>> jobs;
    {
        JobGroups groups(files.size());
        std::unordered_map<uint64_t, uint32_t> by_name;
        std::unordered_map<uint32_t, uint32_t> by_unit;
        for (uint32_t f = 0; f < files.size(); ++f) {
            const uint32_t pos = files[f];
            if (std::optional<std::string> rel = session->sanitize_path(t.table.path(pos))) {
                auto [it, fresh] = by_name.try_emplace(output::fold_hash(*rel), f);
                if (!fresh) groups.join(it->second, f);
            }
            if (t.kept[pos].unit != kNoUnit) {
                auto [it, fresh] = by_unit.try_emplace(t.kept[pos].unit, f);
                if (!fresh) groups.join(it->second, f);
            }
        }
        std::unordered_map<uint32_t, size_t> job_of;
        for (uint32_t f = 0; f < files.size(); ++f) {
            auto [it, fresh] = job_of.try_emplace(groups.find(f), jobs.size());
            if (fresh) jobs.emplace_back();
            jobs[it->second].push_back(files[f]);
        }
    }
    auto job_cost = [&](const std::vector<uint32_t>& job) {
        uint64_t m = 0;
        for (uint32_t p : job) m = std::max(m, t.kept[p].cost);
        return m;
    };
    sort_large_first(jobs, job_cost);

    size_t want = options.writers;
    if (!want) {
        size_t large = std::count_if(files.begin(), files.end(), [&](uint32_t p) { return is_large(t.kept[p].cost); });
        want = std::min(pool::online_processors(), std::max<size_t>(4, large));
    }
    const size_t threads = pool::worker_count(want, jobs.size());
    std::vector<WorkerState> workers(threads);
    std::vector<std::optional<std::string>> unit_link_text(t.kept.size());  // each slot written by one job
    auto body = [&](size_t job, size_t worker) -> Status {
        WorkerState& ws = workers[worker];
        JobReader reader(catalogue, t.kept, ws.scratch_of(catalogue));
        for (uint32_t pos : jobs[job]) {
            OMBIX_TRY(progress.check());
            const Entry& en = t.table.entry(pos);
            const std::string_view path = t.table.path(pos);
            OutputEntry out{path, en.size, en.mode_bits(), en.time()};
            OMBIX_ASSIGN(ByteSource * src, reader.open(pos));
            if (auto w = catalogue.warning(pos)) session->warn(std::string(path) + ": " + *w);
            if (t.kinds[pos] == EntryKind::Symlink) {
                OMBIX_ASSIGN(unit_link_text[pos], read_link_text(*src, catalogue, pos));
                continue;
            }
            if (auto r = session->write_entry(*src, out, progress, ws.buffer()); !r)
                return fail(catalogue.write_error(std::move(r).error(), pos));
            progress.add_items(1);
            progress.report_throttled(path);
        }
        return {};
    };
    OMBIX_TRY(pool::run(threads, jobs.size(), progress, body));

    // Links after every file: symbolic links whose text is their data read
    // now, in catalogue order; then every link made.
    WorkerState link_state;
    for (uint32_t pos : symlinks) {
        OMBIX_TRY(progress.check());
        const std::string_view path = t.table.path(pos);
        std::string target;
        if (unit_link_text[pos]) {
            target = std::move(*unit_link_text[pos]);
        } else {
            JobReader reader(catalogue, t.kept, link_state.scratch_of(catalogue));
            OMBIX_ASSIGN(ByteSource * src, reader.open(pos));
            OMBIX_ASSIGN(target, read_link_text(*src, catalogue, pos));
        }
        if (!utf8::valid(target)) {
            session->skip_with_warning(path, "link target is not UTF-8");
            continue;
        }
        OMBIX_TRY(links.add(path, target, false, t.table.entry(pos).time()));
        progress.add_items(1);
    }
    OMBIX_TRY(links.make(*session, progress));

    progress.report();
    return OutputSession::complete(std::move(session));
}

}  // namespace ombix::kit
