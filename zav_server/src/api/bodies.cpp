/*
 * Reads the JSON bodies of four endpoints into plain structs. Each reader passes its key table to
 * read_record_at_paths, which calls back with the position of the key found, and the callback
 * reads the value into the matching member. Members whose keys are absent keep the struct's
 * defaults.
 */
#include "api/bodies.hpp"

#include "json/reader.hpp"
#include "records/codec.hpp"

namespace zav::api {

namespace {

using json::Need;

// The order is tied to the case numbers in read_start_poll_request: a key inserted in the middle
// shifts all those after it. A body with data_types, a null from and max_records 10 leads to cases
// 0, 2 and 5, so hex_data stays true and from stays empty.
constexpr json::Field kStartPollFields[] = {{"data_types", Need::required}, {"hex_data", Need::defaulted},
                                            {"from", Need::optional},       {"to", Need::optional},
                                            {"from_index", Need::optional}, {"max_records", Need::optional}};
constexpr json::RecordSpec kStartPollSpec{"struct StartPollRequest", kStartPollFields};

// Positions 0 to 6 are the case numbers of read_override_upsert_request; change both together.
constexpr json::Field kOverrideFields[] = {{"device_id", Need::required},      {"timestamp", Need::required},
                                           {"data_type", Need::required},      {"param_name", Need::required},
                                           {"override_value", Need::required}, {"override_text", Need::optional},
                                           {"comment", Need::optional}};
constexpr json::RecordSpec kOverrideSpec{"struct OverrideUpsertRequest", kOverrideFields};

constexpr json::Field kActionFields[] = {{"action", Need::required}};
constexpr json::RecordSpec kActionSpec{"struct SchedulerAction", kActionFields};

constexpr json::Field kSwitchFields[] = {{"enabled", Need::required}};
constexpr json::RecordSpec kSwitchSpec{"struct SetDriverEnabledRequest", kSwitchFields};

}  // namespace

StartPollRequest read_start_poll_request(json::Reader& r) {
    StartPollRequest b;
    json::read_record_at_paths(r, kStartPollSpec, [&](std::size_t field) {
        switch (field) {
            case 0: b.data_types = json::read_array_at_paths(r, [&] { return records::read_poll_data_type(r); }); break;
            case 1: b.hex_data = r.read_bool(); break;
            // Null and an absent key both end as an empty optional, so the caller can't tell them
            // apart.
            case 2: b.from = r.read_optional([&] { return records::detail::read_json_datetime(r); }); break;
            case 3: b.to = r.read_optional([&] { return records::detail::read_json_datetime(r); }); break;
            // Read as 16 bits, so the range is 0 to 65535.
            case 4: b.from_index = r.read_optional([&] { return r.read_u16(); }); break;
            case 5: b.max_records = r.read_optional([&] { return r.read_u16(); }); break;
        }
    });
    return b;
}

OverrideUpsertRequest read_override_upsert_request(json::Reader& r) {
    // The initial data_type and override_value never stand in for missing input, because their
    // keys are required.
    OverrideUpsertRequest b;
    json::read_record_at_paths(r, kOverrideSpec, [&](std::size_t field) {
        switch (field) {
            case 0: b.device_id = records::detail::read_json_uuid(r); break;
            case 1: b.timestamp = records::detail::read_json_datetime(r); break;
            case 2: b.data_type = records::read_poll_data_type(r); break;
            case 3: b.param_name = r.read_string(); break;
            case 4: b.override_value = r.read_f64(); break;
            case 5: b.override_text = r.read_optional([&] { return r.read_string(); }); break;
            case 6: b.comment = r.read_optional([&] { return r.read_string(); }); break;
        }
    });
    return b;
}

SchedulerAction read_scheduler_action(json::Reader& r) {
    SchedulerAction b;
    // The table has one key, so the position is ignored; a second key would need a switch here.
    json::read_record_at_paths(r, kActionSpec, [&](std::size_t) { b.action = r.read_string(); });
    return b;
}

SetDriverEnabledRequest read_set_driver_enabled_request(json::Reader& r) {
    SetDriverEnabledRequest b;
    // The struct starts as true, but the required key keeps an empty object from being taken as a
    // request to enable.
    json::read_record_at_paths(r, kSwitchSpec, [&](std::size_t) { b.enabled = r.read_bool(); });
    return b;
}

}  // namespace zav::api
