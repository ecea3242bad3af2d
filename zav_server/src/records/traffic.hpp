#pragma once
// Per-device traffic statistics: one result row of the aggregation over the protocol
// logs (read only) and the summary the traffic endpoint sends (JSON only).

#include "records/bson.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::records {

struct TrafficRow {
    Uuid device_id;  // the group key "_id"
    std::int64_t bytes_tx_ok = 0;
    std::int64_t bytes_rx_ok = 0;
    std::int64_t bytes_tx_err = 0;
    std::int64_t bytes_rx_err = 0;
    std::int64_t exchanges_ok = 0;
    std::int64_t exchanges_err = 0;

    friend bool operator==(const TrafficRow&, const TrafficRow&) = default;
};

// All seven keys required; "_id" as a 16-byte binary of subtype 0 or as UUID text.
TrafficRow traffic_row_from_bson(std::span<const std::uint8_t> bytes);
TrafficRow traffic_row_from_bson(const bson::Document& doc);

struct TrafficStats {
    Uuid device_id;
    std::string device_name;
    std::uint64_t bytes_tx_ok = 0;
    std::uint64_t bytes_rx_ok = 0;
    std::uint64_t bytes_tx_err = 0;
    std::uint64_t bytes_rx_err = 0;
    std::uint32_t exchanges_ok = 0;
    std::uint32_t exchanges_err = 0;
    float success_rate = 0.0F;  // 0..1
    std::uint32_t period_hours = 0;
    DateTime since;

    friend bool operator==(const TrafficStats&, const TrafficStats&) = default;
};

// The summary of one row: negative sums taken as 0, exchange counts saturated at
// 4294967295, success_rate = ok / (ok + err) in 32-bit floating point (0 without exchanges).
TrafficStats traffic_stats_from_row(const TrafficRow& row, std::string device_name, std::uint32_t period_hours,
                                    const DateTime& since);

void write_traffic_stats(json::Writer& w, const TrafficStats& stats);
void traffic_stats_to_json(const TrafficStats& stats, std::string& out);

}  // namespace zav::records
