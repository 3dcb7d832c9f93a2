// One-thread CPU time of the bzip2 block encoder: the file is cut into the
// block compressor's 4 MiB pieces and each becomes one bzip2 stream, as in
// a tar.bz2 made with several threads. Prints seconds, MB/s and the output
// size, for comparison with `lbzip2 -LEVEL -n1` on one core.
// Usage: bench_bz2_encode FILE [level] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/codecs/encode.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [level] [rounds]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.eof() && !f) {
        std::perror(argv[1]);
        return 1;
    }
    const int level = argc > 2 ? std::atoi(argv[2]) : 6;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
    constexpr size_t kPiece = 4u << 20;
    std::vector<uint8_t> out;
    double best = 1e30;
    size_t total = 0;
    for (int r = 0; r < rounds; ++r) {
        total = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (size_t at = 0; at < data.size(); at += kPiece) {
            std::span<const uint8_t> piece(data.data() + at, std::min(kPiece, data.size() - at));
            if (!ombix::codec::bzip2_stream(piece, level, out)) {
                std::fprintf(stderr, "encoding failed\n");
                return 1;
            }
            total += out.size();
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    std::printf("%.3f s %.2f MB/s %zu bytes\n", best, data.size() / best / 1e6, total);
    return 0;
}
