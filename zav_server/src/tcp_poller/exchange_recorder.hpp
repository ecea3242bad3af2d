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

// Whole milliseconds of a duration, truncated.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

// One stored entry per record, numbered from `first_sequence`; each record is added
// to the ok or the error traffic counters of `counters` (bytes_tx_ok ... exchanges_err).
std::vector<records::ExchangeEntry> build_exchange_entries(const std::vector<modbus::ExchangeRecord>& exchanges,
                                                           std::uint32_t first_sequence,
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
// a failure) at INFO and the TX/RX hex at DEBUG, sends the exchange event and, after a
// failure, the log line "Ошибка: <error>".
void format_exchange_trace(const TraceChannel& channel, const modbus::ExchangeRecord& record);

// The sink that the interactive poll installs: format_exchange_trace on its channel.
modbus::ExchangeSink make_trace_sink(TraceChannel channel);

}  // namespace zav::tcp_poller
