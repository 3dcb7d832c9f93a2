#include "engine/extract/kit_common.hpp"

namespace ombix::kit {

Result<uint64_t> drain(ByteSource& src, std::span<uint8_t> buf, Progress& progress, bool counting,
                       const ReadErrorFn& convert) {
    uint64_t total = 0;
    for (;;) {
        OMBIX_TRY(progress.check());
        auto n = src.read(buf);
        if (!n) {
            if (n.error().kind() == IoKind::Interrupted && !n.error().has_payload()) continue;
            return fail(convert(n.error()));
        }
        if (*n == 0) return total;
        total += *n;
        if (counting) {
            progress.add_done(*n);
            progress.report_throttled();
        }
    }
}

Status PendingLinks::add(std::string_view path, std::string_view target, bool hard) {
    uint64_t n = path.size() + target.size();
    if (n > budget_ - bytes_)
        return fail(EngineError::unsupported("the link names take more than " + std::to_string(budget_ >> 20) +
                                             " MiB, more than Ombix can extract"));
    bytes_ += n;
    items_.push_back({std::string(path), std::string(target), hard});
    return {};
}

void PendingLinks::sort() {
    std::stable_partition(items_.begin(), items_.end(), [](const Link& l) { return l.hard; });
}

Status PendingLinks::make(OutputSession& session, Progress& progress) {
    sort();
    for (const Link& l : items_) {
        OMBIX_TRY(progress.check());
        if (l.hard) {
            OMBIX_TRY(session.make_hard_link(l.path, l.target));
        } else {
            OMBIX_TRY(session.make_symlink(l.path, l.target));
        }
    }
    return {};
}

}  // namespace ombix::kit
