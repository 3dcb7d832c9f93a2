// A tiny ISO 9660 writer for the tests: folders of hand-made records (with
// Rock Ridge entries where a test wants them) placed at chosen sectors, so
// that loops, deep trees, continuation chains and other damage can be made
// exactly.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ombix::test {

// Builds a disc image in memory from parts that a test picks one by one. The static functions
// return the bytes of records and system use entries without touching an image; folder and put
// copy such bytes into img_, which grows when needed, and finish adds the descriptors. The root
// folder has to be placed at kRoot, and the length folder returns for it is what finish expects.
// Little is checked on the way, so a test can place contradictory or damaged structures.
class IsoBuilder {
public:
    // Leaves room for the descriptors in sectors 16 and 17; the root record written by finish
    // points here.
    static constexpr uint32_t kRoot = 20;

    // finish writes sectors 16 and 17 without growing the image, so it needs at least 18 sectors
    // by then.
    explicit IsoBuilder(uint32_t sectors = 64) : img_(size_t{sectors} * 2048, 0) {}

    // One folder record. `su` is the system use area.
    static std::vector<uint8_t> record(uint32_t loc, uint32_t len, uint8_t flags, std::string_view name,
                                       const std::vector<uint8_t>& su = {}, const uint8_t* date = nullptr) {
        // The fixed part and an even name make an odd sum, so a pad byte keeps the system use area
        // at an even offset: a 12-letter name gives 33 + 12 + 1 = 46.
        const size_t pad = name.size() % 2 == 0 ? 1 : 0;
        std::vector<uint8_t> r(33 + name.size() + pad + su.size(), 0);
        if (r.size() % 2) r.push_back(0);
        // The length is a single byte, so name and system use area together must keep the record
        // within 255 bytes.
        r[0] = static_cast<uint8_t>(r.size());
        both32(r.data() + 2, loc);
        both32(r.data() + 10, len);
        static const uint8_t kDate[7] = {124, 1, 2, 3, 4, 5, 0};  // 2024-01-02 03:04:05 UTC
        std::memcpy(r.data() + 18, date ? date : kDate, 7);
        r[25] = flags;
        r[32] = static_cast<uint8_t>(name.size());
        std::memcpy(r.data() + 33, name.data(), name.size());
        if (!su.empty()) std::memcpy(r.data() + 33 + name.size() + pad, su.data(), su.size());
        return r;
    }
    static std::vector<uint8_t> self(uint32_t loc, uint32_t len, const std::vector<uint8_t>& su = {}) {
        // The name is one zero byte. The explicit length matters: built from the literal alone,
        // the view would be empty.
        return record(loc, len, 2, std::string_view("\0", 1), su);
    }
    static std::vector<uint8_t> parent(uint32_t loc, uint32_t len) {
        return record(loc, len, 2, std::string_view("\1", 1));
    }

    // SUSP and Rock Ridge entries.
    static std::vector<uint8_t> entry(std::string_view sig, std::vector<uint8_t> data) {
        // The length counts these four bytes as well, which leaves room for at most 251 bytes of
        // data.
        std::vector<uint8_t> e = {static_cast<uint8_t>(sig[0]), static_cast<uint8_t>(sig[1]),
                                  static_cast<uint8_t>(4 + data.size()), 1};
        e.insert(e.end(), data.begin(), data.end());
        return e;
    }
    static std::vector<uint8_t> sp() { return entry("SP", {0xBE, 0xEF, 0}); }
    static std::vector<uint8_t> nm(std::string_view name) {
        // Flags 0 mark a complete name; a test that wants a continued one calls entry with flag 1.
        std::vector<uint8_t> d = {0};
        d.insert(d.end(), name.begin(), name.end());
        return entry("NM", d);
    }
    static std::vector<uint8_t> px(uint32_t mode) {
        // The mode fills the first 8 bytes; link count, user and group stay zero.
        std::vector<uint8_t> d(32, 0);
        both32(d.data(), mode);
        return entry("PX", d);
    }
    static std::vector<uint8_t> cl(uint32_t loc) {
        std::vector<uint8_t> d(8, 0);
        both32(d.data(), loc);
        return entry("CL", d);
    }
    static std::vector<uint8_t> ce(uint32_t block, uint32_t offset, uint32_t len) {
        std::vector<uint8_t> d(24, 0);
        both32(d.data(), block), both32(d.data() + 8, offset), both32(d.data() + 16, len);
        return entry("CE", d);
    }
    static std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Writes records from sector `loc` on, never splitting one across a
    // sector boundary; returns the folder's data length.
    uint32_t folder(uint32_t loc, const std::vector<std::vector<uint8_t>>& records) {
        size_t pos = size_t{loc} * 2048;
        const size_t start = pos;
        for (const auto& r : records) {
            // A record may end exactly on the boundary. One that would cross it starts the next
            // sector, and the gap keeps its earlier bytes, zero in a fresh image.
            if ((pos % 2048) + r.size() > 2048) pos = (pos / 2048 + 1) * 2048;
            // Growing may move the storage, so the pointer for the copy is taken afterwards.
            grow(pos + r.size());
            if (!r.empty()) std::memcpy(img_.data() + pos, r.data(), r.size());
            pos += r.size();
        }
        // Rounds up to whole sectors: 102 bytes of records give 2048, no records give 0.
        const size_t len = ((pos - start) + 2047) / 2048 * 2048;
        grow(start + len);
        return static_cast<uint32_t>(len);
    }

    void put(uint32_t sector, uint32_t offset, const std::vector<uint8_t>& bytes) {
        const size_t at = size_t{sector} * 2048 + offset;
        grow(at + bytes.size());
        if (!bytes.empty()) std::memcpy(img_.data() + at, bytes.data(), bytes.size());
    }

    // The primary descriptor (sector 16) and the set terminator (17).
    std::vector<uint8_t> finish(uint32_t root_len) {
        uint8_t* d = img_.data() + 16 * 2048;
        d[0] = 1;
        std::memcpy(d + 1, "CD001", 5);
        d[6] = 1;
        const auto root = record(kRoot, root_len, 2, std::string_view("\0", 1));
        // A record with a one-byte name is 34 bytes long, just the room the descriptor has for it
        // at offset 156.
        std::memcpy(d + 156, root.data(), 34);
        uint8_t* t = img_.data() + 17 * 2048;
        t[0] = 255;
        std::memcpy(t + 1, "CD001", 5);
        // Returns a copy, so a test can change the builder and finish it again.
        return img_;
    }

    std::vector<uint8_t>& bytes() { return img_; }

private:
    static void both32(uint8_t* p, uint32_t v) {
        // Stores the number little-endian and then big-endian: 20 becomes 14 00 00 00 00 00 00 14
        // in hex.
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i)), p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void grow(size_t n) {
        // Does not shrink the image, and adds whole sectors of zeros.
        if (img_.size() < n) img_.resize((n + 2047) / 2048 * 2048, 0);
    }

    std::vector<uint8_t> img_;
};

}  // namespace ombix::test
