#include "engine/formats/tar/tar.hpp"

#include <algorithm>

#include "engine/codecs/bzip2/bz2.hpp"
#include "engine/extract/output.hpp"
#include "engine/extract/pipeline.hpp"
#include "engine/base/utf8.hpp"

namespace ombix {

namespace {

constexpr size_t kDataBuffer = 1u << 20;

EngineError cut_short(std::string_view path) {
    return EngineError::corrupt(std::string(path) + ": data is cut short");
}

EngineError ends_before_selection() { return EngineError::corrupt("the data ends before the selected entries"); }

bool selected(const std::optional<std::vector<uint32_t>>& sel, uint64_t index) {
    return !sel || std::binary_search(sel->begin(), sel->end(), index);
}

std::optional<uint64_t> last_selected(const std::optional<std::vector<uint32_t>>& sel) {
    if (!sel) return std::nullopt;
    if (sel->empty()) return std::nullopt;
    return sel->back();
}

}  // namespace

EntryTime TarEntryInfo::time() const {
    if (!mtime || *mtime > static_cast<uint64_t>(INT64_MAX)) return EntryTime::none();
    return EntryTime::utc(static_cast<int64_t>(*mtime));
}

namespace tar {

CodecKind codec_of(ArchiveFormat f) {
    using F = ArchiveFormat;
    switch (f) {
    case F::TarGz:
    case F::Gz: return CodecKind::Gzip;
    case F::TarBz2:
    case F::Bz2: return CodecKind::Bzip2;
    case F::TarXz:
    case F::Xz: return CodecKind::Xz;
    case F::TarZst:
    case F::Zst: return CodecKind::Zstd;
    case F::TarZ:
    case F::Z: return CodecKind::Compress;
    case F::TarLz4:
    case F::Lz4: return CodecKind::Lz4;
    case F::TarLzma:
    case F::Lzma: return CodecKind::Lzma;
    case F::TarLz:
    case F::Lz: return CodecKind::Lzip;
    case F::TarBr:
    case F::Br: return CodecKind::Brotli;
    default: return CodecKind::None;
    }
}

ArchiveFormat format_of(CodecKind codec, bool is_tar) {
    using F = ArchiveFormat;
    switch (codec) {
    case CodecKind::None: return F::Tar;
    case CodecKind::Gzip: return is_tar ? F::TarGz : F::Gz;
    case CodecKind::Bzip2: return is_tar ? F::TarBz2 : F::Bz2;
    case CodecKind::Xz: return is_tar ? F::TarXz : F::Xz;
    case CodecKind::Zstd: return is_tar ? F::TarZst : F::Zst;
    case CodecKind::Compress: return is_tar ? F::TarZ : F::Z;
    case CodecKind::Lz4: return is_tar ? F::TarLz4 : F::Lz4;
    case CodecKind::Lzma: return is_tar ? F::TarLzma : F::Lzma;
    case CodecKind::Lzip: return is_tar ? F::TarLz : F::Lz;
    case CodecKind::Brotli: return is_tar ? F::TarBr : F::Br;
    }
    return F::Tar;
}

Result<ArchiveReaderPtr> open_reader(const std::filesystem::path& path, ArchiveFormat detected) {
    OMBIX_ASSIGN(ArchiveSourcePtr source, ArchiveSource::open(path));
    return open_reader(std::move(source), detected);
}

Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source, ArchiveFormat detected) {
    CodecKind codec = codec_of(detected);
    bool is_tar = true;
    if (codec != CodecKind::None) {
        // The content decides: decode the first block and look for a header.
        is_tar = false;
        ByteSourcePtr raw = std::make_unique<SourceReader>(source, 0);
        Result<ByteSourcePtr> dec = codec == CodecKind::Bzip2
                                        ? Result<ByteSourcePtr>(std::make_unique<Bz2Reader>(std::move(raw), Bz2Params(1)))
                                        : codec::open_decoder(std::move(raw), codec);
        if (dec) {
            std::array<uint8_t, kBlock> block;
            auto got = io::read_full(**dec, block);
            is_tar = got && *got == kBlock && format::is_tar_header(block);
        }
    }
    const VolumeSet* set = source->volume_set();
    bool volume_end_check = set && set->next_volume().has_value();
    return std::make_unique<TarReader>(std::move(source), codec, is_tar, volume_end_check);
}

std::optional<TarEntryInfo> entry_info(const Member& m) {
    TarEntryInfo info;
    switch (m.type) {
    case type::kGnuLongName:
    case type::kGnuLongLink:
    case type::kPaxGlobal:
    case type::kPaxLocal: return std::nullopt;
    case type::kRegular:
    case type::kOldRegular:
    case type::kContiguous:
    case type::kGnuSparse:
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
    info.path = utf8::lossy(m.path);
    if (m.link) info.link_target = utf8::lossy(*m.link);
    info.mode = m.mode();
    info.mtime = m.mtime();
    info.offset = m.header_pos;
    if (info.hard_link) return info;
    info.size = m.size;
    info.stored_size = m.stored;
    if (info.kind == EntryKind::File && !m.pax.empty()) {
        sparse::ScanResult s = sparse::scan(m.pax_records());
        info.sparse = std::move(s.info);
        if (s.name) info.path = std::move(*s.name);
        if (s.size) info.size = *s.size;
    }
    return info;
}

void sort_pending_links(std::vector<PendingLink>& links) {
    std::stable_partition(links.begin(), links.end(), [](const PendingLink& l) { return l.hard_link; });
}

Status PendingLinks::add(TarEntryInfo&& info, bool hard_link) {
    uint64_t n = info.path.size() + (info.link_target ? info.link_target->size() : 0);
    if (n > budget_ - bytes_)
        return fail(EngineError::unsupported("the link names take more than " + std::to_string(budget_ >> 20) +
                                             " MiB, more than Ombix can extract"));
    bytes_ += n;
    items_.push_back({std::move(info), hard_link});
    return {};
}

Result<std::unique_ptr<TarWalk>> TarWalk::open(const ArchiveSourcePtr& source, CodecKind codec, bool seekable,
                                               bool volume_end_check, bool read_ahead) {
    std::unique_ptr<TarWalk> w(new TarWalk());
    w->volume_end_check_ = volume_end_check;
    if (seekable && codec == CodecKind::None) {
        w->seekable_ = true;
        w->input_ = std::make_unique<TarFileReader>(source, &w->budget_);
    } else {
        OMBIX_ASSIGN(ByteSourcePtr dec, codec::open_decoder(std::make_unique<SourceReader>(source, 0), codec));
        // LZ4 decodes on its own thread already; plain data needs no decoding.
        if (read_ahead && codec != CodecKind::None && codec != CodecKind::Lz4)
            dec = std::make_unique<ReadAhead>(std::move(dec));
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
        HeaderBudget left = budget_;
        budget_ = kBudgetUnlimited;
        if (left == kBudgetEnded && volume_end_check_) {
            // A volume set whose data stops here may be missing its next volume.
            volume_end_check_ = false;
            m = fail(IoError::unexpected_eof());
        }
        if (m && *m == nullptr) return std::nullopt;
        OMBIX_TRY(progress.check());
        if (!m) return fail(EngineError::from_io(m.error()));
        if (auto info = entry_info(**m)) return info;
    }
}

Result<uint64_t> drain(ByteSource& src, std::span<uint8_t> buf, Progress& progress, bool counting) {
    uint64_t total = 0;
    for (;;) {
        OMBIX_TRY(progress.check());
        auto n = src.read(buf);
        if (!n) {
            if (n.error().kind() == IoKind::Interrupted) continue;
            return fail(EngineError::from_io(n.error()));
        }
        if (*n == 0) return total;
        total += *n;
        if (counting) {
            progress.add_done(*n);
            progress.report_throttled();
        }
    }
}

}  // namespace tar

namespace {

// One selected member: folders and small files now or through a lane,
// large files here, links kept for the end, specials warned about.
Status extract_member(WritePipeline& pipe, OutputSession& session, WorkerBuffer& wbuf, tar::TarWalk& walk,
                      TarEntryInfo& info, tar::PendingLinks& links) {
    Progress& progress = pipe.progress();
    if (auto* u = std::get_if<tar::SparseUnsupported>(&info.sparse)) {
        session.skip_with_warning(info.path, u->message + " not supported");
        if (!walk.seekable()) OMBIX_TRY(tar::drain(walk.stored_data(), wbuf.span(), progress, false));
        return {};
    }
    OutputEntry entry{info.path, info.size, info.mode, info.time()};
    switch (info.kind) {
    case EntryKind::Symlink: return links.add(std::move(info), false);
    case EntryKind::Other: session.skip_with_warning(info.path, "special file not extracted"); return {};
    case EntryKind::Folder: return session.make_folder(entry);
    case EntryKind::File: break;
    }
    if (info.hard_link) return links.add(std::move(info), true);
    tar::SparseReader data(info.sparse, walk.data(), info.size, info.stored_size);
    if (info.size > WritePipeline::kMaxJobBytes) {
        OMBIX_ASSIGN(std::optional<OutputFile> file, session.begin(entry, wbuf));
        if (!file) {
            OMBIX_TRY(tar::drain(data, wbuf.span(), progress, true));
            return {};
        }
        auto n = file->copy_from(data, progress, info.path);
        if (!n || *n != info.size) {
            file->discard();
            if (!n) return fail(std::move(n).error());
            return fail(cut_short(info.path));
        }
        return session.finish(std::move(*file));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.size));
    auto n = io::read_full(data, bytes);
    if (!n) return fail(EngineError::from_io(n.error()));
    if (*n != info.size) return fail(cut_short(info.path));
    progress.add_done(*n);
    progress.report_throttled();
    pipe.send(WriteJob{info.path, std::move(bytes), info.mode, info.time()});
    return {};
}

}  // namespace

ArchiveFormat TarReader::format() const { return tar::format_of(codec_, is_tar_); }

void TarReader::start_operation() const {
    if (const VolumeSet* set = source_->volume_set()) set->clear_end_reached();
}

EngineError TarReader::finish_error(EngineError e) const { return VolumeSet::missing_volume_error(*source_, std::move(e)); }

Status TarReader::list(EntrySink& sink, Progress& progress) {
    start_operation();
    Status r = is_tar_ ? list_impl(sink, progress) : tar::single_stream_list(source_, codec_, sink);
    if (!r) return fail(finish_error(std::move(r).error()));
    return r;
}

Status TarReader::test(const ExtractOptions& options, Progress& progress) {
    start_operation();
    Status r = is_tar_ ? test_impl(options, progress) : tar::single_stream_test(source_, codec_, progress);
    if (!r) return fail(finish_error(std::move(r).error()));
    return r;
}

Result<ExtractOutcome> TarReader::extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                          Progress& progress) {
    start_operation();
    Result<ExtractOutcome> r = is_tar_ ? extract_impl(dest, options, progress)
                                       : tar::single_stream_extract(source_, codec_, dest, options, progress);
    if (!r) return fail(finish_error(std::move(r).error()));
    return r;
}

Status TarReader::list_impl(EntrySink& sink, Progress& progress) {
    OMBIX_ASSIGN(auto walk, tar::TarWalk::open(source_, codec_, true, volume_end_check_));
    std::vector<uint8_t> buf;
    for (;;) {
        OMBIX_ASSIGN(std::optional<TarEntryInfo> info, walk->next(progress));
        if (!info) return {};
        NewEntry e;
        e.path = info->path;
        e.size = info->size;
        if (codec_ == CodecKind::None) e.packed = info->stored_size;
        e.mode = info->mode;
        e.time = info->time();
        e.offset = info->offset;
        e.kind = info->kind;
        sink.add_entry(e);
        if (!walk->seekable()) {
            // Read what is left of the member, so a cancel is seen inside it.
            if (buf.empty()) buf.resize(kDataBuffer);
            OMBIX_TRY(tar::drain(walk->stored_data(), buf, progress, false));
        }
    }
}

Status TarReader::test_impl(const ExtractOptions& options, Progress& progress) {
    const auto& sel = options.selection;
    std::optional<uint64_t> last = last_selected(sel);
    if (sel && !last) {
        progress.report();
        return {};
    }
    OMBIX_ASSIGN(auto walk, tar::TarWalk::open(source_, codec_, sel.has_value(), volume_end_check_));
    std::vector<uint8_t> buf(kDataBuffer);
    std::optional<std::string> seen;
    for (uint64_t index = 0;; ++index) {
        auto next = walk->next(progress);
        if (!next) {
            EngineError e = std::move(next).error();
            return fail(seen ? EngineError::with_name(std::move(e), "after " + *seen) : std::move(e));
        }
        if (!*next) {
            if (sel) return fail(ends_before_selection());
            break;
        }
        TarEntryInfo& info = **next;
        seen = info.path;
        bool chosen = selected(sel, index);
        if (chosen || !walk->seekable()) {
            OMBIX_TRY(progress.check());
            uint64_t got = 0;
            if (!info.hard_link) {
                // A member read only to get past it is not expanded: its holes
                // may be far larger than the archive.
                auto whole = [&] {
                    tar::SparseReader data(info.sparse, walk->data(), info.size, info.stored_size);
                    return tar::drain(data, buf, progress, true);
                };
                auto n = chosen ? whole() : tar::drain(walk->stored_data(), buf, progress, false);
                if (!n) return fail(EngineError::with_name(std::move(n).error(), info.path));
                got = *n;
            }
            if (got != (chosen ? info.size : info.stored_size)) return fail(cut_short(info.path));
            if (chosen) {
                progress.add_items(1);
                progress.report_throttled();
            }
        }
        if (last && index >= *last) break;
    }
    progress.report();
    return {};
}

Result<ExtractOutcome> TarReader::extract_impl(const std::filesystem::path& dest, const ExtractOptions& options,
                                               Progress& progress) {
    const auto& sel = options.selection;
    std::optional<uint64_t> last = last_selected(sel);
    tar::PendingLinks links;

    auto body = [&](WritePipeline& pipe, OutputSession& session, WorkerBuffer& wbuf) -> Status {
        if (sel && !last) return {};
        OMBIX_ASSIGN(auto walk, tar::TarWalk::open(source_, codec_, sel.has_value(), volume_end_check_, true));
        for (uint64_t index = 0;; ++index) {
            if (pipe.stopped()) return {};
            OMBIX_ASSIGN(std::optional<TarEntryInfo> next, walk->next(progress));
            if (!next) {
                if (sel) return fail(ends_before_selection());
                return {};
            }
            TarEntryInfo& info = *next;
            bool at_end = last && index >= *last;
            if (!selected(sel, index)) {
                if (!walk->seekable()) OMBIX_TRY(tar::drain(walk->stored_data(), wbuf.span(), progress, false));
                if (at_end) return {};
                continue;
            }
            OMBIX_TRY(extract_member(pipe, session, wbuf, *walk, info, links));
            progress.add_items(1);
            progress.report_throttled();
            if (pipe.stopped() || at_end) return {};
        }
    };
    auto closing = [&](OutputSession& session, WorkerBuffer&) -> Status {
        tar::sort_pending_links(links.items());
        for (const PendingLink& l : links.items()) {
            OMBIX_TRY(progress.check());
            std::string_view target = l.info.link_target ? std::string_view(*l.info.link_target) : std::string_view();
            if (l.hard_link) {
                OMBIX_TRY(session.make_hard_link(l.info.path, target));
            } else {
                OMBIX_TRY(session.make_symlink(l.info.path, target));
            }
        }
        progress.report();
        return {};
    };
    return WritePipeline::run(dest, options, progress, body, closing);
}

}  // namespace ombix
