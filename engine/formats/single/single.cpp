// Single compressed files: a decoded stream that holds no tar is one entry,
// named and dated from what the compressed format stores or else from the
// file itself.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>


#include "engine/base/bytes.hpp"
#include "engine/formats/tar/tar.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::tar {

namespace {

constexpr size_t kHead = 4096;

const std::filesystem::path& first_path(const ArchiveSource& source) {
    if (const VolumeSet* set = source.volume_set()) return set->volumes().front().path;
    return source.path();
}

std::string default_name(const std::filesystem::path& path) {
    std::string last = path.filename().string();
    if (last.empty()) return "data";
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return last;
    return last.substr(0, dot);
}

// The gzip FNAME, reduced to its last component; none when absent or unusable.
std::optional<std::string> gzip_name(std::span<const uint8_t> h) {
    uint8_t flags = h[3];
    size_t start = 10;
    if (flags & 0x04) {
        if (h.size() < 12) return std::nullopt;
        start = 12 + size_t{le16(h, 10)};
    }
    if (!(flags & 0x08) || start >= h.size()) return std::nullopt;
    auto end = std::find(h.begin() + static_cast<ptrdiff_t>(start), h.end(), uint8_t{0});
    if (end == h.end()) return std::nullopt;
    std::string_view raw = as_text(h.subspan(start, static_cast<size_t>(end - h.begin()) - start));
    std::string name = utf8::valid(raw) ? std::string(raw) : latin1_to_utf8(raw);
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// The sum of the content sizes of the zstd frames, walked through their
// block headers (skippable frames passed over); 0 when one frame does not
// say its size or the walk meets something else. A first frame's size
// alone would misstate a stream of several frames.
uint64_t zstd_size(const ArchiveSource& source) {
    const uint64_t end = source.size();
    uint64_t at = 0, sum = 0;
    for (uint64_t steps = 0; at < end; ++steps) {
        if (steps > (uint64_t{1} << 22)) return 0;
        uint8_t h[18] = {};
        auto got = source.read_full_at(std::span(h, std::min<uint64_t>(sizeof h, end - at)), at);
        if (!got || *got < 8) return 0;
        const uint32_t magic = le32(h);
        if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
            at = add_saturating(at, 8 + uint64_t{le32(h + 4)});
            continue;
        }
        if (magic != 0xFD2FB528u) return 0;
        const uint8_t d = h[4];
        const bool single = d & 0x20, checksum = d & 0x04;
        const unsigned fcs_code = d >> 6, dict_code = d & 3;
        const size_t dict_len = dict_code == 3 ? 4 : dict_code;
        const size_t fcs_len = fcs_code == 0 ? (single ? 1 : 0) : (size_t{1} << fcs_code);
        const size_t header = 5 + (single ? 0 : 1) + dict_len + fcs_len;
        if (fcs_len == 0 || header > *got) return 0;
        const uint8_t* f = h + header - fcs_len;
        uint64_t content = fcs_len == 1 ? f[0] : fcs_len == 2 ? le16(f) + 256u : fcs_len == 4 ? le32(f) : le64(f);
        sum = add_saturating(sum, content);
        at += header;
        for (bool last = false; !last; ++steps) {
            if (steps > (uint64_t{1} << 22)) return 0;
            uint8_t b[3];
            if (end - at < 3 || !source.read_exact_at(b, at)) return 0;
            const uint32_t bh = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16);
            last = bh & 1;
            const uint32_t type = (bh >> 1) & 3, size = bh >> 3;
            if (type == 3) return 0;
            at += 3 + (type == 1 ? 1 : size);
            if (at > end) return 0;
        }
        if (checksum) at += 4;
        if (at > end) return 0;
    }
    return sum;
}

// The sum of the data sizes of the lzip members, walked from the end.
uint64_t lzip_size(const ArchiveSource& source) {
    uint64_t r = source.size(), sum = 0;
    for (int members = 0; members < 4096; ++members) {
        if (r < 26) return 0;
        uint8_t trailer[20];
        if (!source.read_exact_at(trailer, r - 20)) return 0;
        uint64_t data = le64(trailer + 4), member = le64(trailer + 12);
        if (member < 26 || member > r) return 0;
        uint8_t head[5];
        if (!source.read_exact_at(head, r - member) || std::memcmp(head, "LZIP\x01", 5) != 0) return 0;
        sum = add_saturating(sum, data);
        if (member == r) return sum;
        r -= member;
    }
    return 0;
}

// Drops the progress total once the decoded bytes pass it: a total that
// came from a gzip trailer was then wrong (several members, or 4 GiB or
// more, which the trailer keeps only modulo 2^32).
class TotalGuard final : public ByteSource {
public:
    TotalGuard(ByteSource& inner, Progress& progress) : inner_(inner), progress_(progress) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        OMBIX_ASSIGN(size_t n, inner_.read(buf));
        count_ += n;
        uint64_t total = progress_.total();
        if (total != Progress::kNoTotal && count_ > total) progress_.set_total(Progress::kNoTotal);
        return n;
    }

private:
    ByteSource& inner_;
    Progress& progress_;
    uint64_t count_ = 0;
};

// Whether a gzip trailer size can belong to a single member of this
// compressed size: deflate never shrinks data to less than about 1/1032 of
// it, nor grows it by more than a few bytes per 64 KiB block.
bool plausible_isize(uint64_t isize, uint64_t file_size) {
    if (file_size < 18) return false;
    uint64_t payload = file_size - 18;
    if (isize > payload * 1032 + 1032) return false;
    uint64_t overhead = payload / 8192 + 4096;  // stored-block headers plus the name and extra fields
    return isize + overhead >= payload;
}

}  // namespace

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) utf8::append(out, static_cast<uint8_t>(c));
    return out;
}

Result<SingleStreamInfo> single_stream_info(const ArchiveSource& source, CodecKind codec) {
    const std::filesystem::path& path = first_path(source);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(EngineError::io(IoError::from_errno(errno), path.string()));
    SingleStreamInfo info;
    info.name = default_name(path);
    EntryTime file_time = st.st_mtim.tv_sec >= 0 ? EntryTime::utc(st.st_mtim.tv_sec) : EntryTime::none();
    info.time = file_time;

    std::vector<uint8_t> head(kHead);
    auto read = source.read_full_at(head, 0);
    if (!read) return fail(EngineError::from_io(read.error()));
    const size_t got = *read;
    head.resize(got);

    switch (codec) {
    case CodecKind::Gzip:
        if (got >= 10 && head[0] == 0x1F && head[1] == 0x8B) {
            uint32_t mtime = le32(head.data() + 4);
            if (auto name = gzip_name(head)) info.name = std::move(*name);
            if (mtime != 0) info.time = EntryTime::utc(mtime);
        }
        if (source.size() >= 18) {
            uint8_t tail[4];
            if (auto r = source.read_exact_at(tail, source.size() - 4); !r) return fail(EngineError::from_io(r.error()));
            info.size = le32(tail);
        }
        break;
    case CodecKind::Zstd: info.size = zstd_size(source); break;
    case CodecKind::Lz4:
        if (got > 13 && std::memcmp(head.data(), "\x04\x22\x4D\x18", 4) == 0 && (head[4] & 0x08))
            info.size = le64(head.data() + 6);
        break;
    case CodecKind::Lzma:
        if (got >= 13 && le64(head.data() + 5) != UINT64_MAX) info.size = le64(head.data() + 5);
        break;
    case CodecKind::Lzip: info.size = lzip_size(source); break;
    default: break;
    }
    return info;
}

namespace {

// The one entry of a single compressed file; its size is only what the
// format's trailer or header claims.
class SingleWalk final : public kit::EntryWalk {
public:
    SingleWalk(ArchiveSourcePtr source, CodecKind codec, kit::Purpose purpose)
        : source_(std::move(source)), codec_(codec), purpose_(purpose) {}

    Result<std::optional<kit::SequentialEntry>> next(Progress& progress) override {
        if (done_) return std::nullopt;
        done_ = true;
        OMBIX_ASSIGN(info_, single_stream_info(*source_, codec_));
        kit::SequentialEntry se;
        se.entry.path = info_.name;
        se.entry.size = info_.size;
        se.entry.packed = source_->size();
        se.entry.time = info_.time;
        se.entry.kind = EntryKind::File;
        se.size_exact = false;
        if (purpose_ == kit::Purpose::List) return se;
        if (purpose_ == kit::Purpose::Extract && info_.size != 0 &&
            (codec_ != CodecKind::Gzip || plausible_isize(info_.size, source_->size())))
            progress.set_total(info_.size);
        OMBIX_ASSIGN(decoder_, codec::open_decoder(std::make_unique<SourceReader>(source_, 0), codec_));
        guard_.emplace(*decoder_, progress);
        return se;
    }
    ByteSource& data() override { return *guard_; }
    Result<uint64_t> skip(Progress&) override { return 0; }

private:
    ArchiveSourcePtr source_;
    CodecKind codec_;
    kit::Purpose purpose_;
    bool done_ = false;
    SingleStreamInfo info_;
    ByteSourcePtr decoder_;
    std::optional<TotalGuard> guard_;
};

}  // namespace

Result<std::unique_ptr<kit::EntryWalk>> single_stream_walk(const ArchiveSourcePtr& source, CodecKind codec,
                                                           kit::Purpose purpose) {
    return std::unique_ptr<kit::EntryWalk>(std::make_unique<SingleWalk>(source, codec, purpose));
}

}  // namespace ombix::tar
