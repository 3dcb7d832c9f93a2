/*
 * Recognises an LHA archive by its first header and opens it through DosReader with LhaHeaders as
 * the header parser.
 */
#include "engine/formats/lha/descriptor.hpp"

#include "engine/formats/lha/lha.hpp"

namespace ombix::formats::lha_format {

namespace {
bool is_alnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

bool magic(std::span<const uint8_t> b) {
    // The size test comes first, as bytes up to 20 are looked at.
    return b.size() >= 22 && b[2] == '-' && b[3] == 'l' && (b[4] == 'z' || b[4] == 'h') && is_alnum(b[5]) &&
           b[6] == '-' && b[20] < 3;
}
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return DosReader::open(r, std::make_unique<LhaHeaders>()); }

}  // namespace ombix::formats::lha_format
