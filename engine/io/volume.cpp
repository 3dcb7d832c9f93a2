/*
 * Turns a path into a readable archive source and serves positioned reads from it, either from one
 * file or from volume files joined end to end. ArchiveSource::open decides by the file name alone:
 * the name parsers recognise a volume, the sibling lookups collect the rest of its set, and
 * VolumeSet::create lays the files out on one offset range. Reads then pass from the stream views
 * through ArchiveSource to the file or set, ending in one pread. A single call may therefore
 * return less than asked; read_full_at repeats it. Sets share a small descriptor cache and an
 * end-reached flag, which missing_volume_error later consults.
 */
#include "engine/io/volume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "engine/base/utf8.hpp"
#include "engine/io/sys.hpp"

namespace ombix {

namespace fs = std::filesystem;

FileHandle::~FileHandle() {
    // A negative descriptor means there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// One pread of at most kMaxReadChunk bytes.
IoResult<size_t> pread_some(int fd, std::span<uint8_t> buf, uint64_t offset) {
    if (buf.empty()) return size_t{0};
    // The system offset is the signed off_t, so a larger offset cannot be expressed and counts as
    // the end of data, not as an error.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
    return sys::pread(fd, buf.first(std::min(buf.size(), kMaxReadChunk)), offset);
}

// Archives, volumes and companion data files alike: a named pipe or a
// device put where one is expected is refused rather than blocking.
IoResult<SharedFile> open_read_only(const fs::path& path) {
    OMBIX_ASSIGN(int fd, sys::open_regular(AT_FDCWD, path.c_str()));
    return std::make_shared<const FileHandle>(fd);
}

// Metadata of a path, following links: its size when it is a regular file.
enum class Probe { Regular, NotRegular, Missing, Failed };
// size is written only for Regular, and err only when stat itself fails. ENOTDIR counts as Missing
// because a path that runs through a plain file cannot exist.
Probe probe(const fs::path& path, uint64_t* size = nullptr, int* err = nullptr) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (err) *err = errno;
        return errno == ENOENT || errno == ENOTDIR ? Probe::Missing : Probe::Failed;
    }
    if (!S_ISREG(st.st_mode)) return Probe::NotRegular;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return Probe::Regular;
}

// A failed stat also gives false here. Code that must tell a failure from an absent file calls
// probe directly, as VolumeSet::create does.
bool is_regular(const fs::path& p) { return probe(p) == Probe::Regular; }

// Changes only the bytes A to Z, whatever the locale, so UTF-8 sequences survive and the length
// stays the same. rar_first_volume_name relies on that to apply positions found in the lowered
// copy to the original name.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Testing the function first matters: calling an empty std::function throws.
bool has_archive_suffix(std::string_view stem, const volume::ArchiveNameCheck& is_archive) { return is_archive && is_archive(stem); }

// An empty string passes, so callers make sure that at least one character is present.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only; an empty string gives 0. Checking after each digit keeps v within 32 bits
// before the next multiplication, so the 64-bit value cannot wrap however long the input is:
// 4294967295 is accepted, 4294967296 is not.
std::optional<uint32_t> parse_u32(std::string_view digits) {
    uint64_t v = 0;
    for (char c : digits) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

fs::path join(const fs::path& folder, const std::string& name) { return folder.empty() ? fs::path(name) : folder / name; }

// Volume files named with another letter case than the one we derive
// (a.Z01 beside a.zip, a.z01 beside a.ZIP) are found through one listing
// of the folder, made on the first miss.
class SiblingFinder {
public:
    explicit SiblingFinder(fs::path folder) : folder_(std::move(folder)) {}

    // The regular file in the folder named `name`, matched exactly first,
    // then ignoring ASCII case.
    std::optional<fs::path> find(const std::string& name) {
        fs::path exact = join(folder_, name);
        if (is_regular(exact)) return exact;
        // Later misses reuse this listing, so one finder can look up a long run of parts without
        // reading the folder again.
        if (!listed_) list();
        auto it = by_lower_.find(ascii_lower(name));
        if (it == by_lower_.end()) return std::nullopt;
        for (const std::string& other : it->second) {
            fs::path p = join(folder_, other);
            // The exact name has already failed, so it is skipped. If several spellings exist, the
            // first regular file in folder order wins, and a directory with a matching name is
            // passed over.
            if (other != name && is_regular(p)) return p;
        }
        return std::nullopt;
    }

private:
    void list() {
        // Set before reading, so a folder that cannot be listed is not tried again; lookups then
        // rest on exact names and whatever was gathered.
        listed_ = true;
        std::error_code ec;
        fs::directory_iterator it(folder_.empty() ? fs::path(".") : folder_, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::string n = it->path().filename().string();
            // The key is built from n before push_back takes the string over; the object
            // expression of a call is evaluated before its arguments.
            by_lower_[ascii_lower(n)].push_back(std::move(n));
        }
    }

    fs::path folder_;
    bool listed_ = false;
    std::unordered_map<std::string, std::vector<std::string>> by_lower_;
};

// Counts the volumes present without a break from 1, then looks for later ones that would prove a
// hole. With .001, .002 and .004 on disk, k is 2, m is 3, and the listed 4 makes the set fail with
// .003 as the missing volume.
Result<ArchiveSourcePtr> open_numbered(const fs::path& path, const volume::NumberedName& nn,
                                       const volume::ArchiveNameCheck& is_archive) {
    const fs::path folder = path.parent_path();
    const std::string& stem = nn.stem;
    auto volume_path = [&](uint32_t i) { return join(folder, volume::numbered_name(stem, i, nn.width)); };

    std::vector<fs::path> found;
    // The i != 0 condition ends the loop if the 32-bit counter wraps.
    for (uint32_t i = 1; i != 0; ++i) {
        fs::path p = volume_path(i);
        if (!is_regular(p)) break;
        found.push_back(std::move(p));
    }
    uint64_t k = found.size();
    uint64_t m = k + 1;

    bool gap = false;
    if (m <= std::numeric_limits<uint32_t>::max()) {
        auto listed = volume::scan_numbered_siblings(folder, stem, nn.width, is_archive);
        if (!listed) {
            // Without a listing, only the number right after the missing one is tested, by stat.
            gap = m + 1 <= std::numeric_limits<uint32_t>::max() && is_regular(volume_path(static_cast<uint32_t>(m + 1)));
        } else {
            // The scan goes by names alone, so each candidate above m is checked to be a regular
            // file before it counts as a gap.
            for (uint32_t n : *listed)
                if (n > m && is_regular(volume_path(n))) { gap = true; break; }
        }
    }

    fs::path missing = volume_path(static_cast<uint32_t>(m));
    // The opened number must itself lie in the unbroken run. A complete set also remembers the
    // path of volume m, so that running out of data later can be reported as that volume missing.
    Result<ArchiveSourcePtr> r = (k == 0 || nn.number >= m || gap)
                                     ? Result<ArchiveSourcePtr>(fail(EngineError::missing_volume(missing.string())))
                                     : VolumeSet::create(join(folder, stem), std::move(found), false, missing);
    if (r) return r;
    // A file such as notes.002 whose stem names no archive is not a volume.
    if (nn.number == 1 || !r.error().is(EngineError::Kind::MissingVolume) || has_archive_suffix(stem, is_archive)) return r;
    return ArchiveFile::open(path);
}

}  // namespace

// ---- ArchiveFile ----

Result<ArchiveSourcePtr> ArchiveFile::open(const fs::path& path) {
    auto file = open_read_only(path);
    if (!file) return fail(EngineError::io(file.error(), path.string()));
    struct stat st;
    // The size comes from the open descriptor, so it describes the file that will be read even if
    // the path is replaced meanwhile.
    if (::fstat((*file)->fd(), &st) != 0) return fail(EngineError::io(IoError::from_errno(errno), path.string()));
    return std::make_shared<const ArchiveSource>(ArchiveFile(path, static_cast<uint64_t>(st.st_size), *file));
}

IoResult<size_t> ArchiveFile::read_at(std::span<uint8_t> buf, uint64_t offset) const {
    // The recorded size does not clip the read; the end is wherever pread reports it.
    return pread_some(file_->fd(), buf, offset);
}

// ---- VolumeSet ----

Result<ArchiveSourcePtr> VolumeSet::create(fs::path whole_path, std::vector<fs::path> volume_paths, bool zip_split,
                                           std::optional<fs::path> next_volume) {
    VolumeSet set;
    set.whole_path_ = std::move(whole_path);
    set.next_volume_ = std::move(next_volume);
    set.zip_split_ = zip_split;
    set.volumes_.reserve(volume_paths.size());
    uint64_t start = 0;
    for (fs::path& p : volume_paths) {
        uint64_t size = 0;
        int err = 0;
        switch (probe(p, &size, &err)) {
        case Probe::Regular: break;
        case Probe::Missing:
        case Probe::NotRegular: return fail(EngineError::missing_volume(p.string()));
        case Probe::Failed: return fail(EngineError::io(IoError::from_errno(err), p.string()));
        }
        set.volumes_.push_back({std::move(p), start});
        // Compares against the room left instead of adding first, since the sum could wrap.
        if (size > std::numeric_limits<uint64_t>::max() - start)
            return fail(EngineError::unsupported("volume set larger than 2^64 bytes"));
        start += size;
    }
    set.total_size_ = start;
    return std::make_shared<const ArchiveSource>(std::move(set));
}

IoResult<size_t> VolumeSet::read_at(std::span<uint8_t> buf, uint64_t offset) const {
    if (offset >= total_size_) {
        // Only a read that wanted bytes marks the end; an empty one says nothing about missing
        // data.
        if (!buf.empty()) state_->end_reached.store(true, std::memory_order_release);
        return size_t{0};
    }
    if (buf.empty()) return size_t{0};

    // The last volume whose start <= offset.
    auto it = std::upper_bound(volumes_.begin(), volumes_.end(), offset,
                               [](uint64_t off, const Volume& v) { return off < v.start; });
    size_t index = static_cast<size_t>(it - volumes_.begin()) - 1;
    const Volume& vol = volumes_[index];
    uint64_t end = index + 1 < volumes_.size() ? volumes_[index + 1].start : total_size_;
    size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - offset));

    SharedFile file;
    {
        std::lock_guard g(state_->lock);
        auto& open = state_->open;
        auto hit = std::find_if(open.begin(), open.end(), [&](const auto& e) { return e.first == index; });
        if (hit != open.end()) {
            // Copied before the rotation, after which hit refers to another entry. The copy also
            // keeps the descriptor open for this read if another thread evicts the entry.
            file = hit->second;
            // Moves the hit to the front and keeps the order of the others: 5, 3, 8 with a hit on
            // 8 becomes 8, 5, 3.
            std::rotate(open.begin(), hit, hit + 1);
        }
    }
    if (!file) {
        // The file is opened outside the lock, so a slow open does not hold up readers of volumes
        // that are already cached.
        auto opened = open_read_only(vol.path);
        if (!opened) return fail(volume::error_with_path(vol.path, opened.error()));
        file = *opened;
        std::lock_guard g(state_->lock);
        auto& open = state_->open;
        open.insert(open.begin(), {index, file});
        // Drops the least recently used entry. Its descriptor closes once the last read still
        // holding it finishes.
        if (open.size() > kOpenLimit) open.resize(kOpenLimit);
    }
    auto n = pread_some(file->fd(), buf.first(len), offset - vol.start);
    if (!n) return fail(volume::error_with_path(vol.path, n.error()));
    return *n;
}

std::vector<size_t> VolumeSet::open_volumes() const {
    std::lock_guard g(state_->lock);
    std::vector<size_t> out;
    for (const auto& e : state_->open) out.push_back(e.first);
    return out;
}

EngineError VolumeSet::missing_volume_error(const ArchiveSource& source, EngineError error) {
    const VolumeSet* set = source.volume_set();
    if (!set) return error;
    // An Io error that carries a path already names the file that failed, so it is kept. The flag
    // is also required, because corrupt data in the middle of a set does not point to a missing
    // volume.
    bool ends_data = error.is(EngineError::Kind::Corrupt) || (error.is(EngineError::Kind::Io) && !error.path());
    if (ends_data && set->end_reached() && set->next_volume_)
        return EngineError::missing_volume(set->next_volume_->string());
    return error;
}

// ---- ArchiveSource ----

Result<ArchiveSourcePtr> ArchiveSource::open(const fs::path& path, const volume::ArchiveNameCheck& is_archive) {
    fs::path name_path = path.filename();
    std::string name = name_path.string();
    // Names that are not valid UTF-8 are never parsed as volume names; they open as plain files.
    if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) return ArchiveFile::open(path);

    if (auto nn = volume::parse_numbered_name(name, is_archive)) return open_numbered(path, *nn, is_archive);

    if (auto stem = volume::parse_zip_part_name(name)) {
        // The part's letter suggests the case of the .zip file; any case is
        // accepted, since names on Linux are case-sensitive.
        size_t dot = name.rfind('.');
        // The index is in range: parse_zip_part_name accepted the name, so at least three
        // characters follow this same dot.
        bool upper = name[dot + 1] == 'Z';
        std::string first = *stem + (upper ? ".ZIP" : ".zip");
        std::string second = *stem + (upper ? ".zip" : ".ZIP");
        SiblingFinder finder(path.parent_path());
        std::optional<fs::path> zip = finder.find(first);
        // The first lookup already ignores case, but only through the folder listing. This one can
        // still find the other spelling by its exact name when the folder cannot be listed.
        if (!zip) zip = finder.find(second);
        if (!zip) return fail(EngineError::missing_volume(join(path.parent_path(), first).string()));
        return open_zip_split(*zip);
    }
    return ArchiveFile::open(path);
}

Result<ArchiveSourcePtr> ArchiveSource::open_zip_split(const fs::path& zip_path, std::optional<uint64_t> disk_count) {
    const fs::path folder = zip_path.parent_path();
    std::string name = zip_path.filename().string();
    char letter = name.ends_with(".ZIP") ? 'Z' : 'z';
    std::string stem;
    // Cuts the four-byte suffix, so a.zip gives a. The mask test refuses a cut that would land
    // inside a multi-byte UTF-8 character, and a name of four bytes or fewer leaves the stem
    // empty.
    if (name.size() > 4 && (static_cast<uint8_t>(name[name.size() - 4]) & 0xC0) != 0x80)
        stem = name.substr(0, name.size() - 4);

    SiblingFinder finder(folder);
    std::vector<fs::path> parts;
    if (disk_count) {
        uint64_t c = *disk_count;
        // The count includes the .zip itself, so 3 disks need parts 1 and 2, and a count of 0 or 1
        // needs none. Writing i + 1 <= c avoids the wrap that c - 1 would have at 0.
        for (uint64_t i = 1; i + 1 <= c && i <= std::numeric_limits<uint32_t>::max(); ++i) {
            std::string part = volume::zip_part_name(stem, letter, static_cast<uint32_t>(i));
            auto p = finder.find(part);
            if (!p) return fail(EngineError::missing_volume(join(folder, part).string()));
            parts.push_back(std::move(*p));
        }
    } else {
        uint32_t i = 1;
        for (; i < std::numeric_limits<uint32_t>::max(); ++i) {
            auto p = finder.find(volume::zip_part_name(stem, letter, i));
            if (!p) break;
            parts.push_back(std::move(*p));
        }
        // After the loop i is the first absent part. With z01, z02 and z04 present, i is 3, and
        // finding part 4 shows that z03 is missing.
        if (i < std::numeric_limits<uint32_t>::max() && finder.find(volume::zip_part_name(stem, letter, i + 1)))
            return fail(EngineError::missing_volume(join(folder, volume::zip_part_name(stem, letter, i)).string()));
    }
    // The .zip is the last disk of a split archive, so its bytes come after those of the numbered
    // parts.
    parts.push_back(zip_path);
    // No next volume is given, so missing_volume_error leaves the errors of a ZIP split set
    // unchanged.
    return VolumeSet::create(zip_path, std::move(parts), true, std::nullopt);
}

const fs::path& ArchiveSource::path() const {
    // The variant holds one of two types, so when file() is null, volume_set() is not. The other
    // accessors rely on the same rule.
    if (const ArchiveFile* f = file()) return f->path();
    return volume_set()->whole_path();
}

uint64_t ArchiveSource::size() const {
    if (const ArchiveFile* f = file()) return f->size();
    return volume_set()->total_size();
}

uint64_t ArchiveSource::volume_count() const {
    if (file()) return 1;
    return volume_set()->volumes().size();
}

IoResult<size_t> ArchiveSource::read_at(std::span<uint8_t> buf, uint64_t offset) const {
    if (const ArchiveFile* f = file()) return f->read_at(buf, offset);
    return volume_set()->read_at(buf, offset);
}

IoResult<size_t> ArchiveSource::read_full_at(std::span<uint8_t> buf, uint64_t offset) const {
    // Repetition is needed because read_at stops at each volume boundary. The lambda receives the
    // unfilled rest and the count so far.
    return io::fill(buf, [&](std::span<uint8_t> rest, size_t got) -> IoResult<size_t> {
        if (offset + got < offset) return size_t{0};  // past the end of the offset range
        return read_at(rest, offset + got);
    });
}

IoStatus ArchiveSource::read_exact_at(std::span<uint8_t> buf, uint64_t offset) const {
    OMBIX_ASSIGN(size_t got, read_full_at(buf, offset));
    if (got < buf.size()) return fail(IoError::unexpected_eof());
    return {};
}

Status ArchiveSource::read_exact_or_corrupt(std::span<uint8_t> buf, uint64_t offset) const {
    auto r = read_exact_at(buf, offset);
    if (r) return {};
    if (r.error().kind() == IoKind::UnexpectedEof) return fail(EngineError::corrupt("unexpected end of file"));
    // The path is left out, which lets VolumeSet::missing_volume_error still consider the error an
    // end of data.
    return fail(EngineError::io(r.error()));
}

// ---- names ----

namespace volume {

std::optional<NumberedName> parse_numbered_name(std::string_view name, const ArchiveNameCheck& is_archive) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view digits = name.substr(dot + 1);
    if (digits.size() < 3 || !all_digits(digits)) return std::nullopt;
    std::string_view stem = name.substr(0, dot);
    // Checked before the number is parsed: a name such as log.2024 is a volume only if its stem is
    // an archive name.
    if (digits.size() > 3 && !has_archive_suffix(stem, is_archive)) return std::nullopt;
    auto number = parse_u32(digits);
    if (!number || *number == 0) return std::nullopt;
    // A leading zero shows the padding in use: 0001 means width 4. Without one the padding is
    // unknown, and 3 is assumed, so 1000 belongs to a set that begins at 001.
    uint32_t width = digits[0] == '0' ? static_cast<uint32_t>(digits.size()) : 3;
    return NumberedName{std::string(stem), *number, width};
}

std::optional<std::string> parse_zip_part_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (ext.size() < 3 || (ext[0] != 'z' && ext[0] != 'Z')) return std::nullopt;
    std::string_view digits = ext.substr(1);
    // An all-zero number is refused, since parts count from 1. The value is never converted, so
    // its length has no limit here.
    if (!all_digits(digits) || digits.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(0, dot));
}

std::string numbered_name(std::string_view stem, uint32_t number, uint32_t width) {
    std::string digits = std::to_string(number);
    // Pads but never shortens: with width 3, 7 becomes 007 and 1000 stays 1000.
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    std::string out(stem);
    out += '.';
    out += digits;
    return out;
}

std::string zip_part_name(std::string_view stem, char letter, uint32_t number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 2) digits.insert(0, 1, '0');
    std::string out(stem);
    out += '.';
    out += letter;
    out += digits;
    return out;
}

IoResult<std::vector<uint32_t>> scan_numbered_siblings(const fs::path& folder, std::string_view stem, uint32_t width,
                                                       const ArchiveNameCheck& is_archive) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end;
    if (ec) return fail(IoError::from_errno(ec.value()));
    const bool stem_is_archive = has_archive_suffix(stem, is_archive);
    std::vector<uint32_t> out;
    // An error part-way through ends the scan, and the numbers gathered so far are returned; only
    // a folder that cannot be opened is a failure.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // The length test comes first, which keeps the index of the dot in range and leaves at
        // least one digit.
        if (name.size() <= stem.size() + 1 || !name.starts_with(stem) || name[stem.size()] != '.') continue;
        std::string_view digits = std::string_view(name).substr(stem.size() + 1);
        if (digits.size() < width || (digits.size() > width && !stem_is_archive) || !all_digits(digits)) continue;
        auto value = parse_u32(digits);
        if (!value || *value == 0) continue;
        // Formats the value again and drops the dot, to accept only the spelling this set would
        // use. With width 3, 0012 parses as 12 but formats as 012, so it is skipped.
        if (numbered_name("", *value, width).substr(1) != digits) continue;
        out.push_back(*value);
    }
    return out;
}

std::optional<std::string> whole_archive_name(std::string_view name, const ArchiveNameCheck& is_archive) {
    if (auto nn = parse_numbered_name(name, is_archive)) return std::move(nn->stem);
    // Works on the name alone: the suffix is lower case whatever the part used, and nothing checks
    // that the file exists.
    if (auto stem = parse_zip_part_name(name)) return *stem + ".zip";
    return std::nullopt;
}

std::optional<std::string> whole_archive_name_of(const fs::path& path, const ArchiveNameCheck& is_archive) {
    std::string name = path.filename().string();
    if (!utf8::valid(name)) return std::nullopt;
    return whole_archive_name(name, is_archive);
}

std::string rar_first_volume_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    if (lower.ends_with(".rar")) {
        // name.partNN.rar, compared ignoring case
        size_t digits_end = lower.size() - 4;
        size_t digits_start = digits_end;
        while (digits_start > 0 && lower[digits_start - 1] >= '0' && lower[digits_start - 1] <= '9') --digits_start;
        // In x.part07.rar the digits span positions 6 to 8, and the five characters before them
        // are .part. Only the digits are replaced, at the same width, so the letter case of the
        // rest is kept.
        if (digits_start < digits_end && digits_start >= 5 &&
            std::string_view(lower).substr(digits_start - 5, 5) == ".part") {
            std::string out(name);
            size_t width = digits_end - digits_start;
            out.replace(digits_start, width, std::string(width - 1, '0') + "1");
            return out;
        }
        return std::string(name);
    }
    size_t dot = name.rfind('.');
    // The length test guards the indexing: exactly three characters follow the dot, a letter and
    // two digits.
    if (dot != std::string_view::npos && name.size() - dot == 4 && (lower[dot + 1] == 'r' || lower[dot + 1] == 's') &&
        all_digits(name.substr(dot + 2)))
        return std::string(name.substr(0, dot)) + ".rar";
    return std::string(name);
}

std::optional<fs::path> find_sibling(const fs::path& path) {
    if (is_regular(path)) return path;
    std::string name = path.filename().string();
    if (name.empty()) return std::nullopt;
    // The finder lives for this call only, so each inexact lookup lists the folder anew.
    return SiblingFinder(path.parent_path()).find(name);
}

IoError error_with_path(const fs::path& path, const IoError& error) {
    // The error number is carried over, so callers can still examine the cause after the text has
    // changed.
    return IoError(error.kind(), path.string() + ": " + error.text(), error.errnum());
}

}  // namespace volume

// ---- stream views ----

IoResult<size_t> SourceReader::read(std::span<uint8_t> buf) {
    OMBIX_ASSIGN(size_t n, source_->read_at(buf, offset_));
    // Advances by the count actually read, so a read cut short at a volume boundary continues in
    // the next volume on the following call.
    offset_ += n;
    return n;
}

IoResult<size_t> CancellableReader::read_buf(std::span<uint8_t> buf) {
    // Tested once per call, before the read: a read already under way is not interrupted. The
    // relaxed load orders no other memory.
    if (flag_->load(std::memory_order_relaxed)) return fail(IoError::other("aborted"));
    OMBIX_ASSIGN(size_t n, source_->read_at(buf, offset_));
    offset_ += n;
    return n;
}

IoResult<size_t> BufferedSource::read_source(std::span<uint8_t> dst) {
    // flag_ is null unless the buffer was built from a CancellableReader.
    if (flag_ && flag_->load(std::memory_order_relaxed)) return fail(IoError::other("aborted"));
    OMBIX_ASSIGN(size_t n, source_->read_at(dst, offset_));
    offset_ += n;
    return n;
}

IoResult<size_t> BufferedSource::read(std::span<uint8_t> dst) {
    if (dst.empty()) return size_t{0};
    if (pos_ == len_) {
        pos_ = len_ = 0;
        // A request at least as large as the buffer skips the copy, but only once the buffer is
        // empty, or bytes would be delivered out of order. With 100 bytes left, a large read
        // returns those 100 and the next one goes directly to the source.
        if (dst.size() >= buf_.size()) return read_source(dst);
        OMBIX_ASSIGN(len_, read_source(buf_));
    }
    size_t n = std::min(len_ - pos_, dst.size());
    std::memcpy(dst.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

IoResult<size_t> BoundedSourceReader::read_direct(std::span<uint8_t> dst) {
    // limit_ counts bytes not yet fetched from the source. Since n is at most want, the
    // subtraction below cannot wrap. With a limit of 100 and a 64-byte buffer, the first fill
    // leaves 36.
    size_t want = static_cast<size_t>(std::min<uint64_t>(dst.size(), limit_));
    // At the limit the source is not called, so a volume set's end-reached flag is not touched.
    if (want == 0) return size_t{0};
    OMBIX_ASSIGN(size_t n, source_->read_at(dst.first(want), offset_));
    offset_ += n;
    limit_ -= n;
    return n;
}

IoResult<std::span<const uint8_t>> BoundedSourceReader::fill_buf() {
    if (pos_ == len_) {
        pos_ = len_ = 0;
        OMBIX_ASSIGN(len_, read_direct(buf_));
    }
    // The span points into buf_ and holds only until the next refill. Bytes stay buffered until
    // consume or read moves pos_, so calling this twice returns the same ones.
    return std::span<const uint8_t>(buf_.data() + pos_, len_ - pos_);
}

IoResult<size_t> BoundedSourceReader::read(std::span<uint8_t> dst) {
    if (dst.empty()) return size_t{0};
    // Going directly to the source needs an empty buffer, to keep the bytes in order; read_direct
    // applies the limit on this route too.
    if (pos_ == len_ && dst.size() >= buf_.size()) return read_direct(dst);
    OMBIX_ASSIGN(auto avail, fill_buf());
    size_t n = std::min(avail.size(), dst.size());
    std::memcpy(dst.data(), avail.data(), n);
    pos_ += n;
    return n;
}

IoStatus BoundedSourceReader::read_exact(std::span<uint8_t> dst) { return io::read_exact(*this, dst); }

}  // namespace ombix
