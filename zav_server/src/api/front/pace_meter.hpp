#pragma once
// The pace of what a client sends for the room it holds, and the two ways it may lag: stalled
// (it sent less than the least rate over the last window) and late (at its pace over its whole
// body so far, what its body owes cannot come before its deadline; its pauses, silences of a
// fifth of the window or more, up to a window in all, are its line's and not counted in its
// time).
//
// Written by the connection's thread alone, read by the budget under its lock from any thread:
// every field is an atomic of its own, and a reading sees each as it was at some moment.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zav::api::front {

class PaceMeter {
public:
    using Clock = std::chrono::steady_clock;

    // `least_rate`: bytes a second below which a holder stalls, 0: it never lags; `window`: the
    // span over which it stalls, and the pauses its body may make uncounted.
    PaceMeter(std::size_t least_rate, std::chrono::milliseconds window) : least_rate_(least_rate), window_(window) {}
    PaceMeter(const PaceMeter&) = delete;
    PaceMeter& operator=(const PaceMeter&) = delete;

    // Its clocks start afresh at `now`: the time before, the server held it.
    void restart(Clock::time_point now);
    // `bytes` came at `now`: each buys time at the least rate, at most the window, and counts in
    // the pace of the body and against what it still owes.
    void received(std::size_t bytes, Clock::time_point now);
    // A body is being received from `now`: `rest` more bytes of it are owed, to come by
    // `deadline`; its pace from then is judged against that. Owing 0: none is owed.
    void owe(std::uint64_t rest, Clock::time_point deadline, Clock::time_point now);

    // It sent less than the least rate over the last window.
    bool stalled(Clock::time_point now) const;
    // At its pace over the body so far, its pauses up to a window in all aside, what its body
    // owes cannot come before its deadline; judged once its body and its clocks have had a
    // whole window.
    bool late(Clock::time_point now) const;

private:
    // A silence this long is a pause: a fifth of the window, at least a millisecond.
    Clock::duration pause_length() const;
    static Clock::time_point at(const std::atomic<Clock::rep>& time) {
        return Clock::time_point(Clock::duration(time.load(std::memory_order_relaxed)));
    }
    static void set(std::atomic<Clock::rep>& time, Clock::time_point value) {
        time.store(value.time_since_epoch().count(), std::memory_order_relaxed);
    }

    const std::size_t least_rate_;
    const std::chrono::milliseconds window_;
    std::atomic<Clock::rep> ahead_{0};  // the time its bytes have paid for, at the least rate
    std::atomic<Clock::rep> since_{0};  // when its clocks last started
    // The body being received: since when, the bytes since, when the last came, its pauses so
    // far, the bytes it still owes and by when.
    std::atomic<Clock::rep> body_from_{0};
    std::atomic<std::uint64_t> body_bytes_{0};
    std::atomic<Clock::rep> last_byte_{0};
    std::atomic<Clock::rep> paused_{0};
    std::atomic<std::uint64_t> rest_{0};
    std::atomic<Clock::rep> due_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace zav::api::front
