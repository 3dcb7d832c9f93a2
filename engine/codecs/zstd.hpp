// Zstandard streams on libzstd: frame after frame, default window limit.
#pragma once

#include <memory>
#include <span>

#include "engine/codecs/codec.hpp"

namespace ombix {

class ZstdReader final : public codec::StreamDecoder {
public:
    static IoResult<std::unique_ptr<ZstdReader>> make(ByteSourcePtr source);
    ~ZstdReader() override;
    ZstdReader(const ZstdReader&) = delete;
    ZstdReader& operator=(const ZstdReader&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    struct Context;
    explicit ZstdReader(ByteSourcePtr source);

    std::unique_ptr<Context> ctx_;
    bool in_frame_ = false;
};

namespace zstd {
// The I/O error for a libzstd error code.
IoError zstd_error(size_t code);
}  // namespace zstd

}  // namespace ombix
