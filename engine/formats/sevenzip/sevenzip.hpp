// The 7z reader: list, test and extract over the archive model of
// sevenzip_archive.hpp. Test and extract decode the blocks that hold
// selected entries on pool workers, largest first, each only as far as
// its last selected entry, and split each block's output into entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/extract/output.hpp"
#include "engine/formats/sevenzip/sevenzip_archive.hpp"

namespace ombix {

namespace sevenz {

// What list, test and extraction show of one entry.
struct EntryView {
    std::string path;  // '\' turned into '/'
    std::optional<uint32_t> mode;
    EntryKind kind = EntryKind::File;
    EntryTime time;
};
EntryView entry_view(const Entry& e);

// The password as UTF-16LE bytes; empty for none (or an empty text).
std::vector<uint8_t> password_bytes(const std::optional<std::string>& password);

// The entry's data lies in a block with the AES coder.
bool block_is_encrypted(const Archive& a, size_t entry);

// Called for every selected entry with data, on a worker thread, with the
// entry's data (sizes and CRC checked by the reader) and a 1 MiB buffer.
using EntryHandler = std::function<Status(size_t entry, ByteSource& data, WorkerBuffer& buffer)>;

struct DecodeRequest {
    const ArchiveSource* source = nullptr;
    const Archive* archive = nullptr;
    std::span<const uint8_t> password;
    const std::optional<std::vector<uint32_t>>* selection = nullptr;
    size_t threads = 0;  // 0: online processors
    uint64_t memory_kib = kMemoryLimitKiB;
};

// Decodes the blocks that hold selected entries; the first error wins.
Status decode_blocks(const DecodeRequest& request, Progress& progress, const EntryHandler& handler);

// Reads an entry to its end, counting bytes in progress when `count`.
Result<uint64_t> drain(ByteSource& data, std::span<uint8_t> buf, Progress& progress, bool encrypted, bool count);

}  // namespace sevenz

class SevenZipReader final : public ArchiveReader {
public:
    SevenZipReader(ArchiveSourcePtr source, std::optional<std::string> password)
        : source_(std::move(source)), password_(std::move(password)) {}

    ArchiveFormat format() const override;
    Status list(EntrySink& sink, Progress& progress) override;
    Result<ExtractOutcome> extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                   Progress& progress) override;
    Status test(const ExtractOptions& options, Progress& progress) override;

    // Opens the archive model with the password that applies.
    Result<sevenz::Archive> open_archive(std::span<const uint8_t> password) const;
    const ArchiveSource& source() const { return *source_; }
    const std::optional<std::string>& password() const { return password_; }

private:
    ArchiveSourcePtr source_;
    std::optional<std::string> password_;
};

namespace sevenz {
// What test and extraction share: the password that applies and the model;
// PasswordRequired before anything is made when a block needs a password
// and none was given.
struct Prepared {
    std::vector<uint8_t> password;
    Archive archive;
};
Result<Prepared> prepare(const SevenZipReader& reader, const ExtractOptions& options);
}  // namespace sevenz

}  // namespace ombix
