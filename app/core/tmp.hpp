// The application's private temporary area: where items it extracts for its
// own use (opened items, previews, drag-out) are written, the leases that
// keep a window's folder alive while background work still uses it, the
// removal of folder trees, the sweep of folders left by processes that no
// longer run, and the clean-up at quit.
//
// Layout under the root (<user temp>/Ombix, private to the user):
//   <pid>-<window id>/<kind>-<n>   job folders of one window
//   <pid>-open/open-<n>            items opened with their application
//   <pid>-quit-<ns>-<k>            folders of a quitting process
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace ombix::app::tmp {

namespace fs = std::filesystem;

// The user's temporary directory: $TMPDIR, else $XDG_RUNTIME_DIR, else
// /tmp/ombix-<uid> (made 0700 and checked like the root).
fs::path user_temp_dir();
// The root, created 0700 when missing. Refused unless it is a real folder
// (no link) owned by this user; a root others may write to is made private.
IoResult<fs::path> root();
// Makes `dir` when missing (mode 0700) and checks it as root() does.
IoStatus ensure_private_dir(const fs::path& dir);

// The leading process id of a name in the root: "812-3" -> 812, "+812-3"
// -> 812; none for "-3", "abc-1", or a number beyond 32 bits.
std::optional<uint32_t> parse_pid(std::string_view name);

fs::path window_folder(const fs::path& root, uint64_t window_id);
fs::path window_folder(uint64_t window_id);

struct OpenRoot {
    fs::path joined;
    fs::path canonical;
};
// The shared folder for opened items, made on first use.
const OpenRoot& open_root();

// Whether open_root() has been made in this process.
bool open_root_made();
// Whether `path` lies in `root`, compared component by component.
bool path_under(const fs::path& path, const fs::path& root);
// A closed window's archive that was extracted into the shared open folder:
// the file goes, then each folder above it that is left empty, up to (not
// including) `root`. Failures stop the climb silently.
void clean_open_copy(const fs::path& archive, const fs::path& root);

// A new job folder: "<kind>-<n>" in the window folder (in the shared open
// folder for kind "open"); n is process-wide and never reused.
IoResult<fs::path> job_folder(uint64_t window_id, std::string_view kind);

// Leases on a window's folder held by background tasks.
uint64_t acquire(uint64_t window_id);
void release(uint64_t window_id);
// A window closed: its folder goes now when nothing leases it, else when
// the last lease is released.
void window_closed(uint64_t window_id);
// The lease count of a window (for tests).
uint64_t lease_count(uint64_t window_id);

// Deletes the tree at `path` without following any link (a link is
// removed, never entered); errors are ignored.
void remove_tree(const fs::path& path);
// remove_tree on a new thread "ombix-tmp" (on this thread when none starts).
void remove_in_background(const fs::path& path);

// Whether a process with this id still runs. A process we may not signal
// (EPERM) exists.
bool process_alive(uint32_t pid);
// Removes the root's folders of processes that no longer run.
void sweep_stale(const fs::path& root);
void sweep_stale();

// The quit clean-up: renames this process's folders to "<pid>-quit-..."
// names, removes them on a thread "ombix-tmp" and waits for it at most
// `wait_ms`. Returns whether the removal finished in time.
bool clean_up_at_quit(const fs::path& root, uint32_t pid, int wait_ms = 100);
bool clean_up_at_quit();

}  // namespace ombix::app::tmp
