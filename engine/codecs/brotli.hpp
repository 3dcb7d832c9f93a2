// Brotli streams on libbrotlidec.
#pragma once

#include <memory>
#include <span>

#include "engine/codecs/codec.hpp"

namespace ombix {

class BrotliReader final : public codec::StreamDecoder {
public:
    // Fails with "Brotli decoder could not start" when the library cannot
    // set up its state.
    static IoResult<std::unique_ptr<BrotliReader>> make(ByteSourcePtr source);
    ~BrotliReader() override;
    BrotliReader(const BrotliReader&) = delete;
    BrotliReader& operator=(const BrotliReader&) = delete;

    // Bytes after the end of the Brotli stream are never read.
    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    struct State;
    explicit BrotliReader(ByteSourcePtr source);

    std::unique_ptr<State> state_;
};

}  // namespace ombix
