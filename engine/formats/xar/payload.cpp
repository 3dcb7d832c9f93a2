/*
 * Finds out which package entries hold a cpio archive and opens them as decoded streams.
 * mark_payloads filters entries by name and kind, then payload_kind guesses a codec from the first
 * bytes, decodes up to 512 bytes and accepts the guess only if they look like cpio. The result is
 * kept in the entry's payload_kind, which open_payload later uses to choose the decoder, so
 * marking has to come first.
 */
#include "engine/formats/xar/payload.hpp"

#include <array>
#include <cstring>

#include "engine/archive/format.hpp"
#include "engine/base/bytes.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/libs.hpp"
#include "engine/codecs/xz.hpp"
#include "engine/formats/xar/pbzx.hpp"
#include "engine/formats/xar/xar.hpp"

namespace ombix::xar {

namespace {

// The first decoded bytes of a pbzx stream: its first chunk, stored or
// decoded as far as needed.
size_t pbzx_head(ByteSource& src, std::span<uint8_t, 512> out) {
    // The 12-byte stream header and the first 16-byte chunk header in one read: header word at 4,
    // stated decoded size at 12, stored size at 20.
    uint8_t h[28];
    auto got = io::fill(std::span(h), [&](std::span<uint8_t> rest, size_t) { return src.read(rest); });
    if (!got || *got < sizeof h) return 0;
    const uint64_t size = PbzxReader::decoded_size(be64(h + 12), be64(h + 4));
    uint64_t stored = be64(h + 20);
    if (size > PbzxReader::kMaxChunk || stored > PbzxReader::kMaxChunk) return 0;
    std::vector<uint8_t> in(64 * 1024);
    if (size == stored) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(stored, out.size()));
        auto n = io::read_full(src, std::span(out).first(want));
        return n ? *n : 0;
    }
    lzma_stream s = LZMA_STREAM_INIT;
    if (codec::lzma().lzma_stream_decoder(&s, xz::kMemoryLimit, 0) != LZMA_OK) return 0;
    s.next_out = out.data();
    s.avail_out = out.size();
    // Runs until the output is full, the chunk's stored bytes run out or the decoder returns
    // anything but LZMA_OK, the end of the stream included. Whatever was decoded by then still
    // counts, as a short head can be enough for the cpio test.
    while (s.avail_out > 0) {
        if (s.avail_in == 0) {
            if (stored == 0) break;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(stored, in.size()));
            auto n = io::read_full(src, std::span(in).first(want));
            if (!n || *n == 0) break;
            // Keeps the reads inside this chunk, so the next chunk's header is not fed to the
            // decoder.
            stored -= *n;
            s.next_in = in.data();
            s.avail_in = *n;
        }
        if (codec::lzma().lzma_code(&s, LZMA_RUN) != LZMA_OK) break;
    }
    const size_t produced = out.size() - s.avail_out;
    codec::lzma().lzma_end(&s);
    return produced;
}

}  // namespace

uint8_t payload_kind(const ArchiveSourcePtr& file, const XarToc& toc, size_t i) {
    std::array<uint8_t, 512> head;
    uint8_t candidate;
    {
        auto data = open_entry_data(file, toc, i);
        if (!data) return kNotPayload;
        const size_t n = read_head(**data, head);
        if (n >= 4 && std::memcmp(head.data(), "pbzx", 4) == 0) {
            candidate = kPbzxPayload;
        } else {
            std::optional<CodecKind> codec = format::stream_codec(format::detect_magic(std::span(head).first(n)));
            if (!codec) return kNotPayload;
            candidate = static_cast<uint8_t>(*codec);
        }
    }
    // The probe above used up the start of the data, so the entry is opened again to decode from
    // its first byte.
    auto data = open_entry_data(file, toc, i);
    if (!data) return kNotPayload;
    size_t n = 0;
    if (candidate == kPbzxPayload) {
        n = pbzx_head(**data, head);
    } else {
        // One xz thread: only the first bytes are looked at.
        ByteSourcePtr decoded;
        if (candidate == static_cast<uint8_t>(CodecKind::Xz)) {
            auto one = codec::open_coder(codec::Coder::Xz, std::move(*data), {.threads = 1});
            if (!one) return kNotPayload;
            decoded = std::move(*one);
        } else {
            auto any = codec::open_decoder(std::move(*data), static_cast<CodecKind>(candidate));
            if (!any) return kNotPayload;
            decoded = std::move(*any);
        }
        n = read_head(*decoded, head);
    }
    return format::is_cpio(std::span(head).first(n)) ? candidate : kNotPayload;
}

void mark_payloads(const ArchiveSourcePtr& file, XarToc& toc) {
    for (size_t i = 0; i < toc.entries.size(); ++i) {
        XarEntry& e = toc.entries[i];
        const std::string_view name = toc.name(i);
        // The cheap tests come first because payload_kind opens and decodes the entry. Hard links
        // and entries without data are passed over.
        if ((name != "Payload" && name != "Scripts") || e.kind != EntryKind::File || e.is_hard_link || !e.has_data())
            continue;
        if (toc.path(i).size() > kMaxPayloadPath) continue;
        e.payload_kind = payload_kind(file, toc, i);
    }
}

// Call this only for an entry that is_payload accepts: any kind other than kPbzxPayload is cast
// straight to a CodecKind, and kNotPayload is not one.
Result<ByteSourcePtr> open_payload(const ArchiveSourcePtr& file, const XarToc& toc, size_t i) {
    OMBIX_ASSIGN(ByteSourcePtr data, open_entry_data(file, toc, i));
    const uint8_t kind = toc.entries[i].payload_kind;
    if (kind == kPbzxPayload) {
        auto r = PbzxReader::start(std::move(data));
        if (!r) return fail(EngineError::from_io(r.error()));
        return ByteSourcePtr(std::move(*r));
    }
    return codec::open_decoder(std::move(data), static_cast<CodecKind>(kind));
}

}  // namespace ombix::xar
