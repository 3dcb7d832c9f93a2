// A bounded first-in-first-out channel between threads, a pool of reusable
// byte buffers, and named thread start: what the writer lanes and the decode
// threads share.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace ombix {

template <class T>
class Channel {
public:
    explicit Channel(size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // Waits for room; false when the receiver has gone (the value is dropped).
    bool send(T&& value) {
        std::unique_lock g(lock_);
        not_full_.wait(g, [&] { return queue_.size() < capacity_ || receiver_gone_; });
        if (receiver_gone_) return false;
        queue_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // Waits for a value; nothing once the sender has closed and the queue is
    // empty.
    std::optional<T> receive() {
        std::unique_lock g(lock_);
        not_empty_.wait(g, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return value;
    }

    // A value when one is waiting, without waiting.
    std::optional<T> try_receive() {
        std::lock_guard g(lock_);
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return value;
    }

    // Sends when there is room, without waiting; false otherwise (the value
    // is then left with the caller).
    bool try_send(T& value) {
        std::lock_guard g(lock_);
        if (receiver_gone_ || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // The sender is done.
    void close() {
        std::lock_guard g(lock_);
        closed_ = true;
        not_empty_.notify_all();
    }

    // The receiver has gone: queued values are dropped and senders fail.
    void drop_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard g(lock_);
            receiver_gone_ = true;
            dropped.swap(queue_);
        }
        not_full_.notify_all();
    }

private:
    const size_t capacity_;
    std::mutex lock_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> queue_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

// Emptied buffers handed back for reuse.
class BufferPool {
public:
    explicit BufferPool(size_t buffer_size) : size_(buffer_size) {}

    std::vector<uint8_t> take() {
        size_t size;
        {
            std::lock_guard g(lock_);
            if (!free_.empty()) {
                std::vector<uint8_t> b = std::move(free_.back());
                free_.pop_back();
                return b;
            }
            size = size_;
        }
        return std::vector<uint8_t>(size);
    }

    // Only buffers of the pool's size are kept.
    void give_back(std::vector<uint8_t> b) {
        std::lock_guard g(lock_);
        if (b.size() == size_) free_.push_back(std::move(b));
    }

    // Buffers of this size from now on; those of the old size are let go.
    void resize(size_t buffer_size) {
        std::lock_guard g(lock_);
        size_ = buffer_size;
        free_.clear();
    }

private:
    size_t size_;
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> free_;
};

// Starts a thread that names itself (at most 15 bytes, shown by ps and
// debuggers) and then runs f(args...). Throws std::system_error as
// std::thread does.
template <class F, class... Args>
std::thread start_thread(const char* name, F&& f, Args&&... args) {
    return std::thread(
        [name](std::decay_t<F> fn, std::decay_t<Args>... a) {
            ::pthread_setname_np(::pthread_self(), name);
            std::invoke(std::move(fn), std::move(a)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace ombix
