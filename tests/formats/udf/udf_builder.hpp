// A small UDF writer for the tests: a volume of 2048-byte blocks with the
// recognition sequence, anchors, a main volume descriptor sequence, one
// plain partition and hand-placed file entries, folders and allocation
// descriptors, so that every rule and every kind of damage can be made
// exactly. Tags carry their checksum, CRC and location, so peers read the
// sound volumes too.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ombix::test {

class UdfBuilder {
public:
    static constexpr uint32_t kBlock = 2048;
    static constexpr uint32_t kVds = 32;  // main volume descriptor sequence

    using Bytes = std::vector<uint8_t>;

    // `sectors` of image; the partition runs from `part_start` to the
    // sector before the last (kept for the second anchor).
    explicit UdfBuilder(uint32_t sectors = 512, uint32_t part_start = 272)
        : img_(size_t{sectors} * kBlock, 0), part_start_(part_start) {}

    uint32_t sectors() const { return static_cast<uint32_t>(img_.size() / kBlock); }
    uint32_t part_start() const { return part_start_; }
    uint32_t part_length() const { return sectors() - 1 - part_start_; }
    Bytes& bytes() { return img_; }

    // The next free partition blocks (block 0 holds the file set).
    uint32_t alloc(uint32_t blocks = 1) {
        const uint32_t b = next_;
        next_ += blocks;
        return b;
    }
    uint8_t* at(uint32_t block) { return img_.data() + (size_t{part_start_} + block) * kBlock; }

    // Fills a 16-byte tag: identifier, version 2, CRC over `length` bytes,
    // location, checksum.
    static void tag(uint8_t* d, uint16_t id, uint32_t location, size_t length) {
        put16(d, id);
        put16(d + 2, 2);
        const size_t crc_len = length > 16 ? length - 16 : 0;
        put16(d + 8, crc(d + 16, crc_len));
        put16(d + 10, static_cast<uint16_t>(crc_len));
        put32(d + 12, location);
        uint8_t sum = 0;
        for (int i = 0; i < 16; ++i)
            if (i != 4) sum = static_cast<uint8_t>(sum + d[i]);
        d[4] = sum;
    }

    // Unix permission bits as UDF ones (each class in its own 5-bit group).
    static uint32_t perms(uint32_t mode) {
        return (mode >> 6 & 7) << 10 | (mode >> 3 & 7) << 5 | (mode & 7);
    }
    // 12-byte timestamp; zone in minutes east of UTC, -2047 for none.
    static Bytes stamp(int16_t zone, uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                       uint8_t second, uint8_t cs = 0, uint8_t hus = 0, uint8_t us = 0) {
        Bytes t(12, 0);
        put16(t.data(), static_cast<uint16_t>(1u << 12 | (static_cast<uint16_t>(zone) & 0x0FFF)));
        put16(t.data() + 2, year);
        t[4] = month, t[5] = day, t[6] = hour, t[7] = minute, t[8] = second, t[9] = cs, t[10] = hus, t[11] = us;
        return t;
    }

    // Allocation descriptors; type 0 recorded, 1 allocated only, 2 neither,
    // 3 the next block of descriptors.
    static Bytes short_ad(uint32_t len, uint32_t block, uint32_t type = 0) {
        Bytes b(8, 0);
        put32(b.data(), len | type << 30);
        put32(b.data() + 4, block);
        return b;
    }
    static Bytes long_ad(uint32_t len, uint32_t block, uint16_t ref, uint32_t type = 0) {
        Bytes b(16, 0);
        put32(b.data(), len | type << 30);
        put32(b.data() + 4, block);
        put16(b.data() + 8, ref);
        return b;
    }
    static Bytes cat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Identifiers: compression 8 (one byte a character) or 16 (UTF-16BE).
    static Bytes d8(std::string_view latin1) {
        Bytes b = {8};
        b.insert(b.end(), latin1.begin(), latin1.end());
        return b;
    }
    static Bytes d16(std::u16string_view units) {
        Bytes b = {16};
        for (char16_t c : units) b.push_back(static_cast<uint8_t>(c >> 8)), b.push_back(static_cast<uint8_t>(c));
        return b;
    }

    // One file identifier descriptor (characteristics: 2 folder, 4 deleted,
    // 8 parent), padded to a multiple of 4.
    static Bytes fid(const Bytes& ident, uint32_t fe_block, uint8_t chars = 0, uint16_t ref = 0,
                     uint32_t location = 0) {
        Bytes d(38 + ident.size(), 0);
        put16(d.data() + 16, 1);  // file version
        d[18] = chars;
        d[19] = static_cast<uint8_t>(ident.size());
        put32(d.data() + 20, kBlock);
        put32(d.data() + 24, fe_block);
        put16(d.data() + 28, ref);
        if (!ident.empty()) std::memcpy(d.data() + 38, ident.data(), ident.size());
        d.resize((d.size() + 3) / 4 * 4, 0);
        tag(d.data(), 257, location, d.size());
        return d;
    }
    static Bytes parent_fid(uint32_t fe_block) { return fid({}, fe_block, 0x0A); }

    struct Entry {
        uint8_t type = 5;       // 4 folder, 5 file, 12 link
        uint32_t mode = 0644;   // Unix permission bits
        uint64_t length = 0;    // information length
        uint8_t form = 0;       // 0 short, 1 long, 2 extended, 3 embedded
        Bytes ads;              // descriptors, or the embedded data
        bool extended = false;  // extended file entry
        Bytes time = stamp(0, 2021, 3, 4, 5, 6, 7);
        uint32_t ea_length = 0;
    };

    // Writes a (extended) file entry into partition block `block`.
    void file_entry(uint32_t block, const Entry& e) {
        uint8_t* d = at(block);
        std::memset(d, 0, kBlock);
        const size_t base = e.extended ? 216 : 176;
        put16(d + 20, 4);   // strategy
        put16(d + 24, 1);   // entries
        d[27] = e.type;
        put16(d + 34, e.form);
        put32(d + 44, perms(e.mode) | 0x6318);  // plus the change-attribute and delete bits
        put16(d + 48, 1);
        put64(d + 56, e.length);
        if (e.extended) put64(d + 64, e.length);
        std::memcpy(d + (e.extended ? 92 : 84), e.time.data(), 12);
        put32(d + (e.extended ? 208 : 168), e.ea_length);
        put32(d + (e.extended ? 212 : 172), static_cast<uint32_t>(e.ads.size()));
        const size_t n = std::min<size_t>(e.ads.size(), kBlock - std::min<size_t>(kBlock, base + e.ea_length));
        if (n) std::memcpy(d + base + e.ea_length, e.ads.data(), n);
        tag(d, e.extended ? 266 : 261, block, std::min<size_t>(kBlock, base + e.ea_length + e.ads.size()));
    }

    // File data in fresh blocks; returns the first.
    uint32_t data(const Bytes& bytes) {
        const uint32_t b = alloc(static_cast<uint32_t>((bytes.size() + kBlock - 1) / kBlock));
        if (!bytes.empty()) std::memcpy(at(b), bytes.data(), bytes.size());
        return b;
    }
    // A file recorded in one extent; returns its file entry's block.
    uint32_t file(const std::string& content, uint32_t mode = 0644) {
        const uint32_t fe = alloc();
        const uint32_t d = data(Bytes(content.begin(), content.end()));
        file_entry(fe, {5, mode, content.size(), 0, content.empty() ? Bytes{} : short_ad(static_cast<uint32_t>(content.size()), d)});
        return fe;
    }
    // A folder whose data is the given identifiers (the parent's first);
    // `fe` 0 allocates its file entry.
    uint32_t folder(const std::vector<Bytes>& fids, uint32_t fe = 0, uint32_t mode = 0755) {
        if (fe == 0) fe = alloc();
        Bytes all;
        for (const auto& f : fids) all.insert(all.end(), f.begin(), f.end());
        const uint32_t d = data(all);
        file_entry(fe, {4, mode, all.size(), 0, short_ad(static_cast<uint32_t>(all.size()), d)});
        return fe;
    }
    // A symbolic link's path components: "" root, ".." parent, "." self,
    // any other text a name.
    static Bytes link_path(std::initializer_list<std::string_view> parts) {
        Bytes b;
        for (std::string_view p : parts) {
            const uint8_t type = p.empty() ? 2 : p == ".." ? 3 : p == "." ? 4 : 5;
            const Bytes id = type == 5 ? d8(p) : Bytes{};
            b.insert(b.end(), {type, static_cast<uint8_t>(id.size()), 0, 0});
            b.insert(b.end(), id.begin(), id.end());
        }
        return b;
    }
    uint32_t link(const Bytes& target) {
        const uint32_t fe = alloc();
        const uint32_t d = data(target);
        file_entry(fe, {12, 0777, target.size(), 0, short_ad(static_cast<uint32_t>(target.size()), d)});
        return fe;
    }

    struct Options {
        bool anchor_256 = true;
        bool anchor_last = true;
        uint32_t block_size = kBlock;
        Bytes maps;                // the partition maps; empty: one plain map
        uint32_t map_count = 1;
        uint32_t fsd_block = 0;
        uint16_t fsd_ref = 0;
        uint32_t fsd_at = 0;      // partition block the file set is written in
        uint32_t pd_start = 0;    // the partition as its descriptor states it
        uint32_t pd_length = 0;   //   (0: as built)
        uint32_t vds_length = 16 * kBlock;
    };

    // The recognition sequence, anchors, descriptor sequence and file set
    // with `root` as the root folder's file entry.
    Bytes finish(uint32_t root, const Options& o) {
        const char* vrs[] = {"BEA01", "NSR02", "TEA01"};
        for (size_t i = 0; i < 3; ++i) {
            uint8_t* v = img_.data() + (16 + i) * kBlock;
            v[0] = 0;
            std::memcpy(v + 1, vrs[i], 5);
            v[6] = 1;
        }
        for (uint32_t s : {256u, sectors() - 1}) {
            if ((s == 256 && !o.anchor_256) || (s != 256 && !o.anchor_last)) continue;
            uint8_t* a = img_.data() + size_t{s} * kBlock;
            std::memset(a, 0, kBlock);
            put32(a + 16, o.vds_length);
            put32(a + 20, kVds);
            tag(a, 2, s, 512);
        }
        uint8_t* pd = img_.data() + size_t{kVds} * kBlock;
        put32(pd + 16, 1);
        put16(pd + 20, 1);
        put16(pd + 22, 0);  // partition number
        std::memcpy(pd + 25, "+NSR02", 6);
        put32(pd + 184, 1);
        put32(pd + 188, o.pd_start ? o.pd_start : part_start_);
        put32(pd + 192, o.pd_length ? o.pd_length : part_length());
        tag(pd, 5, kVds, 512);

        uint8_t* lv = img_.data() + size_t{kVds + 1} * kBlock;
        put32(lv + 16, 2);
        lv[20] = 0;
        std::memcpy(lv + 21, "OSTA Compressed Unicode", 23);
        const Bytes label = d8("UDFTEST");
        std::memcpy(lv + 84, label.data(), label.size());
        lv[84 + 127] = static_cast<uint8_t>(label.size());
        put32(lv + 212, o.block_size);
        std::memcpy(lv + 217, "*OSTA UDF Compliant", 19);
        put16(lv + 240, 0x0201);
        put32(lv + 248, kBlock);
        put32(lv + 252, o.fsd_block);
        put16(lv + 256, o.fsd_ref);
        Bytes maps = o.maps;
        if (maps.empty()) maps = {1, 6, 1, 0, 0, 0};
        put32(lv + 264, static_cast<uint32_t>(maps.size()));
        put32(lv + 268, o.map_count);
        std::memcpy(lv + 440, maps.data(), std::min<size_t>(maps.size(), kBlock - 440));
        tag(lv, 6, kVds + 1, std::min<size_t>(kBlock, 440 + maps.size()));

        uint8_t* td = img_.data() + size_t{kVds + 2} * kBlock;
        tag(td, 8, kVds + 2, 512);

        uint8_t* fsd = at(o.fsd_at ? o.fsd_at : o.fsd_block);
        std::memset(fsd, 0, kBlock);
        std::memcpy(fsd + 16, stamp(0, 2021, 3, 4, 5, 6, 7).data(), 12);
        put16(fsd + 28, 3);
        put16(fsd + 30, 3);
        put32(fsd + 32, 1);
        put32(fsd + 36, 1);
        std::memcpy(fsd + 49, "OSTA Compressed Unicode", 23);
        std::memcpy(fsd + 304, label.data(), label.size());
        fsd[304 + 31] = static_cast<uint8_t>(label.size());
        put32(fsd + 400, kBlock);
        put32(fsd + 404, root);
        put16(fsd + 408, 0);
        std::memcpy(fsd + 417, "*OSTA UDF Compliant", 19);
        put16(fsd + 440, 0x0201);
        tag(fsd, 256, o.fsd_block, 512);
        return img_;
    }
    Bytes finish(uint32_t root) { return finish(root, Options{}); }

    static void put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
    static void put32(uint8_t* p, uint32_t v) { put16(p, static_cast<uint16_t>(v)), put16(p + 2, static_cast<uint16_t>(v >> 16)); }
    static void put64(uint8_t* p, uint64_t v) { put32(p, static_cast<uint32_t>(v)), put32(p + 4, static_cast<uint32_t>(v >> 32)); }

private:
    static uint16_t crc(const uint8_t* p, size_t n) {
        uint16_t c = 0;
        for (size_t i = 0; i < n; ++i) {
            c = static_cast<uint16_t>(c ^ p[i] << 8);
            for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>(c & 0x8000 ? c << 1 ^ 0x1021 : c << 1);
        }
        return c;
    }

    Bytes img_;
    uint32_t part_start_;
    uint32_t next_ = 1;
};

}  // namespace ombix::test
