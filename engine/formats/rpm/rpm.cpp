#include "engine/formats/rpm/rpm.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/archive/format.hpp"
#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/formats/cpio/cpio.hpp"

namespace ombix::rpm {

namespace {

constexpr uint64_t kLead = 96;
constexpr uint64_t kIntro = 16;
constexpr uint8_t kLeadMagic[] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr uint8_t kHeaderMagic[] = {0x8E, 0xAD, 0xE8, 0x01};

// The offset just past the header whose intro starts at offset.
Result<uint64_t> header_end(const ArchiveSource& source, uint64_t offset) {
    OMBIX_ASSIGN(auto intro, read_header_intro(source, offset));
    return offset + kIntro + 16 * uint64_t{intro.first} + intro.second;
}

}  // namespace

Result<std::pair<uint32_t, uint32_t>> read_header_intro(const ArchiveSource& source, uint64_t offset) {
    std::array<uint8_t, kIntro> b;
    auto n = source.read_full_at(b, offset);
    if (!n) return fail(EngineError::io(n.error()));
    if (*n < b.size() || std::memcmp(b.data(), kHeaderMagic, 4) != 0)
        return fail(EngineError::corrupt("no RPM header at offset " + std::to_string(offset)));
    uint32_t count = be32(b, 8), size = be32(b, 12);
    if (count > kMaxIndexCount || size > kMaxDataSize) return fail(EngineError::corrupt("RPM header too large"));
    return std::pair(count, size);
}

std::optional<CodecKind> payload_codec(std::span<const uint8_t> head) {
    ArchiveFormat f = format::detect_magic(head);
    if (f == ArchiveFormat::Tar) return std::nullopt;
    return format::stream_codec(f);
}

std::optional<std::string> payload_compressor(const ArchiveSource& source, uint64_t main_offset) {
    auto intro = read_header_intro(source, main_offset);
    if (!intro) return std::nullopt;
    std::vector<uint8_t> index(16 * size_t{intro->first});
    auto n = source.read_full_at(index, main_offset + kIntro);
    if (!n || *n < index.size()) return std::nullopt;
    const uint64_t store = main_offset + kIntro + index.size();
    for (size_t i = 0; i < intro->first; ++i) {
        const uint8_t* e = index.data() + 16 * i;
        if (be32(e) != kTagPayloadCompressor || be32(e + 4) != kTypeString) continue;
        std::array<uint8_t, 32> value;
        auto got = source.read_full_at(value, store + be32(e + 8));
        if (!got || *got == 0) continue;
        auto end = value.begin() + static_cast<ptrdiff_t>(*got);
        auto nul = std::find(value.begin(), end, 0);
        if (nul == end) continue;
        return utf8::lossy(as_text(std::span(value.begin(), nul)));
    }
    return std::nullopt;
}

Result<Layout> layout(const ArchiveSource& source) {
    std::array<uint8_t, 4> lead;
    auto n = source.read_full_at(lead, 0);
    if (!n) return fail(EngineError::io(n.error()));
    if (*n < lead.size() || std::memcmp(lead.data(), kLeadMagic, 4) != 0)
        return fail(EngineError::unsupported("not an RPM package"));
    OMBIX_ASSIGN(uint64_t signature_end, header_end(source, kLead));
    const uint64_t main = (signature_end + 7) / 8 * 8;
    OMBIX_ASSIGN(uint64_t payload, header_end(source, main));
    if (payload >= source.size()) return fail(EngineError::corrupt("the package has no payload"));
    return Layout{main, payload};
}

Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source) {
    OMBIX_ASSIGN(Layout at, layout(*source));
    std::array<uint8_t, 512> head;
    auto n = source->read_full_at(head, at.payload);
    if (!n) return fail(EngineError::io(n.error()));
    auto codec = payload_codec(std::span(head).first(*n));
    if (!codec) {
        std::string name = payload_compressor(*source, at.main).value_or("an unknown method");
        return fail(EngineError::unsupported("RPM payload compressed with " + name));
    }
    return ArchiveReaderPtr(std::make_unique<CpioReader>(std::move(source), at.payload, *codec, ArchiveFormat::Rpm));
}

}  // namespace ombix::rpm
