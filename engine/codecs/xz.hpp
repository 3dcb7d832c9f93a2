// LZMA-family streams on our LZMA decoder: xz (blocks with stated sizes
// decoded on several threads), LZMA-alone and lzip; the containers are in
// engine/codecs/lzma/containers.hpp. The texts of liblzma's failures stay
// here, as the decoders word their errors the same way.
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
    // xz streams, blocks decoded on min(online processors, 8) threads;
    // dictionaries up to 2 GiB.
    Xz,
    // LZMA-alone (.lzma), dictionaries up to 2 GiB.
    LzmaAlone,
    // lzip members back to back, dictionaries up to 512 MiB.
    Lzip,
};

class XzReader final : public ByteSource {
public:
    // With `concatenated` (the default) consecutive xz streams decode as
    // one; without it exactly one stream is decoded and what follows is
    // ignored (ZIP entries). `threads` decoders for xz (0: the default
    // count); one decodes only as far as it is read, which suits a caller
    // that looks at the first bytes only.
    static IoResult<std::unique_ptr<XzReader>> make(ByteSourcePtr source, XzFormat format = XzFormat::Xz,
                                                    bool concatenated = true, size_t threads = 0);

    XzReader(const XzReader&) = delete;
    XzReader& operator=(const XzReader&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override { return inner_->read(buf); }

private:
    explicit XzReader(ByteSourcePtr inner) : inner_(std::move(inner)) {}

    ByteSourcePtr inner_;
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
// chunks of a pbzx payload), one thread each.
class ChunkDecoder {
public:
    // Decodes `chunk` into exactly out.size() bytes; a stream that decodes
    // to fewer or more bytes is invalid data.
    IoStatus decode(std::span<const uint8_t> chunk, std::span<uint8_t> out);
};

}  // namespace xz
}  // namespace ombix
