#pragma once
// A read-write lock over a value, for coroutines: any number of readers or one
// writer; a coroutine that has to wait yields instead of blocking its thread, and
// a guard may be held across co_await.
//
//     zav::async::RwLock<PollConfig> poll_config{config.poll};
//     {
//         auto cfg = co_await poll_config.read();    // shared
//         timeout = cfg->response_timeout_ms;
//     }
//     {
//         auto cfg = co_await poll_config.write();   // exclusive
//         *cfg = updated;
//     }
//
// A waiting writer holds back new readers, so a steady stream of readers cannot
// starve it. Guards release the lock when destroyed; the lock must outlive them.
// read() and write() may be cancelled; a cancelled call holds nothing.

#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace zav::async {

template <typename T>
class RwLock {
public:
    template <typename Guarded>
    class Guard {
    public:
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        Guarded& operator*() const { return lock_->value_; }
        Guarded* operator->() const { return &lock_->value_; }

        // Releases the lock before the guard goes away.
        void unlock() {
            if (!lock_) return;
            if constexpr (std::is_const_v<Guarded>) {
                lock_->unlock_shared();
            } else {
                lock_->unlock_exclusive();
            }
            lock_ = nullptr;
        }

    private:
        friend class RwLock;
        explicit Guard(RwLock* lock) : lock_(lock) {}
        RwLock* lock_;
    };
    using ReadGuard = Guard<const T>;
    using WriteGuard = Guard<T>;

    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // Shared access, waiting while a writer holds or waits for the lock.
    boost::asio::awaitable<ReadGuard> read() {
        for (;;) {
            if (auto guard = try_read()) co_return std::move(*guard);
            co_await waits_.wait(mutex_, [this] { return readable(); });
        }
    }

    // Exclusive access, waiting while anyone holds the lock.
    boost::asio::awaitable<WriteGuard> write() {
        {
            std::lock_guard lock(mutex_);
            if (writable()) {
                writer_ = true;
                co_return WriteGuard(this);
            }
            ++waiting_writers_;
        }
        // Until this writer gets the lock or gives up, new readers wait.
        struct WaitingWriter {
            RwLock* self;
            bool done = false;
            ~WaitingWriter() {
                if (done) return;
                std::lock_guard lock(self->mutex_);
                --self->waiting_writers_;
                self->waits_.notify_all();
            }
        } waiting{this};
        for (;;) {
            co_await waits_.wait(mutex_, [this] { return writable(); });
            std::lock_guard lock(mutex_);
            if (writable()) {
                writer_ = true;
                --waiting_writers_;
                waiting.done = true;
                co_return WriteGuard(this);
            }
        }
    }

    std::optional<ReadGuard> try_read() {
        std::lock_guard lock(mutex_);
        if (!readable()) return std::nullopt;
        ++readers_;
        return ReadGuard(this);
    }

    std::optional<WriteGuard> try_write() {
        std::lock_guard lock(mutex_);
        if (!writable()) return std::nullopt;
        writer_ = true;
        return WriteGuard(this);
    }

private:
    bool readable() const { return !writer_ && waiting_writers_ == 0; }
    bool writable() const { return !writer_ && readers_ == 0; }

    void unlock_shared() {
        std::lock_guard lock(mutex_);
        if (--readers_ == 0) waits_.notify_all();
    }
    void unlock_exclusive() {
        std::lock_guard lock(mutex_);
        writer_ = false;
        waits_.notify_all();
    }

    std::mutex mutex_;
    detail::WaitList waits_;
    std::size_t readers_ = 0;
    std::size_t waiting_writers_ = 0;
    bool writer_ = false;
    T value_{};
};

}  // namespace zav::async
