// Makers of versions whose decoder is not written yet; each decoder's own
// file replaces its line here.
#include "engine/codecs/rar/unpack.hpp"

#include "engine/codecs/codec.hpp"

namespace ombix::codec::rar {

IoResult<std::unique_ptr<Unpacker>> make_unpacker29(uint64_t) {
    return std::unexpected(unsupported_error("RAR 3 compression"));
}

}  // namespace ombix::codec::rar
