// The lowest reads and writes of file descriptors: one system call each,
// an interrupted call retried here and nowhere else, so no error of kind
// Interrupted reaches a stream, a decoder or a driver.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/error.hpp"

namespace ombix::sys {

// read(2), pread(2), write(2) and pwrite(2): the count moved, 0 at the end
// of a read; a failure carries its errno.
IoResult<size_t> read(int fd, std::span<uint8_t> buf);
IoResult<size_t> pread(int fd, std::span<uint8_t> buf, uint64_t offset);
IoResult<size_t> write(int fd, std::span<const uint8_t> data);
IoResult<size_t> pwrite(int fd, std::span<const uint8_t> data, uint64_t offset);

// copy_file_range(2) from `in` at *in_offset to `out` at *out_offset,
// both advanced by the count; a failure carries its errno, so a caller can
// fall back to reading and writing.
IoResult<size_t> copy_range(int in, uint64_t& in_offset, int out, uint64_t& out_offset, size_t length);

// Opens a file read-only that must be a regular file: opened without
// blocking (a named pipe would wait for a writer forever), its type
// checked, then made blocking again. Anything else: InvalidInput "not a
// regular file". `flags` adds open flags (O_NOFOLLOW...); `dir` is a
// folder descriptor or AT_FDCWD.
IoResult<int> open_regular(int dir, const char* path, int flags = 0);

// Hints, their failures ignored: start writing back a written range
// (sync_file_range without waiting), so that a later fsync has less left
// to wait for; and drop a range's cached pages (posix_fadvise DONTNEED).
void start_writeback(int fd, uint64_t offset, uint64_t length);
void drop_cached(int fd, uint64_t offset, uint64_t length);

// fsync(2) and fchmod(2): 0 or the errno.
int fsync(int fd);
int fchmod(int fd, mode_t mode);

}  // namespace ombix::sys
