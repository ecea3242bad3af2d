#pragma once
// A poll rule of the scheduler (collection "schedules", one document per rule): which
// devices, when, how and over which span of data. Plain data: values are not checked
// against their meaning, only against the range of their type.

#include "records/bson.hpp"
#include "records/device_type.hpp"
#include "records/poll_data_type.hpp"
#include "records/poll_period.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav::scheduler {

struct PollSchedule {
    zav::Uuid id;
    std::string name;
    std::vector<zav::Uuid> device_ids;
    std::uint64_t interval_secs = 0;  // 0: no interval
    std::optional<std::string> cron_expr;
    std::optional<std::string> time_of_day;                 // "%H:%M", local time
    std::optional<std::vector<std::uint8_t>> days_of_week;  // 0 = Monday
    std::optional<std::uint32_t> batch_size;
    std::optional<std::uint32_t> batch_pause_secs;
    std::uint8_t priority = 0;
    std::optional<std::string> color;
    std::optional<std::uint64_t> estimated_duration_secs;
    bool enabled = false;
    std::optional<std::vector<records::DeviceType>> device_type_filter;
    std::optional<std::vector<records::PollDataType>> data_types;
    PollPeriod poll_period;
    std::optional<std::uint32_t> retry_delay_mins;
    std::optional<std::uint32_t> max_devices_per_poll;
    zav::DateTime created_at;
    zav::DateTime updated_at;

    bool operator==(const PollSchedule&) const = default;
};

// The 20 keys in order, absent values as null, the id and device ids as binaries of
// subtype 0. Throws zav::Error when interval_secs or estimated_duration_secs is above
// 9223372036854775807.
bson::Document poll_schedule_to_bson(const PollSchedule& rule);
// A stored rule: ids as binary subtype 0 or UUID text. Throws zav::DecodeError.
PollSchedule poll_schedule_from_bson(const bson::Document& doc);
PollSchedule poll_schedule_from_bson(std::span<const std::uint8_t> bytes);

void write_poll_schedule(json::Writer& w, const PollSchedule& rule);
std::string poll_schedule_to_json(const PollSchedule& rule);
// A JSON array of rules.
std::string poll_schedules_to_json(const std::vector<PollSchedule>& rules);
PollSchedule read_poll_schedule(json::Reader& r);
// A request body; failures name the position where reading stopped.
PollSchedule poll_schedule_from_json(std::string_view text);

}  // namespace zav::scheduler
