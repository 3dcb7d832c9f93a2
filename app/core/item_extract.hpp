// The quiet extraction behind opening an item, the preview and drag out:
// some nodes of a window's archive into a fresh folder, replacing without
// asking, asking only for a password (through the caller) and returning the
// path of each node's item. It runs on the calling worker thread and shows
// nothing itself; every failure goes back to the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/listing.hpp"

namespace ombix::app::jobs {

namespace fs = std::filesystem;

// What the quiet extraction reads, copied from the window: the password is
// the copy's, replaced in place when the user gives one during the call.
struct ExtractSource {
    std::string archive;
    std::optional<std::string> password;
    ListingPtr listing;  // complete
    CancelFlag cancel;   // the window's closing flag, or a preview's own
    uint64_t window_id = 0;
};

// Asks the user for a password (`wrong`: the last one was refused) and
// waits; none when declined or nobody can answer.
using PasswordAsk = std::function<std::optional<std::string>(bool wrong)>;

// The common parent's path when every node shares one parent other than
// the root (the items are then siblings); none otherwise.
struct NodeLayout {
    std::optional<std::string> strip_prefix;
    bool siblings = false;
};
NodeLayout node_layout(const ArchiveListing& l, std::span<const uint32_t> nodes);

// Extracts the nodes into `dest` (policy Replace, no questions) and returns,
// for each node in order, where its item went: `dest` joined with the
// node's name (siblings) or its full path. A password error asks through
// `ask` and starts again with the answer; no answer ends as Cancelled.
Result<std::vector<fs::path>> extract_nodes(ExtractSource& source, std::span<const uint32_t> nodes,
                                            const fs::path& dest, const PasswordAsk& ask, const Opener& open = {});

}  // namespace ombix::app::jobs
