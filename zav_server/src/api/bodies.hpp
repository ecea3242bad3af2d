#pragma once
// JSON request bodies of the poll-start, reading-override, scheduler-control and
// driver-switch endpoints. Each reader takes one JSON object by its key table: unknown keys
// are skipped, a repeated key is refused, a required key must be present, an optional key
// also takes null, and a key with a default takes no null. Refusals are zav::DecodeError
// with the reader's text (the body step of the HTTP layer answers them with 422).
// The scheduler settings and rule bodies are read by scheduler/ (read_scheduler_config,
// read_poll_schedule).

#include "records/poll_data_type.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav::json {
class Reader;
}

namespace zav::api {

struct StartPollRequest {
    std::vector<records::PollDataType> data_types;  // required
    bool hex_data = true;
    std::optional<zav::DateTime> from;
    std::optional<zav::DateTime> to;
    std::optional<std::uint16_t> from_index;
    std::optional<std::uint16_t> max_records;
    bool operator==(const StartPollRequest&) const = default;
};

struct OverrideUpsertRequest {
    zav::Uuid device_id;
    zav::DateTime timestamp;
    records::PollDataType data_type = records::PollDataType::Current;
    std::string param_name;
    double override_value = 0;
    std::optional<std::string> override_text;
    std::optional<std::string> comment;
    bool operator==(const OverrideUpsertRequest&) const = default;
};

struct SchedulerAction {
    std::string action;  // any text; the control handler judges it
    bool operator==(const SchedulerAction&) const = default;
};

struct SetDriverEnabledRequest {
    bool enabled = true;  // required
    bool operator==(const SetDriverEnabledRequest&) const = default;
};

StartPollRequest read_start_poll_request(json::Reader& r);                 // "struct StartPollRequest"
OverrideUpsertRequest read_override_upsert_request(json::Reader& r);       // "struct OverrideUpsertRequest"
SchedulerAction read_scheduler_action(json::Reader& r);                    // "struct SchedulerAction"
SetDriverEnabledRequest read_set_driver_enabled_request(json::Reader& r);  // "struct SetDriverEnabledRequest"

}  // namespace zav::api
