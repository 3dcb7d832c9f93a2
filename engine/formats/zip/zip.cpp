// The ZIP directory: finding the end of the central directory and walking
// the central headers into entries.
#include "engine/formats/zip/zip.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <zlib.h>

#include "engine/archive/format.hpp"
#include "engine/base/crc.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/kit_common.hpp"

namespace ombix {

namespace zip {

uint32_t crc32(uint32_t crc, std::span<const uint8_t> data) { return crc::crc32(crc, data); }

namespace {

// The end record plus the longest comment its 16-bit length can state; the record cannot start
// further from the end than this unless other data follows the archive.
constexpr uint64_t kEndSearch = kEndRecord + 65535;
constexpr size_t kDirectoryBuffer = 256 * 1024;

// A numbered set whose last volumes are missing explains a short or
// headless archive better than "corrupt".
EngineError or_missing_volume(const ArchiveSource& source, EngineError e) {
    const VolumeSet* vs = source.volume_set();
    if (vs && !vs->zip_split() && vs->next_volume()) return EngineError::missing_volume(vs->next_volume()->string());
    return e;
}

// In a split set, disk numbers and offsets count per volume and need the volume's start added.
// Other volume sets are handled as one continuous file on a single disk.
bool is_split(const ArchiveSource& source) {
    const VolumeSet* vs = source.volume_set();
    return vs && vs->zip_split();
}

}  // namespace

// Finds the end record from the back, lets a ZIP64 record replace its values, then derives where
// the directory starts. A disk count that does not fit the source is returned as DiskMismatch, not
// as an error, so that open can try again with the whole set.
Result<Location> locate_directory(const ArchiveSource& source) {
    const uint64_t total = source.size();
    if (total < kEndRecord) return fail(or_missing_volume(source, EngineError::corrupt("too short to be a ZIP archive")));
    const uint64_t tail_len = std::min(total, kEndSearch);
    std::vector<uint8_t> tail(tail_len);
    OMBIX_TRY(source.read_exact_or_corrupt(tail, total - tail_len));

    std::optional<size_t> hit;
    // Goes backwards from the last place a record fits, so the last match wins; with a tail of 22
    // bytes only position 0 is tried. The comment may end before the tail does, so trailing bytes
    // are tolerated.
    for (size_t p = tail_len - kEndRecord + 1; p-- > 0;) {
        if (le32(&tail[p]) == kEndSig && p + kEndRecord + le16(&tail[p + 20]) <= tail_len) {
            hit = p;
            break;
        }
    }
    if (!hit) return fail(or_missing_volume(source, EngineError::corrupt("end of central directory not found")));

    const uint8_t* end = &tail[*hit];
    uint64_t disks = le16(end + 4) == 0xFFFF ? 1 : uint64_t{le16(end + 4)} + 1;
    uint64_t dir_disk = le16(end + 6) == 0xFFFF ? 0 : le16(end + 6);
    uint64_t entries = le16(end + 10) == 0xFFFF ? std::numeric_limits<uint64_t>::max() : le16(end + 10);
    uint64_t size = le32(end + 12);
    uint64_t offset = le32(end + 16);
    uint64_t e_pos = total - tail_len + *hit;

    const VolumeSet* vs = source.volume_set();
    const bool split = is_split(source);
    const uint64_t volumes = split ? vs->volumes().size() : 1;

    if (e_pos >= 20) {
        std::array<uint8_t, 20> loc{};
        OMBIX_TRY(source.read_exact_or_corrupt(loc, e_pos - 20));
        if (le32(loc.data()) == kLocator64Sig) {
            // A stored total of zero is taken as one disk.
            disks = std::max<uint64_t>(1, le32(&loc[16]));
            uint64_t loc_disk = le32(&loc[4]);
            uint64_t base = 0;
            if (split) {
                if (disks != volumes) return DiskMismatch{disks};
                if (loc_disk >= volumes) return fail(EngineError::corrupt("bad ZIP64 locator"));
                base = vs->volumes()[loc_disk].start;
            } else {
                if (disks >= 2) return DiskMismatch{disks};
                if (loc_disk != 0) return fail(EngineError::corrupt("bad ZIP64 locator"));
            }
            // The locator's offset counts from the start of its disk. Saturation turns an
            // overflowing sum into a huge position, which the next check rejects instead of
            // letting it wrap to a plausible one.
            uint64_t p = add_saturating(base, le64(&loc[8]));
            if (p > e_pos - 20 || e_pos - 20 - p < 56) return fail(EngineError::corrupt("bad ZIP64 locator"));
            std::array<uint8_t, 56> rec{};
            OMBIX_TRY(source.read_exact_or_corrupt(rec, p));
            if (le32(rec.data()) != kEnd64Sig) {
                // Some writers get the offset wrong; the record usually sits
                // right in front of the locator.
                if (e_pos < 76) return fail(EngineError::corrupt("ZIP64 end of central directory not found"));
                // 76 is the 20-byte locator plus the 56-byte record in front of it.
                p = e_pos - 76;
                OMBIX_TRY(source.read_exact_or_corrupt(rec, p));
                if (le32(rec.data()) != kEnd64Sig)
                    return fail(EngineError::corrupt("ZIP64 end of central directory not found"));
            }
            dir_disk = le32(&rec[20]);
            entries = le64(&rec[32]);
            size = le64(&rec[40]);
            offset = le64(&rec[48]);
            // The directory now ends at the ZIP64 record, not at the classic end record, and its
            // start is measured back from here.
            e_pos = p;
        }
    }

    if (split) {
        if (disks != volumes) return DiskMismatch{disks};
        if (dir_disk >= volumes)
            return fail(EngineError::corrupt("the central directory is on a disk that does not exist"));
        offset = add_saturating(offset, vs->volumes()[dir_disk].start);
    } else {
        if (disks != 1) return DiskMismatch{disks};
        if (dir_disk != 0) return fail(EngineError::corrupt("the central directory is on a disk that does not exist"));
    }
    if (e_pos < size) return fail(EngineError::corrupt("central directory size is larger than the file"));

    DirectoryLocation d;
    // The directory is taken to end right at the end record; the stated offset serves only to find
    // the prefix. With the record at 692, a size of 92 and a stated offset of 500, the start is
    // 600 and the prefix 100. The check above keeps the subtraction from wrapping.
    d.start = e_pos - size;
    d.size = size;
    d.prefix = static_cast<int64_t>(d.start - offset);
    d.entries = entries;
    return d;
}

Result<std::unique_ptr<ZipReader>> open(const std::filesystem::path& path, CodePage code_page) {
    OMBIX_ASSIGN(ArchiveSourcePtr source, ArchiveSource::open(path, format::is_archive_name));
    return open(std::move(source), code_page);
}

Result<std::unique_ptr<ZipReader>> open(ArchiveSourcePtr source, CodePage code_page) {
    OMBIX_ASSIGN(Location loc, locate_directory(*source));
    if (auto* m = std::get_if<DiskMismatch>(&loc)) {
        // The file is the last disk of a split set: open the set it names.
        std::filesystem::path whole = source->path();
        OMBIX_ASSIGN(ArchiveSourcePtr set, ArchiveSource::open_zip_split(whole, m->disks));
        source = std::move(set);
        OMBIX_ASSIGN(Location again, locate_directory(*source));
        // A second mismatch is final, so a set with inconsistent numbers cannot make this reopen
        // forever.
        if (std::holds_alternative<DiskMismatch>(again))
            return fail(EngineError::corrupt("the disk numbers do not match the volumes"));
        loc = again;
    }
    return std::make_unique<ZipReader>(std::move(source), std::get<DirectoryLocation>(loc), code_page);
}

namespace {

// The walk's reusable state.
struct Mapper {
    const ZipReader& reader;
    const std::array<char16_t, 128>& table;
    // Holds a name that had to be converted. CentralEntry::name may point here, so mapping the
    // next header overwrites it.
    std::string text;
};

// The extended timestamp's 32 bits read as signed (Info-ZIP) or unsigned
// (times after 2038): the reading whose year agrees with the DOS date.
int64_t unix_time_near_dos(uint32_t value, uint16_t dos_date) {
    const int64_t as_signed = static_cast<int32_t>(value), as_unsigned = value;
    // Both readings agree below 2^31, and without a DOS date nothing can decide between them.
    // Otherwise 0x80000000 reads as 1902 or 2038; a DOS year of 2038 is 136 years from the first
    // and 0 from the second, so unsigned wins. A tie goes to signed.
    if (as_signed == as_unsigned || dos_date == 0) return as_signed;
    const int64_t dos_year = 1980 + (dos_date >> 9);
    auto distance = [&](int64_t t) { return std::llabs(1970 + t / 31556952 - dos_year); };
    return distance(as_unsigned) < distance(as_signed) ? as_unsigned : as_signed;
}

// Expects a full 46-byte header whose signature has been checked. The fixed fields are read first,
// then extra fields refine them, and only then are offset, name and kind settled, since these
// depend on the refined values. The result borrows from raw_name and from the mapper's text.
Result<CentralEntry> map_entry(const uint8_t* h, std::span<const uint8_t> raw_name, std::span<const uint8_t> extra,
                               Mapper& m) {
    CentralEntry e;
    e.raw_name = raw_name;
    const uint8_t host = h[5];
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.time = EntryTime::from_dos(le16(h + 14), le16(h + 12));
    e.crc = le32(h + 16);
    e.compressed = le32(h + 20);
    e.size = le32(h + 24);
    uint32_t disk = le16(h + 34);
    const uint32_t external = le32(h + 38);
    uint64_t offset = le32(h + 42);

    std::optional<std::span<const uint8_t>> unicode_name;
    bool have_ext_time = false;
    for_each_extra(extra, [&](uint16_t id, std::span<const uint8_t> d) {
        switch (id) {
        // The field holds 64-bit values only for the header fields that are all ones, in this
        // fixed order, so the widen calls must not be reordered. If only the offset is 0xFFFFFFFF,
        // the first eight bytes are the offset. A value that does not fit leaves the header's own.
        case 0x0001: {
            size_t at = 0;
            auto widen = [&](uint64_t& v) {
                if (v == 0xFFFFFFFF && at + 8 <= d.size()) {
                    v = le64(&d[at]);
                    at += 8;
                }
            };
            widen(e.size);
            widen(e.compressed);
            widen(offset);
            if (disk == 0xFFFF && at + 4 <= d.size()) disk = le32(&d[at]);
            break;
        }
        case 0x000A:
            // The extended timestamp wins in either order: it blocks this field when it came first
            // and overwrites it when it comes later.
            if (have_ext_time || d.size() < 32) break;
            if (le16(&d[4]) != 1 || le16(&d[6]) < 24) break;
            {
                // NTFS times count 100-nanosecond units from 1601; 11644473600 is the number of
                // seconds from there to 1970. The remainder times 100 gives nanoseconds.
                uint64_t ft = le64(&d[8]);
                e.time = EntryTime::utc(static_cast<int64_t>(ft / 10000000) - 11644473600LL,
                                        static_cast<uint32_t>(ft % 10000000) * 100);
            }
            break;
        case 0x5455:
            if (d.size() >= 5 && (d[0] & 1)) {
                e.time = EntryTime::utc(unix_time_near_dos(le32(&d[1]), le16(h + 14)));
                have_ext_time = true;
            }
            break;
        case 0x7075:
            // The field carries the CRC of the stored name it belongs to. A mismatch means the
            // name was changed without the field, so the field is ignored.
            if (d.size() >= 6 && d[0] == 1 && le32(&d[1]) == crc32(0, raw_name)) unicode_name = d.subspan(5);
            break;
        case kExtraAes:
            if (auto a = parse_aes(d)) e.aes = a;
            break;
        default: break;
        }
    });

    const ArchiveSource& source = m.reader.source();
    // Error messages count disks from one: an entry on disk 2 of an unsplit archive is reported as
    // "disk 3 of 1".
    if (disk != 0 && disk != 0xFFFF) {
        const VolumeSet* vs = source.volume_set();
        if (is_split(source) && disk < vs->volumes().size()) {
            offset = add_saturating(offset, vs->volumes()[disk].start);
        } else {
            uint64_t count = is_split(source) ? vs->volumes().size() : 1;
            return fail(EngineError::corrupt("an entry is on disk " + std::to_string(uint64_t{disk} + 1) + " of " +
                                             std::to_string(count)));
        }
    }

    std::string_view raw = as_text(raw_name);
    // Sources in order of trust: the checked Unicode field, then the raw bytes if they are valid
    // UTF-8 even without the flag, then a lossy reading if the flag claims UTF-8, and last the
    // code page. Valid raw bytes are borrowed without a copy.
    if (unicode_name) {
        m.text.clear();
        utf8::append_lossy(m.text, as_text(*unicode_name));
        e.name = m.text;
    } else if (utf8::valid(raw)) {
        e.name = raw;
    } else if (e.flags & kFlagUtf8) {
        m.text.clear();
        utf8::append_lossy(m.text, raw);
        e.name = m.text;
    } else {
        m.text.clear();
        codepage::decode(m.table, raw_name, m.text);
        e.name = m.text;
    }
    // Only names from a DOS host that hold no '/' are converted; on other hosts a backslash may be
    // part of the name. A borrowed name is copied first because the raw bytes must stay as stored.
    if (host == 0 && e.name.find('\\') != std::string_view::npos && e.name.find('/') == std::string_view::npos) {
        if (e.name.data() != m.text.data()) m.text.assign(e.name);
        std::replace(m.text.begin(), m.text.end(), '\\', '/');
        e.name = m.text;
    }

    const bool slash_end = e.name.ends_with('/');
    // Unix and macOS hosts keep the file mode in the upper 16 bits: 0x81A40000 gives 0x81A4, a
    // regular file with permissions 0644. If those bits are zero, the DOS attributes and the name
    // decide.
    if ((host == 3 || host == 19) && external > 0xFFFF) {
        e.mode = external >> 16;
        switch (*e.mode & 0xF000) {
        case 0x4000: e.kind = EntryKind::Folder; break;
        case 0xA000: e.kind = EntryKind::Symlink; break;
        case 0x0000:
        case 0x8000: e.kind = slash_end ? EntryKind::Folder : EntryKind::File; break;
        default:
            // Info-ZIP marks what it read from a pipe as a FIFO; data makes
            // it a regular file.
            if (e.size > 0 || e.compressed > 0) {
                e.kind = EntryKind::File;
                e.mode = 0x8000 | (*e.mode & 07777);
            } else {
                e.kind = EntryKind::Other;
            }
            break;
        }
    } else {
        // 0x10 is the DOS directory attribute. A trailing backslash can still occur here when the
        // name also holds a '/', since such names were not converted.
        bool folder = (external & 0x10) || slash_end || (host == 0 && e.name.ends_with('\\'));
        e.kind = folder ? EntryKind::Folder : EntryKind::File;
    }

    int64_t prefix = m.reader.location().prefix;
    uint64_t local;
    // The prefix may be negative, and adding one before negating keeps the lowest int64_t from
    // overflowing: -3 becomes 2 and then 3. If the sum leaves the 64-bit range, the offset is used
    // without the prefix.
    if (prefix >= 0 ? __builtin_add_overflow(offset, static_cast<uint64_t>(prefix), &local)
                    : __builtin_sub_overflow(offset, static_cast<uint64_t>(-(prefix + 1)) + 1, &local))
        local = offset;
    e.local_offset = local;
    return e;
}

// True when the 46 bytes and everything after them up to the directory's
// end are zero (space some writers leave).
IoResult<bool> rest_is_zero(std::span<const uint8_t> record, BoundedSourceReader& dir) {
    if (std::any_of(record.begin(), record.end(), [](uint8_t b) { return b != 0; })) return false;
    for (;;) {
        OMBIX_ASSIGN(std::span<const uint8_t> chunk, dir.fill_buf());
        if (chunk.empty()) return true;
        if (std::any_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b != 0; })) return false;
        dir.consume(chunk.size());
    }
}

}  // namespace
}  // namespace zip

using namespace zip;

ArchiveFormat ZipReader::format() const { return ArchiveFormat::Zip; }

// The visitor sees entries before the overlap check, which needs all spans. Work done in the
// visitor is therefore provisional until this returns success.
Status ZipReader::walk(const Visit& visit) const {
    // Entries sharing their data (many central records pointing at one
    // local entry, or into each other's data) are refused. The central
    // name's length stands for the local one, which a consistent archive
    // repeats.
    std::vector<kit::DataSpan> spans;
    OMBIX_TRY(walk_directory([&](const CentralEntry& e) -> Status {
        OMBIX_TRY(visit(e));
        const uint64_t header = kLocalHeader + e.raw_name.size();
        // An entry at offset 0 with a 5-byte name and 100 packed bytes spans 0 to 135. Saturation
        // keeps a huge packed size from wrapping into a short span that would hide an overlap.
        spans.push_back({e.local_offset, add_saturating(add_saturating(e.local_offset, header), e.compressed)});
        return {};
    }));
    return kit::refuse_overlaps(spans, "overlapping entries (possible zip bomb)");
}

// Reads header after header until the directory's bytes run out, not until the declared count is
// reached, so an understated count loses no entries.
Status ZipReader::walk_directory(const Visit& visit) const {
    BoundedSourceReader dir(*source_, location_.start, location_.size, kDirectoryBuffer);
    Mapper mapper{*this, codepage::high_table(code_page_), {}};
    std::vector<uint8_t> var(512);
    uint64_t count = 0;
    auto truncated = [] { return EngineError::corrupt("truncated central directory"); };
    for (;;) {
        if (dir.remaining() == 0) return {};
        std::array<uint8_t, kCentralHeader> h{};
        if (auto r = dir.read_exact(h); !r) {
            if (r.error().kind() == IoKind::UnexpectedEof) return fail(truncated());
            return fail(EngineError::io(r.error()));
        }
        if (le32(h.data()) != kCentralSig) {
            // The count only decides what a foreign signature means: after the declared entries it
            // ends the walk quietly; before that, only zeros up to the end are accepted. An
            // unknown count is all ones and is not reached.
            if (count >= location_.entries) return {};
            auto zero = rest_is_zero(h, dir);
            if (!zero) return fail(EngineError::io(zero.error()));
            if (*zero) return {};
            return fail(EngineError::corrupt("damaged central directory"));
        }
        const size_t n = le16(&h[28]), x = le16(&h[30]), c = le16(&h[32]);
        // The buffer grows but does not shrink. It is refilled for each header, so a visitor must
        // copy the names it wants to keep. The comment's c bytes are read only to reach the next
        // header.
        if (var.size() < n + x + c) var.resize(n + x + c);
        if (!dir.read_exact(std::span(var).first(n + x + c))) return fail(truncated());
        OMBIX_ASSIGN(CentralEntry e, map_entry(h.data(), std::span(var).first(n), std::span(var).subspan(n, x), mapper));
        OMBIX_TRY(visit(e));
        ++count;
    }
}

}  // namespace ombix
