// Rock Ridge entries of one folder record: NM, PX, SL, TF, CL, RE, ZF and the
// SUSP entries CE (continuation area) and ST (stop). Continuation chains are
// bounded: 16 areas, no area twice, 64 KiB in total.
#include <set>
#include <utility>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/catalog/names.hpp"
#include "engine/formats/iso9660/iso9660.hpp"

namespace ombix::iso9660 {

namespace {

constexpr int kMaxContinuations = 16;
constexpr uint64_t kMaxContinuationBytes = 65536;

// The fields are local time and the zone counts quarter hours east of UTC, so it is subtracted:
// zone 4 takes off 3600 seconds.
int64_t civil_seconds(int64_t year, uint32_t month, uint32_t day, int64_t h, int64_t mi, int64_t s, int8_t zone) {
    return civil::days_from_civil(year, month, day) * 86400 + h * 3600 + mi * 60 + s - int64_t{zone} * 900;
}

// "YYYYMMDDHHMMSScc" and a zone byte.
std::optional<int64_t> long_time(const uint8_t* b) {
    auto digits = [&](size_t at, size_t n) -> std::optional<int64_t> {
        int64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (b[at + i] < '0' || b[at + i] > '9') return std::nullopt;
            v = v * 10 + (b[at + i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), mo = digits(4, 2), d = digits(6, 2), h = digits(8, 2), mi = digits(10, 2),
         s = digits(12, 2);
    // A field that is not all digits, or a zero year, month or day, means no time is recorded. The
    // hundredths at offsets 14 and 15 are not looked at.
    if (!y || !mo || !d || !h || !mi || !s || *y == 0 || *mo == 0 || *d == 0) return std::nullopt;
    return civil_seconds(*y, static_cast<uint32_t>(*mo), static_cast<uint32_t>(*d), *h, *mi, *s,
                         static_cast<int8_t>(b[16]));
}

// One Parser serves a record's own area and all its continuations, so a name or link split between
// areas goes on where it stopped.
struct Parser {
    RockRidgeInfo info;
    bool link_started = false;
    bool last_complete = false;  // the previous SL component ended there

    // Builds the target component by component. Flag 0x01 says the component continues in the next
    // one, which then joins without a slash: "usr", "lo" with 0x01, "cal" gives "usr/local". The
    // two state fields carry this over to the next SL entry.
    Status symlink(std::span<const uint8_t> e) {
        std::string& t = info.link_target ? *info.link_target : info.link_target.emplace();
        for (size_t p = 5; p + 2 <= e.size();) {
            const uint8_t flags = e[p], len = e[p + 1];
            if (p + 2 + len > e.size()) break;
            // The test for a trailing slash keeps a root component followed by "usr" at "/usr"
            // instead of "//usr".
            if (link_started && last_complete && !t.ends_with('/')) t.push_back('/');
            if (flags & 0x02) t.push_back('.');
            else if (flags & 0x04) t.append("..");
            else if (flags & 0x08) t.assign(1, '/');
            else utf8::append_lossy(t, as_text(e.subspan(p + 2, len)));
            link_started = true;
            last_complete = !(flags & 0x01);
            if (t.size() > kMaxRockRidgeText) return fail(EngineError::corrupt("Rock Ridge link too long"));
            p += 2 + len;
        }
        return {};
    }

    void times(std::span<const uint8_t> e) {
        const uint8_t flags = e[4];
        if (!(flags & 0x02)) return;
        const size_t size = (flags & 0x80) ? 17 : 7;
        // Times are stored in the order of their flag bits, so only a creation time (0x01) can
        // precede the modification time. With flags 0x03 in the short form the wanted one starts
        // at 5 + 7 = 12.
        const size_t at = 5 + ((flags & 0x01) ? size : 0);
        if (at + size > e.size()) return;
        info.time = size == 17 ? long_time(e.data() + at) : record_time(e.data() + at);
    }

    // One area; returns the continuation it names, if any, and whether ST
    // ended it.
    Result<std::optional<std::pair<uint64_t, uint64_t>>> area(std::span<const uint8_t> a, uint32_t& ce_len) {
        std::optional<std::pair<uint64_t, uint64_t>> next;
        for (size_t p = 0; a.size() - p >= 4;) {
            const uint8_t len = a[p + 2];
            // A length below 4 cannot hold an entry header and would stall the walk at 0, so
            // padding ends here. The second test keeps p within the area and the loop's
            // subtraction from wrapping.
            if (len < 4 || len > a.size() - p) break;
            std::span<const uint8_t> e = a.subspan(p, len);
            std::string_view sig = as_text(e.first(2));
            if (sig == "CE" && len >= 28) {
                // The walk goes on after CE, since further entries of this area still count. A
                // later CE replaces this one.
                next = {{le32(e, 4), le32(e, 12)}};
                ce_len = le32(e, 20);
            } else if (sig == "NM" && len > 4 && !(e[4] & 0x06)) {
                // Names are appended because a long one is spread over several NM entries. Those
                // flagged as the current or parent folder (0x06) are passed over.
                std::string& n = info.name ? *info.name : info.name.emplace();
                utf8::append_lossy(n, as_text(e.subspan(5)));
                if (n.size() > kMaxRockRidgeText) return fail(EngineError::corrupt("Rock Ridge name too long"));
            } else if (sig == "PX" && len >= 12) {
                info.mode = le32(e, 4);
            } else if (sig == "CL" && len > 7) {
                info.child_link = le32(e, 4);
            } else if (sig == "RE") {
                info.relocated = true;
            } else if (sig == "SL" && len > 4) {
                OMBIX_TRY(symlink(e));
            } else if (sig == "TF" && len > 4) {
                times(e);
            } else if (sig == "ZF" && len >= 16 && e[4] == 'p' && e[5] == 'z') {
                info.zisofs = {{le32(e, 8), e[7]}};
            } else if (sig == "ST") {
                // Ends this area only: a CE met before ST is still returned and followed.
                break;
            }
            p += len;
        }
        return next;
    }
};

}  // namespace

std::optional<int64_t> record_time(const uint8_t* b) {
    if (b[1] == 0 || b[2] == 0) return std::nullopt;
    // The year byte counts from 1900, so 124 is 2024.
    return civil_seconds(1900 + int64_t{b[0]}, b[1], b[2], b[3], b[4], b[5], static_cast<int8_t>(b[6]));
}

std::string strip_version(std::string_view name) {
    // Without a semicolon, find gives npos and the whole name is kept.
    name = name.substr(0, name.find(';'));
    if (name.ends_with('.')) name.remove_suffix(1);
    return std::string(name);
}

Result<RockRidgeInfo> parse_rock_ridge(std::span<const uint8_t> area, const ContinuationRead& read) {
    Parser parser;
    std::set<std::pair<uint64_t, uint64_t>> seen;
    uint64_t total = 0;
    std::vector<uint8_t> held;
    for (int areas = 0;; ++areas) {
        uint32_t ce_len = 0;
        OMBIX_ASSIGN(auto next, parser.area(area, ce_len));
        // Areas are told apart by sector and offset, not by length. Reaching a limit or a repeated
        // area keeps what was gathered so far, while a failed read is an error.
        if (!next || areas >= kMaxContinuations || !seen.insert(*next).second) break;
        total += ce_len;
        if (total > kMaxContinuationBytes) break;
        OMBIX_ASSIGN(held, read(static_cast<uint32_t>(next->first), static_cast<uint32_t>(next->second), ce_len));
        // The span points into held, which is replaced only after the parser has finished with the
        // previous area.
        area = held;
    }
    return std::move(parser.info);
}

}  // namespace ombix::iso9660
