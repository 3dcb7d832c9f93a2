/*
 * Turns LHA headers of levels 0 to 2 into DosEntry records. read_entry takes the 22 bytes common
 * to these levels, reads the rest as the level demands, and collects extended headers in an
 * Extended, whose values then take precedence over the fixed fields. Header bytes are consumed in
 * order, so a returned entry leaves the input at its packed data, the place data_offset names. An
 * empty result means the end of the archive, while a damaged header is an error.
 */
#include "engine/formats/lha/lha.hpp"

#include <algorithm>
#include <array>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"

namespace ombix {

namespace lha {

namespace {

constexpr size_t kFixed = 22;  // bytes every header level starts with
// Level 1 does not state the total length of its extended headers, so the chain is bounded by
// count.
constexpr unsigned kMaxLevel1Extended = 256;

EngineError bad_header() { return EngineError::corrupt("bad LHA header"); }
EngineError bad_extended() { return EngineError::corrupt("bad LHA extended header"); }

// Looks at bytes 2 to 6, so callers must hold at least 7.
bool has_id_shape(std::span<const uint8_t> h) { return h[2] == '-' && h[3] == 'l' && h[6] == '-'; }

// Name bytes with 0xFF (the folder separator of extended headers) as '/'.
void append_path_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    for (uint8_t c : bytes) out.push_back(c == 0xFF ? '/' : c);
}

}  // namespace

// Types not listed and data too short for its type are ignored. A repeated type replaces the
// earlier value.
void apply_extended_header(uint8_t type, std::span<const uint8_t> d, Extended& ext) {
    switch (type) {
    case 0x01: ext.name.emplace(d.begin(), d.end()); break;
    case 0x02: ext.folder.emplace(d.begin(), d.end()); break;
    case 0x41:
        if (d.size() >= 16) {
            uint64_t v = le64(d.data() + 8);  // last write, 100 ns since 1601
            if (v != 0) {
                // Whole seconds are moved from 1601 to 1970 and the remainder becomes nanoseconds:
                // 116444736005000000 gives second 0 and 500000000 ns.
                ext.time = EntryTime::utc(static_cast<int64_t>(v / 10'000'000) - 11'644'473'600,
                                          static_cast<uint32_t>(v % 10'000'000) * 100);
                ext.windows_time = true;
            }
        }
        break;
    case 0x42:
        // Packed size first, then unpacked, as 64-bit values for entries the 32-bit fields cannot
        // describe.
        if (d.size() >= 16) ext.sizes = {le64(d.data()), le64(d.data() + 8)};
        break;
    case 0x50:
        if (d.size() >= 2) ext.mode = le16(d.data());
        break;
    case 0x54:
        // The Windows time wins in either order: it overwrites this one when it comes later and
        // blocks it when it came first.
        if (d.size() >= 4 && !ext.windows_time) ext.time = EntryTime::utc(le32(d.data()));
        break;
    default: break;
    }
}

DosMethod parse_method(std::span<const uint8_t> id) {
    std::string_view s = as_text(id.first(5));
    using K = DosMethod::Kind;
    if (s == "-lh0-" || s == "-lz4-" || s == "-lhd-") return {K::Stored, 0, {}};
    if (s == "-lh1-") return {K::LzhDynamic, 0, {}};
    if (s == "-lh4-") return {K::LzhStatic, 12, {}};
    if (s == "-lh5-") return {K::LzhStatic, 13, {}};
    if (s == "-lh6-") return {K::LzhStatic, 15, {}};
    if (s == "-lh7-") return {K::LzhStatic, 16, {}};
    // An unknown method is no error here, so the entry can still be listed.
    return DosMethod::unsupported(utf8::lossy(s));
}

}  // namespace lha

Result<uint64_t> LhaHeaders::check_first_header(dos::HeaderInput& in) const {
    // Only peeks, because read_entry must still read these same bytes as the first header.
    auto head = in.peek(lha::kFixed);
    if (!head) return fail(EngineError::io(head.error()));
    if (head->size() < lha::kFixed || !lha::has_id_shape(*head)) return fail(EngineError::corrupt("not an LHA archive"));
    return 0;
}

Result<std::optional<DosEntry>> LhaHeaders::read_entry(dos::HeaderInput& in, const NameTable& names,
                                                       uint64_t offset) const {
    std::vector<uint8_t> h(lha::kFixed);
    // The first byte is read alone so that input ending exactly between entries counts as the end
    // of the archive.
    OMBIX_ASSIGN(bool got, dos::read_exact_or_end(in, std::span(h).first(1)));
    if (!got) return std::nullopt;
    if (h[0] == 0) {
        // A 0 byte ends the archive, unless it is the low byte of a level 2
        // header's size (writers that do not pad such headers exist): then
        // the header follows.
        auto next = in.peek(lha::kFixed - 1);
        if (!next) return fail(EngineError::io(next.error()));
        const auto& p = *next;
        // The peeked bytes start one after h[0], so every index is one lower: p[19] is the level
        // at h[20]. A level 2 header of 256 bytes starts with 00 01 and gets through here.
        if (p.size() < lha::kFixed - 1 || p[1] != '-' || p[2] != 'l' || p[5] != '-' || p[19] != 2) return std::nullopt;
    }
    OMBIX_TRY(dos::read_header_exact(in, std::span(h).subspan(1)));
    if (!lha::has_id_shape(h)) return fail(lha::bad_header());

    DosEntry e;
    lha::Extended ext;
    std::span<const uint8_t> fixed_name;
    uint64_t header_len = 0, ext_total = 0;
    const unsigned level = h[20];
    if (level > 2) return fail(EngineError::unsupported("LHA header level " + std::to_string(level) + " is not supported"));
    if (level == 2) {
        // In level 2 this size covers the whole header with its extended headers. The smallest,
        // 26, ends with the size of the first extended header.
        size_t total = le16(h.data());
        if (total < 26) return fail(lha::bad_header());
        h.resize(total);
        OMBIX_TRY(dos::read_header_exact(in, std::span(h).subspan(lha::kFixed)));
        e.time = EntryTime::utc(le32(h.data() + 15));
        e.checksum = {DosChecksum::Kind::Crc16, le16(h.data() + 21)};
        // Each size counts the type byte, the data and the two-byte size of the next header. A
        // size of 8 thus means 5 data bytes, with the next size at pos + 6.
        size_t pos = 26, size = le16(h.data() + 24);
        while (size > 2) {
            // Keeps pos from passing total, so the subtraction cannot wrap.
            if (size > total - pos) return fail(lha::bad_extended());
            lha::apply_extended_header(h[pos], std::span(h).subspan(pos + 1, size - 3), ext);
            size_t next = le16(h.data() + pos + size - 2);
            pos += size;
            size = next;
        }
        if (size != 0) return fail(lha::bad_extended());
        header_len = total;
    } else {
        // The size byte leaves out itself and the checksum byte, hence the 2. The checksum
        // likewise sums from byte 2 on, modulo 256.
        size_t len = size_t{h[0]} + 2;
        if (h[0] < 22) return fail(lha::bad_header());
        h.resize(len);
        OMBIX_TRY(dos::read_header_exact(in, std::span(h).subspan(lha::kFixed)));
        unsigned sum = 0;
        for (size_t i = 2; i < len; ++i) sum += h[i];
        if ((sum & 0xFF) != h[1]) return fail(EngineError::corrupt("LHA header checksum mismatch"));
        size_t n = h[21];
        // Besides the name, level 0 needs the 22 fixed bytes and a CRC of 2. Level 1 adds a system
        // byte and the size of the first extended header, so a name of 8 bytes needs 35.
        if (len < n + (level == 0 ? 24 : 27)) return fail(lha::bad_header());
        uint32_t stamp = le32(h.data() + 15);
        e.time = EntryTime::from_dos(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp));
        e.checksum = {DosChecksum::Kind::Crc16, le16(h.data() + 22 + n)};
        fixed_name = std::span(h).subspan(22, n);
        if (level == 1) {
            // The first size ends the base header. The extended headers follow it in the input,
            // outside len, each ending with the size of the next, and 0 ends the chain.
            size_t size = le16(h.data() + len - 2);
            std::vector<uint8_t> x;
            for (unsigned count = 0; size != 0; ++count) {
                if (size < 3 || count == lha::kMaxLevel1Extended) return fail(lha::bad_extended());
                x.resize(size);
                OMBIX_TRY(dos::read_header_exact(in, x));
                lha::apply_extended_header(x[0], std::span(x).subspan(1, size - 3), ext);
                ext_total += size;
                size = le16(x.data() + size - 2);
            }
        } else if (len - (n + 24) >= 8 && h[n + 24] == 'U') {
            // A level 0 header may end with a Unix area: 'U', one byte not used here, a four-byte
            // time and a two-byte mode.
            const uint8_t* u = h.data() + n + 24;
            ext.time = EntryTime::utc(le32(u + 2));
            ext.mode = le16(u + 6);
        }
        header_len = len;
    }

    uint64_t packed = le32(h.data() + 7);
    uint64_t unpacked = le32(h.data() + 11);
    // The packed size of level 1 includes the extended headers: 1000 with 60 bytes of them leaves
    // 940 of data. For the other levels ext_total is 0.
    if (packed < ext_total) return fail(lha::bad_header());
    if (ext.sizes) {
        packed = ext.sizes->first;
        unpacked = ext.sizes->second;
    } else {
        packed -= ext_total;
    }

    std::vector<uint8_t> path;
    // The folder comes without a sure trailing separator, so one is added before the name. A name
    // from an extended header is preferred to the fixed one.
    if (ext.folder) {
        lha::append_path_bytes(path, *ext.folder);
        if (!path.empty() && path.back() != '/') path.push_back('/');
    }
    lha::append_path_bytes(path, ext.name ? std::span<const uint8_t>(*ext.name) : fixed_name);
    std::string decoded = dos::decode_name(names, path);

    e.method = lha::parse_method(std::span(h).subspan(2, 5));
    std::string_view name = decoded;
    size_t bar = decoded.find('|');
    // A link keeps its target in the name, so "bin/sh|dash" becomes the link bin/sh to dash. This
    // is tested before the folder method, so an entry with both marks is a link.
    if (ext.mode && (*ext.mode & 0xF000) == 0xA000 && bar != std::string::npos) {
        e.kind = EntryKind::Symlink;
        name = name.substr(0, bar);
        e.link_target = decoded.substr(bar + 1);
    } else if (as_text(std::span(h).subspan(2, 5)) == "-lhd-") {
        e.kind = EntryKind::Folder;
    } else {
        e.kind = EntryKind::File;
        e.size = unpacked;
    }
    entry::append_path(e.name, name);
    if (!ext.time.is_none()) e.time = ext.time;
    e.mode = ext.mode;
    e.packed_size = packed;
    e.header_offset = offset;
    // ext_total is non-zero only for level 1, as level 2 has its extended headers within
    // header_len.
    e.data_offset = offset + header_len + ext_total;
    return e;
}

}  // namespace ombix
