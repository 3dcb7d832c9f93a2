// cpio in its portable, new ASCII (with or without CRC) and binary forms,
// plain or inside a gzip, bzip2, xz or Zstandard stream named as cpio.
#include "engine/archive/registry.hpp"
#include "engine/formats/cpio/cpio.hpp"

namespace ombix::formats {
namespace {
constexpr std::string_view kSuffixes[] = {".cpio.gz", ".cpio.bz2", ".cpio.xz", ".cpio.zst", ".cpgz", ".cpio"};
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return cpio::open_reader(r.source); }
}  // namespace

extern const FormatDescriptor kCpio{
    .kind = ArchiveFormat::Cpio,
    .display_name = "cpio archive",
    .suffixes = kSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = format::is_cpio,
    .open = open,
};

}  // namespace ombix::formats
