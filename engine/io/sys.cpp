/*
 * Wraps single system calls so that an interrupted one is repeated. Calls that move bytes go
 * through counted and give an IoResult, while those that just succeed or fail go through status
 * and give a plain errno. Transfers may be short, so callers loop for the rest.
 */
#include "engine/io/sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ombix::sys {

namespace {

// Runs call until it is not interrupted: its count, or the errno.
template <class Call>
IoResult<size_t> counted(Call&& call) {
    for (;;) {
        const ssize_t n = call();
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(IoError::from_errno(errno));
    }
}

template <class Call>
int status(Call&& call) {
    for (;;) {
        if (call() == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

IoResult<size_t> read(int fd, std::span<uint8_t> buf) {
    return counted([&] { return ::read(fd, buf.data(), buf.size()); });
}

IoResult<size_t> pread(int fd, std::span<uint8_t> buf, uint64_t offset) {
    return counted([&] { return ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset)); });
}

IoResult<size_t> write(int fd, std::span<const uint8_t> data) {
    return counted([&] { return ::write(fd, data.data(), data.size()); });
}

IoResult<size_t> pwrite(int fd, std::span<const uint8_t> data, uint64_t offset) {
    return counted([&] { return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)); });
}

IoResult<size_t> copy_range(int in, uint64_t& in_offset, int out, uint64_t& out_offset, size_t length) {
    // The call advances these local copies; the caller's offsets move by the count, and only on
    // success, so a fallback can carry on from them.
    loff_t from = static_cast<loff_t>(in_offset), to = static_cast<loff_t>(out_offset);
    auto n = counted([&] { return ::copy_file_range(in, &from, out, &to, length, 0); });
    if (n) {
        in_offset += *n;
        out_offset += *n;
    }
    return n;
}

IoResult<int> open_regular(int dir, const char* path, int flags) {
    int fd;
    do {
        // O_NOCTTY keeps a terminal opened by this path from becoming the process's controlling
        // terminal.
        fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(IoError::from_errno(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return fail(IoError::from_errno(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(IoError(IoKind::InvalidInput, "not a regular file"));
    }
    // The current flags are read first so that clearing O_NONBLOCK leaves the others as they were.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(IoError::from_errno(e));
    }
    return fd;
}

void start_writeback(int fd, uint64_t offset, uint64_t length) {
    // A length of 0 would mean "to the end of the file" to the kernel, not an empty range.
    if (length > 0)
        (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

void drop_cached(int fd, uint64_t offset, uint64_t length) {
    // Here too the kernel takes 0 as everything up to the end of the file.
    if (length > 0)
        (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

int fsync(int fd) {
    return status([&] { return ::fsync(fd); });
}

int fchmod(int fd, mode_t mode) {
    return status([&] { return ::fchmod(fd, mode); });
}

}  // namespace ombix::sys
