/*
 * Forwards each operation to the wrapped reader; only listing takes a detour, handing ListGuard a
 * callable so that the inner reader writes to whichever sink the guard passes in.
 */
#include "engine/archive/archive.hpp"

#include "engine/extract/options.hpp"

namespace ombix {

namespace fs = std::filesystem;

Status GuardedReader::list(EntrySink& sink, Progress& progress) {
    return ListGuard::run([this](EntrySink& s, Progress& p) { return inner_->list(s, p); }, sink, progress);
}

Result<ExtractOutcome> GuardedReader::extract(const fs::path& dest, const ExtractOptions& options, Progress& progress) {
    return inner_->extract(dest, options, progress);
}

Status GuardedReader::test(const ExtractOptions& options, Progress& progress) { return inner_->test(options, progress); }

}  // namespace ombix
