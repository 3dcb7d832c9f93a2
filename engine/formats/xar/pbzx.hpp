// pbzx payloads of installer packages: "pbzx", a 64-bit header word, then
// chunks of at most 64 MiB, each an independent xz stream of a stated
// decoded size or stored bytes. A chunk reader thread hands chunk i to
// worker i mod K (K = online processors, at most 8), workers decode on
// xz::ChunkDecoder, and the reader takes results in the same rotation, so
// output comes strictly in chunk order whatever the workers' speeds. The
// reader owns its threads: dropping it makes them stop and joins them, so
// none outlives the job. One consumer thread calls read().
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix {

class PbzxReader final : public ByteSource {
public:
    static constexpr uint64_t kMaxChunk = 64ull << 20;

    // Reads and checks the 12-byte header ("not a pbzx stream") and starts
    // the threads; workers = 0 means min(online processors, 8).
    static IoResult<std::unique_ptr<PbzxReader>> start(ByteSourcePtr input, size_t workers = 0);
    ~PbzxReader() override;
    PbzxReader(const PbzxReader&) = delete;
    PbzxReader& operator=(const PbzxReader&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override;

    // A chunk's decoded size as its header gives it. Writers whose chunks
    // are smaller than 16 MiB may set bit 24 in it to say that more chunks
    // follow; such a size can only be that flag plus the real size.
    static uint64_t decoded_size(uint64_t stated, uint64_t header_word);

private:
    struct Shared;
    PbzxReader() = default;

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
    std::vector<uint8_t> current_;
    size_t pos_ = 0;
    uint64_t next_chunk_ = 0;
    bool done_ = false;
};

}  // namespace ombix
