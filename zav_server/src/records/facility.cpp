/*
 * Reads and writes facilities as BSON and JSON. One field table serves both readers, which receive
 * a field's position and switch on the matching enumerator, and it also answers key lookups from
 * outside. The stored form and the JSON form carry the same ten keys in the same order. Length
 * limits on name, city and address are applied when JSON is read, so they guard what comes in over
 * that path and not what is loaded from storage.
 */
#include "records/facility.hpp"

#include "records/codec.hpp"
#include "records/text_limit.hpp"

namespace zav::records {

namespace {

using json::Need;

// Only the coordinates are marked optional. The order must match the Field enum below, which names
// these positions.
constexpr json::Field kFields[] = {
    {"id"},
    {"name"},
    {"city"},
    {"address"},
    {"lat", Need::optional},
    {"lng", Need::optional},
    {"linked_device_ids"},
    {"enabled"},
    {"created_at"},
    {"updated_at"},
};
constexpr json::RecordSpec kSpec{"struct Facility", kFields};

// Each enumerator is the row number of its key in kFields, for example kLat is 4 and "lat" is row
// 4. A field added to one has to be added at the same place in the other, or values would land in
// the wrong members.
enum Field : std::size_t { kId, kName, kCity, kAddress, kLat, kLng, kLinked, kEnabled, kCreatedAt, kUpdatedAt };

Facility facility_from_document(const bson_t* doc) {
    Facility f;
    bsonr::read_fields(doc, kSpec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case kId: f.id = bsonr::read_uuid(it); break;
            case kName: f.name = bsonr::read_string_or_bytes(it); break;
            case kCity: f.city = bsonr::read_string_or_bytes(it); break;
            case kAddress: f.address = bsonr::read_string_or_bytes(it); break;
            case kLat: f.lat = bsonr::read_optional(it, bsonr::read_f64); break;
            case kLng: f.lng = bsonr::read_optional(it, bsonr::read_f64); break;
            // read_list applies read_uuid to the elements, so the list is built from UUIDs in
            // their stored order.
            case kLinked: f.linked_device_ids = bsonr::read_list(it, bsonr::read_uuid); break;
            case kEnabled: f.enabled = bsonr::read_bool(it); break;
            case kCreatedAt: f.created_at = bsonr::read_datetime(it); break;
            case kUpdatedAt: f.updated_at = bsonr::read_datetime(it); break;
        }
    });
    return f;
}

// Writes null for a missing coordinate, so the key is present in every stored facility. Latitude
// and longitude are handled separately, and nothing here requires both to be set.
void append_coordinate(bson_t* doc, std::string_view key, const std::optional<double>& value) {
    if (value) {
        append_f64(doc, key, *value);
    } else {
        append_null(doc, key);
    }
}

}  // namespace

std::optional<std::size_t> facility_field_id(std::string_view key) noexcept {
    const std::size_t index = bsonr::field_index(kSpec, key);
    // An unknown key yields an index at or past the end of the table, which becomes nullopt here:
    // "city" gives 2, while "City" gives nothing.
    if (index >= kSpec.fields.size()) return std::nullopt;
    return index;
}

bson::Document facility_to_bson(const Facility& f) {
    bson::Document out;
    bson_t* doc = out.get();
    append_uuid(doc, "id", f.id);
    append_text(doc, "name", f.name);
    append_text(doc, "city", f.city);
    append_text(doc, "address", f.address);
    append_coordinate(doc, "lat", f.lat);
    append_coordinate(doc, "lng", f.lng);
    // BSON arrays keep their elements under index keys "0", "1" and so on, which next_index()
    // supplies. The array is ended before `enabled` is appended, so that the remaining keys go
    // into the facility itself. Without linked devices an empty array is stored.
    bsonw::Child ids(doc, "linked_device_ids", bsonw::Child::array);
    for (const Uuid& id : f.linked_device_ids) append_uuid(ids.get(), ids.next_index(), id);
    ids.end();
    append_bool(doc, "enabled", f.enabled);
    append_datetime(doc, "created_at", f.created_at);
    append_datetime(doc, "updated_at", f.updated_at);
    return out;
}

Facility facility_from_bson(std::span<const std::uint8_t> bytes) {
    // Only a view of the caller's bytes, needed until the facility has been filled; the facility
    // holds its own strings and list.
    const bsonr::BorrowedDocument doc(bytes);
    return facility_from_document(doc.get());
}

Facility facility_from_bson(const bson::Document& doc) { return facility_from_document(doc.get()); }

void write_facility(json::Writer& w, const Facility& f) {
    w.begin_object();
    w.key("id");
    detail::write_uuid(w, f.id);
    w.key("name").string(f.name);
    w.key("city").string(f.city);
    w.key("address").string(f.address);
    w.key("lat").optional_f64(f.lat);
    w.key("lng").optional_f64(f.lng);
    // Written even when the list is empty, as the field is not optional in the table that
    // read_facility uses.
    w.key("linked_device_ids").begin_array();
    for (const Uuid& id : f.linked_device_ids) detail::write_uuid(w, id);
    w.end_array();
    w.key("enabled").boolean(f.enabled);
    w.key("created_at");
    detail::write_datetime(w, f.created_at);
    w.key("updated_at");
    detail::write_datetime(w, f.updated_at);
    w.end_object();
}

void facility_to_json(const Facility& facility, std::string& out) {
    json::Writer w(out);
    write_facility(w, facility);
}

Facility read_facility(json::Reader& r) {
    Facility f;
    // The callback runs with the reader at the value of the given field, so each case has to
    // consume exactly that one value before the next key can be read.
    json::read_record(r, kSpec, [&](std::size_t field) {
        switch (field) {
            case kId: f.id = detail::read_json_uuid(r); break;
            // Name and city share the short limit, while the address below gets the long one.
            // facility_from_document passes no such limit, so a longer text already stored still
            // loads.
            case kName: f.name = json::at_key("name", [&] { return read_limited_text(r, short_text_chars); }); break;
            case kCity: f.city = json::at_key("city", [&] { return read_limited_text(r, short_text_chars); }); break;
            case kAddress:
                f.address = json::at_key("address", [&] { return read_limited_text(r, long_text_chars); });
                break;
            // A JSON null leaves the coordinate empty, matching the null that write_facility puts
            // out for it.
            case kLat: f.lat = r.read_optional([&] { return r.read_f64(); }); break;
            case kLng: f.lng = r.read_optional([&] { return r.read_f64(); }); break;
            case kLinked: f.linked_device_ids = r.read_array([&] { return detail::read_json_uuid(r); }); break;
            case kEnabled: f.enabled = r.read_bool(); break;
            case kCreatedAt: f.created_at = detail::read_json_datetime(r); break;
            case kUpdatedAt: f.updated_at = detail::read_json_datetime(r); break;
        }
    });
    return f;
}

Facility facility_from_json(std::string_view body) { return json::read_text(body, read_facility); }

// Uses the same element reader as a single body, so the field rules and text limits also hold for
// each facility of an import.
std::vector<Facility> facilities_from_json(std::string_view body) {
    return detail::read_list_body(body, read_facility);
}

}  // namespace zav::records
