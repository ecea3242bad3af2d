#pragma once
// What one poll of one meter yields for one moment and one kind of data
// (collection "readings", the readings endpoints, the live "new_reading" message).

#include "records/bson.hpp"
#include "records/poll_data_type.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::records {

struct RegisterValue {
    std::string name;
    double value = 0.0;
    std::string unit;                        // may be empty
    std::optional<std::uint32_t> raw_value;  // the meter's own code, where the value is a code
    std::optional<std::string> text_value;   // where the value is a text

    friend bool operator==(const RegisterValue&, const RegisterValue&) = default;
};

struct Reading {
    Uuid device_id;
    DateTime timestamp;
    PollDataType data_type = PollDataType::Current;
    std::vector<RegisterValue> values;
    ReadingStatus status;

    friend bool operator==(const Reading&, const Reading&) = default;
};

// raw_value (int64) and text_value are left out when absent, in both forms.
bson::Document reading_to_bson(const Reading& reading);
Reading reading_from_bson(std::span<const std::uint8_t> bytes);
Reading reading_from_bson(const bson::Document& doc);

void write_register_value(json::Writer& w, const RegisterValue& value);
void write_reading(json::Writer& w, const Reading& reading);
void reading_to_json(const Reading& reading, std::string& out);

}  // namespace zav::records
