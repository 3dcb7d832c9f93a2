// The entries of xar archives and installer packages (a xar named .pkg) in
// the format list.
#pragma once

#include "engine/archive/registry.hpp"

namespace ombix::formats {

namespace xar_format {
bool magic(std::span<const uint8_t> b);
// The leading bytes cannot tell a package from a plain xar, so the type found by name decides: Pkg
// stays Pkg, and any other value becomes Xar.
ArchiveFormat refine(ArchiveFormat by_name);
Result<ArchiveReaderPtr> open(const OpenRequest& r);

inline constexpr std::string_view kXarSuffixes[] = {".xar"};
inline constexpr std::string_view kPkgSuffixes[] = {".pkg"};
inline constexpr std::string_view kXarMime[] = {"application/x-xar"};
}  // namespace xar_format

inline constexpr FormatDescriptor kXar{
    .kind = ArchiveFormat::Xar,
    .name = "xar",
    .display_name = "xar archive",
    .suffixes = xar_format::kXarSuffixes,
    .mime_types = xar_format::kXarMime,
    .flags = format_flags::kAcceptedByName,
    .fuzz_target = "xar",
    .magic = xar_format::magic,
    .refine = xar_format::refine,
    .open = xar_format::open,
};

// Sets neither magic nor refine: a package's bytes match kXar, whose refine returns Pkg when the
// name said so. Both descriptors share open and the fuzz target.
inline constexpr FormatDescriptor kPkg{
    .kind = ArchiveFormat::Pkg,
    .name = "pkg",
    .display_name = "installer package",
    .suffixes = xar_format::kPkgSuffixes,
    .flags = format_flags::kAcceptedByName,
    .fuzz_target = "xar",
    .open = xar_format::open,
};

}  // namespace ombix::formats
