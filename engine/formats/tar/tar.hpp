// The reader behind tar in every compressed form and behind single
// compressed files: one record of the archive's bytes, its stream codec and
// whether the decoded stream is a tar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/kit_reader.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/archive/format.hpp"
#include "engine/formats/tar/tar_header.hpp"
#include "engine/formats/tar/tar_input.hpp"
#include "engine/formats/tar/tar_sparse.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

// One tar member as the listing, test and extraction see it.
struct TarEntryInfo {
    std::string path;
    std::optional<std::string> link_target;
    std::optional<uint32_t> mode;
    std::optional<tar::MemberTime> mtime;
    uint64_t size = 0;         // listed, tested and extracted size
    uint64_t stored_size = 0;  // bytes of data in the tar
    uint64_t offset = 0;       // position of the member's own header
    bool hard_link = false;
    EntryKind kind = EntryKind::File;
    tar::SparseInfo sparse;
    bool has_holes = false;  // an old GNU or PAX sparse member

    EntryTime time() const;
};

class TarReader final : public SequentialArchive {
public:
    // `refusal`: the stream cannot be decoded here at all (a zstd window
    // over the limit...); every operation, listing too, fails with it.
    TarReader(ArchiveSourcePtr source, CodecKind codec, bool is_tar, bool volume_end_check,
              std::optional<EngineError> refusal = std::nullopt)
        : source_(std::move(source)), codec_(codec), is_tar_(is_tar), volume_end_check_(volume_end_check),
          refusal_(std::move(refusal)) {}

    ArchiveFormat format() const override;
    CodecKind codec() const { return codec_; }
    bool is_tar() const { return is_tar_; }

    Result<std::unique_ptr<kit::EntryWalk>> walk(const kit::WalkRequest& request) override;
    void start_operation() override;
    EngineError finish_error(EngineError e) override;

private:
    ArchiveSourcePtr source_;
    CodecKind codec_;
    bool is_tar_;
    bool volume_end_check_;
    std::optional<EngineError> refusal_;
};

namespace tar {

// The codec of a tar-family or single-stream format (None for others).
CodecKind codec_of(ArchiveFormat f);
// The format a codec's content gives: the tar form or the single stream.
ArchiveFormat format_of(CodecKind codec, bool is_tar);
// Opens the path as a tar-family archive or a single compressed file; the
// content, not the detected format, decides which.
Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source, ArchiveFormat detected);

// The entry of a member, or none for members that only carry headers.
std::optional<TarEntryInfo> entry_info(const Member& member);

// The input, budget and header reader of one tar operation, and the
// iteration step every tar loop shares.
class TarWalk {
public:
    // seekable: a plain tar read by position (codec 0 only); read_ahead:
    // decode on a thread of its own, ahead of the caller.
    static Result<std::unique_ptr<TarWalk>> open(const ArchiveSourcePtr& source, CodecKind codec, bool seekable,
                                                 bool volume_end_check, bool read_ahead = false);
    // Over a stream the caller built (the deb reader's members).
    explicit TarWalk(ByteSourcePtr decoded);

    // The next member with an entry, or none at the end of the tar.
    Result<std::optional<TarEntryInfo>> next(Progress& progress);
    // At the end of the tar, read the decoded stream to its own end, so
    // that its checksum, trailer and any cut are checked.
    void check_stream_end() { check_stream_end_ = !seekable_; }
    ByteSource& data() { return reader_->data(); }
    // The member's stored bytes, for reading past it.
    ByteSource& stored_data() { return reader_->stored_data(); }
    bool seekable() const { return seekable_; }

    TarWalk(const TarWalk&) = delete;
    TarWalk& operator=(const TarWalk&) = delete;

private:
    TarWalk() = default;

    HeaderBudget budget_ = kBudgetUnlimited;
    std::unique_ptr<TarInput> input_;
    std::unique_ptr<HeaderReader> reader_;
    bool seekable_ = false;
    bool volume_end_check_ = false;
    bool check_stream_end_ = false;
};

// The kit's walk over a tar: listed packed sizes when list_packed; a
// prefix goes in front of every path and every hard link's target (the deb
// reader's "DEBIAN/").
std::unique_ptr<kit::EntryWalk> kit_walk(std::unique_ptr<TarWalk> walk, bool list_packed, std::string prefix = {});

// Single compressed files: one entry, the decoded stream.
struct SingleStreamInfo {
    std::string name;
    uint64_t size = 0;
    EntryTime time;
};
std::string latin1_to_utf8(std::string_view bytes);
Result<SingleStreamInfo> single_stream_info(const ArchiveSource& source, CodecKind codec);
// The one-entry walk over a single compressed file.
Result<std::unique_ptr<kit::EntryWalk>> single_stream_walk(const ArchiveSourcePtr& source, CodecKind codec,
                                                           kit::Purpose purpose);

}  // namespace tar
}  // namespace ombix
