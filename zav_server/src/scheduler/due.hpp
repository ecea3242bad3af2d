#pragma once
// The two tests a running tick applies against one local current time: whether the
// settings' quiet hours skip the whole tick, and whether a rule is due. Both are pure:
// they read their arguments and the host's time zone and change nothing.

#include "records/poll_schedule.hpp"
#include "records/scheduler_config.hpp"
#include "time/datetime.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zav::scheduler {

// Failed runs in a row after which no retry is due.
inline constexpr std::uint32_t max_retries = 3;

// What the loop remembers about one rule between ticks.
struct RuleRunState {
    std::optional<zav::DateTime> last_run;
    std::optional<zav::DateTime> retry_at;
    std::uint32_t retry_count = 0;
    bool operator==(const RuleRunState&) const = default;
};

// "%H:%M": an hour 0-23 and a minute 0-59 of one or two digits each, a colon between and
// nothing else. The minutes since midnight, or none when the text does not read so.
std::optional<unsigned> read_time_of_day(std::string_view text);

// Whether `now` lies in the quiet hours of `config` (start inclusive, end exclusive; a
// window with start after end wraps over midnight). False when either bound is absent or
// does not read, and when both are equal.
bool is_quiet_hours(const SchedulerConfig& config, zav::DateTime now);

// Whether `rule` runs at the tick taken at `now`. `previous_tick` is the time the loop's
// previous tick took, when it had one: a set time of day whose window fell between the
// two ticks is still caught, once per local day. `enabled` is not consulted.
bool is_rule_due(const PollSchedule& rule, const RuleRunState& state, zav::DateTime now,
                 std::optional<zav::DateTime> previous_tick = std::nullopt);

}  // namespace zav::scheduler
