// Listing an archive for a window: the listing thread's body, the model
// that receives entries and sends partial trees on a doubling schedule
// (first after 50 ms, then at least 1 s, 2 s, 4 s ... apart, the clock read
// once per 256 entries), and the events the window applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/catalog/tree.hpp"

namespace ombix::app {

// What a listing hands its window; immutable once built, shared.
struct ArchiveListing {
    EntryTable table;
    Tree tree;
    bool complete = false;
    uint8_t entry_flags = 0;  // OR of all entries' flags; bit 0: something is encrypted
    bool edit_allowed = false;
    ArchiveFormat format = ArchiveFormat::None;

    bool encrypted() const { return entry_flags & entry_flags::kEncrypted; }
};
using ListingPtr = std::shared_ptr<const ArchiveListing>;

struct ListEvent {
    struct NeedPassword {
        bool wrong;
    };
    struct Failed {
        std::string text;
    };
    std::variant<ListingPtr, NeedPassword, Failed> what;
};
using ListSink = std::function<void(ListEvent)>;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The EntrySink of one listing.
class ListModel final : public EntrySink {
public:
    ListModel(ListSink sink, const CancelFlag& cancel, Progress& progress, bool hide_hidden, bool merge_apple_double,
              ArchiveFormat format, Clock clock);

    void add_entry(const NewEntry& e) override;

    // The table refused an entry: the listing stops and fails with this,
    // since later rows would no longer match the reader's entry numbers.
    const std::optional<EngineError>& refusal() const { return refusal_; }
    EntryTable take_table() { return std::move(table_); }
    uint8_t entry_flags() const { return entry_flags_; }
    // Lets tests reach the table's refusal without a gigabyte of names.
    void set_name_budget_for_test(uint64_t b) { table_.set_name_budget_for_test(b); }

private:
    void snapshot();

    EntryTable table_;
    ListSink sink_;
    CancelFlag cancel_;
    Progress& progress_;
    Clock clock_;
    std::chrono::steady_clock::time_point next_snapshot_;
    std::chrono::nanoseconds interval_ = std::chrono::milliseconds(50);
    std::optional<EngineError> refusal_;
    uint8_t entry_flags_ = 0;
    bool hide_hidden_;
    bool merge_;
    ArchiveFormat format_;
};

struct ListingJob {
    std::string path;
    std::optional<std::string> password;
    CancelFlag cancel;
};

// Opens the archive, runs its reader's listing (any reader in tests) and
// sends the events; nothing when cancelled.
using Opener = std::function<Result<ArchiveReaderPtr>(const std::string& path, const OpenOptions& options)>;
void list_worker(ListingJob job, const ListSink& sink, const Opener& open = {}, const Clock& clock = {});

// The event for a failed open or listing.
ListEvent event_for_error(const EngineError& e, bool had_password);

// Whether the engine's rules let the archive be changed: one-volume ZIP,
// not named like a volume, the first entry at the very start of the file.
bool edit_allowed(ArchiveFormat format, const std::string& path, uint32_t volume_count, const EntryTable& table);

}  // namespace ombix::app
