/*
 * Builds the byte layout of a ZIP archive on a seekable sink. The entry methods each put a local
 * header and data at the sink's position and keep a Record in records_; add_copied() keeps only
 * the Record, for bytes the caller places itself. A streamed entry runs from begin_stream(),
 * through data written straight to the sink, to end_stream(), which goes back and rewrites the
 * header. finish() comes last and turns records_ into the central directory, followed by the end
 * records.
 */
#include "engine/create/zip_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "engine/catalog/names.hpp"
#include "engine/codecs/encode.hpp"
#include "engine/formats/zip/zip.hpp"

namespace ombix::zip {

namespace {

// Marks a 32-bit field whose real value is in the ZIP64 extra field. A value equal to it would be
// read as that mark, so the tests are >= and not >.
constexpr uint32_t k32 = 0xFFFFFFFF;

bool needs_utf8_flag(std::string_view name) {
    for (char c : name)
        if (static_cast<uint8_t>(c) >= 0x80) return true;
    return false;
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

IoError too_long(std::string_view what) { return IoError(IoKind::InvalidInput, std::string(what) + " too long for ZIP"); }

}  // namespace

// Yields local time, as DOS stamps carry no zone, and nullopt for what the format cannot hold
// (years outside 1980 to 2107).
std::optional<DosTime> dos_date_time(int64_t seconds, int64_t nanoseconds) {
    // Borrows a second for a negative fraction: 10 s and -200,000,000 ns become 9 s and
    // 800,000,000 ns.
    if (nanoseconds < 0) {
        seconds -= 1;
        nanoseconds += 1'000'000'000;
    }
    // A fraction still out of range falls back to the epoch, which the year check below then turns
    // into nullopt.
    if (nanoseconds < 0 || nanoseconds > 999'999'999) seconds = 0;
    if (seconds < 0) seconds = 0;
    int64_t year;
    unsigned month, day, hour, minute, second;
    struct tm tm {};
    time_t t = static_cast<time_t>(seconds);
    if (::localtime_r(&t, &tm)) {
        year = tm.tm_year + 1900;
        month = static_cast<unsigned>(tm.tm_mon + 1);
        day = static_cast<unsigned>(tm.tm_mday);
        hour = static_cast<unsigned>(tm.tm_hour);
        minute = static_cast<unsigned>(tm.tm_min);
        second = static_cast<unsigned>(tm.tm_sec);
    } else {
        civil::Date date = civil::civil_from_days(seconds / 86400);
        year = date.year;
        month = date.month;
        day = date.day;
        int64_t rest = seconds % 86400;
        hour = static_cast<unsigned>(rest / 3600);
        minute = static_cast<unsigned>(rest / 60 % 60);
        second = static_cast<unsigned>(rest % 60);
    }
    // localtime_r may give 60 for a leap second.
    second = std::min(second, 59u);
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return std::nullopt;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    DosTime d;
    // 2024-03-15 gives 44 << 9 | 3 << 5 | 15 = 0x586F. Seconds are stored halved, so 13:45:31
    // gives 0x6DAF and reads back as 13:45:30.
    d.date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    d.time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
    return d;
}

// The header's method field says AES for such an entry, so the real compression method travels
// here. The length 7 counts version (2), "AE" (2), key strength (1) and method (2).
std::vector<uint8_t> aes_extra(uint16_t vendor_version, uint16_t method) {
    std::vector<uint8_t> out;
    Le le{out};
    le.u16(0x9901);
    le.u16(7);
    le.u16(vendor_version);
    out.push_back('A');
    out.push_back('E');
    out.push_back(3);  // AES-256
    le.u16(method);
    return out;
}

// Takes the sink's position as the entry's offset, so it must run before the entry's first byte is
// written.
Record ZipWriter::record_of(const EntrySettings& s, std::span<const uint8_t> aes) const {
    Record r;
    r.name = s.name;
    r.method = aes.empty() ? s.method : kMethodAes;
    r.flags = static_cast<uint16_t>((needs_utf8_flag(s.name) ? kFlagUtf8 : 0) | (aes.empty() ? 0 : kFlagEncrypted));
    r.dos = s.dos;
    // The most demanding feature decides: AES 51, then ZIP64 45, then 10 for stored data or 20
    // otherwise.
    r.needed = !aes.empty() ? 51 : s.large ? 45 : s.method == kMethodStored ? 10 : 20;
    // The Unix mode sits in the upper half: 0100644 becomes 0x81A40000. The low bit 0x10 is the
    // DOS folder attribute.
    r.external = (s.mode & 0xFFFF) << 16;
    if (S_ISDIR(s.mode)) r.external |= 0x10;
    r.extra.assign(aes.begin(), aes.end());
    r.offset = sink_.position();
    return r;
}

IoStatus ZipWriter::write_local(const Record& r, bool zip64, std::span<const uint8_t> extra) {
    OMBIX_ASSIGN(std::vector<uint8_t> h, local_header(r, zip64, extra));
    return sink_.write_all(h);
}

// Only builds the bytes, so a caller can compare them with an existing header before writing.
IoResult<std::vector<uint8_t>> ZipWriter::local_header(const Record& r, bool zip64,
                                                       std::span<const uint8_t> extra) const {
    // finish() narrows the name length without a check of its own and relies on this one.
    if (r.name.size() > 0xFFFF) return fail(too_long("name"));
    std::vector<uint8_t> h;
    Le le{h};
    size_t extra_len = (zip64 ? 20 : 0) + extra.size();
    if (extra_len > 0xFFFF) return fail(too_long("extra field"));
    le.u32(kLocalSig);
    le.u16(zip64 ? std::max<uint16_t>(r.needed, 45) : r.needed);
    le.u16(r.flags);
    le.u16(r.method);
    le.u16(r.dos.time);
    le.u16(r.dos.date);
    le.u32(r.crc);
    // With zip64 both sizes move to the extra field however small they are. The header's length
    // therefore doesn't depend on the sizes, which lets end_stream() rewrite it in place.
    le.u32(zip64 ? k32 : static_cast<uint32_t>(r.compressed));
    le.u32(zip64 ? k32 : static_cast<uint32_t>(r.size));
    le.u16(static_cast<uint16_t>(r.name.size()));
    le.u16(static_cast<uint16_t>(extra_len));
    le.bytes(bytes_of(r.name));
    if (zip64) {
        le.u16(0x0001);
        le.u16(16);
        le.u64(r.size);
        le.u64(r.compressed);
    }
    le.bytes(extra);
    return h;
}

// The local header gets no ZIP64 field here, so the data must be smaller than 4 GiB.
IoStatus ZipWriter::add_stored(const EntrySettings& s, std::span<const uint8_t> data) {
    Record r = record_of(s, {});
    r.method = kMethodStored;
    r.needed = 10;
    r.crc = codec::crc32(0, data);
    r.size = r.compressed = data.size();
    OMBIX_TRY(write_local(r, false, {}));
    OMBIX_TRY(sink_.write_all(data));
    records_.push_back(std::move(r));
    return {};
}

// `data` is written as it stands, already compressed and, with `aes`, encrypted; `size` is the
// length before that. The record is kept only once both writes succeed, so a failed entry doesn't
// reach the directory.
IoStatus ZipWriter::add_known(const EntrySettings& s, uint32_t crc, uint64_t size, std::span<const uint8_t> data,
                              std::span<const uint8_t> aes) {
    Record r = record_of(s, aes);
    r.crc = crc;
    r.size = size;
    r.compressed = data.size();
    bool zip64 = s.large || r.size >= k32 || r.compressed >= k32;
    if (zip64) r.needed = std::max<uint16_t>(r.needed, 45);
    OMBIX_TRY(write_local(r, zip64, aes));
    OMBIX_TRY(sink_.write_all(data));
    records_.push_back(std::move(r));
    return {};
}

IoStatus ZipWriter::begin_stream(const EntrySettings& s, std::span<const uint8_t> aes) {
    if (stream_) return fail(IoError::other("the ZIP writer is not at the start of an entry"));
    Record r = record_of(s, aes);
    // Raised in the record too, so that the central directory asks for the same version as the
    // local header.
    r.needed = std::max<uint16_t>(r.needed, 45);
    OMBIX_TRY(write_local(r, true, aes));
    stream_ = Stream{r.offset, sink_.position(), std::vector<uint8_t>(aes.begin(), aes.end())};
    records_.push_back(std::move(r));
    return {};
}

IoStatus ZipWriter::end_stream(uint32_t crc, uint64_t size) {
    if (!stream_) return fail(IoError::other("no ZIP entry is being written"));
    Stream st = std::move(*stream_);
    stream_.reset();
    // The record pushed by begin_stream() must still be the last one: no other entry may be added
    // while a stream is open.
    Record& r = records_.back();
    r.crc = crc;
    r.size = size;
    r.compressed = sink_.position() - st.data_offset;
    uint64_t end = sink_.position();
    OMBIX_TRY(sink_.seek(st.header_offset));
    OMBIX_TRY(write_local(r, true, st.extra));
    // A header of another length would have overwritten the start of the data or left a gap before
    // it.
    if (sink_.position() != st.data_offset)
        return fail(IoError::other("the ZIP entry does not fit the place its data was written to"));
    // Back to the end of the data, where the next entry or the directory goes.
    return sink_.seek(end);
}

// `offset` may lie ahead of the sink's position, when the caller has queued the bytes but not yet
// copied them.
void ZipWriter::add_copied(Record record, uint64_t offset) {
    record.offset = offset;
    records_.push_back(std::move(record));
}

IoStatus ZipWriter::finish() {
    if (stream_) return fail(IoError::other("a ZIP entry is still open"));
    const uint64_t cd_start = sink_.position();
    std::vector<uint8_t> h;
    for (const Record& r : records_) {
        h.clear();
        Le le{h};
        std::vector<uint8_t> z64;
        Le z{z64};
        // Unlike the local header, this holds only the values that overflow, in this fixed order.
        // A small entry at 5 GiB gets just its offset: 8 bytes, 12 with the field's id and length.
        if (r.size >= k32) z.u64(r.size);
        if (r.compressed >= k32) z.u64(r.compressed);
        if (r.offset >= k32) z.u64(r.offset);
        size_t extra_len = (z64.empty() ? 0 : 4 + z64.size()) + r.extra.size();
        if (extra_len > 0xFFFF || r.comment.size() > 0xFFFF) return fail(too_long("extra field"));
        uint16_t needed = z64.empty() ? r.needed : std::max<uint16_t>(r.needed, 45);
        le.u32(kCentralSig);
        le.u16(r.made_by);
        le.u16(needed);
        le.u16(r.flags);
        le.u16(r.method);
        le.u16(r.dos.time);
        le.u16(r.dos.date);
        le.u32(r.crc);
        le.u32(r.compressed >= k32 ? k32 : static_cast<uint32_t>(r.compressed));
        le.u32(r.size >= k32 ? k32 : static_cast<uint32_t>(r.size));
        le.u16(static_cast<uint16_t>(r.name.size()));
        le.u16(static_cast<uint16_t>(extra_len));
        le.u16(static_cast<uint16_t>(r.comment.size()));
        le.u16(0);  // disk
        le.u16(r.internal);
        le.u32(r.external);
        le.u32(r.offset >= k32 ? k32 : static_cast<uint32_t>(r.offset));
        le.bytes(bytes_of(r.name));
        if (!z64.empty()) {
            le.u16(0x0001);
            le.u16(static_cast<uint16_t>(z64.size()));
            le.bytes(z64);
        }
        le.bytes(r.extra);
        le.bytes(r.comment);
        OMBIX_TRY(sink_.write_all(h));
    }
    const uint64_t cd_end = sink_.position();
    const uint64_t cd_size = cd_end - cd_start;
    const uint64_t count = records_.size();
    h.clear();
    Le le{h};
    // A count of exactly 65535 needs ZIP64 as well, since 0xFFFF is the mark in the 16-bit fields.
    bool zip64 = count >= 0xFFFF || cd_start >= k32 || cd_size >= k32;
    if (zip64) {
        le.u32(kEnd64Sig);
        // The record's length without its signature and this field: 56 - 12.
        le.u64(44);
        le.u16((3 << 8) | 45);
        le.u16(45);
        le.u32(0);
        le.u32(0);
        le.u64(count);
        le.u64(count);
        le.u64(cd_size);
        le.u64(cd_start);
        le.u32(kLocator64Sig);
        le.u32(0);
        // The ZIP64 end record was placed right after the directory, so it starts at cd_end.
        le.u64(cd_end);
        le.u32(1);
    }
    le.u32(kEndSig);
    le.u16(0);
    le.u16(0);
    le.u16(count >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count));
    le.u16(count >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count));
    le.u32(cd_size >= k32 ? k32 : static_cast<uint32_t>(cd_size));
    le.u32(cd_start >= k32 ? k32 : static_cast<uint32_t>(cd_start));
    // Length and bytes are cut at the same limit; a mismatch would keep readers from finding the
    // end record.
    le.u16(static_cast<uint16_t>(std::min<size_t>(comment_.size(), 0xFFFF)));
    le.bytes(std::span(comment_).first(std::min<size_t>(comment_.size(), 0xFFFF)));
    return sink_.write_all(h);
}

}  // namespace ombix::zip
