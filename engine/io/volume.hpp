// Archive sources: one plain file or a set of volume files read as one
// continuous byte range, with positioned reads that many threads may issue
// at once, and the byte-stream views readers build on a source.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix {

class ArchiveSource;

namespace volume {
// Whether a name ends in an archive suffix (name.7z, name.tar.gz). Volume
// naming needs it and the format registry knows it: callers pass
// format::is_archive_name; null knows no suffix.
using ArchiveNameCheck = std::function<bool(std::string_view name)>;
}  // namespace volume

// Sources are shared: readers that outlive the caller's frame or run on
// several threads hold one reference each.
using ArchiveSourcePtr = std::shared_ptr<const ArchiveSource>;

// The largest count one read asks the system for.
inline constexpr size_t kMaxReadChunk = 2147483647;

// A read-only descriptor, closed when the last reference goes.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};
using SharedFile = std::shared_ptr<const FileHandle>;

// One plain archive file; its size is taken once, at open time.
class ArchiveFile {
public:
    // Opens the path read-only as a one-file source.
    static Result<ArchiveSourcePtr> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    uint64_t size() const { return size_; }
    int fd() const { return file_->fd(); }

    // One pread of at most kMaxReadChunk bytes.
    IoResult<size_t> read_at(std::span<uint8_t> buf, uint64_t offset) const;

private:
    friend class ArchiveSource;
    ArchiveFile(std::filesystem::path path, uint64_t size, SharedFile file)
        : path_(std::move(path)), size_(size), file_(std::move(file)) {}

    std::filesystem::path path_;
    uint64_t size_ = 0;
    SharedFile file_;
};

struct Volume {
    std::filesystem::path path;
    uint64_t start = 0;  // offset of the volume's first byte in the joined range
};

// Several volume files read as one byte range. Volume files are opened on
// first use; at most kOpenLimit stay open, most recently used first.
class VolumeSet {
public:
    static constexpr size_t kOpenLimit = 16;

    // Checks every volume (missing or not a regular file: MissingVolume)
    // and computes the starts.
    static Result<ArchiveSourcePtr> create(std::filesystem::path whole_path,
                                           std::vector<std::filesystem::path> volume_paths, bool zip_split,
                                           std::optional<std::filesystem::path> next_volume);

    // One positioned read inside one volume; never crosses a volume's end.
    // A read at or past the total size returns 0.
    IoResult<size_t> read_at(std::span<uint8_t> buf, uint64_t offset) const;

    // Turns an end-of-data failure of a numbered set that ran out of
    // volumes into MissingVolume naming the first absent one.
    static EngineError missing_volume_error(const ArchiveSource& source, EngineError error);

    const std::filesystem::path& whole_path() const { return whole_path_; }
    const std::optional<std::filesystem::path>& next_volume() const { return next_volume_; }
    const std::vector<Volume>& volumes() const { return volumes_; }
    uint64_t total_size() const { return total_size_; }
    bool zip_split() const { return zip_split_; }
    bool end_reached() const { return state_->end_reached.load(std::memory_order_acquire); }
    // Readers that stream the set clear the flag when an operation starts, so
    // an earlier operation's end is not taken for a missing volume.
    void clear_end_reached() const { state_->end_reached.store(false, std::memory_order_release); }
    // Volume indices of the descriptors kept open, most recent first.
    std::vector<size_t> open_volumes() const;

private:
    friend class ArchiveSource;
    struct State {
        std::mutex lock;
        std::vector<std::pair<size_t, SharedFile>> open;  // under lock
        std::atomic<bool> end_reached{false};
    };
    VolumeSet() : state_(std::make_unique<State>()) {}

    std::filesystem::path whole_path_;
    std::optional<std::filesystem::path> next_volume_;
    std::vector<Volume> volumes_;
    uint64_t total_size_ = 0;
    bool zip_split_ = false;
    std::unique_ptr<State> state_;
};

class ArchiveSource {
public:
    // Opens a path as a source: a numbered volume set (name.001, ...), a ZIP
    // split set (name.z01, ..., name.zip) or one plain file.
    static Result<ArchiveSourcePtr> open(const std::filesystem::path& path, const volume::ArchiveNameCheck& is_archive);
    // Opens name.zip with its parts name.z01, ...; disk_count, when known,
    // is the number of disks the ZIP end record names.
    static Result<ArchiveSourcePtr> open_zip_split(const std::filesystem::path& zip_path,
                                                   std::optional<uint64_t> disk_count = std::nullopt);

    // The opened file, or for a set the whole archive's path.
    const std::filesystem::path& path() const;
    uint64_t size() const;
    uint64_t volume_count() const;

    const ArchiveFile* file() const { return std::get_if<ArchiveFile>(&v_); }
    const VolumeSet* volume_set() const { return std::get_if<VolumeSet>(&v_); }

    // One positioned read: at most kMaxReadChunk bytes, never across a
    // volume boundary; 0 at the end. Safe from any number of threads.
    IoResult<size_t> read_at(std::span<uint8_t> buf, uint64_t offset) const;
    // Reads as much as fits; returns the count, short only at the end.
    IoResult<size_t> read_full_at(std::span<uint8_t> buf, uint64_t offset) const;
    // Fills the whole buffer; an early end is UnexpectedEof
    // ("failed to fill whole buffer").
    IoStatus read_exact_at(std::span<uint8_t> buf, uint64_t offset) const;
    // As read_exact_at; an early end is Corrupt("unexpected end of file"),
    // any other failure Io without a path.
    Status read_exact_or_corrupt(std::span<uint8_t> buf, uint64_t offset) const;

    explicit ArchiveSource(ArchiveFile f) : v_(std::move(f)) {}
    explicit ArchiveSource(VolumeSet s) : v_(std::move(s)) {}

private:
    std::variant<ArchiveFile, VolumeSet> v_;
};

namespace volume {

struct NumberedName {
    std::string stem;  // the name up to its last '.'
    uint32_t number = 0;
    uint32_t width = 3;  // digits used to format the set's other numbers
};

// name.001, name.7z.0001, backup.tar.1000 (more than 3 digits only after an
// archive suffix).
std::optional<NumberedName> parse_numbered_name(std::string_view name, const ArchiveNameCheck& is_archive);
// name.z01, name.Z100: the stem.
std::optional<std::string> parse_zip_part_name(std::string_view name);
// {stem}.{n} with n left-filled with '0' to width.
std::string numbered_name(std::string_view stem, uint32_t number, uint32_t width);
// {stem}.{letter}{n:02}.
std::string zip_part_name(std::string_view stem, char letter, uint32_t number);
// The numbers of the folder's files that belong to the numbered set of
// stem and width, in folder order.
IoResult<std::vector<uint32_t>> scan_numbered_siblings(const std::filesystem::path& folder, std::string_view stem,
                                                       uint32_t width, const ArchiveNameCheck& is_archive);
// a.7z.001 -> a.7z, x.Z05 -> x.zip, report.txt -> none.
std::optional<std::string> whole_archive_name(std::string_view name, const ArchiveNameCheck& is_archive);
// The same for a path's last component; none when that is not UTF-8.
std::optional<std::string> whole_archive_name_of(const std::filesystem::path& path, const ArchiveNameCheck& is_archive);
// The name of a RAR set's first volume: x.part07.rar -> x.part01.rar,
// x.r00 and x.s12 -> x.rar; any other name unchanged.
std::string rar_first_volume_name(std::string_view name);
// The regular file at path, or else one in the same folder whose name
// differs only in ASCII letter case (volume names derived from another
// volume's name need not match the case on disk).
std::optional<std::filesystem::path> find_sibling(const std::filesystem::path& path);
// A new I/O error of the same kind whose text is "{path}: {error}".
IoError error_with_path(const std::filesystem::path& path, const IoError& error);

}  // namespace volume

// A byte stream over a shared source from an offset.
class SourceReader final : public ByteSource {
public:
    SourceReader(ArchiveSourcePtr source, uint64_t offset) : source_(std::move(source)), offset_(offset) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override;
    uint64_t offset() const { return offset_; }
    const ArchiveSourcePtr& source() const { return source_; }

private:
    ArchiveSourcePtr source_;
    uint64_t offset_;
};

// A byte stream over a borrowed source that fails with "aborted" (kind
// Other) once the watched flag is set.
class CancellableReader final : public ByteSource {
public:
    CancellableReader(const ArchiveSource& source, uint64_t offset, const std::atomic<bool>& flag)
        : source_(&source), offset_(offset), flag_(&flag) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override { return read_buf(buf); }
    IoResult<size_t> read_buf(std::span<uint8_t> buf);
    uint64_t offset() const { return offset_; }

private:
    friend class BufferedSource;
    const ArchiveSource* source_;
    uint64_t offset_;
    const std::atomic<bool>* flag_;
};

// A read buffer over a borrowed source (or a CancellableReader): one
// positioned read fills the whole buffer.
class BufferedSource final : public ByteSource {
public:
    BufferedSource(const ArchiveSource& source, uint64_t offset, size_t capacity)
        : source_(&source), offset_(offset), buf_(capacity ? capacity : 1) {}
    BufferedSource(const CancellableReader& reader, size_t capacity)
        : source_(reader.source_), offset_(reader.offset_), flag_(reader.flag_), buf_(capacity ? capacity : 1) {}
    IoResult<size_t> read(std::span<uint8_t> dst) override;
    // The offset of the next byte read from the source (past the buffer).
    uint64_t source_offset() const { return offset_; }

private:
    IoResult<size_t> read_source(std::span<uint8_t> dst);

    const ArchiveSource* source_;
    uint64_t offset_;
    const std::atomic<bool>* flag_ = nullptr;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
};

// A read buffer over a borrowed source that never reads past start + limit.
class BoundedSourceReader final : public ByteSource {
public:
    BoundedSourceReader(const ArchiveSource& source, uint64_t start, uint64_t limit, size_t capacity = 64 * 1024)
        : source_(&source), offset_(start), limit_(limit), buf_(capacity ? capacity : 1) {}
    // The same holding a reference to a shared source.
    BoundedSourceReader(ArchiveSourcePtr source, uint64_t start, uint64_t limit, size_t capacity = 64 * 1024)
        : keep_(std::move(source)), source_(keep_.get()), offset_(start), limit_(limit),
          buf_(capacity ? capacity : 1) {}

    // The buffered bytes, refilled when empty; empty at the end.
    IoResult<std::span<const uint8_t>> fill_buf();
    void consume(size_t n) { pos_ += std::min(n, len_ - pos_); }
    IoResult<size_t> read(std::span<uint8_t> dst) override;
    IoStatus read_exact(std::span<uint8_t> dst);
    // Bytes not yet handed out (buffered plus unread).
    uint64_t remaining() const { return limit_ + (len_ - pos_); }

private:
    IoResult<size_t> read_direct(std::span<uint8_t> dst);

    ArchiveSourcePtr keep_;
    const ArchiveSource* source_;
    uint64_t offset_;
    uint64_t limit_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
};

}  // namespace ombix
