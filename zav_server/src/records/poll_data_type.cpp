/*
 * Maps poll data types and reading statuses to their texts and back, for BSON and JSON. Name
 * tables indexed by the enumerator serve both directions: writers index them, readers look a text
 * up and cast its position. A status has two shapes, a plain string for the kinds without a text
 * and a one-key document for a device error, and the reader holds to the same split.
 */
#include "records/poll_data_type.hpp"

#include "records/codec.hpp"

namespace zav::records {

// The order must be that of PollDataType: Daily is 2, so "daily" must be element 2. A new type
// needs an entry here and in poll_data_type_debug_name.
const std::array<std::string_view, 9> kPollDataTypeNames = {
    "current", "hourly", "daily", "monthly", "archive", "integral", "emergency_daily", "events", "protected_journal",
};

// Follows the order of ReadingStatus::Kind, with "device_error" last at 4.
const std::array<std::string_view, 5> kReadingStatusNames = {"ok", "timeout", "crc_error", "connection_error",
                                                             "device_error"};

std::string_view poll_data_type_name(PollDataType type) noexcept {
    return kPollDataTypeNames[static_cast<std::size_t>(type)];
}

// Kept apart from the stored names, so changing one of these texts does not touch stored documents
// or JSON.
std::string_view poll_data_type_debug_name(PollDataType type) noexcept {
    static constexpr std::array<std::string_view, 9> names = {
        "Current", "Hourly", "Daily", "Monthly", "Archive", "Integral", "EmergencyDaily", "Events", "ProtectedJournal",
    };
    return names[static_cast<std::size_t>(type)];
}

PollDataType poll_data_type_from_name(std::string_view name) {
    return static_cast<PollDataType>(bsonr::variant_index(name, kPollDataTypeNames));
}

void append_poll_data_type(bson_t* doc, std::string_view key, PollDataType type) {
    append_text(doc, key, poll_data_type_name(type));
}

json::Value poll_data_type_to_json_value(PollDataType type) { return json::Value(poll_data_type_name(type)); }

void write_poll_data_type(json::Writer& w, PollDataType type) { w.string(poll_data_type_name(type)); }

PollDataType read_poll_data_type(json::Reader& r) {
    return static_cast<PollDataType>(r.read_unit_variant(kPollDataTypeNames));
}

std::string_view reading_status_name(ReadingStatus::Kind kind) noexcept { return kReadingStatusNames[kind]; }

void append_reading_status(bson_t* doc, std::string_view key, const ReadingStatus& status) {
    // The kind decides the shape, not the text: a device error with an empty text is still written
    // as a document.
    if (status.kind() != ReadingStatus::DeviceError) {
        append_text(doc, key, reading_status_name(status.kind()));
        return;
    }
    bsonw::Child error(doc, key, bsonw::Child::document);
    append_text(error.get(), "device_error", status.text());
    error.end();
}

void write_reading_status(json::Writer& w, const ReadingStatus& status) {
    if (status.kind() != ReadingStatus::DeviceError) {
        w.string(reading_status_name(status.kind()));
        return;
    }
    w.begin_object().key("device_error").string(status.text()).end_object();
}

json::Value reading_status_to_json_value(const ReadingStatus& status) {
    if (status.kind() != ReadingStatus::DeviceError) return json::Value(reading_status_name(status.kind()));
    return json::Object{{"device_error", json::Value(status.text())}};
}

namespace detail {

PollDataType poll_data_type_from_bson(const bson_iter_t& it) {
    return static_cast<PollDataType>(bsonr::read_unit_enum(it, kPollDataTypeNames));
}

ReadingStatus reading_status_from_bson(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_UTF8: {
            const auto kind =
                static_cast<ReadingStatus::Kind>(bsonr::variant_index(bsonr::read_string(it), kReadingStatusNames));
            // A bare "device_error" string carries no text, so it is refused even though the name
            // is in the table.
            if (kind == ReadingStatus::DeviceError) throw decode::invalid_type("unit variant", "newtype variant");
            return kind;
        }
        case BSON_TYPE_DOCUMENT: {
            bson_iter_t first;
            // An empty document has no key to name the kind.
            if (!bsonr::first_child(it, first)) bsonr::fail_empty_enum();
            const auto kind = static_cast<ReadingStatus::Kind>(
                bsonr::variant_index(bsonr::checked_utf8(bsonr::key_of(first)), kReadingStatusNames));
            // The reverse of the check above: {"timeout": ...} is refused, because a kind without
            // a text must come as a string.
            if (kind != ReadingStatus::DeviceError) bsonr::fail_document_enum();
            return ReadingStatus::device_error(bsonr::read_string(first));
        }
        default: bsonr::fail_not_enum(it);
    }
}

}  // namespace detail
}  // namespace zav::records
