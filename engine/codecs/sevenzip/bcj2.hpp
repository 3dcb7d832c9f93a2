// The BCJ2 x86 branch decoder of 7z (method 03 03 01 1B): four inputs (the
// main stream, the CALL and JUMP target streams, and a range-coded stream of
// the flags that tell which E8/E9/Jcc opcodes were converted) join into one
// output. Single-threaded; owns its four inputs.
#pragma once

#include <array>
#include <cstdint>

#include "engine/io/io.hpp"

namespace ombix {

// Yields exactly `size` bytes; inputs that end early fail with
// UnexpectedEof.
ByteSourcePtr make_bcj2_reader(std::array<ByteSourcePtr, 4> inputs, uint64_t size);

}  // namespace ombix
