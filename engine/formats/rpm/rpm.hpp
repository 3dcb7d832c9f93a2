// RPM packages: the lead, the signature and main headers with their
// limits, and the payload behind them, a cpio archive whose compression is
// recognised from its first bytes. An unreadable payload is explained by
// the compressor name the package header declares. The opened reader is
// the cpio reader over the payload, which a test checks against the
// payload digest the headers carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/archive/archive.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/formats/cpio/cpio.hpp"
#include "engine/io/volume.hpp"

namespace ombix::rpm {

inline constexpr uint32_t kMaxIndexCount = 0x100000;
inline constexpr uint32_t kMaxDataSize = 0x40000000;
inline constexpr uint32_t kTagPayloadCompressor = 1125;
inline constexpr uint32_t kTypeString = 6;
inline constexpr uint32_t kTypeInt32 = 4;
inline constexpr uint32_t kTypeBin = 7;
inline constexpr uint32_t kTypeStringArray = 8;
inline constexpr uint32_t kTagPayloadDigest = 5092;      // main header: hex digests of the stored payload
inline constexpr uint32_t kTagPayloadDigestAlgo = 5093;  // main header: its OpenPGP hash number
inline constexpr uint32_t kSigTagMd5 = 1004;             // signature: MD5 of main header and payload

// (index count, data size) of the header whose intro starts at offset.
Result<std::pair<uint32_t, uint32_t>> read_header_intro(const ArchiveSource& source, uint64_t offset);
// The payload's codec from its first bytes; none when not recognised.
std::optional<CodecKind> payload_codec(std::span<const uint8_t> head);
// The PAYLOADCOMPRESSOR value of the main header at main_offset, if any.
std::optional<std::string> payload_compressor(const ArchiveSource& source, uint64_t main_offset);

// Where the main header and the payload start: behind the lead, the
// signature header and the fill up to a multiple of 8.
struct Layout {
    uint64_t main = 0;
    uint64_t payload = 0;
};
Result<Layout> layout(const ArchiveSource& source);
// The digest a test checks: the main header's payload digest (SHA-256 as a
// rule), else the signature's MD5 of main header and payload. None when
// the package carries neither, or a kind we cannot compute.
std::optional<PayloadCheck> payload_check(const ArchiveSource& source, const Layout& at);
Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source);

}  // namespace ombix::rpm
