/*
 * Decides whether a source holds a tar or one compressed file, and turns tar members into entries
 * for listing, testing and extraction. open_reader decodes the first block once and stores the
 * verdict in a TarReader, whose walk then opens the input afresh for an operation. TarWalk pulls
 * members from the header reader, entry_info maps them, and KitWalk adds the path prefix and the
 * hole-expanding data reader. The input and TarWalk share one header budget, set around a header
 * read and lifted before member data is read. Data belongs to the current member until the next
 * step.
 */
#include "engine/formats/tar/tar.hpp"

#include <algorithm>

#include "engine/archive/registry.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/io/read_ahead.hpp"
#include "engine/base/utf8.hpp"
#include "engine/text/codepage.hpp"

namespace ombix {

EntryTime TarEntryInfo::time() const {
    if (!mtime) return EntryTime::none();
    return EntryTime::utc(mtime->seconds, mtime->nanos);
}

namespace tar {

CodecKind codec_of(ArchiveFormat f) {
    const FormatDescriptor* d = registry::find(registry::builtin(), f);
    // A format missing from the registry counts as uncompressed, as does one without a codec.
    return d && d->codec ? *d->codec : CodecKind::None;
}

ArchiveFormat format_of(CodecKind codec, bool is_tar) {
    if (codec == CodecKind::None) return ArchiveFormat::Tar;
    // A codec can stand in two descriptors, one for its tar form and one for the bare stream, so
    // kTarLike has to agree with is_tar to pick between them. With no match the result falls back
    // to Tar.
    for (const FormatDescriptor* d : registry::builtin())
        if (d->codec == codec && ((d->flags & format_flags::kTarLike) != 0) == is_tar) return d->kind;
    return ArchiveFormat::Tar;
}

Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source, ArchiveFormat detected) {
    CodecKind codec = codec_of(detected);
    // Without a codec the source is taken as a tar unprobed; a bad header then shows up in the
    // walk.
    bool is_tar = true;
    std::optional<EngineError> refusal;
    if (codec != CodecKind::None) {
        // The content decides: decode the first block and look for a header.
        // A stream this engine cannot decode at all is refused by listing as
        // by testing and extraction, not listed as one opaque entry.
        is_tar = false;
        ByteSourcePtr raw = std::make_unique<SourceReader>(source, 0);
        // Calling this moves raw away, so it can run just once.
        auto open = [&]() -> Result<ByteSourcePtr> {
            if (codec != CodecKind::Bzip2 && codec != CodecKind::Xz) return codec::open_decoder(std::move(raw), codec);
            // One thread: only the start of the first block is wanted.
            auto one = codec::open_coder(codec == CodecKind::Xz ? codec::Coder::Xz : codec::Coder::Bzip2,
                                         std::move(raw), {.threads = 1});
            if (!one) return fail(EngineError::from_io(one.error()));
            return std::move(*one);
        };
        Result<ByteSourcePtr> dec = open();
        if (dec) {
            std::array<uint8_t, kBlock> block;
            auto got = io::read_full(**dec, block);
            // A stream that decodes to less than one block cannot hold a header and counts as a
            // single file. A read error leaves is_tar false as well, and just the Unsupported kind
            // is kept as a refusal.
            is_tar = got && *got == kBlock && format::is_tar_header(block);
            if (!got) {
                EngineError e = EngineError::from_io(got.error());
                if (e.is(EngineError::Kind::Unsupported)) refusal = std::move(e);
            }
        } else if (dec.error().is(EngineError::Kind::Unsupported)) {
            refusal = dec.error();
        }
    }
    // Has to be queried before source is moved into the reader below.
    const VolumeSet* set = source->volume_set();
    bool volume_end_check = set && set->next_volume().has_value();
    return std::make_unique<TarReader>(std::move(source), codec, is_tar, volume_end_check, std::move(refusal));
}

std::optional<TarEntryInfo> entry_info(const Member& m) {
    TarEntryInfo info;
    switch (m.type) {
    // These members describe others, so they give no entry and TarWalk::next goes on to the
    // following header.
    case type::kGnuLongName:
    case type::kGnuLongLink:
    case type::kPaxGlobal:
    case type::kPaxLocal: return std::nullopt;
    case type::kRegular:
    case type::kOldRegular:
    case type::kContiguous:
    case type::kGnuSparse:
        // A trailing slash makes a folder even under a regular type: "docs/" becomes a Folder,
        // "docs" a File.
        info.kind = !m.path.empty() && m.path.back() == '/' ? EntryKind::Folder : EntryKind::File;
        break;
    case type::kHardLink:
        info.kind = EntryKind::File;
        info.hard_link = true;
        break;
    case type::kSymlink: info.kind = EntryKind::Symlink; break;
    case type::kFolder: info.kind = EntryKind::Folder; break;
    default: info.kind = EntryKind::Other; break;
    }
    info.path = codepage::unix_name(m.path);
    if (m.link) info.link_target = codepage::unix_name(*m.link);
    info.mode = m.mode();
    info.mtime = m.mtime();
    info.offset = m.header_pos;
    // A hard link carries no data of its own here, so both sizes stay 0 whatever the member says.
    if (info.hard_link) return info;
    info.size = m.size;
    info.stored_size = m.stored;
    info.has_holes = m.type == type::kGnuSparse;
    if (info.kind == EntryKind::File && !m.pax.empty()) {
        // A PAX sparse member has a regular type in its header; its records can give the real name
        // and the expanded size, which replace the values set above. stored_size keeps the count
        // of bytes in the tar.
        sparse::ScanResult s = sparse::scan(m.pax_records());
        info.sparse = std::move(s.info);
        info.has_holes |= std::holds_alternative<tar::SparseMap>(info.sparse) ||
                          std::holds_alternative<tar::SparseMapInData>(info.sparse);
        if (s.name) info.path = std::move(*s.name);
        if (s.size) info.size = *s.size;
    }
    return info;
}

Result<std::unique_ptr<TarWalk>> TarWalk::open(const ArchiveSourcePtr& source, CodecKind codec, bool seekable,
                                               bool volume_end_check, bool read_ahead) {
    std::unique_ptr<TarWalk> w(new TarWalk());
    w->volume_end_check_ = volume_end_check;
    // Reading by position needs undecoded bytes, so a seekable request with a codec takes the
    // stream branch and seekable_ stays false.
    if (seekable && codec == CodecKind::None) {
        w->seekable_ = true;
        // The input is given the address of budget_, so the walk must stay at one place in memory
        // while the input lives. The heap allocation above and the deleted copies see to that.
        w->input_ = std::make_unique<TarFileReader>(source, &w->budget_);
    } else {
        OMBIX_ASSIGN(ByteSourcePtr dec, codec::open_decoder(std::make_unique<SourceReader>(source, 0), codec));
        // LZ4 decodes on its own thread already; plain data needs no decoding.
        if (read_ahead && codec != CodecKind::None && codec != CodecKind::Lz4)
            dec = std::make_unique<io::ReadAhead>(std::move(dec));
        w->input_ = std::make_unique<TarStreamReader>(std::move(dec), &w->budget_);
    }
    w->reader_ = std::make_unique<HeaderReader>(*w->input_);
    return w;
}

TarWalk::TarWalk(ByteSourcePtr decoded) {
    input_ = std::make_unique<TarStreamReader>(std::move(decoded), &budget_);
    reader_ = std::make_unique<HeaderReader>(*input_);
}

Result<std::optional<TarEntryInfo>> TarWalk::next(Progress& progress) {
    for (;;) {
        budget_ = kHeaderBudget;
        IoResult<const Member*> m = reader_->next();
        // The budget is copied before it is lifted: the copy shows whether the header reads ran
        // into the end of the input, while the lifted one lets member data pass uncounted.
        HeaderBudget left = budget_;
        budget_ = kBudgetUnlimited;
        // An end marker is read as a full block, so kBudgetEnded means that the bytes themselves
        // ran out.
        if (left == kBudgetEnded && volume_end_check_) {
            // A volume set whose data stops here may be missing its next volume.
            volume_end_check_ = false;
            m = fail(IoError::unexpected_eof());
        }
        if (m && *m == nullptr) {
            if (check_stream_end_) {
                check_stream_end_ = false;
                // What follows the end marker is a few blocks of padding.
                std::vector<uint8_t> rest(64 * 1024);
                for (;;) {
                    OMBIX_TRY(progress.check());
                    auto n = input_->read(rest);
                    if (!n) return fail(EngineError::from_io(n.error()));
                    if (*n == 0) break;
                }
            }
            return std::nullopt;
        }
        // Comes before the read error is looked at, so a stop asked for through progress takes
        // precedence over it.
        OMBIX_TRY(progress.check());
        if (!m) return fail(EngineError::from_io(m.error()));
        if (auto info = entry_info(**m)) return info;
    }
}

}  // namespace tar

namespace tar {

namespace {

// A tar walk as the reader kit sees it: the member's entry, its data with
// holes expanded, and a pass over its stored bytes.
class KitWalk final : public kit::EntryWalk {
public:
    KitWalk(std::unique_ptr<tar::TarWalk> walk, bool list_packed, std::string prefix)
        : walk_(std::move(walk)), list_packed_(list_packed), prefix_(std::move(prefix)) {}

    Result<std::optional<kit::SequentialEntry>> next(Progress& progress) override {
        // The old data reader draws on walk_->data(), so it is dropped before the walk moves to
        // another member.
        data_.reset();
        OMBIX_ASSIGN(std::optional<TarEntryInfo> info, walk_->next(progress));
        if (!info) return std::nullopt;
        info_ = std::move(*info);
        if (!prefix_.empty()) {
            info_.path.insert(0, prefix_);
            // A hard link names another member of the tar and has to follow its prefixed path; a
            // symlink's target stays as stored.
            if (info_.hard_link && info_.link_target) info_.link_target->insert(0, prefix_);
        }
        kit::SequentialEntry se;
        NewEntry& e = se.entry;
        e.path = info_.path;
        e.size = info_.size;
        if (list_packed_) e.packed = info_.stored_size;
        e.mode = info_.mode;
        e.time = info_.time();
        e.offset = info_.offset;
        e.kind = info_.kind;
        if (info_.link_target) se.link_target = *info_.link_target;
        se.hard_link = info_.hard_link;
        se.stored = info_.stored_size;
        se.has_holes = info_.has_holes;
        if (auto* u = std::get_if<tar::SparseUnsupported>(&info_.sparse)) {
            warning_ = u->message + " not supported";
            se.unsupported = warning_;
        }
        // Built after info_ is filled, since the sparse map and both sizes come from there.
        data_.emplace(info_.sparse, walk_->data(), info_.size, info_.stored_size);
        return se;
    }
    // Valid once next() has returned an entry; before that, and at the end of the tar, data_ is
    // empty.
    ByteSource& data() override { return *data_; }
    Result<uint64_t> skip(Progress& progress) override {
        // By position nothing needs reading, as the header reader seeks to the next header itself.
        // A stream has its stored bytes drained and not the expanded data, so holes cost no time.
        if (walk_->seekable()) return 0;
        if (buf_.empty()) buf_.resize(kit::kSkipBuffer);
        return kit::drain(walk_->stored_data(), buf_, progress, false);
    }
    bool seekable() const override { return walk_->seekable(); }

private:
    std::unique_ptr<tar::TarWalk> walk_;
    bool list_packed_;
    std::string prefix_;
    TarEntryInfo info_;
    std::optional<tar::SparseReader> data_;
    std::string warning_;
    std::vector<uint8_t> buf_;
};

}  // namespace

std::unique_ptr<kit::EntryWalk> kit_walk(std::unique_ptr<TarWalk> walk, bool list_packed, std::string prefix) {
    return std::make_unique<KitWalk>(std::move(walk), list_packed, std::move(prefix));
}

}  // namespace tar

ArchiveFormat TarReader::format() const { return tar::format_of(codec_, is_tar_); }

void TarReader::start_operation() {
    // The mark belongs to one operation and must not carry over into the next.
    if (const VolumeSet* set = source_->volume_set()) set->clear_end_reached();
}

EngineError TarReader::finish_error(EngineError e) { return VolumeSet::missing_volume_error(*source_, std::move(e)); }

Result<std::unique_ptr<kit::EntryWalk>> TarReader::walk(const kit::WalkRequest& request) {
    using kit::Purpose;
    // Checked first, because is_tar_ tells nothing about a stream that could not be decoded.
    if (refusal_) return fail(*refusal_);
    if (!is_tar_) return tar::single_stream_walk(source_, codec_, request.purpose);
    // A listing or a selection reads a plain tar by position; an extraction
    // decodes ahead of the writing.
    const bool seekable = request.purpose == Purpose::List || request.selective;
    OMBIX_ASSIGN(auto walk, tar::TarWalk::open(source_, codec_, seekable, volume_end_check_,
                                               request.purpose == Purpose::Extract));
    // A listing stops at the end marker and spares the decoding of what follows.
    if (request.purpose != Purpose::List && codec_ != CodecKind::None) walk->check_stream_end();
    // Inside a compressed stream a member has no packed size of its own, so packed sizes are
    // listed just for a plain tar.
    return tar::kit_walk(std::move(walk), codec_ == CodecKind::None);
}

}  // namespace ombix
