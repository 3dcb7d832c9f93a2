// Shared by the ZIP reader tests: archives built byte by byte for the cases
// no tool writes, listings taken with the reader and with the peer tools.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/formats/zip/zip.hpp"
#include "engine/extract/options.hpp"
#include "engine/base/progress.hpp"
#include "support/test_util.hpp"

namespace ombix::ziptest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Local times in the tests and in the peer tools are UTC.
inline const bool kUtc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

inline void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline void put64(Bytes& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(v >> 32));
}
inline void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void append(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }

inline Bytes extra_field(uint16_t id, const Bytes& data) {
    Bytes b;
    put16(b, id);
    put16(b, static_cast<uint32_t>(data.size()));
    append(b, data);
    return b;
}

inline uint32_t crc_of(const Bytes& d) { return static_cast<uint32_t>(::crc32(0, d.data(), static_cast<uInt>(d.size()))); }

inline Bytes raw_deflate(const Bytes& d) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, d.size()) + 16);
    z.next_in = const_cast<uint8_t*>(d.data());
    z.avail_in = static_cast<uInt>(d.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One entry of a hand-built archive.
struct ZEntry {
    std::string name;
    Bytes data;                       // decoded content
    std::optional<Bytes> packed;      // stored bytes when not `data` itself
    uint16_t method = 0;
    uint8_t host = 3;
    uint32_t external = 0100644u << 16;
    uint16_t flags = 0;
    uint16_t time = 0x6000;  // 12:00:00
    uint16_t date = 0x5921;  // 2024-09-01
    Bytes central_extra, local_extra;
    std::optional<uint32_t> crc, usize;
    uint16_t disk = 0;
};

struct ZArchive {
    Bytes prefix;          // in front of the archive; offsets ignore it
    std::vector<ZEntry> entries;
    std::string comment;
    std::optional<uint16_t> declared;  // total entries in the end record
    Bytes dir_tail;                    // inside the directory, after the headers
    uint16_t this_disk = 0;
    Bytes after;  // bytes after the end record (beyond its comment)
};

// The fields local and central headers share, from "version needed" to the
// extra field's length.
inline void put_common(Bytes& b, const ZEntry& e, uint32_t crc, size_t packed, uint32_t usize, size_t extra) {
    put16(b, 20);
    put16(b, e.flags);
    put16(b, e.method);
    put16(b, e.time);
    put16(b, e.date);
    put32(b, crc);
    put32(b, static_cast<uint32_t>(packed));
    put32(b, usize);
    put16(b, static_cast<uint32_t>(e.name.size()));
    put16(b, static_cast<uint32_t>(extra));
}

inline Bytes build(const ZArchive& a) {
    Bytes out = a.prefix;
    Bytes body, dir;
    for (const ZEntry& e : a.entries) {
        const Bytes& packed = e.packed ? *e.packed : e.data;
        uint32_t crc = e.crc.value_or(crc_of(e.data));
        uint32_t usize = e.usize.value_or(static_cast<uint32_t>(e.data.size()));
        uint32_t offset = static_cast<uint32_t>(body.size());
        put32(body, 0x04034B50);
        put_common(body, e, crc, packed.size(), usize, e.local_extra.size());
        append(body, e.name);
        append(body, e.local_extra);
        append(body, packed);

        put32(dir, 0x02014B50);
        dir.push_back(30);
        dir.push_back(e.host);
        put_common(dir, e, crc, packed.size(), usize, e.central_extra.size());
        put16(dir, 0);
        put16(dir, e.disk);
        put16(dir, 0);
        put32(dir, e.external);
        put32(dir, offset);
        append(dir, e.name);
        append(dir, e.central_extra);
    }
    append(dir, a.dir_tail);
    uint32_t dir_offset = static_cast<uint32_t>(body.size());
    append(out, body);
    append(out, dir);
    put32(out, 0x06054B50);
    put16(out, a.this_disk);
    put16(out, a.this_disk);
    uint16_t n = a.declared.value_or(static_cast<uint16_t>(a.entries.size()));
    put16(out, n);
    put16(out, n);
    put32(out, static_cast<uint32_t>(dir.size()));
    put32(out, dir_offset);
    put16(out, static_cast<uint32_t>(a.comment.size()));
    append(out, a.comment);
    append(out, a.after);
    return out;
}

// The overlap bomb: `copies` central records, named "AA", "AB", ..., that
// all name the local entry of `one`, a one-entry archive whose name has two
// characters and no comment.
inline Bytes overlap_bomb(const Bytes& one, int copies) {
    const size_t end = one.size() - 22;
    const uint32_t dir_size = le32(&one[end + 12]), dir_at = le32(&one[end + 16]);
    Bytes bomb(one.begin(), one.begin() + dir_at);
    for (int i = 0; i < copies; ++i) {
        Bytes rec(one.begin() + dir_at, one.begin() + dir_at + dir_size);
        rec[46] = static_cast<uint8_t>('A' + i / 26);
        rec[47] = static_cast<uint8_t>('A' + i % 26);
        append(bomb, rec);
    }
    put32(bomb, 0x06054B50);
    put32(bomb, 0);
    put16(bomb, static_cast<uint32_t>(copies));
    put16(bomb, static_cast<uint32_t>(copies));
    put32(bomb, dir_size * static_cast<uint32_t>(copies));
    put32(bomb, dir_at);
    put16(bomb, 0);
    return bomb;
}

// A tree with folders, an empty folder, an empty file, a symbolic link, a
// name outside ASCII, many small files and, scaled by `big`, a compressible
// file and an incompressible one.
inline void make_tree(const fs::path& root, size_t big) {
    fs::create_directories(root / "dir/sub");
    fs::create_directories(root / "empty");
    test::write_file(root / "a.txt", std::string("hello\n"));
    test::write_file(root / "zero", std::string());
    test::write_file(root / "dir/big.txt", test::text_bytes(big, 3));
    test::write_file(root / "dir/sub/noise.bin", test::random_bytes(big + big / 20, 4));
    test::write_file(root / "dir/caf\xC3\xA9.txt", std::string("e\n"));
    for (int i = 0; i < 40; ++i)
        test::write_file(root / "dir/sub" / ("small" + std::to_string(i)), test::text_bytes(100 + 37 * i, i));
    fs::create_symlink("../a.txt", root / "dir/link");
    fs::permissions(root / "a.txt", fs::perms(0600));
    fs::permissions(root / "dir/sub/noise.bin", fs::perms(0755));
}

inline ZEntry file(std::string name, std::string content) {
    ZEntry e;
    e.name = std::move(name);
    e.data.assign(content.begin(), content.end());
    return e;
}

inline ZEntry deflated(std::string name, const Bytes& content) {
    ZEntry e;
    e.name = std::move(name);
    e.data = content;
    e.packed = raw_deflate(content);
    e.method = 8;
    return e;
}

// Everything the reader lists, in listing order.
inline Result<EntryTable> list(const fs::path& p, CodePage page = CodePage::Cp437) {
    OMBIX_ASSIGN(auto reader, zip::open(p, page));
    EntryTable t;
    CancelFlag c;
    Progress pr(c);
    OMBIX_TRY(reader->list(t, pr));
    return t;
}

inline Result<ExtractOutcome> extract(const fs::path& archive, const fs::path& dest, ExtractOptions opts = {},
                                      std::optional<std::string> password = std::nullopt) {
    OMBIX_ASSIGN(auto reader, zip::open(archive, CodePage::Cp437));
    reader->set_password(std::move(password));
    CancelFlag c;
    Progress pr(c);
    return reader->extract(dest, opts, pr);
}

inline Status test_archive(const fs::path& archive, ExtractOptions opts = {},
                           std::optional<std::string> password = std::nullopt) {
    OMBIX_ASSIGN(auto reader, zip::open(archive, CodePage::Cp437));
    reader->set_password(std::move(password));
    CancelFlag c;
    Progress pr(c);
    return reader->test(opts, pr);
}

// One entry as `7zz l -slt` shows it.
struct PeerEntry {
    uint64_t size = 0;
    bool folder = false;
    std::string modified;  // "YYYY-MM-DD hh:mm:ss", fraction cut
};

// Path (without a trailing '/') -> entry, from `7zz l -slt`.
inline std::map<std::string, PeerEntry> list_7zz(const fs::path& archive, const std::string& extra_args = "") {
    auto r = test::run("7zz l -slt " + extra_args + " " + test::sh_quote(archive.string()));
    std::map<std::string, PeerEntry> out;
    std::istringstream in(r.output);
    std::string line, path;
    bool body = false;
    PeerEntry cur;
    auto flush = [&] {
        if (!path.empty()) out[path] = cur;
        path.clear();
        cur = {};
    };
    while (std::getline(in, line)) {
        if (line == "----------") {
            body = true;
            continue;
        }
        if (!body) continue;
        if (line.starts_with("Path = ")) {
            flush();
            path = line.substr(7);
        } else if (line.starts_with("Size = ")) {
            cur.size = std::stoull(line.substr(7));
        } else if (line.starts_with("Folder = ")) {
            cur.folder = line.substr(9) == "+";
        } else if (line.starts_with("Modified = ")) {
            cur.modified = line.substr(11, 19);
        }
    }
    flush();
    return out;
}

inline std::string civil_text(int64_t secs) {
    time_t t = static_cast<time_t>(secs);
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace ombix::ziptest
