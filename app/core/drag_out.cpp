/*
 * Carries out a drag's extraction on demand and sorts paths dropped onto the program. deliver
 * first makes sure the shared extraction has run, then looks up its node, and falls back to
 * extracting that node alone. nodes_lock_ guards the list of nodes, extraction_lock_ the state and
 * the finished items; neither is held while files are extracted.
 */
#include "app/core/drag_out.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "app/core/tmp.hpp"
#include "engine/archive/format.hpp"

namespace ombix::app::dnd {

namespace {

// lstat looks at the item itself, so an extracted link counts even when its target is missing.
bool item_exists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// The lease must read source_, since the parameter has been moved from by then; the members are
// declared in the order this needs.
DragPromises::DragPromises(jobs::ExtractSource source, Extract extract, MakeFolder make_folder)
    : source_(std::move(source)),
      extract_(std::move(extract)),
      make_folder_(std::move(make_folder)),
      lease_(tmp::acquire(source_.window_id)) {}

DragPromises::DragPromises(jobs::ExtractSource source)
    : DragPromises(
          std::move(source),
          [](jobs::ExtractSource& s, const std::vector<uint32_t>& nodes, const fs::path& folder) {
              // A drop cannot wait for a person: the remembered password or none.
              return jobs::extract_nodes(s, nodes, folder, {});
          },
          [](uint64_t window_id) { return tmp::job_folder(window_id, "drag"); }) {}

DragPromises::~DragPromises() { tmp::release(lease_); }

bool DragPromises::add_node(uint32_t node) {
    {
        std::lock_guard g(extraction_lock_);
        if (state_ != State::NotStarted) return false;
    }
    std::lock_guard g(nodes_lock_);
    if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
    return true;
}

std::vector<uint32_t> DragPromises::nodes() const {
    std::lock_guard g(nodes_lock_);
    return nodes_;
}

DragPromises::State DragPromises::state() const {
    std::lock_guard g(extraction_lock_);
    return state_;
}

// The first caller does the work and later ones wait for it. Done is final even after a failure:
// the items then stay empty and deliver tries each node alone.
void DragPromises::run_shared_extraction() {
    std::unique_lock g(extraction_lock_);
    while (state_ == State::Running) extraction_done_.wait(g);
    if (state_ == State::Done) return;
    state_ = State::Running;
    // Unlocked during the slow part, so that state() and add_node can still answer.
    g.unlock();

    std::vector<uint32_t> nodes = this->nodes();
    // The extraction takes its source by mutable reference, so it gets a copy and source_ stays
    // unchanged for other threads.
    jobs::ExtractSource source = source_;
    std::map<uint32_t, fs::path> items;
    if (auto folder = make_folder_(source.window_id)) {
        auto paths = extract_(source, nodes, *folder);
        if (paths) {
            // Paths match nodes by position; the shorter length guards against a result with fewer
            // paths.
            for (size_t i = 0; i < std::min(nodes.size(), paths->size()); ++i) items.emplace(nodes[i], (*paths)[i]);
        }
    }

    g.lock();
    state_ = State::Done;
    items_ = std::move(items);
    extraction_done_.notify_all();
}

Result<fs::path> DragPromises::extract_alone(uint32_t node) {
    jobs::ExtractSource source = source_;
    auto folder = make_folder_(source.window_id);
    if (!folder) return fail(EngineError::io(folder.error()));
    auto paths = extract_(source, {node}, *folder);
    if (!paths) return fail(paths.error());
    if (paths->empty() || !item_exists(paths->back())) return fail(EngineError::unsupported("item not extracted"));
    return paths->back();
}

Result<fs::path> DragPromises::deliver(uint32_t node) {
    run_shared_extraction();
    std::optional<fs::path> found;
    {
        // The path is copied out under the lock, because another thread may be replacing entries.
        std::lock_guard g(extraction_lock_);
        if (auto it = items_.find(node); it != items_.end()) found = it->second;
    }
    if (found && item_exists(*found)) return *found;
    // Not made by the shared extraction, or gone since: this node alone.
    auto alone = extract_alone(node);
    if (alone) {
        std::lock_guard g(extraction_lock_);
        // Replaces a missing or stale path, so the next request finds this item.
        items_[node] = *alone;
    }
    return alone;
}

std::vector<fs::path> DragPromises::deliver_all() {
    std::vector<fs::path> out;
    // The first pass triggers the shared extraction; the following ones mostly just look up their
    // item.
    for (uint32_t n : nodes())
        if (auto p = deliver(n)) out.push_back(std::move(*p));
    return out;
}

DroppedPaths split_dropped(const std::vector<std::string>& paths) {
    DroppedPaths out;
    for (const std::string& p : paths) {
        struct stat st;
        bool archive = false;
        // Folders, devices and dangling links go straight to the others, without format detection.
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            auto f = format::detect_path(p);
            archive = f && *f != ArchiveFormat::None;
        }
        (archive ? out.archives : out.others).push_back(p);
    }
    return out;
}

}  // namespace ombix::app::dnd
