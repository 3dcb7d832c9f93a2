// GNU sparse members of the PAX kind (formats 0.0, 0.1 and 1.0): the scan
// of their "GNU.sparse." records and the reader that turns a member's
// stored data back into the whole file, holes as zeros.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/formats/tar/tar_header.hpp"
#include "engine/io/io.hpp"

namespace ombix::tar {

using SparseRegion = std::pair<uint64_t, uint64_t>;  // offset in the file, size

struct SparseNone {};
struct SparseMap {
    std::vector<SparseRegion> regions;
};
struct SparseMapInData {};  // format 1.0: the map leads the member's data
struct SparseUnsupported {
    std::string message;  // "sparse format {major}.{minor}"
};
struct SparseInvalid {
    std::string message;  // "bad sparse map" or "sparse file without a size"
};
using SparseInfo = std::variant<SparseNone, SparseMap, SparseMapInData, SparseUnsupported, SparseInvalid>;

namespace sparse {

inline constexpr size_t kMaxRegions = 262144;

// A decimal u64: UTF-8, white space trimmed, an optional "+".
std::optional<uint64_t> parse_number(std::string_view value);
// A "GNU.sparse.map" value; none when it is bad.
std::optional<std::vector<SparseRegion>> parse_map(std::string_view value);
// Regions in order, inside the real size, adding up to the data size.
IoStatus check_map(const std::vector<SparseRegion>& regions, uint64_t real_size, uint64_t data_size);

// The outcome of scanning one member's PAX records.
struct ScanResult {
    SparseInfo info;
    std::optional<std::string> name;  // GNU.sparse.name, as UTF-8
    std::optional<uint64_t> size;     // the real size of the file
};
ScanResult scan(PaxRecords records);

}  // namespace sparse

// The whole file of a member: pass-through for members that are not sparse.
class SparseReader final : public ByteSource {
public:
    SparseReader(const SparseInfo& info, ByteSource& data, uint64_t real_size, uint64_t stored_size);
    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    enum class State : uint8_t { Pass, Pending, Serving, Failed };
    IoStatus load_map();

    ByteSource& data_;
    uint64_t real_;
    uint64_t stored_;
    State state_ = State::Pass;
    std::vector<SparseRegion> regions_;
    size_t region_ = 0;
    uint64_t pos_ = 0;
    IoKind fail_kind_ = IoKind::InvalidData;
    std::string fail_text_;
};

}  // namespace ombix::tar
