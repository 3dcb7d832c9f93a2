// Makers of versions whose decoder is not written yet; each decoder's own
// file replaces its line here.
#include "engine/codecs/rar/unpack.hpp"

#include "engine/codecs/codec.hpp"

namespace ombix::codec::rar {

IoResult<std::unique_ptr<Unpacker>> make_unpacker15(uint64_t) {
    return std::unexpected(unsupported_error("RAR 1.5 compression"));
}
IoResult<std::unique_ptr<Unpacker>> make_unpacker20(uint64_t) {
    return std::unexpected(unsupported_error("RAR 2.0 compression"));
}
IoResult<std::unique_ptr<Unpacker>> make_unpacker50(uint64_t, bool rar7) {
    return std::unexpected(unsupported_error(rar7 ? "RAR 7 compression" : "RAR 5 compression"));
}

}  // namespace ombix::codec::rar
