#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "engine/io/sys.hpp"

using namespace ombix;

namespace {

std::atomic<int> g_signals{0};

void count_signal(int) { g_signals.fetch_add(1); }

// A handler installed without SA_RESTART, so a blocked read or write
// returns EINTR when the signal arrives.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction sa{};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
        g_signals = 0;
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_{};
};

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    int fd[2] = {-1, -1};
};

}  // namespace

// A call blocked on a pipe is interrupted by a signal, then the other end
// moves: the call comes back with the bytes, never with an interruption.
TEST(SysCalls, InterruptedCallsAreRetried) {
    struct Case {
        const char* name;
        // Blocks on the pipe until `unblock` runs; returns the count moved.
        std::function<IoResult<size_t>(Pipe&)> call;
        std::function<void(Pipe&)> unblock;
    };
    const Case cases[] = {
        {"read",
         [](Pipe& p) {
             uint8_t b[4];
             return sys::read(p.fd[0], b);
         },
         [](Pipe& p) { ASSERT_EQ(::write(p.fd[1], "abc", 3), 3); }},
        {"write",
         [](Pipe& p) {
             // Fills the pipe without blocking, so that the next byte blocks
             // before anything moves (a write that moved some bytes returns
             // their count when interrupted, not EINTR).
             const int flags = ::fcntl(p.fd[1], F_GETFL);
             ::fcntl(p.fd[1], F_SETFL, flags | O_NONBLOCK);
             std::vector<uint8_t> fill(65536, 'x');
             while (::write(p.fd[1], fill.data(), fill.size()) > 0) {
             }
             ::fcntl(p.fd[1], F_SETFL, flags);
             const uint8_t one[1] = {'y'};
             return sys::write(p.fd[1], one);
         },
         [](Pipe& p) {
             uint8_t b[4096];
             ASSERT_GT(::read(p.fd[0], b, sizeof b), 0);
         }},
    };
    InterruptingSignal handler;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        g_signals = 0;
        const pthread_t caller = pthread_self();
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pthread_kill(caller, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            c.unblock(p);
        });
        auto n = c.call(p);
        other.join();
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_GT(*n, 0u);
        EXPECT_EQ(g_signals.load(), 1);
    }
}
