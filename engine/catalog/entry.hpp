// The entry table: one buffer for every normalised path plus fixed-size
// records, and the guard that bounds a listing of untrusted catalogues.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"

namespace ombix {

enum class EntryKind : uint8_t { File = 0, Folder = 1, Symlink = 2, Other = 3 };

// An entry's modification time: none, UTC, or a local wall-clock time
// (a DOS-style civil time counted as if it were UTC).
struct EntryTime {
    enum class Kind : uint8_t { None, Utc, Local };
    Kind kind = Kind::None;
    int64_t seconds = 0;
    uint32_t nanos = 0;

    static EntryTime none() { return {}; }
    static EntryTime utc(int64_t s, uint32_t ns = 0) { return {Kind::Utc, s, ns}; }
    static EntryTime local(int64_t s, uint32_t ns = 0) { return {Kind::Local, s, ns}; }
    bool is_none() const { return kind == Kind::None; }

    // The two 16-bit DOS fields as a local time; none for impossible fields.
    static EntryTime from_dos(uint16_t date, uint16_t time);

    // Seconds and nanoseconds since the epoch in UTC; local times go
    // through the time zone (mktime). None for no time.
    std::optional<std::pair<int64_t, uint32_t>> to_unix() const;

    friend bool operator==(const EntryTime&, const EntryTime&) = default;
};

namespace entry_flags {
inline constexpr uint8_t kEncrypted = 1 << 0;
inline constexpr uint8_t kPackedKnown = 1 << 1;
inline constexpr uint8_t kModeKnown = 1 << 2;
inline constexpr uint8_t kTimeUtc = 1 << 3;
inline constexpr uint8_t kTimeLocal = 1 << 4;
}  // namespace entry_flags

// What a lister hands over for one entry (borrowed for the call).
struct NewEntry {
    std::optional<uint64_t> packed;
    std::optional<uint32_t> mode;
    EntryTime time;
    std::string_view path;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint8_t flags = 0;  // bit 0: encrypted
    EntryKind kind = EntryKind::File;
};

// One packed record of the table.
struct Entry {
    uint64_t size;
    uint64_t packed;
    int64_t seconds;
    uint64_t offset;
    uint32_t name_offset;
    uint32_t name_len_flags;  // low 24 bits length, high 8 bits flags
    uint32_t mode;
    uint32_t nanos_kind;  // low 30 bits nanoseconds, high 2 bits kind

    uint32_t name_len() const { return name_len_flags & 0xFFFFFF; }
    uint8_t flags() const { return static_cast<uint8_t>(name_len_flags >> 24); }
    bool encrypted() const { return flags() & entry_flags::kEncrypted; }
    std::optional<uint64_t> packed_size() const {
        return (flags() & entry_flags::kPackedKnown) ? std::optional(packed) : std::nullopt;
    }
    std::optional<uint32_t> mode_bits() const {
        return (flags() & entry_flags::kModeKnown) ? std::optional(mode) : std::nullopt;
    }
    uint32_t nanos() const { return nanos_kind & 0x3FFFFFFF; }
    EntryKind kind() const { return static_cast<EntryKind>(nanos_kind >> 30); }
    EntryTime time() const;
};
static_assert(sizeof(Entry) == 48);

class EntrySink {
public:
    virtual ~EntrySink() = default;
    virtual void add_entry(const NewEntry& e) = 0;
};

namespace entry {
inline constexpr uint64_t kMaxEntries = 4294967295ull;
inline constexpr uint64_t kMaxNameBytes = 1073741824ull;
inline constexpr size_t kMaxName = 65536;

// Appends the path normalised: empty and "." components dropped, one '/'
// between the rest.
void append_path(std::string& buf, std::string_view path);
// The path without its leading and trailing '/' characters.
std::string_view trim_slashes(std::string_view path);
}  // namespace entry

class EntryTable final : public EntrySink {
public:
    Result<uint32_t> push(const NewEntry& e);
    void add_entry(const NewEntry& e) override { (void)push(e); }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Entry& entry(size_t i) const { return entries_.at(i); }
    std::string_view path(size_t i) const {
        const Entry& e = entries_.at(i);
        return std::string_view(names_).substr(e.name_offset, e.name_len());
    }
    std::pair<const Entry&, std::string_view> get(size_t i) const { return {entry(i), path(i)}; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::string& names() const { return names_; }

    // Advances the cursor to the first index whose entry is encrypted.
    template <class It>
    std::optional<uint32_t> first_encrypted(It& cur, It end) const {
        for (; cur != end; ++cur)
            if (entries_.at(*cur).encrypted()) return static_cast<uint32_t>(*cur);
        return std::nullopt;
    }

    // Lets tests exercise the names budget without a gigabyte of names.
    void set_name_budget_for_test(uint64_t b) { name_budget_ = b; }

private:
    std::string names_;
    std::vector<Entry> entries_;
    uint64_t name_budget_ = entry::kMaxNameBytes;
};

// The sink wrapper that refuses listings over the limits and stops the
// reader through the Progress stop flag.
class ListGuard final : public EntrySink {
public:
    using ListFn = std::function<Status(EntrySink&, Progress&)>;

    ListGuard(EntrySink& inner, Progress& progress) : inner_(inner), progress_(progress) {}

    // Runs a list operation behind a fresh guard; a limit error replaces the
    // operation's own result.
    static Status run(const ListFn& list, EntrySink& sink, Progress& progress);

    void add_entry(const NewEntry& e) override;

    const std::optional<EngineError>& error() const { return error_; }
    void set_name_budget_for_test(uint64_t b) { name_budget_ = b; }

private:
    uint64_t novelty(std::string_view folder);

    std::array<std::string, 4> recent_;
    std::optional<EngineError> error_;
    EntrySink& inner_;
    Progress& progress_;
    uint64_t accepted_ = 0;
    uint64_t name_bytes_ = 0;
    uint64_t name_budget_ = entry::kMaxNameBytes;
    uint64_t folder_budget_used_ = 0;
    size_t ring_pos_ = 0;
};

}  // namespace ombix
