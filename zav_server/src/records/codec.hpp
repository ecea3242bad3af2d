#pragma once
// Conversions that records use inside each other (private to records/).

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "records/bson_read.hpp"
#include "records/bson_write.hpp"
#include "records/connection.hpp"
#include "records/archive_status.hpp"
#include "records/device_type.hpp"
#include "records/event_log.hpp"
#include "records/exchange_entry.hpp"
#include "records/poll_data_type.hpp"
#include "records/protocol_log.hpp"
#include "records/reading.hpp"
#include "records/reading_override.hpp"
#include "records/traffic.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <string>
#include <type_traits>
#include <vector>
#include <string_view>

namespace zav::records::detail {

// ---- stored forms of the device records ----
DeviceType device_type_from_bson(const bson_iter_t& it);
ResourceType resource_type_from_bson(const bson_iter_t& it);
ConnectionMode connection_from_bson(const bson_iter_t& it);
void append_connection(bson_t* doc, std::string_view key, const ConnectionMode& connection);

PollDataType poll_data_type_from_bson(const bson_iter_t& it);
ReadingStatus reading_status_from_bson(const bson_iter_t& it);
ExchangeEntry exchange_entry_from_bson(const bson_iter_t& value);
LogEntry log_entry_from_bson(const bson_iter_t& value);
// Record readers of a stored value (embedded document or positional array).
Reading reading_from_bson_value(const bson_iter_t& value);
ProtocolLog protocol_log_from_bson_value(const bson_iter_t& value);
ArchiveStatus archive_status_from_bson_value(const bson_iter_t& value);
ReadingOverride reading_override_from_bson_value(const bson_iter_t& value);
EventLog event_log_from_bson_value(const bson_iter_t& value);
TrafficRow traffic_row_from_bson_value(const bson_iter_t& value);

// ---- JSON ----
// The words for a JSON value in an invalid-type text: null, boolean `true`,
// integer `5`, floating point `2.5`, string "x", a sequence, a map.
std::string json_unexpected(const json::Value& value);
// UUID text in any of the accepted forms; the parser's failure at the value's position.
Uuid read_json_uuid(json::Reader& r);
// A date-time of a request (query value or JSON body): RFC 3339 read leniently by
// DateTime::parse, and also with one-digit month, day, hour, minute and second, a year of
// fewer than four digits, the minus sign U+2212 before the offset and blanks between the
// offset's hours and minutes; converted to UTC. Throws zav::DecodeError with the reason.
DateTime parse_input_datetime(std::string_view text);
// RFC 3339 text with an offset (as parse_input_datetime), converted to UTC.
DateTime read_json_datetime(json::Reader& r);
inline void write_uuid(json::Writer& w, const Uuid& id) {
    char text[36];
    id.write_to(text);
    w.string(std::string_view(text, 36));
}
inline void write_datetime(json::Writer& w, const DateTime& time) { w.string(time.to_rfc3339()); }

// "[index]: message" for a failure inside element `index` of a list body.
DecodeError element_error(std::size_t index, const DecodeError& error);

void write_connection(json::Writer& w, const ConnectionMode& connection);
ConnectionMode read_connection(json::Reader& r);

}  // namespace zav::records::detail

namespace zav::records::detail {

// A JSON array body whose elements are records read by `read_one(Reader&)`; a failure
// inside element i is reported as "[i]: <message>".
template <class F>
auto read_list_body(std::string_view body, F&& read_one) -> std::vector<std::invoke_result_t<F&, json::Reader&>> {
    std::vector<std::invoke_result_t<F&, json::Reader&>> out;
    json::Reader r(body);
    r.begin_array();
    while (r.next_element()) {
        try {
            out.push_back(read_one(r));
        } catch (const DecodeError& e) {
            throw element_error(out.size(), e);
        }
    }
    r.finish();
    return out;
}

}  // namespace zav::records::detail
