/*
 * Wraps Linux file-system calls that need a check, several steps or a fallback. Failures come back
 * in two forms that callers must not mix: the attribute setters, set_times_fd and rename_noreplace
 * give 0 or a positive errno, while copy_range and the folder openers give a negative one, since
 * their other results are counts or descriptors. Atomics shared by the whole process hold the copy
 * budget, the copied total and what is known of openat2.
 */
#include "engine/io/fsx.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ombix::fsx {

// "comment" becomes "user.comment"; a name that already starts with "user." gets the prefix a
// second time.
std::optional<std::string> attr_name(std::string_view name) {
    for (std::string_view ns : {"security.", "trusted.", "system."})
        if (name.starts_with(ns)) return std::nullopt;
    // A NUL would end the name early at c_str(), and a different attribute would be set.
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string out = "user.";
    out += name;
    return out;
}

int set_attr_fd(int fd, std::string_view name, std::span<const uint8_t> value) {
    auto n = attr_name(name);
    if (!n) return EINVAL;
    return ::fsetxattr(fd, n->c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int set_attr_path(const char* path, std::string_view name, std::span<const uint8_t> value) {
    auto n = attr_name(name);
    if (!n) return EINVAL;
    return ::lsetxattr(path, n->c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

std::optional<std::vector<uint8_t>> get_attr_path(const char* path, std::string_view name, size_t max) {
    auto n = attr_name(name);
    if (!n) return std::nullopt;
    std::vector<uint8_t> buf(max);
    ssize_t r = ::getxattr(path, n->c_str(), buf.data(), buf.size());
    // An empty value reads as none, just like a missing attribute or one larger than max.
    if (r <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(r));
    return buf;
}

void preallocate(int fd, uint64_t size) {
    if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return;
    // All or nothing: the size comes from the archive, and a failed
    // fallocate keeps what it reserved, which can fill the disk.
    struct statvfs vfs{};
    // The division rounds down and >= makes up for the partial block: with 4096-byte blocks, 10000
    // bytes give 2, so at least 3 must be free.
    if (::fstatvfs(fd, &vfs) == 0 && vfs.f_frsize != 0 && size / vfs.f_frsize >= vfs.f_bavail) return;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_blocks == 0) return;
    // Truncating past the end and back releases the reserved blocks.
    if (::ftruncate(fd, st.st_size + 1) == 0) (void)::ftruncate(fd, st.st_size);
}

namespace {

std::atomic<int> g_copy_refusal{0};
std::atomic<uint64_t> g_copy_allowed{0};
std::atomic<uint64_t> g_copy_total{0};

}  // namespace

int64_t copy_range(int in, uint64_t offset, int out, uint64_t len) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
    if (const int refusal = g_copy_refusal.load(std::memory_order_relaxed)) {
        uint64_t allowed = g_copy_allowed.load(std::memory_order_relaxed);
        uint64_t take = 0;
        // Claims bytes from the budget before copying, so parallel calls cannot claim the same
        // ones; a failed exchange reloads allowed and the share is worked out again. With 30 left
        // and len 100, this call copies at most 30 and the next one gets -refusal.
        do {
            if (allowed == 0) return -refusal;
            take = std::min(len, allowed);
        } while (!g_copy_allowed.compare_exchange_weak(allowed, allowed - take, std::memory_order_relaxed));
        len = take;
    }
    // The kernel advances this local copy instead of in's own position; the null passed for out
    // makes it write at out's position and advance that. The check on offset above keeps the cast
    // from going negative.
    auto off = static_cast<loff_t>(offset);
    // One call asks for at most 1 GiB, so a larger len takes repeated calls, with offset moved on
    // by each count.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, 1u << 30));
    const ssize_t r = ::copy_file_range(in, &off, out, nullptr, n, 0);
    if (r < 0) return -errno;
    g_copy_total.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
    return r;
}

uint64_t copy_range_total() { return g_copy_total.load(std::memory_order_relaxed); }

void set_copy_range_refusal(int error, uint64_t after) {
    g_copy_allowed.store(after, std::memory_order_relaxed);
    g_copy_refusal.store(error, std::memory_order_relaxed);
}

int set_times_fd(int fd, const struct timespec& t) { return set_times_fd(fd, t, t); }

int set_times_fd(int fd, const struct timespec& atime, const struct timespec& mtime) {
    struct timespec ts[2] = {atime, mtime};
    return ::futimens(fd, ts) == 0 ? 0 : errno;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

std::atomic<bool> g_openat2_allowed{true};
// Unknown (-1), missing (0) or working (1) in this kernel.
std::atomic<int> g_openat2_state{-1};

int openat2_folder(int dir, const std::string& rel) {
    struct open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 4; ++attempt) {
        long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // A rename elsewhere in the system during the lookup: try again.
        if (errno != EAGAIN && errno != EINTR) return -errno;
    }
    return -EAGAIN;
}

}  // namespace

void set_openat2_allowed(bool allowed) { g_openat2_allowed.store(allowed); }

int open_folder_at(int dir, const char* name) {
    int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Saved first, because fstatat below may overwrite errno.
    const int e = errno;
    // With O_DIRECTORY, Linux answers ENOTDIR for a link too: tell the two
    // apart, so a link is named as one.
    struct stat st{};
    if (e == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
    return -e;
}

int open_folder_beneath(int dir, std::string_view rel) {
    const std::string path(rel);
    if (g_openat2_allowed.load(std::memory_order_relaxed) && g_openat2_state.load(std::memory_order_relaxed) != 0) {
        int r = openat2_folder(dir, path);
        // ENOSYS: an older kernel; EPERM: a sandbox that filters the call;
        // E2BIG: a kernel that knows a smaller open_how.
        if (r >= 0 || (r != -ENOSYS && r != -EPERM && r != -E2BIG && r != -EAGAIN)) {
            // Other errors, such as ENOENT or ELOOP, are a working call's real answer, so they are
            // returned without walking the path.
            g_openat2_state.store(1, std::memory_order_relaxed);
            return r;
        }
        // Repeated EAGAIN says nothing about kernel support: this lookup walks the path, and later
        // ones still try openat2.
        if (r != -EAGAIN) g_openat2_state.store(0, std::memory_order_relaxed);
    }
    // The walk closes each folder once the next is opened; starting from a duplicate keeps the
    // caller's dir open.
    int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -errno;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        // A doubled slash leaves an empty name between its neighbours: "a//b" gives "a", "" and
        // "b".
        if (name.empty()) continue;
        int next = open_folder_at(fd, name.c_str());
        ::close(fd);
        if (next < 0) return next;
        fd = next;
    }
    return fd;
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // linkat fails with EEXIST when to exists, which keeps the move exclusive. The new name is
    // made before the old one goes, so the file is never without a name. Folders cannot be
    // hard-linked and get linkat's errno here.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
    (void)::unlinkat(from_dir, from, 0);
    return 0;
}

std::optional<std::string> first_line(const char* path) {
    std::FILE* f = std::fopen(path, "rbe");
    if (!f) return std::nullopt;
    std::string line;
    // c is an int so that the byte 0xFF stays distinct from EOF. An empty file gives an empty
    // string, not none.
    for (int c; (c = std::getc(f)) != EOF && c != '\n';) line += static_cast<char>(c);
    std::fclose(f);
    return line;
}

mode_t process_umask() {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(f);
    }
    return mask;
}

}  // namespace ombix::fsx
