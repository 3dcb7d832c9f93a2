// RAR's compression, every version, behind one interface: the RAR reader's
// archive layer (engine/formats/rar/unrar.cpp) hands an Unpacker the packed
// bytes of one file at a time, already decrypted and joined across volumes,
// and pulls the file's decoded bytes. One Unpacker serves a whole solid
// stream: a file begun with `solid` keeps the window, tables and model the
// previous file left; otherwise the state starts afresh.
//
// Contract for every version:
// - read() never writes more than the file's unpacked size; 0 marks the
//   file's end, which comes exactly when that size has been produced;
// - damaged data is an IoError of invalid data (never a crash, a hang or an
//   access outside the window), and after it the Unpacker is unusable;
// - data it cannot decode although valid (an unknown RAR 3 VM program) is
//   codec::unsupported_error naming what it is;
// - the window is allocated once, sized from the header's dictionary size;
//   a size that cannot be had is an error naming it, never an abort.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix::codec::rar {

// The compression a file header names: its unpack version for RAR 1.5 to
// 4 (15, 20, 26 as 20, 29, 36 as 29), its algorithm for RAR 5 and 7.
enum class Version : uint8_t {
    Rar15,  // RAR 1.5's adaptive coding
    Rar20,  // RAR 2.0 LZ and the multimedia (audio) mode
    Rar29,  // RAR 2.9/3.x: LZ, PPMd variant H and the VM filters
    Rar50,  // RAR 5: LZ with the Delta, E8, E8E9 and ARM filters
    Rar70,  // RAR 7: RAR 5's coding with larger dictionaries and distances
};

class Unpacker {
public:
    virtual ~Unpacker() = default;
    // Starts the next file. `packed` yields exactly this file's packed
    // bytes and outlives the reads of this file; `size` is the unpacked
    // size (none where the header says it is unknown: then the data's own
    // end marks it); `solid` keeps the state of the file before.
    virtual IoStatus begin_file(ByteSource& packed, std::optional<uint64_t> size, bool solid) = 0;
    // Up to out.size() decoded bytes of the current file; 0 at its end.
    virtual IoResult<size_t> read(std::span<uint8_t> out) = 0;
};

// The decoder of `version` with a window of `dictionary` bytes (the size
// the header gives; RAR 1.5 and 2.0 use their fixed windows).
IoResult<std::unique_ptr<Unpacker>> make_unpacker(Version version, uint64_t dictionary);

// Each version's own maker; make_unpacker dispatches to these.
IoResult<std::unique_ptr<Unpacker>> make_unpacker15(uint64_t dictionary);
IoResult<std::unique_ptr<Unpacker>> make_unpacker20(uint64_t dictionary);
IoResult<std::unique_ptr<Unpacker>> make_unpacker29(uint64_t dictionary);
IoResult<std::unique_ptr<Unpacker>> make_unpacker50(uint64_t dictionary, bool rar7);

}  // namespace ombix::codec::rar
