#include "log/line_limiter.hpp"

#include <algorithm>

namespace zav::log {

LineLimiter::LineLimiter(std::chrono::milliseconds interval, std::function<void()> counting)
    : interval_(interval), counting_(std::move(counting)) {}

LineLimiter::~LineLimiter() { flush(Clock::time_point::max()); }

bool LineLimiter::admit(Summary summary, std::string_view cause, std::string_view example, Clock::time_point now) {
    std::vector<Due> due;
    bool counted = false, began_counting = false;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(causes_.begin(), causes_.end(),
                               [&](const Cause& c) { return c.summary == summary && c.cause == cause; });
        if (it != causes_.end() && now - it->start < interval_) {
            counted = true;
            if (it->count++ == 0) {
                it->example.assign(example);
                began_counting = true;
            }
        } else if (it == causes_.end()) {
            causes_.push_back(
                Cause{.summary = summary, .cause = std::string(cause), .start = now, .count = 0, .example = {}});
        } else {
            // The first of a new interval: what the last one left out goes before it.
            if (it->count != 0) owe(*it, due);
            it->start = now;
        }
    }
    write(due);
    if (began_counting && counting_) counting_();
    return !counted;
}

LineLimiter::Clock::time_point LineLimiter::flush(Clock::time_point now) {
    std::vector<Due> due;
    auto next = Clock::time_point::max();
    {
        std::lock_guard lock(mutex_);
        std::erase_if(causes_, [&](Cause& c) {
            const bool ended = now == Clock::time_point::max() || now - c.start >= interval_;
            if (!ended) {
                if (c.count != 0) next = std::min(next, c.start + interval_);
                return false;
            }
            if (c.count != 0) owe(c, due);
            // Its next line is the first of a new interval.
            return true;
        });
    }
    write(due);
    return next;
}

void LineLimiter::owe(Cause& c, std::vector<Due>& due) {
    due.push_back(Due{c.summary, c.count, c.cause, std::move(c.example)});
    c.count = 0;
    c.example.clear();
}

void LineLimiter::write(const std::vector<Due>& due) const {
    for (const auto& d : due) d.summary(d.count, interval_, d.cause, d.example);
}

}  // namespace zav::log
