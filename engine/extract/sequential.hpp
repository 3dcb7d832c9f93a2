// The sequential reader kit: a reader that can only go through its archive
// in order (tar, single streams, cpio, ar, deb, rpm, ARJ, LHA, CAB folders)
// hands its entries one by one with a byte source for each; the driver does
// the rest once for all of them: selection, archive-order collisions, the
// small/large split onto writer lanes, links and hard links last (hard
// links named by target or grouped by node, as cpio's), specials warned and
// skipped, "test reads to the end", cancel and progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/extract/options.hpp"
#include "engine/io/io.hpp"

namespace ombix::kit {

// What an operation will do with the walk; readers may choose their input
// by it (a seekable plain tar for a selection, a read-ahead thread for an
// extraction).
enum class Purpose : uint8_t { List, Test, Extract };

struct WalkRequest {
    Purpose purpose = Purpose::List;
    bool selective = false;  // only some entries are wanted
};

// One entry as a sequential reader hands it; strings are owned by the
// reader and valid until the next call to next().
struct SequentialEntry {
    NewEntry entry;  // the listing record; entry.kind decides what is made
    // Symbolic link text, or for a hard link the archive path it links to.
    std::optional<std::string_view> link_target;
    bool hard_link = false;
    // Set when the entry cannot be extracted here (an unknown sparse form,
    // an unsupported method): the entry is skipped with this warning.
    std::optional<std::string_view> unsupported;
    // Bytes a skip passes over when known (a test checks them).
    std::optional<uint64_t> stored;
    // The data has holes (a sparse member): its zero blocks are left as
    // holes on disk.
    bool has_holes = false;
    // False when entry.size is a guess (a single stream's trailer): the
    // data is then not checked against it.
    bool size_exact = true;
    // Set when extracting the entry must fail (a link text longer than any
    // system keeps): the extraction stops with Corrupt "{path}: {damaged}".
    std::optional<std::string_view> damaged;
    // A file that is one name of a multiply linked node (cpio's device and
    // inode). The member holding the data may come first (odc, binary: each
    // member repeats it) or last (newc: the others are empty); members
    // without data (size 0) wait for it. Extraction writes the data once and
    // makes every other selected name a hard link to it; a group whose data
    // member is not selected gets the data under its first selected name,
    // and a group whose data never comes is one empty file.
    std::optional<std::pair<uint64_t, uint64_t>> node;
};

// One pass over an archive. Entries come in listing order; each entry's
// data is read through data() (holes expanded, checks applied: a damaged
// entry fails the read), or passed over with skip().
class EntryWalk {
public:
    virtual ~EntryWalk() = default;
    // The next entry, or none at the end of the archive.
    virtual Result<std::optional<SequentialEntry>> next(Progress& progress) = 0;
    // The current entry's decoded data, valid until next().
    virtual ByteSource& data() = 0;
    // Passes over the current entry without expanding it (no decoding of
    // holes; a walk over a seekable input may simply not read it); returns
    // the bytes passed over.
    virtual Result<uint64_t> skip(Progress& progress) = 0;
    // True when passing over entries costs nothing, so the walk may stop at
    // the last selected entry and skipped entries are not read.
    virtual bool seekable() const { return false; }
    // Checks past the last entry (a stream's own end, a digest of the
    // whole archive), run when a test or extraction reaches the end.
    virtual Status finish(Progress& progress) {
        (void)progress;
        return {};
    }
};

// What a sequential format supplies to the driver.
class SequentialSource {
public:
    virtual ~SequentialSource() = default;
    // Starts a walk for one operation.
    virtual Result<std::unique_ptr<EntryWalk>> walk(const WalkRequest& request) = 0;
    // Runs before every operation (a volume set's end flag cleared).
    virtual void start_operation() {}
    // The error the operation reports (a volume set's missing volume).
    virtual EngineError finish_error(EngineError e) { return e; }
    // Whether a selection may name entries past the end of the archive
    // (the walk then simply ends); otherwise that is an error.
    virtual bool selection_may_end_early() const { return false; }
};

// The three operations over a sequential source.
Status list_sequential(SequentialSource& source, EntrySink& sink, Progress& progress);
Status test_sequential(SequentialSource& source, const ExtractOptions& options, Progress& progress);
Result<ExtractOutcome> extract_sequential(SequentialSource& source, const std::filesystem::path& dest,
                                          const ExtractOptions& options, Progress& progress);

}  // namespace ombix::kit
