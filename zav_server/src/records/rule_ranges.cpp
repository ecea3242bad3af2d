/*
 * Reads a poll rule or the scheduler settings from JSON and passes the numbers on to the table of
 * ranges, so a caller holds a record only after parsing and every range check here succeeded.
 * Parsing comes first: malformed JSON is reported before any range.
 */
#include "records/rule_ranges.hpp"

#include "config/ranges.hpp"

namespace zav::scheduler {

namespace ranges = config::ranges;
using config::check_range;

void check_ranges(const PollSchedule& rule) {
    check_range(ranges::interval_secs, rule.interval_secs);
    // An absent optional skips its check, so null passes whatever the table says, while a present
    // 0 is still compared.
    if (rule.batch_size) check_range(ranges::batch_size, *rule.batch_size);
    if (rule.batch_pause_secs) check_range(ranges::batch_pause_secs, *rule.batch_pause_secs);
    if (rule.estimated_duration_secs) check_range(ranges::estimated_duration_secs, *rule.estimated_duration_secs);
    if (rule.retry_delay_mins) check_range(ranges::retry_delay_mins, *rule.retry_delay_mins);
}

void check_ranges(const SchedulerConfig& config) {
    check_range(ranges::max_concurrent_connections, config.max_concurrent_connections);
    if (config.daily_traffic_limit_mb) check_range(ranges::daily_traffic_limit_mb, *config.daily_traffic_limit_mb);
    check_range(ranges::retry_delay_secs, config.retry_delay_secs);
}

PollSchedule read_poll_schedule_in_ranges(json::Reader& r) {
    auto rule = read_poll_schedule(r);
    check_ranges(rule);
    return rule;
}

SchedulerConfig read_scheduler_config_in_ranges(json::Reader& r) {
    auto config = read_scheduler_config(r);
    check_ranges(config);
    return config;
}

}  // namespace zav::scheduler
