// Our ZIP writer over an ArchiveSink: local headers (with a ZIP64 extra
// field from the start for large entries, patched in place once their data
// is written), entries whose compressed data is already known, folders and
// links stored, Unix modes, UTF-8 names, WinZip AES, raw copies of entries
// from another archive, and the central directory with the ZIP64 end
// records where sizes, offsets or counts need them. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/create/staged.hpp"
#include "engine/formats/zip/zip.hpp"

namespace ombix::zip {

struct DosTime {
    uint16_t date = 0x0021;  // 1980-01-01
    uint16_t time = 0;
};

// Local calendar time of a Unix time as DOS date and time; none outside
// 1980 to 2107 (times before 1970 count as 1970).
std::optional<DosTime> dos_date_time(int64_t seconds, int64_t nanoseconds);

// What the central directory keeps of one entry.
struct Record {
    std::string name;
    uint16_t made_by = (3 << 8) | 45;
    uint16_t needed = 20;
    uint16_t flags = 0;
    uint16_t method = kMethodDeflate;
    DosTime dos;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint16_t internal = 0;
    uint32_t external = 0;
    std::vector<uint8_t> extra;  // central extra fields other than ZIP64
    std::vector<uint8_t> comment;
};

// How one new entry is stored.
struct EntrySettings {
    std::string name;
    uint32_t mode = 0;  // with the file-type bits
    DosTime dos;
    uint16_t method = kMethodDeflate;
    bool large = false;  // ZIP64 local header from the start
};

class ZipWriter {
public:
    explicit ZipWriter(ArchiveSink& sink) : sink_(sink) {}

    // A folder (name ending in "/") or a symbolic link (the target is the
    // data), stored.
    IoStatus add_stored(const EntrySettings& s, std::span<const uint8_t> data);
    // An entry whose data, CRC and size are known: local header, then the
    // data as given (already compressed and encrypted). `aes_extra` is the
    // WinZip AES field for encrypted entries.
    IoStatus add_known(const EntrySettings& s, uint32_t crc, uint64_t size, std::span<const uint8_t> data,
                       std::span<const uint8_t> aes_extra = {});

    // A streamed entry: the header is written with room for ZIP64 sizes,
    // the caller writes the data through sink(), then end_stream fills in
    // the CRC and sizes in place.
    IoStatus begin_stream(const EntrySettings& s, std::span<const uint8_t> aes_extra = {});
    IoStatus end_stream(uint32_t crc, uint64_t size);
    bool streaming() const { return stream_.has_value(); }

    // Raw copies of another archive's entries: the local header made from
    // the record (ZIP64 sizes when asked) with the given local extra
    // fields; the caller writes it, the stored data and a data descriptor
    // when the record's flags say so, and records the entry at the offset
    // where its header starts.
    IoResult<std::vector<uint8_t>> local_header(const Record& r, bool zip64, std::span<const uint8_t> extra) const;
    void add_copied(Record record, uint64_t offset);
    // The archive comment written after the end record.
    void set_comment(std::vector<uint8_t> comment) { comment_ = std::move(comment); }

    // The central directory and end records.
    IoStatus finish();

    // Room for this many entries, so the directory is not moved as it grows.
    void reserve(size_t entries) { records_.reserve(entries); }
    ArchiveSink& sink() { return sink_; }
    size_t entries() const { return records_.size(); }

private:
    Record record_of(const EntrySettings& s, std::span<const uint8_t> aes_extra) const;
    IoStatus write_local(const Record& r, bool zip64, std::span<const uint8_t> extra);

    struct Stream {
        uint64_t header_offset = 0;
        uint64_t data_offset = 0;
        std::vector<uint8_t> extra;
    };

    ArchiveSink& sink_;
    std::vector<Record> records_;
    std::optional<Stream> stream_;
    std::vector<uint8_t> comment_;
};

// The 11 bytes of a WinZip AES field (0x9901) for AES-256 with the real
// method: version 2 (AE-2, CRC zero) for entries under 20 bytes, else 1.
std::vector<uint8_t> aes_extra(uint16_t vendor_version, uint16_t method);

// A little-endian writer for headers.
struct Le {
    std::vector<uint8_t>& out;
    void u16(uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
};

}  // namespace ombix::zip
