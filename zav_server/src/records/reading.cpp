/*
 * Converts a Reading, with its list of register values, to and from BSON and writes it as JSON.
 * Decoding goes through reading_from, whichever source the fields come from, and hands each
 * element of "values" to register_value_from_bson. The BSON and JSON writers walk the same
 * structure in the same key order. Both drop an absent raw_value or text_value together with its
 * key, and the decoder accepts such gaps, so a reading survives the round trip.
 */
#include "records/reading.hpp"

#include "records/codec.hpp"

namespace zav::records {

namespace {

using json::Need;

constexpr json::Field kReadingFields[] = {{"device_id"}, {"timestamp"}, {"data_type"}, {"values"}, {"status"}};
constexpr json::RecordSpec kReadingSpec{"struct Reading", kReadingFields};

// The order must match the case numbers in register_value_from_bson: "raw_value" is entry 3 and is
// decoded by case 3. The last two are defaulted because the writer omits them when absent; the
// member then stays empty.
constexpr json::Field kValueFields[] = {
    {"name"}, {"value"}, {"unit"}, {"raw_value", Need::defaulted}, {"text_value", Need::defaulted},
};
constexpr json::RecordSpec kValueSpec{"struct RegisterValue", kValueFields};

RegisterValue register_value_from_bson(const bson_iter_t& value) {
    RegisterValue v;
    bsonr::read_record(value, kValueSpec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: v.name = bsonr::read_string(it); break;
            case 1: v.value = bsonr::read_f64(it); break;
            case 2: v.unit = bsonr::read_string(it); break;
            case 3: v.raw_value = bsonr::read_optional(it, bsonr::read_u32); break;
            case 4: v.text_value = bsonr::read_optional(it, bsonr::read_string); break;
        }
    });
    return v;
}

// Only the way of walking the fields differs between a document and an embedded value, so that
// part comes in as read; the lambda fills r while read runs, and r is returned afterwards.
template <class Read>
Reading reading_from(Read&& read) {
    Reading r;
    read([&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: r.device_id = bsonr::read_uuid(it); break;
            case 1: r.timestamp = bsonr::read_datetime(it); break;
            case 2: r.data_type = detail::poll_data_type_from_bson(it); break;
            // Runs register_value_from_bson on the array elements, which are documents of their
            // own with their own spec and field numbers.
            case 3: r.values = bsonr::read_list(it, register_value_from_bson); break;
            case 4: r.status = detail::reading_status_from_bson(it); break;
        }
    });
    return r;
}

Reading reading_from_document(const bson_t* doc) {
    return reading_from([&](auto&& on_field) { bsonr::read_fields(doc, kReadingSpec, on_field); });
}

void append_register_value(bson_t* doc, std::string_view key, const RegisterValue& v) {
    bsonw::Child value(doc, key, bsonw::Child::document);
    append_text(value.get(), "name", v.name);
    append_f64(value.get(), "value", v.value);
    append_text(value.get(), "unit", v.unit);
    // The test is for presence, not for the number: a raw_value of 0 is stored, an empty optional
    // is not. It goes out as int64 because the upper half of uint32 does not fit into an int32;
    // 4294967295 would turn into -1 there.
    if (v.raw_value) append_i64(value.get(), "raw_value", *v.raw_value);
    if (v.text_value) append_text(value.get(), "text_value", *v.text_value);
    value.end();
}

}  // namespace

namespace detail {

Reading reading_from_bson_value(const bson_iter_t& value) {
    return reading_from([&](auto&& on_field) { bsonr::read_record(value, kReadingSpec, on_field); });
}

}  // namespace detail

bson::Document reading_to_bson(const Reading& r) {
    bson::Document out;
    bson_t* doc = out.get();
    append_uuid(doc, "device_id", r.device_id);
    append_datetime(doc, "timestamp", r.timestamp);
    append_poll_data_type(doc, "data_type", r.data_type);
    {
        bsonw::Child values(doc, "values", bsonw::Child::array);
        // A BSON array is a document keyed "0", "1" and so on, so each element needs its index as
        // key. With no values the array is still written, empty, because "values" is a required
        // field on reading.
        for (const RegisterValue& v : r.values) append_register_value(values.get(), values.next_index(), v);
        values.end();
    }
    append_reading_status(doc, "status", r.status);
    return out;
}

Reading reading_from_bson(std::span<const std::uint8_t> bytes) {
    const bsonr::BorrowedDocument doc(bytes);
    return reading_from_document(doc.get());
}

Reading reading_from_bson(const bson::Document& doc) { return reading_from_document(doc.get()); }

void write_register_value(json::Writer& w, const RegisterValue& v) {
    w.begin_object();
    w.key("name").string(v.name);
    w.key("value").f64(v.value);
    w.key("unit").string(v.unit);
    // As in the BSON form, a present 0 or a present empty text keeps its key; only an empty
    // optional loses it.
    if (v.raw_value) w.key("raw_value").uint64(*v.raw_value);
    if (v.text_value) w.key("text_value").string(*v.text_value);
    w.end_object();
}

void write_reading(json::Writer& w, const Reading& r) {
    w.begin_object();
    w.key("device_id");
    detail::write_uuid(w, r.device_id);
    w.key("timestamp");
    detail::write_datetime(w, r.timestamp);
    w.key("data_type");
    write_poll_data_type(w, r.data_type);
    w.key("values").begin_array();
    for (const RegisterValue& v : r.values) write_register_value(w, v);
    w.end_array();
    w.key("status");
    write_reading_status(w, r.status);
    w.end_object();
}

void reading_to_json(const Reading& reading, std::string& out) {
    json::Writer w(out);
    write_reading(w, reading);
}

}  // namespace zav::records
