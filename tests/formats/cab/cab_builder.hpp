// Cabinets built byte by byte for tests: folders of given data blocks,
// file records as given (offsets, sizes and folders may lie), reserved
// areas and set names. gcab makes the ordinary ones; this makes the
// damaged, odd and LZX ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/formats/cab/cab.hpp"

namespace ombix::cabtest {

struct Block {
    std::vector<uint8_t> data;  // stored bytes
    uint16_t uncompressed = 0;
    std::optional<uint32_t> csum;  // default: the right checksum
};

struct FolderSpec {
    uint16_t type = 0;
    std::vector<Block> blocks;
};

struct FileSpec {
    std::string name;
    uint32_t size = 0;
    uint32_t offset = 0;
    uint16_t folder = 0;
    uint16_t date = 0x5A8E;  // 2025-04-14
    uint16_t time = 0x6000;  // 12:00:00
    uint16_t attribs = 0x20;
};

struct CabSpec {
    std::vector<FolderSpec> folders;
    std::vector<FileSpec> files;
    uint16_t flags = 0;
    uint16_t header_reserve = 0;
    uint8_t folder_reserve = 0, data_reserve = 0;
    std::vector<std::string> set_names;  // previous and/or next cabinet and disk names
};

inline void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}
inline void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> build(const CabSpec& s) {
    std::vector<uint8_t> b = {'M', 'S', 'C', 'F'};
    put32(b, 0);
    put32(b, 0);  // cbCabinet, set below
    put32(b, 0);
    put32(b, 0);  // coffFiles, set below
    put32(b, 0);
    b.push_back(3);
    b.push_back(1);
    put16(b, static_cast<uint16_t>(s.folders.size()));
    put16(b, static_cast<uint16_t>(s.files.size()));
    put16(b, s.flags);
    put16(b, 0x1234);
    put16(b, 0);
    if (s.flags & 0x04) {
        put16(b, s.header_reserve);
        b.push_back(s.folder_reserve);
        b.push_back(s.data_reserve);
        b.insert(b.end(), s.header_reserve, 0xAA);
    }
    for (const std::string& n : s.set_names) {
        b.insert(b.end(), n.begin(), n.end());
        b.push_back(0);
    }
    std::vector<size_t> folder_at;
    for (const FolderSpec& f : s.folders) {
        folder_at.push_back(b.size());
        put32(b, 0);
        put16(b, static_cast<uint16_t>(f.blocks.size()));
        put16(b, f.type);
        b.insert(b.end(), s.folder_reserve, 0xBB);
    }
    set32(b, 16, static_cast<uint32_t>(b.size()));
    for (const FileSpec& f : s.files) {
        put32(b, f.size);
        put32(b, f.offset);
        put16(b, f.folder);
        put16(b, f.date);
        put16(b, f.time);
        put16(b, f.attribs);
        b.insert(b.end(), f.name.begin(), f.name.end());
        b.push_back(0);
    }
    for (size_t i = 0; i < s.folders.size(); ++i) {
        set32(b, folder_at[i], static_cast<uint32_t>(b.size()));
        for (const Block& k : s.folders[i].blocks) {
            const uint32_t sizes = static_cast<uint32_t>(k.data.size()) | uint32_t{k.uncompressed} << 16;
            put32(b, k.csum.value_or(cab::checksum(k.data, sizes)));
            put32(b, sizes);
            b.insert(b.end(), s.data_reserve, 0xCC);
            b.insert(b.end(), k.data.begin(), k.data.end());
        }
    }
    set32(b, 8, static_cast<uint32_t>(b.size()));
    return b;
}

// The bytes as stored blocks of up to 32 KiB.
inline FolderSpec stored_folder(const std::vector<uint8_t>& data) {
    FolderSpec f;
    for (size_t at = 0; at < data.size(); at += 32768) {
        size_t n = std::min<size_t>(32768, data.size() - at);
        std::vector<uint8_t> part(data.begin() + at, data.begin() + at + n);
        f.blocks.push_back({part, static_cast<uint16_t>(n), std::nullopt});
    }
    return f;
}

// The bytes as MSZIP blocks: "CK" and raw Deflate of each 32 KiB with
// the 32 KiB before as dictionary, as cabinet makers write them.
inline FolderSpec mszip_folder(const std::vector<uint8_t>& data) {
    FolderSpec f;
    f.type = cab::kMethodMszip;
    for (size_t at = 0; at < data.size(); at += 32768) {
        size_t n = std::min<size_t>(32768, data.size() - at);
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (at > 0) {
            size_t keep = std::min<size_t>(at, 32768);
            deflateSetDictionary(&z, data.data() + at - keep, static_cast<uInt>(keep));
        }
        std::vector<uint8_t> out(2 + deflateBound(&z, static_cast<uLong>(n)));
        out[0] = 'C';
        out[1] = 'K';
        z.next_in = const_cast<uint8_t*>(data.data() + at);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = out.data() + 2;
        z.avail_out = static_cast<uInt>(out.size() - 2);
        deflate(&z, Z_FINISH);
        out.resize(2 + z.total_out);
        deflateEnd(&z);
        f.blocks.push_back({out, static_cast<uint16_t>(n), std::nullopt});
    }
    return f;
}

}  // namespace ombix::cabtest
