// ARJ headers: the main header that opens every archive and the local
// headers that become entries of the generic DOS-era reader. Comment,
// label and other headers that describe no file are stepped over with
// their data. Decoding is left to the generic reader.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/formats/dos_common/dos.hpp"

namespace ombix {

class ArjHeaders final : public dos::DosFormat {
public:
    ArchiveFormat format() const override { return ArchiveFormat::Arj; }
    // The main header's total length: the offset of the first local header.
    Result<uint64_t> check_first_header(dos::HeaderInput& in) const override;
    Result<std::optional<DosEntry>> read_entry(dos::HeaderInput& in, const NameTable& names,
                                               uint64_t offset) const override;
};

namespace arj {

// One header block: the basic header (empty for the end marker) and the
// block's whole length in the archive, extended headers included.
struct HeaderBlock {
    std::vector<uint8_t> basic;
    uint64_t total = 0;
};

// The block at the input's position; none when the file ends before it.
Result<std::optional<HeaderBlock>> read_header(ByteSource& in);

}  // namespace arj
}  // namespace ombix
