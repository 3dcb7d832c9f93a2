// LZMA-family streams on liblzma: xz (multithreaded), LZMA-alone and lzip.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codecs/codec.hpp"
#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix {

enum class XzFormat : uint8_t {
    // liblzma's multithreaded xz decoder: min(online processors, 8)
    // threads, 512 MiB threading limit, 2 GiB hard limit.
    Xz,
    // The LZMA-alone (.lzma) decoder with a 2 GiB limit.
    LzmaAlone,
    // The lzip decoder (concatenated members, 2 GiB limit), looked up at run
    // time; an error of kind unsupported when this liblzma has none.
    Lzip,
};

class XzReader final : public codec::StreamDecoder {
public:
    // With `concatenated` (the default) consecutive xz streams decode as
    // one; without it exactly one stream is decoded and what follows is
    // ignored (ZIP entries).
    static IoResult<std::unique_ptr<XzReader>> make(ByteSourcePtr source, XzFormat format = XzFormat::Xz,
                                                    bool concatenated = true);

    ~XzReader() override;
    XzReader(const XzReader&) = delete;
    XzReader& operator=(const XzReader&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    struct Stream;
    XzReader(ByteSourcePtr source, std::string name);

    std::string name_;
    std::unique_ptr<Stream> stream_;
};

namespace xz {

// Hard memory limit of every decoder, in bytes.
inline constexpr uint64_t kMemoryLimit = 2ull << 30;

// The I/O error for a liblzma return code (an lzma_ret) and the reader's
// format name ("xz", "lzma", "lzip"). The memory-limit error carries an
// Unsupported engine error, so readers report it as unsupported.
IoError lzma_error(int code, std::string_view name);

// Threads the multithreaded decoder uses: online processors, 1..8.
uint32_t decoder_threads();

// Decodes single xz streams whose decoded size is stated beforehand (the
// chunks of a pbzx payload); one liblzma stream record reused per chunk.
class ChunkDecoder {
public:
    ChunkDecoder();
    ~ChunkDecoder();
    ChunkDecoder(const ChunkDecoder&) = delete;
    ChunkDecoder& operator=(const ChunkDecoder&) = delete;

    // Decodes `chunk` into exactly out.size() bytes; a stream that decodes
    // to fewer or more bytes is invalid data.
    IoStatus decode(std::span<const uint8_t> chunk, std::span<uint8_t> out);

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

}  // namespace xz
}  // namespace ombix
