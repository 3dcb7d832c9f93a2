// The reader of every disc image (Iso, Bin, Nrg, Mdf): it holds only the
// ImageSpec that opening decided, mounts the image anew for each operation
// and hands the mounted catalogue to the random-access kit, which lists,
// tests and extracts it on pool workers. Image data is stored unchanged, so
// opening an entry is reading its extents, except for zisofs files, which
// are decoded: those over the same extents (hard links) make one decoding
// unit, decoded once, and compressed bytes shared in any other way are
// refused.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/archive/kit_reader.hpp"
#include "engine/archive/registry.hpp"
#include "engine/extract/random_access.hpp"
#include "engine/formats/cdimage/catalogue.hpp"
#include "engine/formats/disc_common/sector.hpp"

namespace ombix::cdimage {

// One operation's view of a mounted image for the kit.
class DiscCatalogue final : public kit::Catalogue {
public:
    explicit DiscCatalogue(ImageSpec spec) : spec_(std::move(spec)) {}

    Status walk(const kit::CatalogueVisit& visit, Progress& progress) override;
    // Safe from several workers at once: positioned reads of a shared
    // source, each reader with its own scratch buffer.
    Result<ByteSourcePtr> open(uint32_t position, kit::Scratch* scratch) override;
    Result<std::unique_ptr<kit::UnitWalk>> open_unit(uint32_t unit, kit::Scratch* scratch) override;

    const ImageCatalogue* mounted() const { return mounted_ ? &*mounted_ : nullptr; }

private:
    // The units of zisofs files sharing extents; Corrupt when compressed
    // bytes are shared otherwise.
    Status find_shared();

    ImageSpec spec_;
    std::optional<ImageCatalogue> mounted_;
    std::vector<uint32_t> kept_;                // position -> entry index
    std::vector<uint32_t> unit_of_;             // entry index -> unit, or kNoUnit
    uint32_t unit_count_ = 0;
    std::vector<std::vector<uint32_t>> units_;  // unit -> its kept positions
};

class DiscImageReader final : public RandomAccessArchive {
public:
    explicit DiscImageReader(ImageSpec spec) : spec_(std::move(spec)) {}

    ArchiveFormat format() const override;
    Result<std::unique_ptr<kit::Catalogue>> catalogue(const ExtractOptions& options) override;

    const ImageSpec& spec() const { return spec_; }

private:
    ImageSpec spec_;
};

// The opener of the four disc image kinds.
Result<ArchiveReaderPtr> open_reader(const OpenRequest& request);

}  // namespace ombix::cdimage
