#include "engine/formats/cdimage/disc_reader.hpp"

#include <algorithm>
#include <string>

#include "engine/formats/cdimage/image_open.hpp"
#include "engine/formats/iso9660/iso9660.hpp"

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
        if (s) s->length = std::min(s->length, size_ - std::min(size_, done_));
        return s;
    }
    void pass_span(uint64_t n) override {
        extents_.pass_span(n);
        done_ += n;
    }

private:
    ExtentReader extents_;
    uint64_t size_;
    uint64_t done_ = 0;
};

}  // namespace

Status DiscCatalogue::walk(const kit::CatalogueVisit& visit, Progress& progress) {
    if (!mounted_) {
        OMBIX_ASSIGN(ImageCatalogue mounted, ImageCatalogue::build(spec_, progress));
        mounted_ = std::move(mounted);
    }
    kept_.clear();
    const std::vector<ImageEntry>& entries = mounted_->entries;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (i % 4096 == 0) OMBIX_TRY(progress.check());
        const ImageEntry& e = entries[i];
        NewEntry ne;
        ne.path = e.path;
        ne.size = e.size;
        ne.packed = e.size;
        if (e.zisofs_block) {
            uint64_t stored = 0;
            for (const Extent& x : e.extents) stored += x.length;
            ne.packed = stored;
        }
        ne.mode = e.mode;
        ne.time = e.time;
        ne.offset = e.extents.empty() ? 0 : e.extents.front().sector;
        ne.kind = e.kind;
        kit::EntryHints hints;
        hints.cost = e.size;
        if (e.kind == EntryKind::Symlink) hints.link_target = e.link_target ? std::string_view(*e.link_target) : "";
        if (visit(i, ne, hints)) kept_.push_back(i);
    }
    return {};
}

Result<ByteSourcePtr> DiscCatalogue::open(uint32_t position, kit::Scratch*) {
    if (!mounted_ || position >= kept_.size()) return fail(EngineError::corrupt("no such entry in the image"));
    const ImageEntry& e = mounted_->entries[kept_[position]];
    if (!e.zisofs_block) return ByteSourcePtr(std::make_unique<EntryReader>(mounted_->source, e, e.size));
    uint64_t stored = 0;
    for (const Extent& x : e.extents) stored += x.length;
    return iso9660::zisofs_reader(std::make_unique<EntryReader>(mounted_->source, e, stored), stored, e.size,
                                  e.zisofs_block);
}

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
    OMBIX_ASSIGN(ImageSpec spec, open_image(request.path, open_code(request.path, request.detected)));
    // A plain image is the file recognition opened (volume sets joined).
    if (spec.path == request.path && request.source) spec.source = request.source;
    return ArchiveReaderPtr(std::make_unique<DiscImageReader>(std::move(spec)));
}

}  // namespace ombix::cdimage
