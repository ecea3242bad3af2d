#include "tcp_poller/exchange_recorder.hpp"

#include "log/log.hpp"

namespace zav::tcp_poller {

std::string hex_text(std::span<const std::uint8_t> bytes) { return records::bytes_to_hex(bytes); }

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

std::vector<records::ExchangeEntry> build_exchange_entries(const std::vector<modbus::ExchangeRecord>& exchanges,
                                                           std::uint32_t first_sequence,
                                                           records::ProtocolLog& counters) {
    std::vector<records::ExchangeEntry> entries;
    entries.reserve(exchanges.size());
    std::uint32_t sequence = first_sequence;
    for (const auto& record : exchanges) {
        if (!record.error) {
            counters.bytes_tx_ok += record.request.size();
            counters.bytes_rx_ok += record.response.size();
            ++counters.exchanges_ok;
        } else {
            counters.bytes_tx_err += record.request.size();
            counters.bytes_rx_err += record.response.size();
            ++counters.exchanges_err;
        }
        entries.push_back(records::ExchangeEntry{sequence++, hex_text(record.request), hex_text(record.response),
                                                 whole_millis(record.duration), record.description, record.error});
    }
    return entries;
}

void format_exchange_trace(const TraceChannel& channel, const modbus::ExchangeRecord& record) {
    static auto& log = zav::log::target("zav_server::tcp_poller");
    live::ExchangeEvent event{channel.sequence->fetch_add(1) + 1, record.description,
                              hex_text(record.request),           hex_text(record.response),
                              whole_millis(record.duration),      record.error};
    log.info("  [{}] {} ({}мс){}", event.sequence, event.description, event.duration_ms, record.error ? " ОШИБКА" : "");
    log.debug("    TX: {}", event.request_hex);
    log.debug("    RX: {}", event.response_hex);
    if (channel.send_exchange) channel.send_exchange(event);
    if (record.error && channel.send_log_line) channel.send_log_line("Ошибка: " + *record.error);
}

modbus::ExchangeSink make_trace_sink(TraceChannel channel) {
    return [channel = std::move(channel)](const modbus::ExchangeRecord& record) {
        format_exchange_trace(channel, record);
    };
}

}  // namespace zav::tcp_poller
