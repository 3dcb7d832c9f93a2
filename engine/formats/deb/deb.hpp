// Debian binary packages: an ar container holding a control archive and a
// data archive, both tars in any compression the decoders read. The reader
// shows them as one archive: control entries first under "DEBIAN/", then
// the data entries, one numbering for listing, testing and extraction.
// The tar entries themselves are read with the tar reader's walk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/archive/kit_reader.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/formats/ar/ar.hpp"
#include "engine/formats/tar/tar.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

// A control or data member: where its stream lies and how it is compressed.
struct DebMember {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
    CodecKind codec = CodecKind::None;
    bool control = false;
};

namespace deb {

inline constexpr std::string_view kControlPrefix = "DEBIAN/";

// The codec of a member from its first bytes; a member named exactly
// "control.tar" or "data.tar" without a recognised magic is a plain tar.
Result<DebMember> member_codec(const ArchiveSource& source, const ArMember& member, bool control);
Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source);

}  // namespace deb

class DebReader final : public SequentialArchive {
public:
    DebReader(ArchiveSourcePtr source, std::vector<DebMember> members)
        : source_(std::move(source)), members_(std::move(members)) {}

    ArchiveFormat format() const override;
    Result<std::unique_ptr<kit::EntryWalk>> walk(const kit::WalkRequest& request) override;
    bool selection_may_end_early() const override { return true; }

    const std::vector<DebMember>& members() const { return members_; }

private:
    ArchiveSourcePtr source_;
    std::vector<DebMember> members_;
};

}  // namespace ombix
