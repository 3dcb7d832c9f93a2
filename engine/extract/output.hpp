// Extraction output: every byte an extraction writes goes through one
// OutputSession, which keeps items below the destination, settles name
// conflicts, and restores permissions, times and extended attributes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/base/pages.hpp"
#include "engine/extract/appledouble.hpp"
#include "engine/extract/options.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/base/error.hpp"
#include "engine/base/hash_set.hpp"
#include "engine/io/fsx.hpp"
#include "engine/io/io.hpp"
#include "engine/base/progress.hpp"

namespace ombix {

namespace fs = std::filesystem;

// What a reader passes for one entry (borrowed for the call).
struct OutputEntry {
    std::string_view path;  // as the archive names it; sanitized here
    uint64_t size = 0;      // declared size (preallocation, companions)
    std::optional<uint32_t> mode;
    EntryTime time;
    // The entry has holes (a sparse member): zero blocks are left as holes
    // and no space is reserved ahead.
    bool sparse = false;
};

// The 1 MiB buffer of one writing thread, lent to each file it writes.
// Its pages come from pages::allocate: filled once, they cost one fault
// rather than 256.
class WorkerBuffer {
public:
    static constexpr size_t kSize = 1u << 20;
    WorkerBuffer() : data_(pages::allocate(kSize)) {
        if (!data_) throw std::bad_alloc();
    }
    std::span<uint8_t> span() { return {data_.get(), kSize}; }
    uint8_t* data() { return data_.get(); }

private:
    pages::Buffer data_;
};

// A folder whose mode and times are applied when the extraction completes.
struct DeferredFolder {
    std::string path;
    std::optional<uint32_t> mode;
    EntryTime time;
    uint64_t depth = 0;
    std::string rel;  // sanitized path
};

// Result of resolving an entry path against the destination.
struct ResolvedDestination {
    enum class Action : uint8_t { Create = 0, Replace = 1, KeepBoth = 2 };
    std::string rel;  // sanitized path
    fs::path dest;    // absolute destination (for messages)
    Action action = Action::Create;
    // Where the item is made: its folder, held open, and its name there.
    fsx::FolderRef folder;
    std::string name;
};

// The kind-collision sets and per-lane tickets that keep archive order
// among writers. Guarded by the session's order mutex when installed there.
class CollisionTables {
public:
    explicit CollisionTables(size_t lanes = 0);

    // Asked, for each folder of a path not met before, whether a file of
    // that name came first: the folder as the archive spells it, and its
    // key for noted_unmade.
    using FileCheck = std::function<bool(std::string_view folder, uint64_t key)>;

    // Nothing, or the message that refuses the entry. With a check, file
    // names are not kept here: the caller answers for them (from what it
    // made and what it noted), so the tables hold only folders.
    std::optional<std::string_view> add_folder(std::string_view path, const FileCheck* check = nullptr);
    std::optional<std::string_view> add_file(std::string_view path, const FileCheck* check = nullptr);
    // A file name that was let in but whose item was not made under it
    // (skipped, kept under another name): still a file of the archive.
    void note_unmade(std::string_view path);
    bool noted_unmade(uint64_t key) const { return unmade_.contains(key); }

    size_t lane_count() const { return tickets.size(); }

    std::vector<uint64_t> tickets;
    std::vector<uint64_t> done_counts;
    // The latest job of each folded name: its lane and ticket there.
    struct Turn {
        uint64_t ticket;
        size_t lane;
    };
    std::unordered_map<uint64_t, Turn> latest;  // fold hash -> turn

private:
    uint64_t prefix_hash(uint64_t previous, std::string_view component) const;
    // The key of a whole path; none past the longest path.
    std::optional<uint64_t> file_key(std::string_view path) const;

    std::string last_folder_;
    HashSet64 file_hashes_;
    HashSet64 folder_hashes_;
    HashSet64 unmade_;
    uint64_t key0_, key1_;
};

class OutputSession;
class WritePipeline;

// One regular file being written by one thread through its worker buffer.
// Ends in OutputSession::finish or discard(); dropping it discards it.
class OutputFile final : public ByteSink {
public:
    OutputFile(OutputFile&& o) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile() override;

    // Byte-stream write: may accept fewer bytes than offered.
    IoResult<size_t> write(std::span<const uint8_t> data);
    IoStatus write_all(std::span<const uint8_t> data) override;
    // Writes what the buffer holds.
    Status flush();
    // Copies the reader to the file; damaged input is Corrupt, a cancel
    // Cancelled. Returns the bytes copied.
    Result<uint64_t> copy_from(ByteSource& reader, Progress& progress, std::string_view name);
    // Removes what was written (or the temporary file) and closes.
    void discard();

    // The file being written: the destination, or its keep-both name.
    const fs::path& path() const { return path_; }

private:
    friend class OutputSession;
    OutputFile(OutputSession& s, WorkerBuffer& buf) : session_(&s), worker_(&buf), buffer_(buf.data()) {}
    IoStatus flush_io();
    // One write(2) of at most n bytes, or for a sparse file a seek over a
    // leading run of zero blocks; the bytes passed.
    IoResult<size_t> put(const uint8_t* data, size_t n);

    OutputSession* session_;
    WorkerBuffer* worker_;
    fs::path path_;
    std::optional<std::string> entry_path_;  // set for keep-both names
    // The data is written under the name temp_ in folder_ and takes the
    // name name_ there only when complete.
    std::string temp_;
    fsx::FolderRef folder_;
    std::string name_;
    std::string archive_path_;  // as the reader named it (warnings)
    std::string rel_;           // sanitized path
    ResolvedDestination::Action action_ = ResolvedDestination::Action::Create;
    EntryTime time_;
    uint8_t* buffer_;
    uint64_t buffered_ = 0;
    uint64_t bytes_written_ = 0;
    std::optional<PendingAppleDouble> appledouble_;
    uint64_t path_hash_ = 0;
    uint64_t preallocated_ = 0;
    int fd_ = -1;
    bool done_ = false;
    bool sparse_ = false;
    bool ends_in_hole_ = false;
};

class OutputSession {
public:
    // The longest destination path (bytes of root + '/' + sanitized path).
    static constexpr uint64_t kMaxPath = 4095;
    static constexpr std::string_view kTooLong = "path or name too long (4096 bytes a path, 255 a name)";

    OutputSession(const OutputSession&) = delete;
    OutputSession& operator=(const OutputSession&) = delete;
    ~OutputSession();

    // Prepares the destination (missing folders made) and builds the session.
    static Result<std::unique_ptr<OutputSession>> create(const fs::path& dest, const ExtractOptions& options);
    // Settles held companions, applies deferred folder metadata, and returns
    // the outcome. Call once, after every writing thread has stopped.
    static Result<ExtractOutcome> complete(std::unique_ptr<OutputSession> session);

    const fs::path& root() const { return root_; }

    // Paths.
    std::optional<std::string> sanitize_path(std::string_view archive_path) const;
    Result<fs::path> create_parents(std::string_view rel);
    bool too_long(std::string_view rel) const;

    // Warnings and skips.
    void warn(std::string line);
    void skip_with_warning(std::string_view archive_path, std::string_view message);

    // Conflicts. Nothing means skipped (warning recorded).
    Result<std::optional<ResolvedDestination>> resolve_destination(std::string_view archive_path, bool check);

    // Files.
    Result<std::optional<OutputFile>> begin(const OutputEntry& entry, WorkerBuffer& buffer);
    // settle_first: a name in use meets the policy before anything is
    // written; otherwise only when the file is moved into place, which
    // saves a lookup a file when the data is at hand already.
    Result<std::optional<OutputFile>> create_file(const OutputEntry& entry, WorkerBuffer& buffer,
                                                  bool settle_first = true);
    Result<std::optional<OutputFile>> open_or_divert(const OutputEntry& entry, WorkerBuffer& buffer,
                                                     bool settle_first = true);
    Status finish(OutputFile&& file);
    // begin, copy_from, finish; false when skipped.
    Result<bool> write_entry(ByteSource& reader, const OutputEntry& entry, Progress& progress,
                             WorkerBuffer& buffer);
    // Writes bytes held in memory as one file; false when skipped.
    Result<bool> write_bytes(const OutputEntry& entry, std::span<const uint8_t> data, WorkerBuffer& buffer);
    // An entry whose whole data is at hand, written now in archive order
    // like begin(); false when skipped. An empty one, with no data to lose,
    // is made under its own name at once unless the name is in use.
    Result<bool> write_held(const OutputEntry& entry, std::span<const uint8_t> data, WorkerBuffer& buffer);

    // Folders and links. True when made, false when skipped.
    Status make_folder(const OutputEntry& entry);
    Result<bool> make_symlink(std::string_view archive_path, std::string_view link_text,
                              const EntryTime& time = {});
    Result<bool> make_hard_link(std::string_view archive_path, std::string_view target_archive_path);

    // An item made under its own name in folder.
    void record_written(uint64_t path_hash, const fsx::Folder& folder);
    uint64_t path_hash(std::string_view rel) const;

    // Writes companion data as an ordinary file.
    Status write_plain_file(std::string_view archive_path, std::optional<uint32_t> mode, EntryTime time,
                            std::span<const uint8_t> data, WorkerBuffer& buffer);

    // Archive order (active while a write pipeline runs).
    std::optional<std::string> gate(std::string_view path, bool folder);
    void wait_turn(std::string_view path);

    // Counters as they stand (exact only once the writers have stopped).
    uint64_t skipped() const { return skipped_.load(std::memory_order_relaxed); }
    std::vector<std::string> warnings_snapshot();

private:
    friend class OutputFile;
    friend class WritePipeline;
    OutputSession() = default;

    // An item's folder, held open, and its name there.
    struct Located {
        fsx::FolderRef folder;
        std::string name;
        fs::path path;  // absolute (for messages)
    };
    struct FolderRecord {
        fsx::FolderRef dir;  // held while among the latest kHeldFolders
        bool made = false;   // made by this extraction
    };
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using FolderCache = std::unordered_map<std::string, FolderRecord, TextHash, std::equal_to<>>;
    static constexpr size_t kHeldFolders = 128;

    // The folder at a sanitized path ("" is the destination), made when
    // create is set: opened below the destination without following any
    // link, and held in the folder cache. A link or a file on the way is
    // UnsafePath with its message.
    Result<fsx::FolderRef> folder(std::string_view rel, bool create);
    fsx::FolderRef cached_folder(std::string_view rel);
    // Keeps the folder's descriptor in the cache and returns it held; made
    // when this run created it (then or before).
    fsx::FolderRef hold_folder(std::string_view rel, int fd, bool made);
    // folder(rel, true); an unsafe or too long path skips the item with a
    // warning and gives nothing.
    Result<std::optional<fsx::FolderRef>> folder_or_skip(std::string_view archive_path, std::string_view rel);
    // The existing folder of a sanitized path and the last name; nothing
    // when a folder on the way is missing, a link or a file.
    std::optional<Located> locate(std::string_view rel);
    Result<std::optional<ResolvedDestination>> resolve_destination_impl(std::string_view archive_path, bool check);
    // The kind-collision tables' question (order_lock_ held).
    bool file_came_first(std::unique_lock<std::mutex>& held, std::string_view name, uint64_t key);
    // A file let in by gate() whose item was not made under its name.
    void note_unmade(std::string_view archive_path);
    std::optional<Located> extracted_item(std::string_view rel);
    std::optional<Located> written_item(std::string_view rel);

    Result<std::optional<OutputFile>> create_file_impl(const OutputEntry& entry, WorkerBuffer& buffer,
                                                       bool settle_first);
    // An empty file made under its own name; nothing when the name is in
    // use (the general path settles it), false when skipped.
    Result<std::optional<bool>> create_empty(const OutputEntry& entry);
    // Moves a complete file from its temporary name to its own (or a
    // keep-both) name; false when the policy now skips it.
    Result<bool> commit_file(OutputFile& file);
    // The policy's answer for an item that exists at dest; nothing when
    // skipped (warning recorded).
    Result<std::optional<ResolvedDestination::Action>> settle_existing(std::string_view archive_path,
                                                                       const fs::path& dest, mode_t kind);
    Result<fs::path> keep_both_create(const fs::path& dest, const std::function<int(const fs::path&)>& make);
    void record_keep_both(uint64_t hash, const fs::path& used);
    // Whether the item at a sanitized path (if any) is one this run made
    // under that name: recorded, or in a folder the run made.
    bool own_name(std::string_view rel, uint64_t hash);
    ConflictPolicy ask(const fs::path& dest, ConflictPolicy current);
    // A symbolic link holding text, or (source given) a hard link to it.
    Result<bool> make_link(std::string_view archive_path, std::string_view text, const Located* source,
                           const EntryTime& time = {});
    Status finish_diverted(OutputFile& file);
    void pick_up_held(OutputFile& file);
    Status settle_held();
    void warn_attr_report(const fs::path& item, const output::AttrReport& report);
    std::string shown(const fs::path& p) const;
    void apply_quarantine_path(const fs::path& p) const;

    fs::path root_;
    fsx::FolderRef root_dir_;  // the destination, held for the whole session
    std::optional<std::vector<uint8_t>> quarantine_;
    std::optional<std::string> strip_prefix_;
    std::shared_ptr<ConflictQuestion> question_;
    std::shared_ptr<WrittenLog> written_log_;
    bool restore_permissions_ = false;
    bool merge_appledouble_ = false;

    std::mutex policy_lock_;
    ConflictPolicy policy_ = ConflictPolicy::Skip;
    std::mutex question_lock_;

    std::mutex pending_lock_;
    std::map<std::string, HeldAppleDouble> pending_;
    uint64_t pending_bytes_ = 0;
    std::atomic<uint64_t> pending_count_{0};

    std::mutex folder_lock_;
    FolderCache folder_cache_;       // sanitized folder path -> record
    std::deque<std::string> held_;   // folders holding a descriptor, oldest first

    std::mutex deferred_lock_;
    std::vector<DeferredFolder> deferred_;

    uint64_t path_key0_ = 0, path_key1_ = 0;
    std::mutex written_lock_;
    HashSet64 written_;
    std::unordered_map<uint64_t, std::string> keep_both_written_;  // -> sanitized path used
    HashSet64 keep_both_names_;  // the names used

    std::mutex keep_both_lock_;
    std::unordered_map<std::string, uint32_t> keep_both_next_;

    // Archive order: guarded by order_lock_; ordered_ is set while a
    // pipeline runs.
    std::mutex order_lock_;
    std::condition_variable order_cv_;
    std::optional<CollisionTables> collisions_;
    std::atomic<bool> ordered_{false};

    std::atomic<uint64_t> files_{0}, folders_{0}, links_{0}, skipped_{0}, bytes_{0};

    static constexpr uint64_t kWarningBudget = 16u << 20;
    std::mutex warnings_lock_;
    std::vector<std::string> warnings_;
    uint64_t warning_bytes_ = 0;     // under warnings_lock_
    uint64_t warnings_dropped_ = 0;  // under warnings_lock_
};

namespace output {

// The components of a path, without empty, "." and ".." ones.
std::vector<std::string_view> path_components(std::string_view path);
// Case- and normalisation-insensitive hash of a path: names that may land
// on one item of such a file system hash alike.
uint64_t fold_hash(std::string_view path);
// The fold hash of the path and of its folder: names alike have alike
// folders.
struct FoldHashes {
    uint64_t path;
    uint64_t folder;
};
FoldHashes fold_hashes(std::string_view path);
// A keyed 64-bit hash (SipHash-1-3) and fresh random keys for it.
uint64_t keyed_hash(uint64_t k0, uint64_t k1, std::string_view bytes);
void random_keys(uint64_t& k0, uint64_t& k1);
// The archive's quarantine attribute, at most 256 bytes.
std::optional<std::vector<uint8_t>> read_quarantine(const fs::path& path);
// Whether name is a temporary name of ours (".ombix-{pid}-{n}.tmp"), and
// its process id.
std::optional<pid_t> temp_name_pid(std::string_view name);
// Removes the temporary items in folder left by processes that no longer
// exist; other names, and names of live processes, are never touched.
// Returns the number removed.
uint64_t remove_stale_temps_at(int folder);

}  // namespace output
}  // namespace ombix
