/*
 * Converts poll rules between PollSchedule, their stored document and JSON. One key table serves
 * the BSON reader and the JSON reader, and FieldIndex gives its positions names for their
 * switches. The two writers go through the fields in the same order by hand, so a new field has to
 * be added to the enum, the table, both readers and both writers. Small helpers deal with optional
 * values and lists, and the poll period, device types and data types are left to their own
 * converters. Limits on text length are applied when JSON is read, not when a stored rule is
 * loaded.
 */
#include "records/poll_schedule.hpp"

#include "records/codec.hpp"
#include "records/poll_period_bson.hpp"
#include "records/stored_uuid.hpp"
#include "records/text_limit.hpp"

namespace zav::scheduler {

namespace bsonr = records::bsonr;
namespace bsonw = records::bsonw;
using json::Need;

namespace {

// Must list the fields in the order of kFields, as the readers receive a position in that table:
// kPriority is 9 and "priority" is the tenth entry. A field added in one place but not at the same
// position in the other would send later values into the wrong members.
enum FieldIndex : std::size_t {
    kId,
    kName,
    kDeviceIds,
    kIntervalSecs,
    kCronExpr,
    kTimeOfDay,
    kDaysOfWeek,
    kBatchSize,
    kBatchPauseSecs,
    kPriority,
    kColor,
    kEstimatedDurationSecs,
    kEnabled,
    kDeviceTypeFilter,
    kDataTypes,
    kPollPeriod,
    kRetryDelayMins,
    kMaxDevicesPerPoll,
    kCreatedAt,
    kUpdatedAt,
};

// Keys marked defaulted belong to members that are not optionals, so there is no absent state for
// them.
constexpr json::Field kFields[] = {
    {"id"},
    {"name", Need::defaulted},
    {"device_ids"},
    {"interval_secs"},
    {"cron_expr", Need::optional},
    {"time_of_day", Need::optional},
    {"days_of_week", Need::optional},
    {"batch_size", Need::optional},
    {"batch_pause_secs", Need::optional},
    {"priority", Need::defaulted},
    {"color", Need::optional},
    {"estimated_duration_secs", Need::optional},
    {"enabled"},
    {"device_type_filter", Need::optional},
    {"data_types", Need::optional},
    {"poll_period", Need::defaulted},
    {"retry_delay_mins", Need::optional},
    {"max_devices_per_poll", Need::optional},
    {"created_at"},
    {"updated_at"},
};
constexpr json::RecordSpec kSpec{"struct PollSchedule", kFields};

// The limit of 255 is given to read_unsigned, with the type's name for the error, so the cast does
// not cut a larger value down.
std::uint8_t read_u8(const bson_iter_t& it) { return static_cast<std::uint8_t>(bsonr::read_unsigned(it, 255, "u8")); }

PollSchedule read_schedule(const bson_t* doc) {
    // A field that is not handed to the switch keeps the initial value it has in PollSchedule.
    PollSchedule s;
    const auto u32 = [](const bson_iter_t& it) { return bsonr::read_u32(it); };
    bsonr::read_fields(doc, kSpec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case kId: s.id = detail::read_uuid_or_text(it); break;
            case kName: s.name = bsonr::read_string(it); break;
            // Elements may be binary UUIDs or text, so rules stored in either form load.
            case kDeviceIds: s.device_ids = bsonr::read_list(it, detail::read_uuid_or_text); break;
            case kIntervalSecs: s.interval_secs = bsonr::read_u64(it); break;
            case kCronExpr: s.cron_expr = bsonr::read_optional(it, bsonr::read_string); break;
            case kTimeOfDay: s.time_of_day = bsonr::read_optional(it, bsonr::read_string); break;
            // Null and an empty list stay different: null leaves days_of_week without a value, []
            // gives it an empty list. The two list filters below work the same way.
            case kDaysOfWeek:
                s.days_of_week =
                    bsonr::read_optional(it, [](const bson_iter_t& v) { return bsonr::read_list(v, read_u8); });
                break;
            case kBatchSize: s.batch_size = bsonr::read_optional(it, u32); break;
            case kBatchPauseSecs: s.batch_pause_secs = bsonr::read_optional(it, u32); break;
            case kPriority: s.priority = read_u8(it); break;
            case kColor: s.color = bsonr::read_optional(it, bsonr::read_string); break;
            case kEstimatedDurationSecs: s.estimated_duration_secs = bsonr::read_optional(it, bsonr::read_u64); break;
            case kEnabled: s.enabled = bsonr::read_bool(it); break;
            case kDeviceTypeFilter:
                s.device_type_filter = bsonr::read_optional(it, [](const bson_iter_t& v) {
                    return bsonr::read_list(v, records::detail::device_type_from_bson);
                });
                break;
            case kDataTypes:
                s.data_types = bsonr::read_optional(it, [](const bson_iter_t& v) {
                    return bsonr::read_list(v, records::detail::poll_data_type_from_bson);
                });
                break;
            // Takes the tagged document or the positional array, and its errors pass through
            // unchanged.
            case kPollPeriod: s.poll_period = detail::poll_period_from_bson_value(it); break;
            case kRetryDelayMins: s.retry_delay_mins = bsonr::read_optional(it, u32); break;
            case kMaxDevicesPerPoll: s.max_devices_per_poll = bsonr::read_optional(it, u32); break;
            case kCreatedAt: s.created_at = bsonr::read_datetime(it); break;
            case kUpdatedAt: s.updated_at = bsonr::read_datetime(it); break;
        }
    });
    return s;
}

// An optional value by `append(doc, key, value)`, or null.
template <class T, class F>
void append_optional(bson_t* doc, std::string_view key, const std::optional<T>& value, F&& append) {
    // The key is written in both cases, so a stored rule has the same set of keys whatever is
    // absent.
    if (value) {
        append(doc, key, *value);
    } else {
        records::append_null(doc, key);
    }
}

// A list under `key`, each element by `append(doc, index key, element)`.
template <class T, class F>
void append_list(bson_t* doc, std::string_view key, const std::vector<T>& list, F&& append) {
    // A BSON array is a document whose keys are "0", "1" and so on, which next_index supplies.
    // Elements go into the child, and it has to be closed before the parent gets its next key.
    bsonw::Child array(doc, key, bsonw::Child::array);
    for (const auto& element : list) append(array.get(), array.next_index(), element);
    array.end();
}

// Wraps an element writer so that a whole list can be passed to append_optional. T cannot be
// deduced from the arguments and is named at the call, as in
// list_appender<std::uint8_t>(append_u8).
template <class T, class F>
auto list_appender(F&& append) {
    // The element writer is captured by copy, because the returned function is used after
    // list_appender has ended.
    return [append](bson_t* doc, std::string_view key, const std::vector<T>& list) {
        append_list(doc, key, list, append);
    };
}

// Stored as int64, since values above 2147483647 would not fit in an int32.
void append_u32(bson_t* doc, std::string_view key, std::uint32_t value) { records::append_i64(doc, key, value); }
// Any uint8 fits in an int32.
void append_u8(bson_t* doc, std::string_view key, std::uint8_t value) { records::append_i32(doc, key, value); }

// ---- JSON ----

template <class T, class F>
void write_optional(json::Writer& w, std::string_view key, const std::optional<T>& value, F&& write) {
    // The key comes first, so one of the two branches must write exactly one value after it.
    w.key(key);
    if (value) {
        write(*value);
    } else {
        w.null();
    }
}

// Serves lists inside a rule and the outer array of rules alike. The callback must write one value
// for each element.
template <class T, class F>
void write_list(json::Writer& w, const std::vector<T>& list, F&& write) {
    w.begin_array();
    for (const auto& element : list) write(element);
    w.end_array();
}

}  // namespace

// Writes the keys in the order of kFields. The raw pointer belongs to the document object and is
// valid as long as that object holds the data.
bson::Document poll_schedule_to_bson(const PollSchedule& s) {
    bson::Document document;
    bson_t* doc = document.get();
    records::append_uuid(doc, "id", s.id);
    records::append_text(doc, "name", s.name);
    // Passes append_uuid itself as the element writer, so the ids in the list have the same form
    // as the rule's own "id".
    append_list(doc, "device_ids", s.device_ids, records::append_uuid);
    records::append_u64(doc, "interval_secs", s.interval_secs);
    records::append_optional_text(doc, "cron_expr", s.cron_expr);
    records::append_optional_text(doc, "time_of_day", s.time_of_day);
    append_optional(doc, "days_of_week", s.days_of_week, list_appender<std::uint8_t>(append_u8));
    append_optional(doc, "batch_size", s.batch_size, append_u32);
    append_optional(doc, "batch_pause_secs", s.batch_pause_secs, append_u32);
    append_u8(doc, "priority", s.priority);
    records::append_optional_text(doc, "color", s.color);
    // A 64-bit member, unlike the other optional numbers here, so it does not go through
    // append_u32.
    append_optional(doc, "estimated_duration_secs", s.estimated_duration_secs, records::append_u64);
    records::append_bool(doc, "enabled", s.enabled);
    append_optional(doc, "device_type_filter", s.device_type_filter,
                    list_appender<records::DeviceType>(records::append_device_type));
    append_optional(doc, "data_types", s.data_types,
                    list_appender<records::PollDataType>(records::append_poll_data_type));
    append_poll_period(doc, "poll_period", s.poll_period);
    append_optional(doc, "retry_delay_mins", s.retry_delay_mins, append_u32);
    append_optional(doc, "max_devices_per_poll", s.max_devices_per_poll, append_u32);
    records::append_datetime(doc, "created_at", s.created_at);
    records::append_datetime(doc, "updated_at", s.updated_at);
    return document;
}

PollSchedule poll_schedule_from_bson(const bson::Document& doc) { return read_schedule(doc.get()); }

// Reads from the bytes without taking them over, so they must stay valid until the rule has been
// built.
PollSchedule poll_schedule_from_bson(std::span<const std::uint8_t> bytes) {
    const bsonr::BorrowedDocument doc(bytes);
    return read_schedule(doc.get());
}

void write_poll_schedule(json::Writer& w, const PollSchedule& s) {
    const auto uuid = [&](const Uuid& id) { records::detail::write_uuid(w, id); };
    // One writer for all the integer widths: uint8 and uint32 values widen to uint64 without loss,
    // so the same function serves the days of the week and the batch sizes.
    const auto number = [&](std::uint64_t n) { w.uint64(n); };
    w.begin_object();
    w.key("id");
    uuid(s.id);
    w.key("name").string(s.name);
    w.key("device_ids");
    write_list(w, s.device_ids, uuid);
    w.key("interval_secs").uint64(s.interval_secs);
    w.key("cron_expr").optional_string(s.cron_expr);
    w.key("time_of_day").optional_string(s.time_of_day);
    // Two levels: write_optional chooses between null and the value, write_list writes the value.
    // An absent list becomes null and an empty one [].
    write_optional(w, "days_of_week", s.days_of_week, [&](const auto& days) { write_list(w, days, number); });
    write_optional(w, "batch_size", s.batch_size, number);
    write_optional(w, "batch_pause_secs", s.batch_pause_secs, number);
    w.key("priority").uint64(s.priority);
    w.key("color").optional_string(s.color);
    write_optional(w, "estimated_duration_secs", s.estimated_duration_secs, number);
    w.key("enabled").boolean(s.enabled);
    write_optional(w, "device_type_filter", s.device_type_filter, [&](const auto& types) {
        write_list(w, types, [&](const records::DeviceType& t) { records::write_device_type(w, t); });
    });
    write_optional(w, "data_types", s.data_types, [&](const auto& types) {
        write_list(w, types, [&](records::PollDataType t) { records::write_poll_data_type(w, t); });
    });
    // The period writer adds a whole object, so the key is written here and nothing else is needed
    // around it.
    w.key("poll_period");
    write_poll_period(w, s.poll_period);
    write_optional(w, "retry_delay_mins", s.retry_delay_mins, number);
    write_optional(w, "max_devices_per_poll", s.max_devices_per_poll, number);
    w.key("created_at");
    records::detail::write_datetime(w, s.created_at);
    w.key("updated_at");
    records::detail::write_datetime(w, s.updated_at);
    w.end_object();
}

std::string poll_schedule_to_json(const PollSchedule& rule) {
    std::string out;
    json::Writer w(out);
    write_poll_schedule(w, rule);
    return out;
}

std::string poll_schedules_to_json(const std::vector<PollSchedule>& rules) {
    std::string out;
    json::Writer w(out);
    // All rules go through one writer into one string, and no rules give an empty array.
    write_list(w, rules, [&](const PollSchedule& rule) { write_poll_schedule(w, rule); });
    return out;
}

PollSchedule read_poll_schedule(json::Reader& r) {
    PollSchedule s;
    const auto u32 = [&] { return r.read_u32(); };
    // The rule's texts, each at most a short text's characters, failing under its key.
    const auto text = [&](std::string_view key) {
        return json::at_key(key, [&] {
            // The null test is outermost, so a null is accepted as absent and the length limit
            // applies to real texts. Wrapping the read in at_key makes a failure name the field.
            return r.read_optional([&] { return records::read_limited_text(r, records::short_text_chars); });
        });
    };
    json::read_record(r, kSpec, [&](std::size_t field) {
        switch (field) {
            case kId: s.id = records::detail::read_json_uuid(r); break;
            case kName:
                // Does not use the helper above, because the name is not optional: a null is not
                // taken as absent here but goes to the text reader.
                s.name = json::at_key("name", [&] { return records::read_limited_text(r, records::short_text_chars); });
                break;
            // Ids come through the JSON UUID reader, the same one as for the rule's own id.
            case kDeviceIds: s.device_ids = r.read_array([&] { return records::detail::read_json_uuid(r); }); break;
            case kIntervalSecs: s.interval_secs = r.read_u64(); break;
            case kCronExpr: s.cron_expr = text("cron_expr"); break;
            case kTimeOfDay: s.time_of_day = text("time_of_day"); break;
            case kDaysOfWeek:
                // As in the stored form, null means no list, while [] is a list without elements.
                s.days_of_week = r.read_optional([&] { return r.read_array([&] { return r.read_u8(); }); });
                break;
            case kBatchSize: s.batch_size = r.read_optional(u32); break;
            case kBatchPauseSecs: s.batch_pause_secs = r.read_optional(u32); break;
            case kPriority: s.priority = r.read_u8(); break;
            case kColor: s.color = text("color"); break;
            case kEstimatedDurationSecs:
                s.estimated_duration_secs = r.read_optional([&] { return r.read_u64(); });
                break;
            case kEnabled: s.enabled = r.read_bool(); break;
            case kDeviceTypeFilter:
                s.device_type_filter =
                    r.read_optional([&] { return r.read_array([&] { return records::read_device_type(r); }); });
                break;
            case kDataTypes:
                s.data_types =
                    r.read_optional([&] { return r.read_array([&] { return records::read_poll_data_type(r); }); });
                break;
            // Accepts both the object and the array form of a period, starting at the reader's
            // current position.
            case kPollPeriod: s.poll_period = read_poll_period(r); break;
            case kRetryDelayMins: s.retry_delay_mins = r.read_optional(u32); break;
            case kMaxDevicesPerPoll: s.max_devices_per_poll = r.read_optional(u32); break;
            case kCreatedAt: s.created_at = records::detail::read_json_datetime(r); break;
            case kUpdatedAt: s.updated_at = records::detail::read_json_datetime(r); break;
        }
    });
    return s;
}

// Hands the reader function to read_text, so a text on its own and a rule nested in a larger body
// are decoded by the same code.
PollSchedule poll_schedule_from_json(std::string_view text) { return json::read_text(text, read_poll_schedule); }

}  // namespace zav::scheduler
