#include "api/front/pace_meter.hpp"

#include <algorithm>

namespace zav::api::front {

PaceMeter::Clock::duration PaceMeter::pause_length() const {
    return std::max<Clock::duration>(window_ / 5, std::chrono::milliseconds(1));
}

void PaceMeter::restart(Clock::time_point now) {
    set(ahead_, now + window_);
    set(since_, now);
}

void PaceMeter::owe(std::uint64_t rest, Clock::time_point deadline, Clock::time_point now) {
    body_bytes_.store(0, std::memory_order_relaxed);
    set(body_from_, now);
    set(last_byte_, now);
    paused_.store(0, std::memory_order_relaxed);
    rest_.store(rest, std::memory_order_relaxed);
    set(due_, deadline);
}

void PaceMeter::received(std::size_t bytes, Clock::time_point now) {
    if (least_rate_ == 0) return;
    const auto window = std::chrono::duration_cast<Clock::duration>(window_);
    // What `bytes` buy at the least rate, within the window.
    const auto bought = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(least_rate_)));
    const auto from = std::max(at(ahead_), now);
    set(ahead_, std::min(from + std::min(bought, window), now + window));
    // The pace of the body so far, and its pauses.
    const auto last = Clock::time_point(
        Clock::duration(last_byte_.exchange(now.time_since_epoch().count(), std::memory_order_relaxed)));
    if (now - last >= pause_length()) paused_.fetch_add((now - last).count(), std::memory_order_relaxed);
    body_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    const auto rest = rest_.load(std::memory_order_relaxed);
    rest_.store(rest - std::min<std::uint64_t>(rest, bytes), std::memory_order_relaxed);
}

bool PaceMeter::stalled(Clock::time_point now) const { return at(ahead_) < now; }

bool PaceMeter::late(Clock::time_point now) const {
    const auto rest = rest_.load(std::memory_order_relaxed);
    if (rest == 0) return false;
    const auto window = std::chrono::duration_cast<Clock::duration>(window_);
    const auto from = at(body_from_);
    // Judged once its body, and its clocks, have had a whole window of their own.
    if (now - std::max(at(since_), from) < window) return false;
    const auto due = at(due_);
    if (due <= now) return true;
    // Its pace over the whole body so far, but for its pauses up to a window in all: the line's.
    const auto silence = now - at(last_byte_);
    const auto silent = silence >= pause_length() ? silence : Clock::duration::zero();
    const auto excused = std::min(Clock::duration(paused_.load(std::memory_order_relaxed)) + silent, window);
    const auto counted = now - from - excused;
    if (counted <= Clock::duration::zero()) return false;
    const auto pace = static_cast<double>(body_bytes_.load(std::memory_order_relaxed)) /
                      std::chrono::duration<double>(counted).count();
    return pace * std::chrono::duration<double>(due - now).count() < static_cast<double>(rest);
}

}  // namespace zav::api::front
