/*
 * Writes an archive under hidden temporary names in its target folder and gives it its final name
 * by rename once writing is done. StagedFile handles a single file, VolumeWriter splits one
 * logical byte stream over numbered volumes, and ArchiveSink puts a seekable buffer in front of
 * either a descriptor or a VolumeWriter. Data goes from the sink's buffer through put() to pwrite
 * or to VolumeWriter::write; the sink must be flushed before commit() or finish() is called, since
 * those see only bytes already handed on. Temporary files carry a lock and an owner mark, by which
 * a later job recognises and deletes leftovers whose process has gone.
 */
#include "engine/create/staged.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "engine/base/utf8.hpp"
#include "engine/archive/format.hpp"
#include "engine/io/fsx.hpp"
#include "engine/io/sys.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

namespace fs = std::filesystem;

namespace {

// Extended attribute holding the "pid:start" text of owner_mark(). It is set when a temporary file
// is created, read by remove_stale_beside, and removed just before the file gets its final name.
constexpr const char* kOwnerAttr = "user.ombix.owner";
constexpr int kTempAttempts = 64;

// Shared by all threads of the process, so two temporary names made at once differ in their
// counter part even if the random parts are equal.
std::atomic<uint64_t> g_attempts{0};

// Needs no strong randomness: the value only makes a name clash unlikely, and O_EXCL in
// create_temp_beside detects one that happens anyway.
uint32_t random_u32() {
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) {
        // Exclusive creation settles any clash; the counter keeps names apart.
        r = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
    }
    return r;
}

// The file name of a path when it is a normal name.
std::optional<std::string> file_name_of(const fs::path& p) {
    fs::path name = p.filename();
    std::string s = name.native();
    if (s.empty() || s == "." || s == "..") return std::nullopt;
    return s;
}

// Field 22 of /proc/PID/stat: the process's start time in clock ticks.
std::optional<std::string> process_start(long pid) {
    std::optional<std::string> read = fsx::first_line(("/proc/" + std::to_string(pid) + "/stat").c_str());
    if (!read) return std::nullopt;
    const std::string& line = *read;
    // The process name in parentheses may itself contain spaces and ")", so counting fields from
    // the start of the line would go astray. The last ")" is the reliable anchor.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields after the name start with field 3 (state).
    size_t pos = close + 2;
    // Each round skips one field: starting at field 3, nineteen rounds leave pos at the first
    // character of field 22.
    for (int field = 3; field < 22; ++field) {
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        ++pos;
    }
    size_t end = line.find(' ', pos);
    return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// Made anew after a fork: a child must not carry its parent's mark.
std::string owner_mark() {
    long pid = static_cast<long>(::getpid());
    return std::to_string(pid) + ":" + process_start(pid).value_or("?");
}

// Whether the process named by an owner mark still runs (unknown counts as
// running).
bool owner_alive(std::string_view mark) {
    size_t colon = mark.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    long pid = 0;
    for (char c : mark.substr(0, colon)) {
        if (c < '0' || c > '9') return true;
        pid = pid * 10 + (c - '0');
        if (pid > 1'000'000'000) return true;
    }
    std::string_view start = mark.substr(colon + 1);
    // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
    // belongs to another user, so it counts as running.
    if (start == "?") return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    // If the stat line can't be read, the process is taken as gone. A differing start time means
    // the pid was reused, so the owner is gone as well.
    auto now = process_start(pid);
    return now && *now == start;
}

// Lower case only, matching the %llx and %08x that temp_name prints. An empty string is no number.
bool is_hex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// The part of a temporary name before ".ombix-{n}-{r}.tmp", or none when
// the name has not that form.
std::optional<std::string_view> temp_stem(std::string_view name) {
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(".tmp")) return std::nullopt;
    std::string_view rest = name.substr(1, name.size() - 5);
    if (rest.size() < 9 || !is_hex(rest.substr(rest.size() - 8)) || rest[rest.size() - 9] != '-') return std::nullopt;
    rest.remove_suffix(9);
    size_t marker = rest.rfind(".ombix-");
    if (marker == std::string_view::npos || !is_hex(rest.substr(marker + 7))) return std::nullopt;
    return rest.substr(0, marker);
}

// Repeats until all data is written, because pwrite may take less than asked. A write of zero
// bytes becomes an error, as the loop would otherwise spin forever.
IoStatus write_at(int fd, std::span<const uint8_t> data, uint64_t offset) {
    while (!data.empty()) {
        OMBIX_ASSIGN(const size_t w, sys::pwrite(fd, data.first(std::min<size_t>(data.size(), kMaxReadChunk)), offset));
        if (w == 0) return fail(IoError(IoKind::WriteZero, "failed to write whole buffer"));
        data = data.subspan(w);
        offset += w;
    }
    return {};
}

int full_flush(int fd) { return sys::fsync(fd); }

// Makes a rename in the folder durable, which syncing the file alone does not ensure. Best effort:
// by this point the new name is in place, so a failure to open or sync the folder is not reported.
// A bare file name has an empty parent and means the current folder.
void flush_folder_of(const fs::path& p) {
    fs::path folder = p.parent_path();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    full_flush(fd);
    ::close(fd);
}

// A dangling symbolic link counts as existing, since its name is taken. Any lstat failure, not
// only a missing file, counts as absent.
bool exists_nofollow(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// rename, or with no_replace one that fails with EEXIST when the target
// appeared meanwhile. 0 or the errno.
int rename_onto(const fs::path& from, const fs::path& to, bool no_replace) {
    if (!no_replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes mean that the flag or the call is unsupported. Others, EEXIST above
    // all, are the real answer and must not lead to a second try.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: link refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    // The target is complete once link succeeds, so a failed unlink would merely leave the
    // temporary name as a second link and is not treated as an error.
    return 0;
}

IoError already_exists() { return IoError(IoKind::AlreadyExists, "the archive already exists"); }

// Resets the descriptor to -1, so a later call does nothing instead of closing a number that may
// meanwhile belong to another file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---- temporary names ------------------------------------------------------

namespace volume {

// For "a.zip", tag ".001", n = 26 and r = 0xab this gives ".a.zip.001.ombix-1a-000000ab.tmp". The
// leading dot, name and suffix together stay within 255 bytes, the usual limit for a file name on
// Linux; only the target's name is shortened, so temp_stem can still parse the end.
std::string temp_name(std::string_view target_name, std::string_view tag, uint64_t n, uint32_t r) {
    char tail[48];
    std::snprintf(tail, sizeof tail, ".ombix-%llx-%08x.tmp", static_cast<unsigned long long>(n), r);
    std::string suffix = std::string(tag) + tail;
    std::string name = utf8::lossy(target_name);
    size_t room = suffix.size() >= 254 ? 0 : 254 - suffix.size();
    if (name.size() > room) {
        size_t cut = 0;
        // Steps by whole characters, so the cut does not split a multi-byte UTF-8 sequence. The
        // shortened name remains a prefix of the full one, which remove_stale_beside relies on.
        for (size_t i = 0; i < name.size();) {
            size_t len = utf8::next(name, i).len;
            if (i + len > room) break;
            i += len;
            cut = i;
        }
        name.resize(cut);
    }
    return "." + name + suffix;
}

// Placed in the target's own folder so that the later rename stays on one file system. The caller
// receives the open descriptor and must close it and remove or rename the path.
IoResult<TempFile> create_temp_beside(const fs::path& target, std::string_view tag) {
    auto name = file_name_of(target);
    if (!name) return fail(IoError(IoKind::InvalidInput, "the output needs a file name"));
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        uint32_t r = random_u32();
        uint64_t n = g_attempts.fetch_add(1, std::memory_order_relaxed);
        fs::path p = target.parent_path() / temp_name(*name, tag, n, r);
        int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Only a clash is worth another try with a fresh name; errors such as a missing folder
            // or no permission would recur and are returned at once.
            if (errno == EEXIST) continue;
            return fail(IoError::from_errno(errno));
        }
        // The lock lives as long as a descriptor of the file is open; the
        // mark names the process for files whose descriptor was closed.
        ::flock(fd, LOCK_EX | LOCK_NB);
        // Neither the lock nor the attribute is checked for success, as a file system may support
        // neither. remove_stale_beside then decides with whatever is present.
        std::string mark = owner_mark();
        ::fsetxattr(fd, kOwnerAttr, mark.data(), mark.size(), 0);
        return TempFile{std::move(p), fd};
    }
    return fail(IoError(IoKind::AlreadyExists, "no free name for a temporary file"));
}

// At least three digits, more when needed: 7 gives ".007" and 1000 gives ".1000". The number is
// appended to the full name, not put in place of the extension.
fs::path numbered_path(const fs::path& archive, uint32_t n) {
    char num[16];
    std::snprintf(num, sizeof num, ".%03u", n);
    fs::path p = archive;
    p += num;
    return p;
}

// Returns the plain archive first if present, then the volumes in numeric order. Counting up from
// 1 finds the unbroken run, and the folder scan adds volumes beyond a gap: with .001, .002 and
// .005 present, the run stops at 2 and the scan can contribute 5. The overlap is why the numbers
// are sorted and made unique.
std::vector<fs::path> existing_numbered(const fs::path& archive) {
    std::vector<fs::path> out;
    if (exists_nofollow(archive)) out.push_back(archive);
    std::vector<uint32_t> numbers;
    // The n != 0 test ends the loop should the 32-bit counter wrap around.
    for (uint32_t n = 1; n != 0 && exists_nofollow(numbered_path(archive, n)); ++n) numbers.push_back(n);
    if (auto name = file_name_of(archive)) {
        fs::path folder = archive.parent_path();
        if (auto found = scan_numbered_siblings(folder.empty() ? fs::path(".") : folder, *name, 3,
                                                format::is_archive_name))
            numbers.insert(numbers.end(), found->begin(), found->end());
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (uint32_t n : numbers) out.push_back(numbered_path(archive, n));
    return out;
}

// Deletes a leftover only if it is a regular file, nobody holds its lock and its mark does not
// name a running process. Failures just skip the entry, so clearing up does not prevent a new
// archive; the result is the number of files removed.
size_t remove_stale_beside(const fs::path& target) {
    auto name = file_name_of(target);
    if (!name) return 0;
    std::string text_name = utf8::lossy(*name);
    fs::path folder = target.parent_path();
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return 0;
    size_t removed = 0;
    while (struct dirent* d = ::readdir(dir)) {
        std::string_view entry = d->d_name;
        auto stem = temp_stem(entry);
        if (!stem || stem->empty()) continue;
        // Strip the tag: none (a staged file) or ".NNN" (a volume). Files
        // moved aside (".old") are an earlier archive's data and stay.
        std::string_view base = *stem;
        bool volume_tag = false;
        // Needs a dot and at least three digits: stem "a.zip.002" gives base "a.zip" and a volume
        // tag, while "a.zip" stays as it is because "zip" is not numeric.
        if (size_t dot = base.rfind('.'); dot != std::string_view::npos && base.size() - dot >= 4 &&
                                          std::all_of(base.begin() + static_cast<long>(dot) + 1, base.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; })) {
            base = base.substr(0, dot);
            volume_tag = true;
        }
        // A prefix test rather than equality, because temp_name may have shortened a long target
        // name.
        if (base.empty() || !std::string_view(text_name).starts_with(base)) continue;
        fs::path p = folder / std::string(entry);
        // O_NONBLOCK keeps the open from hanging on a FIFO of that name, and O_NOFOLLOW refuses a
        // symbolic link.
        int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        // A live writer's open descriptor holds the lock, so the non-blocking attempt fails and
        // the file is kept. Getting the lock isn't proof enough: VolumeWriter closes finished
        // volumes while its job continues, hence the mark below.
        bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (stale) {
            char mark[64];
            ssize_t n = ::fgetxattr(fd, kOwnerAttr, mark, sizeof mark);
            if (n > 0) stale = !owner_alive(std::string_view(mark, static_cast<size_t>(n)));
            else stale = !volume_tag;  // an unmarked volume may be a live job's closed one
        }
        struct stat now;
        // The name may have been renamed or reused since the open. Device and inode must still
        // match the file that was examined, or another file would be deleted.
        if (stale && ::lstat(p.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
            ::unlink(p.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace volume

// ---- StagedFile -----------------------------------------------------------

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
    if (this != &o) {
        // Removes this object's own uncommitted file before taking over the other's. The source is
        // left marked as committed with descriptor -1, so its destructor can't unlink the file
        // that now belongs here.
        drop();
        temp_ = std::move(o.temp_);
        target_ = std::move(o.target_);
        fd_ = std::exchange(o.fd_, -1);
        replace_ = o.replace_;
        committed_ = std::exchange(o.committed_, true);
    }
    return *this;
}

// Returns the staged file together with a second descriptor, which the caller writes through and
// must close. Checking for an existing target here merely fails early; commit() checks again, as
// the target may appear during writing.
Result<std::pair<StagedFile, int>> StagedFile::create(const fs::path& target, bool replace) {
    if (!replace && exists_nofollow(target)) return fail(EngineError::io(already_exists(), target.string()));
    if (!file_name_of(target)) return fail(EngineError::unsupported("the output needs a file name"));
    volume::remove_stale_beside(target);
    auto temp = volume::create_temp_beside(target, "");
    if (!temp) return fail(EngineError::io(temp.error(), target.string()));
    // A duplicate shares the open file and so its lock: the lock persists until both descriptors
    // are closed. It lets commit() measure and flush the file after the writer has closed its own.
    int dup = ::fcntl(temp->fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
        // Taken before close and unlink, either of which may overwrite errno.
        IoError e = IoError::from_errno(errno);
        ::close(temp->fd);
        ::unlink(temp->path.c_str());
        return fail(EngineError::io(e, temp->path.string()));
    }
    StagedFile s;
    s.temp_ = std::move(temp->path);
    s.target_ = target;
    s.fd_ = dup;
    s.replace_ = replace;
    return std::pair<StagedFile, int>(std::move(s), temp->fd);
}

// Returns the file's size. It can succeed only once: the Dropper runs on each way out, closing the
// descriptor and, unless the rename succeeded, deleting the temporary file.
Result<uint64_t> StagedFile::commit() {
    struct Dropper {
        StagedFile* s;
        ~Dropper() { s->drop(); }
    } dropper{this};
    if (committed_ || fd_ < 0) return fail(EngineError::io(IoError::other("the staged file is gone")));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(EngineError::io(IoError::from_errno(errno)));
    bool replacing = exists_nofollow(target_);
    if (replacing && !replace_) return fail(EngineError::io(already_exists(), target_.string()));
    if (replacing) {
        // The new content must be on disk before the rename takes away the old archive; otherwise
        // a crash could leave neither. With nothing to replace, this costly sync is left out.
        if (int e = full_flush(fd_)) return fail(EngineError::io(IoError::from_errno(e), temp_.string()));
    }
    // The owner mark is for leftovers only; the archive does not keep it.
    ::fremovexattr(fd_, kOwnerAttr);
    // Without permission to replace, the rename itself refuses a target that appeared after the
    // check above, which closes the gap between the two.
    if (int e = rename_onto(temp_, target_, !replace_)) {
        if (e == EEXIST) return fail(EngineError::io(already_exists(), target_.string()));
        return fail(EngineError::io(IoError::from_errno(e), target_.string()));
    }
    // Must be set before the Dropper runs, so that drop() only closes the descriptor.
    committed_ = true;
    if (replacing) flush_folder_of(target_);
    return static_cast<uint64_t>(st.st_size);
}

// Can be called repeatedly: the cleared path and the -1 descriptor turn later calls into no-ops.
void StagedFile::drop() {
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    committed_ = true;
    temp_.clear();
    close_fd(fd_);
}

// ---- VolumeWriter ---------------------------------------------------------

VolumeWriter& VolumeWriter::operator=(VolumeWriter&& o) noexcept {
    if (this != &o) {
        // Deletes this writer's own unfinished volumes first. The source then has no paths, no
        // descriptors and finished_ set, so dropping it touches nothing that was moved.
        drop();
        archive_ = std::move(o.archive_);
        temps_ = std::move(o.temps_);
        o.temps_.clear();
        volume_size_ = o.volume_size_;
        reopened_index_ = o.reopened_index_;
        reopened_fd_ = std::exchange(o.reopened_fd_, -1);
        position_ = o.position_;
        end_ = o.end_;
        current_fd_ = std::exchange(o.current_fd_, -1);
        replace_ = o.replace_;
        finished_ = std::exchange(o.finished_, true);
    }
    return *this;
}

// Checks for an existing archive under both the plain and the numbered names, because the number
// of volumes, and so the final naming, is known only at finish(). The first volume is created
// right away, so even an empty archive has a file.
Result<VolumeWriter> VolumeWriter::create(const fs::path& archive, uint64_t volume_size, bool replace) {
    if (!file_name_of(archive)) return fail(EngineError::unsupported("the output needs a file name"));
    if (volume_size == 0) return fail(EngineError::unsupported("a volume must hold at least one byte"));
    if (!replace) {
        auto existing = volume::existing_numbered(archive);
        if (!existing.empty()) return fail(EngineError::io(already_exists(), existing.front().string()));
    }
    volume::remove_stale_beside(archive);
    auto first = volume::create_temp_beside(archive, ".001");
    if (!first) return fail(EngineError::io(first.error(), archive.string()));
    VolumeWriter w;
    w.archive_ = archive;
    w.temps_.push_back(std::move(first->path));
    w.current_fd_ = first->fd;
    w.volume_size_ = volume_size;
    w.replace_ = replace;
    return w;
}

// Keeps at most two descriptors open however many volumes there are: the last volume's, and one
// earlier volume reopened for patching. Both stay owned by the writer, and a returned one may be
// closed by the next call.
IoResult<int> VolumeWriter::descriptor_for(uint64_t index) {
    uint64_t count = temps_.size();
    // Volumes appear one at a time, in order. The new one is created before the last is closed, so
    // a failure leaves the current state intact. Closing releases the old volume's lock, and from
    // then on its owner mark protects it.
    if (index == count) {
        // Keeps index + 1 within the 32 bits that numbered_path takes.
        if (index >= 4294967295u) return fail(IoError::other("too many volumes"));
        char tag[16];
        std::snprintf(tag, sizeof tag, ".%03llu", static_cast<unsigned long long>(index + 1));
        auto next = volume::create_temp_beside(archive_, tag);
        if (!next) return fail(volume::error_with_path(archive_, next.error()));
        temps_.push_back(std::move(next->path));
        close_fd(current_fd_);
        current_fd_ = next->fd;
        return current_fd_;
    }
    if (index + 1 == count) return current_fd_;
    if (index > count) return fail(IoError::other("write past the end of the volumes"));
    if (reopened_fd_ >= 0 && reopened_index_ == index) return reopened_fd_;
    const fs::path& p = temps_[index];
    int fd = ::open(p.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(volume::error_with_path(p, IoError::from_errno(errno)));
    close_fd(reopened_fd_);
    reopened_fd_ = fd;
    reopened_index_ = index;
    return fd;
}

// May take less than offered, as one call stops at a volume's end; the caller repeats with the
// rest. With a volume size of 100, position 250 and 80 bytes, index is 2 and offset 50, so 50
// bytes are written and the next call opens index 3.
IoResult<size_t> VolumeWriter::write(std::span<const uint8_t> data) {
    if (data.empty()) return size_t{0};
    uint64_t index = position_ / volume_size_;
    uint64_t offset = position_ % volume_size_;
    size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), volume_size_ - offset));
    OMBIX_ASSIGN(int fd, descriptor_for(index));
    OMBIX_TRY(write_at(fd, data.first(n), offset));
    position_ += n;
    end_ = std::max(end_, position_);
    return n;
}

// Allows moving back to patch earlier bytes and returning to the end itself, but no gaps. No file
// is touched here; write() works out the volume from the position.
IoStatus VolumeWriter::seek(uint64_t position) {
    if (position > end_) return fail(IoError(IoKind::InvalidInput, "seek past the end of the volumes"));
    position_ = position;
    return {};
}

// Gives the volumes their final names, all or none as far as the renames can be undone. An
// existing archive is flushed against, moved aside, replaced and only then deleted, so a failed
// rename can still bring it back. The Dropper deletes temporary files that remain after a failure.
Result<VolumeWriter::Finished> VolumeWriter::finish() {
    struct Dropper {
        VolumeWriter* w;
        ~Dropper() { w->drop(); }
    } dropper{this};
    close_fd(reopened_fd_);
    Finished done;
    done.size = end_;
    // Output that fits in one volume gets the plain archive name, without ".001".
    if (temps_.size() == 1) {
        done.paths.push_back(archive_);
    } else {
        for (size_t i = 0; i < temps_.size(); ++i)
            done.paths.push_back(volume::numbered_path(archive_, static_cast<uint32_t>(i + 1)));
    }
    std::vector<std::pair<fs::path, fs::path>> aside;  // (listed path, aside path)
    // Runs in reverse order and ignores errors: the failure that led here is the one reported.
    auto put_back = [&] {
        for (auto it = aside.rbegin(); it != aside.rend(); ++it) ::rename(it->second.c_str(), it->first.c_str());
    };
    std::vector<fs::path> existing = replace_ ? volume::existing_numbered(archive_) : std::vector<fs::path>{};
    if (!existing.empty()) {
        // Earlier volumes were closed when the next began, so they are reopened for the sync; the
        // last one still has its descriptor. All content must be on disk before the old archive is
        // moved.
        for (size_t i = 0; i + 1 < temps_.size(); ++i) {
            int fd = ::open(temps_[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            int e = fd < 0 ? errno : full_flush(fd);
            if (fd >= 0) ::close(fd);
            if (e) return fail(EngineError::io(IoError::from_errno(e), temps_[i].string()));
        }
        if (int e = full_flush(current_fd_)) return fail(EngineError::io(IoError::from_errno(e), temps_.back().string()));
        for (const fs::path& listed : existing) {
            // The empty file merely reserves a free name, which the rename below overwrites.
            auto temp = volume::create_temp_beside(listed, ".old");
            if (!temp) {
                if (temp.error().kind() == IoKind::NotFound) continue;
                put_back();
                return fail(EngineError::io(temp.error(), listed.string()));
            }
            ::close(temp->fd);
            if (::rename(listed.c_str(), temp->path.c_str()) != 0) {
                int e = errno;
                ::unlink(temp->path.c_str());
                // The old file vanished since it was listed, so nothing needs to be kept or put
                // back for it.
                if (e == ENOENT) continue;
                put_back();
                return fail(EngineError::io(IoError::from_errno(e), listed.string()));
            }
            aside.emplace_back(listed, std::move(temp->path));
        }
    }
    for (size_t i = 0; i < temps_.size(); ++i) {
        ::lremovexattr(temps_[i].c_str(), kOwnerAttr);
        if (int e = rename_onto(temps_[i], done.paths[i], !replace_)) {
            // Volumes already named go back to their temporary names, both to free the old
            // archive's names for put_back and to let drop() find and delete them. If the third of
            // five fails, k runs over 0 and 1.
            for (size_t k = 0; k < i; ++k) ::rename(done.paths[k].c_str(), temps_[k].c_str());
            put_back();
            IoError err = e == EEXIST ? already_exists() : IoError::from_errno(e);
            return fail(EngineError::io(err, done.paths[i].string()));
        }
    }
    finished_ = true;
    // The folder is synced before the old files are deleted, so the new names are recorded by the
    // time the earlier data goes.
    if (!existing.empty()) flush_folder_of(archive_);
    for (const auto& [listed, path] : aside) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(EngineError::io(IoError::from_errno(errno), path.string()));
    }
    return done;
}

// Also the end of a successful finish(), where finished_ is already set and only the descriptors
// are closed.
void VolumeWriter::drop() {
    if (!finished_)
        for (const fs::path& p : temps_) ::unlink(p.c_str());
    finished_ = true;
    temps_.clear();
    close_fd(current_fd_);
    close_fd(reopened_fd_);
}

// ---- ArchiveSink ----------------------------------------------------------

ArchiveSink::ArchiveSink(int fd) : out_(fd), buf_(kCapacity) {}
// Starts at the volumes' current position, so base_ and the VolumeWriter's own position agree;
// put_all and seek keep them in step afterwards. The writer is borrowed and must outlive the sink,
// whereas a plain descriptor is owned and closed.
ArchiveSink::ArchiveSink(VolumeWriter& volumes) : out_(&volumes), buf_(kCapacity), base_(volumes.position()) {}

// An error of this last flush is lost, so callers that need to know must flush before destruction.
ArchiveSink::~ArchiveSink() {
    (void)flush_buffer();
    if (int* fd = std::get_if<int>(&out_); fd && *fd >= 0) ::close(*fd);
}

// One write attempt that may take only part of the data. It leaves base_ alone; put_all advances
// it.
IoResult<size_t> ArchiveSink::put(std::span<const uint8_t> data) {
    if (int* fd = std::get_if<int>(&out_)) {
        return sys::pwrite(*fd, data.first(std::min<size_t>(data.size(), kMaxReadChunk)), base_);
    }
    return std::get<VolumeWriter*>(out_)->write(data);
}

// Moves base_ after each partial write, so after an error it shows exactly how much got through,
// which flush_buffer uses.
IoStatus ArchiveSink::put_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
        auto n = put(data);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(IoError(IoKind::WriteZero, "failed to write the buffered data"));
        data = data.subspan(*n);
        base_ += *n;
        end_ = std::max(end_, base_);
    }
    write_behind();
    return {};
}

// Passes on newly written ranges in steps of at least 8 MiB, for plain descriptors only. With
// behind_ at 0 and base_ at 9 MiB, the range 0 to 9 MiB is handed over and the next waits until 17
// MiB. After a seek back, base_ lies below the threshold and nothing happens.
void ArchiveSink::write_behind() {
    constexpr uint64_t kStep = 8u << 20;
    const int* fd = std::get_if<int>(&out_);
    if (!write_behind_ || !fd || base_ < behind_ + kStep) return;
    // Headers patched behind this point are dirtied again; the flush at
    // the commit takes them.
    write_behind_(behind_, base_ - behind_);
    behind_ = base_;
}

IoStatus ArchiveSink::flush_buffer() {
    if (len_ == 0) return {};
    uint64_t before = base_;
    IoStatus s = put_all(std::span(buf_.data(), len_));
    // On failure part of the buffer may already be out. Only the untaken rest is kept, moved to
    // the front, so a later flush does not write the same bytes twice.
    size_t taken = static_cast<size_t>(base_ - before);
    std::memmove(buf_.data(), buf_.data() + taken, len_ - taken);
    len_ -= taken;
    return s;
}

IoStatus ArchiveSink::write_all(std::span<const uint8_t> data) {
    if (data.empty()) return {};
    // Buffered bytes come earlier in the stream and must go out before new data that doesn't fit
    // beside them.
    if (data.size() > buf_.size() - len_) OMBIX_TRY(flush_buffer());
    // Here the buffer is empty in either case: data as large as the whole buffer has forced a
    // flush unless nothing was held. Large pieces thus skip the copy without overtaking earlier
    // bytes.
    if (data.size() >= buf_.size() || (len_ == 0 && data.size() >= kDirect)) return put_all(data);
    std::memcpy(buf_.data() + len_, data.data(), data.size());
    len_ += data.size();
    return {};
}

// Appends up to length bytes from offset of fd and returns how many were found, fewer if the
// source ends early. A plain output tries a copy inside the kernel first; volumes go straight to
// the buffered loop. Bytes from that loop may still sit in the buffer on return.
IoResult<uint64_t> ArchiveSink::copy_from(int fd, uint64_t offset, uint64_t length) {
    OMBIX_TRY(flush_buffer());
    uint64_t copied = 0;
    if (int* out = std::get_if<int>(&out_)) {
        while (copied < length) {
            uint64_t in = offset + copied;
            auto n = sys::copy_range(fd, in, *out, base_, static_cast<size_t>(std::min<uint64_t>(length - copied, kMaxReadChunk)));
            if (!n) {
                // Not between these two files: the copy goes through the buffer.
                const int e = n.error().errnum();
                if (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) break;
                return fail(n.error());
            }
            if (*n == 0) return copied;
            copied += *n;
            end_ = std::max(end_, base_);
            write_behind();
        }
    }
    // Continues where the kernel copy stopped, as copied is kept. The buffer is flushed as soon as
    // it is full, so want is at least 1 and a read of 0 can only mean the end of the source.
    while (copied < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length - copied, buf_.size() - len_));
        OMBIX_ASSIGN(const size_t n, sys::pread(fd, std::span(buf_.data() + len_, want), offset + copied));
        if (n == 0) break;
        len_ += n;
        copied += n;
        if (len_ == buf_.size()) OMBIX_TRY(flush_buffer());
    }
    return copied;
}

IoStatus ArchiveSink::seek(uint64_t position) {
    // Must come first: buffered bytes belong at the old position, and end_ counts them only once
    // they are written, so the range check would otherwise refuse a valid position.
    OMBIX_TRY(flush_buffer());
    if (position > end_) return fail(IoError(IoKind::InvalidInput, "seek past the end of the archive"));
    if (VolumeWriter** v = std::get_if<VolumeWriter*>(&out_)) OMBIX_TRY((*v)->seek(position));
    base_ = position;
    return {};
}

}  // namespace ombix
