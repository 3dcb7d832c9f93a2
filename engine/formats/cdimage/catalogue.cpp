#include "engine/formats/cdimage/catalogue.hpp"

#include <array>
#include <optional>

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
