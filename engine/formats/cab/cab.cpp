// The cabinet catalogue on the random-access kit: one decoding unit per
// folder, whose files are served in directory order from one forward pass
// over the folder's stream. Files whose bytes overlap are refused (a small
// cabinet of thousands of files over one range would decode or write
// without end). Files listed in another order than their bytes are served
// from a record of the bytes already passed, so a folder is decoded once;
// only a file lying further back than that record reaches makes the folder
// start again from its first block.
#include "engine/formats/cab/cab.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/extract/options.hpp"

namespace ombix {

namespace cab {

namespace {

constexpr uint32_t kModeExecutable = 0100755;
// The most bytes kept for files that reach back into bytes already passed.
constexpr uint64_t kMaxRecord = 32 * 1024 * 1024;
constexpr size_t kSkipChunk = 64 * 1024;

// The last bytes that went by in a folder's stream, up to a capacity.
class Record {
public:
    explicit Record(size_t capacity) : buf_(capacity) {}
    size_t capacity() const { return buf_.size(); }
    uint64_t held() const { return held_; }
    void clear() { head_ = held_ = 0; }
    void add(std::span<const uint8_t> b) {
        if (buf_.empty()) return;
        if (b.size() >= buf_.size()) b = b.last(buf_.size());
        size_t first = std::min(b.size(), buf_.size() - head_);
        std::memcpy(buf_.data() + head_, b.data(), first);
        std::memcpy(buf_.data(), b.data() + first, b.size() - first);
        head_ = (head_ + b.size()) % buf_.size();
        held_ = std::min<uint64_t>(held_ + b.size(), buf_.size());
    }
    // Copies out.size() bytes starting `back` bytes behind the end.
    void copy(uint64_t back, std::span<uint8_t> out) const {
        size_t at = (head_ + buf_.size() - static_cast<size_t>(back)) % buf_.size();
        size_t first = std::min(out.size(), buf_.size() - at);
        std::memcpy(out.data(), buf_.data() + at, first);
        std::memcpy(out.data() + first, buf_.data(), out.size() - first);
    }

private:
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    uint64_t held_ = 0;
};

// A folder stream failure as the engine reports it: damage is Corrupt,
// data in another cabinet Unsupported.
IoError folder_error(const IoError& e) {
    if (EngineError::carried(e)) return e;
    return IoError::with_payload(e.kind(), e.text(), EngineError::from_io(e, {IoContext::Stage::Decoded}));
}

IoError carried(EngineError e) {
    std::string text = e.text();
    return IoError::with_payload(IoKind::InvalidData, std::move(text), std::move(e));
}

// The kept files of one folder, in directory order.
class FolderWalk final : public kit::UnitWalk, private ByteSource {
public:
    FolderWalk(const ArchiveSource& source, const Directory& dir, const Folder& folder,
               std::vector<uint32_t> positions, const std::vector<uint32_t>& file_of, Progress* progress,
               size_t record)
        : source_(source), dir_(dir), folder_(folder), positions_(std::move(positions)), file_of_(file_of),
          progress_(progress), record_(record) {}

    Result<std::optional<uint32_t>> next() override {
        if (next_ == positions_.size()) return std::optional<uint32_t>{};
        const uint32_t pos = positions_[next_++];
        const File& f = dir_.files[file_of_[pos]];
        at_ = f.offset;
        end_ = uint64_t{f.offset} + f.size;
        return std::optional<uint32_t>(pos);
    }

    ByteSource& data() override { return *this; }

private:
    IoResult<size_t> read(std::span<uint8_t> out) override {
        if (at_ == end_ || out.empty()) return size_t{0};
        // Further back than the record reaches: start the folder again.
        if (!reader_ || at_ + record_.held() < reader_->position()) {
            reader_ = std::make_unique<FolderReader>(source_, folder_, dir_.data_reserve);
            record_.clear();
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), end_ - at_));
        const uint64_t stream = reader_->position();
        if (at_ < stream) {
            // Bytes already passed: from the record.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(want, stream - at_));
            record_.copy(stream - at_, out.first(n));
            at_ += n;
            return n;
        }
        while (reader_->position() < at_) {
            if (progress_) {
                if (auto st = progress_->check(); !st) return fail(carried(std::move(st).error()));
            }
            auto skipped = reader_->read_some(static_cast<size_t>(std::min<uint64_t>(kSkipChunk, at_ - reader_->position())));
            if (!skipped) return fail(folder_error(skipped.error()));
            if (skipped->empty()) return fail(carried(EngineError::corrupt("CAB folder is shorter than its files")));
            record_.add(*skipped);
        }
        auto got = reader_->read_some(want);
        if (!got) return fail(folder_error(got.error()));
        if (got->empty()) return fail(carried(EngineError::corrupt("data is cut short")));
        std::memcpy(out.data(), got->data(), got->size());
        record_.add(*got);
        at_ += got->size();
        return got->size();
    }

    const ArchiveSource& source_;
    const Directory& dir_;
    const Folder& folder_;
    std::vector<uint32_t> positions_;
    const std::vector<uint32_t>& file_of_;
    Progress* progress_;
    size_t next_ = 0;
    std::unique_ptr<FolderReader> reader_;
    Record record_;
    uint64_t at_ = 0, end_ = 0;
};

class Catalogue final : public kit::Catalogue {
public:
    Catalogue(ArchiveSourcePtr source, Directory dir) : source_(std::move(source)), dir_(std::move(dir)) {}

    Status walk(const kit::CatalogueVisit& visit, Progress& progress) override {
        progress_ = &progress;
        file_of_.clear();
        units_.assign(dir_.folders.size(), {});
        OMBIX_TRY(refuse_overlaps());
        for (uint32_t i = 0; i < dir_.files.size(); ++i) {
            const File& f = dir_.files[i];
            NewEntry e;
            e.path = f.name;
            e.size = f.size;
            if (f.attribs & kAttrExecutable) e.mode = kModeExecutable;
            e.time = f.time;
            e.offset = i;
            kit::EntryHints h;
            const std::optional<std::string_view> refused = refusal(dir_, f);
            if (refused) {
                h.unsupported = *refused;
            } else if (f.size > 0) {
                h.unit = f.folder;
                h.cost = uint64_t{dir_.folders[f.folder].blocks} * kMaxBlock;
            }
            if (visit(i, e, h)) {
                const uint32_t pos = static_cast<uint32_t>(file_of_.size());
                file_of_.push_back(i);
                if (h.unit != kit::kNoUnit) units_[h.unit].push_back(pos);
            }
        }
        return {};
    }

    // Only empty files are opened alone.
    Result<ByteSourcePtr> open(uint32_t, kit::Scratch*) override {
        return ByteSourcePtr(std::make_unique<io::MemorySource>(std::vector<uint8_t>{}));
    }

    Result<std::unique_ptr<kit::UnitWalk>> open_unit(uint32_t unit, kit::Scratch*) override {
        if (unit >= units_.size()) return fail(EngineError::corrupt("damaged directory: no such folder"));
        return std::unique_ptr<kit::UnitWalk>(std::make_unique<FolderWalk>(
            *source_, dir_, dir_.folders[unit], units_[unit], file_of_, progress_, record_size(units_[unit])));
    }

    EngineError read_error(const IoError& e, uint32_t) override {
        return EngineError::from_io(e, {IoContext::Stage::Decoded});
    }

    // Extraction reports damage with the file's name, as a test does.
    EngineError write_error(EngineError e, uint32_t position) override {
        if (e.is(EngineError::Kind::Corrupt) || e.is(EngineError::Kind::Unsupported))
            return EngineError::with_name(std::move(e), dir_.files[file_of_[position]].name);
        return e;
    }

private:
    // Before anything is decoded, over every file of every folder whatever
    // is selected: one span space, each folder 2^33 bytes apart.
    Status refuse_overlaps() const {
        std::vector<kit::DataSpan> spans;
        spans.reserve(dir_.files.size());
        for (const File& f : dir_.files) {
            if (f.folder >= dir_.folders.size() || refusal(dir_, f)) continue;
            const uint64_t start = (uint64_t{f.folder} << 33) + f.offset;
            spans.push_back({start, start + f.size});
        }
        return kit::refuse_overlaps(spans);
    }

    // How far back in the stream files of the folder reach, in directory
    // order, when each is read whole: what the record must hold.
    size_t record_size(const std::vector<uint32_t>& positions) const {
        uint64_t stream = 0, need = 0;
        for (uint32_t pos : positions) {
            const File& f = dir_.files[file_of_[pos]];
            const uint64_t back = f.offset < stream ? stream - f.offset : 0;
            if (back <= kMaxRecord) need = std::max(need, back);
            stream = back > kMaxRecord ? uint64_t{f.offset} + f.size : std::max(stream, uint64_t{f.offset} + f.size);
        }
        return static_cast<size_t>(need);
    }

    ArchiveSourcePtr source_;
    Directory dir_;
    Progress* progress_ = nullptr;
    std::vector<uint32_t> file_of_;              // kept position -> file index
    std::vector<std::vector<uint32_t>> units_;   // folder -> its kept positions
};

}  // namespace

}  // namespace cab

Result<std::unique_ptr<kit::Catalogue>> CabReader::catalogue(const ExtractOptions&) {
    OMBIX_ASSIGN(cab::Directory dir, cab::Directory::read(*source_, page_));
    return std::unique_ptr<kit::Catalogue>(std::make_unique<cab::Catalogue>(source_, std::move(dir)));
}

Result<ArchiveReaderPtr> CabReader::open(const OpenRequest& request) {
    dos::HeaderInput in(*request.source, 0, 8 * 1024);
    uint8_t h[36];
    OMBIX_TRY(dos::read_header_exact(in, h));
    if (std::memcmp(h, "MSCF", 4) != 0 || h[25] != 1) return fail(EngineError::corrupt("not a CAB file"));
    CodePage page = request.options ? request.options->code_page : CodePage::Cp437;
    return ArchiveReaderPtr(std::make_unique<CabReader>(request.source, page));
}

}  // namespace ombix
