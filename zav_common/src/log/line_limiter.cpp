/*
 * Decides which repeated log lines are written and which are counted, per cause. admit asks the
 * cause's WindowedCount, and flush retires causes whose interval has ended. Both gather owed
 * counts in a local list under the mutex and write it after unlocking, so summaries run without
 * the lock.
 */
#include "log/line_limiter.hpp"

#include <algorithm>

namespace zav::log {

LineLimiter::LineLimiter(std::chrono::milliseconds interval, std::function<void()> counting)
    : interval_(interval), counting_(std::move(counting)) {}

// The largest time point makes flush treat all intervals as ended.
LineLimiter::~LineLimiter() { flush(Clock::time_point::max()); }

bool LineLimiter::admit(Summary summary, std::string_view cause, std::string_view example, Clock::time_point now) {
    std::vector<Due> due;
    bool began_counting = false;
    WindowedCount::Verdict verdict;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(causes_.begin(), causes_.end(),
                               [&](const Cause& c) { return c.summary == summary && c.cause == cause; });
        if (it == causes_.end()) {
            it = causes_.insert(causes_.end(), Cause{.summary = summary,
                                                     .cause = std::string(cause),
                                                     .lines = WindowedCount(interval_, 1),
                                                     .example = {}});
        }
        verdict = it->lines.note(now);
        // The first of a new interval: what the last one left out goes before it.
        if (verdict.ended_count != 0) owe(*it, verdict.ended_count, due);
        // True just for the first line left out: with /a, /b and /c in one interval, /a is
        // written, /b becomes the example and /c adds to the count.
        if (!verdict.alone && it->lines.counted() == 1) {
            it->example.assign(example);
            began_counting = true;
        }
    }
    // Written before returning, so an old count precedes the line the caller is about to write.
    write(due);
    if (began_counting && counting_) counting_();
    return verdict.alone;
}

LineLimiter::Clock::time_point LineLimiter::flush(Clock::time_point now) {
    std::vector<Due> due;
    auto next = Clock::time_point::max();
    {
        std::lock_guard lock(mutex_);
        std::erase_if(causes_, [&](Cause& c) {
            if (now != Clock::time_point::max() && !c.lines.ended(now)) {
                // A cause without a count needs no later flush.
                if (c.lines.counted() != 0) next = std::min(next, c.lines.end());
                return false;
            }
            if (const auto count = c.lines.take(); count != 0) owe(c, count, due);
            // Its next line is the first of a new interval.
            return true;
        });
    }
    write(due);
    return next;
}

void LineLimiter::owe(Cause& c, std::uint64_t count, std::vector<Due>& due) {
    due.push_back(Due{c.summary, count, c.cause, std::move(c.example)});
    // A moved-from string has unspecified contents, and in admit the entry lives on.
    c.example.clear();
}

void LineLimiter::write(const std::vector<Due>& due) const {
    for (const auto& d : due) d.summary(d.count, interval_, d.cause, d.example);
}

}  // namespace zav::log
