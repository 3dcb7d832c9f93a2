/*
 * Turns a coder or codec number plus a packed source into a ByteSource that yields the decoded
 * bytes. open_coder() serves coders that need settings from CoderParams and reports IoError;
 * open_decoder() serves self-contained compressed streams and reports EngineError. The small
 * adapters in between turn each decoder's own result type into the one its caller returns. A
 * decoder owns its source, so the overload for a borrowed source wraps it in Lent first.
 */
#include "engine/codecs/codec.hpp"

#include "engine/codecs/brotli.hpp"
#include "engine/codecs/bzip2/bz2.hpp"
#include "engine/codecs/deflate64.hpp"
#include "engine/codecs/inflate.hpp"
#include "engine/codecs/lz4.hpp"
#include "engine/codecs/lzh/lzh.hpp"
#include "engine/codecs/lzma/lzma_source.hpp"
#include "engine/codecs/lzw.hpp"
#include "engine/codecs/ppmd/ppmd.hpp"
#include "engine/codecs/sevenzip/aes7z.hpp"
#include "engine/codecs/sevenzip/lzma_raw.hpp"
#include "engine/codecs/xz.hpp"
#include "engine/codecs/zip_legacy.hpp"
#include "engine/codecs/zstd.hpp"

namespace ombix::codec {

namespace {

constexpr size_t kPassThroughBuffer = 256 * 1024;

// For open_decoder(): gives up the concrete reader type and turns an IoError into an EngineError.
template <class T>
Result<ByteSourcePtr> built(IoResult<std::unique_ptr<T>> r) {
    if (!r) return fail(EngineError::from_io(r.error()));
    return ByteSourcePtr(std::move(*r));
}

// For open_coder(): gives up the concrete reader type but keeps the IoError as it is.
template <class T>
IoResult<ByteSourcePtr> made(IoResult<std::unique_ptr<T>> r) {
    if (!r) return fail(std::move(r).error());
    return ByteSourcePtr(std::move(*r));
}

ByteSourcePtr lzh_reader(ByteSourcePtr packed, const lzh::Params& params, uint64_t size) {
    return std::make_unique<lzh::LzhDecoder>(std::move(packed), params, size);
}

// The reverse of built() for errors: factories that report EngineError are fitted to the IoError
// that open_coder() returns.
IoResult<ByteSourcePtr> made(Result<ByteSourcePtr> r) {
    if (!r) return fail(EngineError::into_io(std::move(r).error()));
    return std::move(*r);
}

// A source the caller keeps, lent to a decoder that owns its source.
class Lent final : public ByteSource {
public:
    explicit Lent(ByteSource& source) : source_(source) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override { return source_.read(buf); }

private:
    // Must outlive the decoder, which keeps reading through this reference.
    ByteSource& source_;
};

IoResult<ByteSourcePtr> ppmd_h_reader(ByteSourcePtr packed, const CoderParams& p) {
    // The length is checked before the bytes are used: one byte, then a little-endian 32-bit
    // memory size. The bytes 06 00 00 00 01 give 6 and 0x01000000, which is 16 MiB.
    if (p.props.size() != 5) return fail(EngineError::into_io(EngineError::corrupt("bad PPMd properties")));
    return made(make_ppmd_h_reader(std::move(packed), p.size, p.props[0], le32(p.props.data() + 1)));
}

IoResult<ByteSourcePtr> aes_reader(ByteSourcePtr packed, const CoderParams& p) {
    // Tested before the properties are parsed, so a missing password is reported even when those
    // are bad too.
    if (p.password.empty()) return fail(EngineError::into_io(EngineError::password_required()));
    auto params = aes7z::parse_params(p.props);
    if (!params) return fail(EngineError::into_io(std::move(params).error()));
    // Deriving a 7z key is slow by design. With p.keys set the key comes from there; without it,
    // every open derives the key anew.
    aes7z::Key key = p.keys ? p.keys->get(*params, p.password) : aes7z::derive_key(*params, p.password);
    return aes7z::open(std::move(packed), key, params->iv, p.size);
}

// LZMA and LZMA2 go to the decoders in lzma, and the remaining filters run as a one-step lzma_raw
// chain. p.threads is not used here; open_chain() is where LZMA2 can be split over threads.
IoResult<ByteSourcePtr> lzma_reader(ByteSourcePtr packed, lzma_raw::Filter filter, const CoderParams& p) {
    if (filter == lzma_raw::Filter::Lzma) return lzma::open_lzma(std::move(packed), p.props, p.size);
    if (filter == lzma_raw::Filter::Lzma2) return lzma::open_lzma2(std::move(packed), p.props, p.size);
    lzma_raw::Step step{filter, {p.props.begin(), p.props.end()}};
    return lzma_raw::open(std::move(packed), std::span(&step, 1), p.size);
}

}  // namespace

// Several decoders, such as Deflate, Bzip2 and Copy, are not given p.size, so their output is not
// held to it here. A caller that needs an exact length has to enforce it, as open_step() does with
// Sized.
IoResult<ByteSourcePtr> open_coder(Coder coder, ByteSourcePtr packed, const CoderParams& p) {
    switch (coder) {
    case Coder::Deflate: return made(InflateReader::make(std::move(packed), InflateMode::Raw, p.packed_size));
    case Coder::Zlib: return made(InflateReader::make(std::move(packed), InflateMode::Zlib, p.packed_size));
    case Coder::Deflate64: return make_deflate64_reader(std::move(packed));
    case Coder::Bzip2:
        // Zero threads means the default parameters, not a decoder without threads.
        return ByteSourcePtr(std::make_unique<Bz2Reader>(std::move(packed), p.threads ? Bz2Params(p.threads) : Bz2Params()));
    case Coder::Zstd: return made(ZstdReader::make(std::move(packed)));
    case Coder::Xz: return made(XzReader::make(std::move(packed), XzFormat::Xz, !p.single_stream, p.threads));
    case Coder::LzmaAlone: return made(XzReader::make(std::move(packed), XzFormat::LzmaAlone));
    case Coder::PpmdI: return made(make_zip_ppmd_reader(std::move(packed), p.size));
    case Coder::PpmdH: return ppmd_h_reader(std::move(packed), p);
    case Coder::Shrink: return make_shrink_reader(std::move(packed), p.size);
    case Coder::Reduce: return make_reduce_reader(std::move(packed), p.size, p.factor);
    case Coder::Implode: return make_implode_reader(std::move(packed), p.size, p.large_window, p.literal_tree);
    case Coder::LhaStatic: return lzh_reader(std::move(packed), lzh::Params::lha_static(p.window_bits), p.size);
    case Coder::LhaDynamic: return lzh_reader(std::move(packed), lzh::Params::lha_dynamic(), p.size);
    case Coder::ArjStatic: return lzh_reader(std::move(packed), lzh::Params::arj_static(), p.size);
    case Coder::ArjFast: return lzh_reader(std::move(packed), lzh::Params::arj_fast(), p.size);
    case Coder::Copy: return ByteSourcePtr(std::move(packed));
    case Coder::Lzma:
    case Coder::Lzma2:
    case Coder::Delta:
    case Coder::BcjX86:
    case Coder::BcjPowerPc:
    case Coder::BcjIa64:
    case Coder::BcjArm:
    case Coder::BcjArmThumb:
    case Coder::BcjSparc:
    // The result of filter_of() is used unchecked, so every coder listed in this group must have a
    // filter there.
    case Coder::BcjArm64: return lzma_reader(std::move(packed), *lzma_raw::filter_of(coder), p);
    case Coder::Aes7z: return aes_reader(std::move(packed), p);
    case Coder::Bcj2: return fail(unsupported_error("unsupported coder chain"));  // four inputs: open_chain
    }
    // Each listed coder has returned by now, so only a value outside the list gets here. Having no
    // default label lets the compiler warn when a new coder is left out.
    return fail(unsupported_error("coder " + std::to_string(static_cast<int>(coder))));
}

// The caller keeps ownership and must keep `packed` alive as long as the returned reader.
IoResult<ByteSourcePtr> open_coder(Coder coder, ByteSource& packed, const CoderParams& params) {
    return open_coder(coder, std::make_unique<Lent>(packed), params);
}

IoError unsupported_error(std::string text) {
    // The text is used twice: here it must not be moved from, because the next line still needs it
    // for the IoError that carries this error as its payload.
    EngineError inner = EngineError::unsupported(text);
    return IoError::with_payload(IoKind::Unsupported, std::move(text), std::move(inner));
}

// Reads only once all buffered bytes are used, since new data overwrites the buffer from its
// start. After success, pos == fill means the end of the input. A failed read changes neither
// position, and once `ended` is set the source is not asked again.
IoStatus InputBuffer::refill(ByteSource& src) {
    if (pos < fill || ended) return {};
    OMBIX_ASSIGN(size_t n, src.read(data.span()));
    pos = 0;
    fill = n;
    if (n == 0) ended = true;
    return {};
}

// The views point to string literals, so they stay valid for the whole run.
std::string_view name(CodecKind codec) {
    switch (codec) {
    case CodecKind::None: return "none";
    case CodecKind::Gzip: return "gzip";
    case CodecKind::Bzip2: return "bzip2";
    case CodecKind::Xz: return "xz";
    case CodecKind::Zstd: return "zstd";
    case CodecKind::Compress: return "compress";
    case CodecKind::Lz4: return "lz4";
    case CodecKind::Lzma: return "lzma";
    case CodecKind::Lzip: return "lzip";
    case CodecKind::Brotli: return "brotli";
    }
    return "unknown";
}

Result<ByteSourcePtr> open_decoder(ByteSourcePtr source, CodecKind codec) {
    switch (codec) {
    // Even without compression the source gets a 256 KiB buffer around it.
    case CodecKind::None: return ByteSourcePtr(std::make_unique<io::BufferedReader>(std::move(source), kPassThroughBuffer));
    case CodecKind::Gzip: return built(InflateReader::make(std::move(source), InflateMode::Gzip));
    case CodecKind::Bzip2: return ByteSourcePtr(std::make_unique<Bz2Reader>(std::move(source), Bz2Params()));
    case CodecKind::Xz: return built(XzReader::make(std::move(source)));
    case CodecKind::Zstd: return built(ZstdReader::make(std::move(source)));
    case CodecKind::Compress: return built(LzwReader::make(std::move(source)));
    case CodecKind::Lz4: return built(Lz4Reader::make(std::move(source)));
    case CodecKind::Lzma: return built(XzReader::make(std::move(source), XzFormat::LzmaAlone));
    case CodecKind::Lzip: return built(XzReader::make(std::move(source), XzFormat::Lzip));
    case CodecKind::Brotli: return built(BrotliReader::make(std::move(source)));
    }
    return fail(EngineError::unsupported("codec " + std::to_string(static_cast<int>(codec))));
}

}  // namespace ombix::codec
