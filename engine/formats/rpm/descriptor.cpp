/*
 * Recognises a package by its first four bytes and passes the request's source to
 * rpm::open_reader.
 */
#include "engine/formats/rpm/descriptor.hpp"

#include "engine/formats/rpm/rpm.hpp"

namespace ombix::formats::rpm_format {

bool magic(std::span<const uint8_t> b) { return probe::starts(b, {0xED, 0xAB, 0xEE, 0xDB}); }
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return rpm::open_reader(r.source); }

}  // namespace ombix::formats::rpm_format
