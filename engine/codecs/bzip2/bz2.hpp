// bzip2 decoding. Large inputs are decoded in parallel: a scanner cuts the
// compressed bits at every block magic, workers decode the blocks with libbz2
// and the reading thread reassembles them in order, checking every stream
// CRC. Small inputs, and T = 1, use libbz2's ordinary sequential decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/io/io.hpp"

namespace ombix {

namespace bz2 {
// Online processors (1 when the system does not tell), at most 32.
size_t default_threads();
}  // namespace bz2

// Resource limits of one decoder, all derived from the worker count T.
struct Bz2Params {
    Bz2Params() : Bz2Params(bz2::default_threads()) {}
    explicit Bz2Params(size_t threads);

    size_t threads;                        // T workers; 1 means sequential
    size_t probe_bytes = 256 * 1024;       // inputs shorter than this are sequential
    size_t queued_bytes_limit;             // T MiB of compressed pieces waiting
    size_t in_flight_limit;                // T MiB of decoded bytes not yet read
    size_t queued_pieces_limit;            // 2 T pieces waiting
};

struct Bz2Sequential;
struct Bz2Pipeline;

// A byte source of the decoded bytes of one or more concatenated bzip2
// streams. Nothing is read and no thread starts before the first read;
// dropping the reader stops and joins every thread it started. After an
// error every later read returns the same error.
class Bz2Reader final : public ByteSource {
public:
    explicit Bz2Reader(ByteSourcePtr source, Bz2Params params = {});
    ~Bz2Reader() override;
    Bz2Reader(const Bz2Reader&) = delete;
    Bz2Reader& operator=(const Bz2Reader&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override;

    // Whether the first read chose the parallel decoder.
    bool parallel() const { return pipeline_ != nullptr; }
    // How many blocks were rebuilt from several pieces on the reading thread.
    size_t merges() const;

private:
    IoStatus start();

    ByteSourcePtr source_;
    Bz2Params params_;
    std::unique_ptr<Bz2Sequential> sequential_;
    std::unique_ptr<Bz2Pipeline> pipeline_;
};

}  // namespace ombix
