// Our tar header reader: 512-byte headers with checksums, ustar prefixes,
// GNU long names and links, PAX extended headers, old GNU sparse members
// and octal or base-256 numbers, over a forward-seeking input whose reads
// are bounded by a per-member header budget.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/io.hpp"

namespace ombix::tar {

inline constexpr size_t kBlock = 512;

// The budget cell shared by a tar loop and its input: -1 no limit, -2 a
// limited read met the end of the input, else the bytes headers may still use.
using HeaderBudget = int64_t;
inline constexpr HeaderBudget kBudgetUnlimited = -1;
inline constexpr HeaderBudget kBudgetEnded = -2;
inline constexpr HeaderBudget kHeaderBudget = 4 * 1024 * 1024;

// The budget rule every single read of a tar input applies: the length it
// may ask its own source for, or the over-budget error.
IoResult<size_t> budget_limit(HeaderBudget* budget, size_t want);
// Books a successful read of `got` bytes for a request of `asked` bytes.
void budget_account(HeaderBudget* budget, size_t asked, size_t got);

enum class Whence : uint8_t { Start, Current, End };

// A readable input that may seek; the header reader only seeks forwards.
class TarInput : public ByteSource {
public:
    virtual IoResult<uint64_t> seek(Whence whence, int64_t offset) = 0;
    virtual uint64_t position() const = 0;
    // The input's length where it is known without reading (a file).
    virtual std::optional<uint64_t> known_size() const { return std::nullopt; }
};

// Type flags the reader and its callers distinguish.
namespace type {
inline constexpr uint8_t kRegular = '0';
inline constexpr uint8_t kOldRegular = 0;
inline constexpr uint8_t kHardLink = '1';
inline constexpr uint8_t kSymlink = '2';
inline constexpr uint8_t kChar = '3';
inline constexpr uint8_t kBlock = '4';
inline constexpr uint8_t kFolder = '5';
inline constexpr uint8_t kFifo = '6';
inline constexpr uint8_t kContiguous = '7';
inline constexpr uint8_t kGnuLongName = 'L';
inline constexpr uint8_t kGnuLongLink = 'K';
inline constexpr uint8_t kPaxGlobal = 'g';
inline constexpr uint8_t kPaxLocal = 'x';
inline constexpr uint8_t kSolarisExtended = 'X';  // an older name of 'x'
// Links, devices, folders and FIFOs have no data, whatever their size field says.
inline bool has_no_data(uint8_t t) { return t >= kHardLink && t <= kFifo; }
inline constexpr uint8_t kGnuSparse = 'S';
}  // namespace type

// Reads a numeric header field: octal text (blanks and NULs around it) or
// GNU base-256. Errors carry the tar texts for a bad field.
IoResult<uint64_t> parse_numeric(std::span<const uint8_t> field);
// The same for a field that may be negative (times): GNU base-256 with the
// sign bit set is a two's complement number.
IoResult<int64_t> parse_signed_numeric(std::span<const uint8_t> field);

// A modification time: seconds since 1970 (negative before) and nanoseconds.
struct MemberTime {
    int64_t seconds = 0;
    uint32_t nanos = 0;
    bool operator==(const MemberTime&) const = default;
};
// A PAX time value: "[-]seconds[.fraction]".
std::optional<MemberTime> parse_pax_time(std::string_view value);

// One "length key=value\n" record of a PAX extended header.
struct PaxRecord {
    std::string_view key;
    std::string_view value;
};

// Walks the records of PAX header data. A malformed record is reported as
// an error by itself; the walk stops there since the lengths no longer
// tell where the next record starts.
class PaxRecords {
public:
    explicit PaxRecords(std::string_view data) : rest_(data) {}
    // None at the end.
    std::optional<IoResult<PaxRecord>> next();

private:
    std::string_view rest_;
};

// One hole-or-data piece of an old GNU sparse member's expanded data.
struct SparseChunk {
    uint64_t offset;  // in the expanded file
    uint64_t length;  // bytes of stored data
};

// One member as the header reader returns it; valid until the next call.
struct Member {
    std::array<uint8_t, kBlock> header{};
    uint8_t type = 0;
    std::string path;                 // raw bytes
    std::optional<std::string> link;  // raw bytes, absent when none
    std::string pax;                  // PAX extended header data, empty when none
    uint64_t header_pos = 0;          // position of the member's own header
    uint64_t size = 0;                // size of the member's data as read
    uint64_t stored = 0;              // bytes the member occupies in the archive

    std::optional<uint32_t> mode() const;
    // The PAX "mtime" record when there is one, else the header's field.
    std::optional<MemberTime> mtime() const;
    PaxRecords pax_records() const { return PaxRecords(pax); }
};

// Iterates over the members of a tar on one input.
class HeaderReader {
public:
    explicit HeaderReader(TarInput& input) : in_(input), data_(*this, true), stored_(*this, false) {}
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    // The next member, or nullptr at the end of the tar (an all-zero block or
    // the end of the input at a header boundary).
    IoResult<const Member*> next();

    // Reader of the current member's data: stops at its size or at the end
    // of the input; old GNU sparse members come out with their holes.
    ByteSource& data() { return data_; }
    // The member's bytes as stored, holes not filled in: what skipping reads.
    ByteSource& stored_data() { return stored_; }

private:
    class DataReader final : public ByteSource {
    public:
        DataReader(HeaderReader& r, bool expand) : r_(r), expand_(expand) {}
        IoResult<size_t> read(std::span<uint8_t> buf) override {
            return expand_ ? r_.read_data(buf) : r_.read_raw(buf);
        }

    private:
        HeaderReader& r_;
        bool expand_;
    };

    // 0: end, 512: a block, else the partial-block error.
    IoResult<bool> read_block(std::array<uint8_t, kBlock>& block);
    IoResult<std::string> read_extension(uint64_t size);
    IoStatus read_old_sparse(const std::array<uint8_t, kBlock>& h);
    IoResult<size_t> read_data(std::span<uint8_t> buf);
    IoResult<size_t> read_raw(std::span<uint8_t> buf);

    TarInput& in_;
    DataReader data_;
    DataReader stored_;
    Member member_;
    uint64_t next_header_ = 0;     // where the next header starts
    uint64_t raw_left_ = 0;        // stored bytes of the member not yet read
    // Old GNU sparse expansion state.
    std::vector<SparseChunk> chunks_;
    size_t chunk_ = 0;
    uint64_t logical_ = 0;
    bool sparse_ = false;
};


}  // namespace ombix::tar
