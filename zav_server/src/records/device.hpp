#pragma once
// One meter known to the server, stored in the collection "devices" and exchanged as
// JSON on the device API.

#include "json/value.hpp"
#include "records/bson.hpp"
#include "records/connection.hpp"
#include "records/device_type.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav::json {
class Reader;
class Writer;
}  // namespace zav::json

namespace zav::records {

// Free-form attributes; a key appears once (a repeated key keeps its last value).
// Queried as "metadata.address", "metadata.consumer", "metadata.device_number".
using Metadata = json::Object;

struct Device {
    Uuid id;
    std::string name;
    DeviceType device_type;
    ResourceType resource_type = ResourceType::Heating;
    ConnectionMode connection;
    std::uint8_t modbus_address = 1;
    std::optional<std::string> serial_number;
    std::optional<std::string> location;
    bool enabled = true;
    DateTime created_at;
    DateTime updated_at;
    Metadata metadata;

    friend bool operator==(const Device&, const Device&) = default;
};

// Field index 0..11 of an exact, case-sensitive key ("id" ... "metadata").
std::optional<std::size_t> device_field_id(std::string_view key) noexcept;

// ---- stored form ----
// Throws zav::Error "BSON does not support unsigned integers. ..." for a metadata
// integer above 9223372036854775807 (at any depth); nothing is to be stored then.
bson::Document device_to_bson(const Device& device);
// Throws zav::DecodeError ("missing field `name`", "duplicate field `id`", ...).
Device device_from_bson(std::span<const std::uint8_t> bytes);
Device device_from_bson(const bson::Document& doc);

// A device's id and name, read from a stored document (or the part of one a projection gave)
// as device_from_bson reads them; none when either is missing or does not read.
struct DeviceName {
    Uuid id;
    std::string name;
};
std::optional<DeviceName> device_name_from_bson(const bson::Document& doc);
// A device's id and serial number (its key on the device-server link), read from a stored
// document (or the part of one a projection gave) as device_from_bson reads them: none when the
// serial number is missing or null, and a failure as that one's when either does not read.
struct DeviceKey {
    Uuid id;
    std::string key;
};
std::optional<DeviceKey> device_key_of_bson(const bson::Document& doc);
// A device's id, read from a stored document (or the part of one a projection gave) as
// device_from_bson reads it; fails as that does when it is missing or does not read.
Uuid device_id_of_bson(const bson::Document& doc);
// A device's type, read from a stored document (or the part of one a projection gave) as
// device_from_bson reads it; fails as that does when it is missing or does not read.
DeviceType device_type_of_bson(const bson::Document& doc);

// ---- JSON ----
void write_device(json::Writer& w, const Device& device);
// Appends the compact object to `out`.
void device_to_json(const Device& device, std::string& out);
// One record from the reader (object or positional array form).
Device read_device(json::Reader& r);
// A request body holding one device; throws zav::DecodeError with the position.
Device device_from_json(std::string_view body);
// An import body: a JSON array of devices; an error names the element, e.g.
// "[2]: missing field `name` at line 1 column 80".
std::vector<Device> devices_from_json(std::string_view body);

}  // namespace zav::records
