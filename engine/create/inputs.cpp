#include "engine/create/inputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "engine/base/pool.hpp"
#include "engine/base/utf8.hpp"
#include "engine/io/sys.hpp"
#include "engine/io/volume.hpp"
#include "engine/text/fold.hpp"

namespace ombix {

namespace fs = std::filesystem;

namespace {

// The folders an item lies in, innermost first: the walk refuses to enter
// a folder it is already inside (a bind mount of a parent makes a loop).
struct Ancestors {
    FileIdentity id;
    std::shared_ptr<const Ancestors> parent;
};

struct Pending {
    fs::path source;
    std::string name;
    std::shared_ptr<const Ancestors> ancestors;
    // Read with the folder's listing (fstatat from the open folder, no
    // walk of the whole path per child); else lstat when taken.
    bool have_status = false;
    int status_error = 0;
    struct stat status {};
};

FileIdentity identity(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool inside(const std::shared_ptr<const Ancestors>& chain, FileIdentity id) {
    for (const Ancestors* a = chain.get(); a; a = a->parent.get())
        if (a->id == id) return true;
    return false;
}

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

void warn(std::vector<std::string>& warnings, const fs::path& p, std::string_view message) {
    warnings.push_back(path_text(p) + ": " + std::string(message));
}

// The last component of a path when it is a normal name (trailing slashes
// ignored).
std::optional<std::string> normal_last(const std::string& s) {
    size_t end = s.find_last_not_of('/');
    if (end == std::string::npos) return std::nullopt;
    size_t start = s.rfind('/', end);
    std::string last = s.substr(start == std::string::npos ? 0 : start + 1,
                                end + 1 - (start == std::string::npos ? 0 : start + 1));
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
}

std::optional<std::string> top_level_name(const fs::path& input) {
    auto last = normal_last(input.native());
    if (!last) {
        std::error_code ec;
        fs::path canon = fs::canonical(input, ec);
        if (ec) return std::nullopt;
        last = normal_last(canon.native());
        if (!last) return std::nullopt;
    }
    std::string name = utf8::lossy(*last);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// A folder entry with its status read without following a final link
// (error: the errno of that).
struct Listed {
    std::string name;
    int error = 0;
    struct stat status {};
};

using Listing = std::variant<std::vector<Listed>, int>;

// The entries of a folder, or the errno of opening it. Clutter names are
// left out when asked (they are never statted).
Listing list_folder(const fs::path& folder, bool skip_clutter) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return errno;
    const int fd = ::dirfd(dir);
    std::vector<Listed> entries;
    while (struct dirent* d = ::readdir(dir)) {
        std::string_view n = d->d_name;
        if (n == "." || n == "..") continue;
        if (skip_clutter && create::is_clutter(n)) continue;
        Listed& e = entries.emplace_back();
        e.name = n;
        if (::fstatat(fd, d->d_name, &e.status, AT_SYMLINK_NOFOLLOW) != 0) e.error = errno;
    }
    ::closedir(dir);
    return entries;
}

// A folder's children as the walk takes them: named inside the archive
// under the folder's `name`, in name order, with the status the listing
// read (the chain of ancestors is the walk's to set); or the errno of
// opening the folder.
using Children = std::variant<std::vector<Pending>, int>;

Children children_of(const fs::path& folder, const std::string& name, bool skip_clutter) {
    Listing listed = list_folder(folder, skip_clutter);
    if (const int* err = std::get_if<int>(&listed)) return *err;
    const auto& entries = std::get<std::vector<Listed>>(listed);
    std::vector<Pending> children;
    children.reserve(entries.size());
    for (const Listed& e : entries)
        children.push_back({folder / e.name, name + "/" + utf8::lossy(e.name), nullptr, true, e.error, e.status});
    std::stable_sort(children.begin(), children.end(),
                     [](const Pending& a, const Pending& b) { return a.name < b.name; });
    return children;
}

// Folder listings made before the walk, a level of the tree at a time on
// a few threads. On a tree of many small folders the walk is mostly system
// calls (open and read each folder, stat each entry) made one after
// another, while an archive's compressing workers wait for its first
// bytes. The walk takes a folder's listing from here and lists the folder
// itself when none was made: past kMaxEntries, for a folder met twice, or
// for one that appeared since.
class ListingsAhead {
public:
    static constexpr size_t kMaxEntries = size_t{1} << 18;  // bounds the memory held

    ListingsAhead(const std::vector<Pending>& roots, const std::set<FileIdentity>& excluded, bool skip_clutter) {
        std::set<FileIdentity> seen;
        auto wanted = [&](const struct stat& st) {
            return S_ISDIR(st.st_mode) && !excluded.contains(identity(st)) && seen.insert(identity(st)).second;
        };
        struct Folder {
            fs::path source;
            std::string name;
        };
        std::vector<Folder> level;
        for (const Pending& root : roots) {
            struct stat st;
            if (::lstat(root.source.c_str(), &st) == 0 && wanted(st)) level.push_back({root.source, root.name});
        }
        const size_t threads = std::min<size_t>(pool::online_processors(4), 8);
        CancelFlag never;
        Progress quiet(never);
        while (!level.empty() && entries_ < kMaxEntries) {
            // The children (their paths and names too) are made on the
            // threads: the walk then only moves them.
            std::vector<Children> got(level.size());
            (void)pool::run(threads, level.size(), quiet, [&](size_t j, size_t) -> Status {
                got[j] = children_of(level[j].source, level[j].name, skip_clutter);
                return {};
            });
            std::vector<Folder> next;
            for (size_t j = 0; j < level.size(); ++j) {
                if (const auto* children = std::get_if<std::vector<Pending>>(&got[j])) {
                    entries_ += children->size();
                    for (const Pending& c : *children)
                        if (c.status_error == 0 && wanted(c.status)) next.push_back({c.source, c.name});
                }
                made_.emplace(level[j].source.native(), std::move(got[j]));
            }
            level = std::move(next);
        }
    }

    // Entries in the listings made: the walk's items, give or take.
    size_t entries() const { return entries_; }

    // Moves the children found in `folder` into `out`, once; false when
    // none were listed.
    bool take(const fs::path& folder, Children& out) {
        auto it = made_.find(folder.native());
        if (it == made_.end()) return false;
        out = std::move(it->second);
        made_.erase(it);
        return true;
    }

private:
    std::unordered_map<std::string, Children> made_;
    size_t entries_ = 0;
};

std::string last_component(std::string_view name) {
    size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

namespace create {

bool is_clutter(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        std::string_view("Icon\r", 5), ".Trashes", ".DS_Store", ".fseventsd", ".Spotlight-V100",
        ".TemporaryItems", ".DocumentRevisions-V100",
    };
    if (name.size() >= 2 && name.starts_with("._")) return true;
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::string warning_text(const IoError& e) { return e.text(); }

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identity(st);
}

std::optional<FileIdentity> identity_of_fd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return identity(st);
}

unsigned thread_count(uint64_t option) {
    if (option != 0) return static_cast<unsigned>(std::min<uint64_t>(option, 1024));
    return static_cast<unsigned>(pool::online_processors(4));
}

// The walk: the inputs in the order given, each folder followed by its
// contents (depth first, names in byte order). The roots are named and
// their status read when it is made, so which of them the walk keeps is
// known before the first item (their warnings still come in walk order).
class Walker {
public:
    Walker(const std::vector<fs::path>& inputs, const std::vector<FileIdentity>& excluded, bool skip_clutter,
           std::vector<std::string>& warnings, bool list_ahead)
        : excluded_(excluded.begin(), excluded.end()), skip_clutter_(skip_clutter), warnings_(warnings) {
        // Roots are named in input order (their warnings come in that
        // order) and pushed in reverse, so the first input is taken first.
        std::vector<Pending> roots;
        for (const fs::path& input : inputs) {
            auto name = top_level_name(input);
            if (!name) {
                warn(warnings_, input, "has no name to add it under");
                continue;
            }
            Pending& root = roots.emplace_back(Pending{input, std::move(*name), nullptr});
            root.have_status = true;
            if (::lstat(root.source.c_str(), &root.status) != 0) root.status_error = errno;
            if (kept(root)) kept_roots_.push_back({root.name, identity(root.status)});
        }
        if (list_ahead) ahead_.emplace(roots, excluded_, skip_clutter_);
        for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack_.push_back(std::move(*it));
    }

    // The top-level items the walk will give: name and identity.
    const std::vector<std::pair<std::string, FileIdentity>>& roots_kept() const { return kept_roots_; }

    // Items the listings made ahead hold, give or take.
    size_t expected_items() const { return (ahead_ ? ahead_->entries() : 0) + kept_roots_.size(); }

    // The next item; false at the end.
    bool next(InputItem& item) {
        while (!stack_.empty()) {
            Pending p = std::move(stack_.back());
            stack_.pop_back();
            if (take(p, item)) return true;
        }
        return false;
    }

private:
    // Whether an item with a status read is stored (no warning).
    bool kept(const Pending& p) const {
        if (skip_clutter_ && create::is_clutter(last_component(p.name))) return false;
        if (p.status_error != 0 || excluded_.contains(identity(p.status))) return false;
        mode_t type = p.status.st_mode & S_IFMT;
        return type == S_IFLNK || type == S_IFREG || type == S_IFDIR;
    }

    bool take(Pending& p, InputItem& item) {
        if (skip_clutter_ && create::is_clutter(last_component(p.name))) return false;
        item = InputItem{};
        if (p.have_status) {
            item.status = p.status;
        } else if (::lstat(p.source.c_str(), &item.status) != 0) {
            p.status_error = errno;
        }
        if (p.status_error != 0) {
            warn(warnings_, p.source, create::warning_text(IoError::from_errno(p.status_error)));
            return false;
        }
        FileIdentity id = identity(item.status);
        if (excluded_.contains(id)) return false;
        mode_t type = item.status.st_mode & S_IFMT;
        if (type == S_IFLNK) {
            item.kind = InputKind::Symlink;
        } else if (type == S_IFREG) {
            item.kind = InputKind::File;
        } else if (type == S_IFDIR) {
            item.kind = InputKind::Folder;
            if (inside(p.ancestors, id)) {
                warn(warnings_, p.source, "is a folder inside itself (a folder loop)");
                return false;
            }
            Children kids;
            if (!ahead_ || !ahead_->take(p.source, kids)) kids = children_of(p.source, p.name, skip_clutter_);
            if (int* err = std::get_if<int>(&kids)) {
                warn(warnings_, p.source, create::warning_text(IoError::from_errno(*err)));
            } else {
                auto& children = std::get<std::vector<Pending>>(kids);
                auto chain = std::make_shared<const Ancestors>(Ancestors{id, p.ancestors});
                for (auto it = children.rbegin(); it != children.rend(); ++it) {
                    it->ancestors = chain;
                    stack_.push_back(std::move(*it));
                }
            }
        } else {
            warn(warnings_, p.source, "not a regular file");
            return false;
        }
        item.source = std::move(p.source);
        item.name = std::move(p.name);
        return true;
    }

    std::set<FileIdentity> excluded_;
    bool skip_clutter_;
    std::vector<std::string>& warnings_;
    std::optional<ListingsAhead> ahead_;
    std::vector<Pending> stack_;
    std::vector<std::pair<std::string, FileIdentity>> kept_roots_;
};

// Top-level names that fold alike: the first keeps its name, a later one
// is renamed ("a 2", "report 2.pdf") with everything under it, and the
// same item given again is dropped with everything under it. Items are
// taken in walk order.
class TopNames {
public:
    explicit TopNames(const std::vector<std::pair<std::string, FileIdentity>>& roots) {
        for (const auto& r : roots) given_.insert(key_of(r.first));
        active_ = roots.size() >= 2 && given_.size() < roots.size();
    }

    // Renames the item as its top-level item was; false to drop it.
    bool apply(InputItem& i) {
        if (!active_) return true;
        if (i.name.find('/') != std::string::npos) {
            if (decision_ == Decision::Drop) return false;
            if (decision_ == Decision::Rename) i.name = new_name_ + i.name.substr(old_name_.size());
            return true;
        }
        std::string key = key_of(i.name);
        FileIdentity id = identity(i.status);
        auto holder = first_holder_.find(key);
        if (holder == first_holder_.end()) {
            first_holder_.emplace(key, id);
            used_.insert(key);
            decision_ = Decision::Keep;
            return true;
        }
        if (holder->second == id) {
            decision_ = Decision::Drop;
            return false;
        }
        size_t dot = i.name.rfind('.');
        bool has_ext = dot != std::string::npos && dot != 0;
        std::string stem = has_ext ? i.name.substr(0, dot) : i.name;
        std::string ext = has_ext ? i.name.substr(dot + 1) : std::string();
        for (uint64_t n = 2;; ++n) {
            std::string candidate = stem + " " + std::to_string(n);
            if (has_ext) candidate += "." + ext;
            std::string ck = key_of(candidate);
            if (given_.contains(ck) || used_.contains(ck)) continue;
            used_.insert(ck);
            old_name_ = i.name;
            new_name_ = candidate;
            break;
        }
        decision_ = Decision::Rename;
        i.name = new_name_;
        return true;
    }

private:
    static std::string key_of(std::string_view name) { return std::string(fold::key(name).view()); }

    enum class Decision { Keep, Drop, Rename };
    bool active_ = false;
    std::unordered_set<std::string> given_, used_;
    std::unordered_map<std::string, FileIdentity> first_holder_;
    Decision decision_ = Decision::Keep;
    std::string old_name_, new_name_;
};

uint64_t file_size(const InputItem& i) {
    return i.kind == InputKind::File ? static_cast<uint64_t>(std::max<off_t>(i.status.st_size, 0)) : 0;
}

EngineError nothing_to_add() { return EngineError::unsupported("nothing to add (all inputs missing or skipped)"); }

std::vector<InputItem> walk_inputs(const std::vector<fs::path>& inputs, const std::vector<FileIdentity>& excluded,
                                   bool skip_clutter, CreateOutcome& outcome) {
    Walker walk(inputs, excluded, skip_clutter, outcome.warnings, true);
    std::vector<InputItem> out;
    out.reserve(walk.expected_items());
    InputItem item;
    while (walk.next(item)) out.push_back(std::move(item));
    return out;
}

Result<std::vector<InputItem>> gather_inputs(const std::vector<fs::path>& inputs,
                                             const std::vector<FileIdentity>& excluded, bool skip_clutter,
                                             Progress& progress, CreateOutcome& outcome) {
    Walker walk(inputs, excluded, skip_clutter, outcome.warnings, true);
    TopNames tops(walk.roots_kept());
    std::vector<InputItem> items;
    items.reserve(walk.expected_items());
    uint64_t total = 0;
    InputItem item;
    while (walk.next(item)) {
        if (!tops.apply(item)) continue;
        total += file_size(item);
        items.push_back(std::move(item));
    }
    if (items.empty()) return fail(nothing_to_add());
    progress.set_total(total);
    return items;
}

}  // namespace create

// ---- WalkFeed --------------------------------------------------------------

Result<std::unique_ptr<WalkFeed>> WalkFeed::start(const std::vector<fs::path>& inputs,
                                                  const std::vector<FileIdentity>& excluded, bool skip_clutter,
                                                  Progress& progress, CreateOutcome& outcome) {
    std::unique_ptr<WalkFeed> feed(new WalkFeed());
    // Listings made ahead would hold back the first item: the walk runs
    // beside the writer instead.
    feed->walker_ = std::make_unique<create::Walker>(inputs, excluded, skip_clutter, feed->walk_warnings_, false);
    feed->warnings_at_ = outcome.warnings.size();
    if (feed->walker_->roots_kept().empty()) {
        // Nothing will be kept: the walk's warnings are all there is.
        feed->walk(progress);
        feed->finish(outcome);
        return fail(create::nothing_to_add());
    }
    feed->tops_ = std::make_unique<create::TopNames>(feed->walker_->roots_kept());
    WalkFeed* f = feed.get();
    try {
        feed->thread_ = start_thread("ombix-walk", [f, &progress] { f->walk(progress); });
    } catch (const std::system_error&) {
        feed->walk(progress);  // the whole walk now; the channel has room for it
    }
    return feed;
}

WalkFeed::~WalkFeed() { stop(); }

void WalkFeed::stop() {
    stop_.store(true, std::memory_order_relaxed);
    items_.drop_receiver();
    if (thread_.joinable()) thread_.join();
}

void WalkFeed::walk(Progress& progress) {
    std::vector<InputItem> batch;
    uint64_t total = 0;
    InputItem item;
    while (!stop_.load(std::memory_order_relaxed) && !progress.cancelled() && walker_->next(item)) {
        if (tops_ && !tops_->apply(item)) continue;
        total += create::file_size(item);
        batch.push_back(std::move(item));
        if (batch.size() == kBatch && !items_.send(std::exchange(batch, {}))) return;
    }
    if (!batch.empty()) (void)items_.send(std::move(batch));
    if (!stop_.load(std::memory_order_relaxed) && !progress.cancelled()) progress.set_total(total);
    items_.close();
}

const InputItem* WalkFeed::next() {
    if (pos_ + 1 < batch_.size()) return &batch_[++pos_];
    std::optional<std::vector<InputItem>> got = items_.receive();
    if (!got || got->empty()) return nullptr;
    batch_ = std::move(*got);
    pos_ = 0;
    return &batch_[0];
}

void WalkFeed::finish(CreateOutcome& outcome) {
    stop();
    // The walk's warnings go before the writer's, as when it ran first.
    const size_t at = std::min(warnings_at_, outcome.warnings.size());
    outcome.warnings.insert(outcome.warnings.begin() + static_cast<ptrdiff_t>(at),
                            std::make_move_iterator(walk_warnings_.begin()),
                            std::make_move_iterator(walk_warnings_.end()));
    walk_warnings_.clear();
}

// ---- InputFileReader ------------------------------------------------------

InputFileReader::~InputFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<std::unique_ptr<InputFileReader>> InputFileReader::open(const fs::path& path, Progress& progress) {
    return open_in(AT_FDCWD, path.c_str(), progress);
}

IoResult<std::unique_ptr<InputFileReader>> InputFileReader::open_in(int folder, const char* name, Progress& progress) {
    // Not following a link and not blocking on a pipe that replaced the
    // file since it was gathered.
    OMBIX_ASSIGN(int fd, sys::open_regular(folder, name, O_NOFOLLOW));
    return std::make_unique<InputFileReader>(fd, progress);
}

IoResult<size_t> InputFileReader::read(std::span<uint8_t> buf) {
    if (progress_.cancelled()) return fail(EngineError::into_io(EngineError::cancelled()));
    const bool first = !started_;
    started_ = true;
    if (pos_ == len_ && (first || buf.size() >= kDirect)) return read_direct(buf);
    if (pos_ == len_) {
        if (!buf_) buf_.reset(new uint8_t[kCapacity]);
        OMBIX_ASSIGN(const size_t r, sys::read(fd_, std::span(buf_.get(), kCapacity)));
        pos_ = 0;
        len_ = r;
    }
    const size_t n = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), buf_.get() + pos_, n);
    pos_ += n;
    progress_.add_done(n);
    progress_.report_throttled();
    return n;
}

IoResult<size_t> InputFileReader::read_direct(std::span<uint8_t> buf) {
    if (progress_.cancelled()) return fail(EngineError::into_io(EngineError::cancelled()));
    OMBIX_ASSIGN(const size_t n, sys::read(fd_, buf.first(std::min(buf.size(), kMaxReadChunk))));
    progress_.add_done(n);
    progress_.report_throttled();
    return n;
}

}  // namespace ombix
