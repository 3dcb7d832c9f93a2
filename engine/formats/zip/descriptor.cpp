/*
 * Recognises a ZIP archive and opens its reader. The quick test compares the first four bytes; the
 * deep one locates the central directory and requires a nonzero entry count, room for one 46-byte
 * header and its signature, so a chance end record is not enough.
 */
#include "engine/formats/zip/descriptor.hpp"

#include "engine/formats/zip/zip.hpp"

namespace ombix::formats::zip_format {

bool magic(std::span<const uint8_t> b) {
    return probe::starts(b, {0x50, 0x4B, 0x03, 0x04}) || probe::starts(b, {0x50, 0x4B, 0x05, 0x06}) ||
           probe::starts(b, {0x50, 0x4B, 0x07, 0x08});
}

bool deep(const ArchiveSource& source, std::span<const uint8_t>) {
    auto loc = zip::locate_directory(source);
    if (!loc) return false;
    const auto* d = std::get_if<zip::DirectoryLocation>(&*loc);
    return d && d->entries != 0 && d->size >= 46 && probe::source_equals(source, d->start, "PK\x01\x02");
}

Result<ArchiveReaderPtr> open(const OpenRequest& r) {
    OMBIX_ASSIGN(std::unique_ptr<ZipReader> reader, zip::open(r.source, r.options->code_page));
    return ArchiveReaderPtr(std::move(reader));
}

}  // namespace ombix::formats::zip_format
