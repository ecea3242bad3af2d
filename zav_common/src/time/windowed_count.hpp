#pragma once
// Events of one cause in windows of a fixed length, for what any client can make the server write
// at its own pace (a log line, a journal entry), so that it is written in proportion to time, not
// to the client's requests: a window begins with the first event after the last window ended; its
// first `alone` events are let through each by itself, and the rest are counted, for their owner
// to write as one with their count. Nothing is left out: a count is handed over as its window
// ends (with the event that begins the next one) or when its owner takes it. Not thread-safe: its
// owner locks.

#include <chrono>
#include <cstdint>

namespace zav {

class WindowedCount {
public:
    using Clock = std::chrono::steady_clock;

    // What `note` says of one event.
    struct Verdict {
        bool alone = true;              // let through by itself; else counted
        std::uint64_t ended_count = 0;  // the count of the window this event ended, not taken before
    };

    // Windows of `window` (0: every event by itself) whose first `alone` events go by themselves.
    WindowedCount(Clock::duration window, unsigned alone) : window_(window), alone_(alone) {}

    // Notes an event at `now`. One that comes after its window has ended begins the next.
    Verdict note(Clock::time_point now) {
        Verdict verdict;
        if (!begun_ || ended(now)) {
            verdict.ended_count = take();
            begun_ = true;
            start_ = now;
            let_through_ = 0;
        }
        if (let_through_ < alone_) {
            ++let_through_;
        } else {
            verdict.alone = false;
            ++counted_;
        }
        return verdict;
    }

    // Whether the present window has ended by `now` (or none has begun).
    bool ended(Clock::time_point now) const { return !begun_ || now - start_ >= window_; }
    // When the present window ends.
    Clock::time_point end() const { return start_ + window_; }
    // The events counted and not taken yet.
    std::uint64_t counted() const { return counted_; }
    // Takes the count; the window goes on.
    std::uint64_t take() {
        const auto count = counted_;
        counted_ = 0;
        return count;
    }

private:
    Clock::duration window_;
    unsigned alone_;
    bool begun_ = false;
    Clock::time_point start_{};
    unsigned let_through_ = 0;  // in the present window
    std::uint64_t counted_ = 0;
};

}  // namespace zav
