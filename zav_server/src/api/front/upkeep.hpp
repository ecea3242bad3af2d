#pragma once
// The front's work that keeps its own pace, on a thread of its own, off the I/O threads: the
// counts of the log lines left out (LineLimiter) written when their intervals end, also when
// no further line comes. Internal to the HTTP front.

#include "api/front/line_limiter.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zav::api::front {

class Upkeep {
public:
    explicit Upkeep(std::chrono::milliseconds log_interval);
    // Ends the thread and writes every count still owed.
    ~Upkeep();
    Upkeep(const Upkeep&) = delete;
    Upkeep& operator=(const Upkeep&) = delete;

    LineLimiter& lines() { return lines_; }

private:
    using Clock = std::chrono::steady_clock;
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool counting_ = false;  // a cause began to count: its interval's end is a new moment to wake
    LineLimiter lines_;
    std::thread thread_;  // last: starts once the rest is there
};

}  // namespace zav::api::front
