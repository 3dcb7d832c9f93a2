/*
 * Reads tar headers block by block and serves the data of the member found last.
 * HeaderReader::next moves the input to next_header_, checks the block, gathers GNU long names and
 * local PAX records ahead of a member, and merges them into member_. It then sets raw_left_, and
 * for old GNU sparse members the chunk list, chunk_ and logical_, which read_data and read_raw
 * work through. The returned pointer refers to member_, so a later call overwrites what it shows.
 * The budget functions cap how much an input may read while headers are parsed.
 */
#include "engine/formats/tar/tar_header.hpp"

#include "engine/extract/kit_common.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::tar {

namespace {

// Field offsets of the 512-byte header.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kModeLen = 8;
constexpr size_t kSize = 124, kSizeLen = 12;
constexpr size_t kMtime = 136, kMtimeLen = 12;
constexpr size_t kChksum = 148, kChksumLen = 8;
constexpr size_t kType = 156;
constexpr size_t kLink = 157, kLinkLen = 100;
constexpr size_t kMagic = 257;
constexpr size_t kPrefix = 345, kPrefixLen = 155;
// Old GNU layout.
constexpr size_t kGnuSparse = 386;
constexpr size_t kGnuExtended = 482;
constexpr size_t kGnuRealSize = 483;
// Twelve bytes of offset and twelve of length. Four entries from 386 end at 386 + 4 * 24 = 482,
// right where the extended flag sits.
constexpr size_t kSparseEntry = 24;

IoError other(std::string text) { return IoError(IoKind::Other, std::move(text)); }

// A field filled to its full width has no NUL, hence the bound by len. The result points into h
// and must not outlive it.
std::string_view field_text(const std::array<uint8_t, kBlock>& h, size_t off, size_t len) {
    const char* p = reinterpret_cast<const char*>(h.data() + off);
    size_t n = 0;
    while (n < len && p[n] != 0) ++n;
    return {p, n};
}

std::span<const uint8_t> field(const std::array<uint8_t, kBlock>& h, size_t off, size_t len) {
    return std::span<const uint8_t>(h.data() + off, len);
}

bool is_ustar(const std::array<uint8_t, kBlock>& h) {
    // The literal is split because \0 followed directly by 00 would be read as a single octal
    // escape. The eight bytes cover the magic and the version.
    return std::memcmp(h.data() + kMagic, "ustar\0" "00", 8) == 0;
}

bool is_gnu(const std::array<uint8_t, kBlock>& h) {
    return std::memcmp(h.data() + kMagic, "ustar  \0", 8) == 0;
}

// The header's own path: the ustar prefix, "/", and the name.
std::string header_path(const std::array<uint8_t, kBlock>& h) {
    std::string path(field_text(h, kName, kNameLen));
    // The prefix is taken from ustar headers alone: in the old GNU layout bytes 345 to 499 hold
    // other fields, such as the sparse map at 386.
    if (is_ustar(h)) {
        std::string_view prefix = field_text(h, kPrefix, kPrefixLen);
        if (!prefix.empty()) path = std::string(prefix) + "/" + path;
    }
    return path;
}

// Unsigned sum (as POSIX says) or signed sum (as old tars wrote).
bool checksum_matches(const std::array<uint8_t, kBlock>& h, uint64_t stored) {
    uint64_t usum = 0;
    int64_t ssum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        // The checksum is defined with its own field filled with spaces, so the stored digits must
        // not count.
        uint8_t b = (i >= kChksum && i < kChksum + kChksumLen) ? ' ' : h[i];
        usum += b;
        // The two sums part at bytes of 0x80 and up: 0xE9 adds 233 to usum but takes 23 from ssum.
        ssum += static_cast<int8_t>(b);
    }
    return usum == stored || (ssum >= 0 && static_cast<uint64_t>(ssum) == stored);
}

// The kind stays the same, so callers that test it are not affected by the longer text.
IoError with_context(IoError e, std::string_view what, std::string_view path) {
    return IoError(e.kind(), e.text() + " when getting " + std::string(what) + " for " + utf8::lossy(path));
}

bool all_zero(std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// The bytes of a GNU long name or link: up to the first NUL.
std::string trim_nul(std::string s) {
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
    return s;
}

std::optional<uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Guarantees that v * 10 + 9 fits whatever digit follows. The bound is slightly strict:
        // the six highest 64-bit values are refused too.
        if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

// Tells an input how many of the wanted bytes it may read now. No budget, or an unlimited one,
// changes nothing; a spent one fails, and one marked as ended gives 0, so the end of the input is
// not mistaken for too much header data.
IoResult<size_t> budget_limit(HeaderBudget* budget, size_t want) {
    if (!budget || *budget == kBudgetUnlimited) return want;
    if (*budget <= 0 && want > 0) {
        if (*budget == kBudgetEnded) return size_t{0};
        return fail(IoError::invalid_data("TAR header data (long name or PAX records) over " +
                                          std::to_string(kHeaderBudget / (1024 * 1024)) + " MiB"));
    }
    // A read across the limit is shortened, not refused: 16384 wanted with 1000 left gives 1000,
    // and the read after that fails.
    return static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(*budget)));
}

// Books a finished read. Bytes asked for with none received mean the end of the input, and
// TarWalk::next looks for that mark to notice a volume set that stops early.
void budget_account(HeaderBudget* budget, size_t asked, size_t got) {
    if (!budget || *budget < 0) return;
    if (asked > 0 && got == 0)
        *budget = kBudgetEnded;
    else
        *budget -= static_cast<int64_t>(got);
}

// Reads a header number in either form: octal text, or base-256 when the top bit of the first byte
// is set. The text "0000644" gives 6 * 64 + 4 * 8 + 4 = 420.
IoResult<uint64_t> parse_numeric(std::span<const uint8_t> f) {
    if (!f.empty() && (f[0] & 0x80)) {
        // Base-256: a positive big-endian number after the marker bit.
        if (f[0] != 0x80) return fail(other("numeric field was not a number: base-256 negative"));
        uint64_t v = 0;
        for (size_t i = 1; i < f.size(); ++i) {
            // Another shift would push a set top byte out of v. In a 12-byte field the first three
            // of the eleven value bytes must therefore be zero.
            if (v >> 56) return fail(other("numeric field was not a number: base-256 overflow"));
            v = (v << 8) | f[i];
        }
        return v;
    }
    size_t n = 0;
    while (n < f.size() && f[n] != 0) ++n;
    std::string_view text = as_text(f.first(n));
    std::string shown(text);
    // Checked ahead of the digits because the messages below quote the text as it stands.
    if (!utf8::valid(text)) return fail(other("numeric field did not have utf-8 text: " + utf8::lossy(text)));
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A blank field is an error and not zero; callers choose what that means. mode() returns none,
    // while a blank size fails the member.
    if (text.empty()) return fail(other("numeric field was not a number: " + shown));
    uint64_t v = 0;
    for (char c : text) {
        // With any of the top three bits set, shifting in another octal digit would overflow.
        if (c < '0' || c > '7' || (v >> 61)) return fail(other("numeric field was not a number: " + shown));
        v = (v << 3) | static_cast<uint64_t>(c - '0');
    }
    return v;
}

IoResult<int64_t> parse_signed_numeric(std::span<const uint8_t> f) {
    // A first byte of 0xFF marks a negative number; everything else goes through the unsigned
    // parser and must also fit in 63 bits.
    if (f.empty() || f[0] != 0xFF) {
        OMBIX_ASSIGN(uint64_t v, parse_numeric(f));
        if (v > static_cast<uint64_t>(INT64_MAX)) return fail(other("numeric field was not a number: base-256 overflow"));
        return static_cast<int64_t>(v);
    }
    // Negative base-256: the field is a two's complement number; every
    // byte beyond the last eight must be sign extension.
    const size_t n = f.size();
    for (size_t i = 0; i + 8 < n; ++i)
        if (f[i] != 0xFF) return fail(other("numeric field was not a number: base-256 overflow"));
    // Starting from all ones extends the sign of fields shorter than eight bytes: FF FE comes out
    // as -2.
    uint64_t v = ~uint64_t{0};
    for (size_t i = n > 8 ? n - 8 : 0; i < n; ++i) v = (v << 8) | f[i];
    // A clear top bit after sign extension means a number below the smallest int64_t.
    if (!(v >> 63)) return fail(other("numeric field was not a number: base-256 overflow"));
    return static_cast<int64_t>(v);
}

// Parses seconds with an optional sign and fraction. Anything else gives none, and Member::mtime
// then turns to the header's field.
std::optional<MemberTime> parse_pax_time(std::string_view v) {
    bool negative = !v.empty() && v.front() == '-';
    if (negative) v.remove_prefix(1);
    size_t dot = v.find('.');
    std::string_view whole = v.substr(0, dot), frac = dot == std::string_view::npos ? "" : v.substr(dot + 1);
    // Eighteen digits stay below 10^18, so the sum cannot overflow int64_t and needs no check in
    // the loop.
    if (whole.empty() || whole.size() > 18) return std::nullopt;
    int64_t sec = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        sec = sec * 10 + (c - '0');
    }
    // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits
    // scale is 0: further digits are still checked but add nothing.
    uint32_t nanos = 0, scale = 100000000;
    for (char c : frac) {
        if (c < '0' || c > '9') return std::nullopt;
        nanos += static_cast<uint32_t>(c - '0') * scale;
        scale /= 10;
    }
    if (!negative) return MemberTime{sec, nanos};
    if (nanos == 0) return MemberTime{-sec, 0};
    // Nanoseconds count forward from the second below, so "-1.25" becomes -2 seconds and 750000000
    // ns.
    return MemberTime{-sec - 1, 1000000000u - nanos};
}

// Cuts one "length key=value newline" record off rest_, where the length counts the whole record,
// itself included. For "13 size=1234" plus its newline, sp is 2 and kv takes 13 - 2 - 2 = 9
// characters. Key and value are views into the caller's text.
std::optional<IoResult<PaxRecord>> PaxRecords::next() {
    if (rest_.empty()) return std::nullopt;
    auto bad = [&]() -> std::optional<IoResult<PaxRecord>> {
        // With the framing lost no later record can be found, so the rest is dropped and the
        // following call ends the loop.
        rest_ = {};
        return std::optional<IoResult<PaxRecord>>(fail(IoError::invalid_data("malformed pax extension")));
    };
    size_t sp = rest_.find(' ');
    if (sp == std::string_view::npos) return bad();
    auto len = decimal(rest_.substr(0, sp));
    // The length must reach past the space and stay within the text; this also keeps the
    // subtraction for kv from wrapping.
    if (!len || *len <= sp + 1 || *len > rest_.size()) return bad();
    std::string_view rec = rest_.substr(0, static_cast<size_t>(*len));
    rest_.remove_prefix(static_cast<size_t>(*len));
    if (rec.back() != '\n') return bad();
    std::string_view kv = rec.substr(sp + 1, rec.size() - sp - 2);
    size_t eq = kv.find('=');
    // The length was sound and rest_ has already moved on, so just this record fails and later
    // ones can still be read.
    if (eq == std::string_view::npos) return std::optional<IoResult<PaxRecord>>(
        fail(IoError::invalid_data("malformed pax extension")));
    return std::optional<IoResult<PaxRecord>>(PaxRecord{kv.substr(0, eq), kv.substr(eq + 1)});
}

std::optional<uint32_t> Member::mode() const {
    auto v = parse_numeric(field(header, kMode, kModeLen));
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<MemberTime> Member::mtime() const {
    std::optional<MemberTime> pax_time;
    PaxRecords recs(pax);
    // The last mtime record decides, even if it does not parse; malformed records are passed over.
    while (auto r = recs.next())
        if (*r && (*r)->key == "mtime") pax_time = parse_pax_time((*r)->value);
    if (pax_time) return pax_time;
    auto v = parse_signed_numeric(field(header, kMtime, kMtimeLen));
    if (!v) return std::nullopt;
    return MemberTime{*v, 0};
}


// False means that the input ended exactly between blocks, which next() accepts as the end of the
// tar. A partial block is an error.
IoResult<bool> HeaderReader::read_block(std::array<uint8_t, kBlock>& block) {
    OMBIX_ASSIGN(size_t got, io::read_full(in_, block));
    if (got == 0) return false;
    if (got < kBlock) return fail(other("failed to read entire block"));
    return true;
}

IoResult<std::string> HeaderReader::read_extension(uint64_t size) {
    // Grows with what arrives, so a forged size costs nothing up front; the
    // header budget bounds the total.
    std::string out;
    uint8_t buf[16 * 1024];
    while (out.size() < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size - out.size(), sizeof buf));
        auto n = in_.read(std::span(buf, want));
        if (!n) return fail(n.error());
        // An end inside the extension is an error, since the names or records would be incomplete.
        // The padding behind the data is left for next() to seek over.
        if (*n == 0) return fail(IoError::unexpected_eof());
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
}

// Builds chunks_ from the map of an old GNU sparse member and sets the expanded size. It needs
// member_.stored and next_header_ in place and must run before any data is read, because extension
// blocks follow the header directly.
IoStatus HeaderReader::read_old_sparse(const std::array<uint8_t, kBlock>& h) {
    if (!is_gnu(h)) return fail(other("sparse entry type listed but not GNU header"));
    chunks_.clear();
    uint64_t cur = 0;                     // end of the expanded data so far
    uint64_t remaining = member_.stored;  // stored bytes not yet assigned
    auto add = [&](std::span<const uint8_t> e) -> IoStatus {
        // An entry whose offset or size field starts with NUL is unused.
        if (e[0] == 0 || e[12] == 0) return {};
        OMBIX_ASSIGN(uint64_t off, parse_numeric(e.subspan(0, 12)));
        OMBIX_ASSIGN(uint64_t len, parse_numeric(e.subspan(12, 12)));
        // Chunks need not start or end on a block boundary: their data is
        // stored back to back, as GNU tar, bsdtar and Go read it.
        if (off < cur) return fail(other("out of order or overlapping sparse blocks"));
        // Keeps off + len from wrapping, which the order check of the next entry relies on.
        if (len > UINT64_MAX - off) return fail(other("more bytes listed in sparse file than u64 can hold"));
        if (len > remaining) return fail(other("sparse file consumed more data than the header listed"));
        cur = off + len;
        remaining -= len;
        chunks_.push_back({off, len});
        return {};
    };
    for (size_t i = 0; i < 4; ++i) OMBIX_TRY(add(field(h, kGnuSparse + i * kSparseEntry, kSparseEntry)));
    bool extended = h[kGnuExtended] != 0;
    std::array<uint8_t, kBlock> ext;
    while (extended) {
        auto got = read_block(ext);
        if (!got || !*got) return fail(other("failed to read extension"));
        // next_header_ was worked out from the stored size, which leaves out extension blocks;
        // each one moves the data, and so the next header, 512 bytes on.
        next_header_ += kBlock;
        // An extension block holds 21 entries, 21 * 24 = 504 bytes, with the flag for a further
        // block right behind them.
        for (size_t i = 0; i < 21; ++i) OMBIX_TRY(add(field(ext, i * kSparseEntry, kSparseEntry)));
        extended = ext[504] != 0;
    }
    OMBIX_ASSIGN(uint64_t real, parse_numeric(field(h, kGnuRealSize, 12)));
    // A map ending before the real size leaves a hole at the end.
    if (cur > real) return fail(other("mismatch in sparse file chunks and size in header"));
    if (remaining > 0) return fail(other("mismatch in sparse file chunks and entry size in header"));
    // From here size is the expanded length and stored the bytes in the tar. Chunks {0, 512} and
    // {4096, 512} with a real size of 8192 give stored 1024 and size 8192.
    member_.size = real;
    return {};
}

IoResult<const Member*> HeaderReader::next() {
    // Gathered for the one member that follows, and local so that nothing leaks into a later call.
    std::optional<std::string> long_name, long_link, pax;
    for (;;) {
        // The positions differ when padding or unread data remains, so callers need not read a
        // member to its end.
        if (in_.position() != next_header_) {
            // An input that ends inside the member before: its data is cut short.
            auto cut = [&] {
                return IoError::with_payload(IoKind::UnexpectedEof, "cut short",
                                             kit::cut_short(utf8::lossy(member_.path)));
            };
            // Tested before seeking, since a seek beyond the end of a file need not fail. A next
            // header exactly at the size is a clean end without a marker.
            if (auto size = in_.known_size(); size && next_header_ > *size) return fail(cut());
            auto s = in_.seek(Whence::Start, static_cast<int64_t>(next_header_));
            if (!s) {
                // An error that already has a payload is passed on as it is; a bare early end is
                // replaced by one that names the member.
                if (s.error().kind() == IoKind::UnexpectedEof && !s.error().has_payload()) return fail(cut());
                return fail(std::move(s).error());
            }
        }
        std::array<uint8_t, kBlock> h;
        uint64_t pos = in_.position();
        OMBIX_ASSIGN(bool got, read_block(h));
        // One zero block is enough to end the tar, and so is an input that stops here.
        if (!got || all_zero(h)) {
            if (long_name || long_link || pax)
                return fail(other("members found describing a future member but no future member found"));
            return nullptr;
        }
        // Taken before the checks, so that their errors can name the member.
        std::string own_path = header_path(h);
        auto sum = parse_numeric(field(h, kChksum, kChksumLen));
        if (!sum) return fail(with_context(sum.error(), "cksum", own_path));
        if (!checksum_matches(h, *sum)) return fail(other("archive header checksum mismatch"));

        uint8_t t = h[kType];
        if (t == type::kSolarisExtended) t = type::kPaxLocal;
        // A PAX size record replaces the header's size field, whatever it holds.
        std::optional<uint64_t> size;
        if (pax && t != type::kPaxLocal && t != type::kPaxGlobal) {
            PaxRecords recs(*pax);
            while (auto r = recs.next())
                if (*r && (*r)->key == "size")
                    if (auto v = decimal((*r)->value)) size = *v;
        }
        if (!size) {
            auto s = parse_numeric(field(h, kSize, kSizeLen));
            if (!s) return fail(with_context(s.error(), "size", own_path));
            size = *s;
        }
        if (type::has_no_data(t)) size = 0;
        // The next header must be a position a seek can reach (a signed offset).
        constexpr uint64_t kMaxPosition = INT64_MAX;
        uint64_t data_start = pos + kBlock;
        // Leaves room for the rounding below, so that adding kBlock - 1 cannot pass the limit.
        if (*size > kMaxPosition - (kBlock - 1)) return fail(other("size overflow"));
        // Data fills whole blocks: 700 bytes take (700 + 511) & ~511 = 1024, and 0 stays 0.
        uint64_t padded = (*size + kBlock - 1) & ~uint64_t(kBlock - 1);
        if (data_start > kMaxPosition - padded) return fail(other("size overflow"));
        // Set before anything behind the header is read, so the top of the loop can skip whatever
        // is left over.
        next_header_ = data_start + padded;

        if (t == type::kGnuLongName || t == type::kGnuLongLink || t == type::kPaxLocal) {
            std::optional<std::string>& slot = t == type::kGnuLongName ? long_name
                                               : t == type::kGnuLongLink ? long_link
                                                                          : pax;
            if (slot) {
                return fail(other(t == type::kPaxLocal ? "two pax extensions entries describing the same member"
                                                       : "two long name entries describing the same member"));
            }
            OMBIX_ASSIGN(std::string data, read_extension(*size));
            // Names end at the first NUL, but PAX data is kept whole because its records carry
            // their own lengths.
            slot = t == type::kPaxLocal ? std::move(data) : trim_nul(std::move(data));
            continue;
        }

        // Starts from an empty member, so that no link, path or PAX data of the one before
        // survives.
        member_ = Member{};
        member_.header = h;
        member_.type = t;
        member_.header_pos = pos;
        member_.size = *size;
        member_.stored = *size;
        std::optional<std::string> pax_path, pax_link;
        if (pax) {
            PaxRecords recs(*pax);
            while (auto r = recs.next()) {
                if (!*r) continue;
                // Copied, as the views point into *pax, which is moved away after the loop.
                if ((*r)->key == "path") pax_path = std::string((*r)->value);
                if ((*r)->key == "linkpath") pax_link = std::string((*r)->value);
            }
            member_.pax = std::move(*pax);
        }
        // A GNU long name goes before a PAX path, and both go before the header's own name. The
        // link below follows the same order and stays unset when its field is empty.
        member_.path = long_name ? std::move(*long_name) : pax_path ? std::move(*pax_path) : std::move(own_path);
        if (long_link)
            member_.link = std::move(*long_link);
        else if (pax_link)
            member_.link = std::move(*pax_link);
        else if (h[kLink] != 0)
            member_.link = std::string(field_text(h, kLink, kLinkLen));

        sparse_ = t == type::kGnuSparse;
        if (sparse_) {
            OMBIX_TRY(read_old_sparse(h));
            chunk_ = 0;
            logical_ = 0;
        }
        // Set after the sparse map has been read, so the extension blocks do not count as member
        // data.
        raw_left_ = member_.stored;
        return &member_;
    }
}

// Hands out stored bytes up to the end of the member, so a caller cannot run into the padding or
// the next header. It gives 0 at that end, and for an empty buffer.
IoResult<size_t> HeaderReader::read_raw(std::span<uint8_t> buf) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), raw_left_));
    if (want == 0) return size_t{0};
    OMBIX_ASSIGN(size_t n, in_.read(buf.first(want)));
    raw_left_ -= n;
    return n;
}

// Returns member data with holes filled in, one piece of hole or chunk a call, so short reads are
// normal. With one chunk {512, 100} and size 1000, a large buffer gets 512 zeros, then 100 stored
// bytes, then 388 zeros.
IoResult<size_t> HeaderReader::read_data(std::span<uint8_t> buf) {
    if (!sparse_) return read_raw(buf);
    // Old GNU sparse: holes before and between chunks come out as zeros.
    while (!buf.empty() && logical_ < member_.size) {
        if (chunk_ < chunks_.size()) {
            const SparseChunk& c = chunks_[chunk_];
            if (logical_ < c.offset) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), c.offset - logical_));
                std::memset(buf.data(), 0, n);
                logical_ += n;
                return n;
            }
            uint64_t end = c.offset + c.length;
            // Also passes over chunks of length 0, which would otherwise return 0 bytes and look
            // like the end of the data.
            if (logical_ >= end) {
                ++chunk_;
                continue;
            }
            size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - logical_));
            OMBIX_ASSIGN(size_t n, read_raw(buf.first(want)));
            // Advances by what arrived and not by what was asked, so a short read goes on at the
            // right place.
            logical_ += n;
            return n;
        }
        // Behind the last chunk the rest up to the real size is a hole.
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), member_.size - logical_));
        std::memset(buf.data(), 0, n);
        logical_ += n;
        return n;
    }
    return size_t{0};
}

}  // namespace ombix::tar
