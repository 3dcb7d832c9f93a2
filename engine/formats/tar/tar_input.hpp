// The two inputs of the tar header reader: a plain tar read by position
// through a small window (member data is sought over, not read), and a
// decoded stream read through a buffer that only seeks forwards. Both
// apply the shared header budget to every read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/formats/tar/tar_header.hpp"
#include "engine/io/volume.hpp"

namespace ombix::tar {

class TarFileReader final : public TarInput {
public:
    static constexpr size_t kWindow = 64 * 1024;

    TarFileReader(ArchiveSourcePtr source, HeaderBudget* budget)
        : source_(std::move(source)), budget_(budget), window_(kWindow, 0) {}

    IoResult<size_t> read(std::span<uint8_t> buf) override;
    IoResult<uint64_t> seek(Whence whence, int64_t offset) override;
    uint64_t position() const override { return position_; }
    uint64_t length() const { return source_->size(); }
    std::optional<uint64_t> known_size() const override { return length(); }
    // Size of the last window refill (for tests of the growth rule).
    size_t window_fill_size() const { return last_fill_; }

private:
    IoResult<size_t> read_windowed(std::span<uint8_t> buf);

    ArchiveSourcePtr source_;
    HeaderBudget* budget_;
    std::vector<uint8_t> window_;
    uint64_t window_start_ = 0;
    size_t window_valid_ = 0;
    size_t window_high_ = 0;
    size_t last_fill_ = 0;
    uint64_t position_ = 0;
};

class TarStreamReader final : public TarInput {
public:
    // Header reads go through it; reads this large or more pass it by. No
    // larger than the read-ahead's first chunk, which it would make grow.
    static constexpr size_t kBuffer = 32 * 1024;

    TarStreamReader(ByteSourcePtr inner, HeaderBudget* budget)
        : budget_(budget), buf_(kBuffer), inner_(std::move(inner)) {}

    IoResult<size_t> read(std::span<uint8_t> buf) override;
    IoResult<uint64_t> seek(Whence whence, int64_t offset) override;
    uint64_t position() const override { return position_; }

private:
    IoResult<size_t> read_buffered(std::span<uint8_t> buf);

    HeaderBudget* budget_;
    uint64_t position_ = 0;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
    ByteSourcePtr inner_;
};

}  // namespace ombix::tar
