// One 7z block (a "folder" of the format): its coder graph built into a
// chain of byte sources, from the packed streams in the archive up to the
// block's main output, with the memory estimate that bounds how many
// blocks may decode at once.
#pragma once

#include <cstdint>
#include <span>

#include "engine/codecs/sevenzip/aes7z.hpp"
#include "engine/formats/sevenzip/sevenzip_archive.hpp"

namespace ombix::sevenz {

struct BlockContext {
    const ArchiveSource* source = nullptr;
    std::span<const uint8_t> password;  // UTF-16LE, empty when none
    aes7z::KeyCache* keys = nullptr;
    size_t threads = 1;  // for coders that decode in parallel (LZMA2 segments, BZip2)
    size_t read_buffer = 256 * 1024;
};

// Memory the block's decoders need, in KiB (dictionaries and models).
uint64_t block_memory_kib(const Block& block, size_t threads);

// The block's main output. Its reads fail with I/O errors; a coder or
// structure failure rides inside as a Failure payload. When the block has
// a CRC, the read that reaches the unpack size checks it.
Parsed<ByteSourcePtr> open_block(const Archive& archive, uint64_t index, const BlockContext& ctx);

}  // namespace ombix::sevenz
