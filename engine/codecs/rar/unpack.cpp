/*
 * Maps a compression version to its maker and returns that maker's unpacker or error unchanged.
 */
#include "engine/codecs/rar/unpack.hpp"

#include "engine/codecs/codec.hpp"

namespace ombix::codec::rar {

IoResult<std::unique_ptr<Unpacker>> make_unpacker(Version version, uint64_t dictionary) {
    switch (version) {
    case Version::Rar15: return make_unpacker15(dictionary);
    case Version::Rar20: return make_unpacker20(dictionary);
    case Version::Rar29: return make_unpacker29(dictionary);
    case Version::Rar50: return make_unpacker50(dictionary, false);
    // True raises the accepted dictionary limit from 4 GiB to 64 GiB.
    case Version::Rar70: return make_unpacker50(dictionary, true);
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return std::unexpected(unsupported_error("unknown RAR compression"));
}

}  // namespace ombix::codec::rar
