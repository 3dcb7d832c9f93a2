#include "engine/extract/random_access.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/base/pool.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/extract/output.hpp"

namespace ombix::kit {

namespace {

constexpr size_t kMaxLinkTarget = 65536;
constexpr uint64_t kCancelEvery = 4096;

constexpr uint32_t kNoText = UINT32_MAX;
// Files packed into less than this many bytes are written by a job of
// their folder's, which takes such files of the folder in catalogue order
// until they hold kFolderJob bytes: writers making items in one folder at
// once only take turns at its lock in the kernel, while small files cost
// little to decode.
constexpr uint64_t kSmallJob = 256 * 1024;
constexpr uint64_t kFolderJob = 1u << 20;

// What a driver keeps of one kept entry beyond the entry table. Texts few
// entries have are kept aside: an archive may hold millions of entries.
struct Kept {
    uint32_t index = 0;  // listing index
    uint32_t unit = kNoUnit;
    uint64_t cost = 0;
    uint32_t link_target = kNoText;  // in Taken::texts
    uint32_t unsupported = kNoText;  // in Taken::texts
    bool hard_link = false;
};

// The kept entries of one operation, in catalogue order.
struct Taken {
    EntryTable table;
    std::vector<EntryKind> kinds;
    std::vector<Kept> kept;
    std::vector<std::string> texts;
    uint64_t total = 0;
    bool any_encrypted = false;

    std::optional<std::string_view> link_target(uint32_t pos) const { return text(kept[pos].link_target); }
    std::optional<std::string_view> unsupported(uint32_t pos) const { return text(kept[pos].unsupported); }

private:
    std::optional<std::string_view> text(uint32_t n) const {
        if (n == kNoText) return std::nullopt;
        return std::string_view(texts[n]);
    }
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
            Kept k{index, h.unit, h.cost, kNoText, kNoText, h.hard_link};
            auto keep_text = [&](std::string_view text) {
                t.texts.emplace_back(text);
                return static_cast<uint32_t>(t.texts.size() - 1);
            };
            if (h.link_target) k.link_target = keep_text(*h.link_target);
            if (h.unsupported) k.unsupported = keep_text(*h.unsupported);
            t.kept.push_back(k);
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

// Jobs as one flat list of positions: job j is items_[starts_[j] ..
// starts_[j + 1]). An archive of a million entries makes a million jobs,
// which a vector each would cost tens of bytes apiece.
class JobList {
public:
    // Positions with their job numbers (below jobs); each job keeps the
    // order its positions come in.
    JobList(std::span<const uint32_t> items, std::span<const uint32_t> job_of, size_t jobs) : starts_(jobs + 1, 0) {
        for (uint32_t j : job_of) ++starts_[j + 1];
        for (size_t j = 0; j < jobs; ++j) starts_[j + 1] += starts_[j];
        items_.resize(items.size());
        std::vector<uint32_t> next(starts_.begin(), starts_.end() - 1);
        for (size_t i = 0; i < items.size(); ++i) items_[next[job_of[i]]++] = items[i];
    }
    size_t size() const { return starts_.size() - 1; }
    std::span<const uint32_t> operator[](size_t j) const {
        return std::span<const uint32_t>(items_).subspan(starts_[j], starts_[j + 1] - starts_[j]);
    }
    uint64_t cost(size_t j, const std::vector<Kept>& kept) const {
        uint64_t m = 0;
        for (uint32_t p : (*this)[j]) m = std::max(m, kept[p].cost);
        return m;
    }
    // Jobs 4 MiB and larger first (sort_large_first), then jobs of one
    // position each appended.
    void sort_large_first(const std::vector<Kept>& kept, std::span<const uint32_t> singles = {}) {
        std::vector<uint64_t> costs(size());
        for (size_t j = 0; j < size(); ++j) costs[j] = cost(j, kept);
        std::vector<uint32_t> order(size());
        std::iota(order.begin(), order.end(), 0u);
        kit::sort_large_first(order, [&](uint32_t j) { return costs[j]; });
        std::vector<uint32_t> items, starts{0};
        items.reserve(items_.size() + singles.size());
        starts.reserve(starts_.size() + singles.size());
        for (uint32_t j : order) {
            for (uint32_t p : (*this)[j]) items.push_back(p);
            starts.push_back(static_cast<uint32_t>(items.size()));
        }
        for (uint32_t p : singles) {
            items.push_back(p);
            starts.push_back(static_cast<uint32_t>(items.size()));
        }
        items_.swap(items);
        starts_.swap(starts);
    }

private:
    std::vector<uint32_t> items_;
    std::vector<uint32_t> starts_;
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

namespace {

// A reader that opens a decoding unit names the failing entry itself; the
// test does not name it a second time.
EngineError named_once(EngineError e, std::string_view path) {
    const std::string& m = e.message();
    if (m.size() > path.size() + 1 && m.starts_with(path) && m.compare(path.size(), 2, ": ") == 0) return e;
    return EngineError::with_name(std::move(e), path);
}

}  // namespace

Status test_random_access(Catalogue& catalogue, const ExtractOptions& options, PasswordSlot& password,
                          Progress& progress) {
    OMBIX_ASSIGN(Taken t, take_selected(catalogue, options, progress));
    if (t.any_encrypted) OMBIX_TRY(password.require());
    progress.set_total(t.total);
    // An entry that cannot be decoded fails the test before any work, the
    // first in catalogue order.
    for (uint32_t pos = 0; pos < t.kept.size(); ++pos) {
        const EntryKind kind = t.kinds[pos];
        const auto unsupported = t.unsupported(pos);
        if (unsupported && (kind == EntryKind::File || kind == EntryKind::Symlink) && !t.kept[pos].hard_link)
            return fail(EngineError::with_name(EngineError::unsupported(*unsupported), t.table.path(pos)));
    }

    // Jobs: entries read alone, or every kept entry of one unit; links last.
    std::vector<uint32_t> items, job_of, links;
    uint32_t job_count = 0;
    {
        std::unordered_map<uint32_t, uint32_t> unit_job;
        for (uint32_t pos = 0; pos < t.kept.size(); ++pos) {
            const Kept& k = t.kept[pos];
            const EntryKind kind = t.kinds[pos];
            if (kind != EntryKind::File && kind != EntryKind::Symlink) continue;
            if (k.hard_link || (kind == EntryKind::Symlink && k.link_target != kNoText)) continue;
            if (k.unit == kNoUnit && kind == EntryKind::Symlink) {
                links.push_back(pos);
                continue;
            }
            uint32_t job = job_count;
            if (k.unit != kNoUnit) job = unit_job.try_emplace(k.unit, job_count).first->second;
            if (job == job_count) ++job_count;
            items.push_back(pos);
            job_of.push_back(job);
        }
    }
    JobList jobs(items, job_of, job_count);
    std::vector<uint32_t>().swap(items);
    std::vector<uint32_t>().swap(job_of);
    jobs.sort_large_first(t.kept, links);

    const size_t want = options.writers ? options.writers : pool::online_processors();
    const size_t threads = pool::worker_count(want, jobs.size());
    std::vector<WorkerState> workers(threads);
    auto body = [&](size_t job, size_t worker) -> Status {
        WorkerState& ws = workers[worker];
        JobReader reader(catalogue, t.kept, ws.scratch_of(catalogue));
        for (uint32_t pos : jobs[job]) {
            const std::string_view path = t.table.path(pos);
            auto checked = [&]() -> Status {
                if (auto u = t.unsupported(pos)) return fail(EngineError::unsupported(*u));
                OMBIX_ASSIGN(ByteSource * src, reader.open(pos));
                if (auto w = catalogue.warning(pos)) return fail(EngineError::corrupt(*w));
                auto convert = [&](const IoError& e) { return catalogue.read_error(e, pos); };
                OMBIX_ASSIGN(uint64_t n, drain(*src, ws.buffer().span(), progress, true, convert));
                if (n != t.table.entry(pos).size)
                    return fail(EngineError::corrupt("entry size does not match the directory"));
                return {};
            };
            if (auto r = checked(); !r) return fail(named_once(std::move(r).error(), path));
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
                                             const ExtractOptions& options, PasswordSlot& password,
                                             Progress& progress) {
    OMBIX_ASSIGN(Taken t, take_selected(catalogue, options, progress));
    // Nothing is made, not even the destination, without the password.
    if (t.any_encrypted) OMBIX_TRY(password.require());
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
                OMBIX_TRY(links.add(path, t.link_target(pos).value_or(""), true));
                progress.add_items(1);
            } else if (auto msg = tables.add_file(path)) {
                session->skip_with_warning(path, *msg);
                progress.add_items(1);
            } else if (auto u = t.unsupported(pos)) {
                session->skip_with_warning(path, *u);
                progress.add_items(1);
            } else {
                files.push_back(pos);
            }
            break;
        case EntryKind::Other: session->skip_with_warning(path, "special file not extracted"); break;
        case EntryKind::Symlink:
            if (auto target = t.link_target(pos)) {
                OMBIX_TRY(links.add(path, *target, false, en.time()));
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
    // same item (equal or alike once made safe and folded), files of one
    // decoding unit, and tiny files of one folder share one job, written in
    // catalogue order.
    std::optional<JobList> job_list;
    {
        JobGroups groups(files.size());
        // Alike names, and tiny files of one folder, found by sorting their
        // hashes: a few bytes a file. Tiny files cost next to nothing to
        // decode, while writers making items in one folder only take turns
        // at its lock in the kernel.
        using Keyed = std::vector<std::pair<uint64_t, uint32_t>>;
        Keyed names, folders;
        names.reserve(files.size());
        std::unordered_map<uint32_t, uint32_t> by_unit;
        for (uint32_t f = 0; f < files.size(); ++f) {
            const uint32_t pos = files[f];
            if (std::optional<std::string> rel = session->sanitize_path(t.table.path(pos))) {
                const output::FoldHashes h = output::fold_hashes(*rel);
                names.emplace_back(h.path, f);
                if (t.kept[pos].cost < kSmallJob) folders.emplace_back(h.folder, f);
            }
            if (t.kept[pos].unit != kNoUnit) {
                auto [it, fresh] = by_unit.try_emplace(t.kept[pos].unit, f);
                if (!fresh) groups.join(it->second, f);
            }
        }
        std::sort(names.begin(), names.end());
        for (size_t i = 1; i < names.size(); ++i)
            if (names[i].first == names[i - 1].first) groups.join(names[i - 1].second, names[i].second);
        Keyed().swap(names);
        std::sort(folders.begin(), folders.end());
        uint64_t held = 0;
        for (size_t i = 0; i < folders.size(); ++i) {
            const uint64_t cost = t.kept[files[folders[i].second]].cost;
            if (i > 0 && folders[i].first == folders[i - 1].first && held + cost <= kFolderJob) {
                groups.join(folders[i - 1].second, folders[i].second);
                held += cost;
            } else {
                held = cost;
            }
        }
        Keyed().swap(folders);
        // A group's first file is its root (joins keep the lower number), so
        // jobs are numbered in catalogue order of their first file.
        std::vector<uint32_t> job_of(files.size());
        uint32_t job_count = 0;
        for (uint32_t f = 0; f < files.size(); ++f) {
            const uint32_t root = groups.find(f);
            job_of[f] = root == f ? job_count++ : job_of[root];
        }
        job_list.emplace(files, job_of, job_count);
    }
    JobList& jobs = *job_list;
    jobs.sort_large_first(t.kept);

    size_t want = options.writers;
    if (!want) {
        size_t large = std::count_if(files.begin(), files.end(), [&](uint32_t p) { return is_large(t.kept[p].cost); });
        want = std::min(pool::online_processors(), std::max<size_t>(4, large));
    }
    const size_t threads = pool::worker_count(want, jobs.size());
    std::vector<WorkerState> workers(threads);
    // The text of each symbolic link read by its unit's job (one slot per
    // link, each written by one job).
    std::vector<std::optional<std::string>> unit_link_text(symlinks.size());
    auto link_slot = [&](uint32_t pos) {
        return static_cast<size_t>(std::lower_bound(symlinks.begin(), symlinks.end(), pos) - symlinks.begin());
    };
    // Damage that does not stop the data from being written (a local name
    // that differs): everything is still written, and the extraction then
    // fails with the first such entry, as a test of it does.
    struct Damage {
        std::mutex lock;
        std::optional<EngineError> first;
        void note(std::string_view path, std::string_view what) {
            std::lock_guard g(lock);
            if (!first) first = EngineError::with_name(EngineError::corrupt(std::string(what)), path);
        }
    } damage;
    auto body = [&](size_t job, size_t worker) -> Status {
        WorkerState& ws = workers[worker];
        JobReader reader(catalogue, t.kept, ws.scratch_of(catalogue));
        for (uint32_t pos : jobs[job]) {
            OMBIX_TRY(progress.check());
            const Entry& en = t.table.entry(pos);
            const std::string_view path = t.table.path(pos);
            OutputEntry out{path, en.size, en.mode_bits(), en.time()};
            OMBIX_ASSIGN(ByteSource * src, reader.open(pos));
            if (auto w = catalogue.warning(pos)) damage.note(path, *w);
            if (t.kinds[pos] == EntryKind::Symlink) {
                OMBIX_ASSIGN(unit_link_text[link_slot(pos)], read_link_text(*src, catalogue, pos));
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
    for (size_t slot = 0; slot < symlinks.size(); ++slot) {
        const uint32_t pos = symlinks[slot];
        OMBIX_TRY(progress.check());
        const std::string_view path = t.table.path(pos);
        std::string target;
        if (unit_link_text[slot]) {
            target = std::move(*unit_link_text[slot]);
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
    OMBIX_ASSIGN(ExtractOutcome outcome, OutputSession::complete(std::move(session)));
    if (damage.first) return fail(std::move(*damage.first));
    return outcome;
}

}  // namespace ombix::kit
