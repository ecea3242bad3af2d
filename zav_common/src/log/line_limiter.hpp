#pragma once
// Log lines that a client or a peer can make the server write again and again (the HTTP
// front's connection dropped after its head, a refused head, a failed accept; the device-server
// link's entries refused), held to one line per cause per interval: the first line of a cause
// is written at once and starts its interval; the ones after it in that interval are counted,
// and one line with their count and the first of them as an example is written when the
// interval has passed (flush). Every line is either written or counted in a line written
// later, also at the end (the destructor). Each cause's interval is a WindowedCount
// (time/windowed_count.hpp) of one line by itself. Thread-safe: the front's I/O threads and
// its accept loop share one.

#include "time/windowed_count.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zav::log {

class LineLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // Writes the line of `count` more lines of `cause` within one `interval`; `example` is
    // what the first of them named (a request), or empty.
    using Summary = void (*)(std::uint64_t count, std::chrono::milliseconds interval, std::string_view cause,
                             std::string_view example);

    // `counting` is called (outside the lock) whenever a cause begins to count lines, so
    // that whoever calls flush knows that one is due by the end of its interval.
    explicit LineLimiter(std::chrono::milliseconds interval, std::function<void()> counting = {});
    ~LineLimiter();
    LineLimiter(const LineLimiter&) = delete;
    LineLimiter& operator=(const LineLimiter&) = delete;

    // Whether the line of `cause` (written with `summary`'s kind of line) is to be written
    // now: true for the first in its interval (after the count of the cause's last interval,
    // when one is still owed), false when it is counted.
    bool admit(Summary summary, std::string_view cause, std::string_view example, Clock::time_point now = Clock::now());

    // Writes the counts of the intervals that have ended by `now`; every count with
    // Clock::time_point::max(). The end of the next interval that holds a count, or
    // time_point::max() when none does.
    Clock::time_point flush(Clock::time_point now = Clock::now());

    std::chrono::milliseconds interval() const { return interval_; }

private:
    struct Cause {
        Summary summary;
        std::string cause;
        WindowedCount lines;  // its interval, begun when its line was written, and the lines left out
        std::string example;  // what the first of them named
    };
    struct Due {
        Summary summary;
        std::uint64_t count;
        std::string cause, example;
    };
    // Moves `count` lines of `c` to `due`, with its example.
    static void owe(Cause& c, std::uint64_t count, std::vector<Due>& due);
    void write(const std::vector<Due>& due) const;

    const std::chrono::milliseconds interval_;
    const std::function<void()> counting_;
    std::mutex mutex_;
    std::vector<Cause> causes_;  // a handful: looked up one by one
};

}  // namespace zav::log
