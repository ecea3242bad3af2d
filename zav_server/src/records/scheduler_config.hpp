#pragma once
// The scheduler's settings: the single document of the collection "scheduler_config".

#include "records/bson.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zav::json {
class Reader;
class Writer;
}  // namespace zav::json

namespace zav::scheduler {

struct SchedulerConfig {
    zav::Uuid id;
    std::uint32_t max_concurrent_connections = 5;         // batch size of a rule without one
    std::optional<std::uint64_t> daily_traffic_limit_mb;  // stored and shown only
    bool retry_on_failure = true;                         // stored and shown only
    std::uint64_t retry_delay_secs = 30;                  // stored and shown only
    std::optional<std::string> quiet_hours_start;         // "%H:%M", local time; not checked
    std::optional<std::string> quiet_hours_end;
    zav::DateTime updated_at;

    bool operator==(const SchedulerConfig&) const = default;
};

// The settings in force when none are stored: a new random id, the current time.
SchedulerConfig default_scheduler_config();

// Every key in order, absent values as null, the id as a binary of subtype 0. Throws
// zav::Error when retry_delay_secs or daily_traffic_limit_mb is above 9223372036854775807.
bson::Document scheduler_config_to_bson(const SchedulerConfig& config);
// "id" and "updated_at" are required; other missing keys take their defaults.
SchedulerConfig scheduler_config_from_bson(const bson::Document& doc);
SchedulerConfig scheduler_config_from_bson(std::span<const std::uint8_t> bytes);

void write_scheduler_config(json::Writer& w, const SchedulerConfig& config);
std::string scheduler_config_to_json(const SchedulerConfig& config);
SchedulerConfig read_scheduler_config(json::Reader& r);
SchedulerConfig scheduler_config_from_json(std::string_view text);

}  // namespace zav::scheduler
