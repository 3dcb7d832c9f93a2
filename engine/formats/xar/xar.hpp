// xar archives and flat installer packages (a xar named .pkg): the fixed
// header, the zlib-compressed table of contents behind it with its own
// checksum, and the heap of entry data behind that. Opening parses and
// verifies the table once; list, test and extract then run through the
// random-access kit, each entry's data read with positioned reads of the
// shared file (so pool workers read entries in parallel), decoded by its
// encoding (stored, zlib, bzip2, xz or LZMA) and checked against its
// archived checksum as it is read. In a package, "Payload" and "Scripts"
// entries holding a cpio archive (compressed, or in pbzx chunks) are shown
// as the folder of their cpio items, each payload one decoding unit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/archive/format.hpp"
#include "engine/archive/kit_reader.hpp"
#include "engine/base/digest.hpp"
#include "engine/formats/xar/toc.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

namespace xar {

// Bytes [position, end) of the archive read with positioned reads,
// digested as they are read. Given an expected digest, the read that
// reaches the end fails with "checksum mismatch" (invalid data) when the
// digest differs. Not thread-safe; the file may be shared.
class HeapReader final : public ByteSource {
public:
    HeapReader(ArchiveSourcePtr file, uint64_t position, uint64_t end, DigestKind kind = DigestKind::None,
               std::optional<Digest> expected = std::nullopt)
        : file_(std::move(file)), position_(position), end_(end), digest_(kind), expected_(expected) {}

    IoResult<size_t> read(std::span<uint8_t> buf) override;
    // Reads what is left and hands back the digest of everything read.
    Result<DigestState> digest_to_end();

private:
    ArchiveSourcePtr file_;
    uint64_t position_;
    uint64_t end_;
    DigestState digest_;
    std::optional<Digest> expected_;
};

// The checksum kind a header or table names: "md5", "sha1", "sha256",
// "sha512" in any case; otherwise unsupported.
Result<DigestKind> checksum_algorithm(std::string_view name);

// Reads and verifies the header and table of contents.
Result<XarToc> read_toc(const ArchiveSourcePtr& file);

// Entry i's decoded data, its archived checksum verified at its end.
Result<ByteSourcePtr> open_entry_data(const ArchiveSourcePtr& file, const XarToc& toc, size_t i);

// Up to 512 bytes from the start of a stream; a read error only ends it.
size_t read_head(ByteSource& src, std::span<uint8_t, 512> out);

// Opens a xar archive or an installer package.
Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr file, ArchiveFormat format);

}  // namespace xar

class XarReader final : public RandomAccessArchive {
public:
    XarReader(ArchiveSourcePtr file, XarToc toc, ArchiveFormat format)
        : file_(std::move(file)), toc_(std::move(toc)), format_(format) {}

    ArchiveFormat format() const override { return format_; }
    Result<std::unique_ptr<kit::Catalogue>> catalogue(const ExtractOptions& options) override;

    const XarToc& toc() const { return toc_; }
    XarToc& toc() { return toc_; }
    const ArchiveSourcePtr& file() const { return file_; }

private:
    ArchiveSourcePtr file_;
    XarToc toc_;
    ArchiveFormat format_;
};

}  // namespace ombix
