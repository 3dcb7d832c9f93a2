/*
 * Reads the headers of RAR 4 and RAR 5 archives and turns them into FileHeader records, passing
 * over the file data. VolumeChain works out and remembers the volumes' paths, and Walker reads
 * through them. open_volume finds the signature and reads the main header, after which next hands
 * out one file header a call until the archive ends. load4 and load5 put one header, decrypted if
 * need be, into buf_ and tell its size on disk; next4 and next5 take it apart and move pos_ on.
 * When a volume runs out, advance_volume opens the following one.
 */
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
#include "engine/catalog/entry.hpp"
#include "engine/codecs/rar/crypt.hpp"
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
        // `at` stays at or below b.size(), so the subtraction cannot wrap. Once `ok` is false it
        // stays false and later number reads give 0, which lets callers read a run of fields and
        // test `ok` once at the end.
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
        // A set top bit means another byte follows: 0x96 0x01 gives 0x16 + (1 << 7) = 150. A tenth
        // byte that still asks for more fails the cursor. The 0 returned on failure looks like a
        // real 0, so `ok` decides.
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
    // Plain ASCII is valid UTF-8 as well, so just names with other bytes can reach the code page.
    // A CP437 name that happens to form valid UTF-8 is taken as UTF-8.
    if (utf8::valid(s)) return std::string(s);
    std::string out;
    codepage::decode(codepage::high_table(CodePage::Cp437), raw, out);
    return out;
}

void append_utf16(std::string& out, const std::vector<uint16_t>& units) {
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // A high and a low surrogate make one character: 0xD83D 0xDE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD.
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
    // Seconds from 1970 become 100 ns ticks from 1601. Nanoseconds are cut down to whole ticks:
    // one second and 250 ns give 116444736010000002.
    return static_cast<uint64_t>((seconds + 11644473600LL) * 10000000LL + nanos / 100);
}

}  // namespace

// The field is a plain name, a 0 byte and an encoded form that builds UTF-16 units with the help
// of the plain one. The first encoded byte is a shared high byte; after it, a flag byte holds four
// 2-bit codes, taken from the top. Code 0 is a single byte as it stands, 1 a byte joined with the
// shared high byte (0x04 and 0x3F give 0x043F), 2 a full unit, low byte first, and 3 a run taken
// from the plain name. The result never grows longer than the plain name.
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
            // A unit cut short ends the decoding: the break leaves just the switch, and `pos` at
            // the end then stops the loop. What was decoded so far is kept.
            if (!more(2)) { pos = enc.size(); break; }
            out.push_back(static_cast<uint16_t>(enc[pos] | enc[pos + 1] << 8));
            pos += 2;
            break;
        case 3: {
            // A length byte of 0x03 copies 3 + 2 = 5 units from the same position of the plain
            // name. With the top bit set, as in 0x83, the count is the same, but a correction byte
            // is added to the low byte of each unit and the shared high byte is put on. The test
            // against `max` keeps plain[out.size()] inside the name.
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
    // n = 1 is .r00, so k counts from 0, and the letter moves on after a hundred volumes: n = 101
    // gives k = 100 and .s00. The letter's case follows the first character of the extension.
    uint32_t k = n - 1;
    char letter = static_cast<char>((dot != std::string::npos && std::isupper(static_cast<unsigned char>(name[dot + 1])) ? 'R' : 'r') + k / 100);
    char num[3] = {static_cast<char>('0' + (k % 100) / 10), static_cast<char>('0' + k % 10), 0};
    return with(stem + "." + letter + num);
}

// Paths are known without gaps, so the index is in the list, is the next one to look for, or
// cannot be answered yet. A miss is no error here and leaves missing_ alone, which lets
// advance_volume probe for a volume that may not exist.
std::optional<fs::path> VolumeChain::get_quietly(uint32_t n) {
    if (n < paths_.size()) return paths_[n];
    if (n != paths_.size()) return std::nullopt;
    auto found = volume::find_sibling(name_of(n));
    if (found) paths_.push_back(*found);
    return found;
}

// For a volume that has to be there: when no sibling is found, the question may supply another
// path, which is looked up the same way. Without a usable answer the wanted name is kept in
// missing_ for open_volume's error.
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
        // A read may give fewer bytes than asked, so it is repeated from where it stopped. No
        // bytes before the buffer is full means the file has ended.
        auto n = sys::pread(fd_, buf.subspan(got), offset + got);
        if (!n) return fail(EngineError::io(n.error()));
        if (*n == 0) return fail(bad("unexpected end of archive"));
        got += *n;
    }
    return {};
}

Result<codec::rar::KeyCache*> Walker::header_keys() {
    // The key source is asked when an encrypted header is reached, not before, so plain headers
    // can be walked without a password.
    codec::rar::KeyCache* k = keys_ ? keys_() : nullptr;
    if (!k) return fail(EngineError::password_required());
    return k;
}

// Switches the walker to volume `n` and leaves pos_ behind its main header. The old descriptor is
// closed only once the new file is open and measured, so a failure up to that point leaves the
// current volume in place.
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
            // Both signatures share six bytes; the seventh is 0x00 for RAR 4, or 0x01 followed by
            // 0x00 for RAR 5. The loop keeps seven bytes ahead, so the eighth needs a bounds check
            // of its own.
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

Result<std::unique_ptr<Walker>> Walker::open(std::shared_ptr<VolumeChain> chain, KeySource keys) {
    std::unique_ptr<Walker> w(new Walker());
    w->chain_ = std::move(chain);
    w->keys_ = std::move(keys);
    OMBIX_TRY(w->open_volume(0));
    return w;
}

// Tells whether the walk goes on in a following volume; outside a volume set it does not. When a
// header said that the data goes on, the next volume is required and its absence is an error.
// Otherwise it is probed for quietly, and its absence is the plain end.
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
    if (ended_) return std::optional<FileHeader>();
    auto r = info_.version == Version::Rar5 ? next5() : next4();
    // The end is remembered, so further calls give nothing instead of reading on. files_seen_
    // tells next4 and next5 that running out of bytes without an end block can be a proper end.
    if (r && !*r) ended_ = true;
    if (r && *r) files_seen_ = true;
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
    // The first volume speaks for the whole set. The chain learns the naming scheme here, before a
    // second volume has to be named.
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

// Loads the block header at `here` into buf_ and returns the bytes it takes on disk. Nothing is
// returned when the volume ends inside the header, and next4 then tries the next volume; an
// impossible size is an error.
Result<std::optional<uint64_t>> Walker::load4(uint64_t here) {
    const uint64_t left = size_ - here;
    if (!info_.headers_encrypted) {
        uint8_t h[7];
        if (left < 7) return std::optional<uint64_t>();
        OMBIX_TRY(read_at(h, here));
        const uint16_t hsize = le16(h + 5);
        if (hsize < 7) return fail(bad("damaged RAR header"));
        if (hsize > left) return std::optional<uint64_t>();
        buf_.resize(hsize);
        OMBIX_TRY(read_at(buf_, here));
        return std::optional<uint64_t>(hsize);
    }
    // An 8-byte salt, then the header encrypted in whole 16-byte blocks.
    if (left < 24) return std::optional<uint64_t>();
    uint8_t salt[8];
    OMBIX_TRY(read_at(salt, here));
    OMBIX_ASSIGN(codec::rar::KeyCache* keys, header_keys());
    const codec::rar::Rar3Key& key = keys->rar3(salt);
    // The size is inside the encrypted part, so the first 16 bytes are decrypted alone to learn
    // it. Then the whole header is read and decrypted with the IV set back to its start. A size of
    // 50 is stored as 64 bytes and takes 8 + 64 = 72 on disk.
    buf_.resize(16);
    OMBIX_TRY(read_at(buf_, here + 8));
    codec::rar::Key16 iv = key.iv;
    if (!codec::rar::aes_cbc_decrypt(key.key, iv, buf_)) return fail(bad("header decryption failed"));
    const uint16_t hsize = le16(buf_.data() + 5);
    // A size below the seven common bytes is a likely result of a wrong key. Until one header has
    // passed its checksum the password is blamed, after that the archive.
    if (hsize < 7) {
        if (!header_key_checked_) return fail(EngineError::wrong_password());
        return fail(bad("damaged RAR header"));
    }
    const uint64_t padded = (uint64_t{hsize} + 15) / 16 * 16;
    if (padded > left - 8) {
        // A size that cannot be from a first header proves the key wrong.
        if (!header_key_checked_) return fail(EngineError::wrong_password());
        return std::optional<uint64_t>();
    }
    buf_.resize(static_cast<size_t>(padded));
    OMBIX_TRY(read_at(buf_, here + 8));
    iv = key.iv;
    if (!codec::rar::aes_cbc_decrypt(key.key, iv, buf_)) return fail(bad("header decryption failed"));
    buf_.resize(hsize);
    return std::optional<uint64_t>(8 + padded);
}

Result<std::optional<FileHeader>> Walker::next4() {
    for (;;) {
        const uint64_t here = pos_;
        std::optional<uint64_t> disk;
        if (size_ >= 7 && pos_ <= size_ - 7) {
            OMBIX_ASSIGN(disk, load4(here));
        } else if (pos_ < size_ || !files_seen_) {
            // A header cut short, or an archive that ends before any file
            // and without its end block: cut.
            disk = std::nullopt;
        } else {
            // Old archives end without an end block.
            OMBIX_ASSIGN(bool more, advance_volume(false));
            if (!more) return std::optional<FileHeader>();
            continue;
        }
        if (!disk) {
            OMBIX_ASSIGN(bool more, advance_volume(false));
            if (!more) return fail(bad("unexpected end of archive"));
            continue;
        }
        const uint8_t type = buf_[2];
        const uint16_t flags = le16(buf_.data() + 3), hsize = static_cast<uint16_t>(buf_.size());
        if (info_.headers_encrypted) {
            // Every block's header is checked: a wrong key shows here first.
            if (le16(buf_.data()) != static_cast<uint16_t>(crc32_of(std::span(buf_).subspan(2)))) {
                if (!header_key_checked_) return fail(EngineError::wrong_password());
                return fail(bad("header CRC error"));
            }
            header_key_checked_ = true;
        }
        if (type == 0x7B) {  // end of archive
            pos_ = here + *disk;
            // An end block shows that the archive is complete even when it holds no file.
            files_seen_ = true;
            OMBIX_ASSIGN(bool more, advance_volume(flags & 0x0001));
            if (!more) return std::optional<FileHeader>();
            continue;
        }
        if (type != 0x74 && type != 0x7A) {
            uint64_t data = (flags & 0x8000) && hsize >= 11 ? le32(buf_.data() + 7) : 0;
            pos_ = here + *disk + data;
            continue;
        }
        // The seven common bytes and the 25 bytes of fixed fields read below.
        if (hsize < 32) return fail(bad("damaged RAR header"));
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
        if (flags & 0x0400) {
            std::span<const uint8_t> salt = c.bytes(8);
            if (c.ok) std::copy(salt.begin(), salt.end(), f.salt.begin());
        }
        if ((flags & 0x1000) && c.ok) {
            // Extended times: per time 4 bits (present, odd second, count of
            // extra bytes of 100 ns units); only the modification time is kept.
            const uint16_t tf = c.u16();
            for (unsigned i = 0; i < 4 && c.ok; ++i) {
                // The first time sits in the top four bits, so i = 0 shifts by 12. Bit 8 says that
                // a time is present; the modification time reuses the DOS field read above, while
                // the others bring four bytes of their own.
                const unsigned rmode = tf >> ((3 - i) * 4);
                if (!(rmode & 8)) continue;
                const uint32_t dos = i == 0 ? f.dos_time : c.u32();
                const unsigned count = rmode & 3;
                uint32_t rem = 0;
                // The extra bytes are the upper ones of a 24-bit count, so missing low bytes are
                // 0: a single 0x4C gives 0x4C0000 = 4980736 units, about half a second.
                for (unsigned j = 0; j < count; ++j) rem |= static_cast<uint32_t>(c.u8()) << ((j + 3 - count) * 8);
                if (i != 0 || !c.ok) continue;
                EntryTime t = EntryTime::from_dos(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos));
                // DOS times move in steps of two seconds, so bit 4 adds the odd second. The
                // fraction is held below a full second, and a DOS field without a valid time
                // leaves filetime unset.
                if (!t.is_none())
                    f.filetime = static_cast<uint64_t>(t.seconds + 11644473600LL) * 10000000ull +
                                 ((rmode & 4) ? 10000000ull : 0) + std::min<uint32_t>(rem, 9999999);
            }
        }
        const uint64_t data_at = here + *disk;
        pos_ = data_at;
        if (f.packed > size_ - pos_ && !(flags & 0x0002)) {
            // Data past the end of the file: a cut archive.
            pos_ = size_;
        } else {
            pos_ += f.packed;
        }
        if (type == 0x7A) continue;  // service data: comments, streams, recovery
        f.name = (flags & 0x0200) ? decode_rar4_unicode(name) : legacy_name(name);
        f.data_offset = data_at;
        f.volume = volume_;
        f.split_before = flags & 0x0001;
        f.split_after = flags & 0x0002;
        f.encrypted = flags & 0x0004;
        f.solid = flags & 0x0010;
        // These three bits give the dictionary as 64 KiB << n, so n = 2 is 256 KiB. With all three
        // set the entry is a folder and gets no dictionary.
        f.directory = (flags & 0x00E0) == 0x00E0;
        if (!f.directory) f.dictionary = uint64_t{64 * 1024} << ((flags >> 5) & 7);
        if (f.host_os == 0 || f.host_os == 2) f.directory = f.directory || (f.attributes & 0x10);
        // The file type bits of a Unix mode: 0xA000 is a symbolic link.
        if (f.host_os == kHostUnix && (f.attributes & 0xF000) == 0xA000) f.redirection = Redirection::UnixSymlink;
        // Noted now, so that the next volume is required even if this one has no end block.
        if (f.split_after) chain_->set_continues(volume_);
        return f;
    }
}

// --- RAR 5 -----------------------------------------------------------------

namespace {

// The fields at the start of a RAR 5 header that do not depend on its type. `extra` counts bytes
// at the end of the header, `data` bytes after it.
struct Block5 {
    uint64_t type = 0, flags = 0, extra = 0, data = 0;
    size_t body = 0;  // offset of the type-specific fields
    size_t total = 0; // bytes of the whole header
};

}  // namespace

// Loads one RAR 5 header into buf_ as load4 does, but checks its checksum here, and returns the
// size on disk with the IV included. A header is four bytes of checksum, a variable-length size
// and that many bytes more, so its start is read first to learn the size.
Result<std::optional<uint64_t>> Walker::load5(uint64_t here) {
    const uint64_t left = size_ - here;
    const bool encrypted = info_.headers_encrypted;
    const uint64_t skip = encrypted ? 16 : 0;  // the header's IV
    uint8_t pre[16] = {};
    codec::rar::Key16 iv{};
    const codec::rar::Rar5Key* key = nullptr;
    if (encrypted) {
        if (left < 32) return std::optional<uint64_t>();
        OMBIX_TRY(read_at(iv, here));
        OMBIX_ASSIGN(codec::rar::KeyCache* keys, header_keys());
        key = &keys->rar5(hsalt_, hlog2_);
        // When a check value is stored, the password is tested before a header is decrypted;
        // without one, the first header's checksum has to tell.
        if (hcheck_ && !header_key_checked_) {
            if (key->check != *hcheck_) return fail(EngineError::wrong_password());
            header_key_checked_ = true;
        }
        OMBIX_TRY(read_at(pre, here + 16));
        // A copy of the IV goes in here, as the full decryption below has to start again from the
        // same value.
        codec::rar::Key16 first = iv;
        if (!codec::rar::aes_cbc_decrypt(key->key, first, pre)) return fail(bad("header decryption failed"));
    } else {
        uint64_t avail = std::min<uint64_t>(14, left);
        if (avail < 6) return std::optional<uint64_t>();
        OMBIX_TRY(read_at(std::span(pre, avail), here));
    }
    Cursor c{std::span<const uint8_t>(pre, encrypted ? 16 : std::min<uint64_t>(14, left)), 4};
    uint64_t hsize = c.vint();
    if (!c.ok || hsize == 0 || hsize > kMaxHeader) {
        if (encrypted && !header_key_checked_) return fail(EngineError::wrong_password());
        return fail(bad("damaged RAR header"));
    }
    const uint64_t total = c.at + hsize;
    // With a size field of one byte and a size of 40, the header takes 5 + 40 = 45 bytes, padded
    // to 48 when encrypted.
    const uint64_t disk = encrypted ? (total + 15) / 16 * 16 : total;
    if (disk > left - skip) {
        if (encrypted && !header_key_checked_) return fail(EngineError::wrong_password());
        return std::optional<uint64_t>();
    }
    buf_.resize(static_cast<size_t>(disk));
    OMBIX_TRY(read_at(buf_, here + skip));
    if (encrypted && !codec::rar::aes_cbc_decrypt(key->key, iv, buf_)) return fail(bad("header decryption failed"));
    buf_.resize(static_cast<size_t>(total));
    // The checksum covers the size field and what follows it. Until an encrypted header has
    // passed, a mismatch is put down to the password.
    if (le32(buf_.data()) != crc32_of(std::span(buf_).subspan(4))) {
        if (encrypted && !header_key_checked_) return fail(EngineError::wrong_password());
        return fail(bad("header CRC error"));
    }
    if (encrypted) header_key_checked_ = true;
    return std::optional<uint64_t>(skip + disk);
}

// Takes the salt, the round count and the optional check value that load5 needs for later headers.
// The key counts as untested again, so a mismatch in the next header is reported as a wrong
// password.
Status Walker::read_crypt5(std::span<const uint8_t> body) {
    Cursor c{body};
    const uint64_t version = c.vint();
    const uint64_t flags = c.vint();
    const uint8_t log2 = c.u8();
    std::span<const uint8_t> salt = c.bytes(16);
    std::span<const uint8_t> check = (flags & 0x01) ? c.bytes(8) : std::span<const uint8_t>();
    if (!c.ok) return fail(bad("damaged RAR header"));
    if (version != 0) return fail(EngineError::unsupported("RAR 5 encryption version " + std::to_string(version)));
    if (log2 > codec::rar::kRar5MaxLog2Count)
        return fail(EngineError::unsupported("RAR 5 key derivation of 2^" + std::to_string(log2) + " rounds"));
    info_.headers_encrypted = true;
    std::copy(salt.begin(), salt.end(), hsalt_.begin());
    hlog2_ = log2;
    hcheck_.reset();
    if (!check.empty()) {
        hcheck_.emplace();
        std::copy(check.begin(), check.end(), hcheck_->begin());
    }
    header_key_checked_ = false;
    return {};
}

Status Walker::read_main5() {
    for (;;) {
        OMBIX_ASSIGN(std::optional<uint64_t> disk, load5(pos_));
        if (!disk) return fail(bad(info_.headers_encrypted ? "unexpected end of archive" : "not a valid RAR archive"));
        Cursor h{buf_, 4};
        h.vint();
        uint64_t type = h.vint(), flags = h.vint();
        // The two sizes are present just when flagged. They have to be read even though they are
        // not used, because the archive flags stand right behind them.
        if (flags & 0x01) h.vint();
        if (flags & 0x02) h.vint();
        if (!h.ok) return fail(bad("not a valid RAR archive"));
        pos_ += *disk;
        if (type == 4 && !info_.headers_encrypted) {
            // Archive encryption: every later header is encrypted.
            OMBIX_TRY(read_crypt5(std::span<const uint8_t>(buf_).subspan(h.at)));
            continue;
        }
        if (type != 1) return fail(bad("not a valid RAR archive"));
        uint64_t aflags = h.vint();
        if (volume_ == 0) {
            info_.volume = aflags & 0x01;
            info_.solid = aflags & 0x04;
            info_.locked = aflags & 0x10;
            info_.new_naming = true;
            chain_->set_naming(true, info_.sfx_offset);
        }
        return {};
    }
}

Result<std::optional<FileHeader>> Walker::next5() {
    for (;;) {
        if (pos_ >= size_) {
            OMBIX_ASSIGN(bool more, advance_volume(false));
            if (!more) {
                if (!files_seen_) return fail(bad("unexpected end of archive"));
                return std::optional<FileHeader>();
            }
            continue;
        }
        const uint64_t here = pos_;
        OMBIX_ASSIGN(std::optional<uint64_t> disk, load5(here));
        if (!disk) {
            OMBIX_ASSIGN(bool more, advance_volume(false));
            if (!more) return fail(bad("unexpected end of archive"));
            continue;
        }
        Cursor h{buf_, 4};
        h.vint();
        Block5 b;
        b.type = h.vint();
        b.flags = h.vint();
        if (b.flags & 0x01) b.extra = h.vint();
        if (b.flags & 0x02) b.data = h.vint();
        b.body = h.at;
        b.total = buf_.size();
        // The extra area must fit behind the common fields, as its start is found by counting back
        // from the header's end.
        if (!h.ok || b.extra > b.total - b.body) return fail(bad("damaged RAR header"));
        pos_ = here + *disk;
        const uint64_t data_at = pos_;
        // A data size beyond the volume's end is held at size_; comparing by subtraction keeps a
        // huge value from wrapping pos_.
        pos_ = b.data > size_ - pos_ ? size_ : pos_ + b.data;

        if (b.type == 4) {  // archive encryption again: the keys of what follows
            OMBIX_TRY(read_crypt5(std::span<const uint8_t>(buf_).subspan(b.body)));
            continue;
        }
        if (b.type == 5) {  // end of archive
            files_seen_ = true;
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
        f.data_offset = data_at;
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
            // The size is 128 KiB << shift, so 5 gives 4 MiB. Algorithms other than 0 add 32nds of
            // that: shift 13 is 1 GiB, and a fraction of 16 adds 512 MiB.
            unsigned shift = static_cast<unsigned>((ci >> 10) & (algo == 0 ? 0x0F : 0x1F));
            f.dictionary = shift < 40 ? (uint64_t{128 * 1024} << shift) : UINT64_MAX;
            if (algo != 0 && f.dictionary != UINT64_MAX) f.dictionary += f.dictionary / 32 * ((ci >> 15) & 0x1F);
        }

        // The extra area: encryption, hash, times, version, redirection.
        Cursor x{std::span<const uint8_t>(buf_).subspan(b.total - b.extra)};
        // A record is read through a cursor of its own, and `x` then jumps to its end by the
        // stated size, so unknown types and unread bytes are stepped over. A size that is 0 or
        // does not fit ends the loop, and what was read before is kept.
        while (x.ok && x.at < x.b.size()) {
            uint64_t rsize = x.vint();
            size_t start = x.at;
            if (!x.ok || rsize == 0 || rsize > x.b.size() - start) break;
            Cursor r{x.b.subspan(start, static_cast<size_t>(rsize))};
            uint64_t rtype = r.vint();
            if (rtype == 1) {
                f.encrypted = true;
                r.vint();  // version: 0, AES-256
                uint64_t cflags = r.vint();
                f.kdf_log2 = r.u8();
                std::span<const uint8_t> salt = r.bytes(16), iv = r.bytes(16);
                std::span<const uint8_t> check = (cflags & 0x01) ? r.bytes(8) : std::span<const uint8_t>();
                if (!r.ok) return fail(bad("damaged RAR header"));
                std::copy(salt.begin(), salt.end(), f.salt.begin());
                std::copy(iv.begin(), iv.end(), f.iv.begin());
                if (!check.empty()) {
                    f.check.emplace();
                    std::copy(check.begin(), check.end(), f.check->begin());
                }
                f.use_mac = cflags & 0x02;
            } else if (rtype == 2) {
                uint64_t kind = r.vint();
                std::span<const uint8_t> d = r.bytes(32);
                if (r.ok && kind == 0) {
                    f.blake2.emplace();
                    std::copy(d.begin(), d.end(), f.blake2->begin());
                }
            } else if (rtype == 3) {
                uint64_t tflags = r.vint();
                bool unix_format = tflags & 0x01;
                std::optional<uint64_t> mtime_ticks;
                std::optional<uint32_t> mtime_unix;
                if (tflags & 0x02) {
                    if (unix_format) mtime_unix = r.u32();
                    else mtime_ticks = r.u64();
                }
                // Two more times may stand between the modification time and its nanoseconds. They
                // are read to get past them, in the same width as the first.
                for (uint64_t bit : {0x04u, 0x08u})
                    if (tflags & bit) unix_format ? (void)r.u32() : (void)r.u64();
                if (mtime_unix) {
                    uint32_t ns = (tflags & 0x10) ? r.u32() : 0;
                    if (ns >= 1000000000u) ns = 0;
                    if (r.ok) f.filetime = filetime_from_unix(*mtime_unix, ns);
                } else if (mtime_ticks && r.ok) {
                    f.filetime = *mtime_ticks;
                }
            } else if (rtype == 4) {
                r.vint();  // flags
                uint64_t v = r.vint();
                if (r.ok) f.version = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
            } else if (rtype == 5) {
                uint64_t rt = r.vint();
                r.vint();  // flags: target is a folder
                uint64_t len = r.vint();
                std::span<const uint8_t> t = r.bytes(len);
                // The cast sees just the values 1 to 5; with another type the entry keeps its
                // default redirection.
                if (r.ok && rt >= 1 && rt <= 5) {
                    f.redirection = static_cast<Redirection>(rt);
                    f.target = utf8::lossy(as_text(t));
                }
            }
            x.at = start + static_cast<size_t>(rsize);
        }
        // An older version of a name is listed as name;N, as RAR shows it.
        if (f.version != 0) f.name += ";" + std::to_string(f.version);
        if (f.split_after) chain_->set_continues(volume_);
        return f;
    }
}

}  // namespace ombix::rar
