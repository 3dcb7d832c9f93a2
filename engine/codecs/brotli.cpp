#include "engine/codecs/brotli.hpp"

#include "engine/codecs/libs.hpp"

namespace ombix {

namespace {
constexpr size_t kInputSize = 256 * 1024;
}

struct BrotliReader::State {
    BrotliDecoderState* s = nullptr;
    ~State() { codec::brotli().BrotliDecoderDestroyInstance(s); }
};

BrotliReader::BrotliReader(ByteSourcePtr source)
    : StreamDecoder(std::move(source), kInputSize), state_(std::make_unique<State>()) {}

BrotliReader::~BrotliReader() = default;

IoResult<std::unique_ptr<BrotliReader>> BrotliReader::make(ByteSourcePtr source) {
    std::unique_ptr<BrotliReader> r(new BrotliReader(std::move(source)));
    r->state_->s = codec::brotli().BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (r->state_->s == nullptr) return fail(IoError::other("Brotli decoder could not start"));
    return r;
}

IoResult<size_t> BrotliReader::read(std::span<uint8_t> buf) {
    if (auto r = start_read(buf)) return std::move(*r);
    uint8_t* next_out = buf.data();
    size_t avail_out = buf.size();
    for (;;) {
        OMBIX_TRY(refill());
        const uint8_t* next_in = input_.next();
        size_t avail_in = input_.available();
        BrotliDecoderResult rc =
            codec::brotli().BrotliDecoderDecompressStream(state_->s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        size_t consumed = input_.available() - avail_in;
        input_.pos += consumed;
        size_t produced = buf.size() - avail_out;
        switch (rc) {
        case BROTLI_DECODER_RESULT_SUCCESS: done_ = true; return produced;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: return produced;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (produced > 0) return produced;
            if (input_.ended) return fail(IoError::unexpected_eof("Brotli data is truncated"));
            break;
        default: return error_.deliver(produced, IoError::invalid_data("Brotli data is corrupt"));
        }
    }
}

}  // namespace ombix
