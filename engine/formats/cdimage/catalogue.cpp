#include "engine/formats/cdimage/catalogue.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "engine/formats/iso9660/iso9660.hpp"
#include "engine/formats/udf/udf.hpp"

namespace ombix::cdimage {

namespace {

constexpr uint32_t kFirstDescriptor = 16;
constexpr uint32_t kScanEnd = 80;

EngineError no_file_system() { return EngineError::unsupported("no ISO 9660 file system found in the image"); }

// A Joliet descriptor's escape sequence names UCS-2 level 1, 2 or 3.
bool is_joliet(std::span<const uint8_t> d) {
    return d[88] == 0x25 && d[89] == 0x2F && (d[90] == 0x40 || d[90] == 0x43 || d[90] == 0x45);
}

// Whether the UDF tree lacks what the Rock Ridge tree beside it holds: a
// path (UDF names cut short or changed), a symbolic link, or a Unix mode.
// genisoimage's UDF is so: its links are empty files and every mode 0444.
bool udf_lacks(const std::vector<ImageEntry>& udf, const std::vector<ImageEntry>& rock_ridge) {
    std::unordered_map<std::string_view, const ImageEntry*> by_path;
    for (const ImageEntry& e : udf) by_path.emplace(e.path, &e);
    for (const ImageEntry& r : rock_ridge) {
        auto it = by_path.find(r.path);
        if (it == by_path.end()) return true;
        const ImageEntry& u = *it->second;
        if (r.kind == EntryKind::Symlink && u.kind != EntryKind::Symlink) return true;
        if (r.mode && (!u.mode || (*u.mode & 07777) != (*r.mode & 07777))) return true;
    }
    return false;
}

}  // namespace

Result<ImageCatalogue> ImageCatalogue::build(const ImageSpec& spec, Progress& progress) {
    OMBIX_ASSIGN(ImageSource source, ImageSource::open(spec));
    std::optional<std::vector<uint8_t>> primary, joliet;
    bool udf = false;
    std::vector<uint8_t> scratch;
    for (uint64_t s = kFirstDescriptor; s < kScanEnd && s < source.sector_count(); ++s) {
        std::vector<uint8_t> d(kSectorSize);
        OMBIX_TRY(source.read(static_cast<uint32_t>(s), 0, d, scratch));
        std::string_view id = as_text(std::span(d).subspan(1, 5));
        if (id == "CD001") {
            if (d[0] == 1 && !primary) primary = d;
            else if (d[0] == 2 && is_joliet(d)) joliet = d;
        } else if (id == "BEA01" || id == "TEA01" || id == "NSR02" || id == "NSR03") {
            udf = true;
        } else {
            break;
        }
    }
    // UDF first; a damaged UDF volume gives way to a sound ISO 9660 tree
    // without a message, and its error counts only when there is none.
    std::optional<EngineError> udf_error;
    if (udf) {
        auto entries = udf::build_catalogue(source, progress);
        if (entries && primary) {
            // A hybrid image: its Rock Ridge tree is read instead when the
            // UDF tree keeps less of the files (names, links, modes).
            auto rr = iso9660::build_catalogue(source, *primary, std::nullopt, progress);
            if (!rr && rr.error().is(EngineError::Kind::Cancelled)) return fail(std::move(rr.error()));
            const bool has_rr = rr && std::any_of(rr->begin(), rr->end(), [](const ImageEntry& e) { return e.mode.has_value(); });
            if (has_rr && udf_lacks(*entries, *rr)) return ImageCatalogue{std::move(source), std::move(*rr)};
        }
        if (entries) return ImageCatalogue{std::move(source), std::move(*entries)};
        if (entries.error().is(EngineError::Kind::Cancelled)) return fail(std::move(entries.error()));
        udf_error = std::move(entries.error());
    }
    if (!primary) return fail(udf_error ? std::move(*udf_error) : no_file_system());
    std::optional<iso9660::Descriptor> j;
    if (joliet) j = *joliet;
    OMBIX_ASSIGN(std::vector<ImageEntry> entries, iso9660::build_catalogue(source, *primary, j, progress));
    return ImageCatalogue{std::move(source), std::move(entries)};
}

}  // namespace ombix::cdimage
