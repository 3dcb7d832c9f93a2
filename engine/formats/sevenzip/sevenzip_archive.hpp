// The 7z container: the signature header, the (possibly LZMA-packed and
// AES-encrypted) header with its pack, unpack and substream records and the
// file records, read into one archive model; and the failures of the
// container and its coders, mapped to engine errors in one place.
// Everything declared in the header is checked against the header's own
// size and the archive's size before anything is allocated for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/io/volume.hpp"

namespace ombix::sevenz {

inline constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr uint64_t kStartHeaderSize = 32;
inline constexpr uint8_t kAesMethod[4] = {0x06, 0xF1, 0x07, 0x01};
// Memory that all block decoders of one operation may hold together.
inline constexpr uint64_t kMemoryLimitKiB = 1638400;

// A failure of the container or a coder, before it becomes an EngineError.
struct Failure {
    enum class Kind : uint8_t {
        BadSignature,
        Version,       // major, minor in a, b
        Checksum,      // text: what did not match
        Io,            // io
        External,      // header data kept outside the header
        Method,        // text: the method's name
        Memory,        // a = needed KiB, b = limit KiB
        PasswordRequired,
        Unsupported,   // text
        Structure,     // text
    };
    Kind kind = Kind::Structure;
    std::string text;
    uint64_t a = 0, b = 0;
    IoError io;

    static Failure structure(std::string t) { return {Kind::Structure, std::move(t)}; }
    // Rendering for Corrupt texts: the kind's name and its values.
    std::string description() const;
};

template <class T>
using Parsed = std::expected<T, Failure>;
inline std::unexpected<Failure> fail(Failure f) { return std::unexpected(std::move(f)); }

// The engine's error for a failure; `encrypted`: the failing data passed
// through the AES coder (damage there is most likely a wrong password).
EngineError map_error(const Failure& f, bool encrypted);
EngineError map_io_error(const IoError& e, bool encrypted);
// The read error of decoded data whose CRC does not match.
IoError checksum_error();

struct Coder {
    std::vector<uint8_t> method;  // at most 15 bytes
    uint32_t inputs = 1;          // packed side
    uint32_t outputs = 1;
    std::vector<uint8_t> props;
};

struct BindPair {
    uint64_t input;   // coder input fed by ...
    uint64_t output;  // ... this coder output
};

struct Block {
    std::vector<Coder> coders;
    std::vector<BindPair> binds;
    std::vector<uint64_t> packed;  // coder inputs read from packed streams, in pack order
    std::vector<uint64_t> unpack_sizes;  // one per coder output
    std::optional<uint32_t> crc;
    uint64_t first_pack = 0;  // index of its first packed stream
    uint64_t entries = 1;     // substreams (entries with data) in the block
    uint64_t first_entry = 0; // header position of its first entry with data
    uint64_t main_output = 0; // the output no bind pair consumes

    uint64_t unpack_size() const { return unpack_sizes[main_output]; }
    bool encrypted() const;
};

struct Entry {
    std::string name;  // UTF-8, as stored (separators not changed)
    bool has_data = false;
    bool folder = false;
    bool anti = false;
    std::optional<uint64_t> mtime;  // 100 ns ticks since 1601
    std::optional<uint32_t> attributes;
    std::optional<uint32_t> crc;
    uint64_t size = 0;
    uint64_t packed = 0;             // the block's packed size, given to its first entry
    std::optional<uint64_t> block;
};

struct Archive {
    uint64_t pack_pos = 0;  // from the end of the start header
    std::vector<uint64_t> pack_sizes;
    std::vector<uint64_t> pack_offsets;  // absolute, in the source
    std::vector<Block> blocks;
    std::vector<Entry> entries;
    bool header_encrypted = false;
};

// Reads the signature header and the header. `password` is UTF-16LE bytes,
// empty when none was given.
Parsed<Archive> read_archive(const ArchiveSource& source, std::span<const uint8_t> password);

// The readable name of a coder method ("LZMA2", "BCJ2", "03 03 05 01" ...).
std::string method_name(std::span<const uint8_t> id);
// The codec kit's coder for a coder method; none for methods not decoded.
std::optional<codec::Coder> coder_of(std::span<const uint8_t> id);

// Parses a decoded header; exposed for the hostile-input tests.
Parsed<Archive> parse_header(std::span<const uint8_t> header, uint64_t source_size);

}  // namespace ombix::sevenz
