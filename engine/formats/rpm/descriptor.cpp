// RPM packages: recognised by the lead's magic.
#include "engine/archive/registry.hpp"
#include "engine/formats/rpm/rpm.hpp"

namespace ombix::formats {
namespace {
constexpr std::string_view kSuffixes[] = {".rpm"};
bool magic(std::span<const uint8_t> b) { return probe::starts(b, {0xED, 0xAB, 0xEE, 0xDB}); }
Result<ArchiveReaderPtr> open(const OpenRequest& r) { return rpm::open_reader(r.source); }
}  // namespace

extern const FormatDescriptor kRpm{
    .kind = ArchiveFormat::Rpm,
    .display_name = "RPM package",
    .suffixes = kSuffixes,
    .flags = format_flags::kAcceptedByName,
    .magic = magic,
    .open = open,
};

}  // namespace ombix::formats
