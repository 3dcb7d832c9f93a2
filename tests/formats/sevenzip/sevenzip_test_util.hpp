// Helpers of the 7z reader tests: a tree to pack, archives made with 7zz,
// and listing, testing and extracting through the engine.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/extract/options.hpp"
#include "engine/base/progress.hpp"
#include "support/test_util.hpp"

namespace ombix::sztest {

namespace fs = std::filesystem;

// Opens, lists, tests and extracts 7z archives by path through the engine, and supplies what those
// calls work on and are compared with. list, test_archive and extract each go through open and use
// a reader, cancel flag and progress of their own, so nothing carries over from one call to the
// next. put_number and put_le append fields to a byte vector, archive_of frames finished data and
// header bytes with sizes and checksums, and peer_listing gives 7zz's account of an archive to
// hold against list.
struct Listed {
    std::string path;
    uint64_t size = 0;
    EntryKind kind = EntryKind::File;
    std::optional<uint32_t> mode;
    EntryTime time;
    uint64_t offset = 0;
    uint8_t flags = 0;
};

class CollectSink final : public EntrySink {
public:
    void add_entry(const NewEntry& e) override {
        // The path is copied into a string of its own, so the row stays usable after the call
        // ends, whatever the entry's path points into.
        entries.push_back({std::string(e.path), e.size, e.kind, e.mode, e.time, e.offset, e.flags});
    }
    std::vector<Listed> entries;
};

inline Result<ArchiveReaderPtr> open(const fs::path& p, std::optional<std::string> password = std::nullopt) {
    OpenOptions o;
    o.password = std::move(password);
    return archive::open(p, o);
}

inline Result<std::vector<Listed>> list(const fs::path& p, std::optional<std::string> password = std::nullopt) {
    OMBIX_ASSIGN(ArchiveReaderPtr r, open(p, password));
    CancelFlag cancel;
    Progress progress(cancel);
    CollectSink sink;
    OMBIX_TRY(r->list(sink, progress));
    return sink.entries;
}

inline Status test_archive(const fs::path& p, std::optional<std::string> password = std::nullopt, uint32_t writers = 0,
                   std::optional<std::vector<uint32_t>> selection = std::nullopt) {
    OMBIX_ASSIGN(ArchiveReaderPtr r, open(p, std::move(password)));
    CancelFlag cancel;
    Progress progress(cancel);
    ExtractOptions o;
    o.writers = writers;
    o.selection = std::move(selection);
    return r->test(o, progress);
}

inline Result<ExtractOutcome> extract(const fs::path& p, const fs::path& dest,
                                      std::optional<std::string> password = std::nullopt,
                                      std::optional<std::vector<uint32_t>> selection = std::nullopt,
                                      uint32_t writers = 0) {
    OMBIX_ASSIGN(ArchiveReaderPtr r, open(p, std::move(password)));
    CancelFlag cancel;
    Progress progress(cancel);
    ExtractOptions o;
    o.selection = std::move(selection);
    o.writers = writers;
    o.restore_permissions = true;
    return r->extract(dest, o, progress);
}

using Bytes = std::vector<uint8_t>;

inline void put_number(Bytes& b, uint64_t v) {
    // The 7z variable-length number: a first byte whose leading ones count
    // the bytes that follow.
    int extra = 0;
    while (extra < 8 && v >= (uint64_t{1} << (7 * (extra + 1)))) ++extra;
    // From 2^56 on, the first byte is all ones and has no bits left for the value, so all eight
    // bytes follow, lowest first.
    if (extra == 8) {
        b.push_back(0xFF);
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return;
    }
    // Shifting 0xFF00 leaves `extra` ones at the top of the low byte, and the cast drops the rest.
    // For 300 (0x12C) extra is 1: the mark is 0x80, the high bits 300 >> 8 = 1 make it 0x81, and
    // the low byte 0x2C follows.
    uint8_t first = static_cast<uint8_t>(0xFF00 >> extra);
    b.push_back(static_cast<uint8_t>(first | (v >> (8 * extra))));
    for (int i = 0; i < extra; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put_le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A whole archive: signature header, packed data, then the header.
inline Bytes archive_of(const Bytes& data, const Bytes& header) {
    // Built before the signature because its checksum is stored ahead of the bytes it covers. It
    // holds 8 + 8 + 4 = 20 bytes: the header's offset counted from the end of the signature
    // header, which is just the data size, then the header's size and checksum.
    Bytes start;
    put_le(start, data.size(), 8);
    put_le(start, header.size(), 8);
    put_le(start, crc32_z(0, header.data(), header.size()), 4);
    Bytes b = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    put_le(b, crc32_z(0, start.data(), start.size()), 4);
    b.insert(b.end(), start.begin(), start.end());
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), header.begin(), header.end());
    return b;
}

// Makes a small tree: text, random bytes, an executable, an empty file, an
// empty folder, a nested file and a symbolic link.
inline void make_tree(const fs::path& root) {
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / "emptydir");
    test::write_file(root / "text.txt", test::text_bytes(300000, 3));
    test::write_file(root / "random.bin", test::random_bytes(70000, 4));
    test::write_file(root / "sub" / "deeper" / "small.txt", std::string("small\n"));
    test::write_file(root / "empty", std::string());
    fs::copy_file("/bin/true", root / "tool");
    ::chmod((root / "tool").c_str(), 0755);
    ::chmod((root / "random.bin").c_str(), 0600);
    fs::create_symlink("text.txt", root / "link");
}

// 7zz's own view: path -> (size, folder) from "7zz l -slt".
inline std::map<std::string, std::pair<uint64_t, bool>> peer_listing(const fs::path& archive,
                                                                      const std::string& extra = "") {
    auto r = test::run("7zz l -slt " + extra + " " + test::sh_quote(archive.string()));
    std::map<std::string, std::pair<uint64_t, bool>> out;
    std::string path;
    uint64_t size = 0;
    bool in_entries = false;
    size_t at = 0;
    while (at < r.output.size()) {
        size_t nl = r.output.find('\n', at);
        if (nl == std::string::npos) nl = r.output.size();
        std::string line = r.output.substr(at, nl - at);
        at = nl + 1;
        // What 7zz prints before the dashes describes the archive itself and has a Path line too,
        // which must not become an entry.
        if (line == "----------") in_entries = true;
        if (!in_entries) continue;
        // Path and Size are held until the Attributes line, which stores the entry, so they must
        // come before it. That prefix is 13 characters long, so line[13] is the first attribute
        // letter.
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        else if (line.rfind("Size = ", 0) == 0) size = std::stoull(line.substr(7));
        else if (line.rfind("Attributes = ", 0) == 0) out[path] = {size, line.size() > 13 && line[13] == 'D'};
    }
    return out;
}

}  // namespace ombix::sztest
