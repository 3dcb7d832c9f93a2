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
constexpr uint64_t kEpochTicks = 116444736000000000ull;

IoError failure_io(Failure f) {
    std::string t = f.description();
    return IoError::with_payload(IoKind::InvalidData, std::move(t), std::move(f));
}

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
    EntryReader(BlockStream& block, uint64_t size, std::optional<uint32_t> crc, bool last)
        : block_(block), left_(size), crc_(crc), last_(last) {}

    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (buf.empty()) return size_t{0};
        if (left_ > 0) {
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
            if (running_ != *crc_) return fail(failure_io(Failure{Failure::Kind::Checksum, "ChecksumVerificationFailed"}));
        }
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

struct Job {
    uint64_t block;
    uint64_t last_entry;
    uint64_t size;
};

// Memory that every block decoder of one operation draws from: a block
// waits until its estimate is free; one that could never fit is refused.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t kib) : total_(kib), left_(kib) {}
    Parsed<void> acquire(uint64_t kib, const Progress& progress) {
        if (kib > total_) return fail(Failure{Failure::Kind::Memory, {}, kib, total_});
        std::unique_lock g(lock_);
        while (left_ < kib) {
            if (progress.cancelled()) return {};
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
        cv_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    uint64_t total_, left_;
};

bool selected(const std::optional<std::vector<uint32_t>>* sel, uint32_t listed) {
    if (!sel || !*sel) return true;
    const auto& v = **sel;
    if (v.size() == 1) return v[0] == listed;
    return std::binary_search(v.begin(), v.end(), listed);
}

}  // namespace

EntryView entry_view(const Entry& e) {
    EntryView v;
    v.path = e.name;
    std::replace(v.path.begin(), v.path.end(), '\\', '/');
    if (e.attributes && (*e.attributes & 0x8000) && (*e.attributes >> 16) != 0) v.mode = *e.attributes >> 16;
    if (e.folder) v.kind = EntryKind::Folder;
    else if (v.mode && (*v.mode & 0xF000) == 0x4000) v.kind = EntryKind::Folder;
    else if (e.attributes && (*e.attributes & 0x10) && !e.has_data) v.kind = EntryKind::Folder;
    else if (v.mode && (*v.mode & 0xF000) == 0xA000) v.kind = EntryKind::Symlink;
    else v.kind = EntryKind::File;
    if (e.mtime) {
        const uint64_t t = *e.mtime;
        v.time = EntryTime::utc(static_cast<int64_t>(t / 10000000) - 11644473600ll,
                                static_cast<uint32_t>(t % 10000000) * 100);
    }
    return v;
}

std::vector<uint8_t> password_bytes(const std::optional<std::string>& password) {
    std::vector<uint8_t> out;
    if (!password) return out;
    std::string_view s = *password;
    for (size_t i = 0; i < s.size();) {
        auto d = utf8::next(s, i);
        uint32_t cp = d.cp == utf8::kInvalid ? 0xFFFD : d.cp;
        i += std::max<size_t>(d.len, 1);
        auto put = [&](uint32_t u) {
            out.push_back(static_cast<uint8_t>(u));
            out.push_back(static_cast<uint8_t>(u >> 8));
        };
        if (cp >= 0x10000) {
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

Result<uint64_t> drain(ByteSource& data, std::span<uint8_t> buf, Progress& progress, bool encrypted, bool count) {
    uint64_t total = 0;
    for (;;) {
        OMBIX_TRY(progress.check());
        auto n = data.read(buf);
        if (!n) {
            if (n.error().kind() == IoKind::Interrupted) continue;
            return fail(map_io_error(n.error(), encrypted));
        }
        if (*n == 0) return total;
        total += *n;
        if (count) {
            progress.add_done(*n);
            progress.report_throttled();
        }
    }
}

Status decode_blocks(const DecodeRequest& req, Progress& progress, const EntryHandler& handler) {
    const Archive& a = *req.archive;
    // Plan: one job per block holding a selected entry with data.
    std::vector<Job> jobs;
    std::vector<bool> chosen(a.entries.size(), false);
    uint32_t listed = 0;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const Entry& e = a.entries[i];
        if (e.anti) continue;
        const bool take = selected(req.selection, listed++);
        if (!take || !e.has_data || !e.block) continue;
        chosen[i] = true;
        if (!jobs.empty() && jobs.back().block == *e.block) jobs.back().last_entry = i;
        else jobs.push_back({*e.block, i, a.blocks[static_cast<size_t>(*e.block)].unpack_size()});
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& x, const Job& y) { return x.size > y.size; });
    if (jobs.empty()) return {};

    const size_t t = req.threads ? req.threads : pool::online_processors();
    const size_t workers = pool::worker_count(t, jobs.size());
    const size_t inner_threads = std::max<size_t>(1, t / workers);
    MemoryBudget budget(req.memory_kib);
    aes7z::KeyCache keys;
    std::vector<std::unique_ptr<WorkerBuffer>> buffers(workers);
    // Workers take blocks in job order; a job is one block.
    auto body = [&](size_t job, size_t worker) -> Status {
        const Job& j = jobs[job];
        const Block& b = a.blocks[static_cast<size_t>(j.block)];
        const bool encrypted = b.encrypted();
        if (!buffers[worker]) buffers[worker] = std::make_unique<WorkerBuffer>();
        WorkerBuffer& buf = *buffers[worker];
        size_t current = static_cast<size_t>(b.first_entry);
        std::optional<EngineError> handler_error;
        auto run = [&]() -> Parsed<void> {
            const uint64_t kib = block_memory_kib(b, inner_threads);
            OMBIX_TRY(budget.acquire(kib, progress));
            struct Release {
                MemoryBudget& b;
                uint64_t k;
                ~Release() { b.release(k); }
            } release{budget, kib};
            if (progress.cancelled()) return {};
            BlockContext ctx{req.source, req.password, &keys, inner_threads, 256 * 1024};
            OMBIX_ASSIGN(ByteSourcePtr inner, open_block(a, j.block, ctx));
            BlockStream stream{std::move(inner)};
            // The block's entries with data are consecutive from its first.
            uint64_t seen = 0;
            for (size_t i = static_cast<size_t>(b.first_entry); i < a.entries.size() && seen < b.entries; ++i) {
                const Entry& e = a.entries[i];
                if (!e.has_data) continue;
                ++seen;
                current = i;
                EntryReader reader(stream, e.size, e.crc, seen == b.entries);
                Status r;
                // Entries before a selected one are decoded and dropped.
                if (chosen[i]) r = handler(i, reader, buf);
                else if (auto d = drain(reader, buf.span(), progress, encrypted, false); !d) r = fail(d.error());
                if (!r) {
                    handler_error = std::move(r.error());
                    return fail(Failure{});
                }
                if (i >= j.last_entry) return {};
            }
            if (stream.decoded != b.unpack_size())
                return fail(Failure::structure("decoded block size does not match its declared size"));
            return {};
        };
        if (auto r = run(); !r) {
            EngineError err = handler_error ? std::move(*handler_error) : map_error(r.error(), encrypted);
            std::string_view name = current < a.entries.size() ? std::string_view(a.entries[current].name) : "";
            return fail(EngineError::with_name(std::move(err), name));
        }
        return progress.check();
    };
    return pool::run(workers, jobs.size(), progress, body);
}

}  // namespace sevenz

ArchiveFormat SevenZipReader::format() const { return ArchiveFormat::SevenZip; }

Result<sevenz::Archive> SevenZipReader::open_archive(std::span<const uint8_t> password) const {
    auto a = sevenz::read_archive(*source_, password);
    if (!a) {
        // Only damage of data that went through AES hints at the password.
        const bool enc = a.error().kind == sevenz::Failure::Kind::Checksum && !password.empty() &&
                         a.error().text != "StartHeaderCrcMismatch" && a.error().text != "NextHeaderCrcMismatch";
        return fail(sevenz::map_error(a.error(), enc));
    }
    return std::move(*a);
}

Status SevenZipReader::list(EntrySink& sink, Progress& progress) {
    const auto pw = sevenz::password_bytes(password_);
    OMBIX_ASSIGN(sevenz::Archive a, open_archive(pw));
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const sevenz::Entry& e = a.entries[i];
        if (e.anti) continue;
        if (i % sevenz::kListCheckEvery == 0) OMBIX_TRY(progress.check());
        sevenz::EntryView v = sevenz::entry_view(e);
        NewEntry ne;
        ne.path = v.path;
        ne.size = e.size;
        if (e.packed) ne.packed = e.packed;
        ne.mode = v.mode;
        ne.time = v.time;
        ne.kind = v.kind;
        ne.offset = i;
        ne.flags = sevenz::block_is_encrypted(a, i) ? entry_flags::kEncrypted : 0;
        sink.add_entry(ne);
    }
    return {};
}

namespace sevenz {

Result<Prepared> prepare(const SevenZipReader& reader, const ExtractOptions& options) {
    Prepared p;
    p.password = password_bytes(options.password ? options.password : reader.password());
    OMBIX_ASSIGN(p.archive, reader.open_archive(p.password));
    if (p.password.empty())
        for (size_t i = 0; i < p.archive.entries.size(); ++i)
            if (block_is_encrypted(p.archive, i)) return fail(EngineError::password_required());
    return p;
}

}  // namespace sevenz

Status SevenZipReader::test(const ExtractOptions& options, Progress& progress) {
    OMBIX_ASSIGN(sevenz::Prepared p, sevenz::prepare(*this, options));
    const sevenz::Archive& a = p.archive;
    uint64_t total = 0;
    uint32_t listed = 0;
    for (const sevenz::Entry& e : a.entries) {
        if (e.anti) continue;
        if (sevenz::selected(&options.selection, listed++)) total = add_saturating(total, e.size);
    }
    progress.set_total(total);
    sevenz::DecodeRequest req{source_.get(), &a, p.password, &options.selection, options.writers};
    OMBIX_TRY(sevenz::decode_blocks(req, progress, [&](size_t i, ByteSource& data, WorkerBuffer& buf) -> Status {
        const sevenz::Entry& e = a.entries[i];
        OMBIX_ASSIGN(uint64_t n, sevenz::drain(data, buf.span(), progress, sevenz::block_is_encrypted(a, i), true));
        if (n != e.size) return fail(EngineError::corrupt("entry size does not match the header"));
        progress.add_items(1);
        progress.report_throttled();
        return {};
    }));
    progress.report();
    return {};
}

}  // namespace ombix
