// Helpers of the stream decoder tests: running a codec's own tool and
// reading a decoder to its end or its first error.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/codecs/codec.hpp"
#include "support/test_util.hpp"

namespace ombix::test {

// Compresses data with a shell command reading stdin and writing stdout.
// compress exits with 2 when the output is not smaller, which is fine here.
inline std::vector<uint8_t> compress_with(const std::string& command, const std::vector<uint8_t>& data) {
    TempDir dir;
    write_file(dir / "in", data);
    CommandResult r = run(command + " < " + sh_quote((dir / "in").string()) + " > " + sh_quote((dir / "out").string()));
    EXPECT_TRUE(r.status == 0 || (command.starts_with("compress") && r.status == 2))
        << command << ": " << r.output;
    return read_file(dir / "out");
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A source that hands out its bytes at most `chunk` at a time (or by the
// sizes of `steps`, then `chunk`).
class ChunkedSource final : public ByteSource {
public:
    ChunkedSource(std::vector<uint8_t> data, size_t chunk, std::vector<size_t> steps = {})
        : data_(std::move(data)), chunk_(chunk), steps_(std::move(steps)) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        size_t limit = step_ < steps_.size() ? steps_[step_++] : chunk_;
        size_t n = std::min({buf.size(), limit, data_.size() - pos_});
        if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::vector<uint8_t> data_;
    size_t chunk_;
    std::vector<size_t> steps_;
    size_t step_ = 0;
    size_t pos_ = 0;
};

struct Decoded {
    std::vector<uint8_t> data;
    std::optional<EngineError> open_error;
    std::optional<IoError> error;  // the first read error
};

// Reads a decoder to its end or first error, `chunk` bytes per read.
inline Decoded drain(ByteSource& src, size_t chunk = 256 * 1024) {
    Decoded d;
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        auto n = src.read(buf);
        if (!n) {
            d.error = n.error();
            return d;
        }
        if (*n == 0) return d;
        d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
}

inline Decoded decode(std::vector<uint8_t> compressed, CodecKind kind, size_t chunk = 256 * 1024,
                      size_t source_chunk = SIZE_MAX) {
    ByteSourcePtr src = source_chunk == SIZE_MAX
                            ? ByteSourcePtr(std::make_unique<io::MemorySource>(std::move(compressed)))
                            : ByteSourcePtr(std::make_unique<ChunkedSource>(std::move(compressed), source_chunk));
    auto dec = codec::open_decoder(std::move(src), kind);
    if (!dec) {
        Decoded d;
        d.open_error = dec.error();
        return d;
    }
    return drain(**dec, chunk);
}

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace ombix::test
