/*
 * Maps user-data positions, counted in 2048-byte sectors, onto the bytes of an image file whose
 * physical sectors may be larger. ImageSource settles the layout and the number of whole sectors
 * once, and checks each request against that count before reading. A plain layout reads straight
 * into the caller's buffer, while the others go through a scratch buffer and are copied out sector
 * by sector. ExtentReader sits on top and walks an entry's extents in order, sharing one position
 * between read, next_span and pass_span.
 */
#include "engine/formats/disc_common/sector.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ombix::cdimage {

namespace {

constexpr std::array<uint32_t, 6> kRawSize = {2048, 2352, 2352, 2336, 2448, 2448};
// Indexed by SectorLayout value like kRawSize, so both tables must follow the enum's order. The
// start is the sum of what precedes the data: Mode2Form1 has 12 sync, 4 header and 8 subheader
// bytes, which gives 24.
constexpr std::array<uint32_t, 6> kDataStart = {0, 16, 24, 8, 16, 24};

size_t layout_index(SectorLayout l) {
    auto i = static_cast<size_t>(l);
    // A value outside the table, such as Unknown (255), is treated as Plain.
    return i < kRawSize.size() ? i : 0;
}

}  // namespace

uint32_t raw_sector_size(SectorLayout layout) { return kRawSize[layout_index(layout)]; }
uint32_t user_data_start(SectorLayout layout) { return kDataStart[layout_index(layout)]; }

bool is_sync(std::span<const uint8_t> b) {
    if (b.size() < 12 || b[0] != 0 || b[11] != 0) return false;
    return std::all_of(b.begin() + 1, b.begin() + 11, [](uint8_t c) { return c == 0xFF; });
}

ImageSource::ImageSource(ArchiveSourcePtr source, uint64_t data_offset, SectorLayout layout)
    : source_(std::move(source)), data_offset_(data_offset), layout_(layout) {
    const uint64_t size = source_->size();
    // Rounds down, so a partial sector at the end doesn't count: 5000 bytes of plain data give 2
    // sectors. The comparison keeps the subtraction from wrapping when the offset lies past the
    // end.
    sector_count_ = size > data_offset_ ? (size - data_offset_) / raw_sector_size(layout_) : 0;
}

Result<ImageSource> ImageSource::open(const ImageSpec& spec) {
    if (!spec.source) return open(spec.path, spec.data_offset, spec.layout);
    return with_layout(spec.source, spec.data_offset, spec.layout);
}

Result<ImageSource> ImageSource::open(const std::filesystem::path& path, uint64_t data_offset, SectorLayout layout) {
    OMBIX_ASSIGN(ArchiveSourcePtr source, ArchiveSource::open(path, format::is_archive_name));
    return with_layout(std::move(source), data_offset, layout);
}

ImageSource ImageSource::with_layout(ArchiveSourcePtr source, uint64_t data_offset, SectorLayout layout) {
    // The second test catches values that layout_index would silently turn into Plain; they are
    // sniffed just like Unknown.
    if (layout == SectorLayout::Unknown || layout_index(layout) != static_cast<size_t>(layout)) {
        const ArchiveSource& s = *source;
        layout = sniff_layout([&](std::span<uint8_t> b, uint64_t at) { return s.read_full_at(b, at); }, data_offset);
    }
    return ImageSource(std::move(source), data_offset, layout);
}

Status ImageSource::read(uint32_t sector, uint64_t byte_offset, std::span<uint8_t> dst,
                         std::vector<uint8_t>& scratch) const {
    // Example in Mode1: sector 10, offset 3000, 2000 bytes. p is 23480 and the end 25480, so
    // sectors 11 and 12 are needed. 4704 raw bytes are read, then 1096 bytes are copied from 952
    // bytes into the first sector's data and 904 from the second.
    const uint64_t p = add_saturating(uint64_t{sector} * kSectorSize, byte_offset);
    const uint64_t end_byte = add_saturating(p, dst.size());
    const uint64_t end_sector = end_byte / kSectorSize + (end_byte % kSectorSize != 0);
    // Saturated sums end up as UINT64_MAX and are refused here. Passing this check also bounds
    // count * raw below by the file's size. It comes before the tests for an empty dst, so an
    // empty read past the end fails too.
    if (end_byte == UINT64_MAX || end_sector > sector_count_)
        return fail(EngineError::corrupt("a file or folder reaches past the end of the image"));
    auto failed = [](const IoError& e) { return fail(EngineError::corrupt("cannot read the image: " + e.text())); };

    if (layout_ == SectorLayout::Plain) {
        if (dst.empty()) return {};
        if (auto r = source_->read_exact_at(dst, data_offset_ + p); !r) return failed(r.error());
        return {};
    }
    const uint64_t first = p / kSectorSize;
    const uint64_t count = end_sector - first;
    if (count == 0 || dst.empty()) return {};
    const uint64_t raw = raw_sector_size(layout_);
    const uint64_t want = count * raw;
    // The buffer only grows, so a caller that passes the same one again avoids reallocating; its
    // size may exceed this read's needs.
    if (scratch.size() < want) scratch.resize(want);
    if (auto r = source_->read_exact_at(std::span(scratch.data(), want), data_offset_ + first * raw); !r)
        return failed(r.error());
    const uint32_t start = user_data_start(layout_);
    size_t done = 0;
    uint64_t within = p % kSectorSize;
    for (uint64_t k = 0; done < dst.size(); ++k) {
        const size_t n = std::min<uint64_t>(kSectorSize - within, dst.size() - done);
        std::memcpy(dst.data() + done, scratch.data() + k * raw + start + within, n);
        done += n;
        // Only the first sector can start partway in.
        within = 0;
    }
    return {};
}

std::optional<FileSpan> ImageSource::span(uint32_t sector, uint64_t byte_offset, uint64_t length) const {
    const ArchiveFile* file = source_->file();
    // Raw layouts have other bytes between the user data of neighbouring sectors, so a run there
    // is not contiguous in the file.
    if (layout_ != SectorLayout::Plain || !file) return std::nullopt;
    const uint64_t p = add_saturating(uint64_t{sector} * kSectorSize, byte_offset);
    const uint64_t end_byte = add_saturating(p, length);
    const uint64_t end_sector = end_byte / kSectorSize + (end_byte % kSectorSize != 0);
    if (end_byte == UINT64_MAX || end_sector > sector_count_) return std::nullopt;
    return FileSpan{file->fd(), data_offset_ + p, length};
}

bool ExtentReader::at_data() {
    // The loop also passes over zero-length extents, which would otherwise make read return 0 and
    // look like the end of the data.
    while (index_ < extents_.size() && pos_ >= extents_[index_].length) {
        ++index_;
        pos_ = 0;
    }
    return index_ < extents_.size();
}

std::optional<FileSpan> ExtentReader::next_span() {
    // Nothing is consumed here; the position moves when pass_span is called. A sparse extent gives
    // no span and has to go through read, which supplies the zeros.
    if (!at_data() || extents_[index_].sparse) return std::nullopt;
    const Extent& e = extents_[index_];
    return source_->span(e.sector, uint64_t{e.byte_offset} + pos_, e.length - pos_);
}

IoResult<size_t> ExtentReader::read(std::span<uint8_t> buf) {
    if (!at_data() || buf.empty()) return 0;
    const Extent& e = extents_[index_];
    // One call stays within one extent and kMaxRead, so a short result doesn't mean the end; only
    // 0 for a non-empty buffer does. The cap also limits how far scratch_ grows.
    const size_t n = std::min<uint64_t>({e.length - pos_, buf.size(), kMaxRead});
    if (e.sparse) {
        std::memset(buf.data(), 0, n);
    } else if (auto r = source_->read(e.sector, uint64_t{e.byte_offset} + pos_, buf.first(n), scratch_); !r) {
        // The engine error rides along, so copying reports it unchanged.
        EngineError e = std::move(r).error();
        std::string text = e.message();
        return fail(IoError::with_payload(IoKind::InvalidData, std::move(text), std::move(e)));
    }
    pos_ += n;
    return n;
}

}  // namespace ombix::cdimage
