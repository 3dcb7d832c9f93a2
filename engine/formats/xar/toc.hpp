// The xar table of contents: the XML document behind the header, parsed
// as a stream into fixed-size entry records whose texts (names, links, ids,
// archived checksums) live in three pools, so that a table of millions of
// files costs a few allocations. The parse checks what extraction relies on
// (names, data ranges in 64 bits, nesting, path lengths, hard links) and
// refuses tables of more than 256 MiB; malformed values that nothing relies
// on (a bad mode, time or number) just leave the field absent. A table
// whose compressed form is 1 MiB or more is inflated on a second thread
// while this one parses. Parsing runs on the calling thread and keeps no
// global state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/digest.hpp"
#include "engine/base/error.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/io/io.hpp"

namespace ombix {

namespace xar {
// The largest inflated table of contents accepted.
inline constexpr uint64_t kMaxToc = 268435456;
inline constexpr uint32_t kMaxFileDepth = 256;
inline constexpr size_t kMaxElementDepth = 4096;
inline constexpr size_t kMaxText = 262144;
inline constexpr size_t kMaxNameBytes = 4096;
inline constexpr size_t kMaxLinkBytes = 65536;
inline constexpr size_t kMaxPath = 65536;

enum Encoding : uint8_t { kStored = 0, kZlib = 1, kBzip2 = 2, kXz = 3, kNoData = 255 };
// Payload kinds of installer packages: a CodecKind 0..9, or these.
inline constexpr uint8_t kPbzxPayload = 255;
inline constexpr uint8_t kNotPayload = 254;
}  // namespace xar

struct XarEntry {
    uint32_t has_parent = 0;
    uint32_t parent = 0;
    uint32_t is_hard_link = 0;
    uint32_t link_target = 0;
    EntryTime time;
    uint8_t checksum_kind = DigestKind::None;
    uint32_t checksum_offset = 0;
    uint64_t data_offset = 0;  // in the file (heap start added)
    uint64_t data_length = 0;  // archived bytes
    uint64_t data_size = 0;    // decoded bytes
    uint8_t encoding = xar::kNoData;
    uint32_t name_offset = 0, name_length = 0;
    uint32_t link_offset = 0, link_length = 0;
    uint16_t has_mode = 0;
    uint16_t mode = 0;
    EntryKind kind = EntryKind::Other;
    uint8_t payload_kind = xar::kNotPayload;

    bool has_data() const { return encoding != xar::kNoData; }
};

struct XarToc {
    std::vector<XarEntry> entries;  // in the order of their start tags
    std::string text;               // names and link texts
    std::string ids;                // the id attributes, back to back
    std::vector<uint32_t> id_ends;  // one end offset per entry
    std::vector<uint8_t> checksums; // archived checksums, back to back
    // Where the table's own checksum is stored (both given), and the style
    // of its checksum element.
    std::optional<uint64_t> checksum_offset, checksum_size;
    std::optional<std::string> checksum_style;

    std::string_view name(size_t i) const { return pool(entries[i].name_offset, entries[i].name_length); }
    std::string_view link(size_t i) const { return pool(entries[i].link_offset, entries[i].link_length); }
    std::string_view id(size_t i) const;
    // The names of the parent chain joined with '/', not cleaned.
    std::string path(size_t i) const;
    // The archived checksum of entry i (kind None without one).
    Digest archived(size_t i) const;

private:
    std::string_view pool(uint32_t off, uint32_t len) const { return std::string_view(text).substr(off, len); }
};

namespace xar {

// Parses the table of contents read from `xml` (the inflated text);
// heap_start turns the data offsets into file offsets.
Result<XarToc> parse_toc(ByteSource& xml, uint64_t heap_start);
// The same with the inflater run on a second thread; the inflater is only
// used by that thread until this returns.
Result<XarToc> parse_large_toc(ByteSource& inflater, uint64_t heap_start);

// Base64 in the standard alphabet; blanks and '=' are passed over
// anywhere; none for any other character.
std::optional<std::string> decode_base64(std::string_view text);
// Unix seconds of a UTC civil time (days past a month's end roll over).
int64_t civil_to_unix(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second);

}  // namespace xar
}  // namespace ombix
