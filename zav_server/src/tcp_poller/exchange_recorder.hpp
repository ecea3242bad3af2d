#pragma once
// The protocol trace of the interactive poll, and the conversion of the records that a
// connection registered (modbus::record_exchange) into stored exchange entries.

#include "live/messages.hpp"
#include "records/exchange_entry.hpp"
#include "records/protocol_log.hpp"
#include "tcp_poller/modbus/connection.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zav::tcp_poller {

// "01 03 00 00 00 0A C5 CD": two uppercase hex digits per byte, one blank between.
std::string hex_text(std::span<const std::uint8_t> bytes);

// `n`, or the largest 32-bit number when it is larger.
std::uint32_t clamp32(std::uint64_t n);

// Whole milliseconds of a duration, truncated.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

// One stored entry per exchange the log kept, each numbered by its place among all the
// exchanges of the log (so that those left out show as a gap in the numbers); the traffic
// counters of `counters` (bytes_tx_ok ... exchanges_err) get the log's, which count every
// exchange, those left out too.
std::vector<records::ExchangeEntry> build_exchange_entries(const modbus::ExchangeLog& exchanges,
                                                           records::ProtocolLog& counters);

// Where the interactive poll's trace goes: its sequence counter (shared with the
// poll, starting at 0) and the two live sends, which the poll wraps into its
// "poll_progress" messages for the device and session. Sends must not wait; their
// failures are the poll's to ignore.
struct TraceChannel {
    std::shared_ptr<std::atomic<std::uint32_t>> sequence;
    std::function<void(const live::ExchangeEvent&)> send_exchange;
    std::function<void(const std::string&)> send_log_line;
};

// Traces one exchange: numbers it, logs "  [n] description (Nмс)" (with " ОШИБКА" after
// a failure) and the TX/RX hex at DEBUG (a poll's exchanges are its protocol log's, not the
// server log's at INFO), sends the exchange event and, after a
// failure, the log line "Ошибка: <error>".
void format_exchange_trace(const TraceChannel& channel, const modbus::ExchangeRecord& record);

// The sink that the interactive poll installs: format_exchange_trace on its channel.
modbus::ExchangeSink make_trace_sink(TraceChannel channel);

}  // namespace zav::tcp_poller
