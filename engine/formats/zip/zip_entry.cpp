// The ZIP entry reader: one entry's raw data through its decryption and
// decompression layers, checked against the central directory's CRC-32
// and size.
#include <algorithm>
#include <array>

#include "engine/codecs/codec.hpp"
#include "engine/formats/zip/zip.hpp"
#include "engine/formats/zip/zip_crypto.hpp"

namespace ombix::zip {

namespace {

constexpr size_t kInputBuffer = 256 * 1024;
// Local headers rarely carry more name and extra than this; reading it
// along with a small entry's data saves a second positioned read.
constexpr size_t kLocalSlack = 512;

// Counts and checks the decoded bytes. A stream that runs long fails at
// once; a short or damaged one fails before its end is reported.
class VerifyingReader final : public ByteSource {
public:
    VerifyingReader(ByteSourcePtr inner, uint64_t size, uint32_t crc, bool check_crc)
        : inner_(std::move(inner)), expected_(size), expected_crc_(crc), check_crc_(check_crc) {}

    IoResult<size_t> read(std::span<uint8_t> buf) override {
        OMBIX_ASSIGN(size_t n, inner_->read(buf));
        decoded_ += n;
        if (check_crc_) crc_ = crc32(crc_, buf.first(n));
        if (decoded_ > expected_ || (n == 0 && !buf.empty())) {
            if (decoded_ != expected_) return fail(IoError::invalid_data("decoded size does not match the header"));
            if (check_crc_ && crc_ != expected_crc_) return fail(IoError::invalid_data("CRC-32 mismatch"));
        }
        return n;
    }

private:
    ByteSourcePtr inner_;
    uint64_t decoded_ = 0;
    uint64_t expected_;
    uint32_t crc_ = 0;
    uint32_t expected_crc_;
    bool check_crc_;
};

// The zstd reader reports damaged frames as errors of kind other, which the
// ZIP conversions take for a system failure; inside an entry they are
// damaged data (or a wrong password when the entry is encrypted). Failures
// of the archive file itself carry an errno and pass unchanged.
class DataErrorReader final : public ByteSource {
public:
    explicit DataErrorReader(ByteSourcePtr inner) : inner_(std::move(inner)) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        auto r = inner_->read(buf);
        if (!r && r.error().kind() == IoKind::Other && r.error().errnum() == 0 && !r.error().has_payload())
            return fail(IoError::invalid_data(r.error().text()));
        return r;
    }

private:
    ByteSourcePtr inner_;
};

// A few bytes in front of another source (the LZMA-alone header that ZIP's
// LZMA method leaves out).
class PrefixedSource final : public ByteSource {
public:
    PrefixedSource(std::vector<uint8_t> head, ByteSourcePtr rest) : head_(std::move(head)), rest_(std::move(rest)) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        OMBIX_ASSIGN(size_t n, head_.read(buf));
        if (n > 0 || buf.empty()) return n;
        return rest_->read(buf);
    }

private:
    io::MemorySource head_;
    ByteSourcePtr rest_;
};

EngineError unsupported_method(uint16_t method) {
    return EngineError::unsupported("ZIP compression method " + std::to_string(method));
}

std::optional<AesInfo> find_aes(std::span<const uint8_t> extra) {
    std::optional<AesInfo> found;
    for_each_extra(extra, [&](uint16_t id, std::span<const uint8_t> d) {
        if (id == kExtraAes && !found) found = parse_aes(d);
    });
    return found;
}

// The coder of a method that needs nothing but its parameters.
std::optional<codec::Coder> coder_of(uint16_t m) {
    using codec::Coder;
    switch (m) {
    case kMethodShrink: return Coder::Shrink;
    case kMethodImplode: return Coder::Implode;
    case kMethodDeflate: return Coder::Deflate;
    case kMethodDeflate64: return Coder::Deflate64;
    case kMethodBzip2: return Coder::Bzip2;
    case kMethodXz: return Coder::Xz;
    case kMethodZstdOld:
    case kMethodZstd: return Coder::Zstd;
    case kMethodPpmd: return Coder::PpmdI;
    default: break;
    }
    if (m >= kMethodReduce1 && m <= kMethodReduce4) return Coder::Reduce;
    return std::nullopt;
}

Result<ByteSourcePtr> decoder_for(uint16_t m, ByteSourcePtr raw, const EntryData& e) {
    const bool enc = e.encrypted();
    auto from_io = [enc](const IoError& err) { return stream_error(err, enc); };
    if (m == kMethodStored) return raw;
    if (m == kMethodLzma) {
        std::array<uint8_t, 4> head{};
        if (auto r = io::read_exact(*raw, head); !r) return fail(from_io(r.error()));
        if (le16(&head[2]) != 5) return fail(EngineError::corrupt("LZMA properties are not 5 bytes"));
        // The LZMA-alone header: properties, dictionary size, then the
        // decoded size, unknown when the stream has its end marker.
        std::vector<uint8_t> alone(13, 0xFF);
        if (auto r = io::read_exact(*raw, std::span(alone).first(5)); !r) return fail(from_io(r.error()));
        if (!(e.flags & kFlagLzmaEos))
            for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<uint8_t>(e.size >> (8 * i));
        auto r = codec::open_coder(codec::Coder::LzmaAlone,
                                   std::make_unique<PrefixedSource>(std::move(alone), std::move(raw)));
        if (!r) return fail(EngineError::corrupt("LZMA data: " + r.error().text()));
        return std::move(*r);
    }
    const std::optional<codec::Coder> coder = coder_of(m);
    if (!coder) return fail(unsupported_method(m));
    codec::CoderParams params;
    params.size = e.size;
    params.packed_size = e.compressed;
    params.factor = m - 1u;
    params.large_window = (e.flags & 2) != 0;
    params.literal_tree = (e.flags & 4) != 0;
    params.single_stream = true;
    auto r = codec::open_coder(*coder, std::move(raw), params);
    if (!r) return fail(from_io(r.error()));
    if (*coder == codec::Coder::Zstd) return ByteSourcePtr(std::make_unique<DataErrorReader>(std::move(*r)));
    return std::move(*r);
}

}  // namespace

EngineError stream_error(const IoError& e, bool encrypted) {
    return EngineError::from_io(e, {IoContext::Stage::Data, encrypted, {IoKind::UnexpectedEof}});
}

Result<ByteSourcePtr> open_entry(const ArchiveSource& source, const EntryData& e,
                                 std::optional<std::string_view> password, EntryBuffers& buffers) {
    const bool enc = e.encrypted();
    if (enc && !password) return fail(EngineError::password_required());
    if (enc && (e.flags & kFlagStrong)) return fail(EngineError::unsupported("ZIP strong encryption"));

    // The local header, and for a small entry its data in the same read.
    const bool in_memory = e.compressed <= kInMemoryLimit;
    std::vector<uint8_t>& buf = buffers.small;
    size_t want = kLocalHeader + kLocalSlack + (in_memory ? static_cast<size_t>(e.compressed) : 0);
    if (source.size() > e.local_offset) want = static_cast<size_t>(std::min<uint64_t>(want, source.size() - e.local_offset));
    else want = 0;
    if (buf.size() < want) buf.resize(want);
    auto read = source.read_full_at(std::span(buf).first(want), e.local_offset);
    if (!read) return fail(EngineError::io(read.error()));
    const size_t got = *read;
    if (got < kLocalHeader || le32(buf.data()) != kLocalSig) return fail(EngineError::corrupt("local header not found"));
    const uint64_t name_extra = uint64_t{le16(&buf[26])} + le16(&buf[28]);
    {
        const size_t local_name = le16(&buf[26]);
        buffers.name_mismatch = local_name != e.name_length;
        if (!buffers.name_mismatch) {
            if (got >= kLocalHeader + local_name) {
                buffers.name_mismatch = crc32(0, std::span(buf).subspan(kLocalHeader, local_name)) != e.name_crc;
            } else {
                std::vector<uint8_t> name(local_name);
                OMBIX_TRY(source.read_exact_or_corrupt(name, e.local_offset + kLocalHeader));
                buffers.name_mismatch = crc32(0, name) != e.name_crc;
            }
        }
    }
    const uint64_t data_start = e.local_offset + kLocalHeader + name_extra;  // no overflow: offset < size
    uint64_t data_end;
    if (__builtin_add_overflow(data_start, e.compressed, &data_end) || data_end > source.size())
        return fail(EngineError::corrupt("unexpected end of file"));

    // The real method and, for AES, the strength.
    uint16_t real = e.method;
    std::optional<AesInfo> aes;
    if (real == kMethodAes) {
        aes = e.aes;
        if (!aes) {
            std::vector<uint8_t> local_extra(le16(&buf[28]));
            OMBIX_TRY(source.read_exact_or_corrupt(local_extra, e.local_offset + kLocalHeader + le16(&buf[26])));
            aes = find_aes(local_extra);
        }
        if (!aes) return fail(unsupported_method(real));
        if (aes_salt_size(aes->strength) == 0)
            return fail(EngineError::unsupported("AES strength " + std::to_string(aes->strength)));
        real = aes->method;
        if (!enc) return fail(EngineError::corrupt("AES entry without the encryption flag"));
    }
    if (enc && (real == kMethodLzma || real == kMethodXz))
        return fail(EngineError::unsupported("encrypted LZMA or XZ entry in a ZIP"));

    ByteSourcePtr raw;
    const uint64_t head_len = kLocalHeader + name_extra;
    if (in_memory) {
        if (got < head_len + e.compressed) {
            // The local name and extra were longer than guessed.
            size_t total = static_cast<size_t>(head_len + e.compressed);
            if (buf.size() < total) buf.resize(total);
            OMBIX_TRY(source.read_exact_or_corrupt(std::span(buf).subspan(got, total - got), e.local_offset + got));
        }
        raw = std::make_unique<io::SpanSource>(
            std::span(buf).subspan(static_cast<size_t>(head_len), static_cast<size_t>(e.compressed)));
    } else {
        raw = std::make_unique<BoundedSourceReader>(source, data_start, e.compressed, kInputBuffer);
    }

    bool check_crc = true;
    if (enc && aes) {
        const size_t salt_len = aes_salt_size(aes->strength);
        if (e.compressed < salt_len + kAesVerifier + kAesMac) return fail(EngineError::corrupt("AES entry too short"));
        std::vector<uint8_t> head(salt_len + kAesVerifier);
        if (auto r = io::read_exact(*raw, head); !r) return fail(stream_error(r.error(), true));
        AesKeys keys = aes_derive(*password, std::span(head).first(salt_len), aes_key_size(aes->strength));
        if (!std::equal(keys.verifier.begin(), keys.verifier.end(), head.begin() + salt_len))
            return fail(EngineError::wrong_password());
        raw = std::make_unique<AesReader>(std::move(raw), std::make_unique<AesCtr>(keys.enc, keys.mac),
                                          e.compressed - salt_len - kAesVerifier - kAesMac);
        // AE-2 stores no CRC; the authentication code covers the data.
        check_crc = aes->version != 2;
    } else if (enc) {
        if (e.compressed < kZipCryptoHeader) return fail(EngineError::corrupt("encrypted entry too short"));
        std::array<uint8_t, kZipCryptoHeader> head{};
        if (auto r = io::read_exact(*raw, head); !r) return fail(stream_error(r.error(), true));
        ZipCryptoKeys keys(*password);
        // With a data descriptor the writer did not know the CRC yet and
        // checked against the DOS time instead.
        uint8_t check = (e.flags & kFlagDescriptor) ? buf[11] : static_cast<uint8_t>(e.crc >> 24);
        if (!zipcrypto_check_header(keys, head, check)) return fail(EngineError::wrong_password());
        raw = std::make_unique<ZipCryptoReader>(std::move(raw), keys);
    }

    OMBIX_ASSIGN(ByteSourcePtr decoded, decoder_for(real, std::move(raw), e));
    return ByteSourcePtr(std::make_unique<VerifyingReader>(std::move(decoded), e.size, e.crc, check_crc));
}

}  // namespace ombix::zip
