// What the two reader-kit drivers share: selection lookups, reading an
// entry to its end, and the links an extraction keeps for its end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/extract/options.hpp"
#include "engine/io/io.hpp"

namespace ombix {
class OutputSession;
}  // namespace ombix

namespace ombix::kit {

inline bool selected(const std::optional<std::vector<uint32_t>>& sel, uint64_t index) {
    return !sel || std::binary_search(sel->begin(), sel->end(), index);
}

inline std::optional<uint64_t> last_selected(const std::optional<std::vector<uint32_t>>& sel) {
    if (!sel || sel->empty()) return std::nullopt;
    return sel->back();
}

inline EngineError cut_short(std::string_view path) {
    return EngineError::corrupt(std::string(path) + ": data is cut short");
}

// Where one entry's stored bytes lie (in the file, a heap or a folder's
// stream); empty spans never overlap anything.
struct DataSpan {
    uint64_t start = 0, end = 0;
};

// Entries whose stored bytes overlap let a small archive decode or write
// without end (thousands of entries over one range): Corrupt with
// `message`, before anything is decoded. Sorts the spans.
Status refuse_overlaps(std::vector<DataSpan>& spans,
                       std::string_view message = "overlapping entries (possible archive bomb)");

// The buffer a walk passes over skipped data with.
inline constexpr size_t kSkipBuffer = 1u << 20;

using ReadErrorFn = std::function<EngineError(const IoError&)>;

// Reads a source to its end through the buffer, checking the flags before
// each read; returns the count. Counting adds each read to the progress.
// Without `convert`, errors convert as archive structure does.
Result<uint64_t> drain(ByteSource& src, std::span<uint8_t> buf, Progress& progress, bool counting,
                       const ReadErrorFn& convert = {});

// The links an extraction keeps for its end: hard links first, then
// symbolic links, then hard links to those symbolic links, each group in
// archive order. Their names and targets
// count against the same budget as a listing's names: a small compressed
// archive of links with names of megabytes would otherwise take all memory.
class PendingLinks {
public:
    struct Link {
        std::string path;
        std::string target;
        bool hard = false;
        EntryTime time;  // a symbolic link's own times
    };

    explicit PendingLinks(uint64_t budget = entry::kMaxNameBytes) : budget_(budget) {}
    Status add(std::string_view path, std::string_view target, bool hard, const EntryTime& time = {});
    // Counts other bytes a reader keeps for its links against the budget.
    Status charge(uint64_t bytes);
    // Hard links first, then symbolic links, then hard links whose target is
    // one of those symbolic links; each group in archive order.
    void sort();
    // Sorts, then makes every link through the session.
    Status make(OutputSession& session, Progress& progress);
    const std::vector<Link>& items() const { return items_; }

private:
    std::vector<Link> items_;
    uint64_t bytes_ = 0;
    uint64_t budget_;
};

}  // namespace ombix::kit
