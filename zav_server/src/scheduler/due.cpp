#include "scheduler/due.hpp"

#include <algorithm>
#include <chrono>
#include <compare>

namespace zav::scheduler {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The window of a set time: the local times whose difference to it, cut to whole seconds,
// is at most 30 s, that is less than 31 s either way.
constexpr std::int64_t kWindowSeconds = 31;

// A local wall-clock reading as seconds since the local 1970-01-01 00:00 and nanoseconds.
struct Wall {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const Wall&) const = default;
};

Wall wall_of(const CivilDateTime& local) {
    const std::int64_t days = days_from_civil(local.year, local.month, local.day);
    const std::uint32_t nanos = std::min<std::uint32_t>(local.nanosecond, 999'999'999u);
    const unsigned second = std::min(local.second, 59u);
    return {days * kSecondsPerDay + local.hour * 3600 + local.minute * 60 + second, nanos};
}

Wall local_wall(DateTime time) { return wall_of(time.to_local()); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// 0 = Monday ... 6 = Sunday of a day counted from 1970-01-01 (a Thursday).
unsigned weekday_of_day(std::int64_t day) {
    const std::int64_t w = (day + 3) % 7;
    return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

bool admits(const std::optional<std::vector<std::uint8_t>>& days_of_week, unsigned weekday) {
    if (!days_of_week) return true;
    return std::find(days_of_week->begin(), days_of_week->end(), weekday) != days_of_week->end();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or two digits.
std::optional<unsigned> small_number(std::string_view text) {
    if (text.empty() || text.size() > 2 || !is_digit(text[0]) || (text.size() == 2 && !is_digit(text[1]))) {
        return std::nullopt;
    }
    unsigned n = 0;
    for (char c : text) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

// Seconds and nanoseconds since local midnight.
std::pair<std::int64_t, std::uint32_t> time_of_day_of(DateTime now) {
    const Wall w = local_wall(now);
    return {w.seconds - floor_div(w.seconds, kSecondsPerDay) * kSecondsPerDay, w.nanos};
}

// Set time of day: due when the window of a local date the weekdays admit overlaps the
// wall-clock span of the previous tick's time to now, and the last run lies before that
// window opens.
bool time_of_day_due(const PollSchedule& rule, const RuleRunState& state, DateTime now,
                     std::optional<DateTime> previous_tick, unsigned minutes) {
    const Wall end = local_wall(now);
    Wall start = end;
    if (previous_tick) {
        const Wall before = local_wall(*previous_tick);
        if (before < end) start = before;
    }
    const std::int64_t first_day = floor_div(start.seconds, kSecondsPerDay);
    const std::int64_t last_day = floor_div(end.seconds, kSecondsPerDay);
    // A week covers every weekday: an older window would never be the latest one.
    const std::int64_t lowest = std::max(first_day - 1, last_day - 8);
    for (std::int64_t day = last_day; day >= lowest; --day) {
        if (!admits(rule.days_of_week, weekday_of_day(day))) continue;
        const std::int64_t day_start = day * kSecondsPerDay;
        const std::int64_t set = day_start + static_cast<std::int64_t>(minutes) * 60;
        // The window as [open, close) on the wall clock, cut to the day.
        Wall open{set - kWindowSeconds, 1};
        if (open < Wall{day_start, 0}) open = Wall{day_start, 0};
        Wall close{set + kWindowSeconds, 0};
        if (close > Wall{day_start + kSecondsPerDay, 0}) close = Wall{day_start + kSecondsPerDay, 0};
        if (!(start < close && end >= open)) continue;
        return !state.last_run || local_wall(*state.last_run) < open;
    }
    return false;
}

}  // namespace

std::optional<unsigned> read_time_of_day(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hour = small_number(text.substr(0, colon));
    const auto minute = small_number(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return *hour * 60 + *minute;
}

bool is_quiet_hours(const SchedulerConfig& config, DateTime now) {
    if (!config.quiet_hours_start || !config.quiet_hours_end) return false;
    const auto start = read_time_of_day(*config.quiet_hours_start);
    const auto end = read_time_of_day(*config.quiet_hours_end);
    if (!start || !end) return false;
    // Bounds are whole minutes, so the fraction of t only matters at equality, where the
    // start is inclusive and the end exclusive either way.
    const std::int64_t t = time_of_day_of(now).first;
    const std::int64_t s = static_cast<std::int64_t>(*start) * 60;
    const std::int64_t e = static_cast<std::int64_t>(*end) * 60;
    if (s <= e) return s <= t && t < e;
    return t >= s || t < e;
}

bool is_rule_due(const PollSchedule& rule, const RuleRunState& state, DateTime now,
                 std::optional<DateTime> previous_tick) {
    if (state.retry_at && now >= *state.retry_at && state.retry_count < max_retries) return true;
    if (rule.time_of_day) {
        if (const auto minutes = read_time_of_day(*rule.time_of_day)) {
            return time_of_day_due(rule, state, now, previous_tick, *minutes);
        }
    }
    if (rule.days_of_week) {
        const std::int64_t day = floor_div(local_wall(now).seconds, kSecondsPerDay);
        if (!admits(rule.days_of_week, weekday_of_day(day))) return false;
    }
    if (rule.interval_secs == 0) return false;
    if (!state.last_run) return true;
    // Whole seconds, cut toward zero; a last run in the future wraps to a huge number.
    const auto elapsed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_run).count());
    return elapsed >= rule.interval_secs;
}

}  // namespace zav::scheduler
