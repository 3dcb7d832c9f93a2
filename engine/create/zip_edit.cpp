#include "engine/create/zip_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "engine/archive/format.hpp"
#include "engine/base/bytes.hpp"
#include "engine/base/channel.hpp"
#include "engine/create/staged.hpp"
#include "engine/create/zip_create.hpp"
#include "engine/create/zip_writer.hpp"
#include "engine/formats/zip/zip.hpp"
#include "engine/io/sys.hpp"

namespace ombix::edit {

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraUnicodePath = 0x7075;
constexpr uint32_t k32 = 0xFFFFFFFF;
constexpr uint64_t kCopyPiece = 8u << 20;

// One central record as stored, with ZIP64 values applied.
struct RawEntry {
    zip::Record record;  // name as stored, extra without the ZIP64 field
    uint64_t offset = 0;
};

Status corrupt(std::string_view m) { return fail(EngineError::corrupt(m)); }

// The extra fields without those whose id is in `drop`.
std::vector<uint8_t> strip_extra(std::span<const uint8_t> extra, std::initializer_list<uint16_t> drop) {
    std::vector<uint8_t> out;
    zip::for_each_extra(extra, [&](uint16_t id, std::span<const uint8_t> d) {
        if (std::find(drop.begin(), drop.end(), id) != drop.end()) return;
        zip::Le le{out};
        le.u16(id);
        le.u16(static_cast<uint16_t>(d.size()));
        le.bytes(d);
    });
    return out;
}

// Added files are encrypted under the given password, so it must be the
// archive's own. A ZipCrypto header matches a wrong password once in 256,
// so the smallest encrypted entry kept is decoded whole and its CRC (or
// AES code) decides.
Status check_password(const ArchiveSource& src, const std::vector<RawEntry>& raw, const std::vector<uint32_t>& kept,
                      const std::vector<bool>& encrypted, const std::optional<std::string>& password,
                      const Progress& progress) {
    const RawEntry* smallest = nullptr;
    // An empty entry flagged as encrypted (a folder, by some tools) has
    // nothing to check against.
    for (uint32_t i : kept)
        if (encrypted[i] && raw[i].record.compressed > 0 &&
            (!smallest || raw[i].record.compressed < smallest->record.compressed))
            smallest = &raw[i];
    if (!smallest) return {};
    if (!password) return fail(EngineError::password_required());
    const zip::Record& r = smallest->record;
    zip::EntryData data{smallest->offset, r.compressed, r.size, r.crc, r.flags, r.method, std::nullopt};
    zip::for_each_extra(r.extra, [&](uint16_t id, std::span<const uint8_t> d) {
        if (id == zip::kExtraAes) data.aes = zip::parse_aes(d);
    });
    zip::EntryBuffers buffers;
    OMBIX_ASSIGN(ByteSourcePtr entry, zip::open_entry(src, data, *password, buffers));
    std::vector<uint8_t> piece(64 << 10);
    for (;;) {
        OMBIX_TRY(progress.check());
        auto n = entry->read(piece);
        if (!n) return fail(zip::stream_error(n.error(), true));
        if (*n == 0) return {};
    }
}

Result<std::vector<RawEntry>> read_directory(const ArchiveSource& src, const zip::DirectoryLocation& loc,
                                             std::vector<uint8_t>& comment) {
    if (loc.size > (1ull << 32)) return fail(EngineError::unsupported("the central directory is too large to edit"));
    std::vector<uint8_t> cd(static_cast<size_t>(loc.size));
    OMBIX_TRY(src.read_exact_or_corrupt(cd, loc.start));
    // The archive comment follows the end record.
    if (src.size() >= 22) {
        std::vector<uint8_t> tail(static_cast<size_t>(std::min<uint64_t>(src.size(), 65535 + 22)));
        OMBIX_TRY(src.read_exact_or_corrupt(tail, src.size() - tail.size()));
        for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
            if (le32(&tail[i]) == zip::kEndSig && i + 22 + le16(&tail[i + 20]) == tail.size()) {
                comment.assign(tail.begin() + static_cast<long>(i) + 22, tail.end());
                break;
            }
        }
    }
    std::vector<RawEntry> out;
    out.reserve(cd.size() / 46);
    for (size_t at = 0; at + 46 <= cd.size();) {
        const uint8_t* p = &cd[at];
        if (le32(p) != zip::kCentralSig) break;
        size_t nlen = le16(p + 28), elen = le16(p + 30), clen = le16(p + 32);
        if (at + 46 + nlen + elen + clen > cd.size()) return fail(EngineError::corrupt("central directory cut short"));
        RawEntry e;
        zip::Record& r = e.record;
        r.made_by = le16(p + 4);
        r.needed = le16(p + 6);
        r.flags = le16(p + 8);
        r.method = le16(p + 10);
        r.dos.time = le16(p + 12);
        r.dos.date = le16(p + 14);
        r.crc = le32(p + 16);
        r.compressed = le32(p + 20);
        r.size = le32(p + 24);
        r.internal = le16(p + 36);
        r.external = le32(p + 38);
        e.offset = le32(p + 42);
        r.name.assign(reinterpret_cast<const char*>(p + 46), nlen);
        auto extra = std::span(cd).subspan(at + 46 + nlen, elen);
        zip::for_each_extra(extra, [&](uint16_t id, std::span<const uint8_t> d) {
            if (id != kExtraZip64) return;
            size_t k = 0;
            auto take = [&](uint64_t& v) {
                if (v == k32 && k + 8 <= d.size()) {
                    v = le64(&d[k]);
                    k += 8;
                }
            };
            take(r.size);
            take(r.compressed);
            take(e.offset);
        });
        r.extra = strip_extra(extra, {kExtraZip64});
        r.comment.assign(cd.begin() + static_cast<long>(at + 46 + nlen + elen),
                         cd.begin() + static_cast<long>(at + 46 + nlen + elen + clen));
        e.offset = static_cast<uint64_t>(static_cast<int64_t>(e.offset) + loc.prefix);
        out.push_back(std::move(e));
        at += 46 + nlen + elen + clen;
    }
    return out;
}

// Extended attributes and permission bits of the old archive onto the new
// one; failures do not stop the edit.
void copy_metadata(int from, int to) {
    std::vector<char> names(64 * 1024);
    ssize_t n = ::flistxattr(from, names.data(), names.size());
    std::vector<char> value(64 * 1024);
    for (ssize_t i = 0; n > 0 && i < n;) {
        std::string_view name = names.data() + i;
        i += static_cast<ssize_t>(name.size()) + 1;
        // Our own marks belong to the temporary file, not to the archive.
        if (name.starts_with("user.ombix.")) continue;
        ssize_t v = ::fgetxattr(from, name.data(), value.data(), value.size());
        if (v >= 0) ::fsetxattr(to, name.data(), value.data(), static_cast<size_t>(v), 0);
    }
    struct stat st;
    if (::fstat(from, &st) == 0) (void)sys::fchmod(to, st.st_mode & 07777);
}

Status write_io(const IoStatus& s) {
    if (!s) return fail(EngineError::from_io(s.error(), {IoContext::Stage::Writing}));
    return {};
}

// Local headers and descriptors read through one window: entries lie one
// after another, so most need no read of their own.
class HeaderWindow {
public:
    explicit HeaderWindow(const ArchiveSource& src) : src_(src), buf_(kWindow) {}

    // `n` (at most the window) bytes at `offset`; none past the end.
    std::optional<std::span<const uint8_t>> at(uint64_t offset, size_t n) {
        if (offset > src_.size() || src_.size() - offset < n || n > buf_.size()) return std::nullopt;
        if (offset < start_ || offset + n > start_ + len_) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), src_.size() - offset));
            if (!src_.read_exact_or_corrupt(std::span(buf_).first(want), offset)) return std::nullopt;
            start_ = offset;
            len_ = want;
        }
        return std::span<const uint8_t>(buf_).subspan(static_cast<size_t>(offset - start_), n);
    }

private:
    static constexpr size_t kWindow = 256 * 1024;  // more than a header's 30 + 2 x 64 KiB
    const ArchiveSource& src_;
    std::vector<uint8_t> buf_;
    uint64_t start_ = 0;
    size_t len_ = 0;
};

// One kept entry as the new archive will hold it: a fresh local header
// (ZIP64 where the sizes need it), the stored data unchanged, a fresh data
// descriptor when the entry uses one (flag bit 3 stays: a traditionally
// encrypted entry's check byte depends on it).
struct CopiedEntry {
    zip::Record record;
    std::vector<uint8_t> header;      // the new local header
    std::vector<uint8_t> descriptor;  // the new data descriptor, if any
    uint64_t data_at = 0;             // the data's offset in the old archive
    bool unchanged = false;           // header and descriptor as in the old archive
};

std::vector<uint8_t> descriptor_of(const zip::Record& r, bool zip64) {
    std::vector<uint8_t> d;
    zip::Le le{d};
    le.u32(0x08074B50);
    le.u32(r.crc);
    if (zip64) {
        le.u64(r.compressed);
        le.u64(r.size);
    } else {
        le.u32(static_cast<uint32_t>(r.compressed));
        le.u32(static_cast<uint32_t>(r.size));
    }
    return d;
}

Result<CopiedEntry> prepare_copy(const zip::ZipWriter& writer, const ArchiveSource& src, HeaderWindow& window,
                                 RawEntry raw, std::optional<std::string> new_name, bool folder) {
    uint8_t lh[30];
    if (auto w = window.at(raw.offset, 30)) std::copy(w->begin(), w->end(), lh);
    else OMBIX_TRY(src.read_exact_or_corrupt(lh, raw.offset));
    if (le32(lh) != zip::kLocalSig) return fail(EngineError::corrupt("no local header where the directory says"));
    const uint64_t name_len = le16(lh + 26), extra_len = le16(lh + 28);
    const uint64_t old_len = 30 + name_len + extra_len;
    std::vector<uint8_t> old_header(old_len);
    if (auto w = window.at(raw.offset, old_len)) std::copy(w->begin(), w->end(), old_header.begin());
    else OMBIX_TRY(src.read_exact_or_corrupt(old_header, raw.offset));
    std::span<const uint8_t> local_extra = std::span(old_header).subspan(30 + name_len);

    CopiedEntry c;
    c.record = std::move(raw.record);
    zip::Record& r = c.record;
    std::vector<uint8_t> lextra;
    if (new_name) {
        r.name = *new_name + (folder ? "/" : "");
        bool ascii = std::all_of(r.name.begin(), r.name.end(), [](char ch) { return static_cast<uint8_t>(ch) < 0x80; });
        r.flags = static_cast<uint16_t>(ascii ? r.flags & ~zip::kFlagUtf8 : r.flags | zip::kFlagUtf8);
        // A Unicode path field would name the entry by its old name.
        r.extra = strip_extra(r.extra, {kExtraUnicodePath});
        lextra = strip_extra(local_extra, {kExtraZip64, kExtraUnicodePath});
    } else {
        lextra = strip_extra(local_extra, {kExtraZip64});
    }
    const bool zip64 = r.size >= k32 || r.compressed >= k32;
    auto header = writer.local_header(r, zip64, lextra);
    if (!header) return fail(EngineError::from_io(header.error(), {IoContext::Stage::Writing}));
    c.header = std::move(*header);
    if (r.flags & zip::kFlagDescriptor) c.descriptor = descriptor_of(r, zip64);
    c.data_at = raw.offset + old_len;
    c.unchanged = c.header == old_header;
    if (c.unchanged && !c.descriptor.empty()) {
        auto old = window.at(c.data_at + r.compressed, c.descriptor.size());
        c.unchanged = old && std::equal(old->begin(), old->end(), c.descriptor.begin());
    }
    return c;
}

// Page-cache work behind the copy, on a thread of its own so that the copy
// never waits for it: the new archive's write-back is started range by
// range, so the flush before the rename waits only for the tail; and the
// old archive's pages are dropped as they are copied, so its last close
// after the rename has less to free. Both are hints to the kernel: without
// a thread they are left out. The thread works on its own duplicates of
// the two descriptors, so it never touches a number that was reused.
class BehindCopy {
public:
    BehindCopy(int new_fd, int old_fd)
        : new_fd_(::fcntl(new_fd, F_DUPFD_CLOEXEC, 3)), old_fd_(::fcntl(old_fd, F_DUPFD_CLOEXEC, 3)) {
        if (new_fd_ < 0 || old_fd_ < 0) return;
        try {
            thread_ = start_thread("ombix-behind", [this] { loop(); });
        } catch (const std::system_error&) {
        }
    }
    ~BehindCopy() {
        finish();
        if (new_fd_ >= 0) ::close(new_fd_);
        if (old_fd_ >= 0) ::close(old_fd_);
    }
    BehindCopy(const BehindCopy&) = delete;
    BehindCopy& operator=(const BehindCopy&) = delete;

    void write_back(uint64_t offset, uint64_t length) { push({offset, length, true}); }
    void drop_old(uint64_t offset, uint64_t length) { push({offset, length, false}); }

    // Does what is queued and ends the thread.
    void finish() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    struct Job {
        uint64_t offset, length;
        bool write;
    };

    void push(Job job) {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
        }
        wake_.notify_one();
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return done_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            if (job.write) sys::start_writeback(new_fd_, job.offset, job.length);
            else sys::drop_cached(old_fd_, job.offset, job.length);
            lock.lock();
        }
    }

    int new_fd_, old_fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool done_ = false;
    std::thread thread_;
};

// Entries whose bytes do not change are copied as one run of the old
// archive: a few large kernel copies instead of a write and a copy each.
class CopyRun {
public:
    CopyRun(zip::ZipWriter& writer, int fd, Progress& progress, BehindCopy& behind)
        : writer_(writer), fd_(fd), progress_(progress), behind_(behind) {}

    // The new archive's offset of the next byte taken.
    uint64_t position() const { return writer_.sink().position() + length_; }

    Status take(uint64_t from, uint64_t length) {
        if (length_ > 0 && from_ + length_ != from) OMBIX_TRY(flush());
        if (length_ == 0) from_ = from;
        length_ += length;
        if (length_ >= kCopyPiece) OMBIX_TRY(flush());
        return {};
    }

    // Copies what was taken, in pieces so that a cancel is seen.
    Status flush() {
        while (length_ > 0) {
            OMBIX_TRY(progress_.check());
            uint64_t n = std::min<uint64_t>(length_, kCopyPiece);
            auto got = writer_.sink().copy_from(fd_, from_, n);
            if (!got) return write_io(fail(got.error()));
            if (*got != n) return corrupt("unexpected end of file");
            behind_.drop_old(from_, n);
            from_ += n;
            length_ -= n;
        }
        return {};
    }

private:
    zip::ZipWriter& writer_;
    int fd_;
    Progress& progress_;
    BehindCopy& behind_;
    uint64_t from_ = 0, length_ = 0;
};

Status copy_entry(zip::ZipWriter& writer, CopyRun& run, int fd, CopiedEntry c, Progress& progress,
                  BehindCopy& behind) {
    const uint64_t compressed = c.record.compressed;
    if (c.unchanged && compressed < kCopyPiece) {
        const uint64_t from = c.data_at - c.header.size();
        const uint64_t length = c.header.size() + compressed + c.descriptor.size();
        writer.add_copied(std::move(c.record), run.position());
        OMBIX_TRY(run.take(from, length));
        progress.add_done(compressed);
        progress.report_throttled();
        return {};
    }
    OMBIX_TRY(run.flush());
    const uint64_t offset = writer.sink().position();
    OMBIX_TRY(write_io(writer.sink().write_all(c.header)));
    writer.add_copied(std::move(c.record), offset);
    // The data moves in the kernel where it can, in pieces so that a
    // cancel is seen and progress reported.
    for (uint64_t left = compressed, at = c.data_at; left > 0;) {
        OMBIX_TRY(progress.check());
        uint64_t n = std::min<uint64_t>(left, kCopyPiece);
        auto got = writer.sink().copy_from(fd, at, n);
        if (!got) return write_io(fail(got.error()));
        if (*got != n) return corrupt("unexpected end of file");
        behind.drop_old(at, n);
        progress.add_done(n);
        progress.report_throttled();
        left -= n;
        at += n;
    }
    if (!c.descriptor.empty()) OMBIX_TRY(write_io(writer.sink().write_all(c.descriptor)));
    return {};
}

}  // namespace

Result<EditOutcome> run(const EditRequest& request, Progress& progress) {
    if (request.ops.empty()) return fail(EngineError::unsupported("nothing to change"));
    char* resolved = ::realpath(request.archive.c_str(), nullptr);
    if (!resolved) return fail(EngineError::io(IoError::from_errno(errno), request.archive.string()));
    fs::path real(resolved);
    std::free(resolved);

    auto detected = format::detect_path(real);
    if (!detected) return fail(EngineError::io(detected.error(), real.string()));
    if (*detected == ArchiveFormat::None) return fail(EngineError::unsupported("not a recognised archive"));
    if (*detected != ArchiveFormat::Zip)
        return fail(EngineError::unsupported("Ombix can edit ZIP archives only, not " +
                                             std::string(format_name(*detected))));
    OMBIX_ASSIGN(auto reader, zip::open(real, request.code_page));
    OMBIX_TRY(refuse_volumes(real, reader->volume_count()));

    std::vector<Listed> entries;
    std::vector<bool> encrypted;
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(reader->location().entries, 1u << 20)));
    OMBIX_TRY(reader->walk([&](const zip::CentralEntry& e) -> Status {
        OMBIX_TRY(progress.check());
        entries.push_back({normalise(e.name), e.kind, e.local_offset, e.compressed});
        encrypted.push_back(e.encrypted());
        return {};
    }));
    OMBIX_TRY(refuse_leading_data(entries));
    OMBIX_ASSIGN(Plan plan, apply_ops(entries, request.ops));

    OMBIX_ASSIGN(auto staged, StagedFile::create(real, true));
    const ArchiveSource& src = reader->source();
    const ArchiveFile* file = src.file();
    if (!file) {
        ::close(staged.second);
        return fail(EngineError::unsupported("an archive in several pieces (volumes) cannot be edited"));
    }
    copy_metadata(file->fd(), staged.second);
    std::vector<FileIdentity> excluded;
    if (auto id = create::identity_of_fd(file->fd())) excluded.push_back(*id);
    if (auto id = create::identity_of_fd(staged.second)) excluded.push_back(*id);
    ArchiveSink sink(staged.second);  // owns the descriptor from here

    EditOutcome out;
    CreateOutcome created;
    std::vector<std::vector<InputItem>> gathered;
    size_t gathered_count = 0;
    for (const AddRecord& add : plan.adds) {
        gathered.push_back(create::walk_inputs(add.inputs, excluded, request.skip_clutter, created));
        gathered_count += gathered.back().size();
    }
    name_added_items(plan, gathered, created.warnings);
    bool only_adds = std::all_of(request.ops.begin(), request.ops.end(),
                                 [](const EditOp& op) { return std::holds_alternative<EditOp::Add>(op.op); });
    if (gathered_count == 0 && only_adds)
        return fail(EngineError::unsupported("nothing to add (all inputs missing or skipped)"));
    drop_replaced_entries(entries, plan);
    follow_appledouble(entries, plan);
    std::vector<uint32_t> kept = kept_entries(plan);

    std::vector<uint8_t> comment;
    OMBIX_ASSIGN(std::vector<RawEntry> raw, read_directory(src, reader->location(), comment));
    {
        std::unordered_set<std::string_view> names;
        names.reserve(entries.size());
        for (const Listed& e : entries)
            if (!names.insert(e.name).second)
                return fail(EngineError::unsupported(
                    "the archive has several entries with the same name and cannot be edited safely"));
    }
    if (raw.size() != entries.size())
        return fail(EngineError::unsupported("the archive's directory does not match its entries; it cannot be "
                                             "edited safely"));
    if (!plan.added.empty()) OMBIX_TRY(check_password(src, raw, kept, encrypted, request.password, progress));

    progress.set_total(progress_total(entries, kept, plan));
    zip::ZipWriter writer(sink);
    writer.reserve(kept.size() + plan.added.size());
    HeaderWindow window(src);
    BehindCopy behind(staged.first.fd(), file->fd());
    sink.set_write_behind([&](uint64_t offset, uint64_t length) { behind.write_back(offset, length); });
    // The sink outlives the helper: on a failure its last flush must not
    // reach a helper that is gone.
    struct Unhook {
        ArchiveSink& sink;
        ~Unhook() { sink.set_write_behind({}); }
    } unhook{sink};
    CopyRun run(writer, file->fd(), progress, behind);
    for (uint32_t i : kept) {
        OMBIX_TRY(progress.check());
        if (raw[i].offset != entries[i].offset)
            return fail(EngineError::unsupported(
                "the archive's directory does not match its entries; it cannot be edited safely"));
        std::optional<std::string> new_name;
        if (plan.states[i].state == Slot::State::Renamed) new_name = plan.states[i].new_name;
        OMBIX_ASSIGN(CopiedEntry c, prepare_copy(writer, src, window, std::move(raw[i]), std::move(new_name),
                                                 entries[i].kind == EntryKind::Folder));
        OMBIX_TRY(copy_entry(writer, run, file->fd(), std::move(c), progress, behind));
        ++out.copied;
        progress.add_items(1);
        progress.report_throttled();
    }
    OMBIX_TRY(run.flush());
    CreateOptions options{.password = request.password,
                          .threads = request.threads,
                          .replace = true,
                          .skip_clutter = request.skip_clutter,
                          .level = request.level,
                          .format = ArchiveFormat::Zip};
    OMBIX_TRY(create::write_zip(writer, plan.added, options, progress, created));
    OMBIX_TRY(progress.check());
    writer.set_comment(std::move(comment));
    OMBIX_TRY(write_io(writer.finish()));
    if (auto s = sink.flush_buffer(); !s) return fail(EngineError::io(s.error()));
    // The rest (the directory, headers read, entries not kept) goes while
    // the new archive is flushed.
    behind.drop_old(0, src.size());
    OMBIX_ASSIGN(out.size, staged.first.commit());
    behind.finish();
    out.old_archive = reader->shared_source();
    progress.report();
    out.warnings = std::move(created.warnings);
    out.added = created.files + created.folders + created.links;
    out.replaced = plan.replaced;
    out.deleted = plan.deleted;
    out.renamed = plan.renamed;
    return out;
}

}  // namespace ombix::edit
