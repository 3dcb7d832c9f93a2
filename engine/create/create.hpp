// Creating an archive: the dispatch to the format writers over a staged
// output, and the whole create job in its fixed order (check the options,
// stage the output beside the target, gather the inputs without the
// archive's own files, write, commit by rename or dispose of everything).
// The application runs `create::run_job` on its "ombix-create" thread, or
// calls the steps itself.
#pragma once

#include <filesystem>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/create/inputs.hpp"
#include "engine/create/staged.hpp"

namespace ombix::create {

// The writing descriptor of a StagedFile (taken over and closed here) or
// a VolumeWriter (borrowed).
using ArchiveOutput = std::variant<int, VolumeWriter*>;

// Writes the whole archive in the options' format through a 1 MiB sink.
// Cancelled when the cancel or stop flag is seen (the caller tests both
// again after success).
Status write_archive(ArchiveOutput output, const std::vector<InputItem>& items, const CreateOptions& options,
                     Progress& progress, CreateOutcome& outcome);

// Whether this engine writes the format (zip and the five tar kinds).
bool can_create(ArchiveFormat format);

// The format of a new archive from its file name (zip, tar, tar.gz/tgz,
// tar.bz2/tbz2, tar.xz/txz, tar.zst/tzst), or None.
ArchiveFormat format_for_name(std::string_view name);

// The create job: on success the outcome holds the final paths, bytes
// read and bytes written; after any failure or cancel no temporary file
// remains and an existing archive is untouched.
Status run_job(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& inputs,
               const CreateOptions& options, Progress& progress, CreateOutcome& outcome);

}  // namespace ombix::create
