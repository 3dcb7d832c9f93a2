// Microsoft cabinets (signature "MSCF", format version 1): the directory
// (header with its reserved areas, folders, files), the rules for what can
// be extracted, and the data blocks of one folder decoded into its
// uncompressed stream (stored, MSZIP, LZX; block checksums checked). A
// folder is one compressed stream holding the bytes of several files at
// their offsets. List, test and extract are the random-access reader
// kit's: every folder is one decoding unit, so the files of one folder
// are decoded in one pass by one worker and folders run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/archive/kit_reader.hpp"
#include "engine/archive/registry.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/formats/dos_common/dos.hpp"

namespace ombix {

namespace cab {

inline constexpr uint8_t kMethodStored = 0;
inline constexpr uint8_t kMethodMszip = 1;
inline constexpr uint8_t kMethodQuantum = 2;
inline constexpr uint8_t kMethodLzx = 3;
inline constexpr uint16_t kAttrExecutable = 0x40;
inline constexpr uint16_t kAttrUtf8 = 0x80;
// The largest uncompressed size of one data block.
inline constexpr size_t kMaxBlock = 32768;

// One CFFOLDER record.
struct Folder {
    uint64_t data_offset = 0;  // first CFDATA block
    uint16_t blocks = 0;
    uint16_t type = 0;  // low 4 bits the method; LZX window bits in bits 8 to 12

    uint8_t method() const { return type & 0x0F; }
    unsigned window_bits() const { return (type >> 8) & 0x1F; }
    // The coder of the folder's blocks; none for an unknown method.
    std::optional<codec::BlockCoder> coder() const;
};

// One CFFILE record.
struct File {
    std::string name;  // normalised path
    EntryTime time;
    uint32_t size = 0;
    uint32_t offset = 0;  // in the folder's uncompressed bytes
    uint16_t folder = 0;
    uint16_t attribs = 0;
};

// The directory of one cabinet, read anew by every operation.
struct Directory {
    std::vector<Folder> folders;
    std::vector<File> files;
    uint8_t data_reserve = 0;  // bytes in front of every block's data
    // Some file comes from the previous cabinet: folder 0 starts there.
    bool first_folder_continued = false;

    static Result<Directory> read(const ArchiveSource& source, CodePage page);
};

// Why a file cannot be extracted from this cabinet alone, or none.
std::optional<std::string_view> refusal(const Directory& dir, const File& file);

// A zero-terminated name of at most 256 bytes, without its terminator;
// longer or unterminated: Corrupt "bad CAB name".
Result<std::vector<uint8_t>> read_name(dos::HeaderInput& in);

// The block checksum: the data folded as little-endian 32-bit words, a
// tail of 1 to 3 bytes as one word with its first byte most significant,
// exclusive-or the seed (the block's size fields).
uint32_t checksum(std::span<const uint8_t> data, uint32_t seed);

// The uncompressed bytes of one folder, one data block at a time. Errors
// are I/O errors of kind invalid data, or unsupported for data that goes
// on in another cabinet. Not thread-safe; one unit walk owns it.
class FolderReader {
public:
    FolderReader(const ArchiveSource& source, const Folder& folder, uint8_t data_reserve);

    // Up to `max` bytes of the folder's stream, from the current block or
    // the next; empty at the folder's end.
    IoResult<std::span<const uint8_t>> read_some(size_t max);
    // Uncompressed bytes of the folder handed out so far.
    uint64_t position() const { return position_; }

private:
    IoResult<bool> next_block();

    dos::HeaderInput in_;
    Folder folder_;
    uint8_t data_reserve_;
    uint16_t blocks_left_;
    std::vector<uint8_t> input_;
    std::span<const uint8_t> block_;
    size_t read_ = 0;
    uint64_t position_ = 0;
    IoResult<std::unique_ptr<codec::BlockDecoder>> decoder_;
};

}  // namespace cab

// The reader of cabinets: the source and the code page of names that are
// not UTF-8; each operation reads the directory again.
class CabReader final : public RandomAccessArchive {
public:
    CabReader(ArchiveSourcePtr source, CodePage page) : source_(std::move(source)), page_(page) {}

    ArchiveFormat format() const override { return ArchiveFormat::Cab; }
    Result<std::unique_ptr<kit::Catalogue>> catalogue(const ExtractOptions& options) override;

    // The reader, once the first 36 bytes are a cabinet's header.
    static Result<ArchiveReaderPtr> open(const OpenRequest& request);

private:
    ArchiveSourcePtr source_;
    CodePage page_;
};

}  // namespace ombix
