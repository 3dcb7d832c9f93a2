// Unix ar containers: the member walk (60-byte text headers, GNU and BSD
// long names, symbol tables passed over, 2-byte alignment) that static
// libraries and deb packages share, and the reader that lists, tests and
// extracts the members of a plain ar archive. Members are stored as they
// are, so every read is a positioned read at a known offset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive/kit_reader.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

// One member as the walk returns it; the data lies at offset, size bytes.
struct ArMember {
    std::string name;
    std::optional<uint32_t> mode;
    std::optional<int64_t> mtime;  // seconds since 1970, only when above 0
    uint64_t offset = 0;
    uint64_t size = 0;

    EntryTime time() const { return mtime ? EntryTime::utc(*mtime) : EntryTime::none(); }
};

// An open container during one operation. Not thread-safe; cheap to make.
class ArArchive {
public:
    static constexpr uint64_t kMaxLongNameTable = 16u << 20;
    static constexpr uint64_t kMaxBsdName = 65536;

    // "not an ar archive" unless the source starts with "!<arch>\n".
    static Result<ArArchive> open(ArchiveSourcePtr source);

    // The next member, none at the end. Symbol tables and the GNU long-name
    // table are consumed here and never returned. After an error the walk
    // is already past the failing member; callers stop at the first error.
    Result<std::optional<ArMember>> next_member();

    const ArchiveSource& source() const { return *source_; }
    const ArchiveSourcePtr& shared_source() const { return source_; }

private:
    explicit ArArchive(ArchiveSourcePtr source) : source_(std::move(source)) {}
    Result<std::optional<ArMember>> member_at(uint64_t offset);

    ArchiveSourcePtr source_;
    uint64_t next_ = 8;
    std::vector<uint8_t> long_names_;
};

namespace ar {

inline constexpr std::string_view kMagic = "!<arch>\n";

// Header bytes [start, end) as text without the spaces and NULs around it;
// a field that is not UTF-8 reads as empty.
std::string_view header_field(std::span<const uint8_t> header, size_t start, size_t end);
// Exactly n bytes at offset; fewer is Corrupt "unexpected end of data".
Result<std::vector<uint8_t>> read_bytes_at(const ArchiveSource& source, uint64_t offset, uint64_t n);
// Name bytes as text, invalid sequences replaced by U+FFFD.
std::string name_from_bytes(std::span<const uint8_t> bytes);
// An unsigned decimal field with an optional "+"; none when unusable.
std::optional<uint64_t> parse_decimal(std::string_view text);

// The reader of format ar over the opened archive, after the container check.
Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source);

}  // namespace ar

class ArReader final : public SequentialArchive {
public:
    explicit ArReader(ArchiveSourcePtr source) : source_(std::move(source)) {}

    ArchiveFormat format() const override;
    Result<std::unique_ptr<kit::EntryWalk>> walk(const kit::WalkRequest& request) override;
    bool selection_may_end_early() const override { return true; }

private:
    ArchiveSourcePtr source_;
};

}  // namespace ombix
