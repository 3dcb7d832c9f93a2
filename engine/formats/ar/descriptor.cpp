/*
 * Tells Debian packages from plain ar archives by their leading bytes and passes each to its
 * reader.
 */
#include "engine/formats/ar/descriptor.hpp"

#include "engine/formats/ar/ar.hpp"
#include "engine/formats/deb/deb.hpp"

namespace ombix::formats::ar_format {

bool ar(std::span<const uint8_t> b) { return probe::starts(b, "!<arch>\n"); }
// The first member's name starts at offset 8, right after the magic.
bool deb(std::span<const uint8_t> b) { return ar(b) && probe::starts(b, "debian-binary", 8); }
Result<ArchiveReaderPtr> open_ar(const OpenRequest& r) { return ombix::ar::open_reader(r.source); }
Result<ArchiveReaderPtr> open_deb(const OpenRequest& r) { return ombix::deb::open_reader(r.source); }

}  // namespace ombix::formats::ar_format
