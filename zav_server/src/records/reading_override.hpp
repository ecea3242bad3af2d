#pragma once
// An operator's correction of one value of one stored reading (collection
// "reading_overrides"); the reading itself is never changed.

#include "records/bson.hpp"
#include "records/poll_data_type.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::records {

struct ReadingOverride {
    Uuid id;
    Uuid device_id;
    DateTime timestamp;  // whole seconds
    PollDataType data_type = PollDataType::Current;
    std::string param_name;
    double original_value = 0.0;
    double override_value = 0.0;
    std::optional<std::string> original_text;
    std::optional<std::string> override_text;
    std::optional<std::string> comment;
    Uuid user_id;  // nil when the user's id text is not a UUID
    std::optional<std::string> user_name;
    DateTime created_at;  // whole seconds
    DateTime updated_at;  // whole seconds

    friend bool operator==(const ReadingOverride&, const ReadingOverride&) = default;
};

// A stored document: the four optional texts may be null or missing (absent).
ReadingOverride reading_override_from_bson(std::span<const std::uint8_t> bytes);
ReadingOverride reading_override_from_bson(const bson::Document& doc);

// Absent optional texts are left out with their keys.
void write_reading_override(json::Writer& w, const ReadingOverride& override_record);
void reading_override_to_json(const ReadingOverride& override_record, std::string& out);

// The find-and-modify of the upsert. Filter: device_id, timestamp, data_type, param_name.
// Update: {"$setOnInsert": {id, device_id, timestamp, data_type, param_name,
// original_value, original_text, created_at}, "$set": {override_value, override_text,
// comment, user_id, user_name, updated_at}}. Times as whole-second "...Z" texts, absent
// texts as null.
struct OverrideUpsert {
    bson::Document filter;
    bson::Document update;
};
OverrideUpsert reading_override_to_upsert(const ReadingOverride& override_record);

}  // namespace zav::records
