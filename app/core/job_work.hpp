// The bodies of window jobs, free of any toolkit: a test or an extraction
// of a window's selection (or the whole archive) on the job's thread, the
// conflict question that waits for the main thread's answer, the rule of a
// repeated extraction, the clean-up after a password error, and what to show
// in the file manager afterwards. The platform layer starts the threads,
// carries the questions to dialogs and shows the results.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/jobs.hpp"
#include "app/core/listing.hpp"
#include "engine/extract/options.hpp"

namespace ombix::app::jobs {

namespace fs = std::filesystem;

// What a job takes from its window.
struct JobSelection {
    std::string archive;
    std::vector<uint32_t> nodes;               // none: the whole archive
    std::optional<std::string> strip_prefix;  // the shown folder, when items land relative to it
    ListingPtr listing;                        // complete
    int top_count = 0;
    bool merge_apple_double = true;
    // Items written by earlier attempts of this extraction that stopped at
    // a password; they are replaced without asking.
    std::shared_ptr<WrittenLog> earlier_attempts;
};

// The sorted, duplicate-free entries of the selected nodes; none for the
// whole archive.
std::optional<std::vector<uint32_t>> selection_entries(const JobSelection& sel);

// A one-message reply from the main thread. The asking thread waits; the
// answering side sends once or lets go, and letting go without an answer
// wakes the waiter with nothing. A quit ends the wait with nothing too: the
// main thread, which would answer, waits for the job to end (a session's
// SIGTERM arrives while a question is open).
template <class T>
class Reply {
public:
    void send(T value) {
        std::lock_guard g(lock_);
        if (!done_) value_ = std::move(value);
        done_ = true;
        cv_.notify_all();
    }
    void close() {
        std::lock_guard g(lock_);
        done_ = true;
        cv_.notify_all();
    }
    std::optional<T> wait(const JobTracker& jobs = JobTracker::global()) {
        std::unique_lock g(lock_);
        while (!cv_.wait_for(g, std::chrono::milliseconds(100), [&] { return done_; }))
            if (jobs.quitting()) return std::nullopt;
        return value_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::optional<T> value_;
    bool done_ = false;
};

// The answering end: closes the reply when dropped unanswered.
template <class T>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<Reply<T>> r) : reply_(std::move(r)) {}
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() {
        if (reply_) reply_->close();
    }
    void send(T value) {
        if (reply_) reply_->send(std::move(value));
        reply_.reset();
    }

private:
    std::shared_ptr<Reply<T>> reply_;
};

// Asks the main thread about an existing item and waits: `post` hands the
// item and the answering end over; no answer is Skip for all.
class PostedConflictQuestion final : public ConflictQuestion {
public:
    using Post = std::function<void(fs::path existing, std::shared_ptr<ReplySender<ConflictAnswer>> reply)>;
    explicit PostedConflictQuestion(Post post) : post_(std::move(post)) {}
    ConflictAnswer ask(const fs::path& existing) override;

private:
    Post post_;
};

// For a repeated extraction: an item an earlier attempt of the same job
// wrote is replaced without asking; any other goes to the inner question
// (Skip without one).
class RepeatedJobQuestion final : public ConflictQuestion {
public:
    RepeatedJobQuestion(std::shared_ptr<WrittenLog> earlier, std::shared_ptr<ConflictQuestion> inner)
        : earlier_(std::move(earlier)), inner_(std::move(inner)) {}
    ConflictAnswer ask(const fs::path& existing) override;

private:
    std::shared_ptr<WrittenLog> earlier_;
    std::shared_ptr<ConflictQuestion> inner_;
};

struct TestResult {
    Status status;
    uint64_t items = 0;
};
TestResult run_test(const JobSelection& sel, std::optional<std::string> password, const CancelFlag& cancel,
                    const ProgressSink* sink, const Opener& open = {});

// Where an extraction goes: the folder itself, or a new folder of that
// name made inside it by the job (exclusively, the next free name when taken).
struct ExtractTarget {
    fs::path folder;
    std::optional<std::string> new_folder;
};

struct ExtractResult {
    Result<ExtractOutcome> outcome = fail(EngineError::cancelled());
    fs::path destination;      // where the items went (the new folder when one was made)
    bool folder_made = false;  // this attempt made `destination`
    std::shared_ptr<WrittenLog> written = std::make_shared<WrittenLog>();
};

struct ExtractRun {
    std::optional<std::string> password;
    std::optional<std::vector<uint8_t>> quarantine;
    CancelFlag cancel;
    const ProgressSink* sink = nullptr;
    std::shared_ptr<ConflictQuestion> question;  // the user's answers
    ConflictPolicy policy = ConflictPolicy::Ask;
};

// One attempt of an extract job. After a password error it removes what
// this attempt created when it made its own folder (the folder too, when
// that leaves it empty), and otherwise records the attempt's items in the
// selection so that the next attempt replaces them without asking. After any
// other failure a folder it made is removed only when empty.
ExtractResult run_extract(JobSelection& sel, const ExtractTarget& target, const ExtractRun& run,
                          const Opener& open = {});

// Removes the given items that still exist, deepest first; folders only
// when empty. Then `folder` itself when empty.
void remove_created(const WrittenLog& log, const std::optional<fs::path>& folder);

// The top-level items an extraction wrote into `destination`, in the order
// written; what the file manager is asked to select.
std::vector<fs::path> top_level_items(const WrittenLog& log, const fs::path& destination);

// Whether an error asks for a password (and the job is repeated with one).
bool is_password_error(const EngineError& e);

}  // namespace ombix::app::jobs
