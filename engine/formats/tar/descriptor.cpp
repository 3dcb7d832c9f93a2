/*
 * Supplies the tar header test and the opener that the tar family's descriptors point to.
 */
#include "engine/formats/tar/descriptor.hpp"

#include "engine/formats/tar/tar.hpp"

namespace ombix::formats::tar_format {

Result<ArchiveReaderPtr> open(const OpenRequest& r) { return tar::open_reader(r.source, r.detected); }

bool magic(std::span<const uint8_t> b) { return format::is_tar_header(b); }

}  // namespace ombix::formats::tar_format
