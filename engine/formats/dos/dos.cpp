/*
 * Reads archives made of a chain of headers, each followed by its entry's packed data, with the
 * header parsing left to a DosFormat. DosReader starts a new DosWalk for every list, test or
 * extract, and the walk jumps from header to header by offset without reading the data between.
 * Data is opened separately through CheckedReader, which counts and checksums what a decoder
 * delivers; verify must follow once the data has been read to its end. Callers ask refusal before
 * opening data, because open_method has no error path for unsupported methods.
 */
#include "engine/formats/dos/dos.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/crc.hpp"
#include "engine/base/utf8.hpp"
#include "engine/codecs/lzh/lzh.hpp"
#include "engine/extract/output.hpp"
#include "engine/extract/pipeline.hpp"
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
        // Returns 0 at the limit even when the inner stream has more, which readers take as its
        // end.
        if (left_ == 0 || out.empty()) return size_t{0};
        OMBIX_ASSIGN(size_t n, inner_->read(out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), left_)))));
        left_ -= n;
        return n;
    }

private:
    ByteSourcePtr inner_;
    uint64_t left_;
};

}  // namespace

// buf_ holds len_ bytes starting at file offset start_, and pos_ is the next one to hand out, so
// the logical position is start_ + pos_. Each method here keeps that sum right. A call may return
// fewer bytes than asked when the window runs out, so callers needing an exact count loop over it.
IoResult<size_t> HeaderInput::read(std::span<uint8_t> out) {
    if (out.empty()) return size_t{0};
    if (pos_ == len_) {
        start_ += pos_;
        pos_ = len_ = 0;
        // A request at least as large as the buffer bypasses it. The window stays empty and start_
        // alone carries the position.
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
    // The window's end counts as inside: with start_ 1000 and len_ 200, seeking to 1200 sets pos_
    // to 200 and the next read refills from there. Testing offset >= start_ first keeps the
    // subtraction from wrapping.
    if (offset >= start_ && offset - start_ <= len_) {
        pos_ = static_cast<size_t>(offset - start_);
        return;
    }
    start_ = offset;
    pos_ = len_ = 0;
}

// Shows the next bytes without consuming them. The result is shorter than n near the end of the
// source or when n exceeds the buffer, so callers must check its size. It points into buf_ and is
// overwritten by a later refill.
IoResult<std::span<const uint8_t>> HeaderInput::peek(size_t n) {
    n = std::min(n, buf_.size());
    if (len_ - pos_ < n) {
        size_t rest = len_ - pos_;
        // Unread bytes slide to the front and the rest is filled behind them. With pos_ 90, len_
        // 100 and n 32, ten bytes move, start_ grows by 90 and reading resumes at start_ + 10. The
        // regions can overlap, hence memmove.
        std::memmove(buf_.data(), buf_.data() + pos_, rest);
        start_ += pos_;
        pos_ = 0;
        // Set before the read, so the window still describes the kept bytes if the read fails.
        len_ = rest;
        OMBIX_ASSIGN(size_t got, source_->read_full_at(std::span(buf_).subspan(rest), start_ + rest));
        len_ += got;
    }
    return std::span<const uint8_t>(buf_.data() + pos_, std::min(n, len_ - pos_));
}

Status read_header_exact(ByteSource& in, std::span<uint8_t> buf) {
    OMBIX_ASSIGN(bool got, read_exact_or_end(in, buf));
    // Unlike read_exact_or_end, this treats an end before the first byte as corrupt as well.
    if (!got && !buf.empty()) return fail(EngineError::corrupt("header is cut short"));
    return {};
}

// Separates a clean end from a cut one. For a 20-byte buffer, 0 bytes give false, 7 bytes give
// Corrupt and 20 give true.
Result<bool> read_exact_or_end(ByteSource& in, std::span<uint8_t> buf) {
    auto n = io::read_full(in, buf);
    if (!n) return fail(EngineError::io(n.error()));
    if (*n == 0 && !buf.empty()) return false;
    if (*n < buf.size()) return fail(EngineError::corrupt("header is cut short"));
    return true;
}

std::string decode_name(const NameTable& names, std::span<const uint8_t> bytes) {
    std::string text;
    // UTF-8 is tried first, so the code page applies only to bytes that are not valid UTF-8. A
    // lone 0x82, for instance, goes to the table.
    if (utf8::valid(as_text(bytes))) text.assign(as_text(bytes));
    else codepage::decode(names, bytes, text);
    // Runs on the decoded text, where a backslash byte is never part of a longer UTF-8 character,
    // so replacing single bytes can't damage one.
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

EngineError after_context(EngineError e, std::string_view previous) {
    // Only errors about the archive's content gain the name of the entry before them; others, and
    // failures at the first entry, pass through unchanged.
    if (previous.empty() || !(e.is(EngineError::Kind::Corrupt) || e.is(EngineError::Kind::Unsupported))) return e;
    return EngineError::with_name(std::move(e), "after " + std::string(previous));
}

EngineError decode_error(const IoError& e, std::string_view name) {
    // These two kinds mean the packed data itself is bad, so they become Corrupt with the entry's
    // name. Other kinds stay I/O errors.
    if (e.kind() == IoKind::InvalidData || e.kind() == IoKind::UnexpectedEof)
        return EngineError::corrupt(std::string(name) + ": " + e.text());
    return EngineError::io(e);
}

CheckedReader::CheckedReader(ByteSourcePtr decoder, const DosEntry& entry)
    : decoder_(std::move(decoder)), name_(entry.name), size_(entry.size), expected_(entry.checksum) {}

IoResult<size_t> CheckedReader::read(std::span<uint8_t> out) {
    OMBIX_ASSIGN(size_t n, decoder_->read(out));
    delivered_ += n;
    auto bytes = out.first(n);
    // The running value is fed back in on each call, so the checksum doesn't depend on how the
    // reads are split. Every kind other than Crc16 is computed as CRC-32.
    if (expected_.kind == DosChecksum::Kind::Crc16) crc_ = crc::crc16_arc(static_cast<uint16_t>(crc_), bytes);
    else crc_ = crc::crc32(crc_, bytes);
    return n;
}

// Judges only what has been read so far, so calling it before the stream's end reports cut data.
// Lengths are compared first, which names a wrong length as such and not as a checksum mismatch.
Status CheckedReader::verify() const {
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
        // For size 100 and packed size 150 the reader gets 101 bytes, enough for verify to report
        // longer data without reading the remainder. Saturating keeps the largest size from
        // wrapping to a limit of 0.
        return std::make_unique<LimitReader>(std::move(raw), add_saturating(e.size, 1));
    }
    auto raw = std::make_unique<BoundedSourceReader>(source, e.data_offset, e.packed_size, kLzhPackedBuffer);
    lzh::Params p;
    switch (e.method.kind) {
    case K::LzhDynamic: p = lzh::Params::lha_dynamic(); break;
    case K::LzhStatic: p = lzh::Params::lha_static(e.method.dict_bits); break;
    case K::ArjStatic: p = lzh::Params::arj_static(); break;
    // Everything not named above lands here, Unsupported included, which is why refusal has to be
    // consulted first.
    default: p = lzh::Params::arj_fast(); break;
    }
    return std::make_unique<lzh::LzhDecoder>(std::move(raw), p, e.size);
}

// No value means the entry can be decoded. The text leaves out the entry's name, which callers
// supply.
std::optional<std::string> refusal(const DosEntry& e) {
    if (e.encrypted) return "encrypted entries are not supported";
    if (e.method.kind == DosMethod::Kind::Unsupported)
        return "compression method " + e.method.reason + " is not supported";
    return std::nullopt;
}

DosWalk::DosWalk(ArchiveSourcePtr source, const DosFormat& format, const NameTable& names, uint64_t first)
    : source_(std::move(source)), format_(&format), names_(&names), next_offset_(first) {}

Result<DosWalk> DosWalk::open(ArchiveSourcePtr source, const DosFormat& format, const NameTable& names) {
    // HeaderInput refers to the source object itself. Moving the pointer into the walk below
    // doesn't move that object, and the walk then keeps it alive for in_.
    auto in = std::make_unique<HeaderInput>(*source);
    OMBIX_ASSIGN(uint64_t first, format.check_first_header(*in));
    DosWalk walk(std::move(source), format, names, first);
    walk.in_ = std::move(in);
    return walk;
}

Result<std::optional<DosEntry>> DosWalk::next(Progress& progress) {
    OMBIX_TRY(progress.check());
    // Seeks explicitly because header parsing may have stopped anywhere; the position follows from
    // the previous entry's offsets alone.
    in_->seek(next_offset_);
    auto r = format_->read_entry(*in_, *names_, next_offset_);
    if (!r) return fail(after_context(std::move(r).error(), previous_));
    if (!*r) return std::nullopt;
    const DosEntry& e = **r;
    uint64_t end;
    // The sum is checked for overflow before it is compared with the file size. Data ending
    // exactly at the file's end is accepted, and a truncated entry fails here even when only
    // listing.
    if (__builtin_add_overflow(e.data_offset, e.packed_size, &end) || end > source_->size())
        return fail(EngineError::corrupt(e.name + ": data is cut short"));
    // Advances only after the checks. Data at offset 300 with packed size 50 puts the next header
    // at 350.
    next_offset_ = end;
    previous_ = e.name;
    return r;
}

// Reads the source at the entry's own offsets and leaves in_ alone, so the walk can continue
// whether or not the data is read to its end.
std::unique_ptr<CheckedReader> DosWalk::open_data(const DosEntry& entry) const {
    return std::make_unique<CheckedReader>(open_method(source_, entry), entry);
}

}  // namespace dos

namespace {

constexpr size_t kScratch = 1u << 20;

bool selected(const std::optional<std::vector<uint32_t>>& sel, uint64_t index) {
    // No selection takes every entry. The binary search needs the indexes in ascending order.
    return !sel || std::binary_search(sel->begin(), sel->end(), index);
}

// After this index nothing more is taken.
bool past_selection(const std::optional<std::vector<uint32_t>>& sel, uint64_t index) {
    // Relies on the same ascending order, with back() as the largest index. An empty selection is
    // past its end at once, so the walk stops after one entry.
    return sel && (sel->empty() || index >= sel->back());
}

OutputEntry output_entry(const DosEntry& e) { return {e.name, e.size, e.mode, e.time}; }

// Owns copies of its strings, because each DosEntry is gone by the time the links are made.
struct DeferredLink {
    std::string name;
    std::string target;
};

}  // namespace

DosReader::DosReader(ArchiveSourcePtr source, std::unique_ptr<dos::DosFormat> format, CodePage page)
    : source_(std::move(source)), format_(std::move(format)), names_(codepage::high_table(page)) {}

Result<ArchiveReaderPtr> DosReader::open(const OpenRequest& request, std::unique_ptr<dos::DosFormat> format) {
    CodePage page = request.options ? request.options->code_page : CodePage::Cp437;
    auto reader = std::make_unique<DosReader>(request.source, std::move(format), page);
    // The walk is thrown away; starting it checks the first header, so a bad one fails at opening
    // and not at the first operation.
    OMBIX_TRY(reader->start());
    return ArchiveReaderPtr(std::move(reader));
}

// The walk keeps pointers to format_ and names_, so it must not outlive this reader.
Result<dos::DosWalk> DosReader::start() const { return dos::DosWalk::open(source_, *format_, names_); }

Status DosReader::list(EntrySink& sink, Progress& progress) {
    OMBIX_ASSIGN(dos::DosWalk walk, start());
    for (;;) {
        OMBIX_ASSIGN(std::optional<DosEntry> e, walk.next(progress));
        if (!e) return {};
        NewEntry n;
        n.path = e->name;
        n.size = e->size;
        n.packed = e->packed_size;
        n.mode = e->mode;
        n.time = e->time;
        n.offset = e->header_offset;
        n.flags = e->encrypted ? entry_flags::kEncrypted : 0;
        n.kind = e->kind;
        sink.add_entry(n);
    }
}

Status DosReader::test(const ExtractOptions& options, Progress& progress) {
    const auto& sel = options.selection;
    OMBIX_ASSIGN(dos::DosWalk walk, start());
    std::vector<uint8_t> scratch;
    // Counts folders, links and unselected entries too, which keeps the index in step with the
    // order in which list adds entries.
    for (uint64_t index = 0;; ++index) {
        OMBIX_ASSIGN(std::optional<DosEntry> e, walk.next(progress));
        if (!e) break;
        if (selected(sel, index) && e->kind == EntryKind::File) {
            // Here an entry that can't be decoded fails the whole test, whereas extract warns and
            // moves on.
            if (auto why = dos::refusal(*e)) return fail(EngineError::unsupported(e->name + ": " + *why));
            if (scratch.empty()) scratch.resize(kScratch);
            auto data = walk.open_data(*e);
            for (;;) {
                OMBIX_TRY(progress.check());
                auto n = data->read(scratch);
                if (!n) {
                    // An interrupted read is simply tried again, after another progress check.
                    if (n.error().kind() == IoKind::Interrupted) continue;
                    return fail(dos::decode_error(n.error(), e->name));
                }
                if (*n == 0) break;
                progress.add_done(*n);
                progress.report_throttled();
            }
            // Correct at this point because the loop above left only after a read of 0.
            OMBIX_TRY(data->verify());
            progress.add_items(1);
            progress.report_throttled();
        }
        if (past_selection(sel, index)) break;
    }
    progress.report();
    return {};
}

Result<ExtractOutcome> DosReader::extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                          Progress& progress) {
    const auto& sel = options.selection;
    std::vector<DeferredLink> links;

    // One file: small ones are read whole, checked and sent to a lane;
    // larger ones are written here and removed again when the check fails.
    auto put_file = [&](WritePipeline& pipe, OutputSession& session, WorkerBuffer& wbuf, dos::DosWalk& walk,
                        const DosEntry& e) -> Result<bool> {
        if (auto why = dos::refusal(e)) {
            session.skip_with_warning(e.name, *why);
            // Returning true keeps the walk going after the skipped entry; false would end it.
            return true;
        }
        if (e.size > WritePipeline::kMaxJobBytes) {
            OMBIX_ASSIGN(std::optional<OutputFile> file, session.begin(output_entry(e), wbuf));
            // With no file to write, the entry's size still counts as done, so that progress can
            // reach its total.
            if (!file) {
                progress.add_done(e.size);
                progress.report_throttled();
                return true;
            }
            auto data = walk.open_data(e);
            auto copied = file->copy_from(*data, progress, e.name);
            // A failed copy reports its own error; verify runs only after a complete one.
            Status checked = copied ? data->verify() : Status(fail(EngineError::with_name(copied.error(), e.name)));
            if (!checked) {
                file->discard();
                return fail(std::move(checked).error());
            }
            // Reached only after the check has passed.
            OMBIX_TRY(session.finish(std::move(*file)));
            return true;
        }
        auto data = walk.open_data(e);
        // The size was held to kMaxJobBytes above, so a header's claimed size can't demand an
        // arbitrarily large buffer.
        std::vector<uint8_t> bytes(static_cast<size_t>(e.size));
        auto n = io::read_full(*data, bytes);
        if (!n) return fail(dos::decode_error(n.error(), e.name));
        // A stream that goes on past the size is caught by the check.
        std::array<uint8_t, 1> probe;
        // read_full stops at the buffer's end and would miss extra data. Reading one more byte
        // raises the delivered count past the size, which verify then reports. A short read skips
        // this and is reported as cut short.
        if (*n == bytes.size()) {
            auto extra = io::read_full(*data, probe);
            if (!extra) return fail(dos::decode_error(extra.error(), e.name));
        }
        OMBIX_TRY(data->verify());
        progress.add_done(*n);
        progress.report_throttled();
        // The result of send is passed on, and body ends the walk when it is false.
        return pipe.send(WriteJob{e.name, std::move(bytes), e.mode, e.time});
    };

    auto body = [&](WritePipeline& pipe, OutputSession& session, WorkerBuffer& wbuf) -> Status {
        OMBIX_ASSIGN(dos::DosWalk walk, start());
        for (uint64_t index = 0;; ++index) {
            if (pipe.stopped()) return {};
            OMBIX_ASSIGN(std::optional<DosEntry> e, walk.next(progress));
            if (!e) return {};
            if (selected(sel, index)) {
                switch (e->kind) {
                // Links are only noted during the walk and made in closing, so this loop never
                // creates a link that a later entry's path could lead through.
                case EntryKind::Symlink: links.push_back({e->name, e->link_target.value_or("")}); break;
                case EntryKind::Folder: OMBIX_TRY(session.make_folder(output_entry(*e))); break;
                default: {
                    OMBIX_ASSIGN(bool go_on, put_file(pipe, session, wbuf, walk, *e));
                    if (!go_on) return {};
                }
                }
                progress.add_items(1);
                progress.report_throttled();
            }
            // Ends the walk after the last selected index, so later headers are neither read nor
            // checked.
            if (past_selection(sel, index)) return {};
        }
    };
    auto closing = [&](OutputSession& session, WorkerBuffer&) -> Status {
        for (const DeferredLink& l : links) {
            OMBIX_TRY(progress.check());
            OMBIX_TRY(session.make_symlink(l.name, l.target));
        }
        progress.report();
        return {};
    };
    return WritePipeline::run(dest, options, progress, body, closing);
}

}  // namespace ombix
