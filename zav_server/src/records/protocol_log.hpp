#pragma once
// The stored record of one poll session with one meter (collection "protocol_logs").

#include "records/bson.hpp"
#include "records/exchange_entry.hpp"
#include "records/poll_data_type.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::records {

struct ProtocolLog {
    Uuid device_id;
    DateTime timestamp;  // when the log was built: the end of the session
    Uuid session_id;
    std::vector<ExchangeEntry> exchanges;
    std::uint64_t total_duration_ms = 0;
    ReadingStatus result_status;
    std::uint64_t bytes_tx_ok = 0;
    std::uint64_t bytes_rx_ok = 0;
    std::uint64_t bytes_tx_err = 0;
    std::uint64_t bytes_rx_err = 0;
    std::uint32_t exchanges_ok = 0;
    std::uint32_t exchanges_err = 0;
    std::vector<LogEntry> log_lines;

    friend bool operator==(const ProtocolLog&, const ProtocolLog&) = default;
};

// All 13 keys in order; counters as int64. Throws zav::Error "BSON does not support
// unsigned integers. ..." for a 64-bit counter above 9223372036854775807.
bson::Document protocol_log_to_bson(const ProtocolLog& log);
// Missing counters read as 0, a missing log_lines as an empty list.
ProtocolLog protocol_log_from_bson(std::span<const std::uint8_t> bytes);
ProtocolLog protocol_log_from_bson(const bson::Document& doc);

void write_protocol_log(json::Writer& w, const ProtocolLog& log);
void protocol_log_to_json(const ProtocolLog& log, std::string& out);

}  // namespace zav::records
