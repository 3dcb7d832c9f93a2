/*
 * Opens a xar in order: the fixed header gives the size and checksum kind of the compressed table,
 * the table is inflated and parsed, and its digest is compared with the one stored in the heap.
 * HeapReader carries both the table and the entry data, hashing archived bytes as a decoder pulls
 * them. The heap starts where the compressed table ends, and parsing turns entry offsets into file
 * offsets from there, so opening an entry later needs only the file and its record. For packages,
 * payloads are marked before the table moves into the reader.
 */
#include "engine/formats/xar/xar.hpp"

#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/formats/xar/payload.hpp"

namespace ombix::xar {

namespace {

constexpr size_t kHeaderSize = 28;
constexpr size_t kMaxHeaderSize = 4096;
constexpr uint64_t kThreadedToc = 1u << 20;

}  // namespace

IoResult<size_t> HeapReader::read(std::span<uint8_t> buf) {
    // Keeps position_ from passing end_: with 10 bytes left, a 4096-byte buffer asks for 10. At
    // the end want is 0, which is the normal end of the stream.
    const uint64_t want = std::min<uint64_t>(buf.size(), end_ - position_);
    if (want == 0) return size_t{0};
    IoResult<size_t> n = file_->read_at(buf.first(static_cast<size_t>(want)), position_);
    if (!n) return fail(n.error());
    // Bytes are still owed here, so a file that ends early becomes an error instead of looking
    // like a normal end.
    if (*n == 0) return fail(IoError::unexpected_eof("the archive is cut short"));
    position_ += *n;
    // Only the *n bytes that arrived are hashed, since a read may fill less than was asked.
    digest_.update(buf.first(*n));
    if (position_ == end_ && expected_) {
        const Digest expected = *expected_;
        expected_.reset();
        if (!digest_.matches(expected)) return fail(IoError::invalid_data("checksum mismatch"));
    }
    return *n;
}

Result<DigestState> HeapReader::digest_to_end() {
    std::vector<uint8_t> buf(8192);
    for (;;) {
        IoResult<size_t> n = read(buf);
        if (!n) return fail(EngineError::from_io(n.error()));
        if (*n == 0) break;
    }
    // The state is moved out and replaced by a fresh one, so the member stays valid.
    DigestState done = std::move(digest_);
    digest_ = DigestState();
    return done;
}

// Never returns None, so after the header is handled None can only mean that code 0 asked for no
// checksum.
Result<DigestKind> checksum_algorithm(std::string_view name) {
    DigestKind kind = DigestKind::parse(name);
    if (kind == DigestKind::None) return fail(EngineError::unsupported("XAR checksum algorithm " + std::string(name)));
    return kind;
}

Result<XarToc> read_toc(const ArchiveSourcePtr& file) {
    std::array<uint8_t, kHeaderSize> h{};
    IoResult<size_t> got = file->read_full_at(h, 0);
    if (!got) return fail(EngineError::io(got.error()));
    if (*got < kHeaderSize || std::memcmp(h.data(), "xar!", 4) != 0)
        return fail(EngineError::unsupported("not a XAR archive"));
    const uint64_t header_size = be16(&h[4]);
    if (header_size < kHeaderSize || header_size > kMaxHeaderSize)
        return fail(EngineError::corrupt("bad XAR header size"));
    const uint64_t packed = be64(&h[8]), unpacked = be64(&h[16]);
    // Capping both sizes first also keeps the sum below small: heap is at most 4096 + 268435456.
    if (packed > kMaxToc || unpacked > kMaxToc) return fail(EngineError::unsupported("XAR table of contents too large"));
    const uint64_t heap = header_size + packed;
    if (heap > file->size()) return fail(EngineError::corrupt("the archive is cut short"));

    DigestKind kind = DigestKind::None;
    bool named_by_toc = false;
    switch (const uint64_t code = be32(&h[24])) {
    case 0: break;
    case 1: kind = DigestKind::Sha1; break;
    case 2: kind = DigestKind::Md5; break;
    case 3: {
        // A 28-byte header has no room for a name, so the choice waits until the table is parsed.
        // A 64-byte header leaves 36 bytes, read as a name that ends at the first NUL.
        if (header_size == kHeaderSize) {
            named_by_toc = true;
            break;
        }
        std::vector<uint8_t> name(header_size - kHeaderSize);
        OMBIX_TRY(file->read_exact_or_corrupt(name, kHeaderSize));
        std::string_view text = as_text(name);
        text = text.substr(0, text.find('\0'));
        OMBIX_ASSIGN(kind, checksum_algorithm(utf8::lossy(text)));
        break;
    }
    default: return fail(EngineError::unsupported("XAR checksum algorithm " + std::to_string(code)));
    }

    // The digest of the compressed table is taken while it is inflated.
    HeapReader compressed(file, header_size, heap, kind);
    // The inflater borrows compressed by reference. Keeping it inside the lambda destroys it
    // before compressed is read again below.
    Result<XarToc> toc = [&]() -> Result<XarToc> {
        auto inflater = codec::open_coder(codec::Coder::Zlib, compressed, {.packed_size = packed});
        if (!inflater) return fail(EngineError::with_name(EngineError::from_io(inflater.error()), "table of contents"));
        return packed < kThreadedToc ? parse_toc(**inflater, heap) : parse_large_toc(**inflater, heap);
    }();
    if (!toc) return toc;
    // The inflater may stop before the last packed byte, so the rest is drained to make the digest
    // cover the whole range.
    OMBIX_ASSIGN(DigestState digest, compressed.digest_to_end());
    if (named_by_toc) {
        OMBIX_ASSIGN(kind, checksum_algorithm(toc->checksum_style.value_or("")));
        // The first pass ran with kind None because the algorithm was not yet known, so the
        // compressed bytes are read a second time.
        HeapReader again(file, header_size, heap, kind);
        OMBIX_ASSIGN(digest, again.digest_to_end());
    }
    if (kind == DigestKind::None) return toc;

    // Without both values from the table, the checksum is taken from the very start of the heap.
    // With a 28-byte header and 1000 packed bytes, that is file offset 1028.
    uint64_t offset = 0;
    if (toc->checksum_offset && toc->checksum_size) {
        if (*toc->checksum_size != kind.length())
            return fail(EngineError::corrupt("bad table of contents checksum size"));
        offset = *toc->checksum_offset;
    }
    Digest stored{kind};
    uint64_t at = 0;
    std::span<uint8_t> want = std::span(stored.bytes).first(kind.length());
    // If heap + offset overflows, n stays 0 and the checksum is reported as missing, with no read
    // at a wrapped position.
    IoResult<size_t> n = size_t{0};
    if (!__builtin_add_overflow(heap, offset, &at)) n = file->read_full_at(want, at);
    if (!n) return fail(EngineError::io(n.error()));
    if (*n < want.size()) return fail(EngineError::corrupt("the table of contents checksum is missing"));
    if (!digest.matches(stored)) return fail(EngineError::corrupt("table of contents checksum mismatch"));
    return toc;
}

Result<ByteSourcePtr> open_entry_data(const ArchiveSourcePtr& file, const XarToc& toc, size_t i) {
    const XarEntry& e = toc.entries[i];
    if (!e.has_data()) return ByteSourcePtr(std::make_unique<io::SpanSource>(std::span<const uint8_t>()));
    const Digest expected = toc.archived(i);
    std::optional<Digest> check;
    if (expected.kind != DigestKind::None) check = expected;
    // The checksum covers the archived bytes, before decoding, so the check sits beneath the
    // decoder and fires when the last archived byte is read.
    auto heap = std::make_unique<HeapReader>(file, e.data_offset, e.data_offset + e.data_length, expected.kind, check);
    switch (e.encoding) {
    case kZlib: {
        auto r = codec::open_coder(codec::Coder::Zlib, std::move(heap), {.packed_size = e.data_length});
        if (!r) return fail(EngineError::from_io(r.error()));
        return std::move(*r);
    }
    case kBzip2: return codec::open_decoder(std::move(heap), CodecKind::Bzip2);
    case kXz: {
        uint8_t magic[6] = {};
        // The peek is a positioned read on the file, so heap still starts at the entry's first
        // byte. An entry of 4 bytes yields n = 4, fails the test for 6 and is opened as LzmaAlone.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(e.data_length, 6));
        IoResult<size_t> n = file->read_full_at(std::span(magic, want), e.data_offset);
        if (!n) return fail(EngineError::io(n.error()));
        static constexpr uint8_t kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
        const bool xz = *n == 6 && std::memcmp(magic, kXzMagic, 6) == 0;
        auto r = codec::open_coder(xz ? codec::Coder::Xz : codec::Coder::LzmaAlone, std::move(heap));
        if (!r) return fail(EngineError::from_io(r.error()));
        return std::move(*r);
    }
    default: return ByteSourcePtr(std::move(heap));
    }
}

size_t read_head(ByteSource& src, std::span<uint8_t, 512> out) {
    size_t got = 0;
    // One read may return less than asked, so reads of 300 and 212 bytes are joined to fill the
    // 512.
    while (got < out.size()) {
        IoResult<size_t> n = src.read(std::span(out).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
    }
    return got;
}

Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr file, ArchiveFormat format) {
    OMBIX_ASSIGN(XarToc toc, read_toc(file));
    // Must come before the return, which moves both file and toc into the reader.
    if (format == ArchiveFormat::Pkg) mark_payloads(file, toc);
    return ArchiveReaderPtr(std::make_unique<XarReader>(std::move(file), std::move(toc), format));
}

}  // namespace ombix::xar
