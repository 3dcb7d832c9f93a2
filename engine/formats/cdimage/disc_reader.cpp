/*
 * Turns an opened image into entries that the extraction kit can list and read. open_reader
 * settles the ImageSpec, each catalogue call gives a copy of it to a new DiscCatalogue, and that
 * catalogue's walk mounts the image, groups zisofs files that share extents and numbers the
 * entries the visitor keeps. open and open_unit work from those numbers, so they fail until a walk
 * has run. Plain files come straight from their extents through EntryReader; zisofs files put a
 * decoder on top, and SharedZisofs replays one decoding to each file of a unit.
 */
#include "engine/formats/cdimage/disc_reader.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "engine/extract/kit_common.hpp"
#include "engine/formats/cdimage/image_open.hpp"
#include "engine/formats/iso9660/iso9660.hpp"
#include "engine/io/spill.hpp"

namespace ombix::cdimage {

namespace {

// An entry's extents, failing the read that would end them when they hold
// fewer or more bytes than the entry's size.
class EntryReader final : public FileBackedSource {
public:
    EntryReader(const ImageSource& source, const ImageEntry& entry, uint64_t size)
        : extents_(source, entry.extents), size_(size) {}

    IoResult<size_t> read(std::span<uint8_t> buf) override {
        OMBIX_ASSIGN(size_t n, extents_.read(buf));
        done_ += n;
        // Reading nothing counts as the end only when the caller gave room, so an empty buffer
        // passes. With a size of 5000, an end after 4096 bytes fails, and so does a read that
        // brings the total to 6144.
        if ((n == 0 && !buf.empty() && done_ != size_) || done_ > size_) {
            std::string text = "short read (" + std::to_string(done_) + " of " + std::to_string(size_) + " bytes)";
            EngineError e = EngineError::corrupt(text);
            return fail(IoError::with_payload(IoKind::InvalidData, std::move(text), std::move(e)));
        }
        return n;
    }
    // Spans end at the entry's size: bytes beyond it are read, and fail.
    std::optional<FileSpan> next_span() override {
        std::optional<FileSpan> s = extents_.next_span();
        // The inner min keeps the subtraction from wrapping once done_ has passed size_. With a
        // size of 5000 and 4096 done, a 2048-byte span is cut to 904.
        if (s) s->length = std::min(s->length, size_ - std::min(size_, done_));
        return s;
    }
    void pass_span(uint64_t n) override {
        extents_.pass_span(n);
        // Bytes taken as spans count too; otherwise a later read at the end would report them as
        // missing.
        done_ += n;
    }

private:
    ExtentReader extents_;
    uint64_t size_;
    uint64_t done_ = 0;
};

uint64_t stored_size(const ImageEntry& e) {
    uint64_t stored = 0;
    for (const Extent& x : e.extents) stored += x.length;
    return stored;
}

ByteSourcePtr zisofs_of(const ImageSource& source, const ImageEntry& e) {
    const uint64_t stored = stored_size(e);
    // The inner reader is held to the stored size because it delivers compressed bytes; e.size is
    // the decoded length.
    return iso9660::zisofs_reader(std::make_unique<EntryReader>(source, e, stored), stored, e.size, e.zisofs_block);
}

// zisofs files over the same extents (hard links): decoded once, the
// decoded bytes set aside for the files after the first.
class SharedZisofs final : public kit::UnitWalk, private ByteSource {
public:
    SharedZisofs(ByteSourcePtr decoded, std::vector<uint32_t> positions)
        : decoded_(std::move(decoded)), positions_(std::move(positions)) {}

    Result<std::optional<uint32_t>> next() override {
        if (next_ == positions_.size()) return std::optional<uint32_t>{};
        // Only the reading position goes back to the start; the spill and the decoder stay where
        // the previous file left them.
        at_ = 0;
        return std::optional<uint32_t>(positions_[next_++]);
    }
    ByteSource& data() override { return *this; }

private:
    IoResult<size_t> read(std::span<uint8_t> out) override {
        if (out.empty()) return size_t{0};
        // Past this branch at_ equals spill_.size(), so fresh output is appended exactly where
        // this file is reading. If the first file stopped after 3000 bytes, the second replays
        // those 3000 and then decodes on.
        if (at_ < spill_.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), spill_.size() - at_));
            OMBIX_TRY(spill_.read(at_, out.first(n)));
            at_ += n;
            return n;
        }
        if (failed_) return fail(*failed_);
        auto n = decoded_->read(out);
        if (n && *n > 0) {
            if (auto kept = spill_.append(out.first(*n)); !kept) n = fail(kept.error());
        }
        if (!n) {
            // Kept so that later files of the unit, after replaying what was spilled, get this
            // same error instead of calling the decoder again.
            failed_ = n.error();
            return n;
        }
        at_ += *n;
        return n;
    }

    ByteSourcePtr decoded_;
    std::vector<uint32_t> positions_;
    size_t next_ = 0;
    io::Spill spill_;
    uint64_t at_ = 0;
    std::optional<IoError> failed_;
};

}  // namespace

Status DiscCatalogue::find_shared() {
    const std::vector<ImageEntry>& entries = mounted_->entries;
    unit_of_.assign(entries.size(), kit::kNoUnit);
    unit_count_ = 0;
    std::vector<uint32_t> zisofs;
    for (uint32_t i = 0; i < entries.size(); ++i)
        if (entries[i].zisofs_block && entries[i].kind == EntryKind::File) zisofs.push_back(i);
    if (zisofs.empty()) return {};
    // Files over the same extents, of the same decoded size, side by side.
    auto key = [&](uint32_t i) {
        const ImageEntry& e = entries[i];
        std::vector<std::tuple<uint32_t, uint32_t, uint64_t, bool>> xs;
        for (const Extent& x : e.extents) xs.emplace_back(x.sector, x.byte_offset, x.length, x.sparse);
        return std::tuple(std::move(xs), e.size, e.zisofs_block);
    };
    // The grouping loop below finds only neighbours with equal keys, so it depends on this order.
    std::stable_sort(zisofs.begin(), zisofs.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    // Apart from those, compressed bytes decoded twice (files over parts of
    // one range, or an extent named twice in one file) let a small image
    // decode without end: refused before anything is decoded.
    std::vector<kit::DataSpan> spans;
    for (size_t g = 0; g < zisofs.size();) {
        size_t end = g + 1;
        while (end < zisofs.size() && key(zisofs[end]) == key(zisofs[g])) ++end;
        // Only the group's first file adds its spans, so links to the same extents are not taken
        // for overlaps.
        for (const Extent& x : entries[zisofs[g]].extents) {
            if (x.sparse) continue;
            const uint64_t start = uint64_t{x.sector} * kSectorSize + x.byte_offset;
            spans.push_back({start, start + x.length});
        }
        // A file alone with its key keeps kNoUnit. Of three files where the first and third share
        // a key, those two get unit 0 and unit_count_ ends at 1.
        if (end - g > 1) {
            for (size_t k = g; k < end; ++k) unit_of_[zisofs[k]] = unit_count_;
            ++unit_count_;
        }
        g = end;
    }
    return kit::refuse_overlaps(spans);
}

Status DiscCatalogue::walk(const kit::CatalogueVisit& visit, Progress& progress) {
    if (!mounted_) {
        OMBIX_ASSIGN(ImageCatalogue mounted, ImageCatalogue::build(spec_, progress));
        mounted_ = std::move(mounted);
        if (auto shared = find_shared(); !shared) {
            // If the mount stayed, the next walk would skip find_shared and list the refused
            // image.
            mounted_.reset();
            return shared;
        }
    }
    // A repeated walk reuses the mount but numbers afresh, as the visitor may keep other entries;
    // positions from an earlier walk no longer hold.
    kept_.clear();
    units_.assign(unit_count_, {});
    const std::vector<ImageEntry>& entries = mounted_->entries;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (i % 4096 == 0) OMBIX_TRY(progress.check());
        const ImageEntry& e = entries[i];
        NewEntry ne;
        ne.path = e.path;
        ne.size = e.size;
        ne.packed = e.size;
        if (e.zisofs_block) ne.packed = stored_size(e);
        ne.mode = e.mode;
        ne.time = e.time;
        ne.offset = e.extents.empty() ? 0 : e.extents.front().sector;
        ne.kind = e.kind;
        kit::EntryHints hints;
        hints.cost = e.size;
        if (e.kind == EntryKind::Symlink) hints.link_target = e.link_target ? std::string_view(*e.link_target) : "";
        // Empty files stay out of units and are opened singly.
        if (unit_of_[i] != kit::kNoUnit && e.size > 0) hints.unit = unit_of_[i];
        if (visit(i, ne, hints)) {
            // The position is taken before kept_ grows: if entries 1 and 4 are kept, they become
            // positions 0 and 1. Units hold these positions, not entry indices.
            if (hints.unit != kit::kNoUnit) units_[hints.unit].push_back(static_cast<uint32_t>(kept_.size()));
            kept_.push_back(i);
        }
    }
    return {};
}

Result<ByteSourcePtr> DiscCatalogue::open(uint32_t position, kit::Scratch*) {
    if (!mounted_ || position >= kept_.size()) return fail(EngineError::corrupt("no such entry in the image"));
    const ImageEntry& e = mounted_->entries[kept_[position]];
    if (!e.zisofs_block) return ByteSourcePtr(std::make_unique<EntryReader>(mounted_->source, e, e.size));
    return zisofs_of(mounted_->source, e);
}

Result<std::unique_ptr<kit::UnitWalk>> DiscCatalogue::open_unit(uint32_t unit, kit::Scratch*) {
    // A unit is empty when the visitor kept none of its files.
    if (!mounted_ || unit >= units_.size() || units_[unit].empty())
        return fail(EngineError::corrupt("no such entry in the image"));
    // Any member would do, since files of a unit have equal extents, decoded size and block value.
    const ImageEntry& first = mounted_->entries[kept_[units_[unit].front()]];
    return std::unique_ptr<kit::UnitWalk>(
        std::make_unique<SharedZisofs>(zisofs_of(mounted_->source, first), units_[unit]));
}

// A format set in the spec wins. Otherwise an unknown layout is settled by opening the image again
// at each call, and an image that cannot be opened is reported as Bin, not as an error.
ArchiveFormat DiscImageReader::format() const {
    if (spec_.format != ArchiveFormat::None) return spec_.format;
    switch (spec_.layout) {
    case SectorLayout::Plain: break;
    case SectorLayout::Unknown: {
        auto source = ImageSource::open(spec_);
        if (!source) return ArchiveFormat::Bin;
        return source->layout() == SectorLayout::Plain ? ArchiveFormat::Iso : ArchiveFormat::Bin;
    }
    default: return ArchiveFormat::Bin;
    }
    if (spec_.source || ArchiveSource::open(spec_.path, format::is_archive_name)) return ArchiveFormat::Iso;
    return ArchiveFormat::Bin;
}

Result<std::unique_ptr<kit::Catalogue>> DiscImageReader::catalogue(const ExtractOptions&) {
    return std::unique_ptr<kit::Catalogue>(std::make_unique<DiscCatalogue>(spec_));
}

Result<ArchiveReaderPtr> open_reader(const OpenRequest& request) {
    // For a cue sheet the resulting path is the data file, while the request's source is the
    // sheet, so the comparison below keeps that source out of the spec.
    OMBIX_ASSIGN(ImageSpec spec, open_image(request.path, open_code(request.path, request.detected)));
    // A plain image is the file recognition opened (volume sets joined).
    if (spec.path == request.path && request.source) spec.source = request.source;
    return ArchiveReaderPtr(std::make_unique<DiscImageReader>(std::move(spec)));
}

}  // namespace ombix::cdimage
