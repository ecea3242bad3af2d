#pragma once
// The scheduler's source of time: the current instant and the waits of the loop and of
// the pauses between batches. The server uses the system clock; tests drive a manual one
// that wakes its sleepers as it is advanced, so no test sleeps.

#include "time/datetime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace zav::async {
class Notify;
}

namespace zav::scheduler {

class Clock {
public:
    virtual ~Clock() = default;
    virtual zav::DateTime now() = 0;
    // Waits `duration`; may be cancelled like any wait of the async toolkit.
    virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// The system clock and a steady timer of the caller's executor.
std::shared_ptr<Clock> system_clock();

// A clock that stands still until advanced.
class ManualClock final : public Clock {
public:
    explicit ManualClock(zav::DateTime start) : now_(start) {}

    zav::DateTime now() override;
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

    // Moves the time on and wakes every sleeper whose end has come.
    void advance(std::chrono::nanoseconds duration);
    // Sleepers still waiting (cancelled waits are not counted).
    std::size_t sleepers();

private:
    struct Sleeper {
        zav::DateTime until;
        std::shared_ptr<async::Notify> wake;
        std::shared_ptr<bool> waiting;
    };
    std::mutex mutex_;
    zav::DateTime now_;
    std::vector<Sleeper> sleepers_;
};

}  // namespace zav::scheduler
