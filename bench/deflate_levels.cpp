// bench_deflate_levels FILE...
//
// Compresses each file in 4 MiB blocks with zlib at levels 1, 6 and 9 and
// with libdeflate at levels 1 to 12 on one thread, and prints size and time
// of each, so that the libdeflate level matching zlib's size can be chosen
// for the whole-block compressors (gzip members, ZIP entries in memory).

#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr size_t kBlock = 4u << 20;

template <class F>
void measure(const char* label, int level, const std::vector<char>& data, F&& compress) {
    auto t0 = std::chrono::steady_clock::now();
    size_t total = 0;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        size_t n = std::min(kBlock, data.size() - at);
        total += compress(reinterpret_cast<const uint8_t*>(data.data() + at), n);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-10s level %2d  %12zu bytes  %6.3f s  %7.1f MiB/s\n", label, level, total, s,
                data.size() / s / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char> data;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        data.insert(data.end(), std::istreambuf_iterator<char>(in), {});
    }
    if (data.empty()) {
        std::fprintf(stderr, "usage: bench_deflate_levels FILE...\n");
        return 2;
    }
    std::printf("input %zu bytes\n", data.size());
    std::vector<uint8_t> out(kBlock * 2);
    for (int level : {1, 6, 9}) {
        measure("zlib", level, data, [&](const uint8_t* p, size_t n) {
            z_stream z{};
            deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            z.next_in = const_cast<Bytef*>(p);
            z.avail_in = static_cast<uInt>(n);
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            size_t got = out.size() - z.avail_out;
            deflateEnd(&z);
            return got;
        });
    }
    for (int level = 1; level <= 12; ++level) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        measure("libdeflate", level, data, [&](const uint8_t* p, size_t n) {
            return libdeflate_deflate_compress(c, p, n, out.data(), out.size());
        });
        libdeflate_free_compressor(c);
    }
}
