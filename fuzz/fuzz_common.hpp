// What every fuzz target shares: a private scratch folder per process, an
// output limit so that a small input cannot fill the disk, and a reading
// loop that stops after a bounded amount of output.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "engine/io/io.hpp"

namespace ombix::fuzz {

namespace fs = std::filesystem;

// Decoded output read per input: enough to reach the deep states of every
// decoder, small enough that a ratio bomb costs well under a second.
inline constexpr uint64_t kMaxOutput = 64u << 20;
// The largest file an extraction may write.
inline constexpr rlim_t kMaxFileSize = 64u << 20;

// The scratch folder of this process: in memory where /dev/shm exists.
inline const fs::path& scratch() {
    static const fs::path dir = [] {
        std::error_code ec;
        fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("ombix-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(d, ec);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The target this program is, from its name (fuzz_<target>): one object
// serves every target of its kind, so the name is not compiled in.
inline std::string& target_name() {
    static std::string name;
    return name;
}

// Once per process: the target's name, files past the limit fail with
// EFBIG instead of growing, and the scratch folder goes at exit.
inline void set_up(char** argv) {
    const std::string program = fs::path(argv && argv[0] ? argv[0] : "").filename().string();
    if (!program.starts_with("fuzz_") || program.size() == 5) {
        std::fprintf(stderr, "a fuzz target's program is named fuzz_<target>, not %s\n", program.c_str());
        std::abort();
    }
    target_name() = program.substr(5);
    struct rlimit rl{kMaxFileSize, kMaxFileSize};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    std::signal(SIGXFSZ, SIG_IGN);
    (void)scratch();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(scratch(), ec);
    });
}

inline fs::path write_input(const std::string& name, const uint8_t* data, size_t size) {
    fs::path p = scratch() / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return p;
}

// Reads src to its end, an error, or kMaxOutput bytes.
inline void drain(ByteSource& src) {
    static std::vector<uint8_t> buf(1u << 16);
    uint64_t total = 0;
    while (total < kMaxOutput) {
        auto n = src.read(buf);
        if (!n || *n == 0) return;
        total += *n;
    }
}

}  // namespace ombix::fuzz
