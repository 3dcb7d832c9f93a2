// The tar family writer: our GNU tar header writer (octal fields, base-256
// for numbers that do not fit, correctly signed for times before 1970,
// "././@LongLink" entries for long names and link targets), the entry
// writer that streams gathered inputs as a tar (files that shrink while
// read are zero-padded and warned about), and the choice of compressor per
// kind and preset: parallel gzip members or bzip2 streams per 4 MiB block,
// liblzma's multithreaded xz encoder, libzstd workers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/create/inputs.hpp"
#include "engine/io/io.hpp"

namespace ombix {

class ArchiveSink;

namespace tar {

// What one GNU header says.
struct HeaderFields {
    std::string name;  // a folder's name ends in "/"
    std::string link;  // symbolic link target
    uint32_t mode = 0;  // with the file-type bits
    uint64_t uid = 0, gid = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    uint8_t type = '0';
};

// Appends the header blocks of one entry to out: an "L" entry for a long
// name, a "K" entry for a long link target, then the header. An I/O error
// of kind InvalidInput with the refusal text for a name that is absolute,
// has a ".." component, holds a NUL or has no component.
IoStatus append_gnu_header(std::vector<uint8_t>& out, const HeaderFields& h);

// A numeric field: octal digits and a NUL when the value fits, else GNU
// base-256 (two's complement, so negative values read back signed).
void put_number(std::span<uint8_t> field, int64_t value);
void put_unsigned(std::span<uint8_t> field, uint64_t value);

// The type flag for a file mode.
uint8_t type_of_mode(uint32_t mode);

}  // namespace tar

namespace create {

// Writes every item as a GNU tar entry and the two zero end blocks.
// Unreadable files and links are left out with a warning; cancellation is
// checked before every entry and inside file data. With write_behind a
// second thread makes the calls into out (one at a time, in order, all
// done when this returns) while this one reads the files ahead.
Status write_tar_entries(ByteSink& out, InputFeed& items, Progress& progress, CreateOutcome& outcome,
                         bool write_behind = false);
Status write_tar_entries(ByteSink& out, const std::vector<InputItem>& items, Progress& progress,
                         CreateOutcome& outcome, bool write_behind = false);

// The compression level of a tar kind at a preset (Tar has none: 0).
int tar_level(ArchiveFormat format, LevelPreset preset);

// Writes the whole tar, tar.gz, tar.bz2, tar.xz or tar.zst archive into
// the sink and flushes it. Unsupported "Ombix cannot create {name}
// archives" for any other kind.
Status write_tar_family(ArchiveSink& sink, InputFeed& items, const CreateOptions& options, Progress& progress,
                        CreateOutcome& outcome);

}  // namespace create
}  // namespace ombix
