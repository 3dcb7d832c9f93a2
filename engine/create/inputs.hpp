// The inputs of a new archive: the options of a create job, the walk that
// turns the user's paths into an ordered list of items (links stored as
// links, other non-regular files left out with a warning, clutter skipped
// on request, folder loops cut), the renaming of top-level names that fold
// alike, the same walk as a feed taken while it goes on, the result record,
// and the cancellable reader of input files.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/archive/format.hpp"
#include "engine/base/channel.hpp"
#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/io/io.hpp"

namespace ombix {

// The compression preset: 0 fast, 1 normal, 2 best (anything above counts
// as best).
enum class LevelPreset : uint8_t { Fast = 0, Normal = 1, Best = 2 };

struct CreateOptions {
    std::optional<uint64_t> split_size;  // none: one file; 0 is refused
    std::optional<std::string> password;  // ZIP only
    uint64_t threads = 0;                 // 0: the online processors (4 when unknown)
    bool replace = false;
    bool skip_clutter = false;
    LevelPreset level = LevelPreset::Normal;
    ArchiveFormat format = ArchiveFormat::Zip;
};

enum class InputKind : uint8_t { File = 0, Folder = 1, Symlink = 2 };

// One file, folder or symbolic link to store.
struct InputItem {
    std::filesystem::path source;
    std::string name;  // "/"-separated, no leading or trailing "/"
    struct stat status {};  // read without following a final link
    InputKind kind = InputKind::File;
};

// (device, inode)
using FileIdentity = std::pair<uint64_t, uint64_t>;

// The result of a create or edit job's writing.
struct CreateOutcome {
    std::vector<std::string> warnings;  // "{source path}: {message}"
    std::vector<std::filesystem::path> outputs;
    uint64_t files = 0, folders = 0, links = 0;
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
};
// The application's name for the same record.
using CreateSummary = CreateOutcome;

namespace create {

class Walker;
class TopNames;

// Whether a last name component is Finder clutter (.DS_Store, ._x, ...).
bool is_clutter(std::string_view name);

// The inputs in the order given, each folder followed by its contents
// (depth first, names in byte order). Never fails: problems become warning
// lines and the input is left out.
std::vector<InputItem> walk_inputs(const std::vector<std::filesystem::path>& inputs,
                                   const std::vector<FileIdentity>& excluded, bool skip_clutter,
                                   CreateOutcome& outcome);

// walk_inputs, then top-level names that fold alike renamed ("a 2") or,
// for the same item given twice, dropped; sets the progress total to the
// sum of the file sizes. Unsupported "nothing to add (all inputs missing
// or skipped)" when nothing remains.
Result<std::vector<InputItem>> gather_inputs(const std::vector<std::filesystem::path>& inputs,
                                             const std::vector<FileIdentity>& excluded, bool skip_clutter,
                                             Progress& progress, CreateOutcome& outcome);

// The identity of whatever is at path (following links), if anything.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);
std::optional<FileIdentity> identity_of_fd(int fd);

// The thread count a create job uses: the option, or the online
// processors (4 when the system does not tell) for 0.
unsigned thread_count(uint64_t option);

// The text of an I/O error in a warning line.
std::string warning_text(const IoError& e);

}  // namespace create

// Items one at a time in archive order.
class InputFeed {
public:
    virtual ~InputFeed() = default;
    // The next item, valid until the next call; null at the end.
    virtual const InputItem* next() = 0;
};

// A gathered list as a feed.
class ListFeed final : public InputFeed {
public:
    explicit ListFeed(const std::vector<InputItem>& items) : items_(items) {}
    const InputItem* next() override { return pos_ < items_.size() ? &items_[pos_++] : nullptr; }

private:
    const std::vector<InputItem>& items_;
    size_t pos_ = 0;
};

// gather_inputs on a thread of its own, its items taken as the walk finds
// them: a tar's writer reads the first files while the rest are listed.
// The progress total is set once the walk has ended (not known before).
// The walk stops at cancellation or when the feed goes.
class WalkFeed final : public InputFeed {
public:
    // The roots are checked here: Unsupported "nothing to add (all inputs
    // missing or skipped)", with the walk's warnings in outcome, when none
    // would be stored.
    static Result<std::unique_ptr<WalkFeed>> start(const std::vector<std::filesystem::path>& inputs,
                                                   const std::vector<FileIdentity>& excluded, bool skip_clutter,
                                                   Progress& progress, CreateOutcome& outcome);
    ~WalkFeed() override;
    WalkFeed(const WalkFeed&) = delete;
    WalkFeed& operator=(const WalkFeed&) = delete;

    // Taken on one thread only.
    const InputItem* next() override;

    // Ends the walk (if still going) and puts its warnings into outcome
    // before those added since start.
    void finish(CreateOutcome& outcome);

private:
    static constexpr size_t kBatch = 256;

    WalkFeed() = default;
    void walk(Progress& progress);
    void stop();

    std::unique_ptr<create::Walker> walker_;
    std::unique_ptr<create::TopNames> tops_;
    std::vector<std::string> walk_warnings_;  // the walk's thread's until joined
    size_t warnings_at_ = 0;
    Channel<std::vector<InputItem>> items_{SIZE_MAX};  // unbounded: the walk never waits
    std::vector<InputItem> batch_;
    size_t pos_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A reader over one input file: fails with Cancelled once the job is
// cancelled, counts the bytes into the progress with throttled reports.
// A read finding the buffer empty goes straight into the caller's buffer
// when it is the file's first read or asks for 64 KiB or more, so whole
// small files and large pieces cost one system call and no copy; only
// small pieces after the first are served from the 1 MiB buffer.
class InputFileReader final : public ByteSource {
public:
    static constexpr size_t kCapacity = 1u << 20;
    static constexpr size_t kDirect = 64u << 10;

    // Takes ownership of fd.
    InputFileReader(int fd, Progress& progress) : fd_(fd), progress_(progress) {}
    ~InputFileReader() override;
    InputFileReader(const InputFileReader&) = delete;
    InputFileReader& operator=(const InputFileReader&) = delete;

    static IoResult<std::unique_ptr<InputFileReader>> open(const std::filesystem::path& path, Progress& progress);
    // The same for name inside an open folder (AT_FDCWD: name is a path).
    static IoResult<std::unique_ptr<InputFileReader>> open_in(int folder, const char* name, Progress& progress);

    IoResult<size_t> read(std::span<uint8_t> buf) override;
    // One read straight into buf whatever its size, bypassing the buffer
    // (for callers that never mix it with read()).
    IoResult<size_t> read_direct(std::span<uint8_t> buf);
    int fd() const { return fd_; }

private:
    int fd_;
    Progress& progress_;
    std::unique_ptr<uint8_t[]> buf_;  // allocated at the first buffered read, not zeroed
    size_t pos_ = 0, len_ = 0;
    bool started_ = false;
};

}  // namespace ombix
