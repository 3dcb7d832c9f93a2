// The entries of Unix ar archives and Debian packages (an ar archive whose
// first member is debian-binary) in the format list.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace ar_format {
bool ar(std::span<const uint8_t> b);
// Narrower than ar(): whatever passes here passes ar() as well, so a package matches both
// descriptors and the two checks alone do not exclude each other.
bool deb(std::span<const uint8_t> b);
Result<ArchiveReaderPtr> open_ar(const OpenRequest& r);
Result<ArchiveReaderPtr> open_deb(const OpenRequest& r);

// These arrays are named constants at namespace scope, so the descriptors below can refer to
// storage that lasts for the whole program.
inline constexpr std::string_view kArSuffixes[] = {".ar", ".a"};
inline constexpr std::string_view kDebSuffixes[] = {".deb", ".udeb"};
inline constexpr std::string_view kArMime[] = {"application/x-archive"};
inline constexpr std::string_view kDebMime[] = {"application/vnd.debian.binary-package", "application/x-deb"};
}  // namespace ar_format

// Designated initializers must follow the order in which FormatDescriptor declares its fields.
inline constexpr FormatDescriptor kDeb{
    .kind = ArchiveFormat::Deb,
    .name = "deb",
    .display_name = "Debian package",
    .suffixes = ar_format::kDebSuffixes,
    .mime_types = ar_format::kDebMime,
    .flags = format_flags::kAcceptedByName,
    .fuzz_target = "deb",
    .magic = ar_format::deb,
    .open = ar_format::open_deb,
};

// Its magic also matches Debian packages, since they are ar archives themselves.
inline constexpr FormatDescriptor kAr{
    .kind = ArchiveFormat::Ar,
    .name = "ar",
    .display_name = "ar archive",
    .suffixes = ar_format::kArSuffixes,
    .mime_types = ar_format::kArMime,
    .flags = format_flags::kAcceptedByName,
    .fuzz_target = "ar",
    .magic = ar_format::ar,
    .open = ar_format::open_ar,
};

}  // namespace ombix::formats
