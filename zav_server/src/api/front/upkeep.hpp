#pragma once
// The front's work that keeps its own pace, on a thread of its own, off the I/O threads: the
// counts of the log lines left out (LineLimiter) written when their intervals end, also when
// no further line comes; the holders of room in the client budget that lag asked to give way
// while others wait; the memory that the allocator keeps after a storm
// of requests given back to the system, when the front has freed much of it and the freeing
// has slowed or its connections have fallen off, never on a request's path; and what the
// front asks to be looked at every second (its connections brought within the descriptors'
// cap). Internal to the HTTP front.

#include "api/front/client_budget.hpp"
#include "log/line_limiter.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace zav::api::front {

class Upkeep {
public:
    // `connections`: the count of the front's open connections; `budget`: the room its clients
    // hold, whose stalled holders it asks every second to give way while others wait; `look`:
    // called every second too, on the upkeep's thread.
    Upkeep(std::chrono::milliseconds log_interval, const std::atomic<std::size_t>& connections, ClientBudget& budget,
           std::function<void()> look);
    // Ends the thread and writes every count still owed.
    ~Upkeep();
    Upkeep(const Upkeep&) = delete;
    Upkeep& operator=(const Upkeep&) = delete;

    zav::log::LineLimiter& lines() { return lines_; }

    // The front has freed `bytes` of large buffers (a request's body, an answer).
    void released(std::size_t bytes) { released_.fetch_add(bytes, std::memory_order_relaxed); }
    // `open` connections are open now, one just accepted. From the accept loop alone.
    void opened(std::size_t open) {
        if (open > peak_.load(std::memory_order_relaxed)) peak_.store(open, std::memory_order_relaxed);
    }

private:
    using Clock = std::chrono::steady_clock;
    void run();
    // Gives the allocator's free memory back to the system when much has been freed since
    // the last time and the freeing has slowed, or the connections have fallen to a
    // fraction of their peak.
    void return_memory();

    const std::atomic<std::size_t>& connections_;
    ClientBudget& budget_;
    const std::function<void()> look_;
    std::atomic<std::size_t> released_{0};  // in all
    std::atomic<std::size_t> peak_{0};      // connections at most since the last return
    std::size_t released_at_return_ = 0;    // released_ at the last return
    std::size_t released_at_look_ = 0;      // and at the last look

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool counting_ = false;  // a cause began to count: its interval's end is a new moment to wake
    zav::log::LineLimiter lines_;
    std::thread thread_;  // last: starts once the rest is there
};

}  // namespace zav::api::front
