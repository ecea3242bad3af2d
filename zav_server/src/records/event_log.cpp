/*
 * Turns audit entries into BSON documents and back, and writes them as JSON. Both ways of reading,
 * from a whole document or from a value nested in another one, pass through one shared field
 * switch driven by the field table. Actions and entity types are stored by name, with the position
 * in the name lists serving as the enum value. JSON goes out only; there is no JSON reader here.
 */
#include "records/event_log.hpp"

#include "records/codec.hpp"

namespace zav::records {

// Listed in the order of EventAction, since names are picked by casting the enum to an index and
// read back by casting the index: LoginFailed is 4 and so is "login_failed". The entity names
// below follow EntityType in the same way.
const std::array<std::string_view, 10> kEventActionNames = {
    "create", "update",        "delete",     "login",     "login_failed",
    "logout", "access_denied", "rule_start", "rule_stop", "role_assign",
};
const std::array<std::string_view, 7> kEntityTypeNames = {"device",  "facility", "schedule", "user",
                                                          "archive", "role",     "auth"};

namespace {

using json::Need;

// The position of a field here is the case number in event_log_from, so inserting or moving a row
// means renumbering that switch.
constexpr json::Field kFields[] = {
    {"id"},
    {"user_id"},
    {"username"},
    {"action"},
    {"entity_type"},
    {"entity_id"},
    {"entity_name", Need::optional},
    {"details", Need::defaulted},
    {"timestamp"},
};
constexpr json::RecordSpec kSpec{"struct EventLog", kFields};

// `read` is a callable that gets the field callback and runs it over its source. This lets
// read_fields and read_record, which start from different inputs, share one switch.
template <class Read>
EventLog event_log_from(Read&& read) {
    EventLog e;
    read([&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: e.id = bsonr::read_uuid(it); break;
            case 1: e.user_id = bsonr::read_string(it); break;
            case 2: e.username = bsonr::read_string(it); break;
            case 3: e.action = static_cast<EventAction>(bsonr::read_unit_enum(it, kEventActionNames)); break;
            case 4: e.entity_type = static_cast<EntityType>(bsonr::read_unit_enum(it, kEntityTypeNames)); break;
            case 5: e.entity_id = bsonr::read_string(it); break;
            case 6: e.entity_name = bsonr::read_optional(it, bsonr::read_string); break;
            case 7:
                // Null is handled twice: read_optional covers a stored null, and the check below
                // covers a value that only turns into null when converted to JSON.
                e.details = bsonr::read_optional(it, bsonr::read_json);
                // A value that reads as null (a non-finite number) is absent, as a stored
                // null is: written back, it must read the same again.
                if (e.details && e.details->is_null()) e.details.reset();
                break;
            case 8: e.timestamp = bsonr::read_datetime(it); break;
        }
    });
    return e;
}

EventLog event_log_from_document(const bson_t* doc) {
    return event_log_from([&](auto&& on_field) { bsonr::read_fields(doc, kSpec, on_field); });
}

}  // namespace

namespace detail {

EventLog event_log_from_bson_value(const bson_iter_t& value) {
    return event_log_from([&](auto&& on_field) { bsonr::read_record(value, kSpec, on_field); });
}

}  // namespace detail

std::string_view event_action_name(EventAction action) noexcept {
    return kEventActionNames[static_cast<std::size_t>(action)];
}

std::string_view entity_type_name(EntityType type) noexcept { return kEntityTypeNames[static_cast<std::size_t>(type)]; }

// The lookup returns a position that is cast straight to the enum, which holds only while list and
// enum share their order.
EventAction event_action_from_name(std::string_view name) {
    return static_cast<EventAction>(bsonr::variant_index(name, kEventActionNames));
}

EntityType entity_type_from_name(std::string_view name) {
    return static_cast<EntityType>(bsonr::variant_index(name, kEntityTypeNames));
}

bson::Document event_log_to_bson(const EventLog& e) {
    bson::Document out;
    // A borrowed pointer into `out`, which keeps ownership; the append calls below write through
    // it, and their order is the stored key order.
    bson_t* doc = out.get();
    append_uuid(doc, "id", e.id);
    append_text(doc, "user_id", e.user_id);
    append_text(doc, "username", e.username);
    append_text(doc, "action", event_action_name(e.action));
    append_text(doc, "entity_type", entity_type_name(e.entity_type));
    append_text(doc, "entity_id", e.entity_id);
    append_optional_text(doc, "entity_name", e.entity_name);
    if (e.details) append_json(doc, "details", *e.details);
    append_datetime(doc, "timestamp", e.timestamp);
    return out;
}

EventLog event_log_from_bson(std::span<const std::uint8_t> bytes) {
    // Wraps the caller's bytes, which must stay valid for the length of this call. The strings of
    // the returned entry are its own.
    const bsonr::BorrowedDocument doc(bytes);
    return event_log_from_document(doc.get());
}

EventLog event_log_from_bson(const bson::Document& doc) { return event_log_from_document(doc.get()); }

void write_event_log(json::Writer& w, const EventLog& e) {
    w.begin_object();
    w.key("id");
    detail::write_uuid(w, e.id);
    w.key("user_id").string(e.user_id);
    w.key("username").string(e.username);
    w.key("action").string(event_action_name(e.action));
    w.key("entity_type").string(entity_type_name(e.entity_type));
    w.key("entity_id").string(e.entity_id);
    w.key("entity_name").optional_string(e.entity_name);
    // Key and value are skipped together, because a key written without a value would break the
    // object.
    if (e.details) w.key("details").value(*e.details);
    w.key("timestamp");
    detail::write_datetime(w, e.timestamp);
    w.end_object();
}

void event_logs_to_json(std::span<const EventLog> entries, std::string& out) {
    // One Writer spans the whole array and write_event_log adds to it, so no entry is first built
    // as a separate string.
    json::Writer w(out);
    w.begin_array();
    for (const EventLog& e : entries) write_event_log(w, e);
    w.end_array();
}

}  // namespace zav::records
