/*
 * Turns a ProtocolLog into a BSON document and back, and writes it as JSON. Decoding has two
 * entries, a whole document and a value inside another one, and both run through
 * protocol_log_from, which holds the mapping from field number to member. The BSON and JSON
 * writers share no table with it: they spell out the keys by hand. A new field therefore needs an
 * entry in kFields, a case in the decoder and a line in both writers.
 */
#include "records/protocol_log.hpp"

#include "records/codec.hpp"

namespace zav::records {

namespace {

using json::Need;

// The position of a key is the field number the switch in protocol_log_from works with:
// "result_status" is entry 5, so case 5 decodes it. When a defaulted key is missing from a stored
// log, the member keeps its initial value.
constexpr json::Field kFields[] = {
    {"device_id"},
    {"timestamp"},
    {"session_id"},
    {"exchanges"},
    {"total_duration_ms"},
    {"result_status"},
    {"bytes_tx_ok", Need::defaulted},
    {"bytes_rx_ok", Need::defaulted},
    {"bytes_tx_err", Need::defaulted},
    {"bytes_rx_err", Need::defaulted},
    {"exchanges_ok", Need::defaulted},
    {"exchanges_err", Need::defaulted},
    {"log_lines", Need::defaulted},
};
constexpr json::RecordSpec kSpec{"struct ProtocolLog", kFields};

// read is a callable that takes the field handler and feeds it field numbers with an iterator at
// the value. The caller thus picks the source, a bson_t or an iterator, and the switch exists
// once.
template <class Read>
ProtocolLog protocol_log_from(Read&& read) {
    ProtocolLog log;
    read([&](std::size_t field, const bson_iter_t& it) {
        // Fields 6 to 9 are all read as u64, so swapping two of them in kFields alone would still
        // compile and put the values in the wrong members. A field number without a case is
        // dropped silently.
        switch (field) {
            case 0: log.device_id = bsonr::read_uuid(it); break;
            case 1: log.timestamp = bsonr::read_datetime(it); break;
            case 2: log.session_id = bsonr::read_uuid(it); break;
            case 3: log.exchanges = bsonr::read_list(it, detail::exchange_entry_from_bson); break;
            case 4: log.total_duration_ms = bsonr::read_u64(it); break;
            case 5: log.result_status = detail::reading_status_from_bson(it); break;
            case 6: log.bytes_tx_ok = bsonr::read_u64(it); break;
            case 7: log.bytes_rx_ok = bsonr::read_u64(it); break;
            case 8: log.bytes_tx_err = bsonr::read_u64(it); break;
            case 9: log.bytes_rx_err = bsonr::read_u64(it); break;
            case 10: log.exchanges_ok = bsonr::read_u32(it); break;
            case 11: log.exchanges_err = bsonr::read_u32(it); break;
            case 12: log.log_lines = bsonr::read_list(it, detail::log_entry_from_bson); break;
        }
    });
    return log;
}

ProtocolLog protocol_log_from_document(const bson_t* doc) {
    return protocol_log_from([&](auto&& on_field) { bsonr::read_fields(doc, kSpec, on_field); });
}

}  // namespace

namespace detail {

ProtocolLog protocol_log_from_bson_value(const bson_iter_t& value) {
    return protocol_log_from([&](auto&& on_field) { bsonr::read_record(value, kSpec, on_field); });
}

}  // namespace detail

bson::Document protocol_log_to_bson(const ProtocolLog& log) {
    bson::Document out;
    bson_t* doc = out.get();
    append_uuid(doc, "device_id", log.device_id);
    append_datetime(doc, "timestamp", log.timestamp);
    append_uuid(doc, "session_id", log.session_id);
    {
        // The array has to be ended before the next field goes into doc, since libbson allows no
        // append to a parent while a child is open.
        bsonw::Child exchanges(doc, "exchanges", bsonw::Child::array);
        for (const ExchangeEntry& e : log.exchanges) append_exchange_entry(exchanges.get(), exchanges.next_index(), e);
        exchanges.end();
    }
    append_u64(doc, "total_duration_ms", log.total_duration_ms);
    append_reading_status(doc, "result_status", log.result_status);
    append_u64(doc, "bytes_tx_ok", log.bytes_tx_ok);
    append_u64(doc, "bytes_rx_ok", log.bytes_rx_ok);
    append_u64(doc, "bytes_tx_err", log.bytes_tx_err);
    append_u64(doc, "bytes_rx_err", log.bytes_rx_err);
    // A uint32 always fits into an int64, even 4294967295, so the range error of the 64-bit
    // counters cannot arise here.
    append_i64(doc, "exchanges_ok", log.exchanges_ok);
    append_i64(doc, "exchanges_err", log.exchanges_err);
    bsonw::Child lines(doc, "log_lines", bsonw::Child::array);
    for (const LogEntry& line : log.log_lines) append_log_entry(lines.get(), lines.next_index(), line);
    lines.end();
    return out;
}

ProtocolLog protocol_log_from_bson(std::span<const std::uint8_t> bytes) {
    // doc must live until the decode returns, because the bson_t pointer comes from it.
    const bsonr::BorrowedDocument doc(bytes);
    return protocol_log_from_document(doc.get());
}

ProtocolLog protocol_log_from_bson(const bson::Document& doc) { return protocol_log_from_document(doc.get()); }

// Counters are written unsigned, so a value above 9223372036854775807, which protocol_log_to_bson
// refuses, still gets through here.
void write_protocol_log(json::Writer& w, const ProtocolLog& log) {
    w.begin_object();
    w.key("device_id");
    detail::write_uuid(w, log.device_id);
    w.key("timestamp");
    detail::write_datetime(w, log.timestamp);
    w.key("session_id");
    detail::write_uuid(w, log.session_id);
    w.key("exchanges").begin_array();
    for (const ExchangeEntry& e : log.exchanges) write_exchange_entry(w, e);
    w.end_array();
    w.key("total_duration_ms").uint64(log.total_duration_ms);
    w.key("result_status");
    write_reading_status(w, log.result_status);
    w.key("bytes_tx_ok").uint64(log.bytes_tx_ok);
    w.key("bytes_rx_ok").uint64(log.bytes_rx_ok);
    w.key("bytes_tx_err").uint64(log.bytes_tx_err);
    w.key("bytes_rx_err").uint64(log.bytes_rx_err);
    w.key("exchanges_ok").uint64(log.exchanges_ok);
    w.key("exchanges_err").uint64(log.exchanges_err);
    w.key("log_lines").begin_array();
    for (const LogEntry& line : log.log_lines) write_log_entry(w, line);
    w.end_array();
    w.end_object();
}

void protocol_log_to_json(const ProtocolLog& log, std::string& out) {
    json::Writer w(out);
    write_protocol_log(w, log);
}

}  // namespace zav::records
