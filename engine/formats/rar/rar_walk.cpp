#include "engine/formats/rar/rar_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/io/sys.hpp"
#include "engine/io/volume.hpp"
#include "engine/text/codepage.hpp"

namespace ombix::rar {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kSig4[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr uint8_t kSig5[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
// Self-extracting archives put their stub in front; the signature is
// searched for this far.
constexpr size_t kSfxSearch = 1u << 20;

EngineError bad(std::string_view what) { return EngineError::corrupt(what); }

uint32_t crc32_of(std::span<const uint8_t> b) {
    return static_cast<uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// A cursor over one header's bytes; every read is bounds-checked and a
// short header leaves the cursor failed.
struct Cursor {
    std::span<const uint8_t> b;
    size_t at = 0;
    bool ok = true;

    bool has(size_t n) {
        if (!ok || b.size() - at < n) ok = false;
        return ok;
    }
    uint8_t u8() { return has(1) ? b[at++] : 0; }
    uint16_t u16() {
        if (!has(2)) return 0;
        at += 2;
        return le16(b, at - 2);
    }
    uint32_t u32() {
        if (!has(4)) return 0;
        at += 4;
        return le32(b, at - 4);
    }
    uint64_t u64() {
        if (!has(8)) return 0;
        at += 8;
        return le64(b, at - 8);
    }
    // RAR 5 variable-length integer: 7 bits a byte, low first, at most 10 bytes.
    uint64_t vint() {
        uint64_t v = 0;
        for (unsigned shift = 0; shift < 70; shift += 7) {
            if (!has(1)) return 0;
            uint8_t c = b[at++];
            if (shift < 64) v |= static_cast<uint64_t>(c & 0x7F) << shift;
            if (!(c & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    std::span<const uint8_t> bytes(uint64_t n) {
        if (n > b.size() || !has(static_cast<size_t>(n))) return {};
        at += static_cast<size_t>(n);
        return b.subspan(at - static_cast<size_t>(n), static_cast<size_t>(n));
    }
};

// Names without the Unicode flag: UTF-8 when they are, else the DOS code page.
std::string legacy_name(std::span<const uint8_t> raw) {
    std::string_view s = as_text(raw);
    if (utf8::valid(s)) return std::string(s);
    std::string out;
    codepage::decode(codepage::high_table(CodePage::Cp437), raw, out);
    return out;
}

void append_utf16(std::string& out, const std::vector<uint16_t>& units) {
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        utf8::append(out, c);
    }
}

uint64_t filetime_from_unix(int64_t seconds, uint32_t nanos) {
    return static_cast<uint64_t>((seconds + 11644473600LL) * 10000000LL + nanos / 100);
}

}  // namespace

std::string decode_rar4_unicode(std::span<const uint8_t> field) {
    size_t zero = std::find(field.begin(), field.end(), 0) - field.begin();
    std::span<const uint8_t> plain = field.subspan(0, zero);
    if (zero >= field.size()) return legacy_name(plain);  // no encoded part: the name is UTF-8
    std::span<const uint8_t> enc = field.subspan(zero + 1);
    const size_t max = std::min<size_t>(plain.size(), 65535);
    std::vector<uint16_t> out;
    out.reserve(max);
    size_t pos = 0;
    if (enc.empty()) return legacy_name(plain);
    const uint16_t high = static_cast<uint16_t>(enc[pos++] << 8);
    unsigned flags = 0, bits = 0;
    auto more = [&](size_t n) { return enc.size() - pos >= n; };
    while (pos < enc.size() && out.size() < max) {
        if (bits == 0) {
            flags = enc[pos++];
            bits = 8;
            if (pos >= enc.size()) break;
        }
        switch (flags >> 6) {
        case 0: out.push_back(enc[pos++]); break;
        case 1: out.push_back(static_cast<uint16_t>(enc[pos++] | high)); break;
        case 2:
            if (!more(2)) { pos = enc.size(); break; }
            out.push_back(static_cast<uint16_t>(enc[pos] | enc[pos + 1] << 8));
            pos += 2;
            break;
        case 3: {
            unsigned len = enc[pos++];
            if (len & 0x80) {
                if (!more(1)) { pos = enc.size(); break; }
                uint8_t corr = enc[pos++];
                for (len = (len & 0x7F) + 2; len > 0 && out.size() < max; --len)
                    out.push_back(static_cast<uint16_t>(((plain[out.size()] + corr) & 0xFF) | high));
            } else {
                for (len += 2; len > 0 && out.size() < max; --len) out.push_back(plain[out.size()]);
            }
            break;
        }
        }
        flags = (flags << 2) & 0xFF;
        bits -= 2;
    }
    std::string text;
    append_utf16(text, out);
    return text;
}

// ---------------------------------------------------------------------------
// Volume chain

VolumeChain::VolumeChain(fs::path first, Question question) : first_(std::move(first)), question_(std::move(question)) {
    paths_.push_back(first_);
}

fs::path VolumeChain::name_of(uint32_t n) const {
    std::string name = first_.filename().string();
    if (n == 0) return first_;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto with = [&](std::string s) { return first_.parent_path() / s; };
    if (new_naming_ && lower.ends_with(".rar")) {
        size_t end = name.size() - 4, start = end;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
        if (start < end) {
            std::string digits = std::to_string(std::stoull(name.substr(start, end - start)) + n);
            size_t width = end - start;
            if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
            return with(name.substr(0, start) + digits + name.substr(end));
        }
    }
    // name.rar, name.r00, name.r01 ... name.r99, name.s00 ...
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    uint32_t k = n - 1;
    char letter = static_cast<char>((dot != std::string::npos && std::isupper(static_cast<unsigned char>(name[dot + 1])) ? 'R' : 'r') + k / 100);
    char num[3] = {static_cast<char>('0' + (k % 100) / 10), static_cast<char>('0' + k % 10), 0};
    return with(stem + "." + letter + num);
}

std::optional<fs::path> VolumeChain::get_quietly(uint32_t n) {
    if (n < paths_.size()) return paths_[n];
    if (n != paths_.size()) return std::nullopt;
    auto found = volume::find_sibling(name_of(n));
    if (found) paths_.push_back(*found);
    return found;
}

std::optional<fs::path> VolumeChain::get(uint32_t n) {
    if (auto p = get_quietly(n)) return p;
    if (n != paths_.size() || n > 65535) return std::nullopt;
    fs::path wanted = name_of(n);
    if (question_) {
        if (auto other = question_(wanted); other && volume::find_sibling(*other)) {
            paths_.push_back(*other);
            return other;
        }
    }
    missing_ = wanted.string();
    return std::nullopt;
}

void VolumeChain::set_continues(uint32_t n) {
    if (continues_.size() <= n) continues_.resize(n + 1, false);
    continues_[n] = true;
}

Version first_volume_version(const fs::path& path) {
    auto opened = sys::open_regular(AT_FDCWD, path.c_str());
    if (!opened) return Version::Rar5;
    const int fd = *opened;
    uint8_t head[8];
    auto n = sys::read(fd, head);
    ::close(fd);
    if (n && *n > 6 && std::memcmp(head, kSig4, 7) == 0) return Version::Rar4;
    return Version::Rar5;
}

// ---------------------------------------------------------------------------
// Walker

Walker::~Walker() {
    if (fd_ >= 0) ::close(fd_);
}

Status Walker::read_at(std::span<uint8_t> buf, uint64_t offset) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = sys::pread(fd_, buf.subspan(got), offset + got);
        if (!n) return fail(EngineError::io(n.error()));
        if (*n == 0) return fail(bad("unexpected end of archive"));
        got += *n;
    }
    return {};
}

Status Walker::open_volume(uint32_t n) {
    auto path = chain_->get(n);
    if (!path) return fail(EngineError::missing_volume(chain_->missing().value_or(chain_->name_of(n).string())));
    // A volume that is a named pipe or a device is refused, not waited on.
    auto opened = sys::open_regular(AT_FDCWD, path->c_str());
    if (!opened) return fail(EngineError::io(opened.error(), path->string()));
    const int fd = *opened;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return fail(EngineError::io(IoError::from_errno(e), path->string()));
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    volume_ = n;

    // The signature: at the start, or after a self-extractor stub in the
    // first volume. The stub is looked through only when the start is not
    // a signature: most archives have none.
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size_, 8)));
    if (head.size() < 7) return fail(bad("not a valid RAR archive"));
    OMBIX_TRY(read_at(head, 0));
    auto find = [&](size_t last) {
        for (size_t i = 0; i + 7 <= head.size() && i <= last; ++i) {
            if (head[i] != 0x52 || std::memcmp(&head[i], kSig4, 6) != 0) continue;
            if (head[i + 6] == 0x00 || (head[i + 6] == 0x01 && i + 8 <= head.size() && head[i + 7] == 0)) return i;
        }
        return SIZE_MAX;
    };
    size_t at = find(0);
    if (at == SIZE_MAX && n == 0 && size_ > head.size()) {
        head.resize(static_cast<size_t>(std::min<uint64_t>(size_, kSfxSearch)));
        OMBIX_TRY(read_at(head, 0));
        at = find(SIZE_MAX);
    } else if (at == SIZE_MAX) {
        at = find(SIZE_MAX);
    }
    if (at == SIZE_MAX) return fail(bad("not a valid RAR archive"));
    bool five = head[at + 6] == 0x01;
    if (n == 0) {
        info_.version = five ? Version::Rar5 : Version::Rar4;
        info_.sfx_offset = at;
    } else if (five != (info_.version == Version::Rar5)) {
        return fail(bad("volume of another RAR version"));
    }
    pos_ = at + (five ? sizeof kSig5 : sizeof kSig4);
    return five ? read_main5() : read_main4();
}

Result<std::unique_ptr<Walker>> Walker::open(std::shared_ptr<VolumeChain> chain) {
    std::unique_ptr<Walker> w(new Walker());
    w->chain_ = std::move(chain);
    OMBIX_TRY(w->open_volume(0));
    return w;
}

Result<bool> Walker::advance_volume(bool continues) {
    if (!info_.volume) return false;
    if (continues) {
        chain_->set_continues(volume_);
    } else if (!chain_->continues(volume_) && !chain_->get_quietly(volume_ + 1)) {
        return false;
    }
    OMBIX_TRY(open_volume(volume_ + 1));
    return true;
}

Result<std::optional<FileHeader>> Walker::next() {
    if (ended_ || info_.headers_encrypted) return std::optional<FileHeader>();
    auto r = info_.version == Version::Rar5 ? next5() : next4();
    if (r && !*r) ended_ = true;
    return r;
}

// --- RAR 4 -----------------------------------------------------------------

Status Walker::read_main4() {
    uint8_t h[7];
    if (size_ - pos_ < 7) return fail(bad("not a valid RAR archive"));
    OMBIX_TRY(read_at(h, pos_));
    uint16_t flags = le16(h + 3), hsize = le16(h + 5);
    if (h[2] != 0x73 || hsize < 7 || hsize > size_ - pos_) return fail(bad("not a valid RAR archive"));
    std::vector<uint8_t> whole(hsize);
    OMBIX_TRY(read_at(whole, pos_));
    // Old archives with a comment in the main header check only its first 13 bytes.
    uint16_t crc = static_cast<uint16_t>(crc32_of(std::span(whole).subspan(2)));
    uint16_t crc_short = static_cast<uint16_t>(crc32_of(std::span(whole).subspan(2, std::min<size_t>(hsize, 13) - 2)));
    if (le16(h) != crc && le16(h) != crc_short && !(flags & 0x0002)) return fail(bad("header CRC error"));
    if (volume_ == 0) {
        info_.volume = flags & 0x0001;
        info_.locked = flags & 0x0004;
        info_.solid = flags & 0x0008;
        info_.new_naming = flags & 0x0010;
        info_.headers_encrypted = flags & 0x0080;
        chain_->set_naming(info_.new_naming, info_.sfx_offset);
    }
    pos_ += hsize;
    if (flags & 0x8000) {
        if (hsize < 11) return fail(bad("not a valid RAR archive"));
        pos_ += le32(whole.data() + 7);
    }
    return {};
}

Result<std::optional<FileHeader>> Walker::next4() {
    for (;;) {
        if (size_ < 7 || pos_ > size_ - 7) {
            OMBIX_ASSIGN(bool more, advance_volume(false));
            if (!more) return std::optional<FileHeader>();
            continue;
        }
        uint8_t h[11] = {};
        OMBIX_TRY(read_at(std::span(h, std::min<uint64_t>(11, size_ - pos_)), pos_));
        const uint8_t type = h[2];
        const uint16_t flags = le16(h + 3), hsize = le16(h + 5);
        if (hsize < 7) return fail(bad("damaged RAR header"));
        if (hsize > size_ - pos_) {
            // A cut last block ends the archive like an end block would.
            OMBIX_ASSIGN(bool more, advance_volume(false));
            if (!more) return fail(bad("unexpected end of archive"));
            continue;
        }
        const uint64_t here = pos_;
        if (type == 0x7B) {  // end of archive
            OMBIX_ASSIGN(bool more, advance_volume(flags & 0x0001));
            if (!more) return std::optional<FileHeader>();
            continue;
        }
        if (type != 0x74 && type != 0x7A) {
            uint64_t data = (flags & 0x8000) && hsize >= 11 ? le32(h + 7) : 0;
            pos_ = here + hsize + data;
            continue;
        }
        if (hsize < 32) return fail(bad("damaged RAR header"));
        buf_.resize(hsize);
        OMBIX_TRY(read_at(buf_, here));
        // Old file headers with a comment inside are checked with it left out.
        if (le16(buf_.data()) != static_cast<uint16_t>(crc32_of(std::span(buf_).subspan(2))) && !(flags & 0x0008))
            return fail(bad("header CRC error"));
        Cursor c{std::span<const uint8_t>(buf_).subspan(7)};
        FileHeader f;
        f.packed = c.u32();
        f.unpacked = c.u32();
        f.host_os = c.u8();
        f.crc = c.u32();
        f.has_crc = true;
        f.dos_time = c.u32();
        f.unpack_version = c.u8();
        f.method = c.u8();
        uint16_t name_size = c.u16();
        f.attributes = c.u32();
        if (flags & 0x0100) {
            f.packed |= static_cast<uint64_t>(c.u32()) << 32;
            f.unpacked |= static_cast<uint64_t>(c.u32()) << 32;
        }
        std::span<const uint8_t> name = c.bytes(name_size);
        if (!c.ok) return fail(bad("damaged RAR header"));
        pos_ = here + hsize;
        if (f.packed > size_ - pos_ && !(flags & 0x0002)) {
            // Data past the end of the file: a cut archive.
            pos_ = size_;
        } else {
            pos_ += f.packed;
        }
        if (type == 0x7A) continue;  // service data: comments, streams, recovery
        f.name = (flags & 0x0200) ? decode_rar4_unicode(name) : legacy_name(name);
        f.data_offset = here + hsize;
        f.volume = volume_;
        f.split_before = flags & 0x0001;
        f.split_after = flags & 0x0002;
        f.encrypted = flags & 0x0004;
        f.solid = flags & 0x0010;
        f.directory = (flags & 0x00E0) == 0x00E0;
        if (!f.directory) f.dictionary = uint64_t{64 * 1024} << ((flags >> 5) & 7);
        if (f.host_os == 0 || f.host_os == 2) f.directory = f.directory || (f.attributes & 0x10);
        if (f.host_os == kHostUnix && (f.attributes & 0xF000) == 0xA000) f.redirection = Redirection::UnixSymlink;
        if (f.split_after) chain_->set_continues(volume_);
        return f;
    }
}

// --- RAR 5 -----------------------------------------------------------------

namespace {

struct Block5 {
    uint64_t type = 0, flags = 0, extra = 0, data = 0;
    size_t body = 0;  // offset of the type-specific fields
    size_t total = 0; // bytes of the whole header
};

}  // namespace

Status Walker::read_main5() {
    // Parsed by next5 like any other block; only the main header's fields
    // are taken here.
    uint8_t pre[14] = {};
    uint64_t avail = std::min<uint64_t>(sizeof pre, size_ - pos_);
    if (avail < 6) return fail(bad("not a valid RAR archive"));
    OMBIX_TRY(read_at(std::span(pre, avail), pos_));
    Cursor c{std::span<const uint8_t>(pre, avail), 4};
    uint64_t hsize = c.vint();
    if (!c.ok || hsize == 0 || hsize > kMaxHeader || hsize > size_ - pos_ - c.at)
        return fail(bad("not a valid RAR archive"));
    buf_.resize(c.at + hsize);
    OMBIX_TRY(read_at(buf_, pos_));
    if (le32(buf_.data()) != crc32_of(std::span(buf_).subspan(4))) return fail(bad("header CRC error"));
    Cursor h{buf_, c.at};
    uint64_t type = h.vint(), flags = h.vint();
    if (flags & 0x01) h.vint();
    if (flags & 0x02) h.vint();
    if (type == 4) {
        info_.headers_encrypted = true;
        return {};
    }
    if (type != 1 || !h.ok) return fail(bad("not a valid RAR archive"));
    uint64_t aflags = h.vint();
    if (volume_ == 0) {
        info_.volume = aflags & 0x01;
        info_.solid = aflags & 0x04;
        info_.locked = aflags & 0x10;
        info_.new_naming = true;
        chain_->set_naming(true, info_.sfx_offset);
    }
    pos_ += buf_.size();
    return {};
}

Result<std::optional<FileHeader>> Walker::next5() {
    for (;;) {
        if (pos_ >= size_) {
            OMBIX_ASSIGN(bool more, advance_volume(false));
            if (!more) return std::optional<FileHeader>();
            continue;
        }
        const uint64_t here = pos_;
        uint8_t pre[14] = {};
        uint64_t avail = std::min<uint64_t>(sizeof pre, size_ - here);
        OMBIX_TRY(read_at(std::span(pre, avail), here));
        Cursor c{std::span<const uint8_t>(pre, avail), 4};
        uint64_t hsize = c.vint();
        if (!c.ok || hsize == 0 || hsize > kMaxHeader) return fail(bad("damaged RAR header"));
        if (hsize > size_ - here - c.at) {
            OMBIX_ASSIGN(bool more, advance_volume(false));
            if (!more) return fail(bad("unexpected end of archive"));
            continue;
        }
        buf_.resize(c.at + hsize);
        OMBIX_TRY(read_at(buf_, here));
        if (le32(buf_.data()) != crc32_of(std::span(buf_).subspan(4))) return fail(bad("header CRC error"));
        Cursor h{buf_, c.at};
        Block5 b;
        b.type = h.vint();
        b.flags = h.vint();
        if (b.flags & 0x01) b.extra = h.vint();
        if (b.flags & 0x02) b.data = h.vint();
        b.body = h.at;
        b.total = buf_.size();
        if (!h.ok || b.extra > b.total - b.body) return fail(bad("damaged RAR header"));
        pos_ = here + b.total;
        pos_ = b.data > size_ - pos_ ? size_ : pos_ + b.data;

        if (b.type == 4) {  // archive encryption: the rest is encrypted
            info_.headers_encrypted = true;
            return std::optional<FileHeader>();
        }
        if (b.type == 5) {  // end of archive
            uint64_t eflags = h.vint();
            OMBIX_ASSIGN(bool more, advance_volume(h.ok && (eflags & 0x01)));
            if (!more) return std::optional<FileHeader>();
            continue;
        }
        if (b.type != 2) continue;  // main (again), service headers, unknown ones

        FileHeader f;
        uint64_t fflags = h.vint();
        f.unpacked = h.vint();
        f.attributes = static_cast<uint32_t>(h.vint());
        if (fflags & 0x02) f.filetime = filetime_from_unix(h.u32(), 0);
        if (fflags & 0x04) {
            f.crc = h.u32();
            f.has_crc = true;
        }
        uint64_t ci = h.vint();
        uint64_t host = h.vint();
        uint64_t name_len = h.vint();
        std::span<const uint8_t> name = h.bytes(name_len);
        if (!h.ok) return fail(bad("damaged RAR header"));
        f.name = utf8::lossy(as_text(name));
        f.packed = b.data;
        f.data_offset = here + b.total;
        f.volume = volume_;
        f.directory = fflags & 0x01;
        f.size_unknown = fflags & 0x08;
        f.split_before = b.flags & 0x08;
        f.split_after = b.flags & 0x10;
        f.host_os = host == 1 ? kHostUnix : kHostWin32;
        const uint64_t algo = ci & 0x3F;
        f.unpack_version = static_cast<uint8_t>(algo == 0 ? 50 : 70);
        f.solid = ci & 0x40;
        f.method = static_cast<uint8_t>(0x30 + ((ci >> 7) & 7));
        if (!f.directory) {
            unsigned shift = static_cast<unsigned>((ci >> 10) & (algo == 0 ? 0x0F : 0x1F));
            f.dictionary = shift < 40 ? (uint64_t{128 * 1024} << shift) : UINT64_MAX;
            if (algo != 0) f.dictionary += f.dictionary / 32 * ((ci >> 15) & 0x1F);
        }

        // The extra area: encryption, times, redirection.
        Cursor x{std::span<const uint8_t>(buf_).subspan(b.total - b.extra)};
        while (x.ok && x.at < x.b.size()) {
            uint64_t rsize = x.vint();
            size_t start = x.at;
            if (!x.ok || rsize == 0 || rsize > x.b.size() - start) break;
            Cursor r{x.b.subspan(start, static_cast<size_t>(rsize))};
            uint64_t rtype = r.vint();
            if (rtype == 1) {
                f.encrypted = true;
            } else if (rtype == 3) {
                uint64_t tflags = r.vint();
                bool unix_format = tflags & 0x01;
                std::optional<uint64_t> mtime_ticks;
                std::optional<uint32_t> mtime_unix;
                if (tflags & 0x02) {
                    if (unix_format) mtime_unix = r.u32();
                    else mtime_ticks = r.u64();
                }
                for (uint64_t bit : {0x04u, 0x08u})
                    if (tflags & bit) unix_format ? (void)r.u32() : (void)r.u64();
                if (mtime_unix) {
                    uint32_t ns = (tflags & 0x10) ? r.u32() : 0;
                    if (ns >= 1000000000u) ns = 0;
                    if (r.ok) f.filetime = filetime_from_unix(*mtime_unix, ns);
                } else if (mtime_ticks && r.ok) {
                    f.filetime = *mtime_ticks;
                }
            } else if (rtype == 5) {
                uint64_t rt = r.vint();
                r.vint();  // flags: target is a folder
                uint64_t len = r.vint();
                std::span<const uint8_t> t = r.bytes(len);
                if (r.ok && rt >= 1 && rt <= 5) {
                    f.redirection = static_cast<Redirection>(rt);
                    f.target = utf8::lossy(as_text(t));
                }
            }
            x.at = start + static_cast<size_t>(rsize);
        }
        if (f.split_after) chain_->set_continues(volume_);
        return f;
    }
}

}  // namespace ombix::rar
