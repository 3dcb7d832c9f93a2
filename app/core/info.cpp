/*
 * Turns an open archive's listing and its file on disk into labelled text rows. rows sums the tree
 * through totals, then asks archive_files about the volumes and reads the modification time.
 * archive_files probes the two RAR naming schemes name by name with stat and leaves other splits
 * to the engine's ArchiveSource. When a look at the disk fails, the single file stands in or the
 * row is left out, so the caller gets no error. Nothing is kept between calls.
 */
#include "app/core/info.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/core/browse.hpp"
#include "app/core/l10n.hpp"
#include "engine/archive/format.hpp"
#include "engine/base/utf8.hpp"
#include "engine/io/volume.hpp"

namespace ombix::app::info {

namespace {

namespace fs = std::filesystem;

// Compares before adding, because an unsigned sum would wrap round to a small number: with b = 5,
// an a above UINT64_MAX - 5 gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Changes ASCII letters only and keeps the length, so an offset found in the lowered copy also
// fits the original name; numbered_rar_set depends on that.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// stat follows symbolic links, so a link to a regular file counts as a volume; a folder or a
// failed stat gives none.
std::optional<uint64_t> regular_file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// The total of the volumes' sizes; none when one cannot be examined.
std::optional<ArchiveFiles> sum_of(const std::vector<std::string>& volumes) {
    ArchiveFiles out{volumes.size(), 0};
    for (const std::string& v : volumes) {
        auto size = regular_file_size(v);
        // A volume can vanish after existing_volumes saw it. archive_files then reports the named
        // file alone instead of a partial sum.
        if (!size) return std::nullopt;
        out.size = saturating_add(out.size, *size);
    }
    return out;
}

// name.partN.rar (the last ".part" counts): the volumes from part 1 up.
std::optional<std::vector<std::string>> numbered_rar_set(const std::string& path, std::string_view name) {
    std::string lower = ascii_lower(name);
    if (!lower.ends_with(".rar")) return std::nullopt;
    std::string_view stem = std::string_view(lower).substr(0, lower.size() - 4);
    size_t part = stem.rfind(".part");
    if (part == std::string_view::npos) return std::nullopt;
    // For Film.PART02.rar the lowered stem is film.part02, part is 4 and digits_at is 9, which
    // leaves two digits. The prefix Film.PART and the suffix .rar are cut from the original name
    // to keep its case.
    size_t digits_at = part + 5;
    if (digits_at == stem.size()) return std::nullopt;
    for (size_t i = digits_at; i < stem.size(); ++i)
        if (!is_digit(stem[i])) return std::nullopt;
    std::string prefix(name.substr(0, digits_at));
    std::string suffix(name.substr(name.size() - 4));
    auto digits = static_cast<uint32_t>(stem.size() - digits_at);
    // Counting from 1 gives the same list whichever part was opened. If part 1 is missing the list
    // is empty but still present, so archive_files skips old_rar_set and goes on to the engine.
    return existing_volumes(
        [&](uint32_t n) -> std::optional<std::string> { return part_volume_name(path, prefix, digits, suffix, n); }, 1,
        UINT32_MAX);
}

// name.rar with name.r00, name.r01 ...: the volumes when the name is one of
// them and the first exists.
std::optional<std::vector<std::string>> old_rar_set(const std::string& path, std::string_view name) {
    size_t dot = name.rfind('.');
    // Exactly three characters are required: ext[0] to ext[2] are read below, and the last three
    // bytes of the path are replaced.
    if (dot == std::string_view::npos || name.size() - dot - 1 != 3) return std::nullopt;
    std::string ext = ascii_lower(name.substr(dot + 1));
    bool rar = ext == "rar";
    bool numbered = ext[0] >= 'r' && ext[0] <= 'z' && is_digit(ext[1]) && is_digit(ext[2]);
    if (!rar && !numbered) return std::nullopt;
    // Sets written on systems that shout keep their case throughout.
    bool upper = name[dot + 1] >= 'A' && name[dot + 1] <= 'Z';
    // Film.r05 leads to Film.rar and Film.R05 to Film.RAR; old_volume_name reads the case back
    // from this path for the other volumes.
    std::string first = path.substr(0, path.size() - 3) + (upper ? "RAR" : "rar");
    if (!regular_file_size(first)) return std::nullopt;
    std::vector<std::string> out{first};
    // The end of 900 comes from nine letters, r to z, with a hundred numbers each.
    for (std::string& v :
         existing_volumes([&](uint32_t n) -> std::optional<std::string> { return old_volume_name(first, n); }, 0, 900))
        out.push_back(std::move(v));
    return out;
}

std::string count_text(uint64_t n) { return std::to_string(n); }

}  // namespace

Totals totals(const ArchiveListing& l, std::span<const uint32_t> selected) {
    std::vector<uint32_t> entries;
    if (selected.empty()) {
        if (!l.tree.nodes.empty()) Tree::collect_entries(l.tree, Tree::kRoot, entries);
    } else {
        // Node numbers outside the tree are passed over here, and entry numbers outside the table
        // in the loop below.
        for (uint32_t n : selected)
            if (n < l.tree.nodes.size()) Tree::collect_entries(l.tree, n, entries);
    }
    Totals t;
    for (uint32_t i : entries) {
        if (i >= l.table.size()) continue;
        const Entry& e = l.table.entry(i);
        if (e.encrypted()) t.encrypted = true;
        if (e.kind() == EntryKind::Folder) {
            ++t.folders;
            continue;
        }
        ++t.files;
        t.size = saturating_add(t.size, e.size);
        // One file without a packed size makes the sum too low, so the flag is cleared and rows
        // shows neither packed size nor ratio.
        if (auto p = e.packed_size()) t.packed = saturating_add(t.packed, *p);
        else t.packed_complete = false;
    }
    if (selected.empty()) {
        // Counts nodes instead of entries, since a folder implied by a path has a node but no
        // entry. Starting at 1 leaves out the root.
        t.folders = 0;
        for (size_t n = 1; n < l.tree.nodes.size(); ++n)
            if (l.tree.nodes[n].is_folder) ++t.folders;
    }
    return t;
}

std::string ratio_text(uint64_t packed, uint64_t size) {
    double ratio = static_cast<double>(packed) / static_cast<double>(size) * 100.0;
    char buf[48];
    // nearbyint rounds in the default mode: halves go to the even neighbour.
    std::snprintf(buf, sizeof buf, "%.0f %%", std::nearbyint(ratio));
    return buf;
}

std::vector<std::string> existing_volumes(const VolumeNaming& name, uint32_t first, uint32_t end) {
    std::vector<std::string> out;
    for (uint32_t n = first; n < end; ++n) {
        auto path = name(n);
        // Stopping at the first miss lets numbered_rar_set pass UINT32_MAX as the end without a
        // long search.
        if (!path || !regular_file_size(*path)) break;
        out.push_back(std::move(*path));
    }
    return out;
}

std::string part_volume_name(std::string_view archive_path, std::string_view prefix, uint32_t digits,
                             std::string_view suffix, uint32_t n) {
    std::string number = std::to_string(n);
    // digits is a least width: with 2, the number 9 becomes 09 and 100 stays 100.
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    std::string name = std::string(prefix) + number + std::string(suffix);
    size_t slash = archive_path.rfind('/');
    return slash == std::string_view::npos ? name : std::string(archive_path.substr(0, slash + 1)) + name;
}

std::string old_volume_name(std::string_view first_volume, uint32_t n) {
    size_t dot = first_volume.rfind('.');
    std::string_view base = dot == std::string_view::npos ? first_volume : first_volume.substr(0, dot);
    bool upper = dot != std::string_view::npos && dot + 1 < first_volume.size() && first_volume[dot + 1] >= 'A' &&
                 first_volume[dot + 1] <= 'Z';
    char ext[8];
    // n = 137 gives s37: 137 / 100 moves one letter on from r and the remainder is 37. n must stay
    // below 900 to end at z.
    std::snprintf(ext, sizeof ext, "%c%02u", static_cast<char>((upper ? 'R' : 'r') + n / 100), n % 100);
    return std::string(base) + "." + ext;
}

std::optional<ArchiveFiles> archive_files(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    ArchiveFiles single{1, static_cast<uint64_t>(st.st_size)};
    std::string name = fs::path(path).filename().string();
    if (!utf8::valid(name)) return single;

    std::optional<std::vector<std::string>> rar = numbered_rar_set(path, name);
    if (!rar) rar = old_rar_set(path, name);
    if (rar && !rar->empty()) {
        // A lone .rar with no further volumes is an ordinary archive, so the engine need not open
        // it.
        if (rar->size() == 1) return single;
        return sum_of(*rar).value_or(single);
    }

    auto source = ascii_lower(name).ends_with(".zip") ? ArchiveSource::open_zip_split(path)
                                                      : ArchiveSource::open(path, format::is_archive_name);
    // Also reached for ordinary archives; a source that fails to open or has one volume keeps the
    // size from stat.
    if (!source || (*source)->volume_count() < 2) return single;
    return ArchiveFiles{(*source)->volume_count(), (*source)->size()};
}

std::optional<std::vector<Row>> rows(const ArchiveListing* listing, const std::optional<std::string>& archive_path,
                                     std::span<const uint32_t> selected, const DateText& date) {
    namespace msg = l10n::msg;
    if (!listing || !listing->complete || !archive_path) return std::nullopt;
    const ArchiveListing& l = *listing;
    Totals t = totals(l, selected);
    fs::path path(*archive_path);

    std::vector<Row> out;
    // File names on disk are bytes and need not be valid UTF-8, hence the lossy conversion before
    // display.
    out.push_back({msg::kFile64, utf8::lossy(path.filename().string())});
    out.push_back({msg::kWhere65, path.has_filename() ? utf8::lossy(path.parent_path().string()) : std::string()});
    std::string format(format_name(l.format));
    for (char& c : format)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back({msg::kFormat66, format});
    // Counts the selected rows themselves, while the file and folder counts below include what
    // lies under them.
    if (!selected.empty()) out.push_back({msg::kSelection, count_text(selected.size())});
    out.push_back({msg::kFiles, count_text(t.files)});
    out.push_back({msg::kFolders, count_text(t.folders)});
    out.push_back({msg::kSize69, browse::size_text(t.size)});
    // 7z packs files together in solid blocks; the sizes it records per
    // file say little, so it shows none.
    if (t.packed_complete && t.packed != 0 && l.format != ArchiveFormat::SevenZip) {
        out.push_back({msg::kPacked70, browse::size_text(t.packed)});
        if (t.size != 0) out.push_back({msg::kRatio, ratio_text(t.packed, t.size)});
    }
    out.push_back({msg::kEncrypted, std::string(l10n::text(t.encrypted ? msg::kYes : msg::kNo))});

    struct stat st;
    // The archive may have been moved or deleted since it was listed; the rows from the listing
    // then stand without the disk rows.
    if (::stat(archive_path->c_str(), &st) == 0) {
        if (auto files = archive_files(*archive_path); files && files->count >= 2)
            out.push_back({msg::kArchiveFiles, l10n::fill(l10n::text(msg::kSizeInNPieces),
                                                          {{"{size}", browse::size_text(files->size)},
                                                           {"{n}", count_text(files->count)}})});
        else
            out.push_back({msg::kArchiveFile, browse::size_text(static_cast<uint64_t>(st.st_size))});
        // Times before 1970 and an empty date function give no row.
        if (st.st_mtim.tv_sec >= 0 && date)
            out.push_back({msg::kModified76, date(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec))});
    }
    return out;
}

}  // namespace ombix::app::info
