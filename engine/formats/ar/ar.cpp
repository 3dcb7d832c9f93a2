/*
 * Walks the members of an ar container and hands them to the sequential driver as plain files.
 * ArArchive keeps the offset of the next header and the long-name table; member_at() decodes one
 * header, moves that offset on, and either returns a member or consumes a special one. Because
 * later names may point into the table, members have to be visited in archive order. ArWalk wraps
 * one such pass and serves each member's data as a bounded range of the shared source.
 */
#include "engine/formats/ar/ar.hpp"

#include <cstring>

#include "engine/archive/format.hpp"
#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/text/codepage.hpp"

namespace ombix {

namespace {

constexpr size_t kHeader = 60;

bool is_trimmed(char c) { return c == ' ' || c == '\0' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the same bytes, so it lives no longer than the header it came from.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_trimmed(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_trimmed(s.back())) s.remove_suffix(1);
    return s;
}

// An octal u32 with an optional "+".
std::optional<uint32_t> parse_octal(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so v stays below 2^35 and the 64-bit value cannot overflow
        // however long the text is.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// Decimal digits only, no sign; none when empty or too large.
std::optional<uint64_t> parse_digits(std::string_view t) {
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
            return std::nullopt;
    }
    return v;
}

// A decimal with an optional sign; kept only when above 0.
std::optional<int64_t> parse_time(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    auto v = parse_digits(t);
    // Zero and negative times count as no time; the upper bound keeps the cast to a signed value
    // exact.
    if (!v || negative || *v == 0 || *v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*v);
}

EngineError cut_short(std::string_view name) { return EngineError::corrupt(std::string(name) + ": data is cut short"); }

}  // namespace

namespace ar {

// The view points into the header passed in. An invalid field comes back empty, which the number
// parsers then turn into "none".
std::string_view header_field(std::span<const uint8_t> header, size_t start, size_t end) {
    std::string_view s = as_text(header.subspan(start, end - start));
    if (!utf8::valid(s)) return {};
    return trim(s);
}

std::optional<uint64_t> parse_decimal(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    return parse_digits(t);
}

Result<std::vector<uint8_t>> read_bytes_at(const ArchiveSource& source, uint64_t offset, uint64_t n) {
    // Checked before the buffer is allocated, so a length taken from a header cannot ask for more
    // memory than the source has bytes.
    if (n > source.size()) return fail(EngineError::corrupt("unexpected end of data"));
    std::vector<uint8_t> out(static_cast<size_t>(n));
    if (n == 0) return out;
    auto got = source.read_full_at(out, offset);
    if (!got) return fail(EngineError::io(got.error()));
    if (*got < n) return fail(EngineError::corrupt("unexpected end of data"));
    return out;
}

std::string name_from_bytes(std::span<const uint8_t> bytes) { return codepage::unix_name(as_text(bytes)); }

Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source) {
    // Opened just to check the magic; the result is dropped, and each walk opens its own
    // ArArchive.
    OMBIX_TRY(ArArchive::open(source));
    return ArchiveReaderPtr(std::make_unique<ArReader>(std::move(source)));
}

}  // namespace ar

Result<ArArchive> ArArchive::open(ArchiveSourcePtr source) {
    uint8_t magic[8];
    auto got = source->read_full_at(magic, 0);
    if (!got) return fail(EngineError::io(got.error()));
    if (*got < sizeof magic || std::memcmp(magic, ar::kMagic.data(), sizeof magic) != 0)
        return fail(EngineError::unsupported("not an ar archive"));
    return ArArchive(std::move(source));
}

Result<std::optional<ArMember>> ArArchive::next_member() {
    while (next_ < source_->size()) {
        // member_at() moves next_ forward before it returns none, so the loop gets past symbol and
        // name tables and ends.
        OMBIX_ASSIGN(std::optional<ArMember> m, member_at(next_));
        if (m) return m;
    }
    return std::optional<ArMember>();
}

// The member whose header starts at offset, or none when it is one the
// walk passes over (symbol tables, the long-name table, the end).
Result<std::optional<ArMember>> ArArchive::member_at(uint64_t offset) {
    const uint64_t file_size = source_->size();
    std::array<uint8_t, kHeader> h;
    auto got = source_->read_full_at(h, offset);
    if (!got) return fail(EngineError::io(got.error()));
    if (*got < kHeader) {
        // Fewer than 60 bytes cannot hold a header. Newlines alone, or nothing at all, are
        // accepted as padding and end the walk; other leftovers are an error.
        next_ = file_size;
        if (std::all_of(h.begin(), h.begin() + *got, [](uint8_t b) { return b == '\n'; })) return std::nullopt;
        return fail(EngineError::corrupt("member header is cut short"));
    }
    // The two fixed bytes that close a header; a mismatch means the walk is not standing on one.
    if (h[58] != 0x60 || h[59] != 0x0A)
        return fail(EngineError::corrupt("bad member header at offset " + std::to_string(offset)));
    auto size = ar::parse_decimal(ar::header_field(h, 48, 58));
    if (!size) return fail(EngineError::corrupt("bad member size"));
    ArMember m;
    m.mtime = parse_time(ar::header_field(h, 16, 28));
    m.mode = parse_octal(ar::header_field(h, 40, 48));
    m.offset = offset + kHeader;
    m.size = *size;
    // The subtraction is unsigned and wraps when the data offset lies past the end of the file;
    // the second test covers that case. Passing both also means the sum below cannot overflow.
    if (m.size > file_size - m.offset || m.offset > file_size) {
        std::string raw = utf8::lossy(as_text(std::span(h).first(16)));
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n')) raw.pop_back();
        return fail(cut_short(raw));
    }
    const uint64_t end = m.offset + m.size;
    // Headers start at even offsets: data ending at 133 puts the next header at 134. This has to
    // be set before the inline name below shrinks the member, and before the early returns for
    // tables.
    next_ = end + (end & 1);

    const std::string_view field = ar::header_field(h, 0, 16);
    // The name's bytes are stored in front of the data and counted in the size: "#1/20" with size
    // 120 leaves 100 bytes of data, starting 20 bytes later.
    if (field.starts_with("#1/")) {
        auto len = ar::parse_decimal(field.substr(3));
        if (!len) return fail(EngineError::corrupt("bad member name"));
        if (*len > m.size || *len > kMaxBsdName) return fail(EngineError::corrupt("bad member name length"));
        OMBIX_ASSIGN(std::vector<uint8_t> raw, ar::read_bytes_at(*source_, m.offset, *len));
        // The stored name may be padded with NULs, so it ends at the first one.
        auto nul = std::find(raw.begin(), raw.end(), 0);
        m.name = ar::name_from_bytes(std::span(raw.begin(), nul));
        m.offset += *len;
        m.size -= *len;
    } else if (field == "/" || field == "/SYM64/") {
        return std::nullopt;
    } else if (field == "//") {
        // The table is held in memory for the rest of the walk, so its size is bounded before it
        // is read.
        if (m.size > kMaxLongNameTable) return fail(EngineError::unsupported("long-name table too large"));
        OMBIX_ASSIGN(long_names_, ar::read_bytes_at(*source_, m.offset, m.size));
        return std::nullopt;
    } else if (h[0] == '/' && h[1] >= '0' && h[1] <= '9') {
        // A slash and digits give an offset into the long-name table: for "/12" stop becomes 3 and
        // the digits are bytes 1 and 2. Just spaces and NULs may follow them.
        size_t stop = 2;
        while (stop < 16 && h[stop] != ' ' && h[stop] != 0) ++stop;
        for (size_t k = stop; k < 16; ++k)
            if (h[k] != ' ' && h[k] != 0) return fail(EngineError::corrupt("bad member name"));
        auto at = ar::parse_decimal(as_text(std::span(h).subspan(1, stop - 1)));
        if (!at) return fail(EngineError::corrupt("bad member name"));
        // An offset equal to the table size passes and gives an empty name. Without an earlier
        // table, any offset above 0 fails here.
        if (*at > long_names_.size()) return fail(EngineError::corrupt("member name outside the name table"));
        auto first = long_names_.begin() + static_cast<ptrdiff_t>(*at);
        auto last = std::find(first, long_names_.end(), '\n');
        // A table name runs to the newline, and one closing slash before it is dropped:
        // "long_name.o/" becomes "long_name.o".
        if (last != first && *(last - 1) == '/') --last;
        m.name = ar::name_from_bytes(std::span(first, last));
    } else {
        m.name = std::string(field);
        if (!m.name.empty() && m.name.back() == '/') m.name.pop_back();
    }
    // Tested after the name is resolved, so symbol tables whose names are stored inline are passed
    // over too.
    if (m.name.size() >= 9 && m.name.starts_with("__.SYMDEF")) return std::nullopt;
    return m;
}

ArchiveFormat ArReader::format() const { return ArchiveFormat::Ar; }

namespace {

// The members in order; their data is read in place, and passing over a
// member costs nothing.
class ArWalk final : public kit::EntryWalk {
public:
    explicit ArWalk(ArArchive archive) : archive_(std::move(archive)) {}

    Result<std::optional<kit::SequentialEntry>> next(Progress& progress) override {
        // The old reader goes first, so at the end of the archive or after an error no data of an
        // earlier member remains.
        data_.reset();
        OMBIX_ASSIGN(std::optional<ArMember> m, archive_.next_member());
        if (!m) return std::nullopt;
        OMBIX_TRY(progress.check());
        // Kept in the walk because skip() needs the size after next() has returned.
        member_ = std::move(*m);
        kit::SequentialEntry se;
        NewEntry& e = se.entry;
        e.path = member_.name;
        e.size = member_.size;
        e.packed = member_.size;
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
        // becomes 0644.
        if (member_.mode) e.mode = *member_.mode & 07777;
        e.time = member_.time();
        e.offset = member_.offset;
        e.kind = EntryKind::File;
        se.stored = member_.size;
        data_.emplace(archive_.shared_source(), member_.offset, member_.size);
        return se;
    }
    ByteSource& data() override { return *data_; }
    // Nothing is read: the next header's offset was already fixed when this member's header was
    // decoded.
    Result<uint64_t> skip(Progress&) override { return member_.size; }
    bool seekable() const override { return true; }

private:
    ArArchive archive_;
    ArMember member_;
    std::optional<BoundedSourceReader> data_;
};

}  // namespace

// A new archive object per walk starts again at the first header with an empty name table, so
// operations share no position.
Result<std::unique_ptr<kit::EntryWalk>> ArReader::walk(const kit::WalkRequest&) {
    OMBIX_ASSIGN(ArArchive archive, ArArchive::open(source_));
    return std::unique_ptr<kit::EntryWalk>(std::make_unique<ArWalk>(std::move(archive)));
}

}  // namespace ombix
