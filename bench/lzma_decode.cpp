// bench_lzma_decode FILE.lzma2 [RUNS]
//
// One-thread decoding throughput of a raw LZMA2 stream (made with
// `xz --format=raw --lzma2=preset=6 -c FILE > FILE.lzma2`): our decoder
// streaming through its window, our decoder into one flat buffer, and
// liblzma's raw decoder. Prints MB/s of decoded data, best of RUNS.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/codecs/lzma/lzma_source.hpp"
#include "engine/io/io.hpp"

using namespace ombix;

namespace {

double seconds_of(auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Decodes once without a known size to learn the length. A failed open or read gives 0 even after
// some output, and main stops on 0.
size_t decoded_size(const std::vector<uint8_t>& packed, uint8_t dict_prop) {
    auto src = lzma::open_lzma2(std::make_unique<io::MemorySource>(packed), std::span(&dict_prop, 1), std::nullopt);
    if (!src) return 0;
    std::vector<uint8_t> buf(1 << 20);
    size_t total = 0;
    for (;;) {
        auto n = (*src)->read(buf);
        if (!n || *n == 0) return n ? total : 0;
        total += *n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_lzma_decode FILE.lzma2 [RUNS]\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<uint8_t> packed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const size_t size = decoded_size(packed, 26);  // 64 MiB window
    if (size == 0) {
        std::fprintf(stderr, "not a raw LZMA2 stream\n");
        return 1;
    }
    // The vector is zeroed here, before the clock starts, so the flat decoder isn't charged for
    // the first touch of these pages.
    std::vector<uint8_t> out(size);
    std::vector<uint8_t> buf(1 << 20);
    double ours = 1e9, flat = 1e9, lib = 1e9;
    for (int r = 0; r < runs; ++r) {
        // PROP replaces the dictionary byte for the streaming decoder alone; the sizing pass and
        // liblzma keep their own settings.
        const uint8_t prop = static_cast<uint8_t>(std::getenv("PROP") ? std::atoi(std::getenv("PROP")) : 26);
        // Opening the decoder falls inside the timing, as decoder setup does for liblzma below.
        // Each read overwrites the same buffer, so the output is dropped.
        ours = std::min(ours, seconds_of([&] {
            auto src = lzma::open_lzma2(std::make_unique<io::MemorySource>(packed), std::span(&prop, 1), size);
            while (*(*src)->read(buf) != 0) {
            }
        }));
        flat = std::min(flat, seconds_of([&] { (void)lzma::decode_lzma2(packed, out); }));
        lib = std::min(lib, seconds_of([&] {
            lzma_options_lzma opt;
            lzma_lzma_preset(&opt, 6);
            // A raw stream carries no header with the dictionary size, so it must be set here. The
            // assignment comes after the preset call because that call fills in the whole
            // structure, including its own dictionary size.
            opt.dict_size = 64u << 20;
            // The LZMA_VLI_UNKNOWN entry marks the end of the filter list.
            lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
            lzma_stream st = LZMA_STREAM_INIT;
            if (lzma_raw_decoder(&st, filters) != LZMA_OK) return;
            st.next_in = packed.data();
            st.avail_in = packed.size();
            lzma_ret rc = LZMA_OK;
            // The input is all present from the start, hence LZMA_FINISH. The loop ends on any
            // code other than LZMA_OK, which includes LZMA_STREAM_END after the last byte.
            while (rc == LZMA_OK) {
                st.next_out = buf.data();
                st.avail_out = buf.size();
                rc = lzma_code(&st, LZMA_FINISH);
            }
            lzma_end(&st);
        }));
    }
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%zu bytes decoded; best of %d\n", size, runs);
    std::printf("ours, streaming  %8.1f MB/s\n", mb / ours);
    std::printf("ours, flat       %8.1f MB/s\n", mb / flat);
    std::printf("liblzma          %8.1f MB/s\n", mb / lib);
    return 0;
}
