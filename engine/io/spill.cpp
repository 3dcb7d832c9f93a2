/*
 * Stores an append-only run of bytes in two parts: memory_ holds the start, up to memory_cap_, and
 * a temporary file holds what follows. Byte x beyond memory therefore lies at x - memory_.size()
 * in the file, which holds only because memory_ stops growing once the file has bytes.
 */
#include "engine/io/spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "engine/io/sys.hpp"

namespace ombix::io {

Spill::Spill(size_t memory_cap, std::filesystem::path folder) : memory_cap_(memory_cap), folder_(std::move(folder)) {}

Spill::~Spill() {
    if (fd_ >= 0) ::close(fd_);
}

IoStatus Spill::open_file() {
    std::filesystem::path dir = folder_;
    if (dir.empty()) {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
    }
    int fd;
    do {
        fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = (dir / ".ombix-spill-XXXXXX").string();
        // mkostemp writes the chosen name into the string, which unlink then needs; the open
        // descriptor keeps the file alive.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return fail(IoError::from_errno_with_text(errno, dir.string() + ": no temporary file"));
    fd_ = fd;
    return {};
}

IoStatus Spill::append(std::span<const uint8_t> bytes) {
    // The inner min keeps the subtraction from wrapping. With a cap of 10 and 8 bytes held,
    // appending 5 puts 2 in memory and 3 in the file from its offset 0.
    const size_t in_memory = std::min(bytes.size(), memory_cap_ - std::min<size_t>(memory_cap_, memory_.size()));
    if (in_memory > 0 && size_ == memory_.size()) {
        memory_.insert(memory_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(in_memory));
        size_ += in_memory;
        bytes = bytes.subspan(in_memory);
    }
    if (bytes.empty()) return {};
    if (fd_ < 0) OMBIX_TRY(open_file());
    while (!bytes.empty()) {
        OMBIX_ASSIGN(size_t n, sys::pwrite(fd_, bytes, size_ - memory_.size()));
        if (n == 0) return fail(IoError::other("the temporary file takes no more bytes"));
        // Advances with each piece, so after a failure size() still counts just what was stored.
        size_ += n;
        bytes = bytes.subspan(n);
    }
    return {};
}

IoStatus Spill::read(uint64_t offset, std::span<uint8_t> out) const {
    // Compared in two steps because offset + out.size() could overflow.
    if (offset > size_ || out.size() > size_ - offset) return fail(IoError::invalid_data("read beyond the spilled bytes"));
    if (out.empty()) return {};  // an empty span's data() may be null, which memcpy must not get
    if (offset < memory_.size()) {
        const size_t n = std::min<size_t>(out.size(), memory_.size() - static_cast<size_t>(offset));
        std::memcpy(out.data(), memory_.data() + offset, n);
        out = out.subspan(n);
        offset += n;
    }
    // What remains lies in the file; a range that crosses over continues at file offset 0.
    while (!out.empty()) {
        OMBIX_ASSIGN(size_t n, sys::pread(fd_, out, offset - memory_.size()));
        if (n == 0) return fail(IoError::unexpected_eof());
        out = out.subspan(n);
        offset += n;
    }
    return {};
}

}  // namespace ombix::io
