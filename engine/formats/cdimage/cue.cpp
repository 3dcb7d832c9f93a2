// Cue sheets: the first data track decides the image. Sectors before it in
// the same file are counted with the sector size of the track they belong
// to, so a data track behind audio tracks gets its true byte offset.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/utf8.hpp"
#include "engine/formats/cdimage/image_open.hpp"
#include "engine/io/sys.hpp"
#include "engine/text/codepage.hpp"

namespace ombix::cdimage {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxCue = 1u << 20;

bool is_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        utf8::Decoded d = utf8::next(s, b);
        if (d.cp == utf8::kInvalid || !is_space(d.cp)) break;
        b += d.len;
    }
    size_t e = s.size();
    while (e > b) {
        size_t k = e - 1;
        while (k > b && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
        utf8::Decoded d = utf8::next(s, k);
        if (d.cp == utf8::kInvalid || k + d.len != e || !is_space(d.cp)) break;
        e = k;
    }
    return s.substr(b, e - b);
}

std::string upper_ascii(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// A decimal field: one leading '+', digits only, no overflow.
std::optional<uint64_t> number(std::string_view f) {
    f = trim(f);
    if (!f.empty() && f[0] == '+') f.remove_prefix(1);
    if (f.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) return std::nullopt;
    }
    return v;
}

// "mm:ss:ff" as a sector number; any other shape is sector 0.
uint64_t msf_sector(std::string_view text) {
    std::vector<uint64_t> fields;
    text = trim(text);
    for (size_t i = 0;;) {
        size_t j = text.find(':', i);
        auto v = number(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (!v) break;
        fields.push_back(*v);
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    if (fields.size() != 3) return 0;
    uint64_t r;
    if (__builtin_mul_overflow(fields[0], 60, &r) || __builtin_add_overflow(r, fields[1], &r) ||
        __builtin_mul_overflow(r, 75, &r) || __builtin_add_overflow(r, fields[2], &r))
        return 0;
    return r;
}

struct TrackType {
    SectorLayout layout = SectorLayout::Unknown;  // Unknown: not a data track we read
    uint32_t sector_size = 2352;
};

TrackType track_type(const std::string& upper) {
    TrackType t;
    if (upper.find("MODE1/2352") != std::string::npos) t = {SectorLayout::Mode1, 2352};
    else if (upper.find("MODE2/2352") != std::string::npos || upper.find("CDI/2352") != std::string::npos)
        t = {SectorLayout::Mode2Form1, 2352};
    else if (upper.find("MODE1/2048") != std::string::npos || upper.find("MODE2/2048") != std::string::npos)
        t = {SectorLayout::Plain, 2048};
    else if (upper.find("MODE2/2336") != std::string::npos || upper.find("CDI/2336") != std::string::npos)
        t = {SectorLayout::Mode2Cooked, 2336};
    else if (upper.find("CDG") != std::string::npos) t.sector_size = 2448;
    else if (upper.find("MODE2/2324") != std::string::npos) t.sector_size = 2324;
    return t;
}

std::string decode_text(std::span<const uint8_t> bytes) {
    std::string_view raw = as_text(bytes);
    if (utf8::valid(raw)) {
        if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
        return std::string(raw);
    }
    std::string text;
    codepage::decode(codepage::high_table(CodePage::Windows1252), bytes, text);
    return text;
}

// The FILE line's name: quoted, or the first run of non-space characters.
std::string file_name(std::string_view line) {
    std::string_view rest = line.substr(5);
    if (!rest.empty() && rest[0] == '"') {
        rest.remove_prefix(1);
        size_t q = rest.find('"');
        return std::string(rest.substr(0, q));
    }
    size_t b = rest.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    size_t e = rest.find_first_of(" \t\r\n\v\f", b);
    return std::string(rest.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

}  // namespace

Result<ImageSpec> parse_cue(const fs::path& cue_path, std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxCue) return fail(EngineError::unsupported("not a cue sheet: the file is larger than 1 MiB"));
    const std::string text = decode_text(bytes);

    std::optional<std::string> file;
    TrackType track;
    // Byte position in the current file of the last INDEX met, its sector
    // number, and the sector size of the track it belongs to.
    // 0 for the size: no INDEX yet in this file, so the sectors before the
    // first one belong to the track it opens.
    uint64_t file_byte = 0, last_sector = 0;
    uint32_t last_size = 0;

    for (size_t i = 0; i < text.size();) {
        size_t j = text.find('\n', i);
        std::string_view line(text.data() + i, (j == std::string::npos ? text.size() : j) - i);
        i = j == std::string::npos ? text.size() : j + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty()) continue;
        const std::string upper = upper_ascii(line);
        if (upper.starts_with("FILE ")) {
            file = file_name(line);
            track = {};
            file_byte = last_sector = 0;
            last_size = 0;
        } else if (upper.starts_with("TRACK ")) {
            track = track_type(upper);
        } else if (upper.starts_with("INDEX ") && file) {
            const bool index1 = upper.starts_with("INDEX 01");
            // The number after INDEX, then the time.
            std::string_view rest = trim(line.substr(6));
            size_t sp = rest.find_first_of(" \t");
            const uint64_t sector = msf_sector(sp == std::string_view::npos ? std::string_view() : rest.substr(sp));
            if (last_size == 0) last_size = track.sector_size;
            if (sector > last_sector) {
                file_byte = add_saturating(file_byte, (sector - last_sector) * uint64_t{last_size});
                last_sector = sector;
            }
            last_size = track.sector_size;
            if (!index1 || track.layout == SectorLayout::Unknown) continue;

            const std::string name = fs::path(*file).filename().string();
            if (name.empty() || name == ".." || name.ends_with(".."))
                return fail(EngineError::corrupt("bad FILE line in the cue sheet"));
            fs::path folder = cue_path.parent_path();
            if (folder.empty()) folder = ".";
            fs::path data = folder / name;
            // Cue sheets written on case-insensitive systems may spell the
            // name in another case than the file on disk.
            if (auto found = volume::find_sibling(data)) data = *found;
            return ImageSpec{data, file_byte, track.layout, ArchiveFormat::None};
        }
    }
    return fail(EngineError::unsupported("no data track in the cue sheet (audio CD?)"));
}

Result<ImageSpec> open_cue(const fs::path& cue_path) {
    auto opened = sys::open_regular(AT_FDCWD, cue_path.c_str());
    if (!opened) return fail(EngineError::io(opened.error(), cue_path.string()));
    const int fd = *opened;
    std::vector<uint8_t> bytes(kMaxCue + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        auto n = sys::read(fd, std::span(bytes).subspan(got));
        if (!n) {
            ::close(fd);
            return fail(EngineError::io(n.error(), cue_path.string()));
        }
        if (*n == 0) break;
        got += *n;
    }
    ::close(fd);
    bytes.resize(got);
    return parse_cue(cue_path, bytes);
}

}  // namespace ombix::cdimage
