// Decodes a .bz2 file with the engine's bzip2 decoder and prints the time,
// the throughput and a CRC-free byte count, so a script can compare it with
// other tools. Usage: bench_bz2 FILE [threads]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/codecs/bzip2/bz2.hpp"

namespace {
class FdSource final : public ombix::ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    ~FdSource() override { close(fd_); }
    ombix::IoResult<size_t> read(std::span<uint8_t> buf) override {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) return std::unexpected(ombix::IoError::from_errno(errno));
        return static_cast<size_t>(n);
    }

private:
    int fd_;
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [threads]\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    ombix::Bz2Params params = argc > 2 ? ombix::Bz2Params(std::strtoul(argv[2], nullptr, 10)) : ombix::Bz2Params();
    // Limits can be changed to see what they cost.
    if (const char* e = std::getenv("OMBIX_BZ2_IN_FLIGHT_MB")) params.in_flight_limit = std::strtoul(e, nullptr, 10) << 20;
    if (const char* e = std::getenv("OMBIX_BZ2_QUEUED_MB")) params.queued_bytes_limit = std::strtoul(e, nullptr, 10) << 20;
    if (const char* e = std::getenv("OMBIX_BZ2_QUEUED_PIECES")) params.queued_pieces_limit = std::strtoul(e, nullptr, 10);
    auto t0 = std::chrono::steady_clock::now();
    ombix::Bz2Reader reader(std::make_unique<FdSource>(fd), params);
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
        auto n = reader.read(buf);
        if (!n) {
            std::fprintf(stderr, "error: %s\n", n.error().text().c_str());
            return 1;
        }
        if (*n == 0) break;
        total += *n;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%llu bytes in %.3f s (%.1f MiB/s), %zu threads, %s, %zu merges\n", static_cast<unsigned long long>(total), secs,
                total / secs / (1 << 20), params.threads, reader.parallel() ? "parallel" : "sequential", reader.merges());
    return 0;
}
