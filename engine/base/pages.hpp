// Large scratch buffers taken from the kernel as whole pages.
//
// A decoder's window of a megabyte or more is written page by page, and
// every first write to a small page is a fault; on a virtual machine each
// costs tens of microseconds, so a 2 MiB window faulted in 4 KiB at a time
// can cost more than decoding a small archive. From 1 MiB up these buffers
// are placed on a 2 MiB boundary and advised for transparent huge pages:
// one fault then maps the whole of it. Where the kernel gives no huge
// page the buffer works the same with small ones.
//
// The memory is not initialised (anonymous pages read as zero, but nothing
// should rely on it). Thread safety: allocate and free from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ombix::pages {

struct Unmap {
    size_t length = 0;  // of the mapping that starts at the pointer
    void operator()(uint8_t* p) const;
};

using Buffer = std::unique_ptr<uint8_t[], Unmap>;

// At least size bytes; null when the memory cannot be had.
Buffer allocate(size_t size);

}  // namespace ombix::pages
