// The random-access reader kit: a reader that knows its whole catalogue up
// front and can open any entry's data (ZIP, 7z, xar, disc images) hands the
// catalogue and an opener; the driver does the rest once for all of them:
// selection, folders and kind collisions first in catalogue order, entries
// whose destinations may be one item kept in order, pool workers taking
// the costliest jobs first, entries sharing one decoding unit (7z solid
// blocks, CAB folders) decoded by one worker in order, links last, specials
// warned and skipped, "test reads to the end", cancel and progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/base/secret.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/extract/options.hpp"
#include "engine/io/io.hpp"

namespace ombix::kit {

inline constexpr uint32_t kNoUnit = UINT32_MAX;

// What the driver needs beyond the listing record of one entry.
struct EntryHints {
    // Work to decode the entry (its packed bytes, or the unit's): jobs of
    // 4 MiB and more run first, costliest first.
    uint64_t cost = 0;
    // Entries of one decoding unit are decoded in catalogue order by one
    // worker, through open_unit; kNoUnit for entries opened alone.
    uint32_t unit = kNoUnit;
    // Symbolic link text or hard link target (archive path) when the
    // catalogue holds it; a symbolic link without it has its text as data.
    std::optional<std::string_view> link_target;
    bool hard_link = false;
    // Set when the entry cannot be extracted (unsupported method...):
    // skipped with this warning, and a test reports it.
    std::optional<std::string_view> unsupported;
};

// Per-worker scratch a reader keeps across the entries one worker opens.
class Scratch {
public:
    virtual ~Scratch() = default;
};

// The entries of one decoding unit, in catalogue order.
class UnitWalk {
public:
    virtual ~UnitWalk() = default;
    // The position of the unit's next kept entry, or none at the unit's end.
    virtual Result<std::optional<uint32_t>> next() = 0;
    // That entry's decoded, checked data, valid until next().
    virtual ByteSource& data() = 0;
};

// Called for every catalogue entry in listing order; returns whether the
// entry is kept. Kept entries are numbered 0, 1, ... in that order (their
// position), which is what open and open_unit take.
using CatalogueVisit = std::function<bool(uint32_t index, const NewEntry& entry, const EntryHints& hints)>;

// What a random-access format supplies to the driver. One instance serves
// one operation; open and open_unit are called from several pool workers
// at once and must be safe so (each with its own scratch).
class Catalogue {
public:
    virtual ~Catalogue() = default;
    // Walks the catalogue, keeping what open needs for each kept entry.
    virtual Status walk(const CatalogueVisit& visit, Progress& progress) = 0;
    virtual std::unique_ptr<Scratch> make_scratch() const { return nullptr; }
    // The decoded, checked data of a kept entry opened alone: the source
    // fails the read that would end it on a checksum or size mismatch.
    virtual Result<ByteSourcePtr> open(uint32_t position, Scratch* scratch) = 0;
    // The kept entries of a decoding unit, in order.
    virtual Result<std::unique_ptr<UnitWalk>> open_unit(uint32_t unit, Scratch* scratch) {
        (void)unit;
        (void)scratch;
        return fail(EngineError::unsupported("this archive has no decoding units"));
    }
    // What open found amiss in a kept entry without failing it (headers
    // that disagree...), asked right after a successful open: extraction
    // warns with it, testing fails the entry with it.
    virtual std::optional<std::string> warning(uint32_t position) {
        (void)position;
        return std::nullopt;
    }
    // The engine error of a failed read of a kept entry's data.
    virtual EngineError read_error(const IoError& e, uint32_t position) {
        (void)position;
        return EngineError::from_io(e, {IoContext::Stage::Data});
    }
    // The error a failed write of a kept entry reports (a wrong password
    // shows up as damaged data).
    virtual EngineError write_error(EngineError e, uint32_t position) {
        (void)position;
        return e;
    }
};

// Starts one operation's catalogue.
using CatalogueFactory = std::function<Result<std::unique_ptr<Catalogue>>(const ExtractOptions& options)>;

// Lists every entry of the catalogue (keeping none).
Status list_random_access(Catalogue& catalogue, EntrySink& sink, Progress& progress);
// Test and extract settle the reader's password (asking for it when an
// encrypted entry is taken and none is held) before anything is decoded
// or made; the catalogue reads it from the same slot.
Status test_random_access(Catalogue& catalogue, const ExtractOptions& options, PasswordSlot& password,
                          Progress& progress);
Result<ExtractOutcome> extract_random_access(Catalogue& catalogue, const std::filesystem::path& dest,
                                             const ExtractOptions& options, PasswordSlot& password,
                                             Progress& progress);

}  // namespace ombix::kit
