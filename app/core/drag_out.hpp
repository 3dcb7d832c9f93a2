// Rows dragged out of an archive window, free of any toolkit. One drag
// shares one extraction: nothing is extracted while the user drags; the
// first time the receiver asks for the files, every dragged node is
// extracted together into a "drag" job folder of the window, and later
// asks of the same drag get the same items. A node whose item is missing
// (the shared extraction failed, or the item has gone since) is extracted
// alone into a folder of its own, so one unreadable item does not stop the
// others. The receiver copies the files from our folders: nothing is ever
// written, renamed or removed at the receiver's side. The drag holds a
// lease on the window's temporary folder while it lives, so a window that
// closes meanwhile keeps its folder until the drag has gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/item_extract.hpp"

namespace ombix::app::dnd {

namespace fs = std::filesystem;

class DragPromises {
public:
    enum class State : uint8_t { NotStarted, Running, Done };

    // Extracts nodes into a folder (jobs::extract_nodes in the program).
    using Extract = std::function<Result<std::vector<fs::path>>(jobs::ExtractSource& source,
                                                                const std::vector<uint32_t>& nodes,
                                                                const fs::path& folder)>;
    // A new "drag" job folder of the window (tmp::job_folder in the program).
    using MakeFolder = std::function<IoResult<fs::path>(uint64_t window_id)>;

    DragPromises(jobs::ExtractSource source, Extract extract, MakeFolder make_folder);
    // The program's drag: extract_nodes without password questions (the
    // window's remembered password is used) and job folders of kind "drag".
    explicit DragPromises(jobs::ExtractSource source);
    ~DragPromises();
    DragPromises(const DragPromises&) = delete;
    DragPromises& operator=(const DragPromises&) = delete;

    // Adds a dragged node (once); refused once the extraction has started.
    bool add_node(uint32_t node);
    std::vector<uint32_t> nodes() const;
    State state() const;

    // The item of every dragged node, in the order the rows were added; a
    // node whose item cannot be made is left out. Safe from any thread:
    // of concurrent callers one extracts and the others wait for it.
    std::vector<fs::path> deliver_all();
    Result<fs::path> deliver(uint32_t node);

private:
    void run_shared_extraction();
    Result<fs::path> extract_alone(uint32_t node);

    jobs::ExtractSource source_;  // read-only once made; extractions work on copies
    Extract extract_;
    MakeFolder make_folder_;
    uint64_t lease_;

    mutable std::mutex nodes_lock_;
    std::vector<uint32_t> nodes_;

    mutable std::mutex extraction_lock_;
    std::condition_variable extraction_done_;
    State state_ = State::NotStarted;
    std::map<uint32_t, fs::path> items_;
};

// Dropped paths sorted into archives (regular files, links followed, that
// the engine recognises) and everything else, each in the given order.
struct DroppedPaths {
    std::vector<std::string> archives;
    std::vector<std::string> others;
};
DroppedPaths split_dropped(const std::vector<std::string>& paths);

}  // namespace ombix::app::dnd
