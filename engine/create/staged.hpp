// Staged output: nothing the engine creates or rewrites is written in
// place. An archive is written under a hidden temporary name beside its
// target (`StagedFile`) or as hidden temporary volumes (`VolumeWriter`) and
// moved onto its final name by rename once complete; a failure, a cancel or
// a kill leaves the target untouched. `ArchiveSink` is the 1 MiB buffered
// output the writers use over either. Temporary files carry a lock while
// open and an owner mark (process id and start time), so a later run can
// tell the leftovers of a dead process from a live job's files and remove
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix {

namespace volume {

struct TempFile {
    std::filesystem::path path;
    int fd = -1;
};

// A new hidden temporary file beside target: ".{name}{tag}.ombix-{n}-{r}.tmp"
// (at most 255 bytes), created exclusively, write-only, not following
// links, close-on-exec, mode 0666 before the umask; locked and marked with
// its owner. InvalidInput "the output needs a file name" when the target
// has no file name; AlreadyExists "no free name for a temporary file"
// after 64 taken names.
IoResult<TempFile> create_temp_beside(const std::filesystem::path& target, std::string_view tag);

// The file name part of a temporary name for target name and tag, for
// attempt counter n and random value r (exposed for tests).
std::string temp_name(std::string_view target_name, std::string_view tag, uint64_t n, uint32_t r);

// archive + "." + n with at least three digits: a.zip.001.
std::filesystem::path numbered_path(const std::filesystem::path& archive, uint32_t n);

// What exists already of an archive: the path itself first (a dangling
// link counts), then its numbered volumes in ascending order.
std::vector<std::filesystem::path> existing_numbered(const std::filesystem::path& archive);

// Removes the temporary files beside target (of any tag) that a process
// which no longer runs left behind; files of live jobs stay. Returns how
// many were removed.
size_t remove_stale_beside(const std::filesystem::path& target);

}  // namespace volume

// One hidden temporary file standing for a target; committed by one rename.
class StagedFile {
public:
    // The staged file and the descriptor to write through (the caller
    // closes it; the staged file keeps a duplicate).
    static Result<std::pair<StagedFile, int>> create(const std::filesystem::path& target, bool replace);

    StagedFile(StagedFile&& o) noexcept { *this = std::move(o); }
    StagedFile& operator=(StagedFile&& o) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { drop(); }

    // Moves the file onto the target (flushed to stable storage first, and
    // the folder after, when a file of that name exists and is replaced).
    // Without replace the rename never overwrites a file that appeared
    // meanwhile. Returns the file's size. The staged file is dropped
    // either way.
    Result<uint64_t> commit();
    // Removes the temporary file unless committed; closes the descriptor.
    void drop();

    const std::filesystem::path& temp_path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    int fd() const { return fd_; }

private:
    StagedFile() = default;

    std::filesystem::path temp_;
    std::filesystem::path target_;
    int fd_ = -1;
    bool replace_ = false;
    bool committed_ = false;
};

// The writer of a split archive: volumes of a fixed size written as
// temporary files, positioned writes across them (ZIP goes back to patch
// headers), moved onto a.001, a.002, ... (or the archive's own name when
// there is one volume) at the end.
class VolumeWriter {
public:
    static Result<VolumeWriter> create(const std::filesystem::path& archive, uint64_t volume_size, bool replace);

    VolumeWriter(VolumeWriter&& o) noexcept { *this = std::move(o); }
    VolumeWriter& operator=(VolumeWriter&& o) noexcept;
    VolumeWriter(const VolumeWriter&) = delete;
    VolumeWriter& operator=(const VolumeWriter&) = delete;
    ~VolumeWriter() { drop(); }

    // Writes at the position, at most to the end of its volume; returns the
    // count taken.
    IoResult<size_t> write(std::span<const uint8_t> data);
    // Moves the position anywhere from 0 to the end.
    IoStatus seek(uint64_t position);
    uint64_t position() const { return position_; }
    uint64_t end() const { return end_; }
    size_t volume_count() const { return temps_.size(); }
    const std::vector<std::filesystem::path>& temp_paths() const { return temps_; }

    struct Finished {
        uint64_t size = 0;
        std::vector<std::filesystem::path> paths;
    };
    // Flushes and moves every volume onto its final name; files replaced
    // are moved aside first and put back when anything fails.
    Result<Finished> finish();
    // Removes the temporary volumes of an unfinished writer.
    void drop();

private:
    VolumeWriter() = default;
    IoResult<int> descriptor_for(uint64_t index);

    std::filesystem::path archive_;
    std::vector<std::filesystem::path> temps_;
    uint64_t volume_size_ = 1;
    uint64_t reopened_index_ = 0;
    int reopened_fd_ = -1;
    uint64_t position_ = 0;
    uint64_t end_ = 0;
    int current_fd_ = -1;
    bool replace_ = false;
    bool finished_ = false;
};

// The buffered output of the archive writers over a plain descriptor or a
// VolumeWriter (borrowed). Releasing it hands over what is buffered
// (errors ignored) and closes an owned descriptor.
class ArchiveSink final : public ByteSink {
public:
    static constexpr size_t kCapacity = 1u << 20;
    // A write of this size or more finding the buffer empty is not copied.
    static constexpr size_t kDirect = 64u << 10;

    // Takes ownership of fd.
    explicit ArchiveSink(int fd);
    explicit ArchiveSink(VolumeWriter& volumes);
    ~ArchiveSink() override;
    ArchiveSink(const ArchiveSink&) = delete;
    ArchiveSink& operator=(const ArchiveSink&) = delete;

    IoStatus write_all(std::span<const uint8_t> data) override;
    IoStatus flush_buffer();
    // For output that is flushed before it replaces a file: called with
    // every 8 MiB handed to a plain file (offset, length), to start their
    // write-back at once, so that the final flush waits only for the tail.
    using WrittenHook = std::function<void(uint64_t, uint64_t)>;
    void set_write_behind(WrittenHook hook) { write_behind_ = std::move(hook); }
    // Appends `length` bytes of another file, read from `offset`, after
    // what is buffered: in the kernel (copy_file_range) when the output is
    // a plain file, else through the buffer. Returns the count copied,
    // short only at the source's end.
    IoResult<uint64_t> copy_from(int fd, uint64_t offset, uint64_t length);
    // Flushes, then moves the write position (0 to the end written).
    IoStatus seek(uint64_t position);
    // The position of the next byte written, buffer included.
    uint64_t position() const { return base_ + len_; }
    // The highest position written so far, buffer included.
    uint64_t end() const { return std::max(end_, position()); }

private:
    IoResult<size_t> put(std::span<const uint8_t> data);
    IoStatus put_all(std::span<const uint8_t> data);
    void write_behind();

    std::variant<int, VolumeWriter*> out_;
    std::vector<uint8_t> buf_;
    size_t len_ = 0;
    uint64_t base_ = 0;  // position of buf_[0]
    uint64_t end_ = 0;
    WrittenHook write_behind_;
    uint64_t behind_ = 0;  // handed to the hook up to here
};

}  // namespace ombix
