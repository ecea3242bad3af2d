#include "tcp_poller/exchange_recorder.hpp"

namespace zav::tcp_poller {

void record_exchange(modbus::DeviceConnection& connection, const modbus::ExchangeRecord& record) {
    if (connection.exchange_sink) connection.exchange_sink(record);
    if (connection.exchange_log) connection.exchange_log->push_back(record);
    connection.last_exchange = record;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    if (bytes.empty()) return text;
    text.reserve(bytes.size() * 3 - 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

}  // namespace zav::tcp_poller
