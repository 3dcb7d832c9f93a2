// ZIP extraction and testing: the selected entries are decoded by pool
// workers that each read their own entries straight from the source, the
// largest first; folders and name checks come before, links after.
#include <algorithm>
#include <unordered_map>

#include "engine/formats/zip/zip.hpp"
#include "engine/extract/output.hpp"
#include "engine/base/pool.hpp"
#include "engine/base/utf8.hpp"

namespace ombix {

using namespace zip;

namespace {

constexpr size_t kMaxLinkTarget = 65536;

struct WorkItem {
    EntryData data;
    uint32_t index = 0;  // listing index
    uint32_t pos = 0;    // position among the taken entries
};

// What both operations gather from one walk over the directory.
struct Selection {
    std::vector<WorkItem> files;
    std::vector<WorkItem> links;
    uint64_t total = 0;
    bool any_encrypted = false;
};

// Walks the directory, taking the selected entries. `take` sees every
// taken entry with its position (files and links are collected here).
Result<Selection> select_entries(const ZipReader& reader, const ExtractOptions& options,
                                 const std::function<void(const CentralEntry&, uint32_t index, uint32_t pos)>& take) {
    Selection sel;
    uint32_t index = 0, pos = 0;
    size_t cursor = 0;
    const std::vector<uint32_t>* wanted = options.selection ? &*options.selection : nullptr;
    OMBIX_TRY(reader.walk([&](const CentralEntry& e) -> Status {
        uint32_t i = index++;
        if (wanted) {
            while (cursor < wanted->size() && (*wanted)[cursor] < i) ++cursor;
            if (cursor == wanted->size() || (*wanted)[cursor] != i) return {};
        }
        sel.total = add_saturating(sel.total, e.size);
        sel.any_encrypted |= e.encrypted();
        if (e.kind == EntryKind::File) sel.files.push_back({EntryData::of(e), i, pos});
        else if (e.kind == EntryKind::Symlink) sel.links.push_back({EntryData::of(e), i, pos});
        take(e, i, pos);
        ++pos;
        return {};
    }));
    return sel;
}

bool is_large(uint64_t compressed) { return compressed >= pool::kLargeJob; }

// Entries of 4 MiB and more first, largest first; the rest in directory
// order. Ties keep directory order.
template <class T, class SizeOf>
void sort_large_first(std::vector<T>& v, SizeOf size_of) {
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
        uint64_t sa = size_of(a), sb = size_of(b);
        bool la = is_large(sa), lb = is_large(sb);
        if (la != lb) return la;
        return la && sa > sb;
    });
}

// Reads an entry to its end; returns the decoded count.
Result<uint64_t> drain_entry(ByteSource& reader, std::span<uint8_t> buf, Progress& progress, bool encrypted) {
    uint64_t total = 0;
    for (;;) {
        OMBIX_TRY(progress.check());
        auto n = reader.read(buf);
        if (!n) {
            if (n.error().kind() == IoKind::Interrupted) continue;
            return fail(EngineError::from_zip_io(n.error(), encrypted));
        }
        if (*n == 0) return total;
        total += *n;
        progress.add_done(*n);
        progress.report_throttled();
    }
}

// One worker's buffers, made on its first item.
struct WorkerState {
    std::unique_ptr<WorkerBuffer> copy;
    EntryBuffers entry;
    WorkerBuffer& buffer() {
        if (!copy) copy = std::make_unique<WorkerBuffer>();
        return *copy;
    }
};

size_t extraction_threads(const ExtractOptions& options, const std::vector<WorkItem>& files) {
    if (options.writers) return options.writers;
    size_t large = std::count_if(files.begin(), files.end(), [](const WorkItem& w) { return is_large(w.data.compressed); });
    return std::min(pool::online_processors(), std::max<size_t>(4, large));
}

// A failed copy of an encrypted entry is taken for a wrong password.
EngineError password_or(EngineError e, bool encrypted) {
    if (encrypted && (e.is(EngineError::Kind::Corrupt) || (e.is(EngineError::Kind::Io) && !e.path())))
        return EngineError::wrong_password();
    return e;
}

}  // namespace

Result<ExtractOutcome> ZipReader::extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                          Progress& progress) {
    EntryTable table;
    std::vector<EntryKind> kinds;
    std::optional<EngineError> push_error;
    OMBIX_ASSIGN(Selection sel, select_entries(*this, options, [&](const CentralEntry& e, uint32_t, uint32_t) {
        if (push_error) return;
        if (auto r = table.push(e.listed()); !r) push_error = std::move(r).error();
        else kinds.push_back(e.kind);
    }));
    if (push_error) return fail(std::move(*push_error));
    // Nothing is made, not even the destination, without the password.
    if (sel.any_encrypted && !options.password) return fail(EngineError::password_required());
    progress.set_total(sel.total);

    OMBIX_ASSIGN(std::unique_ptr<OutputSession> session, OutputSession::create(dest, options));

    // Folders and kind collisions, in directory order, before any file.
    CollisionTables tables;
    std::vector<bool> excluded(table.size(), false);
    for (uint32_t pos = 0; pos < table.size(); ++pos) {
        const Entry& en = table.entry(pos);
        std::string_view path = table.path(pos);
        switch (kinds[pos]) {
        case EntryKind::Folder:
            if (auto msg = tables.add_folder(path)) {
                session->skip_with_warning(path, *msg);
            } else {
                OMBIX_TRY(session->make_folder(OutputEntry{path, en.size, en.mode_bits(), en.time()}));
            }
            break;
        case EntryKind::File:
            if (auto msg = tables.add_file(path)) {
                session->skip_with_warning(path, *msg);
                excluded[pos] = true;
            }
            break;
        case EntryKind::Other: session->skip_with_warning(path, "special file not extracted"); break;
        case EntryKind::Symlink: break;
        }
    }

    // Jobs: one per file, except that files whose destinations may be the
    // same item (equal or alike once made safe and folded) share one job,
    // so they are written in directory order.
    std::vector<std::vector<uint32_t>> jobs;
    {
        std::unordered_map<uint64_t, size_t> job_of;
        for (uint32_t k = 0; k < sel.files.size(); ++k) {
            const WorkItem& w = sel.files[k];
            if (excluded[w.pos]) {
                progress.add_items(1);
                continue;
            }
            std::optional<std::string> rel = session->sanitize_path(table.path(w.pos));
            if (!rel) {
                jobs.push_back({k});  // skipped by the session, alone
                continue;
            }
            auto [it, fresh] = job_of.try_emplace(output::fold_hash(*rel), jobs.size());
            if (fresh) jobs.emplace_back();
            jobs[it->second].push_back(k);
        }
    }
    auto job_size = [&](const std::vector<uint32_t>& job) {
        uint64_t m = 0;
        for (uint32_t k : job) m = std::max(m, sel.files[k].data.compressed);
        return m;
    };
    sort_large_first(jobs, job_size);

    const size_t threads = pool::worker_count(extraction_threads(options, sel.files), jobs.size());
    std::vector<WorkerState> workers(threads);
    auto body = [&](size_t job, size_t worker) -> Status {
        WorkerState& ws = workers[worker];
        for (uint32_t k : jobs[job]) {
            OMBIX_TRY(progress.check());
            const WorkItem& w = sel.files[k];
            const Entry& en = table.entry(w.pos);
            std::string_view path = table.path(w.pos);
            OutputEntry out{path, w.data.size, en.mode_bits(), en.time()};
            OMBIX_ASSIGN(ByteSourcePtr reader, open_entry(*source_, w.data, options.password, ws.entry));
            if (auto r = session->write_entry(*reader, out, progress, ws.buffer()); !r)
                return fail(password_or(std::move(r).error(), w.data.encrypted()));
            progress.add_items(1);
            progress.report_throttled(path);
        }
        return {};
    };
    OMBIX_TRY(pool::run(threads, jobs.size(), progress, body));

    // Symbolic links after every file, in directory order.
    EntryBuffers link_buffers;
    std::vector<uint8_t> chunk(64 * 1024);
    for (const WorkItem& w : sel.links) {
        OMBIX_TRY(progress.check());
        std::string_view path = table.path(w.pos);
        const bool enc = w.data.encrypted();
        OMBIX_ASSIGN(ByteSourcePtr reader, open_entry(*source_, w.data, options.password, link_buffers));
        std::string target;
        for (;;) {
            auto n = reader->read(chunk);
            if (!n) {
                if (n.error().kind() == IoKind::Interrupted) continue;
                return fail(EngineError::from_zip_io(n.error(), enc));
            }
            if (*n == 0) break;
            size_t keep = std::min(*n, kMaxLinkTarget - std::min(kMaxLinkTarget, target.size()));
            target.append(reinterpret_cast<const char*>(chunk.data()), keep);
        }
        if (!utf8::valid(target)) {
            session->skip_with_warning(path, "link target is not UTF-8");
            continue;
        }
        OMBIX_TRY(session->make_symlink(path, target));
        progress.add_items(1);
    }

    progress.report();
    return OutputSession::complete(std::move(session));
}

Status ZipReader::test(const ExtractOptions& options, Progress& progress) {
    std::vector<std::pair<uint32_t, std::string>> names;
    OMBIX_ASSIGN(Selection sel, select_entries(*this, options, [&](const CentralEntry& e, uint32_t index, uint32_t) {
        if (e.kind == EntryKind::File || e.kind == EntryKind::Symlink) names.emplace_back(index, std::string(e.name));
    }));
    if (sel.any_encrypted && !options.password) return fail(EngineError::password_required());
    progress.set_total(sel.total);

    std::vector<WorkItem> items = std::move(sel.files);
    sort_large_first(items, [](const WorkItem& w) { return w.data.compressed; });
    items.insert(items.end(), sel.links.begin(), sel.links.end());

    auto name_of = [&](uint32_t index) -> std::string_view {
        auto it = std::lower_bound(names.begin(), names.end(), index,
                                   [](const auto& p, uint32_t i) { return p.first < i; });
        return it != names.end() && it->first == index ? std::string_view(it->second) : std::string_view();
    };

    const size_t t = options.writers ? options.writers : pool::online_processors();
    const size_t threads = pool::worker_count(t, items.size());
    std::vector<WorkerState> workers(threads);
    auto body = [&](size_t job, size_t worker) -> Status {
        WorkerState& ws = workers[worker];
        const WorkItem& w = items[job];
        auto checked = [&]() -> Status {
            OMBIX_ASSIGN(ByteSourcePtr reader, open_entry(*source_, w.data, options.password, ws.entry));
            OMBIX_ASSIGN(uint64_t n, drain_entry(*reader, ws.buffer().span(), progress, w.data.encrypted()));
            if (n != w.data.size) return fail(EngineError::corrupt("entry size does not match the directory"));
            return {};
        };
        if (auto r = checked(); !r) return fail(EngineError::with_name(std::move(r).error(), name_of(w.index)));
        progress.add_items(1);
        progress.report_throttled();
        return {};
    };
    OMBIX_TRY(pool::run(threads, items.size(), progress, body));
    progress.report();
    return {};
}

}  // namespace ombix
