#pragma once
// The stated ranges of a poll rule's numbers and of the scheduler settings' (config/ranges.hpp
// holds the table), checked where a request body comes in: a number past its range is a
// json::PathError naming its field, which the body step answers 422, and nothing is stored.
// Stored rules and settings are read as they stand; the rule's run clamps what it uses.

#include "records/poll_schedule.hpp"
#include "records/scheduler_config.hpp"

namespace zav::json {
class Reader;
}

namespace zav::scheduler {

// interval_secs, batch_size, batch_pause_secs, estimated_duration_secs, retry_delay_mins: the
// first one out of range, in record order, is thrown.
void check_ranges(const PollSchedule& rule);
// max_concurrent_connections, daily_traffic_limit_mb, retry_delay_secs, in record order.
void check_ranges(const SchedulerConfig& config);

// The request bodies: read_poll_schedule and read_scheduler_config, then check_ranges.
PollSchedule read_poll_schedule_in_ranges(json::Reader& r);
SchedulerConfig read_scheduler_config_in_ranges(json::Reader& r);

}  // namespace zav::scheduler
