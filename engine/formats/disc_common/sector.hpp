// Sector reading of disc images: whatever the data file's physical layout
// (plain 2048-byte sectors, raw 2352-byte CD sectors in mode 1 or 2,
// 2336-byte mode-2 sectors, 2448-byte raw sectors with subchannel data),
// the file systems above read 2048-byte user-data sectors numbered from the
// start of the data track. Also the catalogue record both file-system
// readers produce (ImageEntry with its Extents) and the byte stream over
// one entry's data (ExtentReader).
//
// Thread safety: an ImageSource only does positioned reads and may be shared
// by any number of threads; each ExtentReader and each scratch buffer
// belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/archive/format.hpp"
#include "engine/base/bytes.hpp"
#include "engine/base/error.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/io/io.hpp"
#include "engine/io/volume.hpp"

namespace ombix::cdimage {

inline constexpr uint32_t kSectorSize = 2048;

enum class SectorLayout : uint8_t {
    Plain = 0,        // 2048-byte user-data sectors
    Mode1 = 1,        // 2352: 12 sync, 4 header, 2048 data, EDC/ECC
    Mode2Form1 = 2,   // 2352: sync, header, 8 subheader, 2048 data, ...
    Mode2Cooked = 3,  // 2336: subheader first, no sync or header
    Mode1Sub = 4,     // 2448: raw mode 1 then 96 subchannel bytes
    Mode2Sub = 5,     // 2448: raw mode 2 then 96 subchannel bytes
    Unknown = 255,    // decided by sniffing when the image is opened
};

// Bytes of one raw sector, and where its user data begins (known layouts).
uint32_t raw_sector_size(SectorLayout layout);
uint32_t user_data_start(SectorLayout layout);

// What opening a disc image decides: the data file, where the data track
// begins in it, its sector layout, and the format to report (None: Iso or
// Bin, decided from the layout).
struct ImageSpec {
    std::filesystem::path path;
    uint64_t data_offset = 0;
    SectorLayout layout = SectorLayout::Unknown;
    ArchiveFormat format = ArchiveFormat::None;
    // The data file already opened (numbered volumes joined), when opening
    // had it at hand; otherwise each operation opens the path.
    ArchiveSourcePtr source = nullptr;
};

// The layout found at offset `at` by the CD sync pattern: none gives Plain;
// then the sector size from where the next sync pattern lies (2352 unless
// found at +2448) and the mode from the header's mode byte. `read_at` is
// (buffer, offset) -> bytes read, or nothing after a failure.
template <class ReadAt>
SectorLayout sniff_layout(ReadAt&& read_at, uint64_t at);
bool is_sync(std::span<const uint8_t> b);

// The opened data file of one operation.
class ImageSource {
public:
    // Opens the path (numbered volumes read as one file) and sniffs an
    // unknown layout.
    static Result<ImageSource> open(const std::filesystem::path& path, uint64_t data_offset, SectorLayout layout);
    static Result<ImageSource> open(const ImageSpec& spec);
    ImageSource(ArchiveSourcePtr source, uint64_t data_offset, SectorLayout layout);
    // Over an open source; an unknown layout is sniffed.
    static ImageSource with_layout(ArchiveSourcePtr source, uint64_t data_offset, SectorLayout layout);

    // Fills dst with user data from `byte_offset` bytes into `sector` (the
    // offset may exceed a sector). Reads past the last whole sector are
    // Corrupt and copy nothing. One positioned read per call.
    Status read(uint32_t sector, uint64_t byte_offset, std::span<uint8_t> dst, std::vector<uint8_t>& scratch) const;

    // Where length bytes from `byte_offset` into `sector` lie in the data
    // file, when the image is one plain file of 2048-byte sectors and they
    // lie within its whole sectors; otherwise none (read them).
    std::optional<FileSpan> span(uint32_t sector, uint64_t byte_offset, uint64_t length) const;

    uint64_t sector_count() const { return sector_count_; }
    SectorLayout layout() const { return layout_; }
    uint64_t data_offset() const { return data_offset_; }
    const ArchiveSource& archive() const { return *source_; }

private:
    ArchiveSourcePtr source_;
    uint64_t data_offset_ = 0;
    uint64_t sector_count_ = 0;
    SectorLayout layout_ = SectorLayout::Plain;
};

// One run of an entry's data.
struct Extent {
    uint64_t length = 0;
    uint32_t sector = 0;
    uint32_t byte_offset = 0;  // into the sector's user data (embedded data)
    bool sparse = false;       // reads as zeros, nothing read from the image
};

// One file, folder, link or special item of an image's catalogue.
struct ImageEntry {
    std::string path;  // relative, '/'-separated, never empty, "." or ".."
    std::vector<Extent> extents;
    std::optional<std::string> link_target;
    std::optional<uint32_t> mode;
    EntryTime time;
    uint64_t size = 0;
    uint32_t key = 0;  // the sector that identifies its data or folder
    EntryKind kind = EntryKind::File;
    // Rock Ridge "ZF": the extents hold zisofs blocks of 2^zisofs_block
    // bytes that decode to `size` bytes; 0 for plain data.
    uint8_t zisofs_block = 0;
};

// The data of one entry as a byte stream. Failures are InvalidData errors
// carrying the engine error (EngineError::from_io gives it back).
// Recorded extents of a plain image are offered as file spans.
class ExtentReader final : public FileBackedSource {
public:
    static constexpr size_t kMaxRead = 1u << 20;

    ExtentReader(const ImageSource& source, std::span<const Extent> extents)
        : source_(&source), extents_(extents) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override;
    std::optional<FileSpan> next_span() override;
    void pass_span(uint64_t n) override { pos_ += n; }

private:
    // Steps over finished extents; false at the end.
    bool at_data();

    const ImageSource* source_;
    std::span<const Extent> extents_;
    size_t index_ = 0;
    uint64_t pos_ = 0;
    std::vector<uint8_t> scratch_;
};

template <class ReadAt>
SectorLayout sniff_layout(ReadAt&& read_at, uint64_t at) {
    uint8_t head[16];
    auto got = read_at(std::span<uint8_t>(head, 12), at);
    if (!got || *got < 12 || !is_sync(std::span<const uint8_t>(head, 12))) return SectorLayout::Plain;
    bool big = false;
    uint8_t next[12];
    auto n = read_at(std::span<uint8_t>(next, 12), at + 2352);
    if (!(n && *n == 12 && is_sync(next))) {
        auto m = read_at(std::span<uint8_t>(next, 12), at + 2448);
        big = m && *m == 12 && is_sync(next);
    }
    auto h = read_at(std::span<uint8_t>(head, 16), at);
    bool mode2 = h && *h == 16 && head[15] == 2;
    if (big) return mode2 ? SectorLayout::Mode2Sub : SectorLayout::Mode1Sub;
    return mode2 ? SectorLayout::Mode2Form1 : SectorLayout::Mode1;
}

}  // namespace ombix::cdimage
