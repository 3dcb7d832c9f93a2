/*
 * Passes the request's source to the cpio reader; other request fields go unused.
 */
#include "engine/formats/cpio/descriptor.hpp"

#include "engine/formats/cpio/cpio.hpp"

namespace ombix::formats::cpio_format {

Result<ArchiveReaderPtr> open(const OpenRequest& r) { return cpio::open_reader(r.source); }

}  // namespace ombix::formats::cpio_format
