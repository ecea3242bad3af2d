#include "records/traffic.hpp"

#include "records/codec.hpp"

#include <algorithm>

namespace zav::records {

namespace {

constexpr json::Field kFields[] = {
    {"_id"}, {"bytes_tx_ok"}, {"bytes_rx_ok"}, {"bytes_tx_err"}, {"bytes_rx_err"}, {"exchanges_ok"}, {"exchanges_err"},
};
constexpr json::RecordSpec kSpec{"struct Row", kFields};

// The group key: the stored binary, or the id as text in any of its standard forms.
Uuid row_id(const bson_iter_t& it) {
    if (bson_iter_type(&it) == BSON_TYPE_UTF8) return Uuid::parse(bsonr::read_string(it));
    return bsonr::read_uuid(it);
}

template <class Read>
TrafficRow traffic_row_from(Read&& read) {
    TrafficRow row;
    read([&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: row.device_id = row_id(it); break;
            case 1: row.bytes_tx_ok = bsonr::read_i64(it); break;
            case 2: row.bytes_rx_ok = bsonr::read_i64(it); break;
            case 3: row.bytes_tx_err = bsonr::read_i64(it); break;
            case 4: row.bytes_rx_err = bsonr::read_i64(it); break;
            case 5: row.exchanges_ok = bsonr::read_i64(it); break;
            case 6: row.exchanges_err = bsonr::read_i64(it); break;
        }
    });
    return row;
}

TrafficRow traffic_row_from_document(const bson_t* doc) {
    return traffic_row_from([&](auto&& on_field) { bsonr::read_fields(doc, kSpec, on_field); });
}

std::uint64_t non_negative(std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); }

}  // namespace

namespace detail {

TrafficRow traffic_row_from_bson_value(const bson_iter_t& value) {
    return traffic_row_from([&](auto&& on_field) { bsonr::read_record(value, kSpec, on_field); });
}

}  // namespace detail

TrafficRow traffic_row_from_bson(std::span<const std::uint8_t> bytes) {
    const bsonr::BorrowedDocument doc(bytes);
    return traffic_row_from_document(doc.get());
}

TrafficRow traffic_row_from_bson(const bson::Document& doc) { return traffic_row_from_document(doc.get()); }

TrafficStats traffic_stats_from_row(const TrafficRow& row, std::string device_name, std::uint32_t period_hours,
                                    const DateTime& since) {
    TrafficStats s;
    s.device_id = row.device_id;
    s.device_name = std::move(device_name);
    s.bytes_tx_ok = non_negative(row.bytes_tx_ok);
    s.bytes_rx_ok = non_negative(row.bytes_rx_ok);
    s.bytes_tx_err = non_negative(row.bytes_tx_err);
    s.bytes_rx_err = non_negative(row.bytes_rx_err);
    const std::uint64_t ok = non_negative(row.exchanges_ok);
    const std::uint64_t err = non_negative(row.exchanges_err);
    // Counts beyond 32 bits show the largest count rather than a wrapped small one.
    constexpr std::uint64_t u32_max = 0xFFFF'FFFFu;
    s.exchanges_ok = static_cast<std::uint32_t>(std::min(ok, u32_max));
    s.exchanges_err = static_cast<std::uint32_t>(std::min(err, u32_max));
    // The rate comes from the full sums. The total is summed as integers (both are below
    // 2^63, so it cannot overflow) and only then made a float: adding the two counts as
    // floats would round away a small failed count beside a large successful one.
    const std::uint64_t total = ok + err;
    s.success_rate = total == 0 ? 0.0F : static_cast<float>(ok) / static_cast<float>(total);
    s.period_hours = period_hours;
    s.since = since;
    return s;
}

void write_traffic_stats(json::Writer& w, const TrafficStats& s) {
    w.begin_object();
    w.key("device_id");
    detail::write_uuid(w, s.device_id);
    w.key("device_name").string(s.device_name);
    w.key("bytes_tx_ok").uint64(s.bytes_tx_ok);
    w.key("bytes_rx_ok").uint64(s.bytes_rx_ok);
    w.key("bytes_tx_err").uint64(s.bytes_tx_err);
    w.key("bytes_rx_err").uint64(s.bytes_rx_err);
    w.key("exchanges_ok").uint64(s.exchanges_ok);
    w.key("exchanges_err").uint64(s.exchanges_err);
    w.key("success_rate").f32(s.success_rate);
    w.key("period_hours").uint64(s.period_hours);
    w.key("since");
    detail::write_datetime(w, s.since);
    w.end_object();
}

void traffic_stats_to_json(const TrafficStats& stats, std::string& out) {
    json::Writer w(out);
    write_traffic_stats(w, stats);
}

}  // namespace zav::records
