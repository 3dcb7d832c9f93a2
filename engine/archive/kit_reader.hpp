// Archive readers built on the reader kits: a format derives from one of
// these, fills in the kit's few calls, and gets list, test and extract
// from the drivers in engine/extract/.
#pragma once

#include <memory>

#include "engine/archive/archive.hpp"
#include "engine/extract/random_access.hpp"
#include "engine/extract/sequential.hpp"

namespace ombix {

// A reader that goes through its archive in order.
class SequentialArchive : public ArchiveReader, public kit::SequentialSource {
public:
    Status list(EntrySink& sink, Progress& progress) final { return kit::list_sequential(*this, sink, progress); }
    Status test(const ExtractOptions& options, Progress& progress) final {
        return kit::test_sequential(*this, options, progress);
    }
    Result<ExtractOutcome> extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                   Progress& progress) final {
        return kit::extract_sequential(*this, dest, options, progress);
    }
};

// A reader that knows its catalogue and opens any entry.
class RandomAccessArchive : public ArchiveReader {
public:
    // One operation's catalogue; it reads the password from password_slot()
    // when it opens an entry, after the driver has settled it.
    virtual Result<std::unique_ptr<kit::Catalogue>> catalogue(const ExtractOptions& options) = 0;

    Status list(EntrySink& sink, Progress& progress) override {
        OMBIX_ASSIGN(std::unique_ptr<kit::Catalogue> c, catalogue(ExtractOptions{}));
        return kit::list_random_access(*c, sink, progress);
    }
    Status test(const ExtractOptions& options, Progress& progress) final {
        OMBIX_ASSIGN(std::unique_ptr<kit::Catalogue> c, catalogue(options));
        return kit::test_random_access(*c, options, password_slot(), progress);
    }
    Result<ExtractOutcome> extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                   Progress& progress) final {
        OMBIX_ASSIGN(std::unique_ptr<kit::Catalogue> c, catalogue(options));
        return kit::extract_random_access(*c, dest, options, password_slot(), progress);
    }
};

}  // namespace ombix
