#include "engine/create/tar_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

constexpr size_t kCopyChunk = 1u << 20;

EngineError write_failed(const IoError& e) { return EngineError::from_io(e, {IoContext::Stage::Writing}); }

Status write_io(ByteSink& out, std::span<const uint8_t> data) {
    if (auto w = out.write_all(data); !w) return fail(write_failed(w.error()));
    return {};
}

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

// Copies exactly `size` bytes of the file into out; zeros stand for bytes
// a file lost after it was gathered. Returns whether it was padded.
Result<bool> copy_padded(InputFileReader& in, uint64_t size, ByteSink& out, std::vector<uint8_t>& buf) {
    bool padded = false;
    while (size > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(size, buf.size()));
        size_t got = 0;
        if (!padded) {
            for (;;) {
                auto n = in.read(std::span(buf.data(), k));
                if (!n) return fail(write_failed(n.error()));
                got = *n;
                break;
            }
            if (got == 0) padded = true;
        }
        if (padded) {
            std::memset(buf.data(), 0, k);
            got = k;
        }
        OMBIX_TRY(write_io(out, std::span(buf.data(), got)));
        size -= got;
    }
    return padded;
}

}  // namespace

Status write_tar_entries(ByteSink& out, const std::vector<InputItem>& items, Progress& progress,
                         CreateOutcome& outcome) {
    std::vector<uint8_t> header;
    std::vector<uint8_t> buf;
    static constexpr uint8_t kZeros[1024] = {};
    for (const InputItem& item : items) {
        OMBIX_TRY(progress.check());
        tar::HeaderFields f = fields_of(item);
        header.clear();
        switch (item.kind) {
        case InputKind::Folder: {
            f.size = 0;
            f.name += "/";
            if (auto s = tar::append_gnu_header(header, f); !s) return fail(write_failed(s.error()));
            OMBIX_TRY(write_io(out, header));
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
            if (auto s = tar::append_gnu_header(header, f); !s) return fail(write_failed(s.error()));
            OMBIX_TRY(write_io(out, header));
            ++outcome.links;
            break;
        }
        case InputKind::File: {
            auto in = InputFileReader::open(item.source, progress);
            if (!in) {
                outcome.warnings.push_back(path_text(item.source) + ": " + warning_text(in.error()));
                continue;
            }
            f.size = static_cast<uint64_t>(std::max<off_t>(item.status.st_size, 0));
            f.type = '0';
            if (auto s = tar::append_gnu_header(header, f); !s) return fail(write_failed(s.error()));
            OMBIX_TRY(write_io(out, header));
            if (buf.empty()) buf.resize(kCopyChunk);
            OMBIX_ASSIGN(bool padded, copy_padded(**in, f.size, out, buf));
            if (size_t tail = f.size % 512) OMBIX_TRY(write_io(out, std::span(kZeros, 512 - tail)));
            if (padded)
                outcome.warnings.push_back(path_text(item.source) + ": shrank while being read (padded)");
            progress.add_items(1);
            progress.report_throttled();
            ++outcome.files;
            break;
        }
        }
    }
    return write_io(out, kZeros);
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

Status write_tar_family(ArchiveSink& sink, const std::vector<InputItem>& items, const CreateOptions& options,
                        Progress& progress, CreateOutcome& outcome) {
    ArchiveFormat kind = options.format;
    if (kind != ArchiveFormat::Tar && kind != ArchiveFormat::TarGz && kind != ArchiveFormat::TarBz2 &&
        kind != ArchiveFormat::TarXz && kind != ArchiveFormat::TarZst)
        return fail(EngineError::unsupported("Ombix cannot create " + std::string(format_name(kind)) + " archives"));
    int level = tar_level(kind, options.level);
    unsigned threads = thread_count(options.threads);
    auto io_fail = [](const IoError& e) { return fail(EngineError::io(e)); };

    if (kind == ArchiveFormat::Tar) {
        OMBIX_TRY(write_tar_entries(sink, items, progress, outcome));
    } else if ((kind == ArchiveFormat::TarGz || kind == ArchiveFormat::TarBz2) && threads >= 2) {
        auto fn = kind == ArchiveFormat::TarGz ? codec::gzip_member : codec::bzip2_stream;
        auto blocks = BlockCompressor::start(sink, threads, level, fn);
        if (!blocks) return io_fail(blocks.error());
        OMBIX_TRY(write_tar_entries(**blocks, items, progress, outcome));
        if (auto s = (*blocks)->finish(); !s) return io_fail(s.error());
    } else {
        CodecKind codec = kind == ArchiveFormat::TarGz    ? CodecKind::Gzip
                          : kind == ArchiveFormat::TarBz2 ? CodecKind::Bzip2
                          : kind == ArchiveFormat::TarXz  ? CodecKind::Xz
                                                          : CodecKind::Zstd;
        OMBIX_ASSIGN(codec::EncoderPtr enc, codec::open_encoder(sink, codec, level, threads));
        OMBIX_TRY(write_tar_entries(*enc, items, progress, outcome));
        if (auto s = enc->finish(); !s) return io_fail(s.error());
    }
    if (auto s = sink.flush_buffer(); !s) return io_fail(s.error());
    return {};
}

}  // namespace create
}  // namespace ombix
