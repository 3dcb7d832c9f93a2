// The cabinet directory: header, reserve sizes, set names, folder and
// file records; and which files this cabinet alone can give.
#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/codecs/lzx.hpp"
#include "engine/formats/cab/cab.hpp"
#include "engine/text/codepage.hpp"

namespace ombix::cab {

namespace {

constexpr size_t kHeaderSize = 36;
constexpr size_t kMaxName = 256;
constexpr size_t kDirectoryBuffer = 64 * 1024;
constexpr uint8_t kFlagPrevious = 0x01;
constexpr uint8_t kFlagNext = 0x02;
constexpr uint8_t kFlagReserve = 0x04;
constexpr uint16_t kContinuedFromPrevious = 0xFFFD;
constexpr uint16_t kContinuedBoth = 0xFFFF;
// Folder numbers from 0xFFFD up are markers rather than indexes, so 0xFFFE is refused like the two
// named above, though it does not mark folder 0 as continued.
constexpr uint16_t kFirstContinued = 0xFFFD;

// The attribute bit picks the decoding per file, so one cabinet may mix UTF-8 and code page names.
// Backslashes are turned before append_path builds the path that becomes the file's name.
std::string file_name(std::span<const uint8_t> bytes, uint16_t attribs, const NameTable& names) {
    std::string text;
    if (attribs & kAttrUtf8) {
        text = utf8::lossy(as_text(bytes));
        std::replace(text.begin(), text.end(), '\\', '/');
    } else {
        text = dos::decode_name(names, bytes);
    }
    std::string path;
    entry::append_path(path, text);
    return path;
}

}  // namespace

Result<std::vector<uint8_t>> read_name(dos::HeaderInput& in) {
    // One byte more than the longest name, so that a name of 256 bytes still shows its terminator
    // at index 256.
    auto peeked = in.peek(kMaxName + 1);
    if (!peeked) return fail(EngineError::io(peeked.error()));
    std::span<const uint8_t> b = *peeked;
    auto zero = std::find(b.begin(), b.end(), uint8_t{0});
    if (zero == b.end()) return fail(EngineError::corrupt("bad CAB name"));
    std::vector<uint8_t> name(b.begin(), zero);
    // The peek leaves the position alone; the extra byte is the terminator, so "a.txt" moves the
    // input by 6.
    in.seek(in.offset() + name.size() + 1);
    return name;
}

Result<Directory> Directory::read(const ArchiveSource& source, CodePage page) {
    dos::HeaderInput in(source, 0, kDirectoryBuffer);
    uint8_t h[kHeaderSize];
    OMBIX_TRY(dos::read_header_exact(in, h));
    if (std::memcmp(h, "MSCF", 4) != 0 || h[25] != 1) return fail(EngineError::corrupt("not a CAB file"));
    const uint32_t files_offset = le32(h + 16);
    const uint16_t folder_count = le16(h + 26);
    const uint16_t file_count = le16(h + 28);
    const uint8_t flags = h[30];

    Directory dir;
    uint16_t header_reserve = 0;
    uint8_t folder_reserve = 0;
    // These four bytes are read only with the flag set; without it the three sizes stay zero and
    // the steps below need no special case.
    if (flags & kFlagReserve) {
        uint8_t r[4];
        OMBIX_TRY(dos::read_header_exact(in, r));
        header_reserve = le16(r);
        folder_reserve = r[2];
        dir.data_reserve = r[3];
    }
    in.seek(in.offset() + header_reserve);
    // The names of the neighbouring cabinets and disks: read past.
    const int names = ((flags & kFlagPrevious) ? 2 : 0) + ((flags & kFlagNext) ? 2 : 0);
    // Each name must be consumed to find its end, as the folder records start right after the last
    // one; flags 0x03 mean four names.
    for (int i = 0; i < names; ++i) OMBIX_TRY(read_name(in));

    dir.folders.reserve(folder_count);
    // The reserved tail is read with each record and ignored, which keeps the input aligned: a
    // reserve of 4 makes steps of 12 bytes.
    std::vector<uint8_t> record(8 + folder_reserve);
    for (unsigned i = 0; i < folder_count; ++i) {
        OMBIX_TRY(dos::read_header_exact(in, record));
        dir.folders.push_back(Folder{le32(record.data()), le16(record.data() + 4), le16(record.data() + 6)});
    }

    // The file records are found by the header's offset, not by following the folders.
    in.seek(files_offset);
    const NameTable& table = codepage::high_table(page);
    dir.files.reserve(file_count);
    for (unsigned i = 0; i < file_count; ++i) {
        uint8_t f[16];
        OMBIX_TRY(dos::read_header_exact(in, f));
        OMBIX_ASSIGN(std::vector<uint8_t> raw, read_name(in));
        File file;
        file.size = le32(f);
        file.offset = le32(f + 4);
        file.folder = le16(f + 8);
        file.time = EntryTime::from_dos(le16(f + 10), le16(f + 12));
        file.attribs = le16(f + 14);
        file.name = file_name(raw, file.attribs, table);
        // Noted here because files that name folder 0 outright are refused as well, which refusal
        // can tell only once all files have been read.
        if (file.folder == kContinuedFromPrevious || file.folder == kContinuedBoth) dir.first_folder_continued = true;
        dir.files.push_back(std::move(file));
    }
    return dir;
}

std::optional<std::string_view> refusal(const Directory& dir, const File& file) {
    // Markers are tested before the range, or a continued file could be reported as a damaged
    // directory.
    if (file.folder >= kFirstContinued || (file.folder == 0 && dir.first_folder_continued))
        return "continues in another cabinet, which is not supported";
    if (file.folder >= dir.folders.size()) return "damaged directory: no such folder";
    const Folder& f = dir.folders[file.folder];
    const std::optional<codec::BlockCoder> coder = f.coder();
    if (!coder) return "unknown compression method";
    switch (*coder) {
    case codec::BlockCoder::Stored:
    case codec::BlockCoder::MsZip: return std::nullopt;
    case codec::BlockCoder::Quantum: return "Quantum compression is not supported";
    case codec::BlockCoder::Lzx:
        if (f.window_bits() >= lzx::kMinWindowBits && f.window_bits() <= lzx::kMaxWindowBits) return std::nullopt;
        break;
    }
    return "unknown compression method";
}

// Only the low four bits choose: type 0x1503 gives method 3, LZX, with 21 window bits.
std::optional<codec::BlockCoder> Folder::coder() const {
    switch (method()) {
    case kMethodStored: return codec::BlockCoder::Stored;
    case kMethodMszip: return codec::BlockCoder::MsZip;
    case kMethodQuantum: return codec::BlockCoder::Quantum;
    case kMethodLzx: return codec::BlockCoder::Lzx;
    default: return std::nullopt;
    }
}

uint32_t checksum(std::span<const uint8_t> data, uint32_t seed) {
    uint32_t sum = 0;
    const size_t words = data.size() / 4;
    const uint8_t* p = data.data();
    for (size_t i = 0; i < words; ++i, p += 4) sum ^= le32(p);
    uint32_t tail = 0;
    // For the bytes 01 00 00 00 02 03 and seed 0, the word is 1, the tail 0x0203 and the result
    // 0x0202.
    for (size_t i = words * 4; i < data.size(); ++i) tail = tail << 8 | data[i];
    return sum ^ tail ^ seed;
}

}  // namespace ombix::cab
