// cpio archives read as one forward-only stream: the four header forms
// (odc, newc, crc, old binary in both byte orders), the "TRAILER!!!" end
// record with archives that follow one another (also a plain archive
// followed by a compressed one), alignment counted on the stream position,
// the crc form's data sum, and hard links by device and inode. The reader
// serves cpio files and the payloads of RPM packages; the XAR reader uses
// the same stream for the payloads of installer packages.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/base/digest.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

class OutputSession;
class WritePipeline;
class WorkerBuffer;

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

// The links one extraction makes after all file data: hard links first,
// then symbolic links, each in the order they were met. Names kept here
// count against a budget, so a small compressed archive of links with huge
// names cannot take all memory.
class DeferredLinks {
public:
    using Key = std::pair<uint64_t, uint64_t>;  // device key, inode

    explicit DeferredLinks(uint64_t budget = entry::kMaxNameBytes) : links_(budget) {}

    Status add_hard(std::string_view path, std::string_view target) { return links_.add(path, target, true); }
    Status add_symlink(std::string_view path, std::string_view target, const EntryTime& time) {
        return links_.add(path, target, false, time);
    }
    Status charge(uint64_t bytes) { return links_.charge(bytes); }

    // Makes every link; the flags are checked before each.
    Status create_all(OutputSession& session, Progress& progress) { return links_.make(session, progress); }

    // Data-less members waiting for the member that carries their data.
    std::map<Key, std::vector<CpioHeader>> pending;
    // Where each inode's data was written; none: its data member was not.
    std::map<Key, std::optional<std::string>> extracted;

private:
    kit::PendingLinks links_;
};

namespace cpio {

using Selection = std::optional<std::vector<uint32_t>>;

// Whether the walk reached the end, and how many headers it read.
struct WalkSummary {
    bool reached_end = false;
    uint64_t headers = 0;
};

// One NewEntry per header; data is skipped, never checked.
Result<uint64_t> list_entries(CpioSource& src, bool packed_sizes, EntrySink& sink, Progress& progress);
// Reads the data of every header up to the last selected one and checks
// lengths and crc sums. buf is the scratch buffer (1 MiB).
Result<WalkSummary> test_entries(CpioSource& src, uint64_t first_index, const Selection& sel,
                                 std::span<uint8_t> buf, Progress& progress);
// Writes the selected entries; links go to `links` for the end.
Result<WalkSummary> extract_entries(CpioSource& src, uint64_t first_index, const Selection& sel,
                                    OutputSession& session, WritePipeline& pipe, DeferredLinks& links,
                                    WorkerBuffer& wbuf, Progress& progress);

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
class CpioReader final : public ArchiveReader {
public:
    CpioReader(ArchiveSourcePtr source, uint64_t payload_offset, CodecKind codec, ArchiveFormat format,
               std::optional<PayloadCheck> check = std::nullopt)
        : source_(std::move(source)), offset_(payload_offset), codec_(codec), format_(format),
          check_(std::move(check)) {}

    ArchiveFormat format() const override { return format_; }
    Status list(EntrySink& sink, Progress& progress) override;
    Result<ExtractOutcome> extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                   Progress& progress) override;
    Status test(const ExtractOptions& options, Progress& progress) override;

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
