// The public face of extraction: what a caller asks for (ExtractOptions),
// what it gets back (ExtractOutcome), how a name already in use is settled
// (the conflict policy and question), and the log of items written. Kept
// apart from the output machinery so callers and readers need not see it.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombix {

namespace fs = std::filesystem;

// What happens when a destination item exists.
enum class ConflictPolicy : uint8_t { Skip = 0, Replace = 1, KeepBoth = 2, Ask = 3 };

// The user's answer byte; any other value counts as Skip.
enum class ConflictChoice : uint8_t { Replace = 0, Skip = 1, KeepBoth = 2 };

struct ConflictAnswer {
    ConflictChoice choice = ConflictChoice::Skip;
    bool apply_to_all = false;
};

// Asked, from any writing thread, when a destination item exists and the
// policy is Ask. May block as long as the user needs.
class ConflictQuestion {
public:
    virtual ~ConflictQuestion() = default;
    virtual ConflictAnswer ask(const fs::path& existing) = 0;
};

// A question answered by a callable (tests, simple callers).
class FnConflictQuestion final : public ConflictQuestion {
public:
    using Fn = std::function<ConflictAnswer(const fs::path&)>;
    explicit FnConflictQuestion(Fn fn) : fn_(std::move(fn)) {}
    ConflictAnswer ask(const fs::path& existing) override { return fn_(existing); }

private:
    Fn fn_;
};

// For an extraction repeated after a password error: items whose status
// changed at or after the job's start were written by this job and are
// replaced without asking; others go to the wrapped question (Skip without).
class SameJobConflictQuestion final : public ConflictQuestion {
public:
    SameJobConflictQuestion(struct timespec job_start, std::shared_ptr<ConflictQuestion> inner = nullptr)
        : start_(job_start), inner_(std::move(inner)) {}
    // The start time taken now from the real-time clock.
    static struct timespec now();
    ConflictAnswer ask(const fs::path& existing) override;

private:
    struct timespec start_;
    std::shared_ptr<ConflictQuestion> inner_;
};

// The items an extraction created, each recorded as it was made: files and
// links under their final names (keep-both names included) and the folders
// it had to make. Lets a caller show what was written, remove exactly that,
// or recognise its own items when the job is repeated. Thread-safe.
class WrittenLog {
public:
    void add(const fs::path& item);
    bool contains(const fs::path& item) const;
    // In the order they were made.
    std::vector<fs::path> items() const;
    size_t size() const;

private:
    // The slot of the item's text in index_ (0 there: absent).
    size_t find(std::string_view item, uint64_t hash) const;
    std::string_view at(uint32_t n) const;
    void grow();

    // Compact, as a run may make millions of items: the texts one after
    // another, where each begins, and an open-addressing index of item
    // numbers plus one.
    mutable std::mutex lock_;
    std::string text_;
    std::vector<uint64_t> starts_;
    std::vector<uint32_t> index_;
};

struct ExtractOptions {
    // Sorted, duplicate-free entry indices in listing order; none = all.
    std::optional<std::vector<uint32_t>> selection;
    // The archive's quarantine attribute (output::read_quarantine).
    std::optional<std::vector<uint8_t>> quarantine;
    // A leading archive folder removed from every entry path.
    std::optional<std::string> strip_prefix;
    uint32_t writers = 0;  // writer lanes; 0 means 4
    std::shared_ptr<ConflictQuestion> question;
    bool restore_permissions = false;
    bool merge_appledouble = false;
    ConflictPolicy policy = ConflictPolicy::Skip;
    // Told of every item created, when set.
    std::shared_ptr<WrittenLog> written;
};

struct ExtractOutcome {
    std::vector<std::string> warnings;
    uint64_t files = 0;    // regular files, hard links included
    uint64_t folders = 0;  // folder entries made or found in place
    uint64_t links = 0;    // symbolic links
    uint64_t skipped = 0;
    uint64_t bytes = 0;
};

}  // namespace ombix
