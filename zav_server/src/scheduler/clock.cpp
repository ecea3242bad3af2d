/*
 * Waits of the system clock end with a steady timer, while waits of the manual one end when
 * advance() carries its time to their end. A manual sleep puts its end time, a notifier and a
 * shared flag in a list kept under the mutex, and advance() takes the due entries out and notifies
 * them. The flag turns false when the sleep is left by any path, so a cancelled wait is neither
 * counted nor woken.
 */
#include "scheduler/clock.hpp"

#include "async/notify.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zav::scheduler {

namespace {

class SystemClock final : public Clock {
public:
    DateTime now() override { return DateTime::now(); }
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(duration);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

DateTime ManualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

boost::asio::awaitable<void> ManualClock::sleep(std::chrono::nanoseconds duration) {
    auto wake = std::make_shared<async::Notify>();
    auto waiting = std::make_shared<bool>(true);
    {
        std::lock_guard lock(mutex_);
        if (duration <= std::chrono::nanoseconds::zero()) co_return;
        sleepers_.push_back({now_ + duration, wake, waiting});
    }
    // Being a destructor, this runs on a normal wake as well as when a cancelled wait throws or
    // the coroutine is destroyed.
    struct Leave {
        std::mutex& mutex;
        std::shared_ptr<bool> waiting;
        ~Leave() {
            std::lock_guard lock(mutex);
            *waiting = false;
        }
    } leave{mutex_, waiting};
    co_await wake->notified();
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    std::vector<std::shared_ptr<async::Notify>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += duration;
        std::erase_if(sleepers_, [&](const Sleeper& s) {
            if (!*s.waiting) return true;
            if (s.until > now_) return false;
            due.push_back(s.wake);
            return true;
        });
    }
    // Notified with the mutex released, because a woken sleep takes the same mutex on its way out.
    for (auto& wake : due) wake->notify();
}

std::size_t ManualClock::sleepers() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return *s.waiting; }));
}

}  // namespace zav::scheduler
