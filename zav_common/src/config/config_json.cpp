// JSON forms of the configuration records: every key optional, unknown keys ignored.
#include "config/config.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>

namespace zav::config {
namespace {

using zav::json::Field;
using zav::json::Need;
using zav::json::Reader;
using zav::json::RecordSpec;
using zav::json::Writer;

// The order in these tables matters: read_record passes its callback an index into the table, and
// a record written as a JSON array is filled by position. Moving or inserting an entry means
// renumbering the matching reader's branches.
constexpr Field mongo_fields[] = {{"uri", Need::defaulted}, {"database", Need::defaulted}};
constexpr Field api_fields[] = {{"host", Need::defaulted}, {"port", Need::defaulted}};
constexpr Field poll_fields[] = {
    {"read_retries", Need::defaulted},
    {"connect_retries", Need::defaulted},
    {"connect_timeout_ms", Need::defaulted},
    {"response_timeout_ms", Need::defaulted},
    {"assembly_timeout_ms", Need::defaulted},
    {"overwrite_existing", Need::defaulted},
    {"expected_records_per_day", Need::defaulted},
    {"traffic_stats_period_hours", Need::defaulted},
};
constexpr Field murvo_fields[] = {
    {"connection", Need::defaulted},
    {"enabled", Need::defaulted},
    {"reconnect_interval_secs", Need::defaulted},
    {"time_correction_enabled", Need::defaulted},
    {"time_correction_threshold_secs", Need::defaulted},
};
// A defaulted key may be absent, but that does not make null acceptable: {"poll": null} is
// refused, while jwt_secret takes null because its own reader allows it.
constexpr Field server_fields[] = {
    {"mongodb", Need::defaulted}, {"api", Need::defaulted},          {"jwt_secret", Need::defaulted},
    {"poll", Need::defaulted},    {"murvo_driver", Need::defaulted}, {"driver_enabled", Need::defaulted},
};

// The quoted name ends up in error texts, as in "invalid type: null, expected struct PollConfig".
constexpr RecordSpec mongo_spec{"struct MongoConfig", mongo_fields};
constexpr RecordSpec api_spec{"struct ApiConfig", api_fields};
constexpr RecordSpec poll_spec{"struct PollConfig", poll_fields};
constexpr RecordSpec murvo_spec{"struct MurvoDriverConfig", murvo_fields};
constexpr RecordSpec server_spec{"struct ServerConfig", server_fields};

MongoConfig read_mongo(Reader& r) {
    MongoConfig c;
    zav::json::read_record(r, mongo_spec, [&](std::size_t field) {
        if (field == 0) c.uri = r.read_string();
        else c.database = r.read_string();
    });
    return c;
}

// read_u16 bounds the port, so 65536 is a decode error and does not wrap to 0.
ApiConfig read_api(Reader& r) {
    ApiConfig c;
    zav::json::read_record(r, api_spec, [&](std::size_t field) {
        if (field == 0) c.host = r.read_string();
        else c.port = r.read_u16();
    });
    return c;
}

// Only the integer widths limit the values here: 4294967295 retries decode as they stand, and -1
// or 3.0 is refused.
PollConfig read_poll(Reader& r) {
    PollConfig c;
    zav::json::read_record(r, poll_spec, [&](std::size_t field) {
        switch (field) {
            case 0: c.read_retries = r.read_u32(); break;
            case 1: c.connect_retries = r.read_u32(); break;
            case 2: c.connect_timeout_ms = r.read_u64(); break;
            case 3: c.response_timeout_ms = r.read_u64(); break;
            case 4: c.assembly_timeout_ms = r.read_u64(); break;
            case 5: c.overwrite_existing = r.read_bool(); break;
            case 6: c.expected_records_per_day = r.read_u32(); break;
            case 7: c.traffic_stats_period_hours = r.read_u32(); break;
        }
    });
    return c;
}

// The threshold is the one signed number, so -5 is accepted for it.
MurvoDriverConfig read_murvo(Reader& r) {
    MurvoDriverConfig c;
    zav::json::read_record(r, murvo_spec, [&](std::size_t field) {
        switch (field) {
            case 0: c.connection = r.read_string(); break;
            case 1: c.enabled = r.read_bool(); break;
            case 2: c.reconnect_interval_secs = r.read_u64(); break;
            case 3: c.time_correction_enabled = r.read_bool(); break;
            case 4: c.time_correction_threshold_secs = r.read_i64(); break;
        }
    });
    return c;
}

// The nested readers continue on the same Reader, so each branch must consume exactly the value of
// its key. A section that is present replaces the default section, and its own missing keys fall
// back to their defaults.
ServerConfig read_server(Reader& r) {
    ServerConfig c;
    zav::json::read_record(r, server_spec, [&](std::size_t field) {
        switch (field) {
            case 0: c.mongodb = read_mongo(r); break;
            case 1: c.api = read_api(r); break;
            // null gives an empty optional, while "" gives an optional holding an empty string;
            // the two stay distinct.
            case 2: c.jwt_secret = r.read_optional([&] { return r.read_string(); }); break;
            case 3: c.poll = read_poll(r); break;
            case 4: c.murvo_driver = read_murvo(r); break;
            // A driver name given twice keeps the last value, unlike a repeated record key, which
            // is an error.
            case 5: c.driver_enabled = r.read_bool_map(); break;
        }
    });
    return c;
}

// Writes just the object, so inside a larger record the caller must have written the key already.
// The spellings must match poll_fields: a key that differs would be skipped as unknown on reading
// and its value would return to the default.
void write(Writer& w, const PollConfig& c) {
    w.begin_object();
    w.key("read_retries").uint64(c.read_retries);
    w.key("connect_retries").uint64(c.connect_retries);
    w.key("connect_timeout_ms").uint64(c.connect_timeout_ms);
    w.key("response_timeout_ms").uint64(c.response_timeout_ms);
    w.key("assembly_timeout_ms").uint64(c.assembly_timeout_ms);
    w.key("overwrite_existing").boolean(c.overwrite_existing);
    w.key("expected_records_per_day").uint64(c.expected_records_per_day);
    w.key("traffic_stats_period_hours").uint64(c.traffic_stats_period_hours);
    w.end_object();
}

void write(Writer& w, const MurvoDriverConfig& c) {
    w.begin_object();
    w.key("connection").string(c.connection);
    w.key("enabled").boolean(c.enabled);
    w.key("reconnect_interval_secs").uint64(c.reconnect_interval_secs);
    w.key("time_correction_enabled").boolean(c.time_correction_enabled);
    w.key("time_correction_threshold_secs").int64(c.time_correction_threshold_secs);
    w.end_object();
}

}  // namespace

// The reader must use up the whole text: "{} {}" fails with trailing characters at column 4.
ServerConfig server_config_from_json(std::string_view text) { return zav::json::read_text(text, read_server); }
// Keys missing from the text get the built-in defaults; nothing is merged with settings already in
// use.
PollConfig poll_config_from_json(std::string_view text) { return zav::json::read_text(text, read_poll); }
MurvoDriverConfig murvo_config_from_json(std::string_view text) { return zav::json::read_text(text, read_murvo); }

// Writes every key, even those at their defaults, so a saved file goes on holding today's values
// if a default in the code changes later.
std::string to_json(const ServerConfig& c, bool indented) {
    std::string out;
    Writer w(out, indented ? zav::json::Layout::indented : zav::json::Layout::compact);
    w.begin_object();
    w.key("mongodb").begin_object();
    w.key("uri").string(c.mongodb.uri);
    w.key("database").string(c.mongodb.database);
    w.end_object();
    w.key("api").begin_object();
    w.key("host").string(c.api.host);
    w.key("port").uint64(c.api.port);
    w.end_object();
    // The key is written in either case, with null for an absent secret.
    w.key("jwt_secret").optional_string(c.jwt_secret);
    w.key("poll");
    write(w, c.poll);
    w.key("murvo_driver");
    write(w, c.murvo_driver);
    w.key("driver_enabled").begin_object();
    // The map is sorted by name, so equal configurations give identical text.
    for (const auto& [name, enabled] : c.driver_enabled) w.key(name).boolean(enabled);
    w.end_object();
    w.end_object();
    return out;
}

std::string to_json(const PollConfig& c) {
    std::string out;
    Writer w(out);
    write(w, c);
    return out;
}

std::string to_json(const MurvoDriverConfig& c) {
    std::string out;
    Writer w(out);
    write(w, c);
    return out;
}

// Doubled braces print as single ones. The arguments are matched to the placeholders by position
// alone, so a new field must be added at the same place in both lists.
std::string debug_text(const PollConfig& c) {
    return fmt::format(
        "PollConfig {{ read_retries: {}, connect_retries: {}, connect_timeout_ms: {}, response_timeout_ms: {}, "
        "assembly_timeout_ms: {}, overwrite_existing: {}, expected_records_per_day: {}, traffic_stats_period_hours: {} }}",
        c.read_retries, c.connect_retries, c.connect_timeout_ms, c.response_timeout_ms, c.assembly_timeout_ms,
        c.overwrite_existing, c.expected_records_per_day, c.traffic_stats_period_hours);
}

}  // namespace zav::config
