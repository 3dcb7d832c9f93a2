// ZIP as the random-access kit sees it: the central directory is the
// catalogue, and any entry is opened straight from the source by the pool
// worker that writes or tests it.
#include "engine/formats/zip/zip.hpp"

namespace ombix {

using namespace zip;

namespace {

// A failed copy of an encrypted entry is taken for a wrong password.
EngineError password_or(EngineError e, bool encrypted) {
    if (encrypted && (e.is(EngineError::Kind::Corrupt) || (e.is(EngineError::Kind::Io) && !e.path())))
        return EngineError::wrong_password();
    return e;
}

struct ZipScratch final : kit::Scratch {
    EntryBuffers buffers;
};

class ZipCatalogue final : public kit::Catalogue {
public:
    ZipCatalogue(const ZipReader& reader, const PasswordSlot& password) : reader_(reader), password_(password) {}

    Status walk(const kit::CatalogueVisit& visit, Progress&) override {
        uint32_t index = 0;
        OMBIX_TRY(reader_.walk([&](const CentralEntry& e) -> Status {
            kit::EntryHints hints;
            hints.cost = e.compressed;
            if (visit(index++, e.listed(), hints)) kept_.push_back(EntryData::of(e));
            return {};
        }));
        mismatched_.assign(kept_.size(), 0);
        return {};
    }
    std::unique_ptr<kit::Scratch> make_scratch() const override { return std::make_unique<ZipScratch>(); }
    Result<ByteSourcePtr> open(uint32_t position, kit::Scratch* scratch) override {
        EntryBuffers& buffers = static_cast<ZipScratch*>(scratch)->buffers;
        auto r = open_entry(reader_.source(), kept_.at(position), password_.view(), buffers);
        mismatched_[position] = buffers.name_mismatch;
        return r;
    }
    std::optional<std::string> warning(uint32_t position) override {
        if (!mismatched_.at(position)) return std::nullopt;
        return std::string(kNameMismatch);
    }
    EngineError read_error(const IoError& e, uint32_t position) override {
        return stream_error(e, kept_.at(position).encrypted());
    }
    EngineError write_error(EngineError e, uint32_t position) override {
        return password_or(std::move(e), kept_.at(position).encrypted());
    }

private:
    const ZipReader& reader_;
    const PasswordSlot& password_;
    std::vector<EntryData> kept_;
    std::vector<uint8_t> mismatched_;  // per kept entry; each slot written by the one worker opening it
};

}  // namespace

Result<std::unique_ptr<kit::Catalogue>> ZipReader::catalogue(const ExtractOptions&) {
    return std::unique_ptr<kit::Catalogue>(std::make_unique<ZipCatalogue>(*this, password_slot()));
}

}  // namespace ombix
