/*
 * Turns a plain or compressed cpio stream into a forward-only series of entries for listing,
 * testing and extraction. CpioReader opens the payload as a CpioSource, and CpioWalk asks that
 * source for one header at a time and reads or skips the data before the next. The source keeps
 * the stream position, the unread data and the fill bytes of the current entry, and all reads and
 * skips must keep these in step. A trailer leads to a search for a following archive, which may
 * switch a plain file to a decoder midway. Data sums are checked when an entry is read to its end,
 * stream and payload checks when the walk finishes.
 */
#include "engine/formats/cpio/cpio.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/io/read_ahead.hpp"
#include "engine/text/codepage.hpp"

namespace ombix {

namespace {

constexpr std::string_view kTrailer = "TRAILER!!!";
constexpr size_t kSkipBuffer = 8 * 1024;

// Newc and Crc have the same header layout and differ in whether the check field is used. Binary
// covers both byte orders.
enum class Form : uint8_t { Odc, Newc, Crc, Binary };

// The binary magic is octal 070707, which is 0x71C7, stored with either byte first.
bool binary_magic(const std::array<uint8_t, 6>& m) {
    return (m[0] == 0xC7 && m[1] == 0x71) || (m[0] == 0x71 && m[1] == 0xC7);
}

// Five digits are shared by the ASCII forms; header_from picks the form by the sixth.
bool ascii_magic(const std::array<uint8_t, 6>& m) { return std::memcmp(m.data(), "07070", 5) == 0; }

// A fixed-width ASCII number: every character a digit of the base.
Result<uint64_t> number(std::span<const uint8_t> h, size_t at, size_t len, unsigned base) {
    // The widest fields are 11 octal digits (33 bits) and 8 hexadecimal ones (32 bits), so v
    // cannot overflow.
    uint64_t v = 0;
    for (size_t i = at; i < at + len; ++i) {
        uint8_t c = h[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else d = 16;
        // The value 16 marks a character that is no digit and fails for both bases; an '8' in an
        // octal field fails here too. Blanks are not accepted as padding.
        if (d >= base) return fail(EngineError::corrupt("bad number in CPIO header"));
        v = v * base + d;
    }
    return v;
}

// Bytes needed to reach the next multiple of align: 3 for position 113 and align 4, 0 for position
// 116. An align of 1 never fills; 0 is not allowed.
uint64_t fill_after(uint64_t position, uint64_t align) {
    uint64_t r = position % align;
    return r == 0 ? 0 : align - r;
}

EngineError sum_mismatch(std::string_view name) { return EngineError::corrupt(std::string(name) + ": checksum mismatch"); }

// The stream codec of a compressed stream that detect_magic names.
std::optional<CodecKind> compressed_codec(ArchiveFormat f) {
    auto c = format::stream_codec(f);
    if (!c || *c == CodecKind::None) return std::nullopt;
    return c;
}

}  // namespace

EntryKind CpioHeader::kind() const {
    // Type bits of 0 are taken as a regular file, like 0100000.
    switch (mode & 0170000) {
    case 0:
    case 0100000: return EntryKind::File;
    case 0040000: return EntryKind::Folder;
    case 0120000: return EntryKind::Symlink;
    default: return EntryKind::Other;
    }
}

// position_ starts at 0 even when offset does not, so header offsets and alignment count from the
// start of the cpio data and not of the file.
CpioSource::CpioSource(ArchiveSourcePtr file, uint64_t offset, std::string prefix)
    : prefix_(std::move(prefix)), file_(std::move(file)), file_offset_(offset), buf_(kFileBuffer) {}

CpioSource::CpioSource(ByteSourcePtr decoded, std::string prefix)
    : prefix_(std::move(prefix)), buf_(kStreamBuffer), decoder_(std::move(decoded)) {}

// One read of the stream itself: the decoder, or the file at its offset.
IoResult<size_t> CpioSource::read_stream(std::span<uint8_t> out) {
    // The decoder goes first because after switch_to_compressed both decoder_ and file_ are set,
    // and the plain file must no longer be read.
    if (decoder_) return decoder_->read(out);
    auto n = file_->read_at(out, file_offset_);
    if (n) file_offset_ += *n;
    return n;
}

// May return fewer bytes than asked, and 0 at the end of the stream. It does not move position_:
// each caller adds what it took.
IoResult<size_t> CpioSource::read_raw(std::span<uint8_t> out) {
    for (;;) {
        // Buffered bytes come before any new read, even for a large request; otherwise data would
        // arrive out of order.
        if (buf_pos_ < buf_len_) {
            size_t k = std::min(out.size(), buf_len_ - buf_pos_);
            std::memcpy(out.data(), buf_.data() + buf_pos_, k);
            buf_pos_ += k;
            return k;
        }
        // Large reads go straight through; small ones (headers, names, the
        // bytes after a trailer) are served from the buffer.
        auto n = read_stream(out.size() >= buf_.size() ? out : std::span<uint8_t>(buf_));
        if (!n) return n;
        if (out.size() >= buf_.size() || *n == 0) return n;
        buf_pos_ = 0;
        buf_len_ = *n;
    }
}

// Fills out completely or fails. position_ moves only on success, so the error can tell an empty
// stream (nothing read since position 0) from one cut short.
Status CpioSource::read_exact(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        auto n = read_raw(out.subspan(got));
        if (!n) return fail(EngineError::from_io(n.error()));
        if (*n == 0)
            return fail(EngineError::corrupt(position_ + got == 0 ? "empty archive" : "archive ends without a trailer"));
        got += *n;
    }
    position_ += got;
    return {};
}

Status CpioSource::skip(uint64_t n) {
    if (n == 0) return {};
    // A decoder cannot seek, so the bytes are read and thrown away, and an early end is noticed
    // here.
    if (decoder_) {
        std::array<uint8_t, kSkipBuffer> scratch;
        for (uint64_t left = n; left > 0;) {
            auto r = read_raw(std::span(scratch).first(static_cast<size_t>(std::min<uint64_t>(left, scratch.size()))));
            if (!r) return fail(EngineError::from_io(r.error()));
            if (*r == 0) return fail(EngineError::corrupt("unexpected end of data"));
            left -= *r;
        }
    } else if (n <= buf_len_ - buf_pos_) {
        buf_pos_ += static_cast<size_t>(n);
    } else {
        // Past the buffer: the next read starts there; a skip past the end of
        // the file shows as a header that cannot be read.
        file_offset_ = add_saturating(file_offset_, n - (buf_len_ - buf_pos_));
        // Unread buffered bytes count toward the skip: with 100 of them and n = 1000, file_offset_
        // moves on by 900. Emptying the buffer keeps read_raw from serving bytes that were
        // skipped.
        buf_pos_ = buf_len_ = 0;
    }
    position_ += n;
    return {};
}

// Ends at the entry's size and not at the stream's, so a caller that reads to 0 cannot run into
// the fill or the next header. A stream that stops earlier is an error, not an end.
IoResult<size_t> CpioSource::EntryReader::read(std::span<uint8_t> buf) {
    if (s_.remaining_ == 0 || buf.empty()) return size_t{0};
    if (buf.size() > s_.remaining_) buf = buf.first(static_cast<size_t>(s_.remaining_));
    OMBIX_ASSIGN(size_t n, s_.read_raw(buf));
    if (n == 0) return fail(IoError::invalid_data("unexpected end of data"));
    // Adds unsigned byte values modulo 2^32. Data passed over by skip() is not summed, so
    // sum_mismatch() means something only after the whole entry was read here.
    if (s_.verify_)
        for (size_t i = 0; i < n; ++i) s_.sum_ += buf[i];
    s_.position_ += n;
    s_.remaining_ -= n;
    return n;
}

Status CpioSource::consume_entry(std::span<uint8_t> buf, Progress& progress) {
    // remaining_ is cleared as the skip starts, or next_header would skip the same data again. The
    // fill stays for next_header.
    if (!decoder_) return skip(std::exchange(remaining_, 0));
    // Reading through the entry reader keeps a decoder's end visible as
    // "unexpected end of data" inside the entry.
    OMBIX_TRY(kit::drain(entry_, buf, progress, false));
    return {};
}

// Reads the decoder directly, past buf_ and without counting in position_, so no header can be
// read from this source afterwards.
Status CpioSource::finish_stream(std::span<uint8_t> buf, Progress& progress) {
    if (!decoder_) return {};
    for (;;) {
        OMBIX_TRY(progress.check());
        auto n = decoder_->read(buf);
        if (!n) return fail(EngineError::from_io(n.error()));
        if (*n == 0) return {};
    }
}

Result<std::optional<CpioHeader>> CpioSource::next_header() {
    if (ended_) return std::optional<CpioHeader>();
    // Data left unread and the fill go together, so a caller may leave an entry at any point. The
    // fields are cleared only after the skip has used them.
    OMBIX_TRY(skip(remaining_ + fill_));
    remaining_ = fill_ = 0;
    verify_ = false;
    sum_ = 0;
    std::array<uint8_t, 6> magic;
    // Taken before the magic is read, since that read moves position_ on by 6.
    const uint64_t offset = position_;
    OMBIX_TRY(read_exact(magic));
    return header_from(magic, offset);
}

// Takes a magic that has already been read, because after_trailer has to consume the next
// archive's magic to recognise it. The loop goes round once for each trailer that another archive
// follows.
Result<std::optional<CpioHeader>> CpioSource::header_from(std::array<uint8_t, 6> magic, uint64_t offset) {
    for (;;) {
        Form form;
        size_t rest;
        if (binary_magic(magic)) {
            // rest is the header length without the 6 magic bytes: 26, 76 and 110 bytes give 20,
            // 70 and 104.
            form = Form::Binary, rest = 20;
        } else if (ascii_magic(magic) && magic[5] == '7') {
            form = Form::Odc, rest = 70;
        } else if (ascii_magic(magic) && (magic[5] == '1' || magic[5] == '2')) {
            form = magic[5] == '1' ? Form::Newc : Form::Crc, rest = 104;
        } else if (ascii_magic(magic) && magic[5] == 'X') {
            return fail(EngineError::unsupported("RPM payloads in the stripped CPIO layout (files over 4 GiB)"));
        } else {
            return fail(EngineError::corrupt("no CPIO header at offset " + std::to_string(offset)));
        }
        std::array<uint8_t, 110> h;
        std::copy(magic.begin(), magic.end(), h.begin());
        OMBIX_TRY(read_exact(std::span(h).subspan(6, rest)));

        CpioHeader hdr;
        hdr.offset = offset;
        uint64_t device = 0, name_size = 0, align = 1;
        uint32_t check = 0;
        if (form == Form::Binary) {
            const bool le = magic[0] == 0xC7;
            // Words are counted from the start of the header, the magic being word 0. Values of 32
            // bits keep their high word first in both byte orders: size words 1 and 2 make 65538.
            auto word = [&](size_t i) -> uint32_t { return le ? le16(h.data() + 2 * i) : be16(h.data() + 2 * i); };
            device = word(1);
            hdr.inode = word(2);
            hdr.mode = word(3);
            hdr.links = word(6);
            hdr.mtime = static_cast<int64_t>(word(8) << 16 | word(9));
            name_size = word(10);
            hdr.size = word(11) << 16 | word(12);
            align = 2;
        } else if (form == Form::Odc) {
            // This form has no fill, so align stays 1 and the data follows the name directly.
            OMBIX_ASSIGN(device, number(h, 6, 6, 8));
            OMBIX_ASSIGN(hdr.inode, number(h, 12, 6, 8));
            OMBIX_ASSIGN(uint64_t mode, number(h, 18, 6, 8));
            OMBIX_ASSIGN(uint64_t links, number(h, 36, 6, 8));
            OMBIX_ASSIGN(uint64_t mtime, number(h, 48, 11, 8));
            OMBIX_ASSIGN(name_size, number(h, 59, 6, 8));
            OMBIX_ASSIGN(hdr.size, number(h, 65, 11, 8));
            hdr.mode = static_cast<uint32_t>(mode);
            hdr.links = static_cast<uint32_t>(links);
            hdr.mtime = static_cast<int64_t>(mtime);
        } else {
            OMBIX_ASSIGN(hdr.inode, number(h, 6, 8, 16));
            OMBIX_ASSIGN(uint64_t mode, number(h, 14, 8, 16));
            OMBIX_ASSIGN(uint64_t links, number(h, 38, 8, 16));
            OMBIX_ASSIGN(uint64_t mtime, number(h, 46, 8, 16));
            OMBIX_ASSIGN(hdr.size, number(h, 54, 8, 16));
            OMBIX_ASSIGN(uint64_t major, number(h, 62, 8, 16));
            OMBIX_ASSIGN(uint64_t minor, number(h, 70, 8, 16));
            OMBIX_ASSIGN(name_size, number(h, 94, 8, 16));
            OMBIX_ASSIGN(uint64_t sum, number(h, 102, 8, 16));
            // The two 32-bit halves share one key, so major 8, minor 1 and major 1, minor 8 stay
            // apart.
            device = major << 32 | minor;
            hdr.mode = static_cast<uint32_t>(mode);
            hdr.links = static_cast<uint32_t>(links);
            hdr.mtime = static_cast<int64_t>(mtime);
            check = static_cast<uint32_t>(sum);
            align = 4;
        }
        // The size includes the closing NUL, so 0 is invalid. The upper limit is checked before
        // the name buffer is allocated.
        if (name_size < 1 || name_size > kMaxName)
            return fail(EngineError::corrupt("bad name size " + std::to_string(name_size) + " at offset " +
                                             std::to_string(offset)));
        std::vector<uint8_t> raw(static_cast<size_t>(name_size));
        OMBIX_TRY(read_exact(raw));
        // The fill follows header and name together: a newc header at 0 with a 4-byte name ends at
        // 114, so 2 bytes are skipped and the data starts at 116.
        OMBIX_TRY(skip(fill_after(position_, align)));
        auto nul = std::find(raw.begin(), raw.end(), 0);
        std::string_view name = as_text(std::span(raw.begin(), nul));

        // Compared before the prefix is added, which would hide the trailer.
        if (name == kTrailer) {
            OMBIX_ASSIGN(std::optional<Magic> next, after_trailer());
            if (!next) {
                ended_ = true;
                return std::optional<CpioHeader>();
            }
            magic = *next;
            // after_trailer has read the 6 magic bytes, so the new header began that far back.
            offset = position_ - 6;
            continue;
        }
        hdr.name = prefix_;
        codepage::append_unix_name(hdr.name, name);
        // Archives in one stream may reuse inode numbers. The archive number keeps their hard
        // links apart: device 0x801 in the second archive becomes 0x1000000000801.
        hdr.device_key = device ^ (archive_number_ << 48);
        remaining_ = hdr.size;
        // Worked out now for the position after the data: data at 116 with size 5 ends at 121 and
        // needs 3 fill bytes.
        fill_ = fill_after(position_ + hdr.size, align);
        // The crc form sums regular files only; writers leave the field 0
        // for links and the rest.
        verify_ = form == Form::Crc && hdr.kind() == EntryKind::File;
        expected_ = check;
        sum_ = 0;
        return std::optional(std::move(hdr));
    }
}

// Passes over zero padding of any length, then judges the next six bytes. Too few bytes, or bytes
// of no known kind, count as the end of the stream and not as damage.
Result<std::optional<CpioSource::Magic>> CpioSource::after_trailer() {
    std::array<uint8_t, 6> m{};
    for (;;) {
        auto n = read_raw(std::span(m).first(1));
        if (!n) return fail(EngineError::from_io(n.error()));
        if (*n == 0) return std::optional<Magic>();
        ++position_;
        if (m[0] != 0) break;
    }
    size_t got = 1;
    while (got < m.size()) {
        auto n = read_raw(std::span(m).subspan(got));
        if (!n) return fail(EngineError::from_io(n.error()));
        if (*n == 0) {
            // The first nonzero byte was already counted in the loop above, hence got - 1 here and
            // 5 below.
            position_ += got - 1;
            return std::optional<Magic>();
        }
        got += *n;
    }
    position_ += 5;
    if (binary_magic(m) || ascii_magic(m)) {
        ++archive_number_;
        return std::optional<Magic>(m);
    }
    if (decoder_) return std::optional<Magic>();
    // A plain archive followed by a compressed one (an initramfs, say).
    const uint64_t at = file_offset_ - (buf_len_ - buf_pos_) - 6;
    // The file offset of the six bytes just read, worked out before the switch empties the buffer:
    // with file_offset_ at 262144 and 1000 bytes unread, the next byte is at 261144 and the magic
    // at 261138.
    OMBIX_ASSIGN(bool switched, switch_to_compressed(at));
    if (!switched) return std::optional<Magic>();
    ++archive_number_;
    // The decoded archive aligns from its own first byte. A multiple of 512 is also one of 2 and
    // 4, so the fill still comes out right: 1030 becomes 1536.
    position_ = (position_ + 511) / 512 * 512;
    OMBIX_TRY(read_exact(m));
    return std::optional<Magic>(m);
}

// Gives false and leaves the source unchanged when no known codec starts at this offset. On
// success later reads come from the decoder and decoded() turns true.
Result<bool> CpioSource::switch_to_compressed(uint64_t at) {
    std::array<uint8_t, 512> head;
    auto n = file_->read_full_at(head, at);
    if (!n) return fail(EngineError::io(n.error()));
    auto codec = compressed_codec(format::detect_magic(std::span(head).first(*n)));
    if (!codec) return false;
    OMBIX_ASSIGN(decoder_, codec::open_decoder(std::make_unique<SourceReader>(file_, at), *codec));
    buf_.resize(kStreamBuffer);
    buf_.shrink_to_fit();
    // What is left in the buffer is compressed data from the file and must not be taken for
    // decoded bytes.
    buf_pos_ = buf_len_ = 0;
    return true;
}

IoResult<size_t> CpioEntryData::read(std::span<uint8_t> buf) {
    OMBIX_ASSIGN(size_t n, src_.entry().read(buf));
    // A result of 0 for an empty buf is not the end of the entry. ended_ makes the sum check run
    // once, so reads after a mismatch give 0 and not the error again.
    if (n != 0 || buf.empty() || ended_) return n;
    ended_ = true;
    if (src_.sum_mismatch()) return fail(EngineError::into_io(sum_mismatch(name_)));
    return n;
}

// Needed for each new entry: with ended_ left set, the next entry's sum would not be checked.
void CpioEntryData::reset(std::string_view name) {
    name_.assign(name);
    ended_ = false;
}

namespace cpio {

NewEntry listing_entry(const CpioHeader& h, bool packed) {
    const EntryKind kind = h.kind();
    NewEntry e;
    e.path = h.name;
    e.kind = kind;
    e.size = kind == EntryKind::File ? h.size : 0;
    if (kind == EntryKind::File && packed) e.packed = h.size;
    e.mode = h.permissions();
    e.time = EntryTime::utc(h.mtime);
    e.offset = h.offset;
    return e;
}

namespace {

class CpioWalk final : public kit::EntryWalk {
public:
    CpioWalk(std::unique_ptr<CpioSource> src, kit::Purpose purpose, bool packed, AtEnd at_end)
        : src_(std::move(src)), purpose_(purpose), packed_(packed), at_end_(std::move(at_end)), data_(*src_) {}

    Result<std::optional<kit::SequentialEntry>> next(Progress& progress) override {
        OMBIX_ASSIGN(std::optional<CpioHeader> h, src_->next_header());
        if (!h) return std::nullopt;
        OMBIX_TRY(progress.check());
        header_ = std::move(*h);
        data_.reset(header_.name);
        kit::SequentialEntry se;
        // Asked after next_header, since that call may have switched to a decoder; from then on
        // the sizes no longer describe bytes in the file.
        se.entry = listing_entry(header_, packed_ && !src_->decoded());
        const EntryKind kind = se.entry.kind;
        // Only a file's data length is its listed size.
        se.size_exact = kind == EntryKind::File;
        // A link count below 2 means no other name to group with, so such files carry no node.
        if (kind == EntryKind::File && header_.links >= 2) se.node = std::pair(header_.device_key, header_.inode);
        if (kind == EntryKind::Symlink && purpose_ == kit::Purpose::Extract) {
            // Checked before the buffer is allocated. The entry is marked damaged and its data
            // left unread, so the next header still lies where it is expected.
            if (header_.size > CpioSource::kMaxName) {
                se.damaged = "link target too long";
            } else {
                std::vector<uint8_t> text(static_cast<size_t>(header_.size));
                if (auto r = io::read_exact(data_, text); !r)
                    return fail(EngineError::from_io(r.error(), {IoContext::Stage::Data}));
                link_ = codepage::unix_name(as_text(text));
                se.link_target = link_;
            }
        }
        return se;
    }

    ByteSource& data() override { return data_; }

    Status finish(Progress& progress) override {
        // The decoder's own checks come first, so a broken stream is reported before at_end_ runs.
        OMBIX_TRY(src_->finish_stream(scratch(), progress));
        if (at_end_) OMBIX_TRY(at_end_(scratch(), progress));
        return {};
    }

    Result<uint64_t> skip(Progress& progress) override {
        // Read before consume_entry, which brings the remaining count to 0.
        const uint64_t left = src_->remaining();
        // A test checks the sums of what it passes over too.
        if (purpose_ == kit::Purpose::Test) return kit::drain(data_, scratch(), progress, false);
        // A plain file is skipped by offset and needs no buffer, so none is allocated for it.
        OMBIX_TRY(src_->consume_entry(src_->decoded() ? scratch() : std::span<uint8_t>(), progress));
        return left;
    }

private:
    std::span<uint8_t> scratch() {
        if (scratch_.empty()) scratch_.resize(kit::kSkipBuffer);
        return scratch_;
    }

    // Must stay declared before data_, which holds a reference to the source: it is then built
    // first and destroyed last.
    std::unique_ptr<CpioSource> src_;
    kit::Purpose purpose_;
    bool packed_;
    AtEnd at_end_;
    CpioHeader header_;
    CpioEntryData data_;
    std::string link_;
    std::vector<uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<kit::EntryWalk> kit_walk(std::unique_ptr<CpioSource> src, kit::Purpose purpose, bool packed_sizes,
                                         AtEnd at_end) {
    return std::make_unique<CpioWalk>(std::move(src), purpose, packed_sizes, std::move(at_end));
}

Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source) {
    std::array<uint8_t, 512> head;
    auto n = source->read_full_at(head, 0);
    if (!n) return fail(EngineError::io(n.error()));
    auto f = format::detect_magic(std::span(head).first(*n));
    // For a compressed file this settles just the outer codec. Whether cpio data lies inside shows
    // when the first header is read.
    std::optional<CodecKind> codec = f == ArchiveFormat::Cpio ? std::optional(CodecKind::None) : compressed_codec(f);
    if (!codec) return fail(EngineError::unsupported("not a CPIO archive"));
    return ArchiveReaderPtr(std::make_unique<CpioReader>(std::move(source), 0, *codec, ArchiveFormat::Cpio));
}

}  // namespace cpio

// Each call starts a fresh source at offset_, so walks do not share a stream position.
Result<std::unique_ptr<CpioSource>> CpioReader::open_payload(bool read_ahead) const {
    if (codec_ == CodecKind::None) return std::make_unique<CpioSource>(source_, offset_);
    OMBIX_ASSIGN(ByteSourcePtr dec, codec::open_decoder(std::make_unique<SourceReader>(source_, offset_), codec_));
    if (read_ahead && codec_ != CodecKind::Lz4) dec = std::make_unique<io::ReadAhead>(std::move(dec));
    return std::make_unique<CpioSource>(std::move(dec));
}

Result<std::unique_ptr<kit::EntryWalk>> CpioReader::walk(const kit::WalkRequest& request) {
    OMBIX_ASSIGN(auto src, open_payload(request.purpose == kit::Purpose::Extract));
    // Listings of RPM packages never carry packed sizes.
    const bool packed = format_ == ArchiveFormat::Cpio && codec_ == CodecKind::None;
    // The callback holds a pointer to this reader, which must therefore outlive the walk.
    cpio::AtEnd at_end;
    // The digest covers the whole payload: a test of some entries leaves it.
    if (request.purpose == kit::Purpose::Test && !request.selective && check_)
        at_end = [this](std::span<uint8_t> buf, Progress& progress) { return verify_payload(buf, progress); };
    return cpio::kit_walk(std::move(src), request.purpose, packed, std::move(at_end));
}

// Reads the stored bytes again from check_->from to the end of the source, apart from the cpio
// stream, so compressed bytes are digested as they lie in the file. A digest of kind None passes
// without reading.
Status CpioReader::verify_payload(std::span<uint8_t> buf, Progress& progress) const {
    if (!check_) return {};
    DigestState digest(check_->expected.kind);
    if (digest.kind() == DigestKind::None) return {};
    for (uint64_t at = check_->from;;) {
        OMBIX_TRY(progress.check());
        auto n = source_->read_at(buf, at);
        if (!n) return fail(EngineError::io(n.error()));
        if (*n == 0) break;
        digest.update(buf.first(*n));
        at += *n;
    }
    if (!digest.matches(check_->expected)) return fail(EngineError::corrupt("payload digest mismatch"));
    return {};
}

}  // namespace ombix
