// Zstandard streams on libzstd: frame after frame, default window limit.
#pragma once

#include <memory>
#include <span>

#include "engine/codecs/codec.hpp"

namespace ombix {

class ZstdReader final : public ByteSource {
public:
    static IoResult<std::unique_ptr<ZstdReader>> make(ByteSourcePtr source);
    ~ZstdReader() override;
    ZstdReader(const ZstdReader&) = delete;
    ZstdReader& operator=(const ZstdReader&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    struct Context;
    explicit ZstdReader(ByteSourcePtr source);

    ByteSourcePtr source_;
    codec::InputBuffer input_;
    std::unique_ptr<Context> ctx_;
    codec::DeferredError error_;
    bool in_frame_ = false;
    bool done_ = false;
};

namespace zstd {
// The I/O error for a libzstd error code.
IoError zstd_error(size_t code);
}  // namespace zstd

}  // namespace ombix
