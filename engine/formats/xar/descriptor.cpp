/*
 * Recognises the signature that xar archives and packages share, lets the type taken from the name
 * pick between them, and opens both through one reader.
 */
#include "engine/formats/xar/descriptor.hpp"

#include "engine/formats/xar/xar.hpp"

namespace ombix::formats::xar_format {

bool magic(std::span<const uint8_t> b) { return probe::starts(b, "xar!"); }
ArchiveFormat refine(ArchiveFormat by_name) {
    return by_name == ArchiveFormat::Pkg ? ArchiveFormat::Pkg : ArchiveFormat::Xar;
}
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return xar::open_reader(r.source, r.detected); }

}  // namespace ombix::formats::xar_format
