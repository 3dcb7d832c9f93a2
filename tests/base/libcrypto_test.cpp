#include "engine/base/libcrypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

namespace ombix {
namespace {

// The application quits as soon as a job reports its result, while the job's
// detached thread may still be deriving keys. The process must end cleanly:
// no use of freed library state, no per-thread state left behind (the leak
// checker of the sanitizer build reports either).
std::atomic<int> g_phase{0};  // 1 running, 2 exit begun, 3 a key derived after that

void derive_keys_forever() {
    const auto& c = crypto::lib();
    std::array<unsigned char, 32> key{};
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (;;) {
        const bool exiting = g_phase == 2;
        c.PKCS5_PBKDF2_HMAC("password", 8, salt, sizeof salt, 100, c.EVP_sha256(), key.size(), key.data());
        if (exiting) break;
        int idle = 0;
        g_phase.compare_exchange_strong(idle, 1);
    }
    g_phase = 3;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST(LibcryptoDeathTest, ExitWhileAThreadStillDerivesKeys) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the library is loaded, so it runs after any
            // exit handler of the library's own: the thread then derives one
            // more key while the process ends.
            std::atexit([] {
                g_phase = 2;
                while (g_phase != 3) std::this_thread::yield();
            });
            std::thread(derive_keys_forever).detach();
            while (g_phase != 1) std::this_thread::yield();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ombix
