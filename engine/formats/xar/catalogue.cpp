// A xar archive as the random-access kit sees it: the parsed table of
// contents is the catalogue and any entry's data is opened straight from
// the heap. A package payload is one decoding unit whose cpio items are
// listed under the payload's path; the walk decodes it to list them, and
// the unit is decoded again, once, by the job that extracts them.
#include <deque>
#include <map>
#include <unordered_map>

#include "engine/base/bytes.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/extract/output.hpp"
#include "engine/formats/cpio/cpio.hpp"
#include "engine/formats/xar/payload.hpp"
#include "engine/formats/xar/xar.hpp"

namespace ombix {

namespace {

using xar::is_payload;

// Paths built incrementally in table order: the names on the way down to
// the last entry, each with the length of the path up to it.
class PathCache {
public:
    const std::string& path(const XarToc& toc, size_t i) {
        const XarEntry& e = toc.entries[i];
        if (!e.has_parent) {
            text_.clear();
            stack_.clear();
        } else {
            while (!stack_.empty() && stack_.back().first != e.parent) stack_.pop_back();
            if (stack_.empty()) {
                text_ = toc.path(e.parent);
            } else {
                text_.resize(stack_.back().second);
            }
            text_.push_back('/');
        }
        text_.append(toc.name(i));
        stack_.emplace_back(static_cast<uint32_t>(i), text_.size());
        return text_;
    }

private:
    std::string text_;
    std::vector<std::pair<uint32_t, size_t>> stack_;
};

// What the catalogue keeps of a kept entry: whose data it reads, and for
// an item of a payload, its header number there.
struct Kept {
    uint32_t entry = 0;
    uint32_t listed = 0;  // the entry it was listed as
    uint64_t ordinal = 0;
    bool in_payload = false;
};

// An item of a payload waiting to be handed to the visitor: members of a
// hard-link group wait until the member carrying the data is met.
struct Held {
    std::string path;
    NewEntry entry;
    std::optional<std::string> link;  // hard-link target
    uint64_t ordinal = 0;
    bool waiting = false;
};

// The data of a payload item, its crc sum checked at its end by the cpio
// reader's own entry data; the last item of the payload drives the stream
// to its end, so that the payload's own checksum is compared.
class ItemData final : public ByteSource {
public:
    explicit ItemData(CpioSource& src) : src_(src), entry_(src) {}
    void reset(std::string_view name, bool last) {
        entry_.reset(name);
        last_ = last;
        ended_ = false;
    }
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        OMBIX_ASSIGN(size_t n, entry_.read(buf));
        if (n != 0 || buf.empty() || ended_) return n;
        ended_ = true;
        if (last_) {
            auto more = src_.next_header();
            if (!more) return fail(EngineError::into_io(std::move(more).error()));
        }
        return size_t{0};
    }

private:
    CpioSource& src_;
    CpioEntryData entry_;
    bool last_ = false;
    bool ended_ = false;
};

// An entry's decoded data, failing the read that ends it short of (or
// takes it past) the size the table gives: a lying size must not become a
// short or long file.
class SizedData final : public ByteSource {
public:
    SizedData(ByteSourcePtr inner, uint64_t size, std::string path)
        : inner_(std::move(inner)), size_(size), path_(std::move(path)) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        OMBIX_ASSIGN(size_t n, inner_->read(buf));
        count_ += n;
        if (count_ > size_ || (n == 0 && !buf.empty() && count_ < size_))
            return fail(IoError::with_payload(IoKind::InvalidData, "wrong size", kit::cut_short(path_)));
        return n;
    }

private:
    ByteSourcePtr inner_;
    uint64_t size_;
    std::string path_;
    uint64_t count_ = 0;
};

class PayloadWalk final : public kit::UnitWalk {
public:
    PayloadWalk(std::unique_ptr<CpioSource> src, std::vector<std::pair<uint64_t, uint32_t>> wanted, uint64_t last,
                std::string path)
        : src_(std::move(src)), wanted_(std::move(wanted)), last_(last), path_(std::move(path)), data_(*src_) {}

    Result<std::optional<uint32_t>> next() override {
        while (at_ < wanted_.size()) {
            auto h = src_->next_header();
            if (!h) return fail(EngineError::with_name(std::move(h).error(), path_));
            if (!*h) return std::optional<uint32_t>();
            const uint64_t ordinal = count_++;
            if (ordinal != wanted_[at_].first) continue;
            data_.reset((*h)->name, ordinal == last_);
            return std::optional<uint32_t>(wanted_[at_++].second);
        }
        return std::optional<uint32_t>();
    }
    ByteSource& data() override { return data_; }

private:
    std::unique_ptr<CpioSource> src_;
    std::vector<std::pair<uint64_t, uint32_t>> wanted_;  // header number, position
    uint64_t last_;
    std::string path_;
    ItemData data_;
    size_t at_ = 0;
    uint64_t count_ = 0;
};

class XarCatalogue final : public kit::Catalogue {
public:
    explicit XarCatalogue(const XarReader& reader) : file_(reader.file()), toc_(reader.toc()) {}

    Status walk(const kit::CatalogueVisit& visit, Progress& progress) override {
        kept_.clear();
        units_.clear();
        OMBIX_TRY(refuse_shared_data());
        const size_t n = toc_.entries.size();
        std::vector<uint8_t> kept_entry(n, 0);
        std::unordered_map<uint32_t, std::string> copies;  // target -> the link that got its data
        PathCache paths;
        uint32_t index = 0;
        for (size_t i = 0; i < n; ++i) {
            const XarEntry& e = toc_.entries[i];
            const std::string& path = paths.path(toc_, i);
            if (is_payload(e)) {
                OMBIX_TRY(walk_payload(static_cast<uint32_t>(i), path, visit, index, progress));
                continue;
            }
            NewEntry ne;
            ne.path = path;
            ne.kind = e.kind;
            ne.offset = i;
            if (e.has_mode) ne.mode = e.mode;
            ne.time = e.time;
            kit::EntryHints hints;
            hints.cost = e.has_data() ? e.data_length : 0;
            uint32_t data_entry = static_cast<uint32_t>(i);
            std::string target;
            if (e.kind == EntryKind::File) {
                const XarEntry& d = e.is_hard_link ? toc_.entries[e.link_target] : e;
                ne.size = d.has_data() ? d.data_size : 0;
                if (!e.is_hard_link) ne.packed = e.has_data() ? e.data_length : 0;
            } else if (e.kind == EntryKind::Symlink) {
                hints.link_target = toc_.link(i);
            }
            bool copy_for = false;
            if (e.is_hard_link) {
                const uint32_t t = e.link_target;
                if (auto it = copies.find(t); it != copies.end()) {
                    target = it->second;
                } else if (t < i && !kept_entry[t]) {
                    // Its target is not extracted: this link gets the data.
                    data_entry = t;
                    copy_for = true;
                    hints.cost = toc_.entries[t].data_length;
                } else {
                    target = toc_.path(t);
                }
                if (!copy_for) {
                    hints.hard_link = true;
                    hints.link_target = target;
                }
            }
            if (!visit(index++, ne, hints)) continue;
            kept_entry[i] = 1;
            if (copy_for) copies.emplace(e.link_target, path);
            kept_.push_back(Kept{data_entry, static_cast<uint32_t>(i), 0, false});
        }
        return {};
    }

    Result<ByteSourcePtr> open(uint32_t position, kit::Scratch*) override {
        const Kept& k = kept_.at(position);
        OMBIX_ASSIGN(ByteSourcePtr data, xar::open_entry_data(file_, toc_, k.entry));
        const XarEntry& e = toc_.entries[k.entry];
        return ByteSourcePtr(
            std::make_unique<SizedData>(std::move(data), e.has_data() ? e.data_size : 0, toc_.path(k.listed)));
    }

    Result<std::unique_ptr<kit::UnitWalk>> open_unit(uint32_t unit, kit::Scratch*) override {
        auto it = units_.find(unit);
        if (it == units_.end()) return fail(EngineError::corrupt("no such payload"));
        OMBIX_ASSIGN(ByteSourcePtr stream, xar::open_payload(file_, toc_, unit));
        const std::string path = toc_.path(unit);
        auto src = std::make_unique<CpioSource>(std::move(stream), path + "/");
        return std::unique_ptr<kit::UnitWalk>(
            std::make_unique<PayloadWalk>(std::move(src), it->second.wanted, it->second.last, path));
    }

private:
    struct Unit {
        std::vector<std::pair<uint64_t, uint32_t>> wanted;  // header number, position
        uint64_t last = UINT64_MAX;                          // the payload's last header
    };

    // Lists the cpio items of a payload under its path. Members of a
    // hard-link group that carry no data wait for the one that does and
    // become links to it; a group whose data never comes becomes an empty
    // file with links to it.
    Status walk_payload(uint32_t i, const std::string& path, const kit::CatalogueVisit& visit, uint32_t& index,
                        Progress& progress) {
        OMBIX_ASSIGN(ByteSourcePtr stream, xar::open_payload(file_, toc_, i));
        CpioSource src(std::move(stream), path + "/");
        const uint64_t cost = toc_.entries[i].data_length;
        std::deque<Held> held;
        uint64_t held_bytes = 0;
        using Node = std::pair<uint64_t, uint64_t>;  // device key, inode
        std::map<Node, std::vector<size_t>> waiting;  // held items by inode
        std::map<Node, std::string> data_of;          // the member holding an inode's data
        uint64_t first_held = 0;                                     // header number of held.front()
        std::vector<uint8_t> scratch;
        Unit unit;

        auto emit = [&](Held& h) {
            h.entry.path = h.path;
            kit::EntryHints hints;
            hints.cost = cost;
            hints.unit = i;
            if (h.link) {
                hints.hard_link = true;
                hints.link_target = *h.link;
            }
            if (visit(index++, h.entry, hints)) {
                unit.wanted.emplace_back(h.ordinal, static_cast<uint32_t>(kept_.size()));
                kept_.push_back(Kept{i, i, h.ordinal, true});
            }
        };
        auto flush = [&](bool all) {
            while (!held.empty() && (all || !held.front().waiting)) {
                emit(held.front());
                held_bytes -= held.front().path.size();
                held.pop_front();
                ++first_held;
            }
        };

        uint64_t ordinal = 0;
        for (;; ++ordinal) {
            auto next = src.next_header();
            if (!next) return fail(EngineError::with_name(std::move(next).error(), path));
            if (!*next) break;
            OMBIX_TRY(progress.check());
            const CpioHeader& h = **next;
            Held item;
            item.path = h.name;
            item.ordinal = ordinal;
            item.entry = cpio::listing_entry(h, false);
            // A symbolic link's text is its data, read by the unit's job.
            if (item.entry.kind == EntryKind::Symlink) item.entry.size = h.size;
            if (item.entry.kind == EntryKind::File && h.links >= 2) {
                const Node key{h.device_key, h.inode};
                auto have = data_of.find(key);
                if (h.size == 0 && have != data_of.end()) {
                    item.link = have->second;
                } else if (h.size == 0) {
                    item.waiting = true;
                    waiting[key].push_back(ordinal);
                } else if (have == data_of.end()) {
                    data_of.emplace(key, h.name);
                    if (auto w = waiting.find(key); w != waiting.end()) {
                        for (uint64_t o : w->second) {
                            Held& member = held[static_cast<size_t>(o - first_held)];
                            member.waiting = false;
                            member.link = h.name;
                        }
                        waiting.erase(w);
                    }
                }
            }
            held_bytes += item.path.size();
            if (held_bytes > entry::kMaxNameBytes) return fail(EngineError::corrupt(path + ": too many names"));
            held.push_back(std::move(item));
            flush(false);
            if (scratch.empty()) scratch.resize(WorkerBuffer::kSize);
            OMBIX_TRY(src.consume_entry(scratch, progress));
        }
        // Groups whose data never came: the first member is an empty file.
        for (auto& [key, members] : waiting) {
            Held& first = held[static_cast<size_t>(members[0] - first_held)];
            first.waiting = false;
            for (size_t m = 1; m < members.size(); ++m) {
                Held& other = held[static_cast<size_t>(members[m] - first_held)];
                other.waiting = false;
                other.link = first.path;
            }
        }
        flush(true);
        if (ordinal > 0) unit.last = ordinal - 1;
        if (!unit.wanted.empty()) units_[i] = std::move(unit);
        return {};
    }

    // Entries whose heap ranges overlap (thousands of files over one small
    // range) would decode the same bytes again and again. A hard link's own
    // data is never read, so it does not count.
    Status refuse_shared_data() const {
        std::vector<kit::DataSpan> spans;
        for (const XarEntry& e : toc_.entries)
            if (e.has_data() && !e.is_hard_link && e.data_length > 0)
                spans.push_back({e.data_offset, add_saturating(e.data_offset, e.data_length)});
        return kit::refuse_overlaps(spans);
    }

    ArchiveSourcePtr file_;
    const XarToc& toc_;
    std::vector<Kept> kept_;
    std::map<uint32_t, Unit> units_;
};

}  // namespace

Result<std::unique_ptr<kit::Catalogue>> XarReader::catalogue(const ExtractOptions&) {
    return std::unique_ptr<kit::Catalogue>(std::make_unique<XarCatalogue>(*this));
}

}  // namespace ombix
