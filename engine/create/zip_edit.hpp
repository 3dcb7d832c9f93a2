// The edit job: a ZIP archive changed by writing a whole new archive beside
// it (entries kept are copied raw, renamed entries copied raw under their
// new name, added items compressed after them) and moving it over the old
// one with one rename after a full flush. A failure, a cancel or a kill
// leaves the old archive byte for byte as it was.
#pragma once

#include <memory>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/create/edit_plan.hpp"
#include "engine/io/volume.hpp"

namespace ombix::edit {

struct EditOutcome {
    std::vector<std::string> warnings;
    uint64_t added = 0;  // files, folders and links written
    uint64_t replaced = 0, deleted = 0, renamed = 0, copied = 0;
    uint64_t size = 0;
    // The replaced archive, still open. Its blocks are freed when the last
    // reference goes, and on a file system that discards freed blocks that
    // waits for the disk: the caller lets it go where nobody waits for it.
    ArchiveSourcePtr old_archive;
};

// Runs the whole edit.
Result<EditOutcome> run(const EditRequest& request, Progress& progress);

}  // namespace ombix::edit
