/*
 * Decodes stored reading overrides from BSON, writes them as JSON and builds the filter and update
 * with which one is saved. There is no plain encoder to BSON: reading_override_to_upsert splits
 * the record into the part fixed at the first save and the part replaced at each later one. An
 * override is identified by device, timestamp, data type and parameter name, not by its id. Absent
 * texts are treated differently by form: JSON leaves the key out, the update writes null.
 */
#include "records/reading_override.hpp"

#include "records/codec.hpp"

namespace zav::records {

namespace {

using json::Need;

// Positions are the case numbers in reading_override_from: "comment" is entry 9, "user_id" entry
// 10. The optional texts sit between required fields, so inserting a key in the middle shifts the
// later cases too.
constexpr json::Field kFields[] = {
    {"id"},
    {"device_id"},
    {"timestamp"},
    {"data_type"},
    {"param_name"},
    {"original_value"},
    {"override_value"},
    {"original_text", Need::optional},
    {"override_text", Need::optional},
    {"comment", Need::optional},
    {"user_id"},
    {"user_name", Need::optional},
    {"created_at"},
    {"updated_at"},
};
constexpr json::RecordSpec kSpec{"struct ReadingOverride", kFields};

// Shared by the document and the embedded-value decoders, which differ only in the read callable
// they pass in.
template <class Read>
ReadingOverride reading_override_from(Read&& read) {
    ReadingOverride o;
    read([&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: o.id = bsonr::read_uuid(it); break;
            case 1: o.device_id = bsonr::read_uuid(it); break;
            case 2: o.timestamp = bsonr::read_datetime(it); break;
            case 3: o.data_type = detail::poll_data_type_from_bson(it); break;
            case 4: o.param_name = bsonr::read_string(it); break;
            case 5: o.original_value = bsonr::read_f64(it); break;
            case 6: o.override_value = bsonr::read_f64(it); break;
            case 7: o.original_text = bsonr::read_optional(it, bsonr::read_string); break;
            case 8: o.override_text = bsonr::read_optional(it, bsonr::read_string); break;
            case 9: o.comment = bsonr::read_optional(it, bsonr::read_string); break;
            case 10: o.user_id = bsonr::read_uuid(it); break;
            case 11: o.user_name = bsonr::read_optional(it, bsonr::read_string); break;
            case 12: o.created_at = bsonr::read_datetime(it); break;
            case 13: o.updated_at = bsonr::read_datetime(it); break;
        }
    });
    return o;
}

ReadingOverride reading_override_from_document(const bson_t* doc) {
    return reading_override_from([&](auto&& on_field) { bsonr::read_fields(doc, kSpec, on_field); });
}

// Writes key and text together or nothing at all, so the object never holds a key without a value.
// A present but empty text is still written.
void write_optional_member(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
    if (text) w.key(key).string(*text);
}

}  // namespace

namespace detail {

ReadingOverride reading_override_from_bson_value(const bson_iter_t& value) {
    return reading_override_from([&](auto&& on_field) { bsonr::read_record(value, kSpec, on_field); });
}

}  // namespace detail

ReadingOverride reading_override_from_bson(std::span<const std::uint8_t> bytes) {
    const bsonr::BorrowedDocument doc(bytes);
    return reading_override_from_document(doc.get());
}

ReadingOverride reading_override_from_bson(const bson::Document& doc) {
    return reading_override_from_document(doc.get());
}

void write_reading_override(json::Writer& w, const ReadingOverride& o) {
    w.begin_object();
    w.key("id");
    detail::write_uuid(w, o.id);
    w.key("device_id");
    detail::write_uuid(w, o.device_id);
    w.key("timestamp");
    detail::write_datetime(w, o.timestamp);
    w.key("data_type");
    write_poll_data_type(w, o.data_type);
    w.key("param_name").string(o.param_name);
    w.key("original_value").f64(o.original_value);
    w.key("override_value").f64(o.override_value);
    write_optional_member(w, "original_text", o.original_text);
    write_optional_member(w, "override_text", o.override_text);
    write_optional_member(w, "comment", o.comment);
    w.key("user_id");
    detail::write_uuid(w, o.user_id);
    write_optional_member(w, "user_name", o.user_name);
    w.key("created_at");
    detail::write_datetime(w, o.created_at);
    w.key("updated_at");
    detail::write_datetime(w, o.updated_at);
    w.end_object();
}

void reading_override_to_json(const ReadingOverride& override_record, std::string& out) {
    json::Writer w(out);
    write_reading_override(w, override_record);
}

// Saving the same value twice shows the split. A first override of 10.0 to 12.5 inserts a document
// with original_value 10.0. A second one to 13.0 matches the filter, so only the "$set" part
// applies: override_value becomes 13.0, while id, original_value and created_at stay as first
// stored, even if o carries others.
OverrideUpsert reading_override_to_upsert(const ReadingOverride& o) {
    OverrideUpsert upsert;
    bson_t* filter = upsert.filter.get();
    append_uuid(filter, "device_id", o.device_id);
    // The filter compares with the stored form, so the timestamp must be encoded by the same
    // helper as in "$setOnInsert" below. With a different format the next save would find no match
    // and insert a second document.
    append_datetime_seconds(filter, "timestamp", o.timestamp);
    append_poll_data_type(filter, "data_type", o.data_type);
    append_text(filter, "param_name", o.param_name);

    bson_t* update = upsert.update.get();
    {
        // MongoDB applies this part only when the upsert inserts. A field may stand here or under
        // "$set", not in both, as the server rejects an update with two operators on one path.
        bsonw::Child on_insert(update, "$setOnInsert", bsonw::Child::document);
        bson_t* doc = on_insert.get();
        append_uuid(doc, "id", o.id);
        append_uuid(doc, "device_id", o.device_id);
        append_datetime_seconds(doc, "timestamp", o.timestamp);
        append_poll_data_type(doc, "data_type", o.data_type);
        append_text(doc, "param_name", o.param_name);
        append_f64(doc, "original_value", o.original_value);
        append_optional_text(doc, "original_text", o.original_text);
        append_datetime_seconds(doc, "created_at", o.created_at);
        on_insert.end();
    }
    // Applied on insert and on match alike, so user_id, user_name and updated_at describe the
    // latest save.
    bsonw::Child set(update, "$set", bsonw::Child::document);
    bson_t* doc = set.get();
    append_f64(doc, "override_value", o.override_value);
    append_optional_text(doc, "override_text", o.override_text);
    // An absent comment is written as null and thereby clears one stored earlier; leaving the key
    // out would keep the old text next to the new value.
    append_optional_text(doc, "comment", o.comment);
    append_uuid(doc, "user_id", o.user_id);
    append_optional_text(doc, "user_name", o.user_name);
    append_datetime_seconds(doc, "updated_at", o.updated_at);
    set.end();
    return upsert;
}

}  // namespace zav::records
