/*
 * Decodes 7z entries block by block for the kit's driver. catalogue() parses the archive, asking
 * once for a password if the header itself needs one, and wraps the model in a Catalogue. Its
 * walk() must run first: it offers the entries, records which are kept and settles the threads per
 * block. open_unit() then builds a BlockWalk, which takes memory from the shared budget, opens the
 * block's decoder and steps through the entries with an EntryReader on one common stream. That
 * stream only moves forward, so an entry has to be drained before the next one starts.
 */
#include "engine/formats/sevenzip/sevenzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/archive/format.hpp"
#include "engine/base/bytes.hpp"
#include "engine/base/pool.hpp"
#include "engine/base/utf8.hpp"
#include "engine/formats/sevenzip/sevenzip_block.hpp"

namespace ombix {

namespace sevenz {

namespace {

constexpr size_t kListCheckEvery = 4096;

// The decoded stream of one block, shared by the readers of its entries.
struct BlockStream {
    ByteSourcePtr inner;
    uint64_t decoded = 0;
};

// One entry's bytes out of its block: exactly its declared size, with its
// CRC checked at the end; the block's last entry also checks that nothing
// follows it.
class EntryReader final : public ByteSource {
public:
    // Keeps a reference to the block's stream, so the stream must outlive the reader, and two
    // readers on one block must not be used in turns.
    EntryReader(BlockStream& block, uint64_t size, std::optional<uint32_t> crc, bool last)
        : block_(block), left_(size), crc_(crc), last_(last) {}

    // The checks run on the read after the last data byte, so a caller that stops at the declared
    // size has not verified the entry. It must read on until 0 comes back.
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        // An empty buffer must not reach the end checks, nor be taken for the end of the data.
        if (buf.empty()) return size_t{0};
        if (left_ > 0) {
            // Asking for more than the entry has left would swallow the first bytes of the next
            // entry in the block.
            auto want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
            OMBIX_ASSIGN(size_t n, block_.inner->read(buf.first(want)));
            if (n == 0) return fail(IoError::unexpected_eof("decoded data shorter than declared size"));
            block_.decoded += n;
            left_ -= n;
            if (crc_) running_ = static_cast<uint32_t>(::crc32_z(running_, buf.data(), n));
            return n;
        }
        if (crc_ && !crc_checked_) {
            crc_checked_ = true;
            if (running_ != *crc_) return fail(checksum_error());
        }
        // Probes for one more byte. This is done for the last entry alone, since behind an earlier
        // one the next entry's data follows legitimately.
        if (last_ && !end_checked_) {
            end_checked_ = true;
            uint8_t extra;
            OMBIX_ASSIGN(size_t n, block_.inner->read(std::span(&extra, 1)));
            if (n) return fail(IoError::invalid_data("decoded data exceeds declared size"));
        }
        return size_t{0};
    }

private:
    BlockStream& block_;
    uint64_t left_;
    std::optional<uint32_t> crc_;
    uint32_t running_ = 0;
    bool last_;
    bool crc_checked_ = false;
    bool end_checked_ = false;
};

// Memory that every block decoder of one operation draws from: a block
// waits until its estimate is free; one that could never fit is refused.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t kib) : total_(kib), left_(kib) {}
    Parsed<void> acquire(uint64_t kib, const Progress* progress) {
        // Without this refusal a block larger than the whole budget would wait for ever. The
        // estimate and the total travel in the failure, and map_error() puts both into its
        // message.
        if (kib > total_) return fail(Failure{Failure::Kind::Memory, {}, kib, total_});
        std::unique_lock g(lock_);
        while (left_ < kib) {
            if (progress && progress->cancelled()) return fail(failure_cancelled());
            // The wait is timed because cancelling does not signal the condition variable; a
            // waiting worker notices it within about 50 ms.
            cv_.wait_for(g, std::chrono::milliseconds(50));
        }
        left_ -= kib;
        return {};
    }
    void release(uint64_t kib) {
        {
            std::lock_guard g(lock_);
            left_ += kib;
        }
        // Waiters need different amounts, so all are woken: a single one might still find too
        // little while another could go ahead.
        cv_.notify_all();
    }

private:
    static Failure failure_cancelled() {
        return Failure{Failure::Kind::Io, {}, 0, 0, EngineError::into_io(EngineError::cancelled())};
    }
    std::mutex lock_;
    std::condition_variable cv_;
    // In KiB. total_ stays fixed and is read without the lock; left_ changes under lock_.
    uint64_t total_, left_;
};

}  // namespace

EntryView entry_view(const Entry& e) {
    EntryView v;
    v.path = e.name;
    std::replace(v.path.begin(), v.path.end(), '\\', '/');
    // The upper 16 bits hold a Unix mode when bit 0x8000 is set: 0x81A48000 gives 0x81A4, which is
    // octal 100644, a regular file.
    if (e.attributes && (*e.attributes & 0x8000) && (*e.attributes >> 16) != 0) v.mode = *e.attributes >> 16;
    // The order decides conflicts: the header's own folder flag wins, then the Unix file type. The
    // Windows directory bit counts only for entries without data, so an entry with content is not
    // turned into a folder by it.
    if (e.folder) v.kind = EntryKind::Folder;
    else if (v.mode && (*v.mode & 0xF000) == 0x4000) v.kind = EntryKind::Folder;
    else if (e.attributes && (*e.attributes & 0x10) && !e.has_data) v.kind = EntryKind::Folder;
    else if (v.mode && (*v.mode & 0xF000) == 0xA000) v.kind = EntryKind::Symlink;
    else v.kind = EntryKind::File;
    if (e.mtime) {
        const uint64_t t = *e.mtime;
        // Windows file time counts 100 ns steps from 1601, and 11644473600 s separate that from
        // 1970. A value of 116444736000000005 gives second 0 and 500 ns.
        v.time = EntryTime::utc(static_cast<int64_t>(t / 10000000) - 11644473600ll,
                                static_cast<uint32_t>(t % 10000000) * 100);
    }
    return v;
}

std::vector<uint8_t> password_bytes(std::optional<std::string_view> password) {
    std::vector<uint8_t> out;
    if (!password) return out;
    std::string_view s = *password;
    // Every input byte gives at most two: no growth leaves copies behind.
    out.reserve(2 * s.size());
    for (size_t i = 0; i < s.size();) {
        auto d = utf8::next(s, i);
        // Malformed UTF-8 becomes U+FFFD, and the step of at least one byte below keeps the loop
        // moving whatever length the decoder reports.
        uint32_t cp = d.cp == utf8::kInvalid ? 0xFFFD : d.cp;
        i += std::max<size_t>(d.len, 1);
        auto put = [&](uint32_t u) {
            out.push_back(static_cast<uint8_t>(u));
            out.push_back(static_cast<uint8_t>(u >> 8));
        };
        if (cp >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600, which splits
            // into 0xD83D and 0xDE00 and is stored as 3D D8 00 DE.
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

bool block_is_encrypted(const Archive& a, size_t entry) {
    const Entry& e = a.entries[entry];
    return e.block && *e.block < a.blocks.size() && a.blocks[static_cast<size_t>(*e.block)].encrypted();
}


namespace {

// The kept entries of one block, decoded in order; entries that were not
// kept are decoded and dropped on the way.
class BlockWalk final : public kit::UnitWalk {
public:
    // Archive, position table and progress are held by reference or pointer and belong to the
    // Catalogue or its caller, so the walk must not outlive them.
    BlockWalk(const Archive& a, uint64_t block, const std::vector<uint32_t>& position_of, Progress* progress)
        : a_(a), block_(a.blocks[static_cast<size_t>(block)]), position_of_(position_of), progress_(progress),
          next_(static_cast<size_t>(block_.first_entry)) {}

    // Call once, before next(). Memory is taken before the decoder is opened, and budget_ is set
    // in between so that the destructor gives the share back even if opening fails. When acquire()
    // itself fails, budget_ stays null and nothing is returned.
    Parsed<void> start(const BlockContext& ctx, uint64_t index, MemoryBudget& budget, uint64_t kib) {
        OMBIX_TRY(budget.acquire(kib, progress_));
        budget_ = &budget;
        kib_ = kib;
        OMBIX_ASSIGN(stream_.inner, open_block(a_, index, ctx));
        return {};
    }
    // The decoder goes before its share is released; otherwise another block could start while
    // this one's memory is still in use.
    ~BlockWalk() override {
        current_.reset();
        stream_.inner.reset();
        if (budget_) budget_->release(kib_);
    }

    // Gives the kept position of the next wanted entry, or none at the end of the block. With
    // three entries and only the third kept, the first call decodes the first two to their ends,
    // checks their CRCs and returns the third. Damage in a dropped entry therefore stops the walk
    // too.
    Result<std::optional<uint32_t>> next() override {
        const bool enc = block_.encrypted();
        for (;;) {
            if (current_) {
                // Whatever the last entry left unread, its CRC included.
                OMBIX_TRY(skip_rest(*current_, enc));
                current_.reset();
            }
            while (next_ < a_.entries.size() && !a_.entries[next_].has_data) ++next_;
            if (seen_ == block_.entries || next_ >= a_.entries.size()) return std::optional<uint32_t>{};
            const size_t i = next_++;
            const Entry& e = a_.entries[i];
            ++seen_;
            // seen_ is already raised here, so it equals the block's entry count exactly for the
            // last entry, which switches on the check for surplus data.
            current_.emplace(stream_, e.size, e.crc, seen_ == block_.entries);
            if (position_of_[i] != kNotKept) return std::optional<uint32_t>(position_of_[i]);
        }
    }

    // Valid only after next() has returned a position, and until the following call of next(),
    // which destroys the reader.
    ByteSource& data() override { return *current_; }

    // Kept positions count up from 0, so the largest value can stand for "not kept".
    static constexpr uint32_t kNotKept = UINT32_MAX;

private:
    Status skip_rest(ByteSource& src, bool enc) {
        std::vector<uint8_t>& buf = skip_buffer();
        for (;;) {
            if (progress_) OMBIX_TRY(progress_->check());
            auto n = src.read(buf);
            if (!n) return fail(map_io_error(n.error(), enc));
            if (*n == 0) return {};
        }
    }
    // Allocated at the first skip and then reused for the rest of the walk.
    std::vector<uint8_t>& skip_buffer() {
        if (skip_.empty()) skip_.resize(256 * 1024);
        return skip_;
    }

    const Archive& a_;
    const Block& block_;
    const std::vector<uint32_t>& position_of_;
    Progress* progress_;
    size_t next_;
    uint64_t seen_ = 0;
    BlockStream stream_;
    std::optional<EntryReader> current_;
    std::vector<uint8_t> skip_;
    MemoryBudget* budget_ = nullptr;
    uint64_t kib_ = 0;
};

class Catalogue final : public kit::Catalogue {
public:
    Catalogue(const ArchiveSource& source, Archive archive, const PasswordSlot& password, size_t threads,
              uint64_t memory_kib)
        : source_(source), a_(std::move(archive)), slot_(password), threads_(threads), budget_(memory_kib) {}

    Status walk(const kit::CatalogueVisit& visit, Progress& progress) override {
        progress_ = &progress;
        // Starts afresh, so a repeated walk does not inherit the selection of the one before.
        position_of_.assign(a_.entries.size(), BlockWalk::kNotKept);
        kept_.clear();
        std::vector<bool> unit_seen(a_.blocks.size(), false);
        size_t units = 0;
        uint32_t listed = 0;
        for (size_t i = 0; i < a_.entries.size(); ++i) {
            const Entry& e = a_.entries[i];
            // Anti entries are not offered and take no listing number, so the number given to
            // visit() can lag behind the header index i.
            if (e.anti) continue;
            if (i % kListCheckEvery == 0) OMBIX_TRY(progress.check());
            EntryView v = entry_view(e);
            NewEntry ne;
            ne.path = v.path;
            ne.size = e.size;
            // read_files() sets the packed size on the first entry of a block only; the others
            // stay without one.
            if (e.packed) ne.packed = e.packed;
            ne.mode = v.mode;
            ne.time = v.time;
            ne.kind = v.kind;
            ne.offset = i;
            ne.flags = block_is_encrypted(a_, i) ? entry_flags::kEncrypted : 0;
            kit::EntryHints h;
            if (e.has_data && e.block) {
                const Block& b = a_.blocks[static_cast<size_t>(*e.block)];
                h.unit = static_cast<uint32_t>(*e.block);
                // The cost is that of the whole block, since reaching one entry can mean decoding
                // everything before it.
                h.cost = b.unpack_size();
            }
            if (visit(listed++, ne, h)) {
                position_of_[i] = static_cast<uint32_t>(kept_.size());
                kept_.push_back(i);
                if (h.unit != kit::kNoUnit && !unit_seen[h.unit]) {
                    unit_seen[h.unit] = true;
                    ++units;
                }
            }
        }
        // Threads left over when there are fewer blocks than workers go to
        // the coders that split one block (LZMA2 segments, BZip2).
        const size_t t = threads_ ? threads_ : pool::online_processors();
        // With 8 threads and 3 blocks each block gets 8 / 3 = 2. With 20 blocks it is 8 / 8 = 1,
        // and with none kept the inner maximum avoids a division by zero.
        inner_threads_ = std::max<size_t>(1, t / std::max<size_t>(1, std::min(t, units)));
        return {};
    }

    // Serves entries outside any block, such as empty files, with an empty source. Entries with
    // data must come through open_unit().
    Result<ByteSourcePtr> open(uint32_t position, kit::Scratch*) override {
        const Entry& e = a_.entries[kept_[position]];
        if (e.has_data) return fail(EngineError::corrupt("entry data outside its block"));
        return ByteSourcePtr(std::make_unique<io::MemorySource>(std::vector<uint8_t>{}));
    }

    Result<std::unique_ptr<kit::UnitWalk>> open_unit(uint32_t unit, kit::Scratch*) override {
        if (unit >= a_.blocks.size()) return fail(EngineError::corrupt("no such block"));
        const Block& b = a_.blocks[unit];
        auto w = std::make_unique<BlockWalk>(a_, unit, position_of_, progress_);
        // Settled by now: the driver asked for a missing password before
        // any block is opened.
        std::call_once(password_once_, [&] { password_ = SecretBytes(password_bytes(slot_.view())); });
        BlockContext ctx{&source_, password_.span(), &keys_, inner_threads_, 256 * 1024};
        // The estimate uses the same thread count as the context, because decoding on more threads
        // needs more memory. On failure the walk is destroyed here, which returns its share.
        if (auto r = w->start(ctx, unit, budget_, block_memory_kib(b, inner_threads_)); !r) {
            // No entry has been reached yet, so the error carries the name of the block's first
            // one.
            std::string_view name = a_.entries[static_cast<size_t>(b.first_entry)].name;
            return fail(EngineError::with_name(map_error(r.error(), b.encrypted()), name));
        }
        return std::unique_ptr<kit::UnitWalk>(std::move(w));
    }

    EngineError read_error(const IoError& e, uint32_t position) override {
        return map_io_error(e, block_is_encrypted(a_, kept_[position]));
    }

    // A file that went through AES and failed to copy most likely had the
    // wrong password.
    EngineError write_error(EngineError e, uint32_t position) override {
        // I/O errors that name a path are passed on unchanged, as are kinds other than Corrupt and
        // Io.
        if (block_is_encrypted(a_, kept_[position]) &&
            (e.is(EngineError::Kind::Corrupt) || (e.is(EngineError::Kind::Io) && !e.path())))
            return EngineError::wrong_password();
        return e;
    }

private:
    const ArchiveSource& source_;
    Archive a_;
    const PasswordSlot& slot_;
    std::once_flag password_once_;
    SecretBytes password_;
    size_t threads_;
    size_t inner_threads_ = 1;
    MemoryBudget budget_;
    aes7z::KeyCache keys_;
    // Null until walk() sets it; the block walks copy the pointer for their cancel checks.
    Progress* progress_ = nullptr;
    std::vector<uint32_t> position_of_;  // header position -> kept position
    std::vector<size_t> kept_;           // kept position -> header position
};

}  // namespace

std::unique_ptr<kit::Catalogue> make_catalogue(const ArchiveSource& source, Archive archive,
                                               const PasswordSlot& password, size_t threads,
                                               uint64_t memory_kib) {
    return std::make_unique<Catalogue>(source, std::move(archive), password, threads, memory_kib);
}

}  // namespace sevenz

ArchiveFormat SevenZipReader::format() const { return ArchiveFormat::SevenZip; }

Result<sevenz::Archive> SevenZipReader::open_archive(std::span<const uint8_t> password) const {
    auto a = sevenz::read_archive(*source_, password);
    if (!a) {
        // Only a packed header that went through AES hints at the password.
        const bool enc = a.error().kind == sevenz::Failure::Kind::Checksum && !password.empty() &&
                         a.error().text != "StartHeaderCrcMismatch" && a.error().text != "NextHeaderCrcMismatch";
        return fail(sevenz::map_error(a.error(), enc));
    }
    return std::move(*a);
}

Result<std::unique_ptr<kit::Catalogue>> SevenZipReader::catalogue(const ExtractOptions& options) {
    PasswordSlot& slot = password_slot();
    // The temporary SecretBytes lives until the end of the full expression, long enough for the
    // span passed to open_archive().
    auto a = open_archive(SecretBytes(sevenz::password_bytes(slot.view())).span());
    // An encrypted header is the first encrypted data met: ask then.
    if (!a && a.error().is(EngineError::Kind::PasswordRequired) && !slot.get() && slot.has_question()) {
        // This happens at most once per call: a password that was already set, or the one just
        // entered, is not asked for again if it fails.
        OMBIX_TRY(slot.require());
        a = open_archive(SecretBytes(sevenz::password_bytes(slot.view())).span());
    }
    if (!a) return fail(std::move(a).error());
    return sevenz::make_catalogue(*source_, std::move(*a), slot, options.writers);
}

}  // namespace ombix
