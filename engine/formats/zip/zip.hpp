// The ZIP reader: the end of the central directory (through any prefix, ZIP64
// records, split disks), the directory walk shared by listing, extraction
// and testing, and the entry reader that decodes one entry's data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/archive/kit_reader.hpp"
#include "engine/base/bytes.hpp"
#include "engine/text/codepage.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/base/error.hpp"
#include "engine/formats/zip/zip_crypto.hpp"
#include "engine/io/io.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

namespace zip {

inline constexpr uint32_t kLocalSig = 0x04034B50;
inline constexpr uint32_t kCentralSig = 0x02014B50;
inline constexpr uint32_t kEndSig = 0x06054B50;
inline constexpr uint32_t kEnd64Sig = 0x06064B50;
inline constexpr uint32_t kLocator64Sig = 0x07064B50;
inline constexpr size_t kLocalHeader = 30;
inline constexpr size_t kCentralHeader = 46;
inline constexpr size_t kEndRecord = 22;
inline constexpr uint16_t kFlagEncrypted = 1 << 0;
inline constexpr uint16_t kFlagLzmaEos = 1 << 1;
inline constexpr uint16_t kFlagDescriptor = 1 << 3;
inline constexpr uint16_t kFlagStrong = 1 << 6;
inline constexpr uint16_t kFlagUtf8 = 1 << 11;

// Compression methods, as entries record them.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodShrink = 1;
inline constexpr uint16_t kMethodReduce1 = 2;  // to kMethodReduce4, the factor being the method less one
inline constexpr uint16_t kMethodReduce4 = 5;
inline constexpr uint16_t kMethodImplode = 6;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodDeflate64 = 9;
inline constexpr uint16_t kMethodBzip2 = 12;
inline constexpr uint16_t kMethodLzma = 14;
inline constexpr uint16_t kMethodZstdOld = 20;  // Zstandard's older number
inline constexpr uint16_t kMethodZstd = 93;
inline constexpr uint16_t kMethodXz = 95;
inline constexpr uint16_t kMethodPpmd = 98;
inline constexpr uint16_t kMethodAes = 99;  // WinZip AES; the real method is in its extra field

using ombix::le16;
using ombix::le32;
using ombix::le64;

// The CRC-32 of ZIP.
uint32_t crc32(uint32_t crc, std::span<const uint8_t> data);

struct DirectoryLocation {
    uint64_t start = 0;    // first central header in the source's range
    uint64_t size = 0;     // bytes of the central directory
    int64_t prefix = 0;    // bytes in front of the archive data (wraps)
    uint64_t entries = 0;  // declared count; all ones when unknown
};

// The end record names more disks than the source has volumes.
struct DiskMismatch {
    uint64_t disks = 0;
};

using Location = std::variant<DirectoryLocation, DiskMismatch>;
Result<Location> locate_directory(const ArchiveSource& source);

// One decoded central header. `name` borrows from the walk's buffers and is
// valid for the callback only.
struct CentralEntry {
    std::string_view name;
    std::span<const uint8_t> raw_name;  // as stored, before decoding
    std::optional<uint32_t> mode;
    EntryTime time;
    uint64_t local_offset = 0;  // absolute, prefix applied
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    EntryKind kind = EntryKind::File;
    std::optional<AesInfo> aes;

    bool encrypted() const { return flags & kFlagEncrypted; }
    // The entry as listings and entry tables take it.
    NewEntry listed() const {
        NewEntry ne;
        ne.path = name;
        ne.size = size;
        ne.packed = compressed;
        ne.mode = mode;
        ne.time = time;
        ne.offset = local_offset;
        ne.flags = encrypted() ? entry_flags::kEncrypted : 0;
        ne.kind = kind;
        return ne;
    }
};

// Calls fn(id, data) for every extra field in order; the walk ends at the
// first field that does not fit in the area.
template <class Fn>
void for_each_extra(std::span<const uint8_t> extra, Fn fn) {
    for (size_t i = 0; i + 4 <= extra.size();) {
        const uint16_t id = le16(&extra[i]);
        const size_t len = le16(&extra[i + 2]);
        if (len > extra.size() - i - 4) return;
        fn(id, extra.subspan(i + 4, len));
        i += 4 + len;
    }
}

inline constexpr uint16_t kExtraAes = 0x9901;
// The WinZip AES field's data: version, "AE", strength, real method.
inline std::optional<AesInfo> parse_aes(std::span<const uint8_t> d) {
    if (d.size() < 7) return std::nullopt;
    return AesInfo{le16(&d[0]), d[4], le16(&d[5])};
}

// What the entry reader needs of one entry.
struct EntryData {
    uint64_t local_offset = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    std::optional<AesInfo> aes;
    // The central name as stored, to compare the local header's with.
    uint32_t name_crc = 0;
    uint16_t name_length = 0;

    static EntryData of(const CentralEntry& e) {
        return {e.local_offset, e.compressed, e.size, e.crc, e.flags, e.method, e.aes, crc32(0, e.raw_name),
                static_cast<uint16_t>(e.raw_name.size())};
    }
    bool encrypted() const { return flags & kFlagEncrypted; }
};

// Buffers one worker keeps across entries.
struct EntryBuffers {
    std::vector<uint8_t> small;  // whole small entries read at once
    // Set by open_entry when the local header names the entry otherwise
    // than the central directory (the central name is the one used).
    bool name_mismatch = false;
};

inline constexpr std::string_view kNameMismatch = "the local header names the entry differently";

// Compressed entries up to this size are read with one positioned read.
inline constexpr uint64_t kInMemoryLimit = 1u << 20;

// Opens one entry's decoded, checked bytes: the reader fails with InvalidData
// on a CRC or size mismatch before it reports the end. Errors are already
// converted (PasswordRequired, WrongPassword, Unsupported, Corrupt, Io);
// errors of the returned reader go through stream_error.
Result<ByteSourcePtr> open_entry(const ArchiveSource& source, const EntryData& entry,
                                 std::optional<std::string_view> password, EntryBuffers& buffers);

// The engine's error for a failed read of an entry's stream: bad or cut-short
// data is damage in the decoder's own words, and under a key the password is
// blamed.
EngineError stream_error(const IoError& e, bool encrypted);

}  // namespace zip

class ZipReader final : public RandomAccessArchive {
public:
    using Visit = std::function<Status(const zip::CentralEntry&)>;

    ZipReader(ArchiveSourcePtr source, zip::DirectoryLocation location, CodePage code_page)
        : source_(std::move(source)), location_(location), code_page_(code_page) {}

    ArchiveFormat format() const override;
    Result<std::unique_ptr<kit::Catalogue>> catalogue(const ExtractOptions& options) override;
    uint32_t volume_count() const override { return static_cast<uint32_t>(source_->volume_count()); }

    // Walks the central directory in order; a visitor error ends the walk.
    // Entries whose local data overlap fail the walk at its end.
    Status walk(const Visit& visit) const;

    const ArchiveSource& source() const { return *source_; }
    const ArchiveSourcePtr& shared_source() const { return source_; }
    const zip::DirectoryLocation& location() const { return location_; }
    CodePage code_page() const { return code_page_; }

private:
    Status walk_directory(const Visit& visit) const;

    ArchiveSourcePtr source_;
    zip::DirectoryLocation location_;
    CodePage code_page_;
};

namespace zip {
Result<std::unique_ptr<ZipReader>> open(const std::filesystem::path& path, CodePage code_page);
// The same over a source recognition already opened.
Result<std::unique_ptr<ZipReader>> open(ArchiveSourcePtr source, CodePage code_page);
}  // namespace zip

}  // namespace ombix
