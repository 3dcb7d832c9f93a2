/*
 * Checks entries' byte ranges for overlap, reads sources to their end, and makes an extraction's
 * links once their targets can exist. PendingLinks collects copies through add, charging each
 * against one byte budget, and make sorts them before handing each to the OutputSession. The
 * session looks up a hard link's target among items already made, so make must run after the files
 * are finished.
 */
#include "engine/extract/kit_common.hpp"
#include "engine/extract/output.hpp"

#include <algorithm>
#include <unordered_set>

namespace ombix::kit {
namespace {

// An archive path without "./" in front or "/" behind, so the two spellings
// of one name compare equal.
std::string_view trimmed(std::string_view p) {
    while (p.starts_with("./")) p.remove_prefix(2);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

Status refuse_overlaps(std::vector<DataSpan>& spans, std::string_view message) {
    std::erase_if(spans, [](const DataSpan& s) { return s.end <= s.start; });
    auto by_start = [](const DataSpan& a, const DataSpan& b) { return a.start < b.start; };
    if (!std::is_sorted(spans.begin(), spans.end(), by_start)) std::sort(spans.begin(), spans.end(), by_start);
    // Once the spans are sorted, comparing neighbours is enough: if two overlap anywhere, some
    // adjacent pair does. Ends are exclusive, so 0..10 and 10..20 pass while 0..10 and 9..20 fail.
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].start < spans[i - 1].end) return fail(EngineError::corrupt(std::string(message)));
    return {};
}

Result<uint64_t> drain(ByteSource& src, std::span<uint8_t> buf, Progress& progress, bool counting,
                       const ReadErrorFn& convert) {
    uint64_t total = 0;
    for (;;) {
        OMBIX_TRY(progress.check());
        auto n = src.read(buf);
        if (!n) return fail(convert ? convert(n.error()) : EngineError::from_io(n.error()));
        if (*n == 0) return total;
        total += *n;
        if (counting) {
            progress.add_done(*n);
            progress.report_throttled();
        }
    }
}

Status PendingLinks::charge(uint64_t n) {
    // bytes_ stays at or below budget_, so the subtraction cannot wrap, while bytes_ + n could for
    // a huge n. With 100 allowed and 90 used, 10 passes and 11 is refused with nothing charged.
    if (n > budget_ - bytes_)
        return fail(EngineError::unsupported("the link names take more than " + std::to_string(budget_ >> 20) +
                                             " MiB, more than Ombix can extract"));
    bytes_ += n;
    return {};
}

Status PendingLinks::add(std::string_view path, std::string_view target, bool hard, const EntryTime& time) {
    OMBIX_TRY(charge(path.size() + target.size()));
    items_.push_back({std::string(path), std::string(target), hard, time});
    return {};
}

void PendingLinks::sort() {
    // A hard link to a symbolic link can only be made once that link exists.
    std::unordered_set<std::string> symlinks;
    for (const Link& l : items_)
        if (!l.hard) symlinks.emplace(trimmed(l.path));
    std::vector<std::pair<int, Link>> keyed;
    keyed.reserve(items_.size());
    for (Link& l : items_) {
        // With a symbolic link "s/", a hard link to "./s" gets group 2, since both trim to "s".
        int group = !l.hard ? 1 : symlinks.contains(std::string(trimmed(l.target))) ? 2 : 0;
        keyed.emplace_back(group, std::move(l));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) items_[i] = std::move(keyed[i].second);
}

Status PendingLinks::make(OutputSession& session, Progress& progress) {
    sort();
    for (const Link& l : items_) {
        OMBIX_TRY(progress.check());
        if (l.hard) {
            OMBIX_TRY(session.make_hard_link(l.path, l.target));
        } else {
            OMBIX_TRY(session.make_symlink(l.path, l.target, l.time));
        }
    }
    return {};
}

}  // namespace ombix::kit
