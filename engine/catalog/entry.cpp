#include "engine/catalog/entry.hpp"

#include "engine/catalog/names.hpp"

namespace ombix {

namespace {

EngineError too_many_entries() {
    return EngineError::unsupported("the archive has more than " + std::to_string(entry::kMaxEntries) +
                                    " entries, more than Ombix can list");
}

EngineError names_too_large() {
    return EngineError::unsupported("the entry names take more than " + std::to_string(entry::kMaxNameBytes >> 20) +
                                    " MiB, more than Ombix can list");
}

// Components of s that are neither empty nor ".".
uint64_t count_components(std::string_view s) {
    uint64_t n = 0;
    names::each_component(s, [&](std::string_view c) {
        if (!c.empty() && c != ".") ++n;
        return true;
    });
    return n;
}

}  // namespace

EntryTime Entry::time() const {
    uint8_t f = flags();
    if (f & entry_flags::kTimeUtc) return EntryTime::utc(seconds, nanos());
    if (f & entry_flags::kTimeLocal) return EntryTime::local(seconds, nanos());
    return EntryTime::none();
}

namespace entry {

void append_path(std::string& buf, std::string_view path) {
    bool first = true;
    names::each_component(path, [&](std::string_view c) {
        if (!c.empty() && c != ".") {
            if (!first) buf.push_back('/');
            buf.append(c);
            first = false;
        }
        return true;
    });
}

std::string_view trim_slashes(std::string_view path) {
    size_t b = path.find_first_not_of('/');
    if (b == std::string_view::npos) return {};
    size_t e = path.find_last_not_of('/');
    return path.substr(b, e - b + 1);
}

}  // namespace entry

Result<uint32_t> EntryTable::push(const NewEntry& e) {
    if (entries_.size() >= entry::kMaxEntries) return fail(too_many_entries());
    size_t start = names_.size();
    entry::append_path(names_, e.path);
    size_t len = names_.size() - start;
    if (len > entry::kMaxName) {
        len = entry::kMaxName;
        while (len > 0 && (static_cast<uint8_t>(names_[start + len]) & 0xC0) == 0x80) --len;
        names_.resize(start + len);
    }
    if (names_.size() > name_budget_) {
        names_.resize(start);
        return fail(names_too_large());
    }
    uint8_t flags = e.flags;
    if (e.packed) flags |= entry_flags::kPackedKnown;
    if (e.mode) flags |= entry_flags::kModeKnown;
    if (e.time.kind == EntryTime::Kind::Utc) flags |= entry_flags::kTimeUtc;
    if (e.time.kind == EntryTime::Kind::Local) flags |= entry_flags::kTimeLocal;
    bool timed = !e.time.is_none();
    uint32_t nanos = timed ? std::min<uint32_t>(e.time.nanos, 999'999'999) : 0;
    entries_.push_back(Entry{
        .size = e.size,
        .packed = e.packed.value_or(0),
        .seconds = timed ? e.time.seconds : 0,
        .offset = e.offset,
        .name_offset = static_cast<uint32_t>(start),
        .name_len_flags = static_cast<uint32_t>(len) | (static_cast<uint32_t>(flags) << 24),
        .mode = e.mode.value_or(0),
        .nanos_kind = nanos | (static_cast<uint32_t>(e.kind) << 30),
    });
    return static_cast<uint32_t>(entries_.size() - 1);
}

uint64_t ListGuard::novelty(std::string_view folder) {
    uint64_t best = UINT64_MAX;
    for (const std::string& r : recent_) {
        size_t n = std::min(folder.size(), r.size());
        size_t i = 0;
        while (i < n && folder[i] == r[i]) ++i;
        auto boundary = [&](size_t p) {
            return (p == folder.size() || folder[p] == '/') && (p == r.size() || r[p] == '/');
        };
        size_t p = i;
        if (!boundary(p)) {
            size_t slash = i == 0 ? std::string_view::npos : folder.rfind('/', i - 1);
            p = slash == std::string_view::npos ? 0 : slash;
        }
        uint64_t c = count_components(folder.substr(p));
        if (c == 0) return 0;
        best = std::min(best, c);
    }
    recent_[ring_pos_] = std::string(folder);
    ring_pos_ = (ring_pos_ + 1) % recent_.size();
    return best;
}

void ListGuard::add_entry(const NewEntry& e) {
    if (error_) return;
    std::string_view folder = e.path;
    if (e.kind != EntryKind::Folder) {
        size_t slash = folder.rfind('/');
        folder = slash == std::string_view::npos ? std::string_view{} : folder.substr(0, slash);
    }
    uint64_t nov = novelty(entry::trim_slashes(folder));

    std::optional<EngineError> refusal;
    uint64_t bytes = name_bytes_ + std::min<uint64_t>(e.path.size(), entry::kMaxName);
    if (accepted_ >= entry::kMaxEntries) {
        refusal = too_many_entries();
    } else if (bytes > name_budget_) {
        refusal = names_too_large();
    } else if (folder_budget_used_ + nov > 8 * (accepted_ + 1) + 262144) {
        refusal = EngineError::unsupported("the entry paths nest more folders than Ombix can list");
    }
    if (refusal) {
        error_ = std::move(refusal);
        progress_.set_stop();
        return;
    }
    ++accepted_;
    name_bytes_ = bytes;
    folder_budget_used_ += nov;
    inner_.add_entry(e);
}

Status ListGuard::run(const ListFn& list, EntrySink& sink, Progress& progress) {
    ListGuard guard(sink, progress);
    Status r = list(guard, progress);
    if (guard.error_) return fail(std::move(*guard.error_));
    return r;
}

}  // namespace ombix
