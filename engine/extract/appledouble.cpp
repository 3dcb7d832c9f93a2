// AppleDouble companions: the parser, putting their metadata onto items,
// and the session's collecting, holding and settling of companion data.
#include "engine/extract/appledouble.hpp"

#include "engine/base/bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/io/fsx.hpp"
#include "engine/extract/output.hpp"
#include "engine/base/utf8.hpp"

namespace ombix {

namespace {


// Rounds up to the next multiple of 4: 82 becomes 84, while 84 stays. The 64-bit type keeps a
// 32-bit file offset plus a small constant from wrapping.
constexpr uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// Names kept out of the generic attribute list. The fork and the Finder info have their own fields
// in AppleDoubleInfo and are set from there; the other two are dropped altogether.
bool reserved_attr(std::string_view name) {
    return name == "com.apple.ResourceFork" || name == "com.apple.FinderInfo" || name == "com.apple.provenance" ||
           name == "com.apple.quarantine";
}

// Reads the attribute block that follows the Finder info.
void parse_attrs(std::span<const uint8_t> b, uint64_t a, AppleDoubleInfo& info) {
    const uint64_t size = b.size();
    // The block's header takes 36 bytes, with the attribute count in its last two. A missing tag
    // or a cut header leaves the info as it was, so Finder info found earlier still counts.
    if (a + 36 > size || as_text(b.subspan(a, 4)) != "ATTR") return;
    uint32_t count = be16(b, a + 34);
    uint64_t e = a + 36;
    for (uint32_t k = 0; k < count; ++k) {
        // An entry has 11 fixed bytes: value offset at 0, value length at 4 and name length at 10.
        // The name length must be readable before it can be used.
        if (e + 8 > size || e + 10 >= size) break;
        uint64_t voff = be32(b, e), vlen = be32(b, e + 4);
        uint64_t n = b[e + 10];
        if (e + 11 + n > size) break;
        std::span<const uint8_t> name = b.subspan(e + 11, n);
        // Moves on before the entry is judged, so that a rejected one cannot stall the loop. With
        // e = 36 and n = 6 the name ends at 53 and the next entry starts at 56. A name running
        // past the end stops the loop instead, because the next position depends on its length.
        e = align4(e + 11 + n);
        // The value offset counts from the start of the whole file, not from the attribute block,
        // so it is checked against the full size.
        if (n == 0 || name[0] == 0 || !utf8::valid(as_text(name)) || voff + vlen > size) continue;
        std::span<const uint8_t> bare = name.first(n - 1);
        if (reserved_attr(as_text(bare))) continue;
        info.xattrs.emplace_back(bare, b.subspan(voff, vlen));
    }
}

}  // namespace

// Gives nothing only when the header is not AppleDouble. A valid header with no usable entries
// gives an empty info, and finish_diverted treats the two differently: the first is written as an
// ordinary file, the second is dropped. The result's spans point into b, which must outlive it.
std::optional<AppleDoubleInfo> AppleDoubleInfo::parse(std::span<const uint8_t> b) {
    const uint64_t size = b.size();
    if (size < 4 || be32(b, 0) != 0x00051607) return std::nullopt;
    if (size < 8 || (be32(b, 4) != 0x00010000 && be32(b, 4) != 0x00020000)) return std::nullopt;
    if (size < 26) return std::nullopt;
    AppleDoubleInfo info;
    // The count is cut to the 12-byte descriptors that fit after the 26-byte header, so the reads
    // below stay in range. A 50-byte file has room for (50 - 26) / 12 = 2, whatever its count
    // claims.
    const uint64_t entries = std::min<uint64_t>(be16(b, 24), (size - 26) / 12);
    for (uint64_t j = 0; j < entries; ++j) {
        const uint64_t at = 26 + 12 * j;
        const uint32_t id = be32(b, at);
        const uint64_t off = be32(b, at + 4), len = be32(b, at + 8);
        // 64-bit sums: 32-bit offsets and lengths cannot wrap past the end.
        if (off + len > size) continue;
        // An empty fork stays unset and so does not count as content. If the id occurs twice, the
        // later usable entry wins.
        if (id == 2 && len > 0) {
            info.resource_fork = b.subspan(off, len);
        } else if (id == 9 && len >= 32) {
            std::span<const uint8_t> fi = b.subspan(off, 32);
            // All-zero Finder info is treated as absent; a companion with nothing else then fails
            // carries_something and leaves no trace.
            if (std::any_of(fi.begin(), fi.end(), [](uint8_t v) { return v != 0; })) info.finder_info = fi;
            // Attributes follow the 32 Finder bytes at the next 4-byte boundary of the file. With
            // off = 50 that is align4(82) = 84, so the entry must be longer than 34 bytes to hold
            // any.
            const uint64_t a = align4(off + 32);
            if (a - off < len && a + 4 <= size) parse_attrs(b, a, info);
        }
    }
    return info;
}


namespace output {

AttrReport apply_attributes(int fd, const char* path, const AppleDoubleInfo& info, bool with_fork) {
    AttrReport rep;
    // Sets one attribute and records the outcome. A refused or failed name does not stop the
    // others, and a refused one is not counted as a failure.
    auto set = [&](std::string_view name, std::span<const uint8_t> value) {
        if (!fsx::attr_name(name)) {
            rep.refused.emplace_back(name);
            return;
        }
        int e = fd >= 0 ? fsx::set_attr_fd(fd, name, value) : fsx::set_attr_path(path, name, value);
        if (e != 0 && e != EPERM) ++rep.failures;
    };
    for (const auto& [name, value] : info.xattrs) set(as_text(name), value);
    if (info.finder_info) set(appledouble::kFinderInfoName, *info.finder_info);
    if (with_fork && info.resource_fork) set(appledouble::kResourceForkName, *info.resource_fork);
    return rep;
}

AttrReport apply_through_fd(int fd, const AppleDoubleInfo& info) {
    struct stat st{};
    // Without owner write permission the attribute calls could fail, so the mode is widened around
    // them. If fstat fails the old mode is unknown, and the attributes are tried without touching
    // it.
    if (::fstat(fd, &st) != 0 || (st.st_mode & 0200)) return apply_attributes(fd, nullptr, info, true);
    // Keeps the set-id and sticky bits as well, so the second fchmod restores the exact mode: 0444
    // becomes 0644 for the calls, then 0444 again.
    const mode_t perm = st.st_mode & 07777;
    (void)::fchmod(fd, perm | 0200);
    AttrReport rep = apply_attributes(fd, nullptr, info, true);
    (void)::fchmod(fd, perm);
    return rep;
}

AttrReport restore_metadata_at(const char* path, const AppleDoubleInfo& info) {
    struct stat st{};
    if (::lstat(path, &st) != 0) return apply_attributes(-1, path, info, false);
    const bool fork = info.resource_fork && S_ISREG(st.st_mode);
    AttrReport rep;
    // Links must stay on this side: chmod follows a link and would change the mode of its target.
    if (S_ISLNK(st.st_mode) || (st.st_mode & 0200)) {
        rep = apply_attributes(-1, path, info, fork);
    } else {
        const mode_t perm = st.st_mode & 07777;
        (void)::chmod(path, perm | 0200);
        rep = apply_attributes(-1, path, info, fork);
        (void)::chmod(path, perm);
    }
    // Writing the fork can change the file's times, so those read by lstat before the change are
    // put back. If the file cannot be opened for reading, the new times stay.
    if (fork) {
        int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            (void)fsx::set_times_fd(fd, st.st_atim, st.st_mtim);
            ::close(fd);
        }
    }
    return rep;
}

AttrReport restore_metadata_at(int dir, const char* name, const AppleDoubleInfo& info) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a FIFO
    // with no writer. A failed open returns an empty report, which gives no warning.
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st{};
    AttrReport rep;
    if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        const bool fork = info.resource_fork && S_ISREG(st.st_mode);
        if (st.st_mode & 0200) {
            rep = apply_attributes(fd, nullptr, info, fork);
        } else {
            const mode_t perm = st.st_mode & 07777;
            (void)::fchmod(fd, perm | 0200);
            rep = apply_attributes(fd, nullptr, info, fork);
            (void)::fchmod(fd, perm);
        }
        if (fork) (void)fsx::set_times_fd(fd, st.st_atim, st.st_mtim);
    }
    ::close(fd);
    return rep;
}

}  // namespace output

// ---- the session's side --------------------------------------------------

void OutputSession::warn_attr_report(const fs::path& item, const output::AttrReport& rep) {
    const std::string where = shown(item);
    if (rep.failures != 0)
        warn(where + ": " + std::to_string(rep.failures) + " extended attribute(s) could not be restored");
    for (const std::string& name : rep.refused)
        warn(where + ": extended attribute " + name + " not restored: reserved name");
}

Result<std::optional<OutputFile>> OutputSession::open_or_divert(const OutputEntry& entry, WorkerBuffer& buffer,
                                                                bool settle_first) {
    std::string target;
    // The test uses the declared size. An entry that declares less but delivers more is still
    // diverted, and finish_diverted then reports it through over_limit.
    if (merge_appledouble_ && entry.size <= appledouble::kMaxCompanion &&
        appledouble::companion_path(entry.path, target)) {
        OutputFile f(*this, buffer);
        f.time_ = entry.time;
        f.appledouble_ = PendingAppleDouble{std::string(entry.path), {}, sanitize_path(target), entry.mode, false};
        return std::optional<OutputFile>(std::move(f));
    }
    return create_file(entry, buffer, settle_first);
}

Status OutputSession::finish_diverted(OutputFile& f) {
    f.done_ = true;
    PendingAppleDouble pa = std::move(*f.appledouble_);
    // The companion's own name stays a file of the archive, made or not.
    note_unmade(pa.entry_path);
    f.appledouble_.reset();
    // The last bytes may still sit in the worker's buffer; without this step the collected data
    // would lack its tail and could fail to parse.
    if (!pa.over_limit) pa.data.insert(pa.data.end(), f.buffer_, f.buffer_ + f.buffered_);
    f.buffered_ = 0;
    if (pa.over_limit) {
        skip_with_warning(pa.entry_path, "AppleDouble data over 16 MiB not extracted");
        return {};
    }
    if (!pa.companion_path) return {};
    std::optional<AppleDoubleInfo> info = AppleDoubleInfo::parse(pa.data);
    if (!info) return write_plain_file(pa.entry_path, pa.mode, f.time_, pa.data, *f.worker_);
    if (!info->carries_something()) return {};

    // One lock spans the lookup of the written item and the insertion below, so pick_up_held
    // cannot search the map between the two.
    std::unique_lock g(pending_lock_);
    // Data with a fork skips this shortcut and is held, even when its item is already written. The
    // lock is released before the attribute calls, so other threads need not wait for them.
    if (!info->resource_fork) {
        if (std::optional<Located> item = written_item(*pa.companion_path)) {
            g.unlock();
            warn_attr_report(item->path, output::restore_metadata_at(item->folder->fd(), item->name.c_str(), *info));
            return {};
        }
    }
    const uint64_t len = pa.data.size();
    auto old = pending_.find(*pa.companion_path);
    // A second companion for the same item replaces the first, so the old bytes are taken off
    // before the limit is tested. With 60 MiB held, replacing 10 by 12 gives 62 and fits.
    const uint64_t freed = old != pending_.end() ? old->second.data.size() : 0;
    if (pending_bytes_ - freed + len > appledouble::kMaxHeld) {
        g.unlock();
        return write_plain_file(pa.entry_path, pa.mode, f.time_, pa.data, *f.worker_);
    }
    pending_bytes_ = pending_bytes_ - freed + len;
    // The length was read earlier because the data moves away here. A replacement leaves
    // pending_count_ alone, since the number of keys does not change.
    HeldAppleDouble held{std::move(pa.data), std::move(pa.entry_path), pa.mode, f.time_};
    if (old != pending_.end()) {
        old->second = std::move(held);
    } else {
        pending_.emplace(*pa.companion_path, std::move(held));
        pending_count_.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
}

// Removes the data from the map before using it, so settle_held cannot apply it again. The key
// must equal the sanitized companion path byte for byte. Parsing happens again here because a
// parsed info only refers to its bytes and is not stored.
void OutputSession::pick_up_held(OutputFile& f) {
    const std::string& key = f.rel_;
    std::optional<HeldAppleDouble> held;
    {
        std::lock_guard g(pending_lock_);
        auto it = pending_.find(key);
        if (it == pending_.end()) return;
        held = std::move(it->second);
        pending_.erase(it);
        pending_bytes_ -= held->data.size();
        pending_count_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (auto info = AppleDoubleInfo::parse(held->data))
        warn_attr_report(f.path_, output::apply_through_fd(f.fd_, *info));
}

Status OutputSession::write_plain_file(std::string_view archive_path, std::optional<uint32_t> mode, EntryTime time,
                                       std::span<const uint8_t> data, WorkerBuffer& buffer) {
    OutputEntry e{archive_path, data.size(), mode, time};
    // Calls create_file directly: open_or_divert would recognize the companion name and collect
    // the data once more. Getting no file counts as success.
    OMBIX_ASSIGN(auto file, create_file(e, buffer));
    if (!file) return {};
    if (auto w = file->write_all(data); !w) return fail(EngineError::io(w.error(), file->path().string()));
    return finish(std::move(*file));
}

Status OutputSession::settle_held() {
    std::map<std::string, HeldAppleDouble> held;
    {
        std::lock_guard g(pending_lock_);
        held.swap(pending_);
        pending_bytes_ = 0;
        pending_count_.store(0, std::memory_order_relaxed);
    }
    if (held.empty()) return {};
    // The map orders keys by plain bytes, which puts "a-b" before "a/x" because '-' is below '/'.
    // The list is sorted again so that a folder's contents stay together.
    std::vector<std::pair<std::string, HeldAppleDouble>> list;
    for (auto& kv : held) list.emplace_back(kv.first, std::move(kv.second));
    // Component by component: '/' sorts before every other byte.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                            [](char x, char y) {
                                                // Adding 1 to the other bytes leaves 0 to '/' alone,
                                                // and the unsigned cast keeps bytes from 0x80 up
                                                // above ASCII.
                                                auto k = [](char c) { return c == '/' ? 0 : uint8_t(c) + 1; };
                                                return k(x) < k(y);
                                            });
    });
    std::unique_ptr<WorkerBuffer> buffer;
    for (auto& [target, h] : list) {
        if (std::optional<Located> item = written_item(target)) {
            if (auto info = AppleDoubleInfo::parse(h.data))
                warn_attr_report(item->path,
                                 output::restore_metadata_at(item->folder->fd(), item->name.c_str(), *info));
            continue;
        }
        // Something there that this extraction did not write keeps its own
        // metadata; where nothing is, the companion lands as a file.
        if (std::optional<Located> at = locate(target)) {
            struct stat st{};
            // Only ENOENT shows that the place is free. Any other error leaves it unknown, and the
            // companion is then skipped like one whose item exists.
            if (::fstatat(at->folder->fd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
                continue;
        }
        if (!buffer) buffer = std::make_unique<WorkerBuffer>();
        OMBIX_TRY(write_plain_file(h.entry_path, h.mode, h.time, h.data, *buffer));
    }
    return {};
}

}  // namespace ombix
