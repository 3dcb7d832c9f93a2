/*
 * Manages the temporary area: a private root whose folders carry the owning process id at the
 * start of their names. job_folder makes numbered folders below a window's folder or the shared
 * open folder. Leases hold back the removal of a window's folder, so every acquire needs a
 * matching release. The process id lets sweep_stale find what ended processes left behind and
 * clean_up_at_quit find its own. The lease list is shared between threads under g_leases_lock; the
 * counters are atomic.
 */
#include "app/core/tmp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "engine/base/channel.hpp"

namespace ombix::app::tmp {

namespace {

// An empty variable counts as unset. Otherwise the root would become a relative path in the
// working directory.
const char* env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

std::atomic<uint64_t> g_job_counter{0};
std::atomic<uint64_t> g_quit_counter{0};

struct Lease {
    uint64_t window_id;
    uint64_t count;
    bool remove_when_released;
};

std::mutex g_leases_lock;
std::vector<Lease> g_leases;

// Deletes everything inside the open folder `dir_fd` (closed here).
void remove_contents(int dir_fd, int depth) {
    // On success the stream owns the descriptor and closedir closes it; on failure it must be
    // closed by hand.
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
        ::close(dir_fd);
        return;
    }
    // Collect first: removing while reading a directory may skip names.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    // Names are resolved against the open folder, so deletions stay inside it even if its path is
    // renamed meanwhile.
    int fd = ::dirfd(d);
    for (const std::string& n : names) {
        // Removes files and links, a link itself and not its target. EISDIR or EPERM is the answer
        // for a folder; after other errors the entry stays, and the removal of its parent then
        // fails too.
        if (::unlinkat(fd, n.c_str(), 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) continue;
        // A real folder (never a link: O_NOFOLLOW) is emptied, then removed.
        int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Each level holds a descriptor and a stack frame, hence the bound on the depth.
        if (sub >= 0 && depth < 4096) remove_contents(sub, depth + 1);
        else if (sub >= 0) ::close(sub);
        ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    }
    ::closedir(d);
}

}  // namespace

IoStatus ensure_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(IoError::from_errno(errno));
    struct stat st;
    // lstat does not follow a link, so a link placed at this path is refused below instead of
    // being used.
    if (::lstat(dir.c_str(), &st) != 0) return fail(IoError::from_errno(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(IoError(IoKind::PermissionDenied, dir.string() + " is not a real folder"));
    if (st.st_uid != ::getuid())
        return fail(IoError(IoKind::PermissionDenied, dir.string() + " belongs to another user"));
    // The mode given to mkdir applies only to a new folder. An existing one with mode 0755 has the
    // bits 0055 for others and is tightened to 0700.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(IoError::from_errno(errno));
    return {};
}

fs::path user_temp_dir() {
    if (const char* t = env_nonempty("TMPDIR")) return t;
    if (const char* r = env_nonempty("XDG_RUNTIME_DIR")) return r;
    return fs::path("/tmp") / ("ombix-" + std::to_string(::getuid()));
}

IoResult<fs::path> root() {
    fs::path base = user_temp_dir();
    // Only the fallback below /tmp is ours to create and restrict. A folder named by the
    // environment may belong to someone else: with TMPDIR set to /tmp, the owner check would fail
    // for an ordinary user.
    if (!env_nonempty("TMPDIR") && !env_nonempty("XDG_RUNTIME_DIR")) OMBIX_TRY(ensure_private_dir(base));
    fs::path r = base / "Ombix";
    OMBIX_TRY(ensure_private_dir(r));
    return r;
}

// Reads the number before the first hyphen: "4321-7" and "4321-quit-5-0" give 4321. The whole part
// must be digits after an optional plus sign, which from_chars would not accept itself. "notes",
// "-5" and numbers too large for 32 bits give none.
std::optional<uint32_t> parse_pid(std::string_view name) {
    std::string_view head = name.substr(0, name.find('-'));
    if (!head.empty() && head.front() == '+') head.remove_prefix(1);
    if (head.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
    if (ec != std::errc() || p != head.data() + head.size()) return std::nullopt;
    return v;
}

fs::path window_folder(const fs::path& root, uint64_t window_id) {
    return root / (std::to_string(::getpid()) + "-" + std::to_string(window_id));
}

fs::path window_folder(uint64_t window_id) {
    // Only a path is built. If the root cannot be made, the path it would have had is used, and
    // the failure is not reported here.
    fs::path r = root().value_or(user_temp_dir() / "Ombix");
    return window_folder(r, window_id);
}

namespace {
std::atomic<bool> g_open_root_made{false};
}  // namespace

// Answers without calling open_root, which would create the folder.
bool open_root_made() { return g_open_root_made.load(); }

// Compares whole components, so /a/bc is not under /a/b, while a path is under itself. The
// comparison is purely textual: links and ".." are not resolved.
bool path_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

void clean_open_copy(const fs::path& archive, const fs::path& root) {
    if (::unlink(archive.c_str()) != 0) return;
    // Climbs from the removed file, deleting folders until one is not empty or the root is
    // reached. With root/open-3/sub/a.zip, sub goes first, then open-3; the root stays.
    for (fs::path folder = archive.parent_path(); !folder.empty() && folder != root && path_under(folder, root);
         folder = folder.parent_path()) {
        if (::rmdir(folder.c_str()) != 0) return;
    }
}

const OpenRoot& open_root() {
    // Built once; threads that arrive meanwhile wait for it. The paths stay fixed afterwards, even
    // if creating the folder failed, and job_folder then tries again to create the missing
    // parents.
    static const OpenRoot record = [] {
        g_open_root_made.store(true);
        OpenRoot o;
        fs::path r = root().value_or(user_temp_dir() / "Ombix");
        o.joined = r / (std::to_string(::getpid()) + "-open");
        std::error_code ec;
        fs::create_directories(o.joined, ec);  // a failure shows up with the job folder
        o.canonical = fs::canonical(o.joined, ec);
        if (ec) o.canonical = o.joined;
        return o;
    }();
    return record;
}

IoResult<fs::path> job_folder(uint64_t window_id, std::string_view kind) {
    fs::path base;
    if (kind == "open") {
        base = open_root().joined;
    } else {
        OMBIX_ASSIGN(fs::path r, root());
        base = window_folder(r, window_id);
    }
    // create_directories accepts a folder that already exists, so a fresh folder depends on this
    // number. It is shared by all windows and kinds: "preview-4" may be followed by "open-5".
    uint64_t n = g_job_counter.fetch_add(1);
    fs::path p = base / (std::string(kind) + "-" + std::to_string(n));
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return fail(IoError::from_errno(ec.value()));
    return p;
}

uint64_t acquire(uint64_t window_id) {
    std::lock_guard g(g_leases_lock);
    for (Lease& l : g_leases)
        if (l.window_id == window_id) {
            ++l.count;
            return window_id;
        }
    g_leases.push_back({window_id, 1, false});
    return window_id;
}

void release(uint64_t window_id) {
    bool remove = false;
    {
        std::lock_guard g(g_leases_lock);
        for (size_t i = 0; i < g_leases.size(); ++i) {
            Lease& l = g_leases[i];
            if (l.window_id != window_id) continue;
            if (--l.count > 0) return;
            // Must be read before the next line, which overwrites the record that l refers to.
            remove = l.remove_when_released;
            g_leases[i] = g_leases.back();
            g_leases.pop_back();
            break;
        }
    }
    // Outside the lock, because the deletion may run on this thread and would hold up everyone
    // else who needs the leases. An unknown window_id leaves remove false.
    if (remove) remove_in_background(window_folder(window_id));
}

void window_closed(uint64_t window_id) {
    {
        std::lock_guard g(g_leases_lock);
        for (Lease& l : g_leases)
            if (l.window_id == window_id) {
                // The last release does the removal. With two leases held, the first release after
                // this lowers the count to 1 and the second deletes the folder.
                l.remove_when_released = true;
                return;
            }
    }
    remove_in_background(window_folder(window_id));
}

uint64_t lease_count(uint64_t window_id) {
    std::lock_guard g(g_leases_lock);
    for (const Lease& l : g_leases)
        if (l.window_id == window_id) return l.count;
    return 0;
}

void remove_tree(const fs::path& path) {
    // Handles a file or a link. On a folder unlink fails, and the folder is emptied below; errors
    // are not reported.
    if (::unlink(path.c_str()) == 0) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_contents(fd, 0);
    ::rmdir(path.c_str());
}

void remove_in_background(const fs::path& path) {
    try {
        // The path is captured by value, since the detached thread can outlive the caller's
        // reference.
        start_thread("ombix-tmp", [path] { remove_tree(path); }).detach();
    } catch (const std::system_error&) {
        remove_tree(path);
    }
}

bool process_alive(uint32_t pid) {
    if (pid == 0) return true;  // kill(0, ...) would name our process group
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // EPERM means that the process exists but may not be signalled by us.
    return errno == EPERM;
}

namespace {

std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

}  // namespace

void sweep_stale(const fs::path& root) {
    uint32_t self = static_cast<uint32_t>(::getpid());
    for (const std::string& name : list_names(root)) {
        auto pid = parse_pid(name);
        // Names without a process id are left alone. If an ended process's id is in use again, its
        // folder stays until a later sweep.
        if (!pid || *pid == self || process_alive(*pid)) continue;
        remove_tree(root / name);
    }
}

void sweep_stale() {
    if (auto r = root()) sweep_stale(*r);
}

bool clean_up_at_quit(const fs::path& root, uint32_t pid, int wait_ms) {
    std::string own = std::to_string(pid);
    std::string quitting = own + "-quit-";
    std::vector<fs::path> doomed;
    for (const std::string& name : list_names(root)) {
        auto p = parse_pid(name);
        if (!p || *p != pid) continue;
        fs::path from = root / name;
        if (name.starts_with(quitting)) {
            doomed.push_back(from);
            continue;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        // A rename frees the old name at once, however long deleting takes. The new name still
        // starts with the process id, so a later sweep can find it: "4321-7" becomes "4321-quit-",
        // the time, a hyphen and a counter.
        fs::path to = root / (quitting + std::to_string(ns) + "-" + std::to_string(g_quit_counter.fetch_add(1)));
        doomed.push_back(::rename(from.c_str(), to.c_str()) == 0 ? to : from);
    }
    if (doomed.empty()) return true;
    // Shared with the thread, which may still be deleting after the wait below has run out and
    // this function has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    try {
        start_thread("ombix-tmp", [doomed, done] {
            for (const fs::path& p : doomed) remove_tree(p);
            done->set_value();
        }).detach();
    } catch (const std::system_error&) {
        return false;  // a later launch's sweep removes them
    }
    // True means that the deletion pass ended within wait_ms, not that every file is gone, as
    // remove_tree reports no errors.
    return finished.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
}

bool clean_up_at_quit() {
    auto r = root();
    if (!r) return true;
    return clean_up_at_quit(*r, static_cast<uint32_t>(::getpid()));
}

}  // namespace ombix::app::tmp
