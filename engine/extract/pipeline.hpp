// The write pipeline: a reader that decodes in archive order hands small
// decoded entries to writer lanes, so that creating and writing many small
// files overlaps with decoding. Larger entries are written by the decoding
// thread itself, after every earlier entry of a like name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/catalog/entry.hpp"
#include "engine/base/error.hpp"
#include "engine/io/io.hpp"
#include "engine/extract/output.hpp"
#include "engine/base/progress.hpp"

namespace ombix {

// One small decoded entry on its way to a lane.
struct WriteJob {
    std::string name;           // archive path, not yet made safe
    std::vector<uint8_t> data;  // whole content, at most 256 KiB
    std::optional<uint32_t> mode;
    EntryTime time;
};

class WritePipeline {
public:
    // Entries up to this size travel through a lane...
    static constexpr uint64_t kMaxJobBytes = 256 * 1024;
    // ...unless they are this small: those are written at once.
    static constexpr uint64_t kMaxHereBytes = 4096;
    // The first entries of an extraction are written at once too, whatever
    // their size: a lane pays for its thread only when files keep coming.
    static constexpr unsigned kFirstHere = 8;
    // Those larger than this go through the worker buffer, not memory of
    // their own.
    static constexpr uint64_t kStreamHereBytes = 64 * 1024;
    // Jobs queued per lane before the sender blocks.
    static constexpr size_t kChannelSlots = 32;
    static constexpr uint32_t kDefaultLanes = 4;

    // The reader's decoding loop: gets the pipeline, the session and a
    // worker buffer of its own for direct writes.
    using Body = std::function<Status(WritePipeline&, OutputSession&, WorkerBuffer&)>;
    // The reader's closing steps (deferred links, ...), run on success
    // before the session completes.
    using Closing = std::function<Status(OutputSession&, WorkerBuffer&)>;

    // Builds the session, starts the lanes, runs the body, joins every lane
    // and decides the result: a lane's error, then Cancelled, then the
    // body's error; otherwise the closing steps and the completed outcome.
    static Result<ExtractOutcome> run(const fs::path& dest, const ExtractOptions& options, Progress& progress,
                                      const Body& body, const Closing& closing = {});

    // Hands a job to its lane. False: the writers failed, stop decoding.
    bool send(WriteJob job);

    // The split rule for one regular-file entry: up to 256 KiB it is read
    // into memory, counted in the progress and sent to a lane; larger ones
    // are written here. True: go on decoding; false: stop (a lane failed).
    Result<bool> put_file(ByteSource& data, const OutputEntry& entry);

    // How many of the first small entries are written by the decoding
    // thread (kFirstHere unless changed; 0 sends every one of them to a lane).
    void set_first_here(unsigned count) { first_here_ = count; }
    // Lane threads started so far.
    size_t lanes_started() const;

    OutputSession& session() { return session_; }
    Progress& progress() { return progress_; }
    size_t lane_count() const;
    // Set by a failed lane; never cleared.
    bool stopped() const;

    WritePipeline(const WritePipeline&) = delete;
    WritePipeline& operator=(const WritePipeline&) = delete;
    ~WritePipeline();

private:
    struct Shared;
    WritePipeline(OutputSession& session, Progress& progress, WorkerBuffer& buffer, size_t lanes);
    // Adds count to the lane's done counter (saturating) and wakes waiters.
    static void mark_done(OutputSession& s, bool owns_tables, size_t lane, uint64_t count);

    OutputSession& session_;
    Progress& progress_;
    WorkerBuffer& buffer_;
    std::unique_ptr<Shared> shared_;
    unsigned first_here_ = kFirstHere;
};

}  // namespace ombix
