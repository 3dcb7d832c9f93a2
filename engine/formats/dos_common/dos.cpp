/*
 * Walks an archive as a chain of headers and turns each entry's packed bytes into a checked
 * stream. Each operation on a DosReader opens a fresh DosWalk, which seeks its HeaderInput to the
 * next header, has the DosFormat parse it, and finds the following header by adding the packed
 * size to the data offset. Entry data is read from the source by offset, not through the
 * HeaderInput, so reading or ignoring it does not disturb the walk. A wrong length or checksum is
 * reported by the read that finds the end, so a consumer must read on to that point to know the
 * data is intact.
 */
#include "engine/formats/dos_common/dos.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/crc.hpp"
#include "engine/base/utf8.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/text/codepage.hpp"

namespace ombix {

namespace dos {

namespace {

constexpr size_t kPackedBuffer = 64 * 1024;
// The LZH decoder reads 8 KiB at a time; reads that large go straight to
// the file.
constexpr size_t kLzhPackedBuffer = 8 * 1024;

// Ends the inner stream after `limit` bytes.
class LimitReader final : public ByteSource {
public:
    LimitReader(ByteSourcePtr inner, uint64_t limit) : inner_(std::move(inner)), left_(limit) {}
    IoResult<size_t> read(std::span<uint8_t> out) override {
        if (left_ == 0 || out.empty()) return size_t{0};
        // The request is cut to what is left, so with left_ at 10 and a 4096-byte buffer the inner
        // stream is asked for 10 bytes. An inner stream that ends sooner simply ends this one too.
        OMBIX_ASSIGN(size_t n, inner_->read(out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), left_)))));
        left_ -= n;
        return n;
    }

private:
    ByteSourcePtr inner_;
    uint64_t left_;
};

}  // namespace

// May return less than asked before the archive ends: with 10 bytes buffered and 100 wanted it
// returns 10. Callers that need a full count must loop.
IoResult<size_t> HeaderInput::read(std::span<uint8_t> out) {
    if (out.empty()) return size_t{0};
    if (pos_ == len_) {
        // The consumed bytes are added to start_ before the buffer is emptied, so offset() stays
        // the same even if the refill then fails.
        start_ += pos_;
        pos_ = len_ = 0;
        if (out.size() >= buf_.size()) {
            OMBIX_ASSIGN(size_t n, source_->read_full_at(out, start_));
            start_ += n;
            return n;
        }
        OMBIX_ASSIGN(len_, source_->read_full_at(buf_, start_));
        if (len_ == 0) return size_t{0};
    }
    size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

void HeaderInput::seek(uint64_t offset) {
    // The first test keeps the subtraction from wrapping. The end of the buffer counts as inside:
    // with start_ 1000 and len_ 200, offset 1200 only moves pos_ and the next read refills, while
    // 1201 drops the buffer.
    if (offset >= start_ && offset - start_ <= len_) {
        pos_ = static_cast<size_t>(offset - start_);
        return;
    }
    start_ = offset;
    pos_ = len_ = 0;
}

IoResult<std::span<const uint8_t>> HeaderInput::peek(size_t n) {
    // A request is capped at the buffer's capacity. The span returned points into buf_, so a later
    // read or peek can overwrite it.
    n = std::min(n, buf_.size());
    if (len_ - pos_ < n) {
        size_t rest = len_ - pos_;
        // The unread tail moves to the front and the rest of the buffer is filled behind it. With
        // 100 bytes left in a 16384-byte buffer, up to 16284 are read from start_ + 100, and
        // offset() does not change.
        std::memmove(buf_.data(), buf_.data() + pos_, rest);
        start_ += pos_;
        pos_ = 0;
        len_ = rest;
        OMBIX_ASSIGN(size_t got, source_->read_full_at(std::span(buf_).subspan(rest), start_ + rest));
        len_ += got;
    }
    return std::span<const uint8_t>(buf_.data() + pos_, std::min(n, len_ - pos_));
}

Status read_header_exact(ByteSource& in, std::span<uint8_t> buf) {
    OMBIX_ASSIGN(bool got, read_exact_or_end(in, buf));
    // Where read_exact_or_end accepts a missing header as the end, here it is the same error as a
    // partial one.
    if (!got && !buf.empty()) return fail(EngineError::corrupt("header is cut short"));
    return {};
}

Result<bool> read_exact_or_end(ByteSource& in, std::span<uint8_t> buf) {
    auto n = io::read_full(in, buf);
    if (!n) return fail(EngineError::io(n.error()));
    // For a 4-byte buffer, 0 bytes answer false, 1 to 3 are a cut header and 4 answer true. An
    // empty buffer answers true.
    if (*n == 0 && !buf.empty()) return false;
    if (*n < buf.size()) return fail(EngineError::corrupt("header is cut short"));
    return true;
}

std::string decode_name(const NameTable& names, std::span<const uint8_t> bytes) {
    std::string text;
    if (utf8::valid(as_text(bytes))) text.assign(as_text(bytes));
    else codepage::decode(names, bytes, text);
    // Done after decoding, when the text is UTF-8: there the backslash byte never occurs inside a
    // longer character, so no other character is damaged.
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

EngineError after_context(EngineError e, std::string_view previous) {
    // Before the first entry there is no previous name, and I/O failures pass unchanged because
    // they say nothing about a place in the archive.
    if (previous.empty() || !(e.is(EngineError::Kind::Corrupt) || e.is(EngineError::Kind::Unsupported))) return e;
    return EngineError::with_name(std::move(e), "after " + std::string(previous));
}

EngineError decode_error(const IoError& e, std::string_view name) {
    // A carried error is looked for first: it already has its kind and message, and converting it
    // by the I/O kind would lose them.
    if (const EngineError* inner = EngineError::carried(e)) return *inner;
    if (e.kind() == IoKind::InvalidData || e.kind() == IoKind::UnexpectedEof)
        return EngineError::corrupt(std::string(name) + ": " + e.text());
    return EngineError::io(e);
}

CheckedReader::CheckedReader(ByteSourcePtr decoder, const DosEntry& entry)
    : decoder_(std::move(decoder)), name_(entry.name), size_(entry.size), expected_(entry.checksum) {}

IoResult<size_t> CheckedReader::read(std::span<uint8_t> out) {
    auto r = decoder_->read(out);
    if (!r) {
        EngineError e = decode_error(r.error(), name_);
        return fail(IoError::with_payload(r.error().kind(), e.text(), std::move(e)));
    }
    size_t n = *r;
    // Zero bytes for an empty buffer is not the end, so the check waits for a real end of data.
    if (n == 0 && !out.empty()) {
        if (auto st = verify(); !st) {
            EngineError e = std::move(st).error();
            return fail(IoError::with_payload(IoKind::InvalidData, e.text(), std::move(e)));
        }
        return n;
    }
    delivered_ += n;
    auto bytes = out.first(n);
    // crc_ holds the running value of either checksum and starts at 0. The CRC-16 uses just its
    // low 16 bits.
    if (expected_.kind == DosChecksum::Kind::Crc16) crc_ = crc::crc16_arc(static_cast<uint16_t>(crc_), bytes);
    else crc_ = crc::crc32(crc_, bytes);
    return n;
}

Status CheckedReader::verify() const {
    // The count is compared before the checksum, because missing or extra bytes would normally
    // spoil the checksum too and hide the real cause.
    if (delivered_ < size_) return fail(EngineError::corrupt(name_ + ": data is cut short"));
    if (delivered_ > size_) return fail(EngineError::corrupt(name_ + ": data is longer than its size"));
    if (crc_ != expected_.value) return fail(EngineError::corrupt(name_ + ": checksum mismatch"));
    return {};
}

ByteSourcePtr open_method(const ArchiveSourcePtr& source, const DosEntry& e) {
    using K = DosMethod::Kind;
    if (e.method.kind == K::Stored) {
        // One byte past the size is let through, so longer data shows up in
        // the check.
        auto raw = std::make_unique<BoundedSourceReader>(source, e.data_offset, e.packed_size, kPackedBuffer);
        // For a size of 100 the limit is 101, so an overlong entry delivers 101 bytes and verify()
        // sees more than 100. Saturating matters at the largest size, where a plain + 1 would wrap
        // to an empty stream.
        return std::make_unique<LimitReader>(std::move(raw), add_saturating(e.size, 1));
    }
    auto raw = std::make_unique<BoundedSourceReader>(source, e.data_offset, e.packed_size, kLzhPackedBuffer);
    // ArjFast is what the default case keeps, so an Unsupported method would be decoded as ArjFast
    // too. Callers must ask refusal() first, as DosEntryWalk does.
    codec::Coder coder = codec::Coder::ArjFast;
    switch (e.method.kind) {
    case K::LzhDynamic: coder = codec::Coder::LhaDynamic; break;
    case K::LzhStatic: coder = codec::Coder::LhaStatic; break;
    case K::ArjStatic: coder = codec::Coder::ArjStatic; break;
    default: break;
    }
    // These coders cannot fail to start.
    return std::move(*codec::open_coder(coder, std::move(raw), {.size = e.size, .window_bits = e.method.dict_bits}));
}

std::optional<std::string> refusal(const DosEntry& e) {
    if (e.encrypted) return "encrypted entries are not supported";
    if (e.method.kind == DosMethod::Kind::Unsupported)
        return "compression method " + e.method.reason + " is not supported";
    return std::nullopt;
}

// The format and name table are kept as plain pointers, so their owner, here the DosReader, must
// outlive the walk.
DosWalk::DosWalk(ArchiveSourcePtr source, const DosFormat& format, const NameTable& names, uint64_t first)
    : source_(std::move(source)), format_(&format), names_(&names), next_offset_(first) {}

Result<DosWalk> DosWalk::open(ArchiveSourcePtr source, const DosFormat& format, const NameTable& names) {
    // HeaderInput keeps the address of the source object itself. Moving the owning pointer into
    // the walk below leaves that address valid.
    auto in = std::make_unique<HeaderInput>(*source);
    OMBIX_ASSIGN(uint64_t first, format.check_first_header(*in));
    DosWalk walk(std::move(source), format, names, first);
    walk.in_ = std::move(in);
    return walk;
}

Result<std::optional<DosEntry>> DosWalk::next(Progress& progress, bool context) {
    OMBIX_TRY(progress.check());
    // Seeking each time means a format may leave the input anywhere after parsing a header.
    in_->seek(next_offset_);
    auto r = format_->read_entry(*in_, *names_, next_offset_);
    if (!r) return fail(context ? after_context(std::move(r).error(), previous_) : std::move(r).error());
    if (!*r) return std::nullopt;
    const DosEntry& e = **r;
    uint64_t end;
    // The sum is checked for overflow before it is compared. Data at 100 with 50 packed bytes ends
    // at 150, which fails in a 140-byte archive; next_offset_ and previous_ then keep their old
    // values.
    if (__builtin_add_overflow(e.data_offset, e.packed_size, &end) || end > source_->size())
        return fail(EngineError::corrupt(e.name + ": data is cut short"));
    next_offset_ = end;
    previous_ = e.name;
    return r;
}

std::unique_ptr<CheckedReader> DosWalk::open_data(const DosEntry& entry) const {
    return std::make_unique<CheckedReader>(open_method(source_, entry), entry);
}

}  // namespace dos

namespace {

// A source that fails its first read with the error it was given.
class FailingSource final : public ByteSource {
public:
    explicit FailingSource(EngineError e) : error_(std::move(e)) {}
    IoResult<size_t> read(std::span<uint8_t>) override {
        // The error is copied, not moved, so a repeated read fails with the same message.
        return fail(IoError::with_payload(IoKind::Unsupported, error_.text(), error_));
    }

private:
    EngineError error_;
};

class DosEntryWalk final : public kit::EntryWalk {
public:
    DosEntryWalk(dos::DosWalk walk, bool context) : walk_(std::move(walk)), context_(context) {}

    Result<std::optional<kit::SequentialEntry>> next(Progress& progress) override {
        // The stream belongs to the previous entry, so a reference obtained from data() ends here.
        data_.reset();
        OMBIX_ASSIGN(std::optional<DosEntry> e, walk_.next(progress, context_));
        if (!e) return std::nullopt;
        current_ = std::move(*e);
        // Folders and links are not refused, even when marked encrypted, since data() gives them
        // an empty stream without decoding.
        refusal_ = current_.kind == EntryKind::File ? dos::refusal(current_) : std::nullopt;
        kit::SequentialEntry se;
        NewEntry& n = se.entry;
        n.path = current_.name;
        n.size = current_.size;
        n.packed = current_.packed_size;
        n.mode = current_.mode;
        n.time = current_.time;
        n.offset = current_.header_offset;
        n.flags = current_.encrypted ? entry_flags::kEncrypted : 0;
        n.kind = current_.kind;
        if (current_.link_target) se.link_target = *current_.link_target;
        if (refusal_) se.unsupported = *refusal_;
        se.stored = current_.packed_size;
        return se;
    }

    ByteSource& data() override {
        // Opened on first use and then kept, so a second call goes on where the first stopped. A
        // refused entry can still be listed; its error appears when its data is read.
        if (!data_) {
            if (refusal_) data_ = std::make_unique<FailingSource>(EngineError::unsupported(*refusal_));
            else if (current_.kind == EntryKind::File) data_ = walk_.open_data(current_);
            else data_ = std::make_unique<io::SpanSource>(std::span<const uint8_t>());
        }
        return *data_;
    }

    // The next header is found by its offset, so nothing is read here.
    Result<uint64_t> skip(Progress&) override { return current_.packed_size; }
    bool seekable() const override { return true; }

private:
    dos::DosWalk walk_;
    bool context_;
    DosEntry current_;
    std::optional<std::string> refusal_;
    ByteSourcePtr data_;
};

}  // namespace

DosReader::DosReader(ArchiveSourcePtr source, std::unique_ptr<dos::DosFormat> format, CodePage page)
    : source_(std::move(source)), format_(std::move(format)), names_(codepage::high_table(page)) {}

Result<ArchiveReaderPtr> DosReader::open(const OpenRequest& request, std::unique_ptr<dos::DosFormat> format) {
    CodePage page = request.options ? request.options->code_page : CodePage::Cp437;
    auto reader = std::make_unique<DosReader>(request.source, std::move(format), page);
    // This walk is thrown away: it is opened only to run the first-header check. walk() repeats
    // the check for each operation.
    OMBIX_TRY(dos::DosWalk::open(reader->source_, *reader->format_, reader->names_));
    return ArchiveReaderPtr(std::move(reader));
}

Result<std::unique_ptr<kit::EntryWalk>> DosReader::walk(const kit::WalkRequest& request) {
    OMBIX_ASSIGN(dos::DosWalk walk, dos::DosWalk::open(source_, *format_, names_));
    // The test driver names the previous entry itself.
    return std::unique_ptr<kit::EntryWalk>(
        std::make_unique<DosEntryWalk>(std::move(walk), request.purpose != kit::Purpose::Test));
}

}  // namespace ombix
