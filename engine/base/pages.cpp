#include "engine/base/pages.hpp"

#include <sys/mman.h>

namespace ombix::pages {

namespace {

constexpr size_t kSmallPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
// From here a huge page costs less than the faults it saves.
constexpr size_t kHugeFrom = size_t{1} << 20;

}  // namespace

void Unmap::operator()(uint8_t* p) const {
    if (p) ::munmap(p, length);
}

Buffer allocate(size_t size) {
    if (size == 0) size = 1;
    const bool huge = size >= kHugeFrom;
    const size_t unit = huge ? kHugePage : kSmallPage;
    if (size > SIZE_MAX - 2 * unit) return Buffer(nullptr, Unmap{});
    const size_t length = (size + unit - 1) / unit * unit;
    // Room to slide to a 2 MiB boundary; the slack is given back.
    const size_t mapped = huge ? length + kHugePage : length;
    void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return Buffer(nullptr, Unmap{});
    auto* base = static_cast<uint8_t*>(m);
    uint8_t* p = base;
    if (huge) {
        const auto addr = reinterpret_cast<uintptr_t>(base);
        p = reinterpret_cast<uint8_t*>((addr + kHugePage - 1) & ~(kHugePage - 1));
        const size_t head = static_cast<size_t>(p - base);
        const size_t tail = mapped - head - length;
        if (head) ::munmap(base, head);
        if (tail) ::munmap(p + length, tail);
        (void)::madvise(p, length, MADV_HUGEPAGE);
    }
    return Buffer(p, Unmap{length});
}

}  // namespace ombix::pages
