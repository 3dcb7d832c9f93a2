// Streaming Deflate: raw Deflate (ZIP), gzip (with following members) and
// zlib framing. Decoding runs on ISA-L's inflate, about three times as fast
// as zlib's; the error texts keep zlib's wording so that callers and users
// see the same messages whichever library decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/codecs/codec.hpp"
#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

struct inflate_state;

namespace ombix {

enum class InflateMode : uint8_t {
    Raw = 0,   // bare Deflate, no header or check
    Gzip = 1,  // gzip members; members that follow are decoded too
    Zlib = 2,  // one zlib stream
};

class InflateReader final : public codec::StreamDecoder {
public:
    // Over an owned source. The input buffer is size_hint clamped to
    // 4 KiB .. 1 MiB, or 1 MiB without a hint. A start-up failure is
    // reported by the first read; use make() to see it at once.
    InflateReader(ByteSourcePtr source, InflateMode mode, std::optional<uint64_t> size_hint = std::nullopt);
    // Over a borrowed source that outlives the reader.
    InflateReader(ByteSource& source, InflateMode mode, std::optional<uint64_t> size_hint = std::nullopt);
    ~InflateReader() override;
    InflateReader(const InflateReader&) = delete;
    InflateReader& operator=(const InflateReader&) = delete;

    // Same as the constructor, but a start-up failure is returned.
    static IoResult<std::unique_ptr<InflateReader>> make(ByteSourcePtr source, InflateMode mode,
                                                         std::optional<uint64_t> size_hint = std::nullopt);

    IoResult<size_t> read(std::span<uint8_t> buf) override;

    // Size of the input buffer (for tests).
    size_t buffer_size() const { return input_.data.size(); }

private:
    void init(std::optional<uint64_t> size_hint);
    IoResult<size_t> next_member(size_t produced);

    std::unique_ptr<inflate_state> stream_;
    InflateMode mode_;
};

// Raw Deflate data decoded in one call into a buffer of known size, with a
// preset dictionary: the blocks of MSZIP cabinet folders, each a Deflate
// stream that may refer to the 32 KiB before it. Not thread-safe; one
// folder reader owns one.
class BlockInflater {
public:
    BlockInflater();
    ~BlockInflater();
    BlockInflater(const BlockInflater&) = delete;
    BlockInflater& operator=(const BlockInflater&) = delete;

    // Inflates `in` into `out`, `dictionary` (at most 32 KiB) being the
    // bytes before; returns the count made, which is short when the data
    // ends early. A failure is an invalid-data error with zlib's message
    // alone ("invalid block type", ...; "deflate decompression error" when
    // zlib has none).
    IoResult<size_t> inflate(std::span<const uint8_t> in, std::span<uint8_t> out,
                             std::span<const uint8_t> dictionary);

private:
    std::unique_ptr<inflate_state> state_;
};

namespace inflate {
// zlib's own message for an ISA-L inflate failure code, or null when zlib
// has none for it.
const char* isal_message(int code);
// The I/O error for a zlib failure code and zlib's message (may be null).
IoError zlib_error(int code, const char* message);
// The I/O error for an ISA-L inflate failure code, in zlib's words.
IoError isal_error(int code);
}  // namespace inflate

}  // namespace ombix
