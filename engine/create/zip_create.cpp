#include "engine/create/zip_create.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "engine/base/channel.hpp"
#include "engine/base/pool.hpp"
#include "engine/base/utf8.hpp"
#include "engine/codecs/encode.hpp"
#include "engine/create/block_compressor.hpp"
#include "engine/formats/zip/zip_crypto.hpp"
#include "engine/io/sys.hpp"

namespace ombix::create {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kAhead = 64u << 20;  // input the workers may read ahead of the writing
constexpr uint64_t kBlock = 4u << 20;  // a large file's share of one task
constexpr size_t kAesSalt = 16;

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

Status io_error(const IoError& e) { return fail(EngineError::from_io(e, {IoContext::Stage::Writing})); }

zip::EntrySettings settings_of(const InputItem& item, int level) {
    zip::EntrySettings s;
    s.name = item.name;
    uint32_t type = item.kind == InputKind::Folder ? S_IFDIR : item.kind == InputKind::Symlink ? S_IFLNK : S_IFREG;
    s.mode = type | (item.status.st_mode & 0777);
    s.dos = zip::dos_date_time(item.status.st_mtim.tv_sec, item.status.st_mtim.tv_nsec).value_or(zip::DosTime{});
    s.method = item.kind == InputKind::File && level >= 0 ? zip::kMethodDeflate : zip::kMethodStored;
    s.large = item.kind == InputKind::File && static_cast<uint64_t>(item.status.st_size) > kZipLargeFile;
    if (item.kind == InputKind::Folder) s.name += "/";
    return s;
}

std::optional<std::string> read_link(const fs::path& p, int& err) {
    std::error_code ec;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) {
        err = ec.value();
        return std::nullopt;
    }
    return utf8::lossy(target.native());
}

// Reads a whole file (small files only) through its reader. The buffer
// keeps its size between files: only growth is cleared.
Result<std::span<const uint8_t>> read_all(InputFileReader& in, uint64_t hint, std::vector<uint8_t>& out) {
    const size_t want = static_cast<size_t>(std::max<uint64_t>(hint, 4096) + 1);
    if (out.size() < want) out.resize(want);
    size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(out.size() * 2);
        auto n = in.read(std::span(out.data() + got, out.size() - got));
        if (!n) return fail(EngineError::from_io(n.error(), {IoContext::Stage::Writing}));
        if (*n == 0) break;
        got += *n;
    }
    return std::span<const uint8_t>(out.data(), got);
}

// WinZip AES-256 over the bytes written into the inner sink: salt and
// verifier first, the MAC at the end.
class AesSink final : public ByteSink {
public:
    AesSink(ByteSink& inner, std::string_view password) : inner_(inner) {
        std::array<uint8_t, kAesSalt> salt{};
        if (::getrandom(salt.data(), salt.size(), 0) != static_cast<ssize_t>(salt.size())) salt_failed_ = true;
        auto keys = zip::aes_derive(password, salt, 32);
        ctr_ = std::make_unique<zip::AesCtr>(keys.enc, keys.mac);
        head_.assign(salt.begin(), salt.end());
        head_.insert(head_.end(), keys.verifier.begin(), keys.verifier.end());
    }
    IoStatus start() {
        if (salt_failed_) return fail(IoError::other("no random salt for encryption"));
        return inner_.write_all(head_);
    }
    IoStatus write_all(std::span<const uint8_t> data) override {
        while (!data.empty()) {
            size_t n = std::min(data.size(), scratch_.size());
            std::copy_n(data.begin(), n, scratch_.begin());
            ctr_->encrypt(std::span(scratch_.data(), n));
            OMBIX_TRY(inner_.write_all(std::span(scratch_.data(), n)));
            data = data.subspan(n);
        }
        return {};
    }
    IoStatus end() {
        auto mac = ctr_->mac();
        return inner_.write_all(mac);
    }
    // The whole encrypted form of data in memory.
    std::vector<uint8_t> seal(std::span<const uint8_t> data) {
        std::vector<uint8_t> out(head_);
        size_t at = out.size();
        out.insert(out.end(), data.begin(), data.end());
        ctr_->encrypt(std::span(out.data() + at, data.size()));
        auto mac = ctr_->mac();
        out.insert(out.end(), mac.begin(), mac.end());
        return out;
    }
    bool salt_failed() const { return salt_failed_; }

private:
    ByteSink& inner_;
    std::unique_ptr<zip::AesCtr> ctr_;
    std::vector<uint8_t> head_;
    std::array<uint8_t, 64 * 1024> scratch_{};
    bool salt_failed_ = false;
};

// A small file compressed in memory.
struct Compressed {
    uint32_t crc = 0;
    uint64_t size = 0;
    std::vector<uint8_t> data;
};

Status compress_whole(std::span<const uint8_t> plain, int level, Compressed& out) {
    out.crc = codec::crc32(0, plain);
    out.size = plain.size();
    if (auto s = codec::deflate_whole(plain, level, out.data); !s) return io_error(s.error());
    return {};
}

struct Writer {
    zip::ZipWriter& zip;
    const CreateOptions& options;
    Progress& progress;
    CreateOutcome& outcome;
    int level;
    unsigned threads;

    void file_done() {
        ++outcome.files;
        progress.add_items(1);
        progress.report_throttled();
    }

    void warn(const InputItem& item, const IoError& e) {
        outcome.warnings.push_back(path_text(item.source) + ": " + warning_text(e));
    }

    Status folder_or_link(const InputItem& item) {
        zip::EntrySettings s = settings_of(item, level);
        if (item.kind == InputKind::Folder) {
            if (auto w = zip.add_stored(s, {}); !w) return io_error(w.error());
            ++outcome.folders;
            return {};
        }
        int err = 0;
        auto target = read_link(item.source, err);
        if (!target) {
            // Gone or unreadable since it was gathered: left out like an
            // unreadable file.
            warn(item, IoError::from_errno(err));
            return {};
        }
        auto data = std::span(reinterpret_cast<const uint8_t*>(target->data()), target->size());
        if (auto w = zip.add_stored(s, data); !w) return io_error(w.error());
        ++outcome.links;
        return {};
    }

    Status write_compressed(const InputItem& item, const Compressed& c) {
        zip::EntrySettings s = settings_of(item, level);
        IoStatus w;
        if (options.password) {
            AesSink aes(zip.sink(), *options.password);
            if (aes.salt_failed()) return io_error(IoError::other("no random salt for encryption"));
            uint16_t version = c.size < 20 ? 2 : 1;
            auto sealed = aes.seal(c.data);
            w = zip.add_known(s, version == 2 ? 0 : c.crc, c.size, sealed, zip::aes_extra(version, zip::kMethodDeflate));
        } else {
            w = zip.add_known(s, c.crc, c.size, c.data);
        }
        if (!w) return io_error(w.error());
        file_done();
        return {};
    }

    // A file above the large size: the block compressor writes Deflate
    // chunks straight into the archive behind a header patched afterwards.
    Status stream_file(const InputItem& item, InputFileReader& in) {
        zip::EntrySettings s = settings_of(item, level);
        s.large = true;
        std::optional<AesSink> aes;
        std::vector<uint8_t> extra;
        if (options.password) {
            aes.emplace(zip.sink(), *options.password);
            extra = zip::aes_extra(1, zip::kMethodDeflate);
        }
        if (auto w = zip.begin_stream(s, extra); !w) return io_error(w.error());
        if (aes)
            if (auto w = aes->start(); !w) return io_error(w.error());
        ByteSink& data_sink = aes ? static_cast<ByteSink&>(*aes) : zip.sink();
        auto blocks = BlockCompressor::start(data_sink, threads, level, codec::deflate_chunk);
        if (!blocks) return io_error(blocks.error());
        std::vector<uint8_t> buf(1u << 20);
        uint32_t crc = 0;
        uint64_t size = 0;
        for (;;) {
            auto n = in.read(buf);
            if (!n) return io_error(n.error());
            if (*n == 0) break;
            auto piece = std::span(buf.data(), *n);
            crc = codec::crc32(crc, piece);
            size += *n;
            if (auto w = (*blocks)->write_all(piece); !w) return io_error(w.error());
        }
        if (auto w = (*blocks)->finish(); !w) return io_error(w.error());
        if (auto w = data_sink.write_all(codec::deflate_final_block()); !w) return io_error(w.error());
        if (aes)
            if (auto w = aes->end(); !w) return io_error(w.error());
        if (auto w = zip.end_stream(crc, size); !w) return io_error(w.error());
        file_done();
        return {};
    }

    Status direct_file(const InputItem& item) {
        auto in = InputFileReader::open(item.source, progress);
        if (!in) {
            warn(item, in.error());
            return {};
        }
        if (static_cast<uint64_t>(item.status.st_size) > kZipLargeFile) return stream_file(item, **in);
        std::vector<uint8_t> buffer;
        OMBIX_ASSIGN(auto plain, read_all(**in, static_cast<uint64_t>(item.status.st_size), buffer));
        Compressed c;
        OMBIX_TRY(compress_whole(plain, level, c));
        return write_compressed(item, c);
    }
};

// The parallel path. Every regular file becomes tasks in input order: a
// small file one, a large one a task per 4 MiB block (a Deflate chunk and
// its CRC). Workers read and compress the tasks while the job's thread
// writes the finished ones in order, so nothing waits for a batch or a
// large file to drain: reading, compressing and writing overlap across
// files, and a large file's blocks run beside the small files around it.
// Workers stay at most 64 MiB of input ahead of the writing.
class ZipPipeline {
public:
    ZipPipeline(Writer& w, const std::vector<InputItem>& items) : w_(w), items_(items) {}

    Status run() {
        plan();
        const size_t workers = pool::worker_count(w_.threads, tasks_.size());
        std::vector<std::thread> threads;
        struct Joiner {
            ZipPipeline& p;
            std::vector<std::thread>& t;
            ~Joiner() {
                p.stop();
                for (std::thread& th : t) th.join();
            }
        } joiner{*this, threads};
        try {
            for (size_t i = 0; i < workers && !tasks_.empty(); ++i)
                threads.push_back(start_thread("ombix-zip", [this] { work(); }));
        } catch (const std::system_error&) {
            if (threads.empty()) return fail(EngineError::io(IoError::other("cannot start a compression worker")));
        }
        return write_all();
    }

private:
    struct Task {
        size_t item = 0;
        uint64_t offset = 0;
        bool whole = false;  // a small file, compressed whole
        bool last = false;   // a large file's last block: read to the end
    };
    struct Done {
        bool ready = false;
        bool more = false;                  // a large file's last block was filled: it grew
        std::optional<IoError> open_error;  // the file could not be opened
        Compressed c;                       // a block: its chunk, CRC and length
    };
    // A large file, opened by the first of its tasks to run.
    struct Opened {
        std::mutex lock;
        bool tried = false;
        std::unique_ptr<InputFileReader> file;
        std::optional<IoError> error;
    };

    void plan() {
        uint64_t at = 0;
        for (size_t i = 0; i < items_.size(); ++i) {
            const InputItem& item = items_[i];
            if (item.kind != InputKind::File) continue;
            const uint64_t size = static_cast<uint64_t>(std::max<off_t>(item.status.st_size, 0));
            if (size <= kZipLargeFile) {
                tasks_.push_back({i, 0, true, true});
                starts_.push_back(at);
                at += size;
                continue;
            }
            opened_.emplace_back();
            large_index_.emplace(i, opened_.size() - 1);
            for (uint64_t off = 0; off < size; off += kBlock) {
                tasks_.push_back({i, off, false, off + kBlock >= size});
                starts_.push_back(at + off);
            }
            at += size;
        }
        done_.resize(tasks_.size());
    }

    void stop() {
        {
            std::lock_guard g(lock_);
            stop_ = true;
        }
        room_.notify_all();
        ready_.notify_all();
    }

    void failed(EngineError e) {
        {
            std::lock_guard g(lock_);
            if (!error_ || (error_->is(EngineError::Kind::Cancelled) && !e.is(EngineError::Kind::Cancelled)))
                error_ = std::move(e);
            stop_ = true;
        }
        room_.notify_all();
        ready_.notify_all();
    }

    void work() {
        std::vector<uint8_t> plain;
        for (;;) {
            size_t t;
            std::vector<uint8_t> out;
            {
                std::unique_lock g(lock_);
                if (stop_ || next_ >= tasks_.size()) return;
                t = next_++;
                room_.wait(g, [&] { return stop_ || t == written_ || starts_[t] - starts_[written_] < kAhead; });
                if (stop_) return;
                if (!spare_.empty()) {
                    out = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            if (w_.progress.cancelled()) return failed(EngineError::cancelled());
            Done d;
            d.c.data = std::move(out);
            if (Status s = run_task(tasks_[t], plain, d); !s) return failed(std::move(s.error()));
            {
                std::lock_guard g(lock_);
                d.ready = true;
                done_[t] = std::move(d);
            }
            ready_.notify_all();
        }
    }

    Status run_task(const Task& task, std::vector<uint8_t>& plain, Done& d) {
        const InputItem& item = items_[task.item];
        if (task.whole) {
            auto in = InputFileReader::open(item.source, w_.progress);
            if (!in) {
                d.open_error = in.error();
                return {};
            }
            OMBIX_ASSIGN(auto data, read_all(**in, static_cast<uint64_t>(item.status.st_size), plain));
            return compress_whole(data, w_.level, d.c);
        }
        Opened& o = opened_[large_index_.at(task.item)];
        int fd = -1;
        {
            std::lock_guard g(o.lock);
            if (!o.tried) {
                o.tried = true;
                auto in = InputFileReader::open(item.source, w_.progress);
                if (in) o.file = std::move(*in);
                else o.error = in.error();
            }
            if (o.error) {
                d.open_error = o.error;
                return {};
            }
            fd = o.file->fd();
        }
        // A file that shrank since it was listed gives what it still has;
        // one that grew is read on by the writer after its last block.
        plain.resize(kBlock);
        OMBIX_ASSIGN(const size_t got, read_range(fd, task.offset, plain));
        d.more = task.last && got == plain.size();
        return compress_block(std::span<const uint8_t>(plain.data(), got), d.c);
    }

    // Reads from offset until buf is full or the file ends.
    Result<size_t> read_range(int fd, uint64_t offset, std::span<uint8_t> buf) {
        size_t got = 0;
        while (got < buf.size()) {
            OMBIX_TRY(w_.progress.check());
            auto n = sys::pread(fd, buf.subspan(got), offset + got);
            if (!n) return fail(EngineError::from_io(n.error(), {IoContext::Stage::Writing}));
            if (*n == 0) break;
            got += *n;
            w_.progress.add_done(*n);
            w_.progress.report_throttled();
        }
        return got;
    }

    Status compress_block(std::span<const uint8_t> piece, Compressed& c) {
        c.crc = codec::crc32(0, piece);
        c.size = piece.size();
        if (auto r = codec::deflate_chunk(piece, w_.level, c.data); !r) return io_error(r.error());
        return {};
    }

    // Waits for task t; the result stays in its place until taken.
    Result<Done*> wait(size_t t) {
        std::unique_lock g(lock_);
        ready_.wait(g, [&] { return stop_ || done_[t].ready; });
        if (error_) return fail(*error_);
        if (!done_[t].ready) return fail(EngineError::cancelled());
        return &done_[t];
    }

    // Task t is written: its buffer goes back to the workers and they may
    // move on.
    void taken(size_t t) {
        {
            std::lock_guard g(lock_);
            std::vector<uint8_t> data = std::move(done_[t].c.data);
            done_[t] = Done{};
            data.clear();
            if (spare_.size() < 2 * w_.threads) spare_.push_back(std::move(data));
            written_ = t + 1;
        }
        room_.notify_all();
    }

    Status write_all() {
        size_t t = 0;
        for (size_t i = 0; i < items_.size(); ++i) {
            OMBIX_TRY(w_.progress.check());
            const InputItem& item = items_[i];
            if (item.kind != InputKind::File) {
                OMBIX_TRY(w_.folder_or_link(item));
                continue;
            }
            OMBIX_ASSIGN(Done * d, wait(t));
            if (d->open_error) {
                w_.warn(item, *d->open_error);
                for (; t < tasks_.size() && tasks_[t].item == i; ++t) {
                    OMBIX_TRY(wait(t));
                    taken(t);
                }
                continue;
            }
            if (tasks_[t].whole) {
                OMBIX_TRY(w_.write_compressed(item, d->c));
                taken(t++);
                continue;
            }
            OMBIX_TRY(write_large(item, t));
        }
        return {};
    }

    Status write_large(const InputItem& item, size_t& t) {
        zip::EntrySettings s = settings_of(item, w_.level);
        s.large = true;
        zip::ZipWriter& zip = w_.zip;
        if (auto r = zip.begin_stream(s); !r) return io_error(r.error());
        uint32_t crc = 0;
        uint64_t size = 0;
        bool more = false;
        uint64_t next = 0;  // where a file that grew goes on
        auto add = [&](const Compressed& c) -> Status {
            if (auto r = zip.sink().write_all(c.data); !r) return io_error(r.error());
            crc = codec::crc32_combine(crc, c.crc, c.size);
            size += c.size;
            return {};
        };
        for (const size_t i = tasks_[t].item; t < tasks_.size() && tasks_[t].item == i; ++t) {
            OMBIX_ASSIGN(Done * d, wait(t));
            OMBIX_TRY(add(d->c));
            more = d->more;
            next = tasks_[t].offset + d->c.size;
            taken(t);
        }
        Opened& o = opened_[large_index_.at(static_cast<size_t>(&item - items_.data()))];
        // Grown since it was listed: the rest, block by block, on this
        // thread (rare), so memory stays bounded however much it grew.
        if (more) {
            std::vector<uint8_t> plain(kBlock);
            Compressed c;
            for (size_t got = kBlock; got == kBlock;) {
                OMBIX_ASSIGN(got, read_range(o.file->fd(), next, plain));
                if (got == 0) break;
                OMBIX_TRY(compress_block(std::span<const uint8_t>(plain.data(), got), c));
                OMBIX_TRY(add(c));
                next += got;
            }
        }
        o.file.reset();
        if (auto r = zip.sink().write_all(codec::deflate_final_block()); !r) return io_error(r.error());
        if (auto r = zip.end_stream(crc, size); !r) return io_error(r.error());
        w_.file_done();
        return {};
    }

    Writer& w_;
    const std::vector<InputItem>& items_;
    std::vector<Task> tasks_;
    std::vector<uint64_t> starts_;  // input offset of each task, counted over all files
    std::deque<Opened> opened_;
    std::unordered_map<size_t, size_t> large_index_;  // item -> its place in opened_

    std::mutex lock_;
    std::condition_variable room_;   // workers wait for the writing to catch up
    std::condition_variable ready_;  // the writer waits for a task
    std::vector<Done> done_;
    std::vector<std::vector<uint8_t>> spare_;
    size_t next_ = 0;     // the next task to hand out
    size_t written_ = 0;  // tasks before this one are written
    bool stop_ = false;
    std::optional<EngineError> error_;
};

}  // namespace

int zip_level(LevelPreset preset) {
    switch (preset) {
    case LevelPreset::Fast: return 1;
    case LevelPreset::Normal: return 6;
    default: return 9;
    }
}

Status write_zip(zip::ZipWriter& writer, const std::vector<InputItem>& items, const CreateOptions& options,
                 Progress& progress, CreateOutcome& outcome) {
    Writer w{writer, options, progress, outcome, zip_level(options.level), thread_count(options.threads)};
    const bool parallel = !options.password && w.threads >= 2;
    if (parallel) {
        if (writer.streaming()) return fail(EngineError::corrupt("the ZIP writer is not at the start of an entry"));
        return ZipPipeline(w, items).run();
    }
    for (const InputItem& item : items) {
        OMBIX_TRY(progress.check());
        if (item.kind == InputKind::File) OMBIX_TRY(w.direct_file(item));
        else OMBIX_TRY(w.folder_or_link(item));
    }
    return {};
}

}  // namespace ombix::create
