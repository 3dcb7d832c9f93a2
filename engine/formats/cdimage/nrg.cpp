// Nero images: a footer at the end of the file points at a list of
// big-endian chunks; the track chunks (DAOX, DAOI, ETN2, ETNF) give each
// track's mode and start, and the first data track holding a file system
// is the image.
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/formats/cdimage/image_open.hpp"

namespace ombix::cdimage {

namespace fs = std::filesystem;

namespace {

// Caps the buffer for the chunk list at 1 MiB, whatever offset the footer gives.
constexpr uint64_t kMaxChunkList = 1u << 20;

struct Track {
    uint8_t mode = 0;
    uint64_t start = 0;
};

// Describes where one kind of chunk keeps its records, so that a single loop in open_nero can
// parse all four kinds. Offsets are in bytes, and start_at and mode_at count from the start of a
// record.
struct TrackChunk {
    char id[5];
    size_t record;
    size_t first;      // records start here
    size_t start_at;   // start offset field within a record
    bool start64;
    size_t mode_at;
};

// Every start field and mode byte must lie inside its record, because the parser checks whole
// records and not single fields. For DAOX the 8-byte start at 26 ends at 34, within 42.
constexpr TrackChunk kTrackChunks[] = {
    {"DAOX", 42, 22, 26, true, 14},
    {"DAOI", 30, 22, 22, false, 14},
    {"ETN2", 32, 0, 0, true, 19},
    {"ETNF", 20, 0, 0, false, 11},
};

// The mode byte of the raw header at `start` (byte 15), when readable.
std::optional<uint8_t> mode_byte(const ArchiveSource& file, uint64_t start) {
    uint8_t head[16];
    auto n = file.read_full_at(head, start);
    if (!n || *n != 16) return std::nullopt;
    return head[15];
}

SectorLayout sniff_at(const ArchiveSource& file, uint64_t at) {
    return sniff_layout([&](std::span<uint8_t> b, uint64_t o) { return file.read_full_at(b, o); }, at);
}

// The layout a Nero track mode gives; Unknown for audio tracks.
std::optional<SectorLayout> layout_for_nero_mode(const ArchiveSource& file, uint8_t mode, uint64_t start) {
    switch (mode) {
    case 0: case 2: return SectorLayout::Plain;
    case 3: return SectorLayout::Mode2Cooked;
    // A mode byte that cannot be read compares unequal to 2, so the track falls to the Mode 1
    // layout.
    case 5: case 6: return mode_byte(file, start) == 2 ? SectorLayout::Mode2Form1 : SectorLayout::Mode1;
    case 15: case 17: return mode_byte(file, start) == 2 ? SectorLayout::Mode2Sub : SectorLayout::Mode1Sub;
    // No layout makes open_nero skip the track, while a mode not listed here is still tried by
    // sniffing.
    case 7: case 16: return std::nullopt;
    default: return sniff_at(file, start);
    }
}

}  // namespace

Result<ImageSpec> open_nero(const fs::path& path) {
    OMBIX_ASSIGN(ArchiveSourcePtr source, ArchiveFile::open(path));
    const ArchiveSource& file = *source;
    const uint64_t size = file.size();
    // Keeps size - 12 below from wrapping; 12 bytes cover the longer of the two footers.
    if (size < 12) return fail(EngineError::corrupt("not a Nero image: the file is too short"));
    uint8_t foot[12];
    if (auto r = file.read_exact_at(foot, size - 12); !r) return fail(EngineError::io(r.error()));

    // The chunk list ends where the footer begins. In a file of 1000 bytes that is 988 for NER5,
    // whose offset has 64 bits, and 992 for NERO, whose offset has 32.
    uint64_t start, end;
    if (as_text(std::span(foot, 4)) == "NER5") {
        start = be64(foot + 4);
        end = size - 12;
    } else if (as_text(std::span(foot + 4, 4)) == "NERO") {
        start = be32(foot + 8);
        end = size - 8;
    } else {
        return fail(EngineError::corrupt("not a Nero image: no NER5 or NERO footer"));
    }
    // Testing the order first keeps end - start from wrapping, and also refuses an empty list.
    if (start >= end || end - start > kMaxChunkList) return fail(EngineError::corrupt("Nero image: bad chunk list offset"));
    std::vector<uint8_t> list(end - start);
    if (auto r = file.read_exact_at(list, start); !r) return fail(EngineError::io(r.error()));

    std::vector<Track> tracks;
    // The length check in the loop keeps pos within the list, so this subtraction cannot wrap. A
    // list without "END!" stops when fewer than 8 bytes are left.
    for (size_t pos = 0; list.size() - pos >= 8;) {
        std::string_view id = as_text(std::span(list).subspan(pos, 4));
        const uint64_t len = be32(list.data() + pos + 4);
        if (len > list.size() - pos - 8) return fail(EngineError::corrupt("Nero image: chunk past the end of the list"));
        if (id == "END!") break;
        std::span<const uint8_t> data(list.data() + pos + 8, len);
        for (const TrackChunk& c : kTrackChunks) {
            if (id != c.id) continue;
            // A partial record at the end is dropped. A DAOX chunk of 110 bytes gives (110 - 22) /
            // 42 = 2 records, at 22 and 64, and the last 4 bytes are ignored.
            const size_t count = data.size() < c.first ? 0 : (data.size() - c.first) / c.record;
            for (size_t k = 0; k < count; ++k) {
                const uint8_t* rec = data.data() + c.first + k * c.record;
                tracks.push_back({rec[c.mode_at], c.start64 ? be64(rec + c.start_at) : be32(rec + c.start_at)});
            }
        }
        pos += 8 + len;
    }

    // Tracks are tried in list order, and one that starts past the end of the file is passed over.
    for (const Track& t : tracks) {
        if (t.start >= size) continue;
        auto layout = layout_for_nero_mode(file, t.mode, t.start);
        if (!layout) continue;
        ImageSpec spec{path, t.start, *layout, ArchiveFormat::Nrg};
        if (probe_file_system(spec)) return spec;
        // The stated mode may not fit the data, so the sniffed layout gets a second probe, unless
        // it is the one that has just failed.
        const SectorLayout sniffed = sniff_at(file, t.start);
        if (sniffed != *layout) {
            spec.layout = sniffed;
            if (probe_file_system(spec)) return spec;
        }
    }
    return fail(EngineError::unsupported("no data track with a file system in the Nero image (audio CD?)"));
}

}  // namespace ombix::cdimage
