/*
 * Turns Modbus exchange records into text in two ways. While a poll runs, the sink from
 * make_trace_sink passes each record to format_exchange_trace, which numbers it, logs it and sends
 * it live. Afterwards build_exchange_entries converts what the exchange log kept into stored
 * entries and copies its counters. Both ways share the same hex and millisecond helpers, so the
 * live and the stored form of an exchange agree.
 */
#include "tcp_poller/exchange_recorder.hpp"

#include "log/log.hpp"

#include <algorithm>

namespace zav::tcp_poller {

std::string hex_text(std::span<const std::uint8_t> bytes) { return records::bytes_to_hex(bytes); }

std::uint32_t clamp32(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)); }

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
    // The sign is tested before the cast, because a negative count would become a huge unsigned
    // number.
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

std::vector<records::ExchangeEntry> build_exchange_entries(const modbus::ExchangeLog& exchanges,
                                                           records::ProtocolLog& counters) {
    const auto& c = exchanges.counters();
    counters.bytes_tx_ok = c.bytes_tx_ok;
    counters.bytes_rx_ok = c.bytes_rx_ok;
    counters.bytes_tx_err = c.bytes_tx_err;
    counters.bytes_rx_err = c.bytes_rx_err;
    // The exchange counts stop at the 32-bit maximum instead of wrapping round to a small number.
    counters.exchanges_ok = clamp32(c.ok);
    counters.exchanges_err = clamp32(c.err);
    std::vector<records::ExchangeEntry> entries;
    entries.reserve(exchanges.size());
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const auto& record = exchanges[i];
        entries.push_back(records::ExchangeEntry{clamp32(exchanges.position(i)), hex_text(record.request),
                                                 hex_text(record.response), whole_millis(record.duration),
                                                 record.description, record.error});
    }
    return entries;
}

void format_exchange_trace(const TraceChannel& channel, const modbus::ExchangeRecord& record) {
    static auto& log = zav::log::target("zav_server::tcp_poller");
    // fetch_add gives the value before the addition, so the + 1 numbers the first exchange 1 and
    // leaves the counter at the latest number given out.
    live::ExchangeEvent event{channel.sequence->fetch_add(1) + 1, record.description,
                              hex_text(record.request),           hex_text(record.response),
                              whole_millis(record.duration),      record.error};
    log.debug("  [{}] {} ({}мс){}", event.sequence, event.description, event.duration_ms,
              record.error ? " ОШИБКА" : "");
    log.debug("    TX: {}", event.request_hex);
    log.debug("    RX: {}", event.response_hex);
    // An empty std::function throws when called, so either send may be left unset.
    if (channel.send_exchange) channel.send_exchange(event);
    if (record.error && channel.send_log_line) channel.send_log_line("Ошибка: " + *record.error);
}

modbus::ExchangeSink make_trace_sink(TraceChannel channel) {
    // The sink owns its channel, while the counter behind the shared pointer stays common with the
    // channel's other holders.
    return [channel = std::move(channel)](const modbus::ExchangeRecord& record) {
        format_exchange_trace(channel, record);
    };
}

}  // namespace zav::tcp_poller
