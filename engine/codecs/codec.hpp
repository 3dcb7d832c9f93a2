// The decoder factory: every compressed stream a reader meets is turned
// into a byte source of its decoded bytes here, and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "engine/base/bytes.hpp"
#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix {

// The stream codec of a compressed file or member. Exactly these values.
enum class CodecKind : uint8_t {
    None = 0,
    Gzip = 1,
    Bzip2 = 2,
    Xz = 3,
    Zstd = 4,
    Compress = 5,  // .Z
    Lz4 = 6,
    Lzma = 7,  // LZMA-alone
    Lzip = 8,
    Brotli = 9,
};

namespace codec {

// Builds the decoder for `codec` over `source`. The source is consumed
// either way. Only .Z reads (its header) during the call; LZ4 starts its
// decode thread here.
Result<ByteSourcePtr> open_decoder(ByteSourcePtr source, CodecKind codec);

// Short lower-case name of the codec ("gzip", "xz", ...).
std::string_view name(CodecKind codec);

// An I/O error of kind unsupported that carries EngineError::unsupported
// with the same text, so a reader's from_io reports "unsupported: ..."
// rather than an I/O failure.
IoError unsupported_error(std::string text);

// A decoder's input buffer: filled from the source one read at a time.
struct InputBuffer {
    explicit InputBuffer(size_t capacity) : data(capacity) {}
    // When every byte is used and the source has not ended, reads once
    // into the whole buffer.
    IoStatus refill(ByteSource& src);
    bool used_up() const { return pos == fill; }
    const uint8_t* next() const { return data.data() + pos; }
    size_t available() const { return fill - pos; }

    ByteArray data;
    size_t pos = 0;
    size_t fill = 0;
    bool ended = false;  // the source reported its end
};

// An error met after a call had produced output: the output is returned
// first and the error by the next call.
class DeferredError {
public:
    // Returns produced when there is any (keeping e for later), else e.
    IoResult<size_t> deliver(size_t produced, IoError e) {
        if (produced == 0) return fail(std::move(e));
        kept_ = std::move(e);
        return produced;
    }
    // Keeps e for the next read.
    void keep(IoError e) { kept_ = std::move(e); }
    bool pending() const { return kept_.has_value(); }
    // The common start of a read: a kept error is reported once and ends
    // the stream; then an empty buffer or an ended stream reads 0. Nothing
    // when the read should go on.
    std::optional<IoResult<size_t>> start_read(bool& done, bool empty_buffer) {
        if (kept_) {
            done = true;
            return fail(take());
        }
        if (empty_buffer || done) return size_t{0};
        return std::nullopt;
    }
    IoError take() {
        IoError e = std::move(*kept_);
        kept_.reset();
        return e;
    }

private:
    std::optional<IoError> kept_;
};

}  // namespace codec
}  // namespace ombix
