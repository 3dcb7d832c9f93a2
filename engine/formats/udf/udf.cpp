/*
 * Reads the folder tree of a UDF disc image into a flat list of entries with paths, times, modes
 * and, for files, the image extents of their data. build_catalogue() goes from the anchor to the
 * volume descriptors, turns partition maps into Partition tables and hands these to a Volume.
 * Volume translates partition blocks to sectors, parses file entries and walks folders
 * recursively. Its cache, visited set and budgets last for one attempt, so a retry with the mirror
 * metadata file starts afresh. File contents are recorded as extents, while folder listings and
 * link targets are read.
 */
#include "engine/formats/udf/udf.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/catalog/names.hpp"

namespace ombix::udf {

using cdimage::Extent;
using cdimage::ImageEntry;
using cdimage::ImageSource;

namespace {

// Serves as both the image sector size and the UDF block size; the block and sector arithmetic
// here relies on the two being equal.
constexpr uint32_t kBlock = 2048;
constexpr uint32_t kCacheSectors = 32;
constexpr uint32_t kMaxSequence = 64;
constexpr int kMaxChain = 16;
constexpr uint32_t kMaxDepth = 256;
constexpr uint64_t kMaxFolder = 64u << 20;
constexpr uint64_t kPathBudget = 64u << 20;

enum Tag : uint16_t {
    kAnchor = 2,
    kPartition = 5,
    kLogicalVolume = 6,
    kTerminator = 8,
    kFileSet = 256,
    kFileId = 257,
    kAllocExtent = 258,
    kFileEntry = 261,
    kExtFileEntry = 266,
};

EngineError corrupt(const char* m) { return EngineError::corrupt(m); }

// The sum of the tag's 16 bytes modulo 256, leaving out byte 4, which stores it. b must hold at
// least 16 bytes. A block of zeros passes, with tag 0.
bool tag_checksum_ok(std::span<const uint8_t> b) {
    uint8_t sum = 0;
    for (size_t i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<uint8_t>(sum + b[i]);
    return sum == b[4];
}

Result<uint16_t> check_tag(std::span<const uint8_t> b) {
    if (b.size() < 16) return fail(corrupt("UDF descriptor too short"));
    if (!tag_checksum_ok(b)) return fail(corrupt("UDF descriptor tag checksum mismatch"));
    return le16(b, 0);
}

using Block = std::array<uint8_t, kBlock>;

struct Run {
    uint32_t first_block, count, first_sector;
};

// Its index in the partition list is the reference number used in block addresses. A metadata
// partition is mapped through runs, another through start and length.
struct Partition {
    bool metadata = false;
    uint32_t start = 0, length = 0;  // physical
    std::vector<Run> runs;           // metadata, sorted by first block
};

// The two file fields are block numbers of the metadata file entries, counted in the plain
// partition with the same number.
struct Map {
    bool metadata = false;
    uint16_t number = 0;
    uint32_t main_file = 0, mirror_file = 0;
};

struct FileEntry {
    std::vector<Extent> extents;
    EntryTime time;
    uint64_t length = 0;
    uint32_t sector = 0;
    uint32_t permissions = 0;
    uint8_t type = 0;
};

EntryTime timestamp(const uint8_t* t) {
    const uint16_t year = le16(t + 2);
    const uint8_t month = t[4], day = t[5];
    if (year == 0 || month == 0 || day == 0) return EntryTime::none();
    // The low 12 bits are a signed offset from UTC in minutes, and -2047 means none was given.
    // 0xFC4 becomes 4036 - 4096 = -60, so an hour is added to reach UTC.
    int32_t zone = le16(t) & 0x0FFF;
    if (zone & 0x800) zone -= 0x1000;
    if (zone == -2047) zone = 0;
    const int64_t secs = civil::days_from_civil(year, month, day) * 86400 + int64_t{t[6]} * 3600 +
                         int64_t{t[7]} * 60 + t[8] - int64_t{zone} * 60;
    // Hundredths of a second, hundreds of microseconds and microseconds: 99, 99, 99 give
    // 999,999,000 ns. Larger byte values could exceed a second, hence the clamp.
    const uint64_t ns = uint64_t{t[9]} * 10'000'000 + uint64_t{t[10]} * 100'000 + uint64_t{t[11]} * 1'000;
    return EntryTime::utc(secs, static_cast<uint32_t>(std::min<uint64_t>(ns, 999'999'999)));
}

uint32_t unix_mode(uint32_t p, uint32_t type_bits) {
    // UDF keeps five bits per class, with others lowest, then group, then owner; the low three of
    // each match the Unix rwx bits. 0x1CA5 has 7, 5 and 5 there and becomes 0755.
    return type_bits | ((p >> 10) & 7) << 6 | ((p >> 5) & 7) << 3 | (p & 7);
}

class Volume {
public:
    // The budgets grow with the image: folder data up to twice its size plus 1 MiB, extents up to
    // two a sector plus 1048576. An image of 1000 sectors gets 5144576 bytes of folder data.
    Volume(const ImageSource& source, Progress& progress, std::vector<Partition> parts)
        : source_(source), progress_(progress), parts_(std::move(parts)),
          folder_budget_(add_saturating(mul_saturating(source.sector_count(), 4096), 1u << 20)),
          extent_budget_(add_saturating(mul_saturating(source.sector_count(), 2), 1u << 20)) {}

    const std::vector<Partition>& partitions() const { return parts_; }

    Result<Block> read_block(uint32_t sector) {
        if (cache_count_ && sector >= cache_first_ && sector - cache_first_ < cache_count_) {
            Block b;
            std::copy_n(cache_.begin() + size_t{sector - cache_first_} * kBlock, kBlock, b.begin());
            return b;
        }
        // A miss fills the cache from the wanted sector on, up to 32 sectors or the image end. A
        // sector past the end asks for one and leaves the answer to the source.
        const uint64_t n = sector < source_.sector_count()
                               ? std::min<uint64_t>(kCacheSectors, source_.sector_count() - sector)
                               : 1;
        cache_.resize(n * kBlock);
        // Marked empty first: after a failed read the buffer may hold a mix that must not be
        // served.
        cache_count_ = 0;
        OMBIX_TRY(source_.read(sector, 0, cache_, scratch_));
        cache_first_ = sector;
        cache_count_ = static_cast<uint32_t>(n);
        Block b;
        std::copy_n(cache_.begin(), kBlock, b.begin());
        return b;
    }

    // The sector of a block and the blocks left in its run.
    Result<std::pair<uint32_t, uint32_t>> map_block(uint16_t ref, uint32_t block) const {
        if (ref >= parts_.size()) return fail(corrupt("UDF partition reference out of range"));
        const Partition& p = parts_[ref];
        if (!p.metadata) {
            uint32_t sector;
            if (block >= p.length || __builtin_add_overflow(p.start, block, &sector))
                return fail(corrupt("UDF block outside the partition"));
            return std::pair{sector, p.length - block};
        }
        // The run before the first one that starts later is the only candidate. With runs of 10
        // blocks at 0 and 5 at 20, the second on sector 900, block 22 maps to sector 902 with 3
        // left; block 15 falls in the gap and fails.
        auto it = std::upper_bound(p.runs.begin(), p.runs.end(), block,
                                   [](uint32_t b, const Run& r) { return b < r.first_block; });
        if (it == p.runs.begin()) return fail(corrupt("UDF block outside the partition"));
        --it;
        const uint32_t off = block - it->first_block;
        if (off >= it->count) return fail(corrupt("UDF block outside the partition"));
        return std::pair{it->first_sector + off, it->count - off};
    }

    Result<Block> read_mapped(uint16_t ref, uint32_t block, uint32_t* sector_out = nullptr) {
        OMBIX_ASSIGN(auto mapped, map_block(ref, block));
        if (sector_out) *sector_out = mapped.first;
        return read_block(mapped.first);
    }

    Result<FileEntry> read_file_entry(uint16_t ref, uint32_t block);
    Status read_allocation(uint8_t form, std::span<const uint8_t> bytes, uint16_t ref, uint64_t size,
                           std::vector<Extent>& extents, int depth);
    Status walk_folder(const FileEntry& folder, const std::string& parent, uint32_t depth, std::vector<ImageEntry>& out);
    Status read_file_set(uint16_t ref, uint32_t block, std::vector<ImageEntry>& out);

private:
    Result<std::vector<uint8_t>> read_data(const FileEntry& f);
    Status add_extent(std::vector<Extent>& extents, const Extent& e);

    const ImageSource& source_;
    Progress& progress_;
    std::vector<Partition> parts_;
    std::vector<uint8_t> cache_, scratch_;
    uint32_t cache_first_ = 0, cache_count_ = 0;
    // Sectors of folder entries met anywhere in the walk, not just on the current branch, so a
    // folder reachable by two paths is refused too.
    std::unordered_set<uint32_t> visited_;
    // Bytes that folder listings and link targets may still take together, across the whole walk.
    uint64_t folder_budget_;
    // Extents kept for the whole catalogue. Recorded extents of distinct
    // files cover distinct sectors, so a sound volume stays far below it;
    // without it, thousands of names sharing one file entry with thousands
    // of descriptors would hold billions of extents.
    uint64_t extent_budget_;
    uint64_t path_budget_ = kPathBudget;
};

Status Volume::add_extent(std::vector<Extent>& extents, const Extent& e) {
    if (extent_budget_ == 0) return fail(corrupt("files overlap: more extents than the image holds"));
    --extent_budget_;
    extents.push_back(e);
    return {};
}

Result<FileEntry> Volume::read_file_entry(uint16_t ref, uint32_t block) {
    FileEntry f;
    OMBIX_ASSIGN(Block b, read_mapped(ref, block, &f.sector));
    OMBIX_ASSIGN(uint16_t tag, check_tag(b));
    // The two entry kinds differ in where the fields lie. base is the end of the fixed part; the
    // extended attributes come next and the allocation descriptors after them, so 40 attribute
    // bytes in a plain entry put the descriptors at 216.
    size_t time_at, ea_at, ad_len_at, base;
    if (tag == kFileEntry) time_at = 84, ea_at = 168, ad_len_at = 172, base = 176;
    else if (tag == kExtFileEntry) time_at = 92, ea_at = 208, ad_len_at = 212, base = 216;
    else return fail(corrupt("UDF file entry expected"));
    const uint64_t start = base + uint64_t{le32(b.data() + ea_at)};
    const uint64_t ad_len = le32(b.data() + ad_len_at);
    if (start + ad_len > kBlock) return fail(corrupt("UDF file entry larger than a block"));
    f.type = b[27];
    f.permissions = le32(b.data() + 44);
    f.length = le64(b.data() + 56);
    f.time = timestamp(b.data() + time_at);
    const uint8_t form = le16(b.data() + 34) & 7;
    // Form 3 keeps the data in the entry itself, so its extent is the entry's own sector with a
    // byte offset. An empty file gets no extent.
    if (form == 3) {
        if (f.length > ad_len) return fail(corrupt("UDF embedded data too long"));
        if (f.length) OMBIX_TRY(add_extent(f.extents, {f.length, f.sector, static_cast<uint32_t>(start), false}));
        return f;
    }
    std::vector<uint8_t> ads(b.begin() + static_cast<ptrdiff_t>(start), b.begin() + static_cast<ptrdiff_t>(start + ad_len));
    OMBIX_TRY(read_allocation(form, ads, ref, f.length, f.extents, 0));
    return f;
}

Status Volume::read_allocation(uint8_t form, std::span<const uint8_t> bytes, uint16_t ref, uint64_t size,
                               std::vector<Extent>& extents, int depth) {
    if (depth > kMaxChain) return fail(corrupt("UDF allocation chain too long"));
    if (form != 0 && form != 1) return fail(EngineError::unsupported("UDF extended allocation descriptors"));
    const size_t ad = form == 0 ? 8 : 16;
    uint64_t total = 0;
    // Chained calls append to the same list, so the total starts from what earlier blocks gave and
    // the loop can stop once size is covered.
    for (const Extent& e : extents) total = add_saturating(total, e.length);
    for (size_t p = 0; bytes.size() - p >= ad && total < size; p += ad) {
        const uint32_t word = le32(bytes, p);
        // The top two bits are the type and the low 30 the length: 0x40000800 is type 1 with 2048
        // bytes. Types 1 and 2 have no recorded data and read as zeros, 0 is recorded, and 3
        // points to more descriptors.
        const uint32_t len = word & 0x3FFFFFFF, type = word >> 30;
        const uint32_t block = le32(bytes, p + 4);
        const uint16_t part = form == 1 ? le16(bytes, p + 8) : ref;
        if (len == 0) break;
        if (type == 1 || type == 2) {
            OMBIX_TRY(add_extent(extents, {len, 0, 0, true}));
        } else if (type == 0) {
            uint64_t left = len;
            uint64_t blocks = (uint64_t{len} + kBlock - 1) / kBlock;
            // A descriptor may cross several runs of a metadata partition, so it is split where
            // the mapping breaks. A length of 5000 needs 3 blocks; broken after two, it becomes
            // extents of 4096 and 904 bytes. On success map_block() reports at least one block
            // left, so the loop advances.
            for (uint64_t i = 0; blocks > 0;) {
                if (uint64_t{block} + i > UINT32_MAX) return fail(corrupt("UDF block outside the partition"));
                OMBIX_ASSIGN(auto mapped, map_block(part, static_cast<uint32_t>(block + i)));
                const uint64_t n = std::min<uint64_t>(mapped.second, blocks);
                if (uint64_t{mapped.first} + n > source_.sector_count())
                    return fail(corrupt("UDF extent past the end of the image"));
                const uint64_t bytes_here = std::min<uint64_t>(n * kBlock, left);
                OMBIX_TRY(add_extent(extents, {bytes_here, mapped.first, 0, false}));
                left -= bytes_here;
                blocks -= n;
                i += n;
            }
        } else {
            OMBIX_ASSIGN(Block next, read_mapped(part, block));
            OMBIX_ASSIGN(uint16_t tag, check_tag(next));
            if (tag != kAllocExtent) return fail(corrupt("UDF allocation extent expected"));
            const size_t n = std::min<size_t>(le32(next.data() + 20), kBlock - 24);
            std::vector<uint8_t> more(next.begin() + 24, next.begin() + 24 + static_cast<ptrdiff_t>(n));
            OMBIX_TRY(read_allocation(form, more, part, size, extents, depth + 1));
            break;
        }
        total = add_saturating(total, len);
    }
    // Trimming waits for the outermost call, when the list is complete. With size 5000, extents of
    // 4096 and 2048 bytes become 4096 and 904, and later ones are dropped.
    if (depth > 0) return {};
    uint64_t remaining = size;
    std::vector<Extent> trimmed;
    for (Extent e : extents) {
        e.length = std::min(e.length, remaining);
        remaining -= e.length;
        if (e.length) trimmed.push_back(e);
    }
    extents = std::move(trimmed);
    if (remaining)
        return fail(EngineError::corrupt("UDF file shorter than its size (" + std::to_string(size - remaining) + " of " +
                                         std::to_string(size) + " bytes recorded)"));
    return {};
}

Result<std::vector<uint8_t>> Volume::read_data(const FileEntry& f) {
    if (f.length > kMaxFolder) return fail(corrupt("UDF folder too large"));
    if (f.length > folder_budget_) return fail(corrupt("folders overlap: more folder data than the image holds"));
    // Charged before the allocation, so folders that reuse the same sectors are stopped by their
    // total and not just by the size of one.
    folder_budget_ -= f.length;
    std::vector<uint8_t> data(f.length, 0);
    uint64_t at = 0;
    for (const Extent& e : f.extents) {
        const uint64_t n = std::min<uint64_t>(e.length, data.size() - at);
        if (!e.sparse && n) OMBIX_TRY(source_.read(e.sector, e.byte_offset, std::span(data).subspan(at, n), scratch_));
        at += n;
    }
    return data;
}

Status Volume::walk_folder(const FileEntry& folder, const std::string& parent, uint32_t depth,
                           std::vector<ImageEntry>& out) {
    if (depth > kMaxDepth) return fail(corrupt("folders nested too deep"));
    if (!visited_.insert(folder.sector).second) return fail(corrupt("folder loop in the image"));
    OMBIX_ASSIGN(std::vector<uint8_t> data, read_data(folder));
    // A listing earns path text at eight times its size, so 1 MiB of folder adds 8 MiB.
    // read_data() has already limited the length, which keeps the product from overflowing.
    path_budget_ = add_saturating(path_budget_, 8 * folder.length);
    std::vector<std::pair<FileEntry, std::string>> subfolders;
    const size_t size = data.size();
    for (size_t pos = 0; size > 37 && pos + 38 <= size;) {
        OMBIX_TRY(progress_.check());
        std::span<const uint8_t> d = std::span<const uint8_t>(data).subspan(pos);
        OMBIX_ASSIGN(uint16_t tag, check_tag(d));
        if (tag != kFileId) return fail(corrupt("UDF file identifier expected"));
        const uint8_t chars = d[18], id_len = d[19];
        const uint16_t iu_len = le16(d, 36);
        const uint64_t end = 38 + uint64_t{iu_len} + id_len;
        if (end > d.size()) return fail(corrupt("UDF file identifier past the folder end"));
        const uint32_t fe_block = le32(d, 24);
        const uint16_t fe_ref = le16(d, 28);
        std::span<const uint8_t> ident = d.subspan(38 + iu_len, id_len);
        // Records are padded to 4 bytes: a 5-byte name with no implementation-use bytes ends at 43
        // and the next record starts at 44. Moving on before the skips below keeps the loop from
        // stalling.
        pos += (end + 3) / 4 * 4;
        if (chars & 0x0C) continue;
        std::string name = decode_dstring(ident);
        // A slash inside a name would read as a path separator, and the names . and .. would stand
        // for other folders, so the first is replaced and the others are dropped.
        std::replace(name.begin(), name.end(), '/', '_');
        if (name.empty() || name == "." || name == "..") continue;
        std::string path = parent.empty() ? std::move(name) : parent + "/" + name;
        if (path.size() > path_budget_) return fail(corrupt("the paths in the image are too long in total"));
        path_budget_ -= path.size();
        OMBIX_ASSIGN(FileEntry fe, read_file_entry(fe_ref, fe_block));

        ImageEntry e;
        e.time = fe.time;
        if ((chars & 0x02) || fe.type == 4) {
            e.kind = EntryKind::Folder;
            e.mode = unix_mode(fe.permissions, 0040000);
            e.key = fe.sector;
            e.path = path;
            out.push_back(std::move(e));
            subfolders.emplace_back(std::move(fe), std::move(path));
            continue;
        }
        e.path = std::move(path);
        if (fe.type == 12) {
            OMBIX_ASSIGN(std::vector<uint8_t> target, read_data(fe));
            e.link_target = decode_symlink(target);
            if (e.link_target->size() > path_budget_)
                return fail(corrupt("the paths in the image are too long in total"));
            path_budget_ -= e.link_target->size();
            e.kind = EntryKind::Symlink;
            e.mode = unix_mode(fe.permissions, 0120000);
            e.key = fe.sector;
        } else {
            e.kind = fe.type == 0 || fe.type == 5 ? EntryKind::File : EntryKind::Other;
            e.mode = unix_mode(fe.permissions, 0100000);
            e.size = fe.length;
            // Taken before extents is moved away. Files whose first extent starts at the same
            // sector get the same key, and a file without extents gets 0.
            e.key = fe.extents.empty() ? 0 : fe.extents.front().sector;
            e.extents = std::move(fe.extents);
        }
        out.push_back(std::move(e));
    }
    data = {};
    // Subfolders wait until the listing is done, so a folder's direct entries come out together
    // and before anything deeper.
    for (const auto& [fe, path] : subfolders) OMBIX_TRY(walk_folder(fe, path, depth + 1, out));
    return {};
}

Status Volume::read_file_set(uint16_t ref, uint32_t block, std::vector<ImageEntry>& out) {
    OMBIX_ASSIGN(Block b, read_mapped(ref, block));
    OMBIX_ASSIGN(uint16_t tag, check_tag(b));
    if (tag != kFileSet) return fail(corrupt("UDF file set descriptor expected"));
    OMBIX_TRY(progress_.check());
    OMBIX_ASSIGN(FileEntry root, read_file_entry(le16(b.data() + 408), le32(b.data() + 404)));
    // The root itself gets no entry, and the empty parent makes top-level paths start without a
    // slash.
    return walk_folder(root, {}, 0, out);
}

Result<std::vector<Map>> read_partition_maps(std::span<const uint8_t> lvd) {
    const uint32_t table = le32(lvd, 264), count = le32(lvd, 268);
    if (table > kBlock - 440) return fail(corrupt("bad UDF partition map"));
    std::span<const uint8_t> t = lvd.subspan(440, table);
    std::vector<Map> maps;
    size_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (pos + 2 > t.size()) return fail(corrupt("bad UDF partition map"));
        const uint8_t type = t[pos], len = t[pos + 1];
        if (pos + len > t.size()) return fail(corrupt("bad UDF partition map"));
        std::span<const uint8_t> m = t.subspan(pos, len);
        if (type == 1 && len >= 6) {
            maps.push_back({false, le16(m, 4), 0, 0});
        } else if (type == 2 && len >= 64) {
            std::string_view id = as_text(m.subspan(5, 23));
            if (id.starts_with("*UDF Metadata Partition")) maps.push_back({true, le16(m, 38), le32(m, 40), le32(m, 44)});
            else if (id.starts_with("*UDF Virtual Partition"))
                return fail(EngineError::unsupported("UDF virtual partitions (CD-R and DVD-R packet writing)"));
            else if (id.starts_with("*UDF Sparable Partition"))
                return fail(EngineError::unsupported("UDF sparable partitions (CD-RW and DVD-RW packet writing)"));
            else return fail(EngineError::unsupported("UDF partition map type not supported"));
        } else {
            return fail(EngineError::unsupported("UDF partition map type not supported"));
        }
        pos += std::max<size_t>(len, 1);
    }
    return maps;
}

// The metadata files of every metadata map as runs of their partition.
Status load_metadata(const ImageSource& source, Progress& progress, const std::vector<Map>& maps,
                     std::vector<Partition>& parts, bool mirror) {
    // This reader works on a copy of parts taken before runs are filled in, so metadata files are
    // found through plain partitions; a metadata reference still has length 0 there and fails.
    Volume reader(source, progress, parts);
    for (size_t i = 0; i < maps.size(); ++i) {
        if (!maps[i].metadata) continue;
        auto plain = std::find_if(maps.begin(), maps.end(),
                                  [&](const Map& m) { return !m.metadata && m.number == maps[i].number; });
        if (plain == maps.end()) return fail(corrupt("UDF metadata partition without its partition"));
        OMBIX_ASSIGN(FileEntry fe, reader.read_file_entry(static_cast<uint16_t>(plain - maps.begin()),
                                                          mirror ? maps[i].mirror_file : maps[i].main_file));
        if (fe.type != (mirror ? 251 : 250)) return fail(corrupt("UDF metadata file expected"));
        std::vector<Run> runs;
        uint64_t t = 0;
        // Sparse extents add no run but still advance t, leaving a gap that map_block() refuses.
        // Extents of 3 blocks, 2 sparse and 4 more give runs at blocks 0 and 5. Going in file
        // order keeps the runs sorted for its binary search.
        for (const Extent& e : fe.extents) {
            const uint64_t blocks = (e.length + kBlock - 1) / kBlock;
            if (e.byte_offset != 0 || t > UINT32_MAX) return fail(corrupt("bad UDF metadata file"));
            if (!e.sparse) runs.push_back({static_cast<uint32_t>(t), static_cast<uint32_t>(blocks), e.sector});
            t += blocks;
        }
        if (t > UINT32_MAX) return fail(corrupt("bad UDF metadata file"));
        parts[i].metadata = true;
        parts[i].runs = std::move(runs);
    }
    return {};
}

// Volumes of 512-, 1024- or 4096-byte blocks keep their anchor at block
// 256 or at their last block, which 2048-byte sectors do not reach; finding
// it there tells why the volume cannot be read.
Result<bool> anchor_in_other_block_size(Volume& volume, uint64_t sectors) {
    const uint64_t bytes = sectors * kBlock;
    for (uint64_t size : {512u, 1024u, 4096u}) {
        const uint64_t blocks = bytes / size;
        for (uint64_t block : {uint64_t{256}, blocks - 1}) {
            const uint64_t at = block * size;
            // With no blocks, blocks - 1 has wrapped, and this test discards it. Places in the
            // first 32 KiB are left out as well.
            if (blocks == 0 || block >= blocks || at < 16 * kBlock || at / kBlock > UINT32_MAX) continue;
            OMBIX_ASSIGN(Block b, volume.read_block(static_cast<uint32_t>(at / kBlock)));
            // A smaller block can start inside a sector: the last 512-byte block begins at byte
            // 1536 of the last sector.
            std::span<const uint8_t> tag = std::span<const uint8_t>(b).subspan(at % kBlock, 16);
            if (tag_checksum_ok(tag) && le16(tag, 0) == kAnchor) return true;
        }
    }
    return false;
}

}  // namespace

std::string decode_dstring(std::span<const uint8_t> b) {
    std::string out;
    if (b.empty()) return out;
    // The first byte gives the width: 8 for one byte a character, so 08 41 42 is "AB", and 16 for
    // UTF-16. Another value yields an empty name, which walk_folder() drops.
    if (b[0] == 8) {
        for (size_t i = 1; i < b.size(); ++i) utf8::append(out, b[i]);
    } else if (b[0] == 16) {
        utf8::append_utf16(out, b.subspan(1), true);
    }
    return out;
}

std::string decode_symlink(std::span<const uint8_t> b) {
    // A first pass checks that components of known types fill the buffer exactly, which lets the
    // second index without bounds tests. Otherwise the bytes are taken as plain text.
    size_t p = 0;
    while (p + 4 <= b.size() && b[p] >= 1 && b[p] <= 5 && p + 4 + b[p + 1] <= b.size()) p += 4 + b[p + 1];
    if (p != b.size()) return utf8::lossy(as_text(b));
    std::string t;
    for (p = 0; p < b.size(); p += 4 + b[p + 1]) {
        switch (b[p]) {
        case 1: case 2: t = "/"; break;
        case 3: t += "../"; break;
        case 4: t += "./"; break;
        default: t += decode_dstring(b.subspan(p + 4, b[p + 1])) + "/";
        }
    }
    // Drops the separator the last component left, turning ../a/ into ../a, but keeps a lone
    // slash.
    if (t.size() > 1 && t.ends_with('/')) t.pop_back();
    return t;
}

Result<std::vector<ImageEntry>> build_catalogue(const ImageSource& source, Progress& progress) {
    const uint64_t n = source.sector_count();
    Volume probe(source, progress, {});
    std::optional<Block> anchor;
    std::vector<uint64_t> places;
    // Anchor places in order of trial; the limits keep the last two at sector 16 or later.
    if (n > 256) places.push_back(256);
    if (n >= 17) places.push_back(n - 1);
    if (n >= 257 + 16) places.push_back(n - 257);
    for (uint64_t s : places) {
        if (s > UINT32_MAX) continue;
        OMBIX_ASSIGN(Block b, probe.read_block(static_cast<uint32_t>(s)));
        // A wrong checksum or tag just means no anchor here, so the next place is tried; a failed
        // read ends the search with its error.
        if (tag_checksum_ok(b) && le16(b.data()) == kAnchor) {
            anchor = b;
            break;
        }
    }
    if (!anchor) {
        OMBIX_ASSIGN(bool other_size, anchor_in_other_block_size(probe, n));
        if (other_size) return fail(EngineError::unsupported("UDF block size other than 2048"));
        return fail(corrupt("UDF anchor not found"));
    }

    const uint32_t seq_len = le32(anchor->data() + 16), seq_at = le32(anchor->data() + 20);
    if (seq_len < kBlock) return fail(corrupt("UDF logical volume missing"));
    struct PartDesc {
        uint16_t number;
        uint32_t start, length;
    };
    std::vector<PartDesc> pds;
    std::optional<Block> lvd;
    for (uint32_t i = 0; i < std::min(seq_len / kBlock, kMaxSequence); ++i) {
        if (uint64_t{seq_at} + i > UINT32_MAX) break;
        OMBIX_ASSIGN(Block b, probe.read_block(seq_at + i));
        OMBIX_ASSIGN(uint16_t tag, check_tag(b));
        if (tag == kPartition) {
            const uint16_t num = le16(b.data() + 22);
            if (std::none_of(pds.begin(), pds.end(), [&](const PartDesc& p) { return p.number == num; }))
                pds.push_back({num, le32(b.data() + 188), le32(b.data() + 192)});
        } else if (tag == kLogicalVolume) {
            if (!lvd) lvd = b;
        } else if (tag == kTerminator) {
            break;
        }
    }
    if (!lvd) return fail(corrupt("UDF logical volume missing"));
    if (le32(lvd->data() + 212) != kBlock) return fail(EngineError::unsupported("UDF block size other than 2048"));
    OMBIX_ASSIGN(std::vector<Map> maps, read_partition_maps(*lvd));
    if (maps.empty()) {
        if (pds.empty()) return fail(corrupt("UDF partition missing"));
        maps.push_back({false, pds.front().number, 0, 0});
    }
    // Parallel to maps, as block addresses refer to partitions by map position. Metadata slots
    // stay empty until load_metadata() fills them.
    std::vector<Partition> parts(maps.size());
    bool any_metadata = false;
    for (size_t i = 0; i < maps.size(); ++i) {
        if (maps[i].metadata) {
            any_metadata = true;
            continue;
        }
        auto pd = std::find_if(pds.begin(), pds.end(), [&](const PartDesc& p) { return p.number == maps[i].number; });
        if (pd == pds.end()) return fail(corrupt("UDF partition missing"));
        if (pd->start >= n) return fail(corrupt("UDF partition past the end of the image"));
        parts[i].start = pd->start;
        parts[i].length = pd->length;
    }

    const uint32_t fsd_block = le32(lvd->data() + 252);
    const uint16_t fsd_ref = le16(lvd->data() + 256);
    auto attempt = [&](bool mirror) -> Result<std::vector<ImageEntry>> {
        // Each attempt resolves its own copy, so runs from the main metadata file do not reach the
        // mirror attempt.
        std::vector<Partition> resolved = parts;
        if (any_metadata) OMBIX_TRY(load_metadata(source, progress, maps, resolved, mirror));
        Volume volume(source, progress, std::move(resolved));
        std::vector<ImageEntry> out;
        OMBIX_TRY(volume.read_file_set(fsd_ref, fsd_block, out));
        return out;
    };
    auto main = attempt(false);
    // The mirror is tried after a failure other than a cancel, and only where metadata partitions
    // exist. If it fails too, the main error is reported.
    if (main || !any_metadata || main.error().is(EngineError::Kind::Cancelled)) return main;
    auto mirror = attempt(true);
    if (mirror) return mirror;
    return main;
}

}  // namespace ombix::udf
