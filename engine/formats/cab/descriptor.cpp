// Microsoft cabinets: the MSCF header of version 1.3.
#include "engine/archive/registry.hpp"
#include "engine/base/bytes.hpp"
#include "engine/formats/cab/cab.hpp"

namespace ombix::formats {
namespace {
constexpr std::string_view kSuffixes[] = {".cab"};
bool magic(std::span<const uint8_t> b) { return b.size() >= 26 && probe::starts(b, "MSCF") && le32(b, 4) == 0 && b[25] == 1; }
}  // namespace

extern const FormatDescriptor kCab{
    .kind = ArchiveFormat::Cab,
    .display_name = "cabinet",
    .suffixes = kSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = magic,
    .open = CabReader::open,
};

}  // namespace ombix::formats
