// The few file-system calls of extraction that differ between platforms:
// extended attributes in the user namespace, preallocation, times and the
// path limits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace ombix::fsx {

// Longest path and name the file system takes (bytes, without the NUL).
inline constexpr uint64_t kMaxPath = 4095;
inline constexpr uint64_t kMaxName = 255;

inline constexpr std::string_view kQuarantine = "com.apple.quarantine";

// The stored name of the archive's attribute NAME: "user.NAME". A name that
// already carries another namespace (security., trusted., system.) gets
// nothing: the archive must not choose such attributes.
std::optional<std::string> attr_name(std::string_view name);

// setxattr through a descriptor, or on a path without following a final
// link. 0 or the errno of the failure; EINVAL for a refused name.
int set_attr_fd(int fd, std::string_view name, std::span<const uint8_t> value);
int set_attr_path(const char* path, std::string_view name, std::span<const uint8_t> value);
// The attribute's value when it exists and fits in max bytes.
std::optional<std::vector<uint8_t>> get_attr_path(const char* path, std::string_view name, size_t max);

// Reserves space for size bytes without changing the file's length; where
// the file system refuses or lacks room for all of it, nothing is reserved.
void preallocate(int fd, uint64_t size);

// Copies up to len bytes from in at offset (in's own position untouched)
// to out at its position, inside the kernel (copy_file_range): no pass
// through user memory. The count copied (0 at in's end) or -errno; EXDEV,
// EINVAL, ENOSYS, EOPNOTSUPP and the like say the kernel will not do it
// for these files, and the caller reads and writes instead.
int64_t copy_range(int in, uint64_t offset, int out, uint64_t len);
// Makes copy_range refuse with error once `after` more bytes are copied
// (tests of the fallback); error 0 lifts it.
void set_copy_range_refusal(int error, uint64_t after = 0);
// The bytes copy_range has copied in this process.
uint64_t copy_range_total();

// Access and modification times through a descriptor; 0 or the errno.
int set_times_fd(int fd, const struct timespec& t);
int set_times_fd(int fd, const struct timespec& atime, const struct timespec& mtime);

// A folder held open; items are made and looked up relative to it, so a
// folder renamed or replaced by a link meanwhile cannot redirect them.
// Shared by reference counting; the descriptor closes with the last owner.
class Folder {
public:
    // made: the holder created this folder itself, so everything in it is
    // the holder's own doing.
    explicit Folder(int fd, bool made = false) : fd_(fd), made_(made) {}
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    int fd() const { return fd_; }
    bool made() const { return made_; }

private:
    int fd_;
    bool made_;
};
using FolderRef = std::shared_ptr<const Folder>;

// Opens the folder at rel (a relative path of plain names, no "." or "..")
// below the folder dir, following no symbolic link anywhere on the way:
// openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has
// it, else openat with O_NOFOLLOW one component at a time. The descriptor,
// or -errno: ELOOP for a link on the way, ENOTDIR for a file.
int open_folder_beneath(int dir, std::string_view rel);
// One component: openat with O_DIRECTORY | O_NOFOLLOW. A descriptor or -errno.
int open_folder_at(int dir, const char* name);
// Turns the openat2 path off (tests of the fallback) or back on.
void set_openat2_allowed(bool allowed);

// Moves from to to unless to exists (EEXIST then); where the file system
// lacks an exclusive rename, a hard link and an unlink do the same. 0 or
// the errno.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// The process's file-mode creation mask, read without changing it (umask(2)
// would set it, racing other threads); 022 where the kernel does not say.
mode_t process_umask();
// The file's first line without its line end, read with plain C calls (no
// file streams, which would pull the locale machinery into a statically
// linked program); none when the file cannot be opened.
std::optional<std::string> first_line(const char* path);

}  // namespace ombix::fsx
