/*
 * Turns a sparse tar member back into its full length, using PAX records that tell where its
 * stored pieces belong. scan() gathers the GNU.sparse records into a ScanResult, whose info
 * variant chooses the starting state of a SparseReader. The reader passes data through, checks a
 * map it was given, or parses one from the front of the data on the first read. After that, read()
 * moves region_ and pos_ forward together, giving zeros for holes and bytes of data_ for the rest.
 * A map from either place must pass check_map() before its regions are served.
 */
#include "engine/formats/tar/tar_sparse.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/utf8.hpp"
#include "engine/text/codepage.hpp"

namespace ombix::tar {

namespace {

// Unicode white space at both ends (the ASCII ones, NEL, NBSP and the
// general-punctuation spaces).
std::string_view trim_space(std::string_view s) {
    // s must be valid UTF-8, which both callers check first, since characters are decoded in
    // place.
    auto space_at = [&](size_t i) -> bool {
        auto d = utf8::next(s, i);
        char32_t c = d.cp;
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
               c == 0x3000;
    };
    while (!s.empty() && space_at(0)) s.remove_prefix(utf8::next(s, 0).len);
    for (;;) {
        // Find the start of the last character.
        if (s.empty()) break;
        // Steps back over continuation bytes to the lead byte: for C2 A0 it lands on C2 and
        // decodes U+00A0.
        size_t i = s.size() - 1;
        while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
        if (!space_at(i)) break;
        s = s.substr(0, i);
    }
    return s;
}

IoError bad_map() { return IoError::invalid_data("bad sparse map"); }

}  // namespace

namespace sparse {

std::optional<uint64_t> parse_number(std::string_view value) {
    if (!utf8::valid(value)) return std::nullopt;
    value = trim_space(value);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + d cannot wrap: with v at 1844674407370955161 a
        // last digit of 5 gives UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::vector<SparseRegion>> parse_map(std::string_view value) {
    if (!utf8::valid(value)) return std::nullopt;
    value = trim_space(value);
    std::vector<SparseRegion> regions;
    if (value.empty()) return regions;
    std::vector<uint64_t> nums;
    for (;;) {
        size_t comma = value.find(',');
        std::string_view piece = value.substr(0, comma);
        // An empty piece comes from a doubled or trailing comma. The value "0,512,4096,100" passes
        // and gives 512 bytes at 0 and 100 at 4096.
        if (piece.empty() || nums.size() >= 2 * kMaxRegions) return std::nullopt;
        auto n = parse_number(piece);
        if (!n) return std::nullopt;
        nums.push_back(*n);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (nums.size() % 2) return std::nullopt;
    for (size_t i = 0; i < nums.size(); i += 2) regions.emplace_back(nums[i], nums[i + 1]);
    return regions;
}

IoStatus check_map(const std::vector<SparseRegion>& regions, uint64_t real_size, uint64_t data_size) {
    uint64_t prev_end = 0, total = 0;
    bool overflow = false;
    for (auto [off, len] : regions) {
        // The wrap test comes first so that off + len is exact in the last one. Touching regions
        // pass, and so does an empty region at the very end, such as 4096,0 in a file of 4096
        // bytes.
        if (len > UINT64_MAX - off || off < prev_end || off + len > real_size) return fail(bad_map());
        prev_end = off + len;
        if (len > UINT64_MAX - total) overflow = true;
        total += len;
    }
    if (overflow || total != data_size) return fail(IoError::invalid_data("sparse map does not match the data"));
    return {};
}

ScanResult scan(PaxRecords records) {
    bool seen = false, list_bad = false;
    std::optional<std::string_view> map;
    std::optional<std::string> name;
    std::optional<uint64_t> size, realsize, major, minor;
    std::vector<uint64_t> list;
    while (auto r = records.next()) {
        if (!*r) continue;
        std::string_view key = (*r)->key, value = (*r)->value;
        if (key.size() < 11 || !key.starts_with("GNU.sparse.")) continue;
        seen = true;
        std::string_view k = key.substr(11);
        if (k == "map") {
            map = value;
        } else if (k == "name") {
            name = codepage::unix_name(value);
        } else if (k == "size") {
            size = parse_number(value);
        } else if (k == "realsize") {
            realsize = parse_number(value);
        } else if (k == "major") {
            major = parse_number(value);
        } else if (k == "minor") {
            minor = parse_number(value);
        } else if (k == "offset" || k == "numbytes") {
            // Format 0.0 spreads its map over repeated records, so these values pile up in order,
            // while for the other keys the last record wins.
            auto n = parse_number(value);
            if (!n || list.size() >= 2 * kMaxRegions)
                list_bad = true;
            else
                list.push_back(*n);
        }
    }
    ScanResult out;
    if (!seen) {
        out.info = SparseNone{};
        return out;
    }
    out.name = std::move(name);
    if (list_bad) {
        out.info = SparseInvalid{"bad sparse map"};
    } else if (!major || *major == 0) {
        // A single map record is preferred to the list. With neither, the empty map makes the file
        // one hole, which check_map() accepts when no data is stored.
        if (map) {
            auto regions = parse_map(*map);
            if (regions)
                out.info = SparseMap{std::move(*regions)};
            else
                out.info = SparseInvalid{"bad sparse map"};
        } else if (list.size() % 2) {
            out.info = SparseInvalid{"bad sparse map"};
        } else {
            SparseMap m;
            for (size_t i = 0; i < list.size(); i += 2) m.regions.emplace_back(list[i], list[i + 1]);
            out.info = std::move(m);
        }
    } else if (*major == 1 && minor && *minor == 0) {
        out.info = SparseMapInData{};
    } else {
        out.info = SparseUnsupported{"sparse format " + std::to_string(*major) + "." + std::to_string(minor.value_or(0))};
    }
    out.size = realsize ? realsize : size;
    // A missing or unreadable size overrides whatever was found above, since the hole at the end
    // could not be measured.
    if (!out.size) out.info = SparseInvalid{"sparse file without a size"};
    return out;
}

}  // namespace sparse

// A constructor cannot return an error, so a bad map is kept as the Failed state and reported by
// read(). SparseNone matches no branch and leaves Pass. data is held by reference and must outlive
// the reader.
SparseReader::SparseReader(const SparseInfo& info, ByteSource& data, uint64_t real_size, uint64_t stored_size)
    : data_(data), real_(real_size), stored_(stored_size) {
    if (auto* m = std::get_if<SparseMap>(&info)) {
        if (auto ok = sparse::check_map(m->regions, real_, stored_); !ok) {
            state_ = State::Failed;
            fail_kind_ = ok.error().kind();
            fail_text_ = ok.error().text();
        } else {
            regions_ = m->regions;
            state_ = State::Serving;
        }
    } else if (std::holds_alternative<SparseMapInData>(info)) {
        state_ = State::Pending;
    } else if (auto* u = std::get_if<SparseUnsupported>(&info)) {
        state_ = State::Failed;
        fail_kind_ = IoKind::Unsupported;
        fail_text_ = u->message;
    } else if (auto* b = std::get_if<SparseInvalid>(&info)) {
        state_ = State::Failed;
        fail_kind_ = IoKind::InvalidData;
        fail_text_ = b->message;
    }
}

IoStatus SparseReader::load_map() {
    constexpr uint64_t kMaxBlocks = 8192;
    uint8_t block[kBlock];
    uint64_t blocks = 0;
    std::optional<uint64_t> count;
    std::vector<uint64_t> nums;
    uint64_t cur = 0;
    bool have_digits = false;
    bool done = false;
    while (!done) {
        if (blocks == kMaxBlocks) return fail(IoError::invalid_data("sparse map over the header data limit"));
        if (auto r = io::read_exact(data_, block); !r) {
            if (r.error().kind() == IoKind::UnexpectedEof) return fail(IoError::invalid_data("sparse map is cut short"));
            return fail(r.error());
        }
        ++blocks;
        for (size_t i = 0; i < kBlock && !done; ++i) {
            uint8_t c = block[i];
            if (c == '\n') {
                if (!have_digits) return fail(bad_map());
                if (!count) {
                    // Bounding the count here also keeps 2 * count from overflowing below.
                    if (cur > sparse::kMaxRegions) return fail(bad_map());
                    count = cur;
                } else {
                    nums.push_back(cur);
                }
                cur = 0;
                have_digits = false;
                done = nums.size() == 2 * *count;
            } else if (c >= '0' && c <= '9') {
                uint64_t d = c - '0';
                if (cur > (UINT64_MAX - d) / 10) return fail(bad_map());
                cur = cur * 10 + d;
                have_digits = true;
            } else {
                return fail(bad_map());
            }
        }
    }
    uint64_t map_bytes = blocks * kBlock;
    // The stored size includes the map, so its blocks come off first; 1536 stored bytes with a
    // one-block map leave 1024 for the regions.
    if (stored_ < map_bytes) return fail(IoError::invalid_data("sparse map does not match the data"));
    for (size_t i = 0; i < nums.size(); i += 2) regions_.emplace_back(nums[i], nums[i + 1]);
    return sparse::check_map(regions_, real_, stored_ - map_bytes);
}

IoResult<size_t> SparseReader::read(std::span<uint8_t> buf) {
    switch (state_) {
    case State::Pass: return data_.read(buf);
    case State::Failed: return fail(IoError(fail_kind_, fail_text_));
    case State::Pending:
        if (auto r = load_map(); !r) {
            // data_ has already moved, so a second try would parse from the wrong place; later
            // reads repeat this error instead.
            state_ = State::Failed;
            fail_kind_ = r.error().kind();
            fail_text_ = r.error().text();
            return fail(r.error());
        }
        state_ = State::Serving;
        break;
    case State::Serving: break;
    }
    if (pos_ >= real_ || buf.empty()) return size_t{0};
    // A call returns at most one hole or one data piece. With the region 4096,100 and a real size
    // of 8192, large reads give 4096 zeros, then the 100 data bytes, then 3996 zeros. Regions of
    // length 0 are stepped over.
    while (region_ < regions_.size()) {
        auto [off, len] = regions_[region_];
        if (pos_ < off) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), off - pos_));
            std::memset(buf.data(), 0, n);
            pos_ += n;
            return n;
        }
        if (pos_ < off + len) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), off + len - pos_));
            OMBIX_ASSIGN(size_t n, data_.read(buf.first(want)));
            pos_ += n;
            return n;
        }
        ++region_;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), real_ - pos_));
    std::memset(buf.data(), 0, n);
    pos_ += n;
    return n;
}

}  // namespace ombix::tar
