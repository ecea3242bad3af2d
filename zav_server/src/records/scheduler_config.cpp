/*
 * Converts the scheduler settings between the struct, BSON and JSON. Both readers share one field
 * table and switch on the index of the matched entry, while both writers spell the keys out
 * themselves in the same order. A new key therefore touches the table, both switches and both
 * writers together.
 */
#include "records/scheduler_config.hpp"

#include "records/codec.hpp"

namespace zav::scheduler {

namespace bsonr = records::bsonr;
using json::Need;

namespace {

// An entry's position is its case number in read_config and read_scheduler_config, so inserting or
// moving one sends values to other fields unless both switches change with it.
constexpr json::Field kFields[] = {
    {"id"},
    {"max_concurrent_connections", Need::defaulted},
    {"daily_traffic_limit_mb", Need::optional},
    {"retry_on_failure", Need::defaulted},
    {"retry_delay_secs", Need::defaulted},
    {"quiet_hours_start", Need::optional},
    {"quiet_hours_end", Need::optional},
    {"updated_at"},
};
constexpr json::RecordSpec kSpec{"struct SchedulerConfig", kFields};

SchedulerConfig read_config(const bson_t* doc) {
    // Starts from the struct's initialisers, which is how missing keys get their defaults: a
    // document with only `id` and `updated_at` gives 5 connections, retry on and 30 seconds.
    SchedulerConfig c;
    bsonr::read_fields(doc, kSpec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: c.id = bsonr::read_uuid(it); break;
            // Stored as a 64-bit integer but read back as u32: -1 and 4294967296 are refused
            // instead of wrapping.
            case 1: c.max_concurrent_connections = bsonr::read_u32(it); break;
            case 2: c.daily_traffic_limit_mb = bsonr::read_optional(it, bsonr::read_u64); break;
            case 3: c.retry_on_failure = bsonr::read_bool(it); break;
            case 4: c.retry_delay_secs = bsonr::read_u64(it); break;
            case 5: c.quiet_hours_start = bsonr::read_optional(it, bsonr::read_string); break;
            case 6: c.quiet_hours_end = bsonr::read_optional(it, bsonr::read_string); break;
            case 7: c.updated_at = bsonr::read_datetime(it); break;
        }
    });
    return c;
}

}  // namespace

SchedulerConfig default_scheduler_config() {
    SchedulerConfig c;
    c.id = Uuid::new_v4();
    c.updated_at = DateTime::now();
    return c;
}

bson::Document scheduler_config_to_bson(const SchedulerConfig& c) {
    bson::Document document;
    bson_t* doc = document.get();
    records::append_uuid(doc, "id", c.id);
    // Each u32 fits in a signed 64-bit integer, so this number cannot fail on range as the two u64
    // fields can.
    records::append_i64(doc, "max_concurrent_connections", c.max_concurrent_connections);
    if (c.daily_traffic_limit_mb) {
        records::append_u64(doc, "daily_traffic_limit_mb", *c.daily_traffic_limit_mb);
    } else {
        records::append_null(doc, "daily_traffic_limit_mb");
    }
    records::append_bool(doc, "retry_on_failure", c.retry_on_failure);
    records::append_u64(doc, "retry_delay_secs", c.retry_delay_secs);
    records::append_optional_text(doc, "quiet_hours_start", c.quiet_hours_start);
    records::append_optional_text(doc, "quiet_hours_end", c.quiet_hours_end);
    records::append_datetime(doc, "updated_at", c.updated_at);
    return document;
}

SchedulerConfig scheduler_config_from_bson(const bson::Document& doc) { return read_config(doc.get()); }

SchedulerConfig scheduler_config_from_bson(std::span<const std::uint8_t> bytes) {
    // The result owns its strings, so the bytes are needed only until read_config returns.
    const bsonr::BorrowedDocument doc(bytes);
    return read_config(doc.get());
}

void write_scheduler_config(json::Writer& w, const SchedulerConfig& c) {
    w.begin_object();
    w.key("id");
    records::detail::write_uuid(w, c.id);
    w.key("max_concurrent_connections").uint64(c.max_concurrent_connections);
    w.key("daily_traffic_limit_mb");
    if (c.daily_traffic_limit_mb) {
        w.uint64(*c.daily_traffic_limit_mb);
    } else {
        w.null();
    }
    w.key("retry_on_failure").boolean(c.retry_on_failure);
    // JSON has no signed limit here: 18446744073709551615 can be written as text although
    // scheduler_config_to_bson refuses it.
    w.key("retry_delay_secs").uint64(c.retry_delay_secs);
    w.key("quiet_hours_start").optional_string(c.quiet_hours_start);
    w.key("quiet_hours_end").optional_string(c.quiet_hours_end);
    w.key("updated_at");
    records::detail::write_datetime(w, c.updated_at);
    w.end_object();
}

std::string scheduler_config_to_json(const SchedulerConfig& config) {
    std::string out;
    json::Writer w(out);
    write_scheduler_config(w, config);
    return out;
}

SchedulerConfig read_scheduler_config(json::Reader& r) {
    SchedulerConfig c;
    // The callback gets only the field index, unlike its BSON counterpart, so each case has to
    // take the value from r itself; a case that read nothing would leave r standing at that value.
    json::read_record(r, kSpec, [&](std::size_t field) {
        switch (field) {
            case 0: c.id = records::detail::read_json_uuid(r); break;
            case 1: c.max_concurrent_connections = r.read_u32(); break;
            case 2: c.daily_traffic_limit_mb = r.read_optional([&] { return r.read_u64(); }); break;
            case 3: c.retry_on_failure = r.read_bool(); break;
            case 4: c.retry_delay_secs = r.read_u64(); break;
            case 5: c.quiet_hours_start = r.read_optional([&] { return r.read_string(); }); break;
            case 6: c.quiet_hours_end = r.read_optional([&] { return r.read_string(); }); break;
            case 7: c.updated_at = records::detail::read_json_datetime(r); break;
        }
    });
    return c;
}

SchedulerConfig scheduler_config_from_json(std::string_view text) {
    return json::read_text(text, read_scheduler_config);
}

}  // namespace zav::scheduler
