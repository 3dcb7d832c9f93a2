/*
 * Decodes ARJ headers into the entries the shared DOS archive code works with. read_header() takes
 * one checked block from the input and counts its length; check_first_header() uses it to confirm
 * the archive header, and read_entry() to find the next file or folder. Offsets are derived from
 * those counted lengths, so the offset passed in must be the one the input stands at.
 */
#include "engine/formats/arj/arj.hpp"

#include <algorithm>
#include <array>

#include "engine/base/bytes.hpp"
#include "engine/base/crc.hpp"

namespace ombix {

namespace arj {

namespace {

// The fixed fields read below end at byte 27, so this minimum keeps their reads inside the block.
constexpr size_t kMinBasic = 30;
constexpr size_t kMaxBasic = 2600;
constexpr unsigned kMaxExtended = 64;

EngineError bad_header() { return EngineError::corrupt("bad ARJ header"); }

// Host systems whose headers carry Unix times and modes.
bool unix_host(uint8_t host) { return host == 2 || host == 8; }

}  // namespace

Result<std::optional<HeaderBlock>> read_header(ByteSource& in) {
    std::array<uint8_t, 4> head;
    OMBIX_ASSIGN(bool got, dos::read_exact_or_end(in, head));
    if (!got) return std::nullopt;
    if (head[0] != 0x60 || head[1] != 0xEA) return fail(bad_header());
    size_t size = le16(head.data() + 2);
    // A zero size is the end marker: the block comes back with an empty basic part, unlike the
    // none returned at the end of input.
    if (size == 0) return HeaderBlock{{}, 4};
    if (size < kMinBasic || size > kMaxBasic) return fail(bad_header());
    HeaderBlock block;
    // The four extra bytes take the CRC that follows the header; they are cut off again once it
    // has been checked.
    block.basic.resize(size + 4);
    OMBIX_TRY(dos::read_header_exact(in, block.basic));
    if (crc::crc32(0, std::span(block.basic).first(size)) != le32(block.basic.data() + size))
        return fail(EngineError::corrupt("ARJ header CRC mismatch"));
    block.basic.resize(size);
    block.total = 4 + size + 4;
    // Extended headers are stepped over unread.
    std::vector<uint8_t> skip;
    // Each extended header is a 2-byte size, its data and a 4-byte trailer; size 0 ends the list.
    // After 64 of them, just the closing zero is accepted.
    for (unsigned count = 0;; ++count) {
        std::array<uint8_t, 2> ext;
        OMBIX_TRY(dos::read_header_exact(in, ext));
        size_t n = le16(ext.data());
        block.total += 2;
        if (n == 0) break;
        if (count == kMaxExtended) return fail(EngineError::corrupt("bad ARJ extended header"));
        skip.resize(n + 4);
        if (auto r = io::read_full(in, skip); !r) return fail(EngineError::io(r.error()));
        block.total += n + 4;
    }
    return block;
}

}  // namespace arj

Result<uint64_t> ArjHeaders::check_first_header(dos::HeaderInput& in) const {
    OMBIX_ASSIGN(std::optional<arj::HeaderBlock> block, arj::read_header(in));
    // The length is tested before byte 6, the header type, is read; an end marker has no bytes at
    // all. The archive header has type 2.
    if (!block || block->basic.size() < 30 || block->basic[6] != 2)
        return fail(EngineError::corrupt("not an ARJ archive"));
    return block->total;
}

Result<std::optional<DosEntry>> ArjHeaders::read_entry(dos::HeaderInput& in, const NameTable& names,
                                                       uint64_t offset) const {
    for (;;) {
        OMBIX_ASSIGN(std::optional<arj::HeaderBlock> block, arj::read_header(in));
        // An archive may end without its end marker, also right after a
        // comment or label header.
        if (!block || block->basic.empty()) return std::nullopt;
        const std::vector<uint8_t>& b = block->basic;
        size_t first = b[0];
        // Byte 0 is the length of the fixed part, and the name starts right behind it, so it must
        // lie within the block.
        if (first < arj::kMinBasic || first > b.size()) return fail(arj::bad_header());
        uint8_t type = b[6];
        uint32_t packed = le32(b.data() + 12);
        if (type != 0 && type != 1 && type != 3) {
            // No entry: step over the header and whatever data it has.
            offset = add_saturating(offset + block->total, packed);
            // Reading the header left the input at the start of the data, so it is moved to the
            // next header, and offset with it.
            in.seek(offset);
            continue;
        }
        DosEntry e;
        auto name_end = std::find(b.begin() + first, b.end(), uint8_t{0});
        std::string decoded = dos::decode_name(names, std::span(b.begin() + first, name_end));
        entry::append_path(e.name, decoded);

        uint8_t host = b[3], flags = b[4], method = b[5];
        if (flags & 0x0C) e.method = DosMethod::unsupported("split across volumes");
        else if (method == 0) e.method.kind = DosMethod::Kind::Stored;
        else if (method <= 3) e.method.kind = DosMethod::Kind::ArjStatic;
        else if (method == 4) e.method.kind = DosMethod::Kind::ArjFast;
        else e.method = DosMethod::unsupported(std::to_string(method));

        uint32_t stamp = le32(b.data() + 8);
        // Unix hosts store seconds since 1970 and a mode here; for others the same four bytes are
        // a DOS date in the high half and a time in the low half.
        if (arj::unix_host(host)) {
            e.time = EntryTime::utc(stamp);
            e.mode = le16(b.data() + 26) & 0x0FFF;
        } else {
            e.time = EntryTime::from_dos(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp));
        }
        e.checksum = {DosChecksum::Kind::Crc32, le32(b.data() + 20)};
        e.kind = type == 3 ? EntryKind::Folder : EntryKind::File;
        e.size = type == 3 ? 0 : le32(b.data() + 16);
        e.packed_size = packed;
        e.header_offset = offset;
        // With a 40-byte basic header and no extended ones, total is 4 + 40 + 4 + 2 = 50, so a
        // header at 100 has its data at 150. The input is left there; passing over the data is up
        // to the caller.
        e.data_offset = offset + block->total;
        e.encrypted = flags & 0x01;
        return e;
    }
}

}  // namespace ombix
