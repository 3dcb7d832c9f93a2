#include "engine/formats/cpio/cpio.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/output.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/extract/pipeline.hpp"
#include "engine/io/read_ahead.hpp"
#include "engine/text/codepage.hpp"

namespace ombix {

namespace {

constexpr std::string_view kTrailer = "TRAILER!!!";
constexpr size_t kSkipBuffer = 8 * 1024;

enum class Form : uint8_t { Odc, Newc, Crc, Binary };

bool binary_magic(const std::array<uint8_t, 6>& m) {
    return (m[0] == 0xC7 && m[1] == 0x71) || (m[0] == 0x71 && m[1] == 0xC7);
}

bool ascii_magic(const std::array<uint8_t, 6>& m) { return std::memcmp(m.data(), "07070", 5) == 0; }

// A fixed-width ASCII number: every character a digit of the base.
Result<uint64_t> number(std::span<const uint8_t> h, size_t at, size_t len, unsigned base) {
    uint64_t v = 0;
    for (size_t i = at; i < at + len; ++i) {
        uint8_t c = h[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else d = 16;
        if (d >= base) return fail(EngineError::corrupt("bad number in CPIO header"));
        v = v * base + d;
    }
    return v;
}

uint64_t fill_after(uint64_t position, uint64_t align) {
    uint64_t r = position % align;
    return r == 0 ? 0 : align - r;
}

// With a selection: the walk stops once it is at or past the last selected
// index (an empty selection reads one header).
bool done_after(const cpio::Selection& sel, uint64_t index) { return sel && (sel->empty() || index >= sel->back()); }

EngineError sum_mismatch(std::string_view name) { return EngineError::corrupt(std::string(name) + ": checksum mismatch"); }

// The stream codec of a compressed stream that detect_magic names.
std::optional<CodecKind> compressed_codec(ArchiveFormat f) {
    auto c = format::stream_codec(f);
    if (!c || *c == CodecKind::None) return std::nullopt;
    return c;
}

}  // namespace

EntryKind CpioHeader::kind() const {
    switch (mode & 0170000) {
    case 0:
    case 0100000: return EntryKind::File;
    case 0040000: return EntryKind::Folder;
    case 0120000: return EntryKind::Symlink;
    default: return EntryKind::Other;
    }
}

CpioSource::CpioSource(ArchiveSourcePtr file, uint64_t offset, std::string prefix)
    : prefix_(std::move(prefix)), file_(std::move(file)), file_offset_(offset), buf_(kFileBuffer) {}

CpioSource::CpioSource(ByteSourcePtr decoded, std::string prefix)
    : prefix_(std::move(prefix)), buf_(kStreamBuffer), decoder_(std::move(decoded)) {}

// One read of the stream itself: the decoder, or the file at its offset.
IoResult<size_t> CpioSource::read_stream(std::span<uint8_t> out) {
    if (decoder_) return decoder_->read(out);
    auto n = file_->read_at(out, file_offset_);
    if (n) file_offset_ += *n;
    return n;
}

IoResult<size_t> CpioSource::read_raw(std::span<uint8_t> out) {
    for (;;) {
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
        buf_pos_ = buf_len_ = 0;
    }
    position_ += n;
    return {};
}

IoResult<size_t> CpioSource::EntryReader::read(std::span<uint8_t> buf) {
    if (s_.remaining_ == 0 || buf.empty()) return size_t{0};
    if (buf.size() > s_.remaining_) buf = buf.first(static_cast<size_t>(s_.remaining_));
    OMBIX_ASSIGN(size_t n, s_.read_raw(buf));
    if (n == 0) return fail(IoError::invalid_data("unexpected end of data"));
    if (s_.verify_)
        for (size_t i = 0; i < n; ++i) s_.sum_ += buf[i];
    s_.position_ += n;
    s_.remaining_ -= n;
    return n;
}

Status CpioSource::consume_entry(std::span<uint8_t> buf, Progress& progress) {
    if (!decoder_) return skip(std::exchange(remaining_, 0));
    // Reading through the entry reader keeps a decoder's end visible as
    // "unexpected end of data" inside the entry.
    OMBIX_TRY(kit::drain(entry_, buf, progress, false));
    return {};
}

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
    OMBIX_TRY(skip(remaining_ + fill_));
    remaining_ = fill_ = 0;
    verify_ = false;
    sum_ = 0;
    std::array<uint8_t, 6> magic;
    const uint64_t offset = position_;
    OMBIX_TRY(read_exact(magic));
    return header_from(magic, offset);
}

Result<std::optional<CpioHeader>> CpioSource::header_from(std::array<uint8_t, 6> magic, uint64_t offset) {
    for (;;) {
        Form form;
        size_t rest;
        if (binary_magic(magic)) {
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
            device = major << 32 | minor;
            hdr.mode = static_cast<uint32_t>(mode);
            hdr.links = static_cast<uint32_t>(links);
            hdr.mtime = static_cast<int64_t>(mtime);
            check = static_cast<uint32_t>(sum);
            align = 4;
        }
        if (name_size < 1 || name_size > kMaxName)
            return fail(EngineError::corrupt("bad name size " + std::to_string(name_size) + " at offset " +
                                             std::to_string(offset)));
        std::vector<uint8_t> raw(static_cast<size_t>(name_size));
        OMBIX_TRY(read_exact(raw));
        OMBIX_TRY(skip(fill_after(position_, align)));
        auto nul = std::find(raw.begin(), raw.end(), 0);
        std::string_view name = as_text(std::span(raw.begin(), nul));

        if (name == kTrailer) {
            OMBIX_ASSIGN(std::optional<Magic> next, after_trailer());
            if (!next) {
                ended_ = true;
                return std::optional<CpioHeader>();
            }
            magic = *next;
            offset = position_ - 6;
            continue;
        }
        hdr.name = prefix_;
        codepage::append_unix_name(hdr.name, name);
        hdr.device_key = device ^ (archive_number_ << 48);
        remaining_ = hdr.size;
        fill_ = fill_after(position_ + hdr.size, align);
        // The crc form sums regular files only; writers leave the field 0
        // for links and the rest.
        verify_ = form == Form::Crc && hdr.kind() == EntryKind::File;
        expected_ = check;
        sum_ = 0;
        return std::optional(std::move(hdr));
    }
}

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
    OMBIX_ASSIGN(bool switched, switch_to_compressed(at));
    if (!switched) return std::optional<Magic>();
    ++archive_number_;
    position_ = (position_ + 511) / 512 * 512;
    OMBIX_TRY(read_exact(m));
    return std::optional<Magic>(m);
}

Result<bool> CpioSource::switch_to_compressed(uint64_t at) {
    std::array<uint8_t, 512> head;
    auto n = file_->read_full_at(head, at);
    if (!n) return fail(EngineError::io(n.error()));
    auto codec = compressed_codec(format::detect_magic(std::span(head).first(*n)));
    if (!codec) return false;
    OMBIX_ASSIGN(decoder_, codec::open_decoder(std::make_unique<SourceReader>(file_, at), *codec));
    buf_.resize(kStreamBuffer);
    buf_.shrink_to_fit();
    buf_pos_ = buf_len_ = 0;
    return true;
}

// ---- links ------------------------------------------------------------

namespace cpio {

Result<uint64_t> list_entries(CpioSource& src, bool packed_sizes, EntrySink& sink, Progress& progress) {
    std::vector<uint8_t> scratch;
    for (uint64_t count = 0;; ++count) {
        OMBIX_ASSIGN(std::optional<CpioHeader> h, src.next_header());
        if (!h) return count;
        OMBIX_TRY(progress.check());
        const EntryKind kind = h->kind();
        NewEntry e;
        e.path = h->name;
        e.kind = kind;
        e.size = kind == EntryKind::File ? h->size : 0;
        if (kind == EntryKind::File && packed_sizes && !src.decoded()) e.packed = h->size;
        e.mode = h->permissions();
        e.time = EntryTime::utc(h->mtime);
        e.offset = h->offset;
        sink.add_entry(e);
        if (src.decoded() && scratch.empty()) scratch.resize(WorkerBuffer::kSize);
        OMBIX_TRY(src.consume_entry(scratch, progress));
    }
}

Result<WalkSummary> test_entries(CpioSource& src, uint64_t first_index, const Selection& sel,
                                 std::span<uint8_t> buf, Progress& progress) {
    std::string previous;
    for (uint64_t index = first_index;; ++index) {
        auto next = src.next_header();
        if (!next) {
            EngineError e = std::move(next).error();
            return fail(previous.empty() ? std::move(e) : EngineError::with_name(std::move(e), "after " + previous));
        }
        if (!*next) {
            OMBIX_TRY(src.finish_stream(buf, progress));
            return WalkSummary{true, index - first_index};
        }
        const CpioHeader& h = **next;
        previous = h.name;
        OMBIX_TRY(progress.check());
        const bool chosen = kit::selected(sel, index);
        auto n = kit::drain(src.entry(), buf, progress, chosen);
        if (!n) return fail(EngineError::with_name(std::move(n).error(), h.name));
        if (src.sum_mismatch()) return fail(sum_mismatch(h.name));
        if (chosen) {
            progress.add_items(1);
            progress.report_throttled();
        }
        if (done_after(sel, index)) return WalkSummary{false, index - first_index + 1};
    }
}

namespace {

// What one remembered inode costs beside its name.
constexpr uint64_t kNodeCost = 64;

// One extraction walk: the session, the lanes and the link record.
struct Extraction {
    CpioSource& src;
    OutputSession& session;
    WritePipeline& pipe;
    DeferredLinks& links;
    WorkerBuffer& wbuf;
    Progress& progress;

    // Writes the current entry's data under `path`. False: the writers
    // stopped.
    Result<bool> write(const CpioHeader& h, const std::string& path) {
        OutputEntry entry{path, h.size, h.permissions(), EntryTime::utc(h.mtime)};
        if (h.size > WritePipeline::kMaxJobBytes) {
            OMBIX_ASSIGN(std::optional<OutputFile> file, session.begin(entry, wbuf));
            if (!file) {
                OMBIX_TRY(kit::drain(src.entry(), wbuf.span(), progress, true));
                return true;
            }
            auto n = file->copy_from(src.entry(), progress, h.name);
            if (!n || src.sum_mismatch()) {
                file->discard();
                if (!n) return fail(std::move(n).error());
                return fail(sum_mismatch(h.name));
            }
            OMBIX_TRY(session.finish(std::move(*file)));
            return true;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(h.size));
        if (auto r = io::read_exact(src.entry(), bytes); !r) return fail(EngineError::from_io(r.error(), {IoContext::Stage::Data}));
        if (src.sum_mismatch()) return fail(sum_mismatch(h.name));
        progress.add_done(bytes.size());
        progress.report_throttled();
        return pipe.send(WriteJob{path, std::move(bytes), h.permissions(), EntryTime::utc(h.mtime)});
    }

    // A data member of a hard-link group. False: the writers stopped.
    Result<bool> linked_data(const CpioHeader& h, bool chosen) {
        const DeferredLinks::Key key{h.device_key, h.inode};
        std::vector<CpioHeader> group;
        if (auto it = links.pending.find(key); it != links.pending.end()) {
            group = std::move(it->second);
            links.pending.erase(it);
        }
        // Formats that store the data with every link (odc, binary): a later
        // member of an inode already written becomes a link to it, as
        // cpio -i and bsdtar make it.
        if (auto it = links.extracted.find(key); it != links.extracted.end() && it->second) {
            if (chosen) OMBIX_TRY(links.add_hard(h.name, *it->second));
            for (CpioHeader& g : group) OMBIX_TRY(links.add_hard(std::move(g.name), *it->second));
            return true;
        }
        std::optional<std::string> written;
        bool go_on = true;
        size_t first_link = 0;
        if (chosen) {
            written = h.name;
        } else if (!group.empty()) {
            written = group[0].name;
            first_link = 1;
        }
        if (written) {
            OMBIX_ASSIGN(go_on, write(h, *written));
            for (size_t i = first_link; i < group.size(); ++i)
                OMBIX_TRY(links.add_hard(std::move(group[i].name), *written));
        }
        auto [it, fresh] = links.extracted.try_emplace(key);
        if (fresh) OMBIX_TRY(links.charge(kNodeCost));
        auto& slot = it->second;
        if (written && !slot) {
            OMBIX_TRY(links.charge(written->size()));
            slot = std::move(written);
        }
        return go_on;
    }

    // A data-less member of a hard-link group.
    Status dataless_link(CpioHeader&& h) {
        const DeferredLinks::Key key{h.device_key, h.inode};
        if (auto it = links.extracted.find(key); it != links.extracted.end()) {
            if (!it->second) {
                session.skip_with_warning(h.name, "hard link target was not extracted");
                return {};
            }
            return links.add_hard(std::move(h.name), *it->second);
        }
        OMBIX_TRY(links.charge(h.name.size()));
        links.pending[key].push_back(std::move(h));
        return {};
    }

    // The groups whose data never came: the first link becomes an empty
    // file, the others link to it.
    Status settle_pending() {
        for (auto& [key, group] : links.pending) {
            if (group.empty()) continue;
            const CpioHeader& first = group[0];
            OutputEntry entry{first.name, 0, first.permissions(), EntryTime::utc(first.mtime)};
            OMBIX_ASSIGN(std::optional<OutputFile> file, session.begin(entry, wbuf));
            if (file) OMBIX_TRY(session.finish(std::move(*file)));
            for (size_t i = 1; i < group.size(); ++i) OMBIX_TRY(links.add_hard(std::move(group[i].name), first.name));
        }
        links.pending.clear();
        return {};
    }
};

}  // namespace

Result<WalkSummary> extract_entries(CpioSource& src, uint64_t first_index, const Selection& sel,
                                    OutputSession& session, WritePipeline& pipe, DeferredLinks& links,
                                    WorkerBuffer& wbuf, Progress& progress) {
    Extraction x{src, session, pipe, links, wbuf, progress};
    WalkSummary summary;
    for (uint64_t index = first_index;; ++index) {
        OMBIX_ASSIGN(std::optional<CpioHeader> next, src.next_header());
        if (!next) {
            summary.reached_end = true;
            OMBIX_TRY(src.finish_stream(wbuf.span(), progress));
            break;
        }
        summary.headers = index - first_index + 1;
        OMBIX_TRY(progress.check());
        if (pipe.stopped()) break;
        CpioHeader& h = *next;
        const bool chosen = kit::selected(sel, index);
        bool go_on = true;
        switch (h.kind()) {
        case EntryKind::Folder:
            if (chosen) OMBIX_TRY(session.make_folder({h.name, 0, h.permissions(), EntryTime::utc(h.mtime)}));
            break;
        case EntryKind::Symlink:
            if (chosen) {
                if (h.size > CpioSource::kMaxName) return fail(EngineError::corrupt(h.name + ": link target too long"));
                std::vector<uint8_t> target(static_cast<size_t>(h.size));
                if (auto r = io::read_exact(src.entry(), target); !r) return fail(EngineError::from_io(r.error(), {IoContext::Stage::Data}));
                if (src.sum_mismatch()) return fail(sum_mismatch(h.name));
                OMBIX_TRY(links.add_symlink(h.name, codepage::unix_name(as_text(target)), EntryTime::utc(h.mtime)));
            }
            break;
        case EntryKind::Other:
            if (chosen) session.skip_with_warning(h.name, "special file not extracted");
            break;
        case EntryKind::File:
            if (h.links < 2) {
                if (chosen) {
                    OMBIX_ASSIGN(go_on, x.write(h, h.name));
                }
            } else if (h.size == 0) {
                if (chosen) OMBIX_TRY(x.dataless_link(CpioHeader(h)));
            } else {
                OMBIX_ASSIGN(go_on, x.linked_data(h, chosen));
            }
            break;
        }
        if (!go_on) break;
        OMBIX_TRY(src.consume_entry(wbuf.span(), progress));
        if (chosen) {
            progress.add_items(1);
            progress.report_throttled();
        }
        if (done_after(sel, index) && links.pending.empty()) break;
    }
    OMBIX_TRY(x.settle_pending());
    return summary;
}

Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source) {
    std::array<uint8_t, 512> head;
    auto n = source->read_full_at(head, 0);
    if (!n) return fail(EngineError::io(n.error()));
    auto f = format::detect_magic(std::span(head).first(*n));
    std::optional<CodecKind> codec = f == ArchiveFormat::Cpio ? std::optional(CodecKind::None) : compressed_codec(f);
    if (!codec) return fail(EngineError::unsupported("not a CPIO archive"));
    return ArchiveReaderPtr(std::make_unique<CpioReader>(std::move(source), 0, *codec, ArchiveFormat::Cpio));
}

}  // namespace cpio

Result<std::unique_ptr<CpioSource>> CpioReader::open_payload(bool read_ahead) const {
    if (codec_ == CodecKind::None) return std::make_unique<CpioSource>(source_, offset_);
    OMBIX_ASSIGN(ByteSourcePtr dec, codec::open_decoder(std::make_unique<SourceReader>(source_, offset_), codec_));
    if (read_ahead && codec_ != CodecKind::Lz4) dec = std::make_unique<io::ReadAhead>(std::move(dec));
    return std::make_unique<CpioSource>(std::move(dec));
}

Status CpioReader::list(EntrySink& sink, Progress& progress) {
    OMBIX_ASSIGN(auto src, open_payload());
    const bool packed = format_ == ArchiveFormat::Cpio && codec_ == CodecKind::None;
    OMBIX_TRY(cpio::list_entries(*src, packed, sink, progress));
    return {};
}

Status CpioReader::test(const ExtractOptions& options, Progress& progress) {
    std::vector<uint8_t> buf(WorkerBuffer::kSize);
    OMBIX_ASSIGN(auto src, open_payload());
    OMBIX_ASSIGN(cpio::WalkSummary walked, cpio::test_entries(*src, 0, options.selection, buf, progress));
    // The digest covers the whole payload: a test of some entries leaves it.
    if (walked.reached_end && !options.selection) OMBIX_TRY(verify_payload(buf, progress));
    progress.report();
    return {};
}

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

Result<ExtractOutcome> CpioReader::extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                           Progress& progress) {
    DeferredLinks links;
    const cpio::Selection& sel = options.selection;
    auto body = [&](WritePipeline& pipe, OutputSession& session, WorkerBuffer& wbuf) -> Status {
        OMBIX_ASSIGN(auto src, open_payload(true));
        OMBIX_TRY(cpio::extract_entries(*src, 0, sel, session, pipe, links, wbuf, progress));
        return {};
    };
    auto closing = [&](OutputSession& session, WorkerBuffer&) -> Status {
        OMBIX_TRY(links.create_all(session, progress));
        progress.report();
        return {};
    };
    return WritePipeline::run(dest, options, progress, body, closing);
}

}  // namespace ombix
