// The generic reader of DOS-era archives (ARJ and LHA): both are a plain
// sequence of entry headers, each followed by its packed data, with no
// central directory. A small per-format interface (`DosFormat`) turns one
// header into a `DosEntry`; this module walks the sequence, checks that
// every entry's data lies inside the archive and opens the decoded and
// checksummed byte stream of an entry. List, test and extract are the
// sequential reader kit's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/archive/kit_reader.hpp"
#include "engine/archive/registry.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

// The upper half of the legacy code page chosen for names.
using NameTable = std::array<char16_t, 128>;

// How an entry's packed data is coded.
struct DosMethod {
    enum class Kind : uint8_t { Stored, LzhDynamic, LzhStatic, ArjStatic, ArjFast, Unsupported };
    Kind kind = Kind::Stored;
    unsigned dict_bits = 0;  // LzhStatic: 12, 13, 15 or 16
    std::string reason;      // Unsupported: the method, or why

    static DosMethod unsupported(std::string why) { return {Kind::Unsupported, 0, std::move(why)}; }
};

struct DosChecksum {
    enum class Kind : uint8_t { Crc16, Crc32 };
    Kind kind = Kind::Crc32;
    uint32_t value = 0;
};

// One entry header as its format reads it.
struct DosEntry {
    std::string name;  // normalised path
    std::optional<std::string> link_target;
    DosMethod method;
    std::optional<uint32_t> mode;
    EntryTime time;
    DosChecksum checksum;
    uint64_t size = 0;  // 0 for folders and links
    uint64_t packed_size = 0;
    uint64_t header_offset = 0;
    uint64_t data_offset = 0;
    bool encrypted = false;
    EntryKind kind = EntryKind::File;
};

namespace dos {

// The archive read front to back through a buffer (16 KiB unless told);
// seeks that land inside the buffered bytes cost nothing.
class HeaderInput final : public ByteSource {
public:
    static constexpr size_t kBuffer = 16 * 1024;

    explicit HeaderInput(const ArchiveSource& source, uint64_t offset = 0, size_t capacity = kBuffer)
        : source_(&source), start_(offset), buf_(capacity) {}
    IoResult<size_t> read(std::span<uint8_t> out) override;
    // Moves to an absolute offset.
    void seek(uint64_t offset);
    // The offset of the next byte read.
    uint64_t offset() const { return start_ + pos_; }
    uint64_t archive_size() const { return source_->size(); }
    // Up to n bytes from the current offset without consuming them (fewer
    // only at the end of the archive).
    IoResult<std::span<const uint8_t>> peek(size_t n);

private:
    const ArchiveSource* source_;
    uint64_t start_;  // archive offset of buf_[0]
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
};

// The per-format part of the reader.
class DosFormat {
public:
    virtual ~DosFormat() = default;
    virtual ArchiveFormat format() const = 0;
    // Checks the archive's start; the offset of the first entry header.
    virtual Result<uint64_t> check_first_header(HeaderInput& in) const = 0;
    // The entry whose header starts at `offset` (the input stands there),
    // or none at the end of the archive. Headers that describe no entry
    // are stepped over; the entry then has its own header offset.
    virtual Result<std::optional<DosEntry>> read_entry(HeaderInput& in, const NameTable& names,
                                                       uint64_t offset) const = 0;
};

// Reads exactly buf.size() header bytes: an early end is Corrupt "header
// is cut short", other failures Io without a path.
Status read_header_exact(ByteSource& in, std::span<uint8_t> buf);
// The same, but an end before the first byte answers false (no header).
Result<bool> read_exact_or_end(ByteSource& in, std::span<uint8_t> buf);
// Name bytes as text: UTF-8 when valid, otherwise through the legacy
// table; backslashes become '/'.
std::string decode_name(const NameTable& names, std::span<const uint8_t> bytes);
// "after {previous}: " in front of Corrupt and Unsupported messages.
EngineError after_context(EngineError e, std::string_view previous);
// A failure met while decoding an entry: damaged data becomes Corrupt
// "{name}: {text}", other failures Io without a path.
EngineError decode_error(const IoError& e, std::string_view name);

// An entry's decoded bytes with their count and checksum. The read that
// finds the end fails when the count or the checksum differs from the
// header's, and decoding failures come as Corrupt naming the entry; both
// ride in the I/O error's payload.
class CheckedReader final : public ByteSource {
public:
    CheckedReader(ByteSourcePtr decoder, const DosEntry& entry);
    IoResult<size_t> read(std::span<uint8_t> out) override;

private:
    Status verify() const;

    ByteSourcePtr decoder_;
    std::string name_;
    uint64_t size_;
    DosChecksum expected_;
    uint64_t delivered_ = 0;
    uint32_t crc_ = 0;
};

// The decoding stream of an entry whose method is supported, reading the
// packed data straight from the source.
ByteSourcePtr open_method(const ArchiveSourcePtr& source, const DosEntry& entry);

// The walk over one archive, shared by list, test and extract: entries in
// archive order, each checked to end inside the archive.
class DosWalk {
public:
    static Result<DosWalk> open(ArchiveSourcePtr source, const DosFormat& format, const NameTable& names);
    // The next entry, or none at the end. Header errors come with the
    // previous entry's name in front unless `context` is off.
    Result<std::optional<DosEntry>> next(Progress& progress, bool context = true);
    // The entry's checked stream (its method must be supported).
    std::unique_ptr<CheckedReader> open_data(const DosEntry& entry) const;

private:
    DosWalk(ArchiveSourcePtr source, const DosFormat& format, const NameTable& names, uint64_t first);

    ArchiveSourcePtr source_;
    const DosFormat* format_;
    const NameTable* names_;
    std::unique_ptr<HeaderInput> in_;
    uint64_t next_offset_;
    std::string previous_;
};

// Why an entry cannot be decoded, or none when it can.
std::optional<std::string> refusal(const DosEntry& entry);

}  // namespace dos

// The reader of ARJ and LHA archives: the source, the format and the name
// table; each operation starts a new walk through the reader kit.
class DosReader final : public SequentialArchive {
public:
    DosReader(ArchiveSourcePtr source, std::unique_ptr<dos::DosFormat> format, CodePage page);

    ArchiveFormat format() const override { return format_->format(); }
    Result<std::unique_ptr<kit::EntryWalk>> walk(const kit::WalkRequest& request) override;

    // The reader, once the format's first-header check passed.
    static Result<ArchiveReaderPtr> open(const OpenRequest& request, std::unique_ptr<dos::DosFormat> format);

private:
    ArchiveSourcePtr source_;
    std::unique_ptr<dos::DosFormat> format_;
    NameTable names_;
};

}  // namespace ombix
