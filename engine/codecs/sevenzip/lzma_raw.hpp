// Raw liblzma filter chains as 7z coders use them: LZMA, LZMA2, Delta and
// the branch filters (x86, PowerPC, IA-64, ARM, ARM-Thumb, SPARC, ARM64).
// A chain is decoded by one liblzma raw decoder; a chain of filters alone
// (a filter over Copy, PPMd, BZip2, ...) gets its input wrapped as stored
// LZMA2 chunks, since liblzma wants an LZ coder at the end of a chain.
// Readers are single-threaded; separate readers may run on separate threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/io/io.hpp"

namespace ombix::lzma_raw {

enum class Filter : uint8_t { Lzma, Lzma2, Delta, X86, PowerPc, Ia64, Arm, ArmThumb, Sparc, Arm64 };

struct Step {
    Filter filter;
    std::vector<uint8_t> props;  // the coder's property bytes as stored
};

bool is_compressor(Filter f);

// The filter that runs the named coder, or none for coders liblzma lacks.
std::optional<Filter> filter_of(codec::Coder coder);

// The dictionary size the coder's properties ask for (the memory its
// decoder needs, tables aside); none for properties liblzma refuses.
std::optional<uint64_t> dictionary_size(const Step& step);

// A size not known beforehand: filters alone then run to their input's end.
inline constexpr uint64_t kUnknownSize = UINT64_MAX;

// Decodes `packed` through `chain`, ordered from the output side: every
// step but the last is a filter; the last may be LZMA or LZMA2 (or a filter
// too, then the input is the filtered plain data). The reader yields
// exactly `size` bytes: a stream that ends earlier fails with
// UnexpectedEof, damaged data with InvalidData, bad properties with
// Unsupported.
IoResult<ByteSourcePtr> open(ByteSourcePtr packed, std::span<const Step> chain, uint64_t size);

// The I/O error for a liblzma return code.
IoError error_of(int code);

}  // namespace ombix::lzma_raw
