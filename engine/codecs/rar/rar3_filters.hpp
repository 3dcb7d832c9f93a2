// The standard filters of RAR 2.9/3.x. An archive carries each as a
// program for RAR's virtual machine; the encoder only ever writes six
// fixed programs, so we recognise them by length and CRC-32 and run our
// own native version of each (x86 call and jump targets, Itanium branch
// targets, byte deltas, RGB images, audio samples). Any other program is
// refused by the decoder. Internal to the RAR 3 decoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ombix::codec::rar::v3 {

enum class FilterType : uint8_t { E8, E8E9, Itanium, Delta, Rgb, Audio };

// The filter a VM program is, by its bytes; none for an unknown program.
std::optional<FilterType> identify_filter(std::span<const uint8_t> code);

// The largest block the filter takes: half the VM memory for filters that
// write their output beside their input, all of it for in-place ones.
uint32_t max_block(FilterType type);

// A filter as the stream defines it: its block's registers (R0 to R6 as
// the VM would start with them; R4 is the block length).
struct FilterParams {
    FilterType type = FilterType::E8;
    std::array<uint32_t, 7> regs{};
};

// Runs the filter over mem[0, length); mem has room for 2 * length bytes.
// `file_offset` is where the block starts in the file. Returns where the
// output starts in mem (it is `length` bytes long), or none when the
// registers are out of the filter's range.
std::optional<uint32_t> run_filter(const FilterParams& f, uint8_t* mem, uint32_t length, uint32_t file_offset);

}  // namespace ombix::codec::rar::v3
