// The decoder factory: every compressed stream a reader meets is turned
// into a byte source of its decoded bytes here, and nowhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "engine/base/bytes.hpp"
#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix {

namespace aes7z {
class KeyCache;
}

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

// The coders of archive members, by name: a reader maps its own numbering
// (a ZIP method, a 7z coder id) to one of these and the factory builds it.
// `props` are the property bytes as the archive stores them.
enum class Coder : uint8_t {
    Deflate,    // raw Deflate
    Zlib,       // one zlib stream
    Deflate64,  // Deflate with a 64 KiB window
    Bzip2,      // bzip2 streams; `threads` decoders (0: the default count)
    Zstd,       // Zstandard frames
    Xz,         // xz streams; with `single_stream` the first only, what follows ignored
    LzmaAlone,  // an LZMA-alone stream, its 13-byte header included
    PpmdI,      // PPMd variant I rev. 1, its 2-byte parameter word first
    PpmdH,      // PPMd variant H with the 7z range coder; `props`: order, then model size (32 bits)
    Shrink,     // dynamic LZW
    Reduce,     // follower sets, `factor` 1 to 4
    Implode,    // Shannon-Fano sliding window: `large_window`, `literal_tree`
    LhaStatic,  // LHA's static Huffman coding (-lh4- to -lh7-): `window_bits`
    LhaDynamic, // LHA's adaptive Huffman coding (-lh1-)
    ArjStatic,  // ARJ methods 1 to 3
    ArjFast,    // ARJ method 4
    Copy,       // the input as it is
    Lzma,       // raw LZMA; `props`: the 5-byte coder properties
    Lzma2,      // raw LZMA2; `props`: the dictionary byte
    Delta,      // `props`: the byte distance less one
    BcjX86,     // branch converters: call and jump targets back to relative
    BcjPowerPc,
    BcjIa64,
    BcjArm,
    BcjArmThumb,
    BcjSparc,
    BcjArm64,
    Bcj2,       // x86 branch decoder joining four inputs (open_chain)
    Aes7z,      // 7z's AES-256; `props`: its key parameters; `password`, `keys`
};

// What a coder needs beyond its input.
struct CoderParams {
    uint64_t size = 0;                          // the decoded size, where the coder stops
    std::optional<uint64_t> packed_size;        // sizes the input buffer of Deflate
    size_t threads = 0;
    std::span<const uint8_t> props;
    std::span<const uint8_t> password;  // UTF-16LE; empty when none was given
    aes7z::KeyCache* keys = nullptr;    // keys already derived by this operation, or none
    unsigned factor = 0;
    bool large_window = false;
    bool literal_tree = false;
    bool single_stream = false;
    unsigned window_bits = 0;
};

// Builds the decoder of `coder` over the packed bytes. A failure to start
// is an I/O error for the reader to convert in its own context; an engine
// error (an unsupported PPMd variant, ...) rides in it unchanged.
IoResult<ByteSourcePtr> open_coder(Coder coder, ByteSourcePtr packed, const CoderParams& params = {});
// The same over a source the caller keeps and that outlives the decoder
// (a reader that digests the packed bytes once they are decoded).
IoResult<ByteSourcePtr> open_coder(Coder coder, ByteSource& packed, const CoderParams& params = {});

// How many inputs the coder reads: four for Bcj2, one for the others.
unsigned input_count(Coder coder);

// One coder of a chain, the bytes it yields being `size` long.
struct ChainStep {
    Coder coder;
    std::span<const uint8_t> props;
    uint64_t size = 0;
};

// Builds a chain of coders ordered from the output side: each decodes what
// the next one yields, and the last reads `inputs` (input_count of it).
// Every step yields exactly its size: a stream that ends earlier fails,
// one that goes on fails too (AES, which pads, stops there). Filters above
// an LZMA or LZMA2 coder, up to four coders, run as one liblzma decoder;
// a large LZMA2 stream is decoded on `params.threads` threads. Start-up
// failures are as for open_coder (a missing password carries
// EngineError::password_required).
IoResult<ByteSourcePtr> open_chain(std::span<const ChainStep> chain, std::span<ByteSourcePtr> inputs,
                                   const CoderParams& params);

// Memory the coder's decoder holds, in bytes: its dictionary or model and
// a MiB for the rest; 0 for properties it cannot use.
uint64_t decode_memory(Coder coder, std::span<const uint8_t> props, size_t threads);

// Coders of data kept in blocks, each decoded in one call to a known size
// (the data blocks of cabinet folders).
enum class BlockCoder : uint8_t {
    Stored,   // the block as it is
    MsZip,    // one Deflate stream per block, the 32 KiB before it as dictionary
    Lzx,      // LZX frames; `window_bits` 15 to 21
    Quantum,  // refused
};

// A block decoder's state runs on from block to block. Not thread-safe:
// one reader owns it. The call is per block, never per byte.
class BlockDecoder {
public:
    virtual ~BlockDecoder() = default;
    // Decodes the next block of exactly `size` bytes from its stored
    // bytes; the bytes stay valid until the next call. Failures are
    // invalid-data errors; after one the decoder is unusable.
    virtual IoResult<std::span<const uint8_t>> decode(std::span<const uint8_t> block, size_t size) = 0;
};

// Builds the block decoder of `coder`; Quantum fails as unsupported.
IoResult<std::unique_ptr<BlockDecoder>> open_block_coder(BlockCoder coder, const CoderParams& params = {});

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
    // The kept error, left in place; null when there is none.
    const IoError* held() const { return kept_ ? &*kept_ : nullptr; }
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

// The one base of our decoders: a byte source holding back the error
// that stopped it until the bytes made before it have been returned. How
// the error is reported after that is the family's and stays so: a
// StreamDecoder reports it once and then ends, a DecoderSource (the
// bit-level decoders of bit_input.hpp) on every later read. The input
// side is not here: the bit readers keep their buffer inline, where their
// inner loops reach it without a further pointer.
class DecoderBase : public ByteSource {
protected:
    DeferredError error_;
};

// The frame a library-backed streaming decoder is built on: the source it
// reads (owned, or borrowed when it outlives the decoder), the input
// buffer, and whether the stream has ended. A decoder derives from it and
// implements read(); nothing here is virtual, so the inner loops stay the
// decoder's own. Like every byte source, one decoder is used by one thread
// at a time.
class StreamDecoder : public DecoderBase {
protected:
    StreamDecoder(ByteSourcePtr source, size_t input_capacity)
        : owned_(std::move(source)), source_(owned_.get()), input_(input_capacity) {}
    StreamDecoder(ByteSource& source, size_t input_capacity) : source_(&source), input_(input_capacity) {}

    // The common start of read(): a held-back error once, then 0 for an
    // empty buffer or an ended stream; nothing when decoding should go on.
    std::optional<IoResult<size_t>> start_read(std::span<uint8_t> buf) {
        return error_.start_read(done_, buf.empty());
    }
    // Refills the input buffer when every byte of it is used.
    IoStatus refill() { return input_.refill(*source_); }

    ByteSourcePtr owned_;
    ByteSource* source_;
    InputBuffer input_;
    bool done_ = false;
};

}  // namespace codec
}  // namespace ombix
