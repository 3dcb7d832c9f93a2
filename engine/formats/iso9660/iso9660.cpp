// The folder walk of the primary and Joliet trees, and the merge that gives
// Joliet entries what Rock Ridge says about the same files.
#include "engine/formats/iso9660/iso9660.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::iso9660 {

namespace {

constexpr uint32_t kSector = cdimage::kSectorSize;
constexpr uint8_t kFlagFolder = 0x02;
constexpr uint8_t kFlagAssociated = 0x04;
constexpr uint8_t kFlagMultiExtent = 0x80;
constexpr size_t kMaxPath = 65536;

EngineError bad_record() { return EngineError::corrupt("bad folder record"); }

// The POSIX type bits: devices, FIFOs and sockets are listed as other
// items, never as files to write.
EntryKind kind_of_mode(std::optional<uint32_t> mode) {
    if (!mode) return EntryKind::File;
    // A mode of 0020666 masks to 0020000 and gives Other. A link's 0120000 would fall to the
    // default, but folder() recognises links by their target and does not ask here.
    switch (*mode & 0170000) {
    case 0020000: case 0060000: case 0010000: case 0140000: return EntryKind::Other;
    default: return EntryKind::File;
    }
}

struct Subfolder {
    uint64_t length;  // 0: read from the folder's own "." record
    uint32_t location;
    std::string path;
    // An index, because the output vector moves its elements as it grows.
    size_t entry;  // its own entry in the output
};

// One Walk serves a whole tree. The recursive folder() calls share the visited set, the budgets
// and the output, so the limits hold for the tree and not for each folder.
struct Walk {
    const ImageSource& source;
    Progress& progress;
    bool joliet = false;
    bool susp = false;
    uint8_t skip = 0;
    // Set by the first Rock Ridge name; build_catalogue then keeps the primary tree and ignores
    // Joliet.
    bool names_seen = false;
    std::vector<uint8_t> scratch;
    std::unordered_set<uint32_t> visited;
    uint64_t folder_budget;
    uint64_t path_budget = kPathBudget;
    std::vector<ImageEntry>& out;
    // Folders that held nothing but relocated records (the relocation
    // folder of deep trees) are left out of the listing.
    bool only_relocated = false;
    // Indexes into out, erased only after the walk: erasing earlier would shift the indexes still
    // held by Subfolder.
    std::vector<size_t> hidden;

    // The folder budget is 4096 bytes per sector plus 1 MiB, so a 1000-sector image allows
    // 5,144,576 bytes. That stops folders that overlap on the disc from being read over and over.
    Walk(const ImageSource& s, Progress& p, std::vector<ImageEntry>& o)
        : source(s), progress(p),
          folder_budget(add_saturating(mul_saturating(s.sector_count(), 4096), 1u << 20)),
          out(o) {}

    Result<std::vector<uint8_t>> read(uint32_t sector, uint64_t offset, uint64_t length) {
        std::vector<uint8_t> buf(length);
        OMBIX_TRY(source.read(sector, offset, buf, scratch));
        return buf;
    }

    Result<RockRidgeInfo> rock_ridge(std::span<const uint8_t> area) {
        if (!susp) return RockRidgeInfo{};
        // The skip is clamped, so an area shorter than it becomes empty. The callback lets the
        // parser fetch data that lies elsewhere in the image.
        area = area.subspan(std::min<size_t>(skip, area.size()));
        return parse_rock_ridge(area, [this](uint32_t sector, uint32_t offset, uint32_t length) {
            return read(sector, offset, length);
        });
    }

    std::string record_name(std::span<const uint8_t> raw) {
        std::string name;
        if (joliet) utf8::append_utf16(name, raw, true);
        else utf8::append_lossy(name, as_text(raw));
        return strip_version(name);
    }

    Status folder(uint32_t location, uint64_t length, const std::string& parent, uint32_t depth);
};

// Lists all records of one folder first and descends afterwards, so a folder's entry comes before
// those of its contents. merge_primary relies on that order.
Status Walk::folder(uint32_t location, uint64_t length, const std::string& parent, uint32_t depth) {
    if (depth > kMaxDepth) return fail(EngineError::corrupt("folders nested too deep"));
    // A folder location may be entered once per tree, whether it is reached by an ordinary record
    // or a child link.
    if (!visited.insert(location).second) return fail(EngineError::corrupt("folder loop in the image"));
    if (length > kMaxFolder) return fail(EngineError::corrupt("folder record too large"));
    OMBIX_TRY(progress.check());
    if (length > folder_budget)
        return fail(EngineError::corrupt("folders overlap: more folder data than the image holds"));
    folder_budget -= length;
    // Each byte of folder data allows 8 more bytes of path, so a 2048-byte folder adds 16384.
    // Paths repeat their parents' names and could otherwise grow far beyond the data read.
    path_budget = add_saturating(path_budget, 8 * length);
    OMBIX_ASSIGN(std::vector<uint8_t> data, read(location, 0, length));

    std::vector<Subfolder> subfolders;
    std::optional<ImageEntry> pending;
    size_t relocated = 0, kept = 0;
    auto flush_pending = [&] {
        if (pending) out.push_back(std::move(*pending));
        // A moved-from optional still holds a value, so without the reset the next test of pending
        // would succeed.
        pending.reset();
    };
    for (uint64_t pos = 0; pos < length;) {
        const uint8_t rec_len = data[pos];
        if (rec_len == 0) {
            // Records do not cross sectors, and a zero length means the rest of this one is
            // padding. Position 2000 goes to 2048, and position 2048 to 4096.
            pos = (pos / kSector + 1) * kSector;
            continue;
        }
        // 33 fixed bytes and a name of at least one. This makes the fixed offsets below readable
        // and guarantees that the loop advances.
        if (rec_len < 34 || pos + rec_len > length) return fail(bad_record());
        std::span<const uint8_t> rec(data.data() + pos, rec_len);
        pos += rec_len;
        const uint8_t flags = rec[25];
        if (flags & kFlagAssociated) continue;
        uint32_t loc;
        // Byte 1 counts the sectors of extended attributes that precede the data: an extent at 100
        // with 2 of them has its data at 102.
        if (__builtin_add_overflow(le32(rec, 2), uint32_t{rec[1]}, &loc)) return fail(bad_record());
        const uint32_t data_len = le32(rec, 10);
        const uint8_t name_len = rec[32];
        if (33u + name_len > rec_len) return fail(bad_record());
        std::span<const uint8_t> raw_name = rec.subspan(33, name_len);
        // One-byte names 0 and 1 are the folder itself and its parent. Descending into them would
        // fail as a loop.
        if (name_len == 1 && raw_name[0] <= 1) continue;

        RockRidgeInfo rr;
        if (!joliet) {
            // The system use area starts at an even offset: names of 4 and 5 bytes both put it at
            // 38. It can lie past the record's end, in which case an empty area is parsed.
            const size_t su = 33 + name_len + (name_len % 2 == 0);
            OMBIX_ASSIGN(rr, rock_ridge(su < rec.size() ? rec.subspan(su) : std::span<const uint8_t>()));
            // A relocated folder is listed where its child link stands, so its record here is only
            // counted.
            if (rr.relocated) {
                ++relocated;
                continue;
            }
        }
        // Counted before the name is judged, so a record with an unusable name still keeps its
        // folder from being hidden.
        ++kept;
        std::string name;
        if (rr.name) {
            name = std::move(*rr.name);
            names_seen = true;
        } else {
            name = record_name(raw_name);
        }
        // A slash inside a name would add a path level. The names dropped below would make the
        // path mean another folder.
        for (char& c : name)
            if (c == '/') c = '_';
        if (name.empty() || name == "." || name == "..") continue;

        std::string path;
        if (parent.empty()) {
            path = std::move(name);
        } else {
            if (name.size() + parent.size() + 1 > kMaxPath) return fail(EngineError::corrupt("path too long in the image"));
            path.reserve(parent.size() + 1 + name.size());
            path.append(parent).append("/").append(name);
        }
        const uint64_t charge = path.size() + (rr.link_target ? rr.link_target->size() : 0);
        if (charge > path_budget) return fail(EngineError::corrupt("the paths in the image are too long in total"));
        path_budget -= charge;

        std::optional<int64_t> secs = rr.time ? rr.time : record_time(rec.data() + 18);
        const EntryTime time = secs ? EntryTime::utc(*secs) : EntryTime::none();
        // A child link stands for a folder moved elsewhere, so it counts as one even without the
        // folder flag.
        const bool is_folder = (flags & kFlagFolder) || rr.child_link;
        const bool is_link = rr.link_target.has_value() && !is_folder;
        // The length is rounded up to sectors in 64 bits: 2049 bytes at sector 100 need 2 sectors,
        // so the image must have at least 102. Links, folders and empty files are exempt, as no
        // file data is read at their location.
        if (!is_link && !is_folder && data_len != 0 &&
            uint64_t{loc} + (uint64_t{data_len} + kSector - 1) / kSector > source.sector_count())
            return fail(EngineError::corrupt(path + ": data reaches past the end of the image"));

        if (pending) {
            // A large file comes as consecutive records of one path, all but the last flagged
            // multi-extent. Each adds its extent and length to pending; a record with another path
            // ends the file early.
            if (!is_folder && pending->path == path) {
                pending->extents.push_back({data_len, loc, 0, false});
                pending->size += data_len;
                if (!(flags & kFlagMultiExtent)) flush_pending();
                continue;
            }
            flush_pending();
        }
        if (!is_folder) {
            ImageEntry e;
            e.path = std::move(path);
            e.extents.push_back({data_len, loc, 0, false});
            e.mode = rr.mode;
            e.time = time;
            e.key = loc;
            if (is_link) {
                e.kind = EntryKind::Symlink;
                e.link_target = std::move(rr.link_target);
            } else {
                e.kind = kind_of_mode(rr.mode);
                e.size = e.kind == EntryKind::File ? data_len : 0;
                if (e.kind == EntryKind::Other) e.extents.clear();
                // Block sizes other than 32, 64 and 128 KiB are not zisofs;
                // such a file is given as stored.
                if (rr.zisofs && e.kind == EntryKind::File && rr.zisofs->second >= 15 && rr.zisofs->second <= 17) {
                    // The size becomes the unpacked one while the extents keep the stored length,
                    // which merge_primary needs for matching.
                    e.size = rr.zisofs->first;
                    e.zisofs_block = rr.zisofs->second;
                }
            }
            if ((flags & kFlagMultiExtent) && e.kind == EntryKind::File) pending = std::move(e);
            else out.push_back(std::move(e));
            continue;
        }
        const uint32_t folder_loc = rr.child_link ? *rr.child_link : loc;
        ImageEntry e;
        e.path = path;
        e.mode = rr.mode;
        e.time = time;
        e.key = folder_loc;
        e.kind = EntryKind::Folder;
        out.push_back(std::move(e));
        // A child link gives a location but no length, so 0 is stored and the length is looked up
        // before descending.
        subfolders.push_back({rr.child_link ? 0 : uint64_t{data_len}, folder_loc, std::move(path), out.size() - 1});
    }
    flush_pending();
    // Frees the records before the recursion, so deep trees do not hold one buffer per level.
    data = {};
    const bool mine = relocated > 0 && kept == 0;

    for (const Subfolder& sub : subfolders) {
        uint64_t len = sub.length;
        // An ordinary folder recorded with length 0 takes this path too. The length is at byte 10
        // of the first record, as in any other.
        if (len == 0) {
            OMBIX_ASSIGN(std::vector<uint8_t> head, read(sub.location, 0, kSector));
            len = le32(head.data() + 10);
        }
        OMBIX_TRY(folder(sub.location, len, sub.path, depth + 1));
        if (only_relocated) hidden.push_back(sub.entry);
    }
    // Set last, because each child call overwrites it. It acts as a second return value that the
    // caller reads straight after the call.
    only_relocated = mine;
    return {};
}

struct Root {
    uint32_t location;
    uint32_t length;
};

// The root's folder record is embedded at byte 156, so 157, 158 and 166 are the bytes 1, 2 and 10
// that folder() reads from a record.
Result<Root> root_of(Descriptor d) {
    if (d.size() < 156 + 34) return fail(bad_record());
    uint32_t loc;
    if (__builtin_add_overflow(le32(d, 158), uint32_t{d[157]}, &loc)) return fail(bad_record());
    return Root{loc, le32(d, 166)};
}

std::string_view parent_of(std::string_view path) {
    size_t cut = path.rfind('/');
    return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}
std::string_view leaf_of(std::string_view path) {
    size_t cut = path.rfind('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Folds ASCII letters only, so README.TXT matches Readme.txt while other characters must agree
// byte for byte.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Gives each Joliet entry the mode, time and link of the primary entry for
// the same file. Files are matched by location, data length and kind; where
// several primary entries share those (empty files all point at one
// location), the one in the matching folder and then the one of the same
// name is taken, and none when that still leaves a choice.
void merge_primary(std::vector<ImageEntry>& joliet, const std::vector<ImageEntry>& primary) {
    using Key = std::tuple<uint32_t, uint64_t, bool>;
    // Uses the first extent's length, not the size, which differs for zisofs files and is 0 for
    // links. Links share a key with files because a Joliet record shows a link as a plain file.
    auto key_of = [](const ImageEntry& e) {
        const uint64_t len = e.extents.empty() ? 0 : e.extents.front().length;
        return Key{e.key, e.kind == EntryKind::Folder ? 0 : len, e.kind == EntryKind::Folder};
    };
    std::map<Key, std::vector<size_t>> index;
    for (size_t i = 0; i < primary.size(); ++i) index[key_of(primary[i])].push_back(i);
    // Joliet folder path -> its primary folder's path.
    std::unordered_map<std::string_view, std::string_view> folder_match;

    for (ImageEntry& j : joliet) {
        auto it = index.find(key_of(j));
        if (it == index.end()) continue;
        // A copy, since the filters below erase from it and later entries need the full list.
        std::vector<size_t> cands = it->second;
        if (cands.size() > 1) {
            std::string_view jp = parent_of(j.path);
            // An empty view means the root, which matches the root; no value means the Joliet
            // folder has no known counterpart, and then every candidate is dropped.
            std::optional<std::string_view> pp;
            if (jp.empty()) pp = std::string_view();
            else if (auto f = folder_match.find(jp); f != folder_match.end()) pp = f->second;
            std::erase_if(cands, [&](size_t i) { return !pp || parent_of(primary[i].path) != *pp; });
            if (cands.size() > 1)
                std::erase_if(cands, [&](size_t i) {
                    return !same_ascii_case_insensitive(leaf_of(primary[i].path), leaf_of(j.path));
                });
        }
        if (cands.size() != 1) continue;
        const ImageEntry& p = primary[cands.front()];
        j.mode = p.mode;
        j.time = p.time;
        if (p.kind == EntryKind::Symlink) {
            j.kind = EntryKind::Symlink;
            j.link_target = p.link_target;
            j.size = 0;
        } else if (p.zisofs_block && j.kind == EntryKind::File) {
            j.size = p.size;
            j.zisofs_block = p.zisofs_block;
        } else if (p.kind == EntryKind::Other && j.kind == EntryKind::File) {
            j.kind = EntryKind::Other;
            j.size = 0;
            j.extents.clear();
        }
        // The views point into both vectors' paths, which do not change during the loop.
        if (j.kind == EntryKind::Folder) folder_match[j.path] = p.path;
    }
}

}  // namespace

Result<std::vector<ImageEntry>> build_catalogue(const ImageSource& source, Descriptor primary,
                                                std::optional<Descriptor> joliet, Progress& progress) {
    OMBIX_ASSIGN(Root root, root_of(primary));
    std::vector<ImageEntry> entries;
    Walk walk(source, progress, entries);

    // SUSP is announced by an "SP" entry in the root's own "." record.
    OMBIX_ASSIGN(std::vector<uint8_t> first, walk.read(root.location, 0, kSector));
    {
        const size_t r = first[0], n = first[32];
        const size_t su = 33 + n + (n % 2 == 0);
        // For the root's one-byte name su is 34. The length tests come first and ensure that byte
        // su + 6, the skip count, belongs to the record.
        if (r > su && r - su > 6 && first[su] == 'S' && first[su + 1] == 'P' &&
            first[su + 4] == 0xBE && first[su + 5] == 0xEF) {
            walk.susp = true;
            walk.skip = first[su + 6];
        }
    }
    OMBIX_TRY(walk.folder(root.location, root.length, {}, 0));
    // The indexes are sorted and erased from the highest down, so with 3 and 7 removing 7 leaves 3
    // correct. A hidden folder has no entries below it to remove.
    std::sort(walk.hidden.begin(), walk.hidden.end());
    for (auto it = walk.hidden.rbegin(); it != walk.hidden.rend(); ++it)
        entries.erase(entries.begin() + static_cast<ptrdiff_t>(*it));
    if (!joliet || walk.names_seen) return entries;

    OMBIX_ASSIGN(Root jroot, root_of(*joliet));
    std::vector<ImageEntry> jentries;
    // A second Walk starts with fresh budgets and an empty visited set, so folders already read
    // for the primary tree are not taken for loops.
    Walk jwalk(source, progress, jentries);
    jwalk.joliet = true;
    OMBIX_TRY(jwalk.folder(jroot.location, jroot.length, {}, 0));
    // Without SUSP the primary tree holds no Rock Ridge data to pass on.
    if (walk.susp) merge_primary(jentries, entries);
    return jentries;
}

}  // namespace ombix::iso9660
