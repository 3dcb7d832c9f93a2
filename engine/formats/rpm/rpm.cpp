/*
 * Finds the compressed cpio payload inside an RPM package and hands it to a CpioReader. The source
 * is read as a 96-byte lead, a signature header, a main header and then the payload. open_reader
 * drives the work: layout gives the offsets, and the payload's first bytes choose the codec. The
 * compressor named in the main header serves only the error text when no codec is found.
 * payload_check takes an expected digest from the headers and passes it on; nothing is hashed
 * here.
 */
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
    // Index entries take 16 bytes each: at offset 96, 5 entries and a 100-byte store end at 96 +
    // 16 + 80 + 100 = 292.
    return offset + kIntro + 16 * uint64_t{intro.first} + intro.second;
}

// One header's index entries and where its data store lies.
struct Index {
    struct Item {
        uint32_t tag, type, offset, count;
    };
    std::vector<Item> items;
    // Absolute offset in the source; each item's offset is relative to it.
    uint64_t store = 0;
    uint32_t store_size = 0;
};

// Any failure gives nullopt, not an error, so an unreadable header costs payload_check a digest
// but doesn't stop the open.
std::optional<Index> read_index(const ArchiveSource& source, uint64_t offset) {
    auto intro = read_header_intro(source, offset);
    if (!intro) return std::nullopt;
    // read_header_intro has already capped the count, which bounds this allocation.
    std::vector<uint8_t> raw(16 * size_t{intro->first});
    auto n = source.read_full_at(raw, offset + kIntro);
    if (!n || *n < raw.size()) return std::nullopt;
    Index index;
    index.store = offset + kIntro + raw.size();
    index.store_size = intro->second;
    for (size_t i = 0; i < intro->first; ++i) {
        const uint8_t* e = raw.data() + 16 * i;
        index.items.push_back({be32(e), be32(e + 4), be32(e + 8), be32(e + 12)});
    }
    return index;
}

// Up to `limit` bytes of an item's value, cut at the end of the store.
std::vector<uint8_t> value_of(const ArchiveSource& source, const Index& index, const Index::Item& item, size_t limit) {
    // Must precede the subtraction below, which would wrap for an offset past the store.
    if (item.offset >= index.store_size) return {};
    std::vector<uint8_t> v(std::min<size_t>(limit, index.store_size - item.offset));
    auto n = source.read_full_at(v, index.store + item.offset);
    // A failed read gives an empty value and a short one a shorter value, so callers check the
    // size.
    v.resize(n ? *n : 0);
    return v;
}

// The first match wins, and a tag stored with another type counts as absent.
const Index::Item* find_item(const Index& index, uint32_t tag, uint32_t type) {
    for (const auto& item : index.items)
        if (item.tag == tag && item.type == type) return &item;
    return nullptr;
}

// The OpenPGP hash numbers rpm uses.
DigestKind pgp_hash(uint32_t algo) {
    switch (algo) {
    case 1: return DigestKind::Md5;
    case 2: return DigestKind::Sha1;
    case 8: return DigestKind::Sha256;
    case 10: return DigestKind::Sha512;
    default: return DigestKind::None;
    }
}

}  // namespace

// Prefers the main header's payload digest, which starts at the payload. Otherwise it falls back
// to the signature header's MD5, which starts at the main header, so each result carries its own
// start offset.
std::optional<PayloadCheck> payload_check(const ArchiveSource& source, const Layout& at) {
    if (auto main = read_index(source, at.main)) {
        if (const auto* item = find_item(*main, kTagPayloadDigest, kTypeStringArray)) {
            // Packages without the algorithm tag use rpm's default, SHA-256.
            DigestKind kind = DigestKind::Sha256;
            if (const auto* algo = find_item(*main, kTagPayloadDigestAlgo, kTypeInt32)) {
                auto v = value_of(source, *main, *algo, 4);
                kind = v.size() == 4 ? pgp_hash(be32(v.data())) : DigestKind(DigestKind::None);
            }
            // Two hex digits per byte plus the closing NUL. Only the array's first string is used,
            // and one with no NUL in this range falls through to the MD5.
            auto text = value_of(source, *main, *item, 2 * Digest::kMaxLength + 1);
            auto nul = std::find(text.begin(), text.end(), 0);
            if (nul != text.end())
                if (auto d = Digest::from_hex(kind, as_text(std::span(text.begin(), nul))))
                    return PayloadCheck{*d, at.payload};
        }
    }
    if (auto sig = read_index(source, kLead)) {
        if (const auto* item = find_item(*sig, kSigTagMd5, kTypeBin); item && item->count == 16) {
            auto v = value_of(source, *sig, *item, 16);
            if (v.size() == 16) {
                PayloadCheck check{Digest{DigestKind::Md5}, at.main};
                std::copy(v.begin(), v.end(), check.expected.bytes.begin());
                return check;
            }
        }
    }
    return std::nullopt;
}

Result<std::pair<uint32_t, uint32_t>> read_header_intro(const ArchiveSource& source, uint64_t offset) {
    std::array<uint8_t, kIntro> b;
    auto n = source.read_full_at(b, offset);
    if (!n) return fail(EngineError::io(n.error()));
    if (*n < b.size() || std::memcmp(b.data(), kHeaderMagic, 4) != 0)
        return fail(EngineError::corrupt("no RPM header at offset " + std::to_string(offset)));
    uint32_t count = be32(b, 8), size = be32(b, 12);
    // Checked before callers size buffers or compute offsets from these numbers.
    if (count > kMaxIndexCount || size > kMaxDataSize) return fail(EngineError::corrupt("RPM header too large"));
    return std::pair(count, size);
}

std::optional<CodecKind> payload_codec(std::span<const uint8_t> head) {
    ArchiveFormat f = format::detect_magic(head);
    // A tar is turned away before its codec is looked up, because open_reader always reads the
    // payload as cpio.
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
        // Near the end of the source fewer than 32 bytes may arrive. The NUL must be among those
        // read, so a name has at most 31 bytes; otherwise the search goes on.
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
    // The main header starts at the next multiple of 8: 292 becomes 296, while 296 stays.
    const uint64_t main = (signature_end + 7) / 8 * 8;
    OMBIX_ASSIGN(uint64_t payload, header_end(source, main));
    // Also catches header sizes that run past the end of the source.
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
    // Has to run before the source is moved into the reader. An empty result is passed on too, so
    // a package without a usable digest still opens.
    auto check = payload_check(*source, at);
    return ArchiveReaderPtr(
        std::make_unique<CpioReader>(std::move(source), at.payload, *codec, ArchiveFormat::Rpm, std::move(check)));
}

}  // namespace ombix::rpm
