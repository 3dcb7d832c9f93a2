// LHA (LZH) headers of levels 0, 1 and 2 with their extended headers: the
// path from folder and file names, the best time found, Unix modes and
// symbolic links ("name|target"). Each header becomes an entry of the
// generic DOS-era reader, which decodes the data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/formats/dos_common/dos.hpp"

namespace ombix {

class LhaHeaders final : public dos::DosFormat {
public:
    ArchiveFormat format() const override { return ArchiveFormat::Lzh; }
    // Looks at the archive's first bytes without consuming them; 0.
    Result<uint64_t> check_first_header(dos::HeaderInput& in) const override;
    Result<std::optional<DosEntry>> read_entry(dos::HeaderInput& in, const NameTable& names,
                                               uint64_t offset) const override;
};

namespace lha {

// What the extended headers of one header say.
struct Extended {
    std::optional<std::pair<uint64_t, uint64_t>> sizes;  // packed, unpacked
    std::optional<std::vector<uint8_t>> name;
    std::optional<std::vector<uint8_t>> folder;
    std::optional<uint32_t> mode;
    EntryTime time;
    bool windows_time = false;
};

// Takes one extended header (type byte, then its data) into `ext`.
void apply_extended_header(uint8_t type, std::span<const uint8_t> data, Extended& ext);
// The method of a five-byte id such as "-lh5-".
DosMethod parse_method(std::span<const uint8_t> id);

}  // namespace lha
}  // namespace ombix
