// The output session: destination preparation, safe paths, parents, name
// conflicts, files, folders, links and the completing pass.
#include "engine/extract/output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/io/fsx.hpp"
#include "engine/io/sys.hpp"
#include "engine/catalog/names.hpp"

namespace ombix {

namespace {

// The entry time as a timespec; none when it has none or cannot convert.
std::optional<struct timespec> to_timespec(const EntryTime& t) {
    auto u = t.to_unix();
    if (!u) return std::nullopt;
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(u->first);
    ts.tv_nsec = static_cast<long>(u->second);
    return ts;
}

constexpr int kCreateAttempts = 8;
constexpr int kTempAttempts = 100;

std::atomic<uint64_t> g_temp_counter{0};

const std::string& pid_text() {
    static const std::string pid = std::to_string(::getpid());
    return pid;
}

EngineError io_at(int err, const fs::path& p) { return EngineError::io(IoError::from_errno(err), p.string()); }

bool name_too_long(const EngineError& e) {
    return e.is(EngineError::Kind::Io) && e.source()->errnum() == ENAMETOOLONG;
}

// Appends a relative part after one '/'.
void append_path(std::string& path, std::string_view rel) {
    if (path.empty() || path.back() != '/') path += '/';
    path += rel;
}

std::string join(const std::string& root, std::string_view rel) {
    std::string out = root;
    append_path(out, rel);
    return out;
}

// The parent part of a sanitized path (empty when it has none) and its
// last component.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
    size_t slash = rel.rfind('/');
    // "a/b/c.txt" splits into "a/b" and "c.txt"; "c.txt" alone has an empty parent, which folder()
    // takes as the destination itself. The views point into rel, so rel must outlive them.
    if (slash == std::string_view::npos) return {{}, rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Makes an item under a free hidden name in a folder: make gets the name
// and returns a descriptor or 0 on success, -errno on failure.
IoResult<std::pair<std::string, int>> create_temp(const std::function<int(const char*)>& make) {
    // make must create exclusively, because a taken name is known only by its -EEXIST. That answer
    // moves on to the next number; another error, such as a full disk, would fail the same under
    // each name, so it ends the loop. The name, for example .ombix-4242-7.tmp for process 4242,
    // must stay in the form temp_name_pid parses, or leftovers of a killed run would not be found
    // again.
    int last = EEXIST;
    for (int i = 0; i < kTempAttempts; ++i) {
        uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
        std::string tmp = ".ombix-" + pid_text() + "-" + std::to_string(n) + ".tmp";
        int r = make(tmp.c_str());
        if (r >= 0) return std::pair{std::move(tmp), r};
        last = -r;
        if (last != EEXIST) break;
    }
    return fail(IoError::from_errno(last));
}

int open_exclusive_at(int dir, const char* name, mode_t mode) {
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
}

std::string filename_of(const fs::path& p) { return p.filename().string(); }

}  // namespace

// ---- conflict questions -------------------------------------------------

struct timespec SameJobConflictQuestion::now() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Decides by change time and not modification time: finish sets the latter to the archive's time,
// while the kernel stamps the change time itself. With a start of 100 s and 500 ns, an item
// changed at exactly that moment is replaced and one changed 1 ns earlier goes to the inner
// question. lstat judges a link itself, not its target; if it fails, the inner question decides
// too.
ConflictAnswer SameJobConflictQuestion::ask(const fs::path& existing) {
    struct stat st{};
    if (::lstat(existing.c_str(), &st) == 0) {
        const struct timespec& c = st.st_ctim;
        if (c.tv_sec > start_.tv_sec || (c.tv_sec == start_.tv_sec && c.tv_nsec >= start_.tv_nsec))
            return {ConflictChoice::Replace, false};
    }
    if (inner_) return inner_->ask(existing);
    return {ConflictChoice::Skip, false};
}

// ---- the session ---------------------------------------------------------

OutputSession::~OutputSession() = default;

Result<std::unique_ptr<OutputSession>> OutputSession::create(const fs::path& dest, const ExtractOptions& options) {
    std::unique_ptr<OutputSession> s(new OutputSession());
    s->quarantine_ = options.quarantine;
    s->written_log_ = options.written;
    if (s->quarantine_ && s->quarantine_->size() > 256) s->quarantine_.reset();

    const std::string shown = dest.string();
    std::vector<fs::path> missing;
    // Climbs from dest until an ancestor exists, collecting the missing folders innermost first,
    // so they are made in reverse. For /a/b/c with only /a there, missing holds /a/b/c and /a/b,
    // and /a/b is made first. A relative path ends the climb at its empty parent.
    for (fs::path p = dest;;) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return fail(io_at(errno, shown));
        missing.push_back(p);
        fs::path parent = p.parent_path();
        if (parent.empty() || parent == p) break;
        p = std::move(parent);
    }
    std::vector<fs::path> made;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            made.push_back(*it);
        } else if (errno != EEXIST) {
            return fail(io_at(errno, shown));
        }
    }
    struct stat st{};
    if (::stat(dest.c_str(), &st) != 0) return fail(io_at(errno, shown));
    if (!S_ISDIR(st.st_mode))
        return fail(EngineError::io(IoError(IoKind::AlreadyExists, "the destination is not a folder"), shown));
    // Links in the destination path the caller chose are resolved here, once. After this root_
    // names the real folder, which the O_NOFOLLOW open below needs.
    char* real = ::realpath(dest.c_str(), nullptr);
    if (!real) return fail(io_at(errno, shown));
    s->root_ = real;
    ::free(real);
    // Everything below is made relative to this descriptor.
    const int root_fd = ::open(s->root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) return fail(io_at(errno, shown));
    // A destination made here holds nothing but what this run makes.
    const bool root_made = !made.empty() && made.back() == dest;
    s->root_dir_ = std::make_shared<fsx::Folder>(root_fd, root_made);

    // The root is cached under the empty name, the parent split_last gives for a top-level item,
    // so own_name can look up whether this run made it. It is not in held_, so it is never let go
    // to free a descriptor.
    s->folder_cache_.emplace(std::string(), FolderRecord{s->root_dir_, root_made});
    (void)output::remove_stale_temps_at(root_fd);
    output::random_keys(s->path_key0_, s->path_key1_);
    s->policy_ = options.policy;
    for (const fs::path& p : made) s->apply_quarantine_path(p);
    s->question_ = options.question;
    s->restore_permissions_ = options.restore_permissions;
    s->merge_appledouble_ = options.merge_appledouble;
    if (options.strip_prefix) {
        std::string_view t = entry::trim_slashes(*options.strip_prefix);
        if (!t.empty()) s->strip_prefix_ = std::string(t);
    }
    return s;
}

void OutputSession::apply_quarantine_path(const fs::path& p) const {
    if (quarantine_) (void)fsx::set_attr_path(p.c_str(), fsx::kQuarantine, *quarantine_);
}

// Turns an archive path into one relative to the root, with single slashes between components, or
// none when nothing usable is left. Entry names are hashed and opened in this form, so two
// spellings that clean to the same text count as one item.
std::optional<std::string> OutputSession::sanitize_path(std::string_view path) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // With a prefix of "a/b", "a/b/c" becomes "c", "a/b" itself gives none, and "a/bc" is left
    // whole because no slash follows the prefix.
    if (strip_prefix_) {
        const std::string& pre = *strip_prefix_;
        if (path == pre) return std::nullopt;
        if (path.size() > pre.size() && path.starts_with(pre) && path[pre.size()] == '/')
            path.remove_prefix(pre.size() + 1);
    }
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    // A drive prefix ("C:") of the first component goes.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        path.remove_prefix(2);
    std::string out;
    for (std::string_view c : output::path_components(path)) {
        if (!out.empty()) out += '/';
        out += c;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Counts the length join would give: root "/home/u" with "a/b.txt" is 7 + 1 + 7 = 15. Callers ask
// before they create parents, so an overlong entry leaves no folders behind.
bool OutputSession::too_long(std::string_view rel) const {
    return static_cast<uint64_t>(root_.native().size()) + 1 + rel.size() > kMaxPath;
}

// Cuts the root off a full path. record_keep_both relies on this for a name that locate can use.
// With root "/out", "/out/a/b" gives "a/b", while "/outer/a" comes back whole because no slash
// follows the root's text. Root "/" needs its own case, as its slash is part of the root.
std::string OutputSession::shown(const fs::path& p) const {
    const std::string& r = root_.native();
    const std::string& s = p.native();
    if (r == "/" && s.size() > 1 && s.front() == '/') return s.substr(1);
    if (s.size() > r.size() && s.starts_with(r) && s[r.size()] == '/') return s.substr(r.size() + 1);
    return s;
}

Result<fs::path> OutputSession::create_parents(std::string_view rel) {
    OMBIX_TRY(folder(rel, true));
    return fs::path(join(root_.native(), rel));
}

fsx::FolderRef OutputSession::cached_folder(std::string_view rel) {
    std::lock_guard g(folder_lock_);
    auto it = folder_cache_.find(rel);
    return it == folder_cache_.end() ? nullptr : it->second.dir;
}

// Takes over fd and records the folder. When two threads opened the same folder at once, the
// second finds dir set and gets a Folder of its own outside the cache, so neither closes the
// other's descriptor. Letting an old folder go only resets its dir: the record must stay, since
// own_name and complete() still ask for made, and writers holding a reference keep the descriptor
// open.
fsx::FolderRef OutputSession::hold_folder(std::string_view rel, int fd, bool made) {
    std::vector<fsx::FolderRef> dropped;  // closed once the lock is released
    std::lock_guard g(folder_lock_);
    auto it = folder_cache_.find(rel);
    if (it == folder_cache_.end()) it = folder_cache_.emplace(std::string(rel), FolderRecord{}).first;
    // Opened again after its descriptor was let go, it is still ours.
    it->second.made = it->second.made || made;
    auto dir = std::make_shared<fsx::Folder>(fd, it->second.made);
    if (!it->second.dir) {
        it->second.dir = dir;
        held_.push_back(it->first);
        // Descriptors are bounded: the oldest held folders let theirs go
        // and are opened again, without following links, when needed.
        while (held_.size() > kHeldFolders) {
            auto old = folder_cache_.find(held_.front());
            if (old != folder_cache_.end() && old->second.dir) dropped.push_back(std::move(old->second.dir));
            held_.pop_front();
        }
    }
    return dir;
}

// Opens the folder rel below the root, making missing components when create is set. It goes from
// cheap to costly: the cached descriptor, one call from the deepest cached ancestor, then a walk
// component by component. Only the walk creates folders and can say which component is a link or a
// file.
Result<fsx::FolderRef> OutputSession::folder(std::string_view rel, bool create) {
    if (rel.empty()) return root_dir_;
    if (fsx::FolderRef d = cached_folder(rel)) return d;
    // The deepest folder on the way that is held open.
    fsx::FolderRef base = root_dir_;
    size_t done = 0;
    // For "a/b/c" this tries "a/b", then "a". If "a/b" is held, done becomes 4 and only "c" is
    // left to open below it.
    for (size_t cut = rel.rfind('/'); cut != std::string_view::npos && cut > 0; cut = rel.rfind('/', cut - 1)) {
        if (fsx::FolderRef d = cached_folder(rel.substr(0, cut))) {
            base = std::move(d);
            done = cut + 1;
            break;
        }
    }
    // Folders that exist are opened in one call; a link on the way or a
    // missing folder takes the walk below, which names the component.
    {
        const int fd = fsx::open_folder_beneath(base->fd(), rel.substr(done));
        if (fd >= 0) {
            bool known;
            {
                std::lock_guard g(folder_lock_);
                known = folder_cache_.contains(rel);
            }
            // A folder that was there before may hold what a killed run left.
            if (!known) (void)output::remove_stale_temps_at(fd);
            return hold_folder(rel, fd, false);
        }
        if (fd != -ENOENT && fd != -ELOOP && fd != -ENOTDIR) return fail(io_at(-fd, join(root_.native(), rel)));
    }
    fsx::FolderRef current = std::move(base);
    size_t start = done;
    while (start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string name(rel.substr(start, end - start));
        const std::string_view sub = rel.substr(0, end);
        start = end + 1;
        bool made = false;
        int fd = fsx::open_folder_at(current->fd(), name.c_str());
        // A folder removed again between mkdirat and openat is made anew.
        for (int attempt = 0; fd == -ENOENT && create && attempt < kCreateAttempts; ++attempt) {
            // Two writers may need the same folder at once. The loser gets EEXIST and just opens
            // it; hold_folder joins the made flags, so the folder counts as made here whichever
            // thread records it first.
            if (::mkdirat(current->fd(), name.c_str(), 0777) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                return fail(io_at(errno, join(root_.native(), sub)));
            }
            fd = fsx::open_folder_at(current->fd(), name.c_str());
        }
        if (fd == -ELOOP)
            return fail(EngineError::unsafe_path(std::string(sub) + " is a symlink; not extracting through it"));
        if (fd == -ENOTDIR)
            return fail(EngineError::unsafe_path(std::string(sub) + " is a file, not a folder"));
        if (fd < 0) return fail(io_at(-fd, join(root_.native(), sub)));
        if (made && quarantine_) (void)fsx::set_attr_fd(fd, fsx::kQuarantine, *quarantine_);
        if (made && written_log_) written_log_->add(join(root_.native(), sub));
        if (!made && end == rel.size()) (void)output::remove_stale_temps_at(fd);
        current = hold_folder(sub, fd, made);
    }
    return current;
}

Result<std::optional<fsx::FolderRef>> OutputSession::folder_or_skip(std::string_view archive_path,
                                                                    std::string_view rel) {
    // Separates what costs one entry from what ends the run. A link or file in the way, or a name
    // too long, gives a warning and an empty result; other errors, such as a full disk, are passed
    // on.
    auto p = folder(rel, true);
    if (p) return std::optional<fsx::FolderRef>(std::move(*p));
    if (p.error().is(EngineError::Kind::UnsafePath)) {
        skip_with_warning(archive_path, p.error().message());
        return std::nullopt;
    }
    if (name_too_long(p.error())) {
        skip_with_warning(archive_path, kTooLong);
        return std::nullopt;
    }
    return fail(p.error());
}

// create is false here: looking for an item must not leave new folders behind. A parent that
// cannot be opened, for whatever reason, counts as the item not being there. The last component
// itself is not looked at.
std::optional<OutputSession::Located> OutputSession::locate(std::string_view rel) {
    auto [parent, last] = split_last(rel);
    auto dir = folder(parent, false);
    if (!dir) return std::nullopt;
    return Located{std::move(*dir), std::string(last), fs::path(join(root_.native(), rel))};
}

void OutputSession::warn(std::string line) {
    std::lock_guard g(warnings_lock_);
    // Names come from the archive: a small archive of many long-named
    // special files must not fill memory with warnings.
    if (warning_bytes_ + line.size() > kWarningBudget) {
        ++warnings_dropped_;
        return;
    }
    warning_bytes_ += line.size();
    warnings_.push_back(std::move(line));
}

void OutputSession::skip_with_warning(std::string_view archive_path, std::string_view message) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    std::string line(archive_path);
    line += ": ";
    line += message;
    warn(std::move(line));
}

std::vector<std::string> OutputSession::warnings_snapshot() {
    std::lock_guard g(warnings_lock_);
    return warnings_;
}

uint64_t OutputSession::path_hash(std::string_view rel) const {
    // Stands in for the path as the key of written_ and the keep-both tables, so an ordinary item
    // costs no stored string. The keys are set once in create and must not change afterwards, or
    // recorded items would no longer be found.
    return output::keyed_hash(path_key0_, path_key1_, rel);
}

// ---- conflicts -----------------------------------------------------------

ConflictPolicy OutputSession::ask(const fs::path& dest, ConflictPolicy current) {
    if (current != ConflictPolicy::Ask) return current;
    if (!question_) return ConflictPolicy::Skip;
    // One question at a time. A thread that waited here may find that the answer given meanwhile
    // applies to all, so policy_ is read again before asking. policy_lock_ is not held during the
    // question, which may block for long, so other threads can still read the policy.
    std::lock_guard q(question_lock_);
    {
        std::lock_guard g(policy_lock_);
        current = policy_;
    }
    if (current != ConflictPolicy::Ask) return current;
    ConflictAnswer a = question_->ask(dest);
    ConflictPolicy mapped = ConflictPolicy::Skip;
    switch (a.choice) {
    case ConflictChoice::Replace: mapped = ConflictPolicy::Replace; break;
    case ConflictChoice::KeepBoth: mapped = ConflictPolicy::KeepBoth; break;
    default: mapped = ConflictPolicy::Skip; break;
    }
    if (a.apply_to_all) {
        std::lock_guard g(policy_lock_);
        policy_ = mapped;
    }
    return mapped;
}

namespace {

// The kind of the item named name in folder; none when there is none.
Result<std::optional<mode_t>> existing_kind(const fsx::Folder& folder, const std::string& name, const fs::path& dest) {
    struct stat st{};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional<mode_t>(st.st_mode);
    if (errno == ENOENT) return std::optional<mode_t>();
    return fail(io_at(errno, dest));
}

}  // namespace

Result<std::optional<ResolvedDestination>> OutputSession::resolve_destination(std::string_view archive_path,
                                                                              bool check) {
    auto r = resolve_destination_impl(archive_path, check);
    if (r && !*r) note_unmade(archive_path);
    return r;
}

// Checks come before effects: a bad or overlong path is refused before folder_or_skip creates a
// parent. With check false the name itself is not looked at, and the caller learns of a conflict
// when its exclusive create or rename fails.
Result<std::optional<ResolvedDestination>> OutputSession::resolve_destination_impl(std::string_view archive_path,
                                                                                   bool check) {
    std::optional<std::string> rel = sanitize_path(archive_path);
    if (!rel) {
        skip_with_warning(archive_path, "empty or unsafe path");
        return std::nullopt;
    }
    if (too_long(*rel)) {
        skip_with_warning(archive_path, kTooLong);
        return std::nullopt;
    }
    auto [parent_rel, last] = split_last(*rel);
    OMBIX_ASSIGN(auto parent, folder_or_skip(archive_path, parent_rel));
    if (!parent) return std::nullopt;
    ResolvedDestination r;
    r.dest = join(root_.native(), *rel);
    r.folder = std::move(*parent);
    r.name = last;
    r.rel = std::move(*rel);
    if (!check) return r;

    OMBIX_ASSIGN(std::optional<mode_t> kind, existing_kind(*r.folder, r.name, r.dest));
    if (!kind) return r;
    OMBIX_ASSIGN(auto action, settle_existing(archive_path, r.dest, *kind));
    if (!action) return std::nullopt;
    r.action = *action;
    return r;
}

// Returns what to do about an item in the way, or none after warning that the entry is skipped.
// The policy is read under its lock each time, as an answer for all may change it during the run.
// Create is never returned, since the name is known to be taken.
Result<std::optional<ResolvedDestination::Action>> OutputSession::settle_existing(std::string_view archive_path,
                                                                                  const fs::path& dest,
                                                                                  mode_t kind) {
    ConflictPolicy policy;
    {
        std::lock_guard g(policy_lock_);
        policy = policy_;
    }
    if (policy == ConflictPolicy::Ask) policy = ask(dest, policy);
    switch (policy) {
    case ConflictPolicy::KeepBoth: return ResolvedDestination::Action::KeepBoth;
    case ConflictPolicy::Replace:
        if (S_ISDIR(kind)) {
            skip_with_warning(archive_path, "a folder with that name exists");
            return std::nullopt;
        }
        return ResolvedDestination::Action::Replace;
    default: skip_with_warning(archive_path, "already exists"); return std::nullopt;
    }
}

// Tries rising numbers until make succeeds. make must fail with -EEXIST on a taken name, which
// lets several threads race for one number and still each get their own. The number goes before
// the last extension: "a.txt" gives "a (2).txt", "x.tar.gz" gives "x.tar (2).gz", and ".profile",
// whose only dot is its first character, gives ".profile (2)".
Result<fs::path> OutputSession::keep_both_create(const fs::path& dest,
                                                 const std::function<int(const fs::path&)>& make) {
    std::string name = dest.filename().string();
    size_t dot = name.rfind('.');
    std::string stem = name, ext;
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    const std::string key = dest.native();
    uint64_t n;
    {
        // Starts after the highest number used for this name; a thousand entries of one name would
        // otherwise try every earlier number again.
        std::lock_guard g(keep_both_lock_);
        auto it = keep_both_next_.find(key);
        n = it == keep_both_next_.end() ? 2 : it->second;
    }
    fs::path folder = dest.parent_path();
    for (;; ++n) {
        if (n > UINT32_MAX) return fail(io_at(EEXIST, dest));
        fs::path cand = folder / (stem + " (" + std::to_string(n) + ")" + ext);
        int r = make(cand);
        if (r >= 0) {
            std::lock_guard g(keep_both_lock_);
            auto [it, inserted] = keep_both_next_.emplace(key, 2);
            // Another thread may have stored a higher number meanwhile, so the larger wins. The
            // cap keeps the value within 32 bits: a later call then tries UINT32_MAX, and if that
            // is taken ends in EEXIST.
            uint64_t next = std::max<uint64_t>(it->second, n + 1);
            it->second = static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
            return cand;
        }
        if (-r != EEXIST) return fail(io_at(-r, cand));
    }
}

// The entry's plain name belongs to another item, so its hash leaves written_ and points to the
// name used instead. A later hard link to the plain name is thereby led to the copy. The used name
// goes into keep_both_names_, so that an entry really called "a (2).txt" is not taken for this
// one.
void OutputSession::record_keep_both(uint64_t hash, const fs::path& used) {
    std::string rel = shown(used);
    const uint64_t used_hash = path_hash(rel);
    std::lock_guard g(written_lock_);
    written_.erase(hash);
    keep_both_written_.insert_or_assign(hash, std::move(rel));
    keep_both_names_.insert(used_hash);
}

// An item made in a folder this run made needs no record: nothing else is
// there (see own_name). Only items made in folders that were there before
// are kept, so a first extraction keeps nothing per item.
void OutputSession::record_written(uint64_t hash, const fsx::Folder& folder) {
    std::lock_guard g(written_lock_);
    // An earlier entry of this name may have been kept under another name, or this very name may
    // have served as a keep-both name; the item just written supersedes both.
    if (!keep_both_written_.empty()) keep_both_written_.erase(hash);
    if (!keep_both_names_.empty()) keep_both_names_.erase(hash);
    if (!folder.made()) written_.insert(hash);
}

// Tells whether this run made the item of that name, without looking on disk: callers check that
// it exists. The tables decide first. Without a record, an item counts as ours when its parent
// folder was made by this run, as record_written stores nothing for those. The parent's record is
// there even after its descriptor was let go.
bool OutputSession::own_name(std::string_view rel, uint64_t hash) {
    {
        std::lock_guard g(written_lock_);
        if (written_.contains(hash)) return true;
        // A keep-both name is the item of another entry's name.
        if (keep_both_names_.contains(hash)) return false;
    }
    auto [parent, name] = split_last(rel);
    // Our own files in progress are no entry's item.
    if (output::temp_name_pid(name) == ::getpid()) return false;
    std::lock_guard g(folder_lock_);
    auto it = folder_cache_.find(parent);
    return it != folder_cache_.end() && it->second.made;
}

// ---- files ---------------------------------------------------------------

OutputFile::OutputFile(OutputFile&& o) noexcept
    : session_(o.session_),
      worker_(o.worker_),
      path_(std::move(o.path_)),
      entry_path_(std::move(o.entry_path_)),
      temp_(std::move(o.temp_)),
      folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      archive_path_(std::move(o.archive_path_)),
      rel_(std::move(o.rel_)),
      action_(o.action_),
      time_(o.time_),
      buffer_(o.buffer_),
      buffered_(o.buffered_),
      bytes_written_(o.bytes_written_),
      appledouble_(std::move(o.appledouble_)),
      path_hash_(o.path_hash_),
      preallocated_(o.preallocated_),
      fd_(std::exchange(o.fd_, -1)),
      done_(std::exchange(o.done_, true)),
      sparse_(o.sparse_),
      ends_in_hole_(o.ends_in_hole_) {
    // A moved-from optional still holds a value, so it is emptied by hand. With fd_ at -1 and
    // done_ true as well, the source's destructor has no file to close or remove.
    o.appledouble_.reset();
}

OutputFile::~OutputFile() { discard(); }

// Removes the temporary file unless finish marked it done. The unlink needs the folder's
// descriptor, so folder_ is let go only afterwards. A second call finds fd_ at -1 and changes
// nothing.
void OutputFile::discard() {
    if (fd_ >= 0) {
        if (!done_ && folder_ && !temp_.empty()) ::unlinkat(folder_->fd(), temp_.c_str(), 0);
        ::close(fd_);
        fd_ = -1;
    }
    done_ = true;
    appledouble_.reset();
    temp_.clear();
    folder_.reset();
    entry_path_.reset();
}

IoStatus OutputFile::flush_io() {
    if (buffered_ == 0) return {};
    // A diverted companion has no descriptor; its bytes gather in memory instead.
    if (fd_ < 0) {
        if (appledouble_) {
            PendingAppleDouble& pa = *appledouble_;
            if (!pa.over_limit) {
                // Past kMaxCompanion the data is given up: the swap frees the memory at once,
                // which clear() would not, and later bytes are dropped while the writer goes on as
                // normal.
                if (static_cast<uint64_t>(pa.data.size()) + buffered_ > appledouble::kMaxCompanion) {
                    pa.over_limit = true;
                    std::vector<uint8_t>().swap(pa.data);
                } else {
                    pa.data.insert(pa.data.end(), buffer_, buffer_ + buffered_);
                }
            }
        }
        buffered_ = 0;
        return {};
    }
    uint64_t off = 0;
    while (off < buffered_) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffered_ - off, INT_MAX));
        auto w = put(buffer_ + off, chunk);
        if (!w) return fail(w.error());
        if (*w == 0) return fail(IoError(IoKind::WriteZero, "failed to write whole buffer"));
        off += *w;
    }
    buffered_ = 0;
    return {};
}

// Writes from the start of data and returns how much was taken, which may be less than n. In a
// sparse file each call handles either a run of zero blocks, passed over with lseek, or the data
// up to the next zero block. For 192 KiB of which only the first 64 KiB are zero, the first call
// returns 65536 without writing and the second writes the remaining 131072.
IoResult<size_t> OutputFile::put(const uint8_t* data, size_t n) {
    constexpr size_t kHoleBlock = 64 * 1024;
    if (sparse_) {
        // If the first byte is zero and each byte equals the next, all are zero. Comparing the
        // block with itself one byte on checks that without a buffer of zeros.
        auto zero = [](const uint8_t* p, size_t len) {
            return len != 0 && p[0] == 0 && std::memcmp(p, p + 1, len - 1) == 0;
        };
        size_t hole = 0;
        while (hole < n && zero(data + hole, std::min(kHoleBlock, n - hole)))
            hole += std::min(kHoleBlock, n - hole);
        if (hole > 0) {
            if (::lseek(fd_, static_cast<off_t>(hole), SEEK_CUR) < 0) return fail(IoError::from_errno(errno));
            bytes_written_ += hole;
            // lseek past the end does not lengthen a file, so a trailing hole needs the ftruncate
            // in finish; this flag says so until data follows.
            ends_in_hole_ = true;
            return hole;
        }
        // Data up to the next zero block.
        size_t run = 0;
        while (run < n && !zero(data + run, std::min(kHoleBlock, n - run))) run += std::min(kHoleBlock, n - run);
        n = run;
    }
    OMBIX_ASSIGN(const size_t w, sys::write(fd_, {data, n}));
    bytes_written_ += w;
    if (w > 0) ends_in_hole_ = false;
    return w;
}

Status OutputFile::flush() {
    auto r = flush_io();
    if (!r) return fail(EngineError::io(r.error(), path_.string()));
    return {};
}

// Takes what fits and returns that count, so callers must loop. Large data bypasses the buffer
// only when the buffer is empty, as otherwise it would overtake bytes still waiting there.
IoResult<size_t> OutputFile::write(std::span<const uint8_t> data) {
    if (buffered_ == 0 && data.size() >= WorkerBuffer::kSize && fd_ >= 0)
        return put(data.data(), std::min<size_t>(data.size(), INT_MAX));
    size_t n = std::min<size_t>(data.size(), WorkerBuffer::kSize - buffered_);
    std::memcpy(buffer_ + buffered_, data.data(), n);
    buffered_ += n;
    if (buffered_ == WorkerBuffer::kSize) OMBIX_TRY(flush_io());
    return n;
}

IoStatus OutputFile::write_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
        auto n = write(data);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(IoError(IoKind::WriteZero, "failed to write whole buffer"));
        data = data.subspan(*n);
    }
    return {};
}

// Copies until the reader reports its end with a read of 0 and returns the bytes taken, the last
// of which may still sit in the buffer until finish flushes it.
Result<uint64_t> OutputFile::copy_from(ByteSource& reader, Progress& progress, std::string_view name) {
    if (progress.cancelled()) return fail(EngineError::cancelled());
    // Runs the source holds unchanged in a file go from file to file in the
    // kernel, which saves reading them into the buffer and writing them out
    // again. Any refusal or short count leaves the rest to plain reads, which
    // also report a damaged source as usual.
    constexpr uint64_t kKernelChunk = 8u << 20;
    // Sparse files are left out because put must see the bytes to find their zero blocks, and a
    // diverted companion has no file to copy into.
    auto* backed = fd_ >= 0 && !sparse_ ? dynamic_cast<FileBackedSource*>(&reader) : nullptr;
    uint64_t total = 0;
    for (;;) {
        if (progress.stop_set()) return fail(EngineError::cancelled());
        if (backed) {
            if (std::optional<FileSpan> span = backed->next_span(); span && span->length != 0) {
                // Bytes read earlier must reach the file before the kernel adds the span behind
                // them.
                OMBIX_TRY(flush());
                const int64_t n = fsx::copy_range(span->fd, span->offset, fd_, std::min(span->length, kKernelChunk));
                if (n > 0) {
                    const auto got = static_cast<uint64_t>(n);
                    backed->pass_span(got);
                    bytes_written_ += got;
                    total += got;
                    progress.add_done(got);
                    progress.report_throttled(name);
                    if (progress.cancelled()) return fail(EngineError::cancelled());
                    continue;
                }
                backed = nullptr;
            }
        }
        // A full buffer would make the read below ask for 0 bytes, and its result of 0 would pass
        // for the end of the data.
        if (buffered_ == WorkerBuffer::kSize) OMBIX_TRY(flush());
        auto r = reader.read({buffer_ + buffered_, WorkerBuffer::kSize - buffered_});
        if (!r) return fail(EngineError::from_io(r.error(), {IoContext::Stage::Data}));
        if (*r == 0) return total;
        buffered_ += *r;
        progress.add_done(*r);
        progress.report_throttled(name);
        total += *r;
        if (progress.cancelled()) return fail(EngineError::cancelled());
    }
}

// The gate comes first, as it enters the name in the collision tables and can refuse the entry.
// Then wait_turn holds this writer back until an earlier entry of a like name is done, so that the
// later entry meets the conflict and not the earlier one.
Result<std::optional<OutputFile>> OutputSession::begin(const OutputEntry& entry, WorkerBuffer& buffer) {
    if (auto m = gate(entry.path, false)) {
        skip_with_warning(entry.path, *m);
        return std::nullopt;
    }
    wait_turn(entry.path);
    return open_or_divert(entry, buffer);
}

Result<std::optional<OutputFile>> OutputSession::create_file(const OutputEntry& entry, WorkerBuffer& buffer,
                                                             bool settle_first) {
    auto r = create_file_impl(entry, buffer, settle_first);
    if (!r && name_too_long(r.error())) {
        skip_with_warning(entry.path, kTooLong);
        note_unmade(entry.path);
        return std::nullopt;
    }
    return r;
}

Result<std::optional<OutputFile>> OutputSession::create_file_impl(const OutputEntry& entry, WorkerBuffer& buffer,
                                                                  bool settle_first) {
    // Only the nine permission bits are used, so set-user-ID and similar bits are dropped; openat
    // then applies the umask.
    const mode_t mode = (restore_permissions_ && entry.mode) ? (*entry.mode & 0777) : 0644;
    // Conflicts are settled before any data is decoded (unless it is
    // decoded already); the data then goes to a hidden temporary name beside
    // the destination and takes its own name only once complete and
    // checked, so a killed or cancelled run never leaves a short file under
    // a real name.
    OMBIX_ASSIGN(auto resolved, resolve_destination(entry.path, false));
    if (!resolved) return std::nullopt;
    // In a folder this run made, only this run's items can be in the way:
    // moving the file into place settles those, which saves a lookup a file.
    if (settle_first && !resolved->folder->made()) {
        OMBIX_ASSIGN(std::optional<mode_t> kind, existing_kind(*resolved->folder, resolved->name, resolved->dest));
        if (kind) {
            OMBIX_ASSIGN(auto action, settle_existing(entry.path, resolved->dest, *kind));
            if (!action) {
                note_unmade(entry.path);
                return std::nullopt;
            }
            resolved->action = *action;
        }
    }
    OutputFile f(*this, buffer);
    f.time_ = entry.time;
    f.path_hash_ = path_hash(resolved->rel);
    f.path_ = resolved->dest;
    f.action_ = resolved->action;
    f.archive_path_ = entry.path;
    f.rel_ = std::move(resolved->rel);
    f.folder_ = std::move(resolved->folder);
    f.name_ = std::move(resolved->name);
    const int dir = f.folder_->fd();
    auto t = create_temp([&](const char* name) { return open_exclusive_at(dir, name, mode); });
    if (!t) return fail(EngineError::io(t.error(), f.path_.string()));
    // From here on f's destructor removes the temporary file on every way out, until finish marks
    // the file done.
    f.temp_ = std::move(t->first);
    f.fd_ = t->second;
    if (quarantine_) (void)fsx::set_attr_fd(f.fd_, fsx::kQuarantine, *quarantine_);
    f.sparse_ = entry.sparse;
    // preallocated_ keeps the declared size, which the data may fall short of; finish then cuts
    // the file to what was written. Sparse files reserve nothing, as that would fill their holes.
    if (entry.size >= WorkerBuffer::kSize && !entry.sparse) {
        fsx::preallocate(f.fd_, entry.size);
        f.preallocated_ = entry.size;
    }
    return std::optional<OutputFile>(std::move(f));
}

// Moves the temporary file to its final name by a rename within the folder and returns false when
// the policy skips it. Create uses a rename that refuses a taken name; that refusal leads to
// settle_existing, and the loop runs again with the action it chose. After true the temporary name
// is gone, so the caller must set done_.
Result<bool> OutputSession::commit_file(OutputFile& f) {
    using Action = ResolvedDestination::Action;
    const int dir = f.folder_->fd();
    const char* temp = f.temp_.c_str();
    for (int attempt = 0;; ++attempt) {
        switch (f.action_) {
        case Action::Replace:
            if (::renameat(dir, temp, dir, f.name_.c_str()) != 0) return fail(io_at(errno, f.path_));
            return true;
        case Action::KeepBoth: {
            OMBIX_ASSIGN(fs::path used, keep_both_create(f.path_, [&](const fs::path& p) {
                             int e = fsx::rename_noreplace(dir, temp, dir, filename_of(p).c_str());
                             return e == 0 ? 0 : -e;
                         }));
            record_keep_both(f.path_hash_, used);
            note_unmade(f.archive_path_);
            f.path_ = std::move(used);
            // Tells finish that the item lies under another name, so that it does not call
            // record_written and undo what record_keep_both stored.
            f.entry_path_ = f.rel_;
            return true;
        }
        case Action::Create: break;
        }
        // An item that appeared while the data was written (another
        // process, or an entry of a like name) is settled by the policy.
        int e = fsx::rename_noreplace(dir, temp, dir, f.name_.c_str());
        if (e == 0) return true;
        if (e != EEXIST) return fail(io_at(e, f.path_));
        if (attempt == kCreateAttempts) return fail(io_at(EEXIST, f.path_));
        struct stat st{};
        if (::fstatat(dir, f.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The item in the way is gone again, so the plain rename is tried once more, up to the
            // limit above.
            if (errno == ENOENT) continue;
            return fail(io_at(errno, f.path_));
        }
        OMBIX_ASSIGN(auto action, settle_existing(f.archive_path_, f.path_, st.st_mode));
        if (!action) return false;
        f.action_ = *action;
    }
}

// Takes the file over, so f's destructor cleans up on each early return. The order matters: the
// data is flushed, the size settled, and then the times set, because writing or truncating would
// change the modification time again. Only then does the file get its real name.
Status OutputSession::finish(OutputFile&& file) {
    OutputFile f(std::move(file));
    if (f.appledouble_) return finish_diverted(f);
    if (pending_count_.load(std::memory_order_relaxed) != 0) pick_up_held(f);
    if (auto r = f.flush(); !r) return r;  // f's destructor removes the temporary file
    // A file ending in a hole has its size only once set.
    if (f.ends_in_hole_ && ::ftruncate(f.fd_, static_cast<off_t>(f.bytes_written_)) != 0)
        return fail(io_at(errno, f.path_));
    // Fewer bytes came than were reserved. The file is set one byte too long and then to its exact
    // size, so the second call is a real shrink even if the size was right already, and can free
    // space reserved past the end. With 10 MiB declared and 3 MiB written, the size ends at
    // 3145728.
    if (f.bytes_written_ < f.preallocated_) {
        if (::ftruncate(f.fd_, static_cast<off_t>(f.bytes_written_ + 1)) != 0 ||
            ::ftruncate(f.fd_, static_cast<off_t>(f.bytes_written_)) != 0)
            return fail(io_at(errno, f.path_));
    }
    if (auto ts = to_timespec(f.time_)) {
        if (int e = fsx::set_times_fd(f.fd_, *ts)) return fail(io_at(e, f.path_));
    }
    OMBIX_ASSIGN(bool committed, commit_file(f));
    if (!committed) {
        note_unmade(f.archive_path_);
        return {};  // skipped; f's destructor removes the temporary file
    }
    f.done_ = true;
    ::close(f.fd_);
    f.fd_ = -1;
    if (!f.entry_path_) record_written(f.path_hash_, *f.folder_);
    if (written_log_) written_log_->add(f.path_);
    files_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(f.bytes_written_, std::memory_order_relaxed);
    return {};
}

Result<bool> OutputSession::write_entry(ByteSource& reader, const OutputEntry& entry, Progress& progress,
                                        WorkerBuffer& buffer) {
    // A declared empty entry is read first: when it is empty indeed, no
    // temporary file is needed.
    uint8_t probe = 0;
    size_t got = 0;
    // A size of 0 is only the archive's claim, so one byte is read to test it. If there is one, it
    // is kept in probe and written ahead of the rest, since the reader will not give it again.
    if (entry.size == 0) {
        auto r = reader.read(std::span<uint8_t>(&probe, 1));
        if (!r) return fail(EngineError::from_io(r.error(), {IoContext::Stage::Data}));
        got = *r;
        if (got == 0) return write_held(entry, {}, buffer);
    }
    OMBIX_ASSIGN(auto file, begin(entry, buffer));
    if (!file) return false;
    if (got != 0) {
        progress.add_done(got);
        if (auto w = file->write_all(std::span<const uint8_t>(&probe, got)); !w) return fail(EngineError::io(w.error(), file->path().string()));
    }
    OMBIX_TRY(file->copy_from(reader, progress, entry.path));
    OMBIX_TRY(finish(std::move(*file)));
    return true;
}

Result<bool> OutputSession::write_bytes(const OutputEntry& entry, std::span<const uint8_t> data,
                                        WorkerBuffer& buffer) {
    // No gate or wait_turn here: write_held has done both before it comes this way. With the data
    // at hand, settling a conflict early saves no decoding, so it is left to commit_file.
    OMBIX_ASSIGN(auto file, open_or_divert(entry, buffer, false));
    if (!file) return false;
    // Data held whole goes straight to the file: copying it through the
    // worker's buffer first would only touch that buffer's pages.
    IoStatus w;
    if (file->fd_ >= 0 && file->buffered_ == 0) {
        for (std::span<const uint8_t> left = data; !left.empty() && w;) {
            auto n = file->put(left.data(), std::min<size_t>(left.size(), INT_MAX));
            if (!n) w = fail(n.error());
            else if (*n == 0) w = fail(IoError(IoKind::WriteZero, "failed to write whole buffer"));
            else left = left.subspan(*n);
        }
    } else {
        w = file->write_all(data);
    }
    if (!w) {
        // An engine error travelling inside an IoError is handed back as it was; wrapping it again
        // would hide its kind.
        if (const EngineError* inner = EngineError::carried(w.error())) return fail(*inner);
        return fail(EngineError::io(w.error(), file->path().string()));
    }
    OMBIX_TRY(finish(std::move(*file)));
    return true;
}

Result<bool> OutputSession::write_held(const OutputEntry& entry, std::span<const uint8_t> data,
                                       WorkerBuffer& buffer) {
    if (auto m = gate(entry.path, false)) {
        skip_with_warning(entry.path, *m);
        return false;
    }
    wait_turn(entry.path);
    // A companion to merge, or companion data held for this item, takes the
    // general path.
    std::string target;
    if (data.empty() && !(merge_appledouble_ && appledouble::companion_path(entry.path, target)) &&
        pending_count_.load(std::memory_order_relaxed) == 0) {
        // create_empty has three answers: true when made, false when skipped, and none when the
        // name is taken. With none, write_bytes below takes the empty file through the conflict
        // policy.
        auto made = create_empty(entry);
        if (!made && name_too_long(made.error())) {
            skip_with_warning(entry.path, kTooLong);
            note_unmade(entry.path);
            return false;
        }
        OMBIX_ASSIGN(std::optional<bool> done, std::move(made));
        if (done) return *done;
    }
    return write_bytes(entry, data, buffer);
}

// Opens the real name at once, without a temporary file, as an empty file has no half-written
// content to hide. O_EXCL leaves an existing item untouched.
Result<std::optional<bool>> OutputSession::create_empty(const OutputEntry& entry) {
    const mode_t mode = (restore_permissions_ && entry.mode) ? (*entry.mode & 0777) : 0644;
    OMBIX_ASSIGN(auto resolved, resolve_destination(entry.path, false));
    if (!resolved) return std::optional<bool>(false);
    const int dir = resolved->folder->fd();
    const char* name = resolved->name.c_str();
    const int fd = open_exclusive_at(dir, name, mode);
    if (fd == -EEXIST) return std::optional<bool>();
    if (fd < 0) return fail(io_at(-fd, resolved->dest));
    if (quarantine_) (void)fsx::set_attr_fd(fd, fsx::kQuarantine, *quarantine_);
    if (auto ts = to_timespec(entry.time)) {
        // The file already has its real name, so a failure here must remove it again by hand.
        if (int e = fsx::set_times_fd(fd, *ts)) {
            ::unlinkat(dir, name, 0);
            ::close(fd);
            return fail(io_at(e, resolved->dest));
        }
    }
    ::close(fd);
    record_written(path_hash(resolved->rel), *resolved->folder);
    if (written_log_) written_log_->add(resolved->dest);
    files_.fetch_add(1, std::memory_order_relaxed);
    return std::optional<bool>(true);
}

// ---- folders and links ---------------------------------------------------

Status OutputSession::make_folder(const OutputEntry& entry) {
    if (merge_appledouble_ && appledouble::is_macosx_path(entry.path)) return {};
    if (auto m = gate(entry.path, true)) {
        skip_with_warning(entry.path, *m);
        return {};
    }
    std::optional<std::string> rel = sanitize_path(entry.path);
    if (!rel) return {};
    if (too_long(*rel)) {
        skip_with_warning(entry.path, kTooLong);
        return {};
    }
    OMBIX_ASSIGN(auto made, folder_or_skip(entry.path, *rel));
    if (!made) return {};
    folders_.fetch_add(1, std::memory_order_relaxed);
    std::optional<uint32_t> mode = restore_permissions_ ? entry.mode : std::nullopt;
    // Making items inside a folder changes its modification time, and a read-only mode would block
    // them, so both wait for complete(). Depth is the number of components: "a/b/c" has two
    // slashes and depth 3.
    if (mode || !entry.time.is_none()) {
        const uint64_t depth = static_cast<uint64_t>(std::count(rel->begin(), rel->end(), '/')) + 1;
        // Members are initialised from left to right, so join reads *rel before the last member
        // moves it away.
        DeferredFolder d{join(root_.native(), *rel), mode, entry.time, depth, std::move(*rel)};
        std::lock_guard g(deferred_lock_);
        deferred_.push_back(std::move(d));
    }
    return {};
}

Result<bool> OutputSession::make_symlink(std::string_view archive_path, std::string_view link_text,
                                         const EntryTime& time) {
    // symlinkat takes a C string, so a NUL would cut the target short, and Linux refuses an empty
    // one.
    if (link_text.empty() || link_text.find('\0') != std::string_view::npos) {
        skip_with_warning(archive_path, "invalid link target");
        return false;
    }
    wait_turn(archive_path);
    return make_link(archive_path, link_text, nullptr, time);
}

Result<bool> OutputSession::make_hard_link(std::string_view archive_path, std::string_view target_archive_path) {
    // The target is an archive path and gets the same cleaning as entry names. It must then be an
    // item this run made, not one merely found in the destination, so the target has to be
    // extracted before its link.
    std::optional<std::string> target = sanitize_path(target_archive_path);
    if (!target) {
        skip_with_warning(archive_path, "invalid link target");
        return false;
    }
    std::optional<Located> source = extracted_item(*target);
    if (!source) {
        skip_with_warning(archive_path, "hard link target was not extracted");
        return false;
    }
    return make_link(archive_path, {}, &*source);
}

Result<bool> OutputSession::make_link(std::string_view archive_path, std::string_view text,
                                      const Located* source, const EntryTime& time) {
    // A null source asks for a symbolic link, any other for a hard link. The first try is a plain
    // create, which costs no lookup; only when the name is taken is the destination resolved again
    // with check on, and the loop follows the chosen action.
    const bool symbolic = source == nullptr;
    const std::string what(text);
    // Links are made in the held folder: symlinkat, and linkat from the
    // source's own folder without following anything.
    auto make = [&](int dir, const char* name) {
        int r = symbolic ? ::symlinkat(what.c_str(), dir, name)
                         : ::linkat(source->folder->fd(), source->name.c_str(), dir, name, 0);
        return r == 0 ? 0 : -errno;
    };
    auto body = [&]() -> Result<bool> {
        OMBIX_ASSIGN(auto resolved, resolve_destination(archive_path, false));
        if (!resolved) return false;
        bool keep_both = false;
        fs::path made_at = resolved->dest;
        int made_dir = resolved->folder->fd();
        std::string made_name = resolved->name;
        int r = make(resolved->folder->fd(), resolved->name.c_str());
        for (int attempt = 0; r < 0; ++attempt) {
            if (-r != EEXIST) return fail(io_at(-r, resolved->dest));
            if (attempt == kCreateAttempts) return fail(io_at(EEXIST, resolved->dest));
            OMBIX_ASSIGN(auto again, resolve_destination(archive_path, true));
            if (!again) return false;
            const int dir = again->folder->fd();
            switch (again->action) {
            case ResolvedDestination::Action::Replace: {
                // A link cannot be made over an existing name, so it is made under a temporary one
                // and renamed onto it, which replaces the old item in one step.
                auto t = create_temp([&](const char* name) { return make(dir, name); });
                if (!t) return fail(EngineError::io(t.error(), again->dest.string()));
                const char* temp = t->first.c_str();
                if (!symbolic) {
                    // rename does nothing and reports success when both names are links to the
                    // same file, which would leave the temporary name behind. Comparing device and
                    // inode finds that case first.
                    struct stat a{}, b{};
                    if (::fstatat(dir, temp, &a, AT_SYMLINK_NOFOLLOW) == 0 &&
                        ::fstatat(dir, again->name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
                        a.st_ino == b.st_ino) {
                        ::unlinkat(dir, temp, 0);
                        skip_with_warning(archive_path, "already a link to its target");
                        return false;
                    }
                }
                if (::renameat(dir, temp, dir, again->name.c_str()) != 0) {
                    int e = errno;
                    ::unlinkat(dir, temp, 0);
                    return fail(io_at(e, again->dest));
                }
                r = 0;
                break;
            }
            case ResolvedDestination::Action::KeepBoth: {
                OMBIX_ASSIGN(made_at, keep_both_create(again->dest, [&](const fs::path& p) {
                                 return make(dir, filename_of(p).c_str());
                             }));
                made_dir = dir;
                made_name = filename_of(made_at);
                record_keep_both(path_hash(again->rel), made_at);
                note_unmade(archive_path);
                keep_both = true;
                r = 0;
                break;
            }
            // The item in the way has gone since the failed try, so the plain name is tried again.
            case ResolvedDestination::Action::Create: r = make(dir, again->name.c_str()); break;
            }
        }
        // Linux keeps no user attributes on symbolic links: the quarantine
        // value has nowhere to go there. The link's own times, not its
        // target's.
        if (symbolic) {
            if (auto ts = to_timespec(time)) {
                const struct timespec both[2] = {*ts, *ts};
                (void)::utimensat(made_dir, made_name.c_str(), both, AT_SYMLINK_NOFOLLOW);
            }
        }
        // A kept-both link was recorded above; recording it here too would claim the plain name,
        // which belongs to another item.
        if (!keep_both) record_written(path_hash(resolved->rel), *resolved->folder);
        if (written_log_) written_log_->add(made_at);
        (symbolic ? links_ : files_).fetch_add(1, std::memory_order_relaxed);
        return true;
    };
    auto r = body();
    if (!r && name_too_long(r.error())) {
        skip_with_warning(archive_path, kTooLong);
        return false;
    }
    return r;
}

// Finds where the entry of this name really lies, for use as a hard link source: the keep-both
// name if it got one, else the plain name when it is ours. It must exist and be a regular file or
// a symbolic link, as folders cannot be hard linked.
std::optional<OutputSession::Located> OutputSession::extracted_item(std::string_view rel) {
    const uint64_t h = path_hash(rel);
    std::optional<std::string> cand;
    {
        std::lock_guard g(written_lock_);
        if (auto it = keep_both_written_.find(h); it != keep_both_written_.end()) cand = it->second;
    }
    if (!cand && own_name(rel, h)) cand = std::string(rel);
    if (!cand) return std::nullopt;
    std::optional<Located> at = locate(*cand);
    if (!at) return std::nullopt;
    // A symbolic link we made may be linked to as well: linkat without
    // AT_SYMLINK_FOLLOW links the link itself.
    struct stat st{};
    if (::fstatat(at->folder->fd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        return std::nullopt;
    return at;
}

// Unlike extracted_item, this also accepts a folder this run made and sets no limit on the kind of
// item.
std::optional<OutputSession::Located> OutputSession::written_item(std::string_view rel) {
    const uint64_t h = path_hash(rel);
    {
        std::lock_guard g(written_lock_);
        if (auto it = keep_both_written_.find(h); it != keep_both_written_.end()) {
            // locate takes folder_lock_ while written_lock_ is still held, so code holding
            // folder_lock_ must not take written_lock_.
            std::string kb = it->second;
            return locate(kb);
        }
    }
    if (!own_name(rel, h)) {
        std::lock_guard g(folder_lock_);
        auto it = folder_cache_.find(rel);
        if (it == folder_cache_.end() || !it->second.made) return std::nullopt;
    }
    // Only once it is there: an item still being written is not yet ours.
    std::optional<Located> at = locate(rel);
    struct stat st{};
    if (at && ::fstatat(at->folder->fd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return at;
}

// ---- archive order -------------------------------------------------------

std::optional<std::string> OutputSession::gate(std::string_view path, bool folder) {
    if (!ordered_.load(std::memory_order_acquire)) return std::nullopt;
    std::unique_lock g(order_lock_);
    if (!collisions_) return std::nullopt;
    // The callback gets the lock itself, since file_came_first may wait and must release it
    // meanwhile. Further down it also takes written_lock_ and folder_lock_, so order_lock_ comes
    // before both, and code holding either must not call gate, note_unmade or wait_turn.
    const CollisionTables::FileCheck check = [&](std::string_view name, uint64_t key) {
        return file_came_first(g, name, key);
    };
    auto m = folder ? collisions_->add_folder(path, &check) : collisions_->add_file(path, &check);
    if (!m) return std::nullopt;
    return std::string(*m);
}

// Asked for a folder of a path not met before. The tables keep no file
// names: a file of this name came first when it was let in and not made
// (noted), or when an item of ours that is no folder is there now, once
// any write of that name still on its way has ended.
bool OutputSession::file_came_first(std::unique_lock<std::mutex>& held, std::string_view name, uint64_t key) {
    if (collisions_->lane_count() != 0) {
        auto it = collisions_->latest.find(output::fold_hash(name));
        if (it != collisions_->latest.end()) {
            // Copied, because the wait releases the lock and the table may change under the
            // iterator.
            const CollisionTables::Turn turn = it->second;
            order_cv_.wait(held, [&] { return !collisions_ || collisions_->done_counts[turn.lane] >= turn.ticket; });
            if (!collisions_) return false;
        }
    }
    // Asked only after the wait, since the writer waited for may note its entry as unmade while it
    // finishes.
    if (collisions_->noted_unmade(key)) return true;
    const std::optional<std::string> rel = sanitize_path(name);
    return rel && extracted_item(*rel).has_value();
}

void OutputSession::note_unmade(std::string_view archive_path) {
    if (!ordered_.load(std::memory_order_acquire)) return;
    std::lock_guard g(order_lock_);
    if (collisions_) collisions_->note_unmade(archive_path);
}

void OutputSession::wait_turn(std::string_view path) {
    if (!ordered_.load(std::memory_order_acquire)) return;
    const uint64_t h = output::fold_hash(path);
    std::unique_lock g(order_lock_);
    if (!collisions_ || collisions_->lane_count() == 0) return;
    auto it = collisions_->latest.find(h);
    if (it == collisions_->latest.end()) return;
    const CollisionTables::Turn turn = it->second;
    // Holds the writer until the lane has finished the ticket that last took this folded name:
    // with ticket 5, the wait ends once that lane's count is 5 or more. collisions_ is tested
    // again because it may be reset during the wait, and then there is nothing left to wait for.
    order_cv_.wait(g, [&] { return !collisions_ || collisions_->done_counts[turn.lane] >= turn.ticket; });
}

// ---- completing ----------------------------------------------------------

Result<ExtractOutcome> OutputSession::complete(std::unique_ptr<OutputSession> s) {
    OMBIX_TRY(s->settle_held());

    std::vector<DeferredFolder> deferred;
    FolderCache cache;
    {
        std::lock_guard g(s->deferred_lock_);
        deferred.swap(s->deferred_);
    }
    {
        std::lock_guard g(s->folder_lock_);
        cache.swap(s->folder_cache_);
        s->held_.clear();
    }
    // Folders that were there before the run keep their own times and mode. The made flag is still
    // known for folders whose descriptor was let go.
    std::erase_if(deferred, [&](const DeferredFolder& d) {
        auto it = cache.find(d.rel);
        return it == cache.end() || !it->second.made;
    });
    std::stable_sort(deferred.begin(), deferred.end(),
                     [](const DeferredFolder& a, const DeferredFolder& b) { return a.depth > b.depth; });
    // Each folder is opened below the destination without following a
    // link: one swapped for a link since is left alone.
    auto open_folder = [&](const DeferredFolder& d) -> int {
        return fsx::open_folder_beneath(s->root_dir_->fd(), d.rel);
    };
    // Deepest first, so a read-only folder gets its mode only after
    // everything inside it is written. The mode is the recorded one under
    // the umask, with the owner's bits always set: a folder the user
    // cannot enter, write or remove would trap what was extracted.
    // Read only when a folder has a mode to apply: it costs a read of
    // /proc, which most extractions need not pay.
    const bool any_mode = std::any_of(deferred.begin(), deferred.end(), [](const DeferredFolder& d) { return d.mode; });
    // With umask 022 the mask is 01755: a recorded 0777 becomes 0755, and 0555 also becomes 0755
    // through the owner bits added below. Set-user-ID and set-group-ID bits are masked out.
    // Without a mode to apply the mask stays 0 and is not used.
    const mode_t mask = any_mode ? 01777 & ~fsx::process_umask() : 0;
    for (const DeferredFolder& d : deferred) {
        int fd = open_folder(d);
        // The contents are written by now, so a folder gone or swapped loses only its time and
        // mode.
        if (fd < 0) continue;
        if (auto ts = to_timespec(d.time)) (void)fsx::set_times_fd(fd, *ts);
        if (d.mode) (void)sys::fchmod(fd, (*d.mode & mask) | 0700);
        ::close(fd);
    }
    cache.clear();

    ExtractOutcome out;
    {
        std::lock_guard g(s->warnings_lock_);
        out.warnings = std::move(s->warnings_);
        if (s->warnings_dropped_)
            out.warnings.push_back("(" + std::to_string(s->warnings_dropped_) + " further warnings left out)");
    }
    out.files = s->files_.load();
    out.folders = s->folders_.load();
    out.links = s->links_.load();
    out.skipped = s->skipped_.load();
    out.bytes = s->bytes_.load();
    return out;
}

namespace output {

// Undoes the naming of create_temp: ".ombix-4242-7.tmp" leaves "4242-7" and gives 4242. The check
// is strict because remove_stale_temps_at deletes files on the strength of it: both parts must be
// plain digits.
std::optional<pid_t> temp_name_pid(std::string_view name) {
    constexpr std::string_view head = ".ombix-", tail = ".tmp";
    if (!name.starts_with(head) || !name.ends_with(tail)) return std::nullopt;
    // Head and tail cannot overlap in a short name, since head ends in a dash and tail contains
    // none, so the length cannot wrap below zero.
    name = name.substr(head.size(), name.size() - head.size() - tail.size());
    const size_t dash = name.find('-');
    // Nine digits at most keep the sum below within a 32-bit pid: 999999999 is less than
    // 2147483647.
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || dash + 1 == name.size()) return std::nullopt;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : name.substr(dash + 1))
        if (c < '0' || c > '9') return std::nullopt;
    // Process 0 is refused because kill(0, 0) would ask about the caller's own process group.
    // Twenty digits are the most a 64-bit counter can print.
    if (pid <= 0 || name.size() - dash - 1 > 20) return std::nullopt;
    return pid;
}

uint64_t remove_stale_temps_at(int folder) {
    // The listing gets a descriptor (and position) of its own.
    int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // On success the listing owns fd and closedir closes it; until then unlinkat may use it too.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    const pid_t self = ::getpid();
    uint64_t removed = 0;
    while (const struct dirent* d = ::readdir(dir)) {
        std::optional<pid_t> pid = temp_name_pid(d->d_name);
        if (!pid || *pid == self) continue;
        // Only a process that is certainly gone: a live one, or one we may
        // not signal, may still be writing there.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        // Signal 0 above only asks whether the process exists. If its number was reused by a new
        // process, the file stays and waits for a later scan.
        if (::unlinkat(fd, d->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

std::optional<std::vector<uint8_t>> read_quarantine(const fs::path& path) {
    // c_str() would end at the NUL and name another file.
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    return fsx::get_attr_path(path.c_str(), fsx::kQuarantine, 256);
}

}  // namespace output
}  // namespace ombix
