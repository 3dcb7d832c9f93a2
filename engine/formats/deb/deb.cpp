/*
 * Finds the two tar members inside the ar container, works out how each is compressed, and turns
 * them into one run of entries. open_reader scans the container once and hands DebReader a short
 * member list, control first. Each walk request then builds a fresh DebWalk over that list, which
 * chains a bounded reader, a decoder and a tar walk for one member at a time. The walk borrows the
 * reader's member list, so the reader must outlive it.
 */
#include "engine/formats/deb/deb.hpp"

#include <array>

#include "engine/archive/format.hpp"
#include "engine/io/read_ahead.hpp"

namespace ombix {

namespace deb {

Result<DebMember> member_codec(const ArchiveSource& source, const ArMember& member, bool control) {
    std::array<uint8_t, 512> head;
    // A member shorter than 512 bytes is probed only up to its own end, so bytes of the next ar
    // member can't influence the detection.
    auto want = std::span(head).first(static_cast<size_t>(std::min<uint64_t>(member.size, head.size())));
    auto n = source.read_full_at(want, member.offset);
    if (!n) return fail(EngineError::io(n.error()));
    const ArchiveFormat f = format::detect_magic(want.first(*n));
    // A cpio match is dropped, since the member has to hold a tar; it then counts as unrecognised
    // and passes only under an exact plain-tar name.
    std::optional<CodecKind> codec = f == ArchiveFormat::Cpio ? std::nullopt : format::stream_codec(f);
    if (!codec) {
        if (member.name != "control.tar" && member.name != "data.tar")
            return fail(EngineError::unsupported(member.name + ": this compression is not supported"));
        codec = CodecKind::None;
    }
    return DebMember{member.name, member.offset, member.size, *codec, control};
}

Result<ArchiveReaderPtr> open_reader(ArchiveSourcePtr source) {
    OMBIX_ASSIGN(ArArchive archive, ArArchive::open(source));
    // The first member of each kind wins and later duplicates are ignored. The two may come in
    // either order in the container, because the list below is built control first anyway.
    std::optional<ArMember> control, data;
    for (;;) {
        OMBIX_ASSIGN(std::optional<ArMember> m, archive.next_member());
        if (!m) break;
        if (!control && m->name.size() >= 11 && m->name.starts_with("control.tar")) control = std::move(m);
        else if (!data && m->name.starts_with("data.tar")) data = std::move(m);
    }
    // Only the data member is required; a package without a control member still opens and simply
    // shows no control entries.
    if (!data) return fail(EngineError::corrupt("the package has no data.tar member"));
    std::vector<DebMember> members;
    if (control) {
        OMBIX_ASSIGN(DebMember c, member_codec(*source, *control, true));
        members.push_back(std::move(c));
    }
    OMBIX_ASSIGN(DebMember d, member_codec(*source, *data, false));
    members.push_back(std::move(d));
    return ArchiveReaderPtr(std::make_unique<DebReader>(std::move(source), std::move(members)));
}

}  // namespace deb

ArchiveFormat DebReader::format() const { return ArchiveFormat::Deb; }

namespace {

// Both members' tars as one walk: the control member's entries first,
// under "DEBIAN/", then the data member's. A member's stream is opened
// only when the walk reaches it.
class DebWalk final : public kit::EntryWalk {
public:
    DebWalk(ArchiveSourcePtr source, const std::vector<DebMember>& members, kit::Purpose purpose)
        : source_(std::move(source)), members_(members), purpose_(purpose) {}

    Result<std::optional<kit::SequentialEntry>> next(Progress& progress) override {
        for (;;) {
            // An inner walk that runs out is dropped and the loop opens the next member, so a
            // member without entries is passed over instead of ending the whole walk.
            if (!inner_) {
                if (next_member_ == members_.size()) return std::nullopt;
                OMBIX_TRY(open_member(members_[next_member_++]));
            }
            OMBIX_ASSIGN(std::optional<kit::SequentialEntry> se, inner_->next(progress));
            if (se) return se;
            inner_.reset();
        }
    }
    // Both this and skip use inner_ unchecked, so they may be called only after next has returned
    // an entry.
    ByteSource& data() override { return inner_->data(); }
    Result<uint64_t> skip(Progress& progress) override { return inner_->skip(progress); }

private:
    Status open_member(const DebMember& m) {
        OMBIX_ASSIGN(ByteSourcePtr decoded,
                     codec::open_decoder(std::make_unique<BoundedSourceReader>(source_, m.offset, m.size), m.codec));
        // LZ4 decodes on its own thread already; plain data needs no decoding.
        if (purpose_ == kit::Purpose::Extract && m.codec != CodecKind::None && m.codec != CodecKind::Lz4)
            decoded = std::make_unique<io::ReadAhead>(std::move(decoded));
        auto walk = std::make_unique<tar::TarWalk>(std::move(decoded));
        // The tar ends before its compressed stream does: read on to the
        // stream's end so that its CRC or block checks are verified.
        if (purpose_ != kit::Purpose::List && m.codec != CodecKind::None) walk->check_stream_end();
        inner_ = tar::kit_walk(std::move(walk), false, m.control ? std::string(deb::kControlPrefix) : std::string());
        return {};
    }

    ArchiveSourcePtr source_;
    // A reference into the DebReader that made this walk, not a copy.
    const std::vector<DebMember>& members_;
    kit::Purpose purpose_;
    size_t next_member_ = 0;
    std::unique_ptr<kit::EntryWalk> inner_;
};

}  // namespace

Result<std::unique_ptr<kit::EntryWalk>> DebReader::walk(const kit::WalkRequest& request) {
    return std::unique_ptr<kit::EntryWalk>(
        std::make_unique<DebWalk>(source_, members_, request.purpose));
}

}  // namespace ombix
