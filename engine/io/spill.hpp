// Bytes set aside to be read back later, for a reader whose stream goes
// only forward while its entries are wanted in another order: the first
// bytes in memory, the rest in an unnamed temporary file that the system
// removes when it is closed, so nothing is left behind however the job
// ends. Appends only; any stored range can be read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/base/error.hpp"

namespace ombix::io {

class Spill {
public:
    // Up to memory_cap bytes are held in memory; the temporary file is
    // made in folder (the system's temporary folder when empty) on need.
    explicit Spill(size_t memory_cap = 16u << 20, std::filesystem::path folder = {});
    ~Spill();
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    // Appends bytes; their offset in the spill is size() before the call.
    IoStatus append(std::span<const uint8_t> bytes);
    // Copies out.size() bytes from offset; the range must lie below size().
    IoStatus read(uint64_t offset, std::span<uint8_t> out) const;
    uint64_t size() const { return size_; }
    // Whether bytes went to the temporary file.
    bool on_disk() const { return fd_ >= 0; }

private:
    IoStatus open_file();

    size_t memory_cap_;
    std::filesystem::path folder_;
    std::vector<uint8_t> memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace ombix::io
