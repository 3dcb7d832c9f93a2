/*
 * Carries one create job from checked options to a committed archive. The output is staged first,
 * as a single temporary file or as volumes, and reaches the format writers as an ArchiveOutput.
 * ZIP gathers its whole input list before writing, while a tar is written from a walk that is
 * still running. The commit comes only after a last cancel test, so an earlier return leaves the
 * target name alone.
 */
#include "engine/create/create.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/create/tar_writer.hpp"
#include "engine/create/zip_create.hpp"

namespace ombix::create {

namespace fs = std::filesystem;

bool can_create(ArchiveFormat f) {
    return f == ArchiveFormat::Zip || f == ArchiveFormat::Tar || f == ArchiveFormat::TarGz || f == ArchiveFormat::TarBz2 ||
           f == ArchiveFormat::TarXz || f == ArchiveFormat::TarZst;
}

ArchiveFormat format_for_name(std::string_view name) { return format::from_file_name(name); }

namespace {

ArchiveSink sink_for(ArchiveOutput output) {
    if (int* fd = std::get_if<int>(&output)) return ArchiveSink(*fd);
    return ArchiveSink(*std::get<VolumeWriter*>(output));
}

}  // namespace

Status write_archive(ArchiveOutput output, const std::vector<InputItem>& items, const CreateOptions& options,
                     Progress& progress, CreateOutcome& outcome) {
    ArchiveSink sink = sink_for(output);
    // Every format but ZIP takes the tar path without a test here, so the caller must have asked
    // can_create first.
    if (options.format != ArchiveFormat::Zip) {
        ListFeed feed(items);
        return write_tar_family(sink, feed, options, progress, outcome);
    }
    zip::ZipWriter writer(sink);
    OMBIX_TRY(write_zip(writer, items, options, progress, outcome));
    // A ZIP's central directory follows its entries, so the writer finishes first and the sink is
    // flushed last; otherwise buffered bytes would be missing from the output.
    if (auto s = writer.finish(); !s) return fail(EngineError::from_io(s.error(), {IoContext::Stage::Writing}));
    if (auto s = sink.flush_buffer(); !s) return fail(EngineError::io(s.error()));
    return {};
}

Status run_job(const fs::path& archive, const std::vector<fs::path>& inputs, const CreateOptions& options,
               Progress& progress, CreateOutcome& outcome) {
    if (!can_create(options.format))
        return fail(EngineError::unsupported("Ombix opens " + std::string(format_name(options.format)) +
                                             " archives but does not create them"));
    if (inputs.empty()) return fail(EngineError::unsupported("nothing to add"));
    if (options.split_size && *options.split_size == 0)
        return fail(EngineError::unsupported("a volume must hold at least one byte"));

    // Files are excluded by device and inode, not by path, so the old archive is skipped however
    // the walk reaches it. A target that does not exist yet adds nothing.
    std::vector<FileIdentity> excluded;
    if (auto id = identity_of(archive)) excluded.push_back(*id);

    std::optional<StagedFile> staged;
    std::optional<VolumeWriter> volumes;
    ArchiveOutput output;
    if (!options.split_size) {
        OMBIX_ASSIGN(auto created, StagedFile::create(archive, options.replace));
        staged.emplace(std::move(created.first));
        output = created.second;
        // The staged file already exists when the walk starts, and would be packed into itself if
        // it lay in an input folder.
        if (auto id = identity_of_fd(created.second)) excluded.push_back(*id);
    } else {
        OMBIX_ASSIGN(VolumeWriter w, VolumeWriter::create(archive, *options.split_size, options.replace));
        volumes.emplace(std::move(w));
        for (const fs::path& p : volume::existing_numbered(archive))
            if (auto id = identity_of(p)) excluded.push_back(*id);
        if (auto id = identity_of(volumes->temp_paths().front())) excluded.push_back(*id);
        output = &*volumes;
    }

    // Until a sink takes the descriptor over, closing it on failure is this function's task; a
    // volume output has none to close.
    auto refuse = [&](const EngineError& e) {
        if (int* fd = std::get_if<int>(&output)) ::close(*fd);
        return fail(e);
    };
    if (options.format == ArchiveFormat::Zip) {
        auto items = gather_inputs(inputs, excluded, options.skip_clutter, progress, outcome);
        if (!items) return refuse(items.error());
        OMBIX_TRY(write_archive(output, *items, options, progress, outcome));
    } else {
        // A tar is written in walk order: its writer starts on the first
        // files while the walk goes on.
        auto feed = WalkFeed::start(inputs, excluded, options.skip_clutter, progress, outcome);
        if (!feed) return refuse(feed.error());
        ArchiveSink sink = sink_for(output);
        // The status is held back so that finish joins the walk thread and merges its warnings
        // even when writing failed.
        Status written = write_tar_family(sink, **feed, options, progress, outcome);
        (*feed)->finish(outcome);
        OMBIX_TRY(written);
    }
    // A cancelled walk closes its channel just as a complete one does, so the tar writer can
    // succeed on a partial list. This test keeps that archive from being committed.
    OMBIX_TRY(progress.check());
    if (staged) {
        OMBIX_ASSIGN(uint64_t size, staged->commit());
        outcome.outputs = {archive};
        outcome.bytes_written = size;
    } else {
        OMBIX_ASSIGN(VolumeWriter::Finished done, volumes->finish());
        outcome.outputs = std::move(done.paths);
        outcome.bytes_written = done.size;
    }
    progress.report();
    outcome.bytes_read = progress.done();
    return {};
}

}  // namespace ombix::create
