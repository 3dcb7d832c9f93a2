// The 7z reader on the random-access kit: the archive model of
// sevenzip_archive.hpp becomes the kit's catalogue, each block (a solid
// run of entries) one decoding unit that a pool worker decodes in order,
// only as far as its last kept entry. Block decoders of one operation
// share one memory budget and one AES key cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/archive/kit_reader.hpp"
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
std::vector<uint8_t> password_bytes(std::optional<std::string_view> password);

// The entry's data lies in a block with the AES coder.
bool block_is_encrypted(const Archive& a, size_t entry);

// One operation's catalogue over an opened model. `password`: the reader's,
// read when the first block is opened (the driver settles it before);
// `threads`: the pool's worker count (0: online processors), shared out to
// the coders that decode one block on several threads; `memory_kib`: the
// budget of all block decoders together.
std::unique_ptr<kit::Catalogue> make_catalogue(const ArchiveSource& source, Archive archive,
                                               const PasswordSlot& password, size_t threads,
                                               uint64_t memory_kib = kMemoryLimitKiB);

}  // namespace sevenz

class SevenZipReader final : public RandomAccessArchive {
public:
    explicit SevenZipReader(ArchiveSourcePtr source) : source_(std::move(source)) {}

    ArchiveFormat format() const override;
    Result<std::unique_ptr<kit::Catalogue>> catalogue(const ExtractOptions& options) override;

    // Opens the archive model with these password bytes.
    Result<sevenz::Archive> open_archive(std::span<const uint8_t> password) const;
    const ArchiveSource& source() const { return *source_; }

private:
    ArchiveSourcePtr source_;
};

}  // namespace ombix
