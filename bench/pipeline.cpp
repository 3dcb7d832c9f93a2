// Write pipeline throughput: many small entries through four writer lanes
// against one lane, into a scratch folder. Prints both times and the ratio.
//   bench_pipeline [entries] [bytes per entry] [folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/extract/pipeline.hpp"

using namespace ombix;

// Times one run into an empty folder and removes the folder afterwards, so runs can share a path.
// A failed run ends the whole program.
static double run_once(const fs::path& dest, uint32_t lanes, size_t entries, size_t bytes) {
    std::error_code ec;
    fs::remove_all(dest, ec);
    ExtractOptions o;
    o.writers = lanes;
    CancelFlag cancel;
    Progress progress(cancel);
    std::vector<uint8_t> data(bytes, 'x');
    auto start = std::chrono::steady_clock::now();
    auto out = WritePipeline::run(dest, o, progress, [&](WritePipeline& p, OutputSession&, WorkerBuffer&) -> Status {
        for (size_t i = 0; i < entries; ++i) {
            // Spreads the files over 64 subfolders with a unique number in each name: entry 130
            // becomes d2/f130.
            std::string name = "d" + std::to_string(i % 64) + "/f" + std::to_string(i);
            // When send refuses a job the loop just stops; the check of the file count after the
            // run then catches the shortfall.
            if (!p.send(WriteJob{std::move(name), data, std::nullopt, EntryTime::utc(1'600'000'000)})) break;
        }
        return {};
    });
    // The clock is read before the cleanup, so deleting the files is not counted.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out || out->files != entries) {
        std::fprintf(stderr, "run failed: %s\n", out ? "wrong count" : out.error().text().c_str());
        std::exit(1);
    }
    fs::remove_all(dest, ec);
    return secs;
}

int main(int argc, char** argv) {
    size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
    fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    fs::path dest = base / ("ombix-bench-pipeline-" + std::to_string(::getpid()));
    // A tenth of the entries plus one, so even a count of 5 still writes one file. Its time is
    // dropped.
    run_once(dest, 4, entries / 10 + 1, bytes);  // warm up
    double one = run_once(dest, 1, entries, bytes);
    double four = run_once(dest, 4, entries, bytes);
    std::printf("entries %zu of %zu bytes\n", entries, bytes);
    std::printf("1 lane:  %.3f s (%.0f files/s)\n", one, entries / one);
    std::printf("4 lanes: %.3f s (%.0f files/s)\n", four, entries / four);
    // Above 1 means four lanes were faster: 2.0 s against 0.8 s prints 2.50.
    std::printf("ratio 1 lane / 4 lanes: %.2f\n", one / four);
    return 0;
}
