#pragma once
// A site with its address, optional coordinates and linked devices, stored in the
// collection "facilities" and exchanged as JSON on the facility API.

#include "records/bson.hpp"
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

struct Facility {
    Uuid id;
    std::string name;
    std::string city;
    std::string address;
    std::optional<double> lat;
    std::optional<double> lng;
    std::vector<Uuid> linked_device_ids;
    bool enabled = true;
    DateTime created_at;
    DateTime updated_at;

    friend bool operator==(const Facility&, const Facility&) = default;
};

// Field index 0..9 of an exact, case-sensitive key ("id" ... "updated_at").
std::optional<std::size_t> facility_field_id(std::string_view key) noexcept;

// ---- stored form ----
bson::Document facility_to_bson(const Facility& facility);
Facility facility_from_bson(std::span<const std::uint8_t> bytes);
Facility facility_from_bson(const bson::Document& doc);

// ---- JSON ----
void write_facility(json::Writer& w, const Facility& facility);
void facility_to_json(const Facility& facility, std::string& out);
Facility read_facility(json::Reader& r);
Facility facility_from_json(std::string_view body);
// An import body: a JSON array of facilities; an error names the element.
std::vector<Facility> facilities_from_json(std::string_view body);

}  // namespace zav::records
