// Decodes every compressed, unencrypted file of a RAR archive (all its
// volumes) with the engine's own RAR decoders, in archive order with solid
// streams carried on, and prints the decoded bytes, the time and the
// throughput on one core. The packed data is read into memory first, so
// only decoding is timed. Usage: bench_rar_unpack FILE [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "engine/base/crc.hpp"
#include "engine/codecs/rar/unpack.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "engine/io/io.hpp"

using namespace ombix;

namespace {

// Holds one file's packed bytes joined over the volumes it spans. The header is that of the part
// that opened the entry, except for its CRC, which later parts replace.
struct Packed {
    rar::FileHeader header;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Thresholds are tested from the highest down, so a value between two of them takes the lower
// decoder: 36 fails the test for 50, passes the one for 29 and gives Rar29.
codec::rar::Version version_of(uint8_t unpack_version) {
    using codec::rar::Version;
    if (unpack_version >= 50) return Version::Rar50;
    if (unpack_version >= 29) return Version::Rar29;
    if (unpack_version >= 20) return Version::Rar20;
    return Version::Rar15;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [rounds]\n", argv[0]);
        return 2;
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    auto chain = std::make_shared<rar::VolumeChain>(argv[1]);
    auto walker = rar::Walker::open(chain);
    if (!walker) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<Packed> files;
    std::map<uint32_t, std::vector<uint8_t>> volumes;
    // True while the file last pushed still waits for its next part, so that only a direct
    // continuation is joined to it.
    bool continuing = false;
    for (;;) {
        auto h = (*walker)->next();
        if (!h) {
            std::fprintf(stderr, "bad header\n");
            return 1;
        }
        if (!*h) break;
        const rar::FileHeader& fh = **h;
        auto& vol = volumes[fh.volume];
        // A volume is read from disk when first met and then kept, since several files usually lie
        // in one volume and each copies its own range from it.
        if (vol.empty()) vol = slurp(*chain->get(fh.volume));
        auto from = vol.begin() + static_cast<long>(fh.data_offset);
        if (continuing && fh.split_before) {
            files.back().data.insert(files.back().data.end(), from, from + static_cast<long>(fh.packed));
            // Each further part overwrites the CRC, so the last part's value is the one compared
            // with the decoded bytes.
            files.back().header.crc = fh.crc;
            continuing = fh.split_after;
            continue;
        }
        // Cleared before the filter below, so that the later parts of a skipped file are not
        // appended to the file pushed before it.
        continuing = false;
        if (fh.directory || fh.encrypted || fh.method == 0x30 || fh.redirection != rar::Redirection::None) continue;
        files.push_back({fh, std::vector<uint8_t>(from, from + static_cast<long>(fh.packed))});
        continuing = fh.split_after;
    }

    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    int bad = 0;
    auto t0 = std::chrono::steady_clock::now();
    // One decoder per archive, as the reader keeps one per solid stream
    // and begins each file of a non-solid archive afresh in it.
    std::unique_ptr<codec::rar::Unpacker> u;
    for (int r = 0; r < rounds; ++r) {
        for (const Packed& p : files) {
            const auto& h = p.header;
            // The decoder is made when the first file needs it and then serves the remaining files
            // and rounds; its creation falls within the timed span.
            if (!u) {
                auto made = codec::rar::make_unpacker(version_of(h.unpack_version), h.dictionary);
                if (!made) {
                    std::fprintf(stderr, "%s: %s\n", h.name.c_str(), made.error().text().c_str());
                    return 1;
                }
                u = std::move(*made);
            }
            io::SpanSource src(p.data);
            auto size = h.size_unknown ? std::nullopt : std::optional(h.unpacked);
            // The solid flag decides whether the decoder carries its state on from the previous
            // file, which is why the files must be begun in archive order.
            if (auto st = u->begin_file(src, size, h.solid); !st) {
                std::fprintf(stderr, "%s: %s\n", h.name.c_str(), st.error().text().c_str());
                return 1;
            }
            uint32_t crc = 0;
            for (;;) {
                auto n = u->read(buf);
                if (!n) {
                    std::fprintf(stderr, "%s: %s\n", h.name.c_str(), n.error().text().c_str());
                    return 1;
                }
                if (*n == 0) break;
                // The checksum is taken in the first round only, so later rounds measure decoding
                // alone; with one round its cost is part of the time.
                if (r == 0) crc = crc::crc32(crc, std::span(buf.data(), *n));
                total += *n;
            }
            // A mismatch is counted and the run goes on, giving exit status 1 at the end, whereas
            // a decoding error stops at once.
            if (r == 0 && h.has_crc && crc != h.crc) {
                std::fprintf(stderr, "%s: CRC mismatch\n", h.name.c_str());
                ++bad;
            }
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The total covers all rounds: 50,000,000 bytes decoded twice in one second print as 100.0
    // MB/s.
    std::printf("%llu bytes in %.3f s: %.1f MB/s (%zu files, %d rounds)\n", static_cast<unsigned long long>(total), secs,
                total / secs / 1e6, files.size(), rounds);
    return bad ? 1 : 0;
}
