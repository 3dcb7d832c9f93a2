#include "engine/create/tar_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/base/channel.hpp"
#include "engine/base/utf8.hpp"
#include "engine/codecs/encode.hpp"
#include "engine/create/block_compressor.hpp"
#include "engine/create/staged.hpp"

namespace ombix {

namespace tar {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameLen = 100;

IoError refusal(std::string_view text) { return IoError(IoKind::InvalidInput, std::string(text)); }

// Components joined by single slashes; "." dropped from names unless the
// name is nothing else; a final "/" kept.
IoResult<std::string> normalise(std::string_view text, bool is_name) {
    if (text.find('\0') != std::string_view::npos) return fail(refusal("provided value contains a nul byte"));
    if (is_name && text.starts_with('/')) return fail(refusal("paths in archives must be relative"));
    std::string out;
    if (text.starts_with('/')) out = "/";
    size_t components = 0;
    bool only_dots = true;
    for (size_t i = 0; i < text.size();) {
        size_t slash = text.find('/', i);
        std::string_view c = text.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        i = slash == std::string_view::npos ? text.size() : slash + 1;
        if (c.empty()) continue;
        if (is_name && c == "..") return fail(refusal("paths in archives must not have `..`"));
        if (c == "." && is_name) continue;
        only_dots = false;
        if (!out.empty() && out.back() != '/') out += '/';
        out += c;
        ++components;
    }
    if (is_name && only_dots && text.find('.') != std::string_view::npos) {
        out = ".";
        components = 1;
    }
    if (components == 0) return fail(refusal("paths in archives must have at least one component"));
    if (text.ends_with('/') && out.back() != '/') out += '/';
    return out;
}

uint32_t checksum(const uint8_t* h) {
    uint32_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum;
}

void put_text(uint8_t* field, std::string_view s) {
    if (!s.empty()) std::memcpy(field, s.data(), s.size());
}

// A fresh header: magic "ustar ", version " \0", device numbers zero.
std::array<uint8_t, kBlock> blank_header() {
    std::array<uint8_t, kBlock> h{};
    put_text(&h[257], "ustar  ");
    h[263 + 1] = 0;
    put_text(&h[329], "0000000");
    put_text(&h[337], "0000000");
    return h;
}

void seal(std::array<uint8_t, kBlock>& h) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%07o", checksum(h.data()) & 07777777);
    std::memcpy(&h[148], digits, 7);
    h[155] = 0;
}

void append_padded(std::vector<uint8_t>& out, std::string_view data) {
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + (kBlock - data.size() % kBlock) % kBlock, 0);
}

// The "././@LongLink" entry carrying a whole long text.
void append_long_entry(std::vector<uint8_t>& out, std::string_view text, uint8_t type) {
    auto h = blank_header();
    put_text(&h[0], "././@LongLink");
    put_text(&h[100], "0000644");
    put_unsigned(std::span(&h[108], 8), 0);
    put_unsigned(std::span(&h[116], 8), 0);
    put_unsigned(std::span(&h[124], 12), text.size() + 1);
    put_unsigned(std::span(&h[136], 12), 0);
    h[156] = type;
    seal(h);
    out.insert(out.end(), h.begin(), h.end());
    std::string data(text);
    data.push_back('\0');
    append_padded(out, data);
}

// The leading part of a long text kept in the 100-byte field.
std::string_view field_part(std::string_view text, bool is_name) {
    if (text.size() <= kNameLen) return text;
    if (is_name) {
        size_t cut = 0;
        for (size_t i = 0; i < kNameLen;) {
            size_t len = utf8::next(text, i).len;
            if (i + len > kNameLen) break;
            i += len;
            cut = i;
        }
        return text.substr(0, cut);
    }
    size_t slash = text.substr(0, kNameLen + 1).rfind('/');
    return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1);
}

}  // namespace

void put_unsigned(std::span<uint8_t> field, uint64_t value) {
    size_t digits = field.size() - 1;
    if (digits >= 22 || value < (uint64_t{1} << (3 * digits))) {
        for (size_t i = digits; i-- > 0;) {
            field[i] = static_cast<uint8_t>('0' + (value & 7));
            value >>= 3;
        }
        field[digits] = 0;
        return;
    }
    std::fill(field.begin(), field.end(), 0);
    for (size_t i = 0; i < 8; ++i) field[field.size() - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    field[0] |= 0x80;
}

void put_number(std::span<uint8_t> field, int64_t value) {
    if (value >= 0) return put_unsigned(field, static_cast<uint64_t>(value));
    // Two's complement over the whole field: readers that take base-256 as
    // signed (GNU tar, libarchive) get the same negative number.
    std::fill(field.begin(), field.end(), 0xFF);
    auto u = static_cast<uint64_t>(value);
    for (size_t i = 0; i < 8; ++i) field[field.size() - 1 - i] = static_cast<uint8_t>(u >> (8 * i));
}

uint8_t type_of_mode(uint32_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return '0';
    case S_IFLNK: return '2';
    case S_IFCHR: return '3';
    case S_IFBLK: return '4';
    case S_IFDIR: return '5';
    case S_IFIFO: return '6';
    default: return ' ';
    }
}

IoStatus append_gnu_header(std::vector<uint8_t>& out, const HeaderFields& f) {
    OMBIX_ASSIGN(std::string name, normalise(f.name, true));
    std::string link;
    if (f.type == '2' || f.type == '1') {
        OMBIX_ASSIGN(link, normalise(f.link, false));
    }
    if (name.size() > kNameLen) append_long_entry(out, name, 'L');
    if (link.size() > kNameLen) append_long_entry(out, link, 'K');
    auto h = blank_header();
    put_text(&h[0], field_part(name, true));
    put_unsigned(std::span(&h[100], 8), f.mode);
    put_unsigned(std::span(&h[108], 8), f.uid);
    put_unsigned(std::span(&h[116], 8), f.gid);
    put_unsigned(std::span(&h[124], 12), f.size);
    put_number(std::span(&h[136], 12), f.mtime);
    h[156] = f.type;
    put_text(&h[157], field_part(link, false));
    seal(h);
    out.insert(out.end(), h.begin(), h.end());
    return {};
}

}  // namespace tar

namespace create {

namespace {

// Small enough that a piece read in is still in the core's cache when it
// is written out (1 MiB pieces cost a third more time in the kernel's
// copies), large enough to keep the calls per byte few.
constexpr size_t kPiece = 128u << 10;
constexpr size_t kPiecesAhead = 8;

EngineError write_failed(const IoError& e) { return EngineError::from_io(e, {IoContext::Stage::Writing}); }

std::string path_text(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

tar::HeaderFields fields_of(const InputItem& item) {
    tar::HeaderFields f;
    f.mode = item.status.st_mode;
    f.uid = item.status.st_uid;
    f.gid = item.status.st_gid;
    f.mtime = item.status.st_mtim.tv_sec;
    f.type = tar::type_of_mode(item.status.st_mode);
    f.name = item.name;
    return f;
}

std::optional<std::string> read_link(const std::filesystem::path& p, int& err) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
        if (n < 0) {
            err = errno;
            return std::nullopt;
        }
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        if (target.size() >= (1u << 20)) {
            err = ENAMETOOLONG;
            return std::nullopt;
        }
        target.resize(target.size() * 2);
    }
}

// The tar stream is assembled in 128 KiB pieces: headers are appended and
// file data is read straight into the piece, so every byte is copied once
// on its way in and the output gets whole pieces (one write or one
// compressor call per piece, not one per header or small file). With write
// behind, full pieces go to a second thread that writes them into the
// output while this one reads on; the output is then touched only by that
// thread until finish() or the destructor has joined it.
class Pieces {
public:
    Pieces(ByteSink& out, bool behind) : out_(out) {
        if (!behind) return;
        full_ = std::make_unique<Channel<Piece>>(kPiecesAhead);
        empty_ = std::make_unique<Channel<std::vector<uint8_t>>>(kPiecesAhead + 2);
        try {
            writer_ = start_thread("ombix-tar-out", [this] { write_behind(); });
        } catch (const std::system_error&) {
            full_.reset();  // written by this thread instead
        }
    }

    ~Pieces() { stop(); }
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    // Room left in the current piece; never empty.
    std::span<uint8_t> space() {
        if (cur_.empty()) {
            if (full_)
                if (auto spare = empty_->try_receive()) cur_ = std::move(*spare);
            if (cur_.empty()) cur_.resize(kPiece);
        }
        return std::span(cur_.data() + len_, kPiece - len_);
    }

    // The first n bytes of space() are filled.
    Status commit(size_t n) {
        len_ += n;
        return len_ == kPiece ? hand_over() : Status{};
    }

    Status append(std::span<const uint8_t> data) {
        while (!data.empty()) {
            std::span<uint8_t> room = space();
            size_t k = std::min(room.size(), data.size());
            std::memcpy(room.data(), data.data(), k);
            OMBIX_TRY(commit(k));
            data = data.subspan(k);
        }
        return {};
    }

    Status zeros(size_t n) {
        while (n > 0) {
            std::span<uint8_t> room = space();
            size_t k = std::min(room.size(), n);
            std::memset(room.data(), 0, k);
            OMBIX_TRY(commit(k));
            n -= k;
        }
        return {};
    }

    // Hands over the last piece and waits until everything is written.
    Status finish() {
        OMBIX_TRY(hand_over());
        if (!full_) return {};
        full_->close();
        writer_.join();
        if (error_) return fail(write_failed(*error_));
        return {};
    }

private:
    struct Piece {
        std::vector<uint8_t> bytes;
        size_t len = 0;
    };

    Status hand_over() {
        if (len_ == 0) return {};
        if (!full_) {
            auto w = out_.write_all(std::span(cur_.data(), len_));
            len_ = 0;
            if (!w) return fail(write_failed(w.error()));
            return {};
        }
        Piece p{std::move(cur_), len_};
        cur_.clear();
        len_ = 0;
        // The writer records its error before it stops taking pieces.
        if (!full_->send(std::move(p))) return fail(write_failed(error_.value_or(IoError::other("write stopped"))));
        return {};
    }

    void write_behind() {
        while (std::optional<Piece> p = full_->receive()) {
            if (auto w = out_.write_all(std::span(p->bytes.data(), p->len)); !w) {
                error_ = w.error();
                full_->drop_receiver();
                return;
            }
            (void)empty_->try_send(p->bytes);
        }
    }

    // After a failure: what is queued is dropped and the writer ends.
    void stop() {
        if (!writer_.joinable()) return;
        full_->drop_receiver();
        full_->close();
        writer_.join();
    }

    ByteSink& out_;
    std::vector<uint8_t> cur_;
    size_t len_ = 0;
    std::unique_ptr<Channel<Piece>> full_;  // null: written by this thread
    std::unique_ptr<Channel<std::vector<uint8_t>>> empty_;
    std::thread writer_;
    std::optional<IoError> error_;
};

// Opens the files of one folder after another by their names inside the
// open folder, so the kernel walks each folder's path once, not once per
// file. Falls back to the whole path when the folder cannot be opened.
class FolderOpener {
public:
    ~FolderOpener() { close_folder(); }

    IoResult<std::unique_ptr<InputFileReader>> open(const std::filesystem::path& source, Progress& progress) {
        const std::string& whole = source.native();
        size_t slash = whole.rfind('/');
        if (slash == std::string::npos || slash + 1 == whole.size())
            return InputFileReader::open(source, progress);
        std::string_view folder(whole.data(), slash == 0 ? 1 : slash);
        if (fd_ < 0 || folder != folder_) {
            close_folder();
            folder_.assign(folder);
            fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd_ < 0) return InputFileReader::open(source, progress);
        return InputFileReader::open_in(fd_, whole.c_str() + slash + 1, progress);
    }

private:
    void close_folder() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string folder_;
    int fd_ = -1;
};

// Copies exactly `size` bytes of the file into out; zeros stand for bytes
// a file lost after it was gathered. Returns whether it was padded.
Result<bool> copy_padded(InputFileReader& in, uint64_t size, Pieces& out) {
    bool padded = false;
    while (size > 0) {
        std::span<uint8_t> room = out.space();
        size_t k = static_cast<size_t>(std::min<uint64_t>(size, room.size()));
        size_t got = k;
        if (!padded) {
            auto n = in.read_direct(room.first(k));
            if (!n) return fail(write_failed(n.error()));
            got = *n;
            if (got == 0) {
                padded = true;
                got = k;
            }
        }
        if (padded) std::memset(room.data(), 0, got);
        OMBIX_TRY(out.commit(got));
        size -= got;
    }
    return padded;
}

}  // namespace

Status write_tar_entries(ByteSink& sink, const std::vector<InputItem>& items, Progress& progress,
                         CreateOutcome& outcome, bool write_behind) {
    ListFeed feed(items);
    return write_tar_entries(sink, feed, progress, outcome, write_behind);
}

Status write_tar_entries(ByteSink& sink, InputFeed& items, Progress& progress, CreateOutcome& outcome,
                         bool write_behind) {
    Pieces out(sink, write_behind);
    FolderOpener files;
    std::vector<uint8_t> header;
    auto put_header = [&](const tar::HeaderFields& f) -> Status {
        header.clear();
        if (auto s = tar::append_gnu_header(header, f); !s) return fail(write_failed(s.error()));
        return out.append(header);
    };
    while (const InputItem* next = items.next()) {
        const InputItem& item = *next;
        OMBIX_TRY(progress.check());
        tar::HeaderFields f = fields_of(item);
        switch (item.kind) {
        case InputKind::Folder: {
            f.size = 0;
            f.name += "/";
            OMBIX_TRY(put_header(f));
            ++outcome.folders;
            break;
        }
        case InputKind::Symlink: {
            int err = 0;
            auto target = read_link(item.source, err);
            if (!target) {
                // Gone or unreadable since it was gathered: left out like an
                // unreadable file.
                outcome.warnings.push_back(path_text(item.source) + ": " +
                                           warning_text(IoError::from_errno(err)));
                continue;
            }
            f.size = 0;
            f.type = '2';
            f.link = std::move(*target);
            OMBIX_TRY(put_header(f));
            ++outcome.links;
            break;
        }
        case InputKind::File: {
            auto in = files.open(item.source, progress);
            if (!in) {
                outcome.warnings.push_back(path_text(item.source) + ": " + warning_text(in.error()));
                continue;
            }
            f.size = static_cast<uint64_t>(std::max<off_t>(item.status.st_size, 0));
            f.type = '0';
            OMBIX_TRY(put_header(f));
            OMBIX_ASSIGN(bool padded, copy_padded(**in, f.size, out));
            if (size_t tail = f.size % 512) OMBIX_TRY(out.zeros(512 - tail));
            if (padded)
                outcome.warnings.push_back(path_text(item.source) + ": shrank while being read (padded)");
            progress.add_items(1);
            progress.report_throttled();
            ++outcome.files;
            break;
        }
        }
    }
    OMBIX_TRY(out.zeros(1024));
    return out.finish();
}

int tar_level(ArchiveFormat format, LevelPreset preset) {
    int p = std::min<int>(static_cast<int>(preset), 2);
    switch (format) {
    case ArchiveFormat::TarGz:
    case ArchiveFormat::TarBz2:
    case ArchiveFormat::TarXz: return std::array{1, 6, 9}[static_cast<size_t>(p)];
    case ArchiveFormat::TarZst: return std::array{1, 3, 19}[static_cast<size_t>(p)];
    default: return 0;
    }
}

Status write_tar_family(ArchiveSink& sink, InputFeed& items, const CreateOptions& options, Progress& progress,
                        CreateOutcome& outcome) {
    ArchiveFormat kind = options.format;
    if (kind != ArchiveFormat::Tar && kind != ArchiveFormat::TarGz && kind != ArchiveFormat::TarBz2 &&
        kind != ArchiveFormat::TarXz && kind != ArchiveFormat::TarZst)
        return fail(EngineError::unsupported("Ombix cannot create " + std::string(format_name(kind)) + " archives"));
    int level = tar_level(kind, options.level);
    unsigned threads = thread_count(options.threads);
    auto io_fail = [](const IoError& e) { return fail(EngineError::io(e)); };

    if (kind == ArchiveFormat::Tar) {
        OMBIX_TRY(write_tar_entries(sink, items, progress, outcome, threads >= 2));
    } else if ((kind == ArchiveFormat::TarGz || kind == ArchiveFormat::TarBz2) && threads >= 2) {
        // bzip2's 4 MiB pieces hold several bzip2 blocks each, which the
        // workers share out; a gzip member is one piece of work.
        const bool gz = kind == ArchiveFormat::TarGz;
        auto blocks = BlockCompressor::start(sink, threads, level, gz ? codec::gzip_member : codec::bzip2_stream,
                                             gz ? nullptr : codec::bzip2_plan);
        if (!blocks) return io_fail(blocks.error());
        OMBIX_TRY(write_tar_entries(**blocks, items, progress, outcome, true));
        if (auto s = (*blocks)->finish(); !s) return io_fail(s.error());
    } else {
        CodecKind codec = kind == ArchiveFormat::TarGz    ? CodecKind::Gzip
                          : kind == ArchiveFormat::TarBz2 ? CodecKind::Bzip2
                          : kind == ArchiveFormat::TarXz  ? CodecKind::Xz
                                                          : CodecKind::Zstd;
        OMBIX_ASSIGN(codec::EncoderPtr enc, codec::open_encoder(sink, codec, level, threads));
        OMBIX_TRY(write_tar_entries(*enc, items, progress, outcome, threads >= 2));
        if (auto s = enc->finish(); !s) return io_fail(s.error());
    }
    if (auto s = sink.flush_buffer(); !s) return io_fail(s.error());
    return {};
}

}  // namespace create
}  // namespace ombix
