/*
 * Turns the header of a 7z archive into the Archive model that listing and decoding work on.
 * read_archive() checks the start header, loads the header it points to and, while that is itself
 * packed, decodes it through open_block(). One Cursor then runs through the plain header in file
 * order: packed streams, blocks, entry sizes and CRCs, and finally the files, which are dealt out
 * to the blocks. Later records need the counts from earlier ones, so the order of the reads is
 * fixed. Problems travel as Failure values until map_error() makes them engine errors, and a table
 * links coder ids to names and decoders.
 */
#include "engine/formats/sevenzip/sevenzip_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/formats/sevenzip/sevenzip_block.hpp"

namespace ombix::sevenz {

namespace {

// Property ids of the header.
enum Id : uint8_t {
    // Closes a list of records at several levels; the loops below stop on it.
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    // Used in three places: for packed streams, for whole blocks and for single entries.
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    // One bit per file: set when the file has no data in any block.
    kEmptyStream = 0x0E,
    // One bit per file marked in kEmptyStream, not per file: set for an empty file, clear for a
    // folder.
    kEmptyFile = 0x0F,
    // Indexed like kEmptyFile, over the files without data.
    kAnti = 0x10,
    kName = 0x11,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    // First byte of a header that is itself stored in a packed block.
    kEncodedHeader = 0x17,
    kDummy = 0x19,
};

// Limits of our own: far above anything 7-Zip writes, low enough that a
// crafted header cannot make us allocate without bound.
constexpr uint64_t kMaxHeader = 1ull << 30;
// Together with the stream limit this keeps a block to 64 * 64 = 4096 inputs and as many outputs,
// which bounds the nested searches in read_block().
constexpr uint64_t kMaxCoders = 64;
constexpr uint64_t kMaxCoderStreams = 64;
// Four layers are unpacked; a header still packed after the fourth is refused.
constexpr size_t kMaxHeaderNesting = 4;

uint32_t crc32(std::span<const uint8_t> d) {
    uLong c = ::crc32_z(0, nullptr, 0);
    return static_cast<uint32_t>(::crc32_z(c, d.data(), d.size()));
}

Failure bad(std::string t) { return Failure::structure(std::move(t)); }

// A cursor over header bytes; every read checks the bounds.
class Cursor {
public:
    explicit Cursor(std::span<const uint8_t> d) : d_(d) {}
    size_t left() const { return d_.size() - pos_; }
    bool at_end() const { return pos_ == d_.size(); }

    Parsed<uint8_t> byte() {
        if (pos_ >= d_.size()) return fail(bad("header ends too early"));
        return d_[pos_++];
    }
    // The leading one bits of the first byte tell how many bytes follow, lowest first, and its
    // remaining bits are the top of the value. For 81 02 one bit is set, so 02 is read, and the
    // rest of 81 gives 1 << 8: the result is 258. FF means that eight full bytes follow.
    Parsed<uint64_t> number() {
        OMBIX_ASSIGN(uint8_t first, byte());
        uint8_t mask = 0x80;
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                uint64_t high = first & (mask - 1u);
                return value | high << (8 * i);
            }
            OMBIX_ASSIGN(uint8_t b, byte());
            value |= uint64_t{b} << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    // A count that must fit in what is left, each item taking at least
    // `min_bytes` header bytes (or bits when min_bytes is 0).
    Parsed<uint64_t> count(uint64_t min_bytes, const char* what) {
        OMBIX_ASSIGN(uint64_t n, number());
        // With 10 bytes left, min_bytes 2 allows 5 items and 0 allows 80. Callers size their
        // vectors by the result, so the bound has to hold before they allocate.
        uint64_t room = min_bytes ? left() / min_bytes : uint64_t{left()} * 8;
        if (n > room) return fail(bad(std::string("too many ") + what));
        return n;
    }
    Parsed<uint32_t> u32() {
        if (left() < 4) return fail(bad("header ends too early"));
        uint32_t v = le32(d_.data() + pos_);
        pos_ += 4;
        return v;
    }
    Parsed<uint64_t> u64() {
        if (left() < 8) return fail(bad("header ends too early"));
        uint64_t v = le64(d_.data() + pos_);
        pos_ += 8;
        return v;
    }
    // Returns a view into the header bytes without copying, so what is to be kept must be copied
    // before the header buffer goes.
    Parsed<std::span<const uint8_t>> take(uint64_t n) {
        // Compared as 64 bits before the casts below, so a huge length cannot be cut down to one
        // that fits.
        if (n > left()) return fail(bad("header record is longer than the header"));
        auto s = d_.subspan(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return s;
    }
    Parsed<void> expect(uint8_t id, const char* what) {
        OMBIX_ASSIGN(uint8_t b, byte());
        if (b != id) return fail(bad(std::string("bad ") + what));
        return {};
    }
    // The highest bit comes first: A0 with n = 3 gives true, false, true. The vector is allocated
    // before a byte is read, so callers must have bounded n.
    Parsed<std::vector<bool>> bits(uint64_t n) {
        std::vector<bool> v(static_cast<size_t>(n));
        uint8_t cur = 0;
        for (uint64_t i = 0; i < n; ++i) {
            if (i % 8 == 0) {
                OMBIX_ASSIGN(cur, byte());
            }
            v[static_cast<size_t>(i)] = cur & (0x80 >> (i % 8));
        }
        return v;
    }
    // "All defined" byte, then a bit vector when it is 0.
    Parsed<std::vector<bool>> defined(uint64_t n) {
        OMBIX_ASSIGN(uint8_t all, byte());
        // Any value but 0 counts as "all defined", and no bit vector follows.
        if (all) return std::vector<bool>(static_cast<size_t>(n), true);
        return bits(n);
    }

private:
    std::span<const uint8_t> d_;
    // Stays at or below the size of the data, which is why left() cannot wrap around.
    size_t pos_ = 0;
};

Parsed<std::vector<std::optional<uint32_t>>> read_digests(Cursor& c, uint64_t n) {
    // Bounds the allocations below by what a bit vector in the remaining bytes could describe.
    // Whether the values are really there is found out by the cursor as it reads them.
    if (n > c.left() * 8 + 8) return fail(bad("too many checksums"));
    OMBIX_ASSIGN(auto def, c.defined(n));
    std::vector<std::optional<uint32_t>> out(static_cast<size_t>(n));
    for (size_t i = 0; i < out.size(); ++i)
        if (def[i]) {
            OMBIX_ASSIGN(out[i], c.u32());
        }
    return out;
}

Parsed<void> read_pack_info(Cursor& c, Archive& a) {
    // Counted from the end of the start header; place_streams() turns it into a position in the
    // file.
    OMBIX_ASSIGN(a.pack_pos, c.number());
    OMBIX_ASSIGN(uint64_t n, c.count(1, "packed streams"));
    // The sizes stay 0 if no size record follows.
    a.pack_sizes.assign(static_cast<size_t>(n), 0);
    for (;;) {
        OMBIX_ASSIGN(uint8_t id, c.byte());
        if (id == kEnd) break;
        if (id == kSize) {
            for (auto& s : a.pack_sizes) {
                OMBIX_ASSIGN(s, c.number());
            }
        } else if (id == kCrc) {
            // Read only to move past them; the CRCs of packed streams are not kept.
            OMBIX_TRY(read_digests(c, n));
        } else {
            return fail(bad("bad packed stream record"));
        }
    }
    return {};
}

// Reads the coders of one block and the wiring between them. Inputs and outputs are numbered
// through all coders in order, a bind pair joins an output to an input, and inputs left over take
// packed streams from the file. The sizes come later, in read_unpack_info().
Parsed<Block> read_block(Cursor& c) {
    Block b;
    OMBIX_ASSIGN(uint64_t ncoders, c.count(1, "coders"));
    if (ncoders == 0 || ncoders > kMaxCoders) return fail(bad("bad coder count"));
    uint64_t ins = 0, outs = 0;
    for (uint64_t i = 0; i < ncoders; ++i) {
        Coder cd;
        OMBIX_ASSIGN(uint8_t flags, c.byte());
        if (flags & 0x80) return fail(Failure{Failure::Kind::Unsupported, "7z coder with alternative methods"});
        // The low four bits are the length of the method id, 0x10 announces stream counts and 0x20
        // properties. Flags 23 thus mean a 3-byte id followed by properties.
        OMBIX_ASSIGN(auto id, c.take(flags & 0x0F));
        cd.method.assign(id.begin(), id.end());
        if (flags & 0x10) {
            OMBIX_ASSIGN(uint64_t ni, c.number());
            OMBIX_ASSIGN(uint64_t no, c.number());
            if (ni == 0 || no == 0 || ni > kMaxCoderStreams || no > kMaxCoderStreams)
                return fail(bad("bad coder stream count"));
            cd.inputs = static_cast<uint32_t>(ni);
            cd.outputs = static_cast<uint32_t>(no);
        }
        if (flags & 0x20) {
            OMBIX_ASSIGN(uint64_t np, c.number());
            OMBIX_ASSIGN(auto props, c.take(np));
            cd.props.assign(props.begin(), props.end());
        }
        ins += cd.inputs;
        outs += cd.outputs;
        b.coders.push_back(std::move(cd));
    }
    // Every output but one feeds another coder; the one left over is the block's result.
    const uint64_t nbinds = outs - 1;
    // Each pair uses up an input, so more pairs than inputs cannot work, and the subtraction for
    // npacked would wrap.
    if (nbinds > ins) return fail(bad("bad bind pair count"));
    for (uint64_t i = 0; i < nbinds; ++i) {
        BindPair bp;
        OMBIX_ASSIGN(bp.input, c.number());
        OMBIX_ASSIGN(bp.output, c.number());
        if (bp.input >= ins || bp.output >= outs) return fail(bad("bind pair out of range"));
        // An input or output joined twice would make the wiring ambiguous.
        for (const BindPair& o : b.binds)
            if (o.input == bp.input || o.output == bp.output) return fail(bad("bind pair used twice"));
        b.binds.push_back(bp);
    }
    // A BCJ2 coder with 4 inputs behind three one-input coders has 7 inputs and 4 outputs: 3
    // pairs, so 4 packed streams.
    const uint64_t npacked = ins - nbinds;
    // A single packed stream has no index in the header; it belongs to the one input that no pair
    // fills.
    if (npacked == 1) {
        for (uint64_t i = 0; i < ins; ++i)
            if (std::none_of(b.binds.begin(), b.binds.end(), [&](const BindPair& bp) { return bp.input == i; })) {
                b.packed.push_back(i);
                break;
            }
        if (b.packed.empty()) return fail(bad("block without packed stream"));
    } else {
        for (uint64_t i = 0; i < npacked; ++i) {
            OMBIX_ASSIGN(uint64_t idx, c.number());
            if (idx >= ins) return fail(bad("packed stream index out of range"));
            // A packed stream may go neither to an input that already has one nor to one fed by a
            // coder.
            if (std::find(b.packed.begin(), b.packed.end(), idx) != b.packed.end() ||
                std::any_of(b.binds.begin(), b.binds.end(), [&](const BindPair& bp) { return bp.input == idx; }))
                return fail(bad("packed stream index used twice"));
            b.packed.push_back(idx);
        }
    }
    // The main output: the highest output no bind pair consumes.
    bool found = false;
    for (uint64_t o = outs; o-- > 0;)
        if (std::none_of(b.binds.begin(), b.binds.end(), [&](const BindPair& bp) { return bp.output == o; })) {
            b.main_output = o;
            found = true;
            break;
        }
    if (!found) return fail(bad("block without output"));
    // One slot per output, in coder order; the header gives the values only after all blocks have
    // been described.
    b.unpack_sizes.assign(static_cast<size_t>(outs), 0);
    return b;
}

Parsed<void> read_unpack_info(Cursor& c, Archive& a) {
    OMBIX_TRY(c.expect(kFolder, "block record"));
    // A block takes at least two bytes, its coder count and one coder's flags.
    OMBIX_ASSIGN(uint64_t n, c.count(2, "blocks"));
    OMBIX_ASSIGN(uint8_t external, c.byte());
    if (external) return fail(Failure{Failure::Kind::External, "7z archive with external data"});
    a.blocks.reserve(static_cast<size_t>(n));
    uint64_t first_pack = 0;
    for (uint64_t i = 0; i < n; ++i) {
        OMBIX_ASSIGN(Block b, read_block(c));
        // Blocks use the packed streams one after another: after a block with 4 streams that
        // starts at 0, the next one starts at 4.
        b.first_pack = first_pack;
        first_pack += b.packed.size();
        a.blocks.push_back(std::move(b));
    }
    OMBIX_TRY(c.expect(kCodersUnpackSize, "unpack size record"));
    // The sizes follow for all blocks in a row, so this cannot be merged into the loop above.
    for (Block& b : a.blocks)
        for (auto& s : b.unpack_sizes) {
            OMBIX_ASSIGN(s, c.number());
        }
    for (;;) {
        OMBIX_ASSIGN(uint8_t id, c.byte());
        if (id == kEnd) break;
        if (id != kCrc) return fail(bad("bad unpack record"));
        OMBIX_ASSIGN(auto crcs, read_digests(c, n));
        for (size_t i = 0; i < crcs.size(); ++i) a.blocks[i].crc = crcs[i];
    }
    return {};
}

// Sizes and CRCs of the entries with data, block after block.
struct Streams {
    std::vector<uint64_t> sizes;
    std::vector<std::optional<uint32_t>> crcs;
};

// Called with present false when the record is missing: id then stays kEnd, nothing is read, and
// sizes and CRCs come from the blocks alone.
Parsed<Streams> read_substreams(Cursor& c, Archive& a, bool present) {
    Streams s;
    uint8_t id = kEnd;
    if (present) {
        OMBIX_ASSIGN(id, c.byte());
    }
    if (id == kNumUnpackStream) {
        uint64_t total = 0;
        for (Block& b : a.blocks) {
            OMBIX_ASSIGN(b.entries, c.number());
            total = add_saturating(total, b.entries);
            // A block's last size is not stored, so the entries can outnumber the remaining bytes
            // by one per block at most. The test runs inside the loop, before any size is stored.
            if (total > c.left() + a.blocks.size()) return fail(bad("too many streams"));
        }
        OMBIX_ASSIGN(id, c.byte());
    }
    for (const Block& b : a.blocks) {
        if (b.entries == 0) continue;
        if (id == kSize) {
            uint64_t sum = 0;
            // One size fewer than there are entries is stored, and the last is the remainder: a
            // block of 100 bytes with 3 entries and stored sizes 30 and 50 leaves 20 for the
            // third.
            for (uint64_t k = 1; k < b.entries; ++k) {
                OMBIX_ASSIGN(uint64_t v, c.number());
                s.sizes.push_back(v);
                sum = add_saturating(sum, v);
            }
            // Without this test the subtraction for the last size would wrap to a huge number.
            if (sum > b.unpack_size()) return fail(bad("entry sizes exceed their block"));
            s.sizes.push_back(b.unpack_size() - sum);
        } else {
            // Without a size record just a block with a single entry has a known size, that of the
            // block.
            if (b.entries > 1) return fail(bad("entry sizes missing"));
            s.sizes.push_back(b.unpack_size());
        }
    }
    if (id == kSize) {
        OMBIX_ASSIGN(id, c.byte());
    }
    // Block CRCs stand for the CRC of a block's only entry.
    s.crcs.resize(s.sizes.size());
    // The CRC record leaves out entries whose block CRC already serves. With one such block and
    // another of 3 entries it holds 3 values, and reading 4 would shift everything behind it.
    uint64_t unknown = 0;
    for (const Block& b : a.blocks)
        if (!(b.entries == 1 && b.crc)) unknown += b.entries;
    while (id != kEnd) {
        if (id == kCrc) {
            OMBIX_ASSIGN(auto d, read_digests(c, unknown));
            // k counts the stored values and at the entries; at runs ahead by one for each block
            // CRC used.
            size_t k = 0, at = 0;
            for (const Block& b : a.blocks) {
                if (b.entries == 1 && b.crc) {
                    s.crcs[at++] = b.crc;
                    continue;
                }
                for (uint64_t j = 0; j < b.entries; ++j) s.crcs[at++] = d[k++];
            }
        } else {
            // Other records carry their length, so they can be stepped over.
            OMBIX_ASSIGN(uint64_t len, c.number());
            OMBIX_TRY(c.take(len));
        }
        OMBIX_ASSIGN(id, c.byte());
    }
    // Covers headers without a CRC record, where the loop above has not filled in the block CRCs.
    if (std::none_of(s.crcs.begin(), s.crcs.end(), [](auto& x) { return x.has_value(); })) {
        size_t at = 0;
        for (const Block& b : a.blocks) {
            if (b.entries == 1 && b.crc) s.crcs[at] = b.crc;
            at += static_cast<size_t>(b.entries);
        }
    }
    return s;
}

// Each of the three records may be missing, but those present must come in this order. id holds
// the next unread record id throughout.
Parsed<Streams> read_streams_info(Cursor& c, Archive& a) {
    OMBIX_ASSIGN(uint8_t id, c.byte());
    if (id == kPackInfo) {
        OMBIX_TRY(read_pack_info(c, a));
        OMBIX_ASSIGN(id, c.byte());
    }
    if (id == kUnpackInfo) {
        OMBIX_TRY(read_unpack_info(c, a));
        OMBIX_ASSIGN(id, c.byte());
    }
    Streams s;
    if (id == kSubStreamsInfo) {
        OMBIX_ASSIGN(s, read_substreams(c, a, true));
        OMBIX_ASSIGN(id, c.byte());
    } else {
        OMBIX_ASSIGN(s, read_substreams(c, a, false));
    }
    if (id != kEnd) return fail(bad("bad streams record"));
    return s;
}

// Ties blocks to packed streams and checks that everything lies inside
// the archive.
Parsed<void> place_streams(Archive& a, uint64_t source_size) {
    // Saturating sums make an overflowing position end up at the maximum, so the comparison with
    // the file size rejects it instead of seeing a small wrapped value.
    uint64_t pos = add_saturating(kStartHeaderSize, a.pack_pos);
    a.pack_offsets.clear();
    for (uint64_t s : a.pack_sizes) {
        a.pack_offsets.push_back(pos);
        pos = add_saturating(pos, s);
    }
    if (pos > source_size) return fail(bad("packed streams lie beyond the end of the archive"));
    for (const Block& b : a.blocks) {
        if (b.first_pack + b.packed.size() > a.pack_sizes.size()) return fail(bad("block without packed streams"));
    }
    return {};
}

// Converts UTF-16LE to UTF-8. The units D83D DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600. A
// surrogate without its partner becomes U+FFFD, so the result contains no encoded surrogates; an
// odd byte at the end is ignored.
std::string utf16_name(std::span<const uint8_t> units) {
    std::string out;
    out.reserve(units.size() / 2);
    for (size_t i = 0; i + 1 < units.size(); i += 2) {
        uint32_t cp = le16(units.data() + i);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < units.size()) {
            uint32_t lo = le16(units.data() + i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                // Steps over the low half. When the pair does not match this is left out, so the
                // second unit is decoded by itself in the next round.
                i += 2;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        utf8::append(out, cp);
    }
    return out;
}

// A per-file value that some files have: the defined flags, the external
// byte (data kept elsewhere is not supported), then the values.
template <class T>
Parsed<void> read_defined(Cursor& p, uint64_t n, std::vector<std::optional<T>>& out, Parsed<T> (Cursor::*one)()) {
    if (n > p.left() * 8 + 8) return fail(bad("too many file values"));
    OMBIX_ASSIGN(auto def, p.defined(n));
    OMBIX_ASSIGN(uint8_t external, p.byte());
    if (external) return fail(Failure{Failure::Kind::External, "7z archive with external data"});
    out.assign(static_cast<size_t>(n), std::nullopt);
    for (size_t i = 0; i < out.size(); ++i)
        if (def[i]) {
            // The member pointer picks the width: u64 for times, u32 for attributes. Files without
            // a value keep nullopt and take no bytes.
            OMBIX_ASSIGN(out[i], (p.*one)());
        }
    return {};
}

// Collects the properties as separate lists first, since their records may come one by one in the
// header, and then builds the entries in one pass that hands those with data to the blocks in
// order.
Parsed<void> read_files(Cursor& c, Archive& a, const Streams& streams) {
    // A file may take as little as one bit, in the kEmptyStream vector, so the bound is counted in
    // bits.
    OMBIX_ASSIGN(uint64_t n, c.count(0, "files"));
    std::vector<bool> empty_stream, empty_file, anti;
    std::vector<std::string> names;
    std::vector<std::optional<uint64_t>> mtimes;
    std::vector<std::optional<uint32_t>> attrs;
    uint64_t empties = 0;
    for (;;) {
        OMBIX_ASSIGN(uint8_t id, c.byte());
        if (id == kEnd) break;
        OMBIX_ASSIGN(uint64_t len, c.number());
        OMBIX_ASSIGN(auto body, c.take(len));
        // Each record has a cursor of its own, so reading one cannot run into the next, and bytes
        // left over in it are dropped.
        Cursor p(body);
        switch (id) {
        case kEmptyStream: {
            OMBIX_ASSIGN(empty_stream, p.bits(n));
            empties = static_cast<uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
            break;
        }
        case kEmptyFile: {
            // Sized by the count from kEmptyStream, which must have been read before; until then
            // empties is 0 and this gives an empty list.
            OMBIX_ASSIGN(empty_file, p.bits(empties));
            break;
        }
        case kAnti: {
            OMBIX_ASSIGN(anti, p.bits(empties));
            break;
        }
        case kName: {
            OMBIX_ASSIGN(uint8_t external, p.byte());
            if (external) return fail(Failure{Failure::Kind::External, "7z archive with external data"});
            // Even an empty name takes two bytes for its terminator.
            if (n > p.left() / 2) return fail(bad("too many names"));
            names.reserve(static_cast<size_t>(n));
            // Steps over the external byte that p has read already.
            auto rest = body.subspan(1);
            size_t at = 0;
            for (uint64_t i = 0; i < n; ++i) {
                size_t end = at;
                while (end + 1 < rest.size() && (rest[end] | rest[end + 1]) != 0) end += 2;
                // The end is sought in steps of two bytes, because a zero byte alone is normal
                // inside a UTF-16 character. For 61 00 00 00 the name is the first two bytes, and
                // the next one starts at 4.
                if (end + 1 >= rest.size()) return fail(bad("file name is not terminated"));
                names.push_back(utf16_name(rest.subspan(at, end - at)));
                at = end + 2;
            }
            break;
        }
        case kMTime: OMBIX_TRY(read_defined(p, n, mtimes, &Cursor::u64)); break;
        case kWinAttributes: OMBIX_TRY(read_defined(p, n, attrs, &Cursor::u32)); break;
        default: break;  // times we do not show, start positions, padding
        }
    }
    // Files with data and stream sizes must match one to one; the loop below relies on it when it
    // indexes the sizes and CRCs.
    if (n - empties != streams.sizes.size()) return fail(bad("file count does not match the streams"));
    a.entries.resize(static_cast<size_t>(n));
    size_t stream = 0, empty_index = 0;
    size_t block = 0;
    uint64_t in_block = 0;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        Entry& e = a.entries[i];
        if (i < names.size()) e.name = std::move(names[i]);
        if (i < mtimes.size()) e.mtime = mtimes[i];
        if (i < attrs.size()) e.attributes = attrs[i];
        bool empty = !empty_stream.empty() && empty_stream[i];
        if (empty) {
            // With kEmptyStream bits 0110 and kEmptyFile bits 01, the second file is a folder and
            // the third an empty file. Without a kEmptyFile record all of them are folders.
            bool is_file = empty_index < empty_file.size() && empty_file[empty_index];
            e.anti = empty_index < anti.size() && anti[empty_index];
            e.folder = !is_file;
            ++empty_index;
            continue;
        }
        // A loop rather than a single step, since blocks may hold no entries at all and have to be
        // passed over.
        while (block < a.blocks.size() && in_block == a.blocks[block].entries) {
            ++block;
            in_block = 0;
        }
        if (block >= a.blocks.size()) return fail(bad("file without block"));
        if (in_block == 0) {
            // The start for BlockWalk, which goes forward from here and counts entries with data.
            a.blocks[block].first_entry = i;
            uint64_t packed = 0;
            const Block& b = a.blocks[block];
            for (size_t k = 0; k < b.packed.size(); ++k)
                packed = add_saturating(packed, a.pack_sizes[static_cast<size_t>(b.first_pack) + k]);
            e.packed = packed;
        }
        e.has_data = true;
        e.block = block;
        e.size = streams.sizes[stream];
        e.crc = streams.crcs[stream];
        ++stream;
        ++in_block;
    }
    return {};
}

Parsed<Archive> parse_plain_header(Cursor& c, uint64_t source_size) {
    Archive a;
    OMBIX_ASSIGN(uint8_t id, c.byte());
    if (id == kArchiveProperties) {
        // Archive properties are stepped over by their lengths; nothing in them is kept.
        for (;;) {
            OMBIX_ASSIGN(uint8_t t, c.byte());
            if (t == 0) break;
            OMBIX_ASSIGN(uint64_t len, c.number());
            OMBIX_TRY(c.take(len));
        }
        OMBIX_ASSIGN(id, c.byte());
    }
    if (id == kAdditionalStreamsInfo) {
        // These streams are parsed only to get past them, and the result is discarded.
        Archive extra;
        OMBIX_TRY(read_streams_info(c, extra));
        OMBIX_ASSIGN(id, c.byte());
    }
    Streams streams;
    if (id == kMainStreamsInfo) {
        OMBIX_ASSIGN(streams, read_streams_info(c, a));
        OMBIX_ASSIGN(id, c.byte());
    }
    if (id == kFilesInfo) {
        OMBIX_TRY(read_files(c, a, streams));
        OMBIX_ASSIGN(id, c.byte());
    } else if (!streams.sizes.empty()) {
        return fail(bad("streams without files"));
    }
    if (id != kEnd) return fail(bad("bad header record"));
    OMBIX_TRY(place_streams(a, source_size));
    // Decoding a block starts at its first_entry, so that entry has to belong to the block.
    for (size_t i = 0; i < a.blocks.size(); ++i)
        if (a.blocks[i].entries > 0 && !a.entries.empty() && a.entries[a.blocks[i].first_entry].block != i)
            return fail(bad("block without files"));
    return a;
}

}  // namespace

std::string Failure::description() const {
    switch (kind) {
    case Kind::BadSignature: return "not a 7z archive";
    case Kind::Version: return "UnsupportedVersion(" + std::to_string(a) + ", " + std::to_string(b) + ")";
    case Kind::Checksum: return text.empty() ? "ChecksumVerificationFailed" : text;
    case Kind::Io: return io.text();
    case Kind::Memory: return "MaxMemLimited(" + std::to_string(b) + ", " + std::to_string(a) + ")";
    case Kind::PasswordRequired: return "PasswordRequired";
    default: return text;
    }
}

// The encrypted flag matters for structure and checksum failures, which then count as a wrong
// password, and for I/O errors, which are handed on with it. Kinds with a cause of their own, such
// as an unknown method or too little memory, keep their message.
EngineError map_error(const Failure& f, bool encrypted) {
    switch (f.kind) {
    case Failure::Kind::BadSignature: return EngineError::corrupt("not a 7z archive");
    case Failure::Kind::Version:
        return EngineError::unsupported("7z format version " + std::to_string(f.a) + "." + std::to_string(f.b));
    case Failure::Kind::Io: return map_io_error(f.io, encrypted);
    case Failure::Kind::External: return EngineError::unsupported("7z archive with external data");
    case Failure::Kind::Method: return EngineError::unsupported("7z method " + f.text);
    case Failure::Kind::Memory:
        // Both values are in KiB. The need is rounded up and the limit down: 1025 KiB is shown as
        // 2 MiB.
        return EngineError::unsupported("this archive needs " + std::to_string((f.a + 1023) / 1024) +
                                        " MiB of memory to decode, more than the " + std::to_string(f.b / 1024) +
                                        " MiB Ombix allows");
    case Failure::Kind::PasswordRequired: return EngineError::password_required();
    case Failure::Kind::Unsupported: return EngineError::unsupported(f.text);
    default: break;
    }
    if (encrypted) return EngineError::wrong_password();
    return EngineError::corrupt(f.description());
}

EngineError map_io_error(const IoError& e, bool encrypted) {
    // A Failure that crossed the byte source interface inside an IoError is taken out again, so
    // its kind is not lost.
    if (const Failure* f = e.payload<Failure>()) return map_error(*f, encrypted);
    // A block's data that ends early is damage in the decoder's words, and a
    // failure without a system cause is damage too.
    return EngineError::from_io(e, {IoContext::Stage::Data, encrypted, {IoKind::UnexpectedEof, IoKind::Other}});
}

// Wraps the checksum failure in an IoError, the only error a ByteSource can return; map_io_error()
// unwraps it and decides between damage and a wrong password.
IoError checksum_error() {
    Failure f{Failure::Kind::Checksum, "ChecksumVerificationFailed"};
    // Taken before f is moved into the payload.
    std::string text = f.description();
    return IoError::with_payload(IoKind::InvalidData, std::move(text), std::move(f));
}

bool Block::encrypted() const {
    return std::any_of(coders.begin(), coders.end(), [](const Coder& c) {
        return std::equal(c.method.begin(), c.method.end(), std::begin(kAesMethod), std::end(kAesMethod));
    });
}

Parsed<Archive> parse_header(std::span<const uint8_t> header, uint64_t source_size) {
    Cursor c(header);
    OMBIX_TRY(c.expect(kHeader, "header"));
    return parse_plain_header(c, source_size);
}

// The password is needed only when the header itself is encrypted; without one the result is
// PasswordRequired, which lets the caller ask and try again.
Parsed<Archive> read_archive(const ArchiveSource& source, std::span<const uint8_t> password) {
    uint8_t start[kStartHeaderSize];
    auto got = source.read_full_at(start, 0);
    if (!got) return fail(Failure{Failure::Kind::Io, {}, 0, 0, got.error()});
    if (*got < kStartHeaderSize || !std::equal(start, start + 6, kSignature))
        return fail(Failure{Failure::Kind::BadSignature});
    // Any minor version is accepted; it serves only for the message.
    if (start[6] != 0) return fail(Failure{Failure::Kind::Version, {}, start[6], start[7]});
    // The CRC covers bytes 12 to 31, the offset, size and CRC of the next header, so these are
    // checked before they are used.
    if (le32(start + 8) != crc32(std::span(start + 12, 20))) return fail(Failure{Failure::Kind::Checksum, "StartHeaderCrcMismatch"});
    const uint64_t next_offset = le64(start + 12), next_size = le64(start + 20);
    const uint32_t next_crc = le32(start + 28);
    if (next_size == 0) return Archive{};  // an empty archive
    const uint64_t at = add_saturating(kStartHeaderSize, next_offset);
    // at is compared first so that the subtraction cannot wrap, and all three tests come before
    // the allocation below.
    if (next_size > kMaxHeader || at > source.size() || next_size > source.size() - at)
        return fail(bad("the header lies beyond the end of the archive"));
    std::vector<uint8_t> header(static_cast<size_t>(next_size));
    if (auto r = source.read_exact_at(header, at); !r) return fail(Failure{Failure::Kind::Io, {}, 0, 0, r.error()});
    if (crc32(header) != next_crc) return fail(Failure{Failure::Kind::Checksum, "NextHeaderCrcMismatch"});

    // Stays true once a layer was encrypted, even if the layers inside it are not.
    bool encrypted = false;
    for (size_t depth = 0; !header.empty() && header[0] == kEncodedHeader; ++depth) {
        if (depth == kMaxHeaderNesting) return fail(bad("header packed too many times"));
        Cursor c(header);
        // Steps over the kEncodedHeader byte, so that the streams record comes next.
        OMBIX_TRY(c.byte());
        Archive packed;
        OMBIX_TRY(read_streams_info(c, packed));
        OMBIX_TRY(place_streams(packed, source.size()));
        if (packed.blocks.empty()) return fail(bad("packed header without block"));
        const Block& b = packed.blocks[0];
        encrypted = encrypted || b.encrypted();
        // Tested before decoding, so a missing password is told apart from a wrong one.
        if (b.encrypted() && password.empty()) return fail(Failure{Failure::Kind::PasswordRequired});
        if (b.unpack_size() > kMaxHeader) return fail(bad("header too large"));
        aes7z::KeyCache keys;
        BlockContext ctx{&source, password, &keys, 1, 64 * 1024};
        // A lambda, so that early returns from the macros land in next and can be sorted below.
        auto run = [&]() -> Parsed<std::vector<uint8_t>> {
            OMBIX_ASSIGN(ByteSourcePtr r, open_block(packed, 0, ctx));
            std::vector<uint8_t> out(static_cast<size_t>(b.unpack_size()));
            auto n = io::read_full(*r, out);
            if (!n) return fail(Failure{Failure::Kind::Io, {}, 0, 0, n.error()});
            if (*n != out.size()) return fail(bad("packed header is cut short"));
            return out;
        };
        auto next = run();
        if (!next) {
            Failure f = std::move(next.error());
            // A wrong password decrypts to noise, which can fail in many ways; all are folded into
            // Checksum, which open_archive() reads as a hint at the password. Unsupported methods
            // and lack of memory have nothing to do with the password and pass through.
            if (encrypted && f.kind != Failure::Kind::Unsupported && f.kind != Failure::Kind::Method &&
                f.kind != Failure::Kind::Memory)
                return fail(Failure{Failure::Kind::Checksum, f.description()});
            return fail(std::move(f));
        }
        header = std::move(*next);
    }
    auto a = parse_header(header, source.size());
    if (!a) return a;
    a->header_encrypted = encrypted;
    return a;
}

namespace {

// Every coder method by id: its name, and the coder that decodes it.
struct Method {
    std::initializer_list<uint8_t> id;
    const char* name;
    // Empty for methods that are known by name but cannot be decoded, so an error can still name
    // them.
    std::optional<codec::Coder> coder;
};

// The id must agree in length and in all bytes: 03 is Delta, while 03 01 01 is LZMA. Some coders
// appear under two ids, as x86 and BCJ do.
const Method* find_method(std::span<const uint8_t> id) {
    using C = codec::Coder;
    static const Method methods[] = {
        {{0x00}, "Copy", C::Copy},
        {{0x03}, "Delta", C::Delta},
        {{0x04}, "x86", C::BcjX86},
        {{0x05}, "PPC", C::BcjPowerPc},
        {{0x06}, "IA64", C::BcjIa64},
        {{0x07}, "ARM", C::BcjArm},
        {{0x08}, "ARMT", C::BcjArmThumb},
        {{0x09}, "SPARC", C::BcjSparc},
        {{0x0A}, "ARM64", C::BcjArm64},
        {{0x0B}, "RISCV", std::nullopt},
        {{0x21}, "LZMA2", C::Lzma2},
        {{0x02, 0x03, 0x02}, "Swap2", std::nullopt},
        {{0x02, 0x03, 0x04}, "Swap4", std::nullopt},
        {{0x03, 0x01, 0x01}, "LZMA", C::Lzma},
        {{0x03, 0x03, 0x01, 0x03}, "BCJ", C::BcjX86},
        {{0x03, 0x03, 0x01, 0x1B}, "BCJ2", C::Bcj2},
        {{0x03, 0x03, 0x02, 0x05}, "PPC", C::BcjPowerPc},
        {{0x03, 0x03, 0x04, 0x01}, "IA64", C::BcjIa64},
        {{0x03, 0x03, 0x05, 0x01}, "ARM", C::BcjArm},
        {{0x03, 0x03, 0x07, 0x01}, "ARMT", C::BcjArmThumb},
        {{0x03, 0x03, 0x08, 0x05}, "SPARC", C::BcjSparc},
        {{0x03, 0x04, 0x01}, "PPMD", C::PpmdH},
        {{0x04, 0x01, 0x08}, "Deflate", C::Deflate},
        {{0x04, 0x01, 0x09}, "Deflate64", C::Deflate64},
        {{0x04, 0x02, 0x02}, "BZip2", C::Bzip2},
        {{0x04, 0x03, 0x01}, "Rar1", std::nullopt},
        {{0x04, 0x03, 0x02}, "Rar2", std::nullopt},
        {{0x04, 0x03, 0x03}, "Rar3", std::nullopt},
        {{0x04, 0x03, 0x05}, "Rar5", std::nullopt},
        {{0x04, 0xF7, 0x11, 0x01}, "ZSTD", C::Zstd},
        {{0x04, 0xF7, 0x11, 0x02}, "BROTLI", std::nullopt},
        {{0x04, 0xF7, 0x11, 0x04}, "LZ4", std::nullopt},
        {{0x04, 0xF7, 0x11, 0x05}, "LZ5", std::nullopt},
        {{0x04, 0xF7, 0x11, 0x06}, "LIZARD", std::nullopt},
        {{0x06, 0xF1, 0x07, 0x01}, "7zAES", C::Aes7z},
    };
    for (const Method& m : methods)
        if (std::equal(id.begin(), id.end(), m.id.begin(), m.id.end())) return &m;
    return nullptr;
}

}  // namespace

// An unknown id and a known one without a decoder give the same empty result; method_name() tells
// them apart.
std::optional<codec::Coder> coder_of(std::span<const uint8_t> id) {
    const Method* m = find_method(id);
    return m ? m->coder : std::nullopt;
}

// Unknown ids are written as hex bytes for error messages, so 04 F7 gives "04 F7".
std::string method_name(std::span<const uint8_t> id) {
    if (const Method* m = find_method(id)) return m->name;
    std::string s;
    for (uint8_t b : id) {
        // Room for a space, two digits and the terminating zero.
        char h[4];
        std::snprintf(h, sizeof h, s.empty() ? "%02X" : " %02X", b);
        s += h;
    }
    return s.empty() ? "(empty)" : s;
}

}  // namespace ombix::sevenz
