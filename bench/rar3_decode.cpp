// Decode speed of our RAR 2.9/3.x decoder on the compressed files of the
// shared RAR 4 samples (packed bytes in memory, output dropped) beside
// `bsdtar -xOf` (libarchive) on the same archive. Run it on one core:
//   taskset -c 5 build/bench_rar3_decode [FIXTURES]
// FIXTURES defaults to $FIXTURES, else ../shared/fixtures from the tree's
// root (where the benchmark scripts run).
// Prints MB/s of the unpacked size for both and the time ratio (ours /
// bsdtar; below 1 is faster). bsdtar's time includes its process start
// and header parsing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/codecs/rar/unpack.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "engine/io/io.hpp"

namespace fs = std::filesystem;
using namespace ombix;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_of_three(F&& f) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

struct File {
    std::vector<uint8_t> packed;
    rar::FileHeader header;
};

// The compressed files of a one-volume archive, in order.
std::vector<File> files_of(const fs::path& archive) {
    std::vector<File> out;
    auto chain = std::make_shared<rar::VolumeChain>(archive);
    auto walker = rar::Walker::open(chain);
    if (!walker) return out;
    std::ifstream in(archive, std::ios::binary);
    for (;;) {
        auto h = (*walker)->next();
        if (!h || !*h) break;
        const rar::FileHeader& fh = **h;
        if (fh.directory || fh.method == 0x30 || fh.unpack_version != 29 || fh.encrypted || fh.volume != 0) continue;
        File f{std::vector<uint8_t>(fh.packed), fh};
        in.seekg(static_cast<std::streamoff>(fh.data_offset));
        in.read(reinterpret_cast<char*>(f.packed.data()), static_cast<std::streamsize>(fh.packed));
        out.push_back(std::move(f));
    }
    return out;
}

bool decode_all(const std::vector<File>& files, std::vector<uint8_t>& buf) {
    std::unique_ptr<codec::rar::Unpacker> u;
    for (const File& f : files) {
        if (!u || !f.header.solid) {
            auto made = codec::rar::make_unpacker29(f.header.dictionary);
            if (!made) return false;
            u = std::move(*made);
        }
        io::SpanSource src(f.packed);
        if (!u->begin_file(src, f.header.unpacked, f.header.solid)) return false;
        for (;;) {
            auto n = u->read(buf);
            if (!n) return false;
            if (*n == 0) break;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("FIXTURES");
    const fs::path fixtures = (argc > 1 ? fs::path(argv[1]) : env ? fs::path(env) : fs::path("../shared/fixtures")) / "rar4";
    const char* samples[] = {"test_read_format_rar_ppmd_lzss_conversion.rar", "test_read_format_rar_multi_lzss_blocks.rar",
                             "test_read_format_rar_filter.rar", "test_read_format_rar_compress_best.rar"};
    std::vector<uint8_t> buf(1 << 20);
    std::printf("%-48s %10s %10s %10s %7s\n", "sample", "MB", "ours MB/s", "bsdtar", "ratio");
    for (const char* name : samples) {
        const fs::path path = fixtures / name;
        const auto files = files_of(path);
        if (files.empty()) {
            std::printf("%-48s missing\n", name);
            continue;
        }
        uint64_t size = 0;
        for (const File& f : files) size += f.header.unpacked;
        bool ok = true;
        // Small samples decode many times over, so a timing is not all clock noise.
        const int loops = static_cast<int>(std::max<uint64_t>(1, (64u << 20) / std::max<uint64_t>(size, 1)));
        const double ours = best_of_three([&] {
            for (int i = 0; i < loops; ++i) ok = ok && decode_all(files, buf);
        }) / loops;
        const std::string cmd = "bsdtar -xOf '" + path.string() + "' > /dev/null 2>&1";
        const double theirs = best_of_three([&] { (void)std::system(cmd.c_str()); });
        const double mb = static_cast<double>(size) / 1e6;
        std::printf("%-48s %10.1f %10.0f %10.0f %7.2f%s\n", name, mb, mb / ours, mb / theirs, ours / theirs,
                    ok ? "" : "  (decode FAILED)");
    }
    return 0;
}
