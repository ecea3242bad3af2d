/*
 * Moves a device between its stored BSON document, its JSON form and the Device struct. Both full
 * readers run off one field table: the table reader reports a field by position, and a switch on
 * that position fills a default-built Device. The writers list the keys by hand, so a new field
 * touches the table, the enum, both switches and both writers. Limits on text length and metadata
 * keys are applied when JSON is read, not when a stored document is. The small lookups pick single
 * keys out of a document without decoding the rest.
 */
#include "records/device.hpp"

#include "error/decode_error.hpp"
#include "records/codec.hpp"
#include "records/text_limit.hpp"

namespace zav::records {

namespace {

using json::Need;

// Shared by the BSON and JSON readers. Entries must stay in the same order as the Field enum
// below, because a position in this table is what the switches compare with kId to kMetadata.
// Metadata is `defaulted` since both writers leave it out when it is empty.
constexpr json::Field kFields[] = {
    {"id"},
    {"name"},
    {"device_type"},
    {"resource_type"},
    {"connection"},
    {"modbus_address"},
    {"serial_number", Need::optional},
    {"location", Need::optional},
    {"enabled"},
    {"created_at"},
    {"updated_at"},
    {"metadata", Need::defaulted},
};
constexpr json::RecordSpec kSpec{"struct Device", kFields};

enum Field : std::size_t {
    kId,
    kName,
    kDeviceType,
    kResourceType,
    kConnection,
    kModbusAddress,
    kSerialNumber,
    kLocation,
    kEnabled,
    kCreatedAt,
    kUpdatedAt,
    kMetadata,
};

Metadata metadata_from_bson(const bson_iter_t& it) {
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) bsonr::fail_type(it, "a map");
    json::ObjectBuilder map;
    bsonr::for_each_child(it, [&](const bson_iter_t& entry) {
        // set() rather than an append, because a stored document may repeat a key and the map
        // keeps one entry for each.
        map.set(bsonr::checked_utf8(bsonr::key_of(entry)), bsonr::read_json(entry));
    });
    return std::move(map).take();
}

// Fields without a callback keep the defaults of Device, so absent metadata ends as an empty map.
// Which fields may be absent is decided by kSpec, not by this switch.
Device device_from_document(const bson_t* doc) {
    Device d;
    bsonr::read_fields(doc, kSpec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case kId: d.id = bsonr::read_uuid(it); break;
            case kName: d.name = bsonr::read_string_or_bytes(it); break;
            case kDeviceType: d.device_type = detail::device_type_from_bson(it); break;
            case kResourceType: d.resource_type = detail::resource_type_from_bson(it); break;
            case kConnection: d.connection = detail::connection_from_bson(it); break;
            case kModbusAddress:
                // Bounded by 255, so the cast keeps the whole value.
                d.modbus_address = static_cast<std::uint8_t>(bsonr::read_unsigned(it, 255, "u8"));
                break;
            case kSerialNumber: d.serial_number = bsonr::read_optional(it, bsonr::read_string_or_bytes); break;
            case kLocation: d.location = bsonr::read_optional(it, bsonr::read_string_or_bytes); break;
            case kEnabled: d.enabled = bsonr::read_bool(it); break;
            case kCreatedAt: d.created_at = bsonr::read_datetime(it); break;
            case kUpdatedAt: d.updated_at = bsonr::read_datetime(it); break;
            case kMetadata: d.metadata = metadata_from_bson(it); break;
        }
    });
    return d;
}

// The database cannot store an empty key, nor one holding U+0000 (a BSON key ends at the
// zero byte): such a key is refused as the body is read, at any depth of the metadata.
void check_metadata_key(std::string_view key) {
    if (key.empty() || key.find('\0') != std::string_view::npos) {
        throw zav::decode::invalid_value(zav::decode::unexpected_string(key),
                                         "a metadata key that is not empty and holds no U+0000");
    }
}

// Walks objects and arrays alike, so {"a":[{"":1}]} is refused for the empty key inside the array.
// Scalars end the recursion.
void check_metadata_keys(const json::Value& value) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.as_object()) {
            check_metadata_key(key);
            check_metadata_keys(member);
        }
    } else if (value.is_array()) {
        for (const auto& element : value.as_array()) check_metadata_keys(element);
    }
}

// Read as one free value, so that the map's own members are counted with the rest against
// what a body's values may make (json::Reader::read_value).
Metadata read_metadata(json::Reader& r) {
    // For a non-object this call is made for the error it raises; as_object() below relies on such
    // a value not getting this far.
    if (r.peek() != json::Kind::object) r.begin_object("a map");  // its type error
    json::Value map = r.read_value();
    // Runs before the map is handed on, so a key that BSON cannot hold fails the request instead
    // of a later write.
    check_metadata_keys(map);
    return std::move(map.as_object());
}

}  // namespace

std::optional<std::size_t> device_field_id(std::string_view key) noexcept {
    const std::size_t index = bsonr::field_index(kSpec, key);
    // A key that is not in the table comes back as an index at or past its end, which becomes
    // nullopt here.
    if (index >= kSpec.fields.size()) return std::nullopt;
    return index;
}

bson::Document device_to_bson(const Device& d) {
    bson::Document out;
    bson_t* doc = out.get();
    append_uuid(doc, "id", d.id);
    append_text(doc, "name", d.name);
    append_device_type(doc, "device_type", d.device_type);
    append_resource_type(doc, "resource_type", d.resource_type);
    detail::append_connection(doc, "connection", d.connection);
    append_i32(doc, "modbus_address", d.modbus_address);
    append_optional_text(doc, "serial_number", d.serial_number);
    append_optional_text(doc, "location", d.location);
    append_bool(doc, "enabled", d.enabled);
    append_datetime(doc, "created_at", d.created_at);
    append_datetime(doc, "updated_at", d.updated_at);
    // An empty map is not written at all, and the reader turns the missing key back into an empty
    // map, so the round trip keeps equality.
    if (!d.metadata.empty()) {
        bsonw::Child metadata(doc, "metadata", bsonw::Child::document);
        for (const auto& [key, value] : d.metadata) append_json(metadata.get(), key, value);
        // Closes the nested document before `out` is returned; until then its parent must not be
        // used. If append_json throws, the destructor closes it instead.
        metadata.end();
    }
    return out;
}

Device device_from_bson(std::span<const std::uint8_t> bytes) {
    const bsonr::BorrowedDocument doc(bytes);
    return device_from_document(doc.get());
}

Device device_from_bson(const bson::Document& doc) { return device_from_document(doc.get()); }

std::optional<DeviceName> device_name_from_bson(const bson::Document& doc) {
    bson_iter_t id;
    bson_iter_t name;
    if (!bson_iter_init_find(&id, doc.get(), "id") || !bson_iter_init_find(&name, doc.get(), "name")) return {};
    try {
        return DeviceName{bsonr::read_uuid(id), bsonr::read_string_or_bytes(name)};
    } catch (const zav::Error&) {
        // A value of the wrong type counts as no name, unlike in the lookups below, which let the
        // error through.
        return std::nullopt;
    }
}

std::optional<DeviceKey> device_key_of_bson(const bson::Document& doc) {
    // Read before the serial number, so a document without a readable id throws even when it has
    // no serial number and would otherwise give none.
    const Uuid id = device_id_of_bson(doc);
    bson_iter_t key;
    if (!bson_iter_init_find(&key, doc.get(), "serial_number")) return std::nullopt;
    // A stored null gives an empty optional and ends as no key; a value of another unreadable type
    // throws.
    auto serial = bsonr::read_optional(key, bsonr::read_string_or_bytes);
    if (!serial) return std::nullopt;
    return DeviceKey{id, std::move(*serial)};
}

Uuid device_id_of_bson(const bson::Document& doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc.get(), "id")) throw decode::missing_field("id");
    return bsonr::read_uuid(it);
}

DeviceType device_type_of_bson(const bson::Document& doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc.get(), "device_type")) throw decode::missing_field("device_type");
    return detail::device_type_from_bson(it);
}

void write_device(json::Writer& w, const Device& d) {
    w.begin_object();
    w.key("id");
    detail::write_uuid(w, d.id);
    w.key("name").string(d.name);
    w.key("device_type");
    write_device_type(w, d.device_type);
    w.key("resource_type").string(resource_type_name(d.resource_type));
    w.key("connection");
    detail::write_connection(w, d.connection);
    w.key("modbus_address").uint64(d.modbus_address);
    w.key("serial_number").optional_string(d.serial_number);
    w.key("location").optional_string(d.location);
    w.key("enabled").boolean(d.enabled);
    w.key("created_at");
    detail::write_datetime(w, d.created_at);
    w.key("updated_at");
    detail::write_datetime(w, d.updated_at);
    // Left out when empty, as in the stored form.
    if (!d.metadata.empty()) {
        w.key("metadata").begin_object();
        for (const auto& [key, value] : d.metadata) w.key(key).value(value);
        w.end_object();
    }
    w.end_object();
}

void device_to_json(const Device& device, std::string& out) {
    json::Writer w(out);
    write_device(w, device);
}

Device read_device(json::Reader& r) {
    Device d;
    json::read_record(r, kSpec, [&](std::size_t field) {
        switch (field) {
            case kId: d.id = detail::read_json_uuid(r); break;
            // The name and the serial number share the short limit, and the location gets the long
            // one. The stored-form reader passes no such limit.
            case kName: d.name = json::at_key("name", [&] { return read_limited_text(r, short_text_chars); }); break;
            case kDeviceType: d.device_type = read_device_type(r); break;
            case kResourceType: d.resource_type = read_resource_type(r); break;
            case kConnection: d.connection = detail::read_connection(r); break;
            case kModbusAddress: d.modbus_address = r.read_u8(); break;
            case kSerialNumber:
                d.serial_number = json::at_key("serial_number", [&] {
                    return r.read_optional([&] { return read_limited_text(r, short_text_chars); });
                });
                break;
            case kLocation:
                d.location = json::at_key("location", [&] {
                    return r.read_optional([&] { return read_limited_text(r, long_text_chars); });
                });
                break;
            case kEnabled: d.enabled = r.read_bool(); break;
            case kCreatedAt: d.created_at = detail::read_json_datetime(r); break;
            case kUpdatedAt: d.updated_at = detail::read_json_datetime(r); break;
            case kMetadata: d.metadata = read_metadata(r); break;
        }
    });
    return d;
}

Device device_from_json(std::string_view body) { return json::read_text(body, read_device); }

// read_device runs once for each array element, and the first failure abandons the whole list, so
// no partial import is returned.
std::vector<Device> devices_from_json(std::string_view body) { return detail::read_list_body(body, read_device); }

}  // namespace zav::records
