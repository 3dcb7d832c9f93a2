// The payloads of flat installer packages: "Payload" and "Scripts" entries
// whose data is a cpio archive, plain, compressed with a stream codec, or
// in pbzx chunks. Which entries are payloads is decided once when the
// package opens, by decoding the start of each candidate: anything that
// does not decode to a cpio header stays an ordinary file, so marking
// never fails.
#pragma once

#include <cstdint>

#include "engine/formats/xar/toc.hpp"
#include "engine/io/volume.hpp"

namespace ombix::xar {

// A payload's longest path; longer ones stay ordinary files.
inline constexpr size_t kMaxPayloadPath = 1024;

// The payload kind of entry i: a CodecKind, kPbzxPayload or kNotPayload.
uint8_t payload_kind(const ArchiveSourcePtr& file, const XarToc& toc, size_t i);
// Sets the payload kind of every payload of a package.
void mark_payloads(const ArchiveSourcePtr& file, XarToc& toc);
// The decoded cpio stream of payload i.
Result<ByteSourcePtr> open_payload(const ArchiveSourcePtr& file, const XarToc& toc, size_t i);

inline bool is_payload(const XarEntry& e) { return e.payload_kind != kNotPayload && e.has_data(); }

}  // namespace ombix::xar
