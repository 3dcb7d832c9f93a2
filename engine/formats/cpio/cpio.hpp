// cpio archives read as one forward-only stream: the four header forms
// (odc, newc, crc, old binary in both byte orders), the "TRAILER!!!" end
// record with archives that follow one another (also a plain archive
// followed by a compressed one), alignment counted on the stream position,
// the crc form's data sum, and hard links by device and inode. The reader
// serves cpio files and the payloads of RPM packages on the sequential
// kit; the XAR reader uses the same stream and entry data for the payloads
// of installer packages.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/archive/format.hpp"
#include "engine/archive/kit_reader.hpp"
#include "engine/base/digest.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

// One member header as cpio::next_header returns it.
struct CpioHeader {
    std::string name;         // prefix included
    uint64_t device_key = 0;  // device XOR (archive number << 48)
    uint64_t inode = 0;
    int64_t mtime = 0;        // UTC seconds
    uint64_t size = 0;        // data bytes after the name
    uint64_t offset = 0;      // stream position of the header
    uint32_t mode = 0;        // type and permission bits as stored
    uint32_t links = 0;

    EntryKind kind() const;
    uint32_t permissions() const { return mode & 07777; }
};

// The open stream and the state of its current entry. Made for one
// operation, read front to back once. Not thread-safe.
class CpioSource {
public:
    static constexpr size_t kFileBuffer = 256 * 1024;
    static constexpr size_t kStreamBuffer = 64 * 1024;
    static constexpr uint32_t kMaxName = 65536;

    // The archive's bytes from offset, read through a 256 KiB buffer.
    CpioSource(ArchiveSourcePtr file, uint64_t offset, std::string prefix = {});
    // A decoded stream (the decoder factory's, or the caller's).
    explicit CpioSource(ByteSourcePtr decoded, std::string prefix = {});
    CpioSource(const CpioSource&) = delete;
    CpioSource& operator=(const CpioSource&) = delete;

    // The next header, none at the end of the last archive. Skips what is
    // left of the previous entry first.
    Result<std::optional<CpioHeader>> next_header();

    // The current entry's data: at most the remaining bytes; a stream that
    // ends early fails with "unexpected end of data". Adds to the data sum
    // of the crc form.
    ByteSource& entry() { return entry_; }
    uint64_t remaining() const { return remaining_; }
    // Consumes what is left of the entry: seeks over it in a plain file,
    // reads it through buf from a decoder.
    Status consume_entry(std::span<uint8_t> buf, Progress& progress);

    // After the last trailer: reads a decoder on to its end, so that the
    // stream's own checks (gzip CRC, xz block checks...) are verified.
    Status finish_stream(std::span<uint8_t> buf, Progress& progress);

    bool decoded() const { return decoder_ != nullptr; }
    // The data sum of the crc form disagrees with the header.
    bool sum_mismatch() const { return verify_ && sum_ != expected_; }

private:
    class EntryReader final : public ByteSource {
    public:
        explicit EntryReader(CpioSource& s) : s_(s) {}
        IoResult<size_t> read(std::span<uint8_t> buf) override;

    private:
        CpioSource& s_;
    };

    IoResult<size_t> read_stream(std::span<uint8_t> buf);
    IoResult<size_t> read_raw(std::span<uint8_t> buf);
    Status read_exact(std::span<uint8_t> buf);
    Status skip(uint64_t n);
    using Magic = std::array<uint8_t, 6>;
    Result<std::optional<CpioHeader>> header_from(Magic magic, uint64_t offset);
    // After a trailer: the next archive's magic, or none at the end.
    Result<std::optional<Magic>> after_trailer();
    // A compressed stream starting at file offset `at` of a plain file.
    Result<bool> switch_to_compressed(uint64_t at);

    std::string prefix_;
    // Plain file: positioned reads. Either kind reads small requests
    // through buf_.
    ArchiveSourcePtr file_;
    uint64_t file_offset_ = 0;  // next byte of the file past the buffer
    std::vector<uint8_t> buf_;
    size_t buf_pos_ = 0, buf_len_ = 0;
    ByteSourcePtr decoder_;

    uint64_t position_ = 0;
    uint64_t remaining_ = 0;
    uint64_t fill_ = 0;
    uint64_t archive_number_ = 0;
    uint32_t expected_ = 0;
    uint32_t sum_ = 0;
    bool verify_ = false;
    bool ended_ = false;
    EntryReader entry_{*this};
};

// The current entry's data, failing the read that ends it when the crc
// form's data sum disagrees: Corrupt "{name}: checksum mismatch".
class CpioEntryData final : public ByteSource {
public:
    explicit CpioEntryData(CpioSource& src) : src_(src) {}
    // A new entry, named in the error.
    void reset(std::string_view name);
    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    CpioSource& src_;
    std::string name_;
    bool ended_ = false;
};

namespace cpio {

// The listing record of a header; packed sizes only where the caller says
// the data lies in the file as it is.
NewEntry listing_entry(const CpioHeader& h, bool packed);

// Runs when a test or extraction walk reaches the end of the stream (an
// RPM package's payload digest).
using AtEnd = std::function<Status(std::span<uint8_t> buf, Progress& progress)>;

// The sequential kit's walk over a cpio stream: one entry per header,
// hard-link members grouped by device and inode, symbolic link texts read
// for an extraction, crc sums checked where data is read (and, in a test,
// where it is passed over). A test or extraction that reaches the end
// reads a decoder on to its own end, so its checks count too.
std::unique_ptr<kit::EntryWalk> kit_walk(std::unique_ptr<CpioSource> src, kit::Purpose purpose, bool packed_sizes,
                                         AtEnd at_end = {});

// The reader of a cpio file, after its first bytes were recognised.
Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source);

}  // namespace cpio

// A digest of the archive's stored bytes from an offset to the end (an
// RPM package's payload digest), which a whole test verifies.
struct PayloadCheck {
    Digest expected;
    uint64_t from = 0;
};

// The reader of cpio files and RPM payloads: where the cpio bytes start
// and how they are compressed.
class CpioReader final : public SequentialArchive {
public:
    CpioReader(ArchiveSourcePtr source, uint64_t payload_offset, CodecKind codec, ArchiveFormat format,
               std::optional<PayloadCheck> check = std::nullopt)
        : source_(std::move(source)), offset_(payload_offset), codec_(codec), format_(format),
          check_(std::move(check)) {}

    ArchiveFormat format() const override { return format_; }
    Result<std::unique_ptr<kit::EntryWalk>> walk(const kit::WalkRequest& request) override;
    bool selection_may_end_early() const override { return true; }

    CodecKind codec() const { return codec_; }
    uint64_t payload_offset() const { return offset_; }

private:
    // read_ahead: decode on a thread of its own, ahead of the writing.
    Result<std::unique_ptr<CpioSource>> open_payload(bool read_ahead = false) const;
    Status verify_payload(std::span<uint8_t> buf, Progress& progress) const;

    ArchiveSourcePtr source_;
    uint64_t offset_;
    CodecKind codec_;
    ArchiveFormat format_;
    std::optional<PayloadCheck> check_;
};

}  // namespace ombix
