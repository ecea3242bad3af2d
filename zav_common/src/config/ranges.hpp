#pragma once
// The stated ranges of the numbers that an operator sets through the API: the poll settings'
// time-outs, retry counts and traffic window, the device-server link's reconnect wait, a poll
// rule's timing, batches and retry delay, and the scheduler settings. A request body holding a
// number past its range is refused (422, naming the field) and nothing is stored; a value read
// from a stored record or the configuration file is taken as it stands and clamped where it is
// used, so no duration overflows into a negative time.
//
// Each range keeps every value the operators' documents name as a default or an example, and
// ends where a larger value means nothing an operator wants: a poll that waits longer than ten
// minutes for a meter, or a rule whose pause or retry outlasts a day.

#include "config/config.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zav::config {

struct NumberRange {
    std::string_view field;  // the key of the value in its record
    std::uint64_t min = 0;
    std::uint64_t max = 0;

    constexpr bool admits(std::uint64_t value) const noexcept { return value >= min && value <= max; }
    constexpr std::uint64_t clamp(std::uint64_t value) const noexcept {
        return value < min ? min : value > max ? max : value;
    }
};

namespace ranges {

// The poll settings (PollConfig). A retry count of 0 makes one attempt, as 1 does.
inline constexpr NumberRange read_retries{"read_retries", 0, 20};
inline constexpr NumberRange connect_retries{"connect_retries", 0, 20};
// Milliseconds; ten minutes is past any meter line. A connect or assembly time-out of 0 would
// fail every attempt; a response time-out of 0 is kept, as every exchange then fails with a
// time-out right after its write, registered (a way to test a line's writes alone).
inline constexpr NumberRange connect_timeout_ms{"connect_timeout_ms", 1, 600'000};
inline constexpr NumberRange response_timeout_ms{"response_timeout_ms", 0, 600'000};
inline constexpr NumberRange assembly_timeout_ms{"assembly_timeout_ms", 1, 600'000};
// Hours of the traffic statistics' window when a request names none, 0 taken as 1 (as a
// request's own 0 is): at most a leap year.
inline constexpr NumberRange traffic_stats_period_hours{"traffic_stats_period_hours", 0, 8'784};

// The device-server link (MurvoDriverConfig): seconds of the first wait before it connects
// again, 0 taken as 1. The waits after it double up to a minute, so a first wait past an hour
// means nothing an operator wants.
inline constexpr NumberRange reconnect_interval_secs{"reconnect_interval_secs", 0, 3'600};

// A poll rule (PollSchedule). interval_secs 0 means no interval; at most 366 days.
inline constexpr NumberRange interval_secs{"interval_secs", 0, 366 * 86'400};
// Devices per batch; 0 counts as 1 when the rule runs.
inline constexpr NumberRange batch_size{"batch_size", 0, 100'000};
// Seconds between batches: at most a day.
inline constexpr NumberRange batch_pause_secs{"batch_pause_secs", 0, 86'400};
// Minutes before a failed run is tried again: at most a day.
inline constexpr NumberRange retry_delay_mins{"retry_delay_mins", 0, 1'440};
// Stored and shown only: what the database can hold.
inline constexpr NumberRange estimated_duration_secs{"estimated_duration_secs", 0, 9'223'372'036'854'775'807};

// The scheduler settings (SchedulerConfig): the batch size of a rule without one, and a delay
// that is stored and shown only, at most a day as the rule's own.
inline constexpr NumberRange max_concurrent_connections{"max_concurrent_connections", 0, 100'000};
inline constexpr NumberRange retry_delay_secs{"retry_delay_secs", 0, 86'400};
inline constexpr NumberRange daily_traffic_limit_mb{"daily_traffic_limit_mb", 0, 9'223'372'036'854'775'807};

}  // namespace ranges

// Throws a json::PathError at `range.field`:
// "<field>: invalid value: integer `N`, expected <min> to <max>".
void check_range(const NumberRange& range, std::uint64_t value);

// The time-outs, retry counts and traffic window of the poll settings, in record order; the
// first one out of range is thrown as check_range says.
void check_ranges(const PollConfig& config);
// The poll settings with each of those clamped into its range: what a poll works with.
PollConfig within_ranges(PollConfig config);
// A time-out of the poll settings as a duration, clamped into its range.
std::chrono::milliseconds timeout_within(const NumberRange& range, std::uint64_t milliseconds);

// The poll settings of a request body (poll_config_from_json), refused past a range.
PollConfig poll_config_in_ranges_from_json(std::string_view text);
// The device-server link's settings with the reconnect wait clamped into its range: what the
// link works with, whatever the configuration file holds.
MurvoDriverConfig within_ranges(MurvoDriverConfig config);
// The device-server link's settings of a request body (murvo_config_from_json), refused past a range.
MurvoDriverConfig murvo_config_in_ranges_from_json(std::string_view text);

}  // namespace zav::config
