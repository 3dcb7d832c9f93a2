// The cabinet catalogue on the random-access kit: one decoding unit per
// folder, whose files are served in directory order from one forward pass
// over the folder's stream. Files whose bytes overlap are refused (a small
// cabinet of thousands of files over one range would decode or write
// without end). Files listed in another order than their bytes are served
// from a spill of the bytes the pass went by, so each folder is decoded
// once, front to back, however its files are listed or selected.
#include "engine/formats/cab/cab.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/extract/options.hpp"
#include "engine/io/spill.hpp"

namespace ombix {

namespace cab {

namespace {

constexpr uint32_t kModeExecutable = 0100755;
constexpr size_t kSkipChunk = 64 * 1024;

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

// The kept files of one folder, in directory order, from one forward pass
// over the folder's stream: bytes of files still to come that the pass
// goes by on its way to a later file are set aside in a spill and served
// from there. Kept files never overlap (refused before), so the spill
// holds at most the bytes of the kept files.
class FolderWalk final : public kit::UnitWalk, private ByteSource {
public:
    FolderWalk(const ArchiveSource& source, const Directory& dir, const Folder& folder,
               std::vector<uint32_t> positions, const std::vector<uint32_t>& file_of, Progress* progress)
        : source_(source), dir_(dir), folder_(folder), positions_(std::move(positions)), file_of_(file_of),
          progress_(progress), spilled_(positions_.size()), by_offset_(positions_.size()) {
        for (uint32_t k = 0; k < by_offset_.size(); ++k) by_offset_[k] = k;
        std::stable_sort(by_offset_.begin(), by_offset_.end(),
                         [&](uint32_t a, uint32_t b) { return file(a).offset < file(b).offset; });
    }

    Result<std::optional<uint32_t>> next() override {
        if (next_ == positions_.size()) return std::optional<uint32_t>{};
        current_ = next_++;
        const File& f = file(current_);
        at_ = f.offset;
        end_ = uint64_t{f.offset} + f.size;
        return std::optional<uint32_t>(positions_[current_]);
    }

    ByteSource& data() override { return *this; }

private:
    // Where a file's bytes went in the spill, and how many.
    struct Spilled {
        uint64_t at = 0;
        uint64_t count = 0;
    };

    const File& file(uint32_t k) const { return dir_.files[file_of_[positions_[k]]]; }

    IoResult<size_t> read(std::span<uint8_t> out) override {
        if (at_ == end_ || out.empty()) return size_t{0};
        const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), end_ - at_));
        if (reader_ && at_ < reader_->position()) {
            // Passed on the way to a later file: from the spill.
            const uint64_t into = at_ - file(current_).offset;
            const Spilled& s = spilled_[current_];
            if (into < s.count) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(want, s.count - into));
                if (auto r = spill_.read(s.at + into, out.first(n)); !r) return fail(r.error());
                at_ += n;
                return n;
            }
            // Not set aside (cannot happen to a file still to come): start
            // the folder again rather than serve wrong bytes.
            reader_.reset();
        }
        if (!reader_) {
            reader_ = std::make_unique<FolderReader>(source_, folder_, dir_.data_reserve);
            cursor_ = 0;
        }
        while (reader_->position() < at_) {
            if (progress_) {
                if (auto st = progress_->check(); !st) return fail(carried(std::move(st).error()));
            }
            const uint64_t from = reader_->position();
            auto skipped = reader_->read_some(static_cast<size_t>(std::min<uint64_t>(kSkipChunk, at_ - from)));
            if (!skipped) return fail(folder_error(skipped.error()));
            if (skipped->empty()) return fail(carried(EngineError::corrupt("CAB folder is shorter than its files")));
            if (auto r = set_aside(from, *skipped); !r) return fail(r.error());
        }
        auto got = reader_->read_some(want);
        if (!got) return fail(folder_error(got.error()));
        if (got->empty()) return fail(carried(EngineError::corrupt("data is cut short")));
        std::memcpy(out.data(), got->data(), got->size());
        at_ += got->size();
        return got->size();
    }

    // Keeps the parts of bytes (the stream's, from offset from) that
    // belong to files still to come. The pass only goes forward, so files
    // in offset order are looked at once.
    IoStatus set_aside(uint64_t from, std::span<const uint8_t> bytes) {
        const uint64_t to = from + bytes.size();
        while (cursor_ < by_offset_.size()) {
            const File& f = file(by_offset_[cursor_]);
            if (uint64_t{f.offset} + f.size > from) break;
            ++cursor_;
        }
        for (size_t c = cursor_; c < by_offset_.size(); ++c) {
            const uint32_t k = by_offset_[c];
            const File& f = file(k);
            if (f.offset >= to) break;
            if (k < next_) continue;  // served or passed over already
            const uint64_t a = std::max<uint64_t>(from, f.offset);
            const uint64_t b = std::min<uint64_t>(to, uint64_t{f.offset} + f.size);
            Spilled& s = spilled_[k];
            // A file's bytes go by in order, so they lie together.
            if (a != uint64_t{f.offset} + s.count) continue;
            if (s.count == 0) s.at = spill_.size();
            OMBIX_TRY(spill_.append(bytes.subspan(static_cast<size_t>(a - from), static_cast<size_t>(b - a))));
            s.count += b - a;
        }
        return {};
    }

    const ArchiveSource& source_;
    const Directory& dir_;
    const Folder& folder_;
    std::vector<uint32_t> positions_;
    const std::vector<uint32_t>& file_of_;
    Progress* progress_;
    size_t next_ = 0;
    size_t current_ = 0;
    std::unique_ptr<FolderReader> reader_;
    io::Spill spill_;
    std::vector<Spilled> spilled_;     // per kept file of the folder
    std::vector<uint32_t> by_offset_;  // kept files in stream order
    size_t cursor_ = 0;                // first of by_offset_ not yet wholly passed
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
            *source_, dir_, dir_.folders[unit], units_[unit], file_of_, progress_));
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
