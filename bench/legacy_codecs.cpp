// Decode speed of the engine's own Deflate64 and PPMd decoders beside
// `7zz t` on the same archives. Usage: bench_legacy_codecs [MiB] (default 48).
// Prints MB/s for both and the time ratio (ours / 7-Zip; below 1 is faster).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/codecs/deflate64.hpp"
#include "engine/io/io.hpp"
#include "engine/codecs/ppmd/ppmd.hpp"

namespace fs = std::filesystem;
using namespace ombix;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Builds the number from its highest byte down, so bytes 50 4B 05 06 give 0x06054B50. Up to four
// bytes fit the result, and at() throws when an offset runs past the end of the data.
uint32_t le(const std::vector<uint8_t>& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
}

// The packed bytes, method and size of a one-entry ZIP archive.
struct Packed {
    std::vector<uint8_t> data;
    uint16_t method = 0;
    uint64_t size = 0;
};

Packed only_zip_entry(const std::vector<uint8_t>& z) {
    // The end record is 22 bytes when the archive has no comment, so the search starts there and
    // steps back one byte at a time until the signature matches.
    size_t eocd = z.size() - 22;
    while (eocd > 0 && le(z, eocd, 4) != 0x06054B50) --eocd;
    size_t cd = le(z, eocd + 16, 4);
    Packed p;
    // Offsets 10, 20, 24 and 42 of the first central directory record hold the method, packed
    // size, unpacked size and local header position. The sizes are 32-bit fields, so this suits
    // entries below 4 GiB.
    p.method = static_cast<uint16_t>(le(z, cd + 10, 2));
    size_t csize = le(z, cd + 20, 4);
    p.size = le(z, cd + 24, 4);
    size_t local = le(z, cd + 42, 4);
    // The local header is 30 fixed bytes plus its own name and extra field, whose lengths may
    // differ from the central copy. With the 8-byte name data.bin and no extra field, the data
    // starts at local + 38.
    size_t data = local + 30 + le(z, local + 26, 2) + le(z, local + 28, 2);
    p.data.assign(z.begin() + static_cast<long>(data), z.begin() + static_cast<long>(data + csize));
    return p;
}

// Seconds for the best of three runs.
template <class F>
double best_of_three(F&& f) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        // One failed run gives up on the rest; main takes the negative result as a failure.
        if (!f()) return -1;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Reads the decoder to its end with a running CRC, as `7zz t` does.
bool drain(ByteSource& src, uint64_t expect) {
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
        auto n = src.read(buf);
        if (!n) {
            std::fprintf(stderr, "decode failed: %s\n", n.error().text().c_str());
            return false;
        }
        if (*n == 0) break;
        crc = crc32(crc, buf.data(), static_cast<uInt>(*n));
        total += *n;
    }
    if (total != expect) std::fprintf(stderr, "decoded %llu bytes, expected %llu\n", (unsigned long long)total,
                                      (unsigned long long)expect);
    // Success rests on the byte count. The CRC is there for its cost and is not compared with the
    // one stored in the archive.
    return total == expect && crc != 1;  // crc kept live
}

void report(const char* name, uint64_t size, double ours, double peer) {
    // Decimal megabytes, so 48 MiB shows as 50.3 MB. Times of 0.5 s and 1.0 s then print 100.7 and
    // 50.3 MB/s with a ratio of 0.50.
    double mb = static_cast<double>(size) / 1e6;
    std::printf("%-28s %8.1f MB  ours %8.1f MB/s  7zz %8.1f MB/s  time ratio %.2f\n", name, mb, mb / ours, mb / peer,
                ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 48;
    if (std::system("command -v 7zz >/dev/null 2>&1") != 0) {
        std::puts("7zz not installed; nothing to compare with");
        return 0;
    }
    // The process id keeps runs started side by side out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("ombix-bench-legacy-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // Text of made-up words with some runs of binary-looking data.
    std::mt19937 rng(11);
    // The generator's seed is fixed, so each run with the same size builds the same input. Words
    // get 2 to 10 letters.
    std::vector<std::string> words(6000);
    for (auto& w : words)
        for (size_t i = 0, n = 2 + rng() % 9; i < n; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
    std::string data;
    data.reserve(mib << 20);
    while (data.size() < (mib << 20)) {
        if (rng() % 500 == 0)
            for (int i = 0; i < 2000; ++i) data.push_back(static_cast<char>(rng()));
        data += words[rng() % words.size()];
        data.push_back(rng() % 12 ? ' ' : '\n');
    }
    // The last word or binary run can overshoot, so the text is cut to the exact size, which the
    // 7z case later expects from its decoder.
    data.resize(mib << 20);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before 7zz reads it.
    std::ofstream(dir / "data.bin", std::ios::binary).write(data.data(), static_cast<long>(data.size()));

    struct Case {
        const char* name;
        const char* archive;
        const char* args;
    };
    const Case cases[] = {
        {"Deflate64 (ZIP method 9)", "d64.zip", "-tzip -mm=Deflate64"},
        {"PPMd I (ZIP method 98)", "ppmd.zip", "-tzip -mm=PPMd"},
        {"PPMd H (7z, o6 16 MiB)", "ppmd.7z", "-t7z -mhc=off -m0=PPMd:o=6:mem=16m"},
    };
    std::printf("input: %zu MiB of word text with binary runs\n", mib);
    for (const auto& c : cases) {
        fs::path arc = dir / c.archive;
        std::string make = "cd '" + dir.string() + "' && 7zz a " + c.args + " " + c.archive + " data.bin >/dev/null";
        if (std::system(make.c_str()) != 0) {
            std::printf("%s: 7zz could not write the archive\n", c.name);
            continue;
        }
        std::string test = "7zz t '" + arc.string() + "' >/dev/null";
        double peer = best_of_three([&] { return std::system(test.c_str()) == 0; });

        auto bytes = read_all(arc);
        double ours = -1;
        // The last letter of the archive name picks the container: 'p' for .zip, otherwise .7z.
        if (c.archive[std::string(c.archive).size() - 1] == 'p') {
            Packed p = only_zip_entry(bytes);
            ours = best_of_three([&] {
                ByteSourcePtr src = std::make_unique<io::SpanSource>(p.data);
                if (p.method == 9) return drain(*make_deflate64_reader(std::move(src)), p.size);
                auto dec = make_zip_ppmd_reader(std::move(src), p.size);
                return dec && drain(**dec, p.size);
            });
        } else {
            // A 7z file starts with a 32-byte header whose 64-bit field at byte 12 gives the
            // distance from byte 32 to the end header. With one packed stream and header
            // compression off, that distance is the packed size.
            uint64_t packed = le(bytes, 12, 4) | uint64_t{le(bytes, 16, 4)} << 32;
            std::span<const uint8_t> stream(bytes.data() + 32, packed);
            ours = best_of_three([&] {
                // Order 6 and 16 MiB must match the o=6 and mem=16m given to 7zz above, since the
                // model is not read from the archive here.
                auto dec = make_ppmd_h_reader(std::make_unique<io::SpanSource>(stream), data.size(), 6, 16u << 20);
                return dec && drain(**dec, data.size());
            });
        }
        if (ours < 0 || peer < 0) std::printf("%s: a decode failed\n", c.name);
        else report(c.name, data.size(), ours, peer);
    }
    fs::remove_all(dir);
    return 0;
}
