// Writing gathered inputs into a ZIP archive: entry settings (Deflate at
// the preset's level, DOS time, Unix mode, ZIP64 for large files, AES-256
// with a password), and the parallel path: small files compressed whole and
// large files in 4 MiB Deflate chunks, all by workers that run ahead of the
// writing, appended in input order with large entries' headers patched
// afterwards.
#pragma once

#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/create/inputs.hpp"
#include "engine/create/zip_writer.hpp"

namespace ombix::create {

// Files above this size get a ZIP64 local header and are streamed.
inline constexpr uint64_t kZipLargeFile = 16u << 20;

// The Deflate level of a preset: 1, 6, 9.
int zip_level(LevelPreset preset);

// Writes every item as an entry; the caller finishes the archive.
Status write_zip(zip::ZipWriter& writer, const std::vector<InputItem>& items, const CreateOptions& options,
                 Progress& progress, CreateOutcome& outcome);

}  // namespace ombix::create
