#include "tcp_poller/modbus/error.hpp"

#include <fmt/format.h>

namespace zav::modbus {
namespace {

// The duration in its short form: the largest of s, ms, µs and ns in which it is at
// least 1, the fraction without trailing zeros (5s, 1.5s, 800ms, 0ns).
std::string short_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    static constexpr std::pair<std::uint64_t, const char*> units[] = {
        {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
    for (const auto& [size, name] : units) {
        if (ns < size && size != 1) continue;
        std::string text = std::to_string(ns / size);
        if (const auto rest = ns % size; rest != 0) {
            std::string digits = std::to_string(size + rest).substr(1);  // fraction digits, zero-padded
            while (digits.back() == '0') digits.pop_back();
            text += '.' + digits;
        }
        return text + name;
    }
    return "0ns";
}

}  // namespace

ModbusError ModbusError::io(IoKind kind, std::string text) {
    ModbusError e(Kind::Io, "IO: " + text);
    e.io_kind_ = kind;
    e.io_text_ = std::move(text);
    return e;
}

ModbusError ModbusError::io(const std::error_code& ec) { return io(IoKind::other, ec.message()); }

ModbusError ModbusError::short_response() {
    return ModbusError(Kind::ShortResponse, "Некорректный ответ: недостаточно данных");
}

ModbusError ModbusError::crc(std::uint16_t expected, std::uint16_t received) {
    ModbusError e(Kind::Crc, fmt::format("CRC: ожидалось 0x{:04X}, получено 0x{:04X}", expected, received));
    e.expected_ = expected;
    e.received_ = received;
    return e;
}

ModbusError ModbusError::exception(std::uint8_t function, std::uint8_t code) {
    ModbusError e(Kind::Exception, fmt::format("Modbus exception: function 0x{:02X}, code 0x{:02X}", function, code));
    e.function_ = function;
    e.code_ = code;
    return e;
}

ModbusError ModbusError::timeout(std::chrono::nanoseconds limit) {
    ModbusError e(Kind::Timeout, "Таймаут ответа: " + short_duration(limit));
    e.limit_ = limit;
    return e;
}

ModbusError ModbusError::length(std::size_t expected, std::size_t received) {
    ModbusError e(Kind::Length, fmt::format("Длина ответа: ожидалось {}, получено {}", expected, received));
    e.expected_ = expected;
    e.received_ = received;
    return e;
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(2 + bytes.size() * 4);
    text += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ", ";
        fmt::format_to(std::back_inserter(text), "{:02X}", bytes[i]);
    }
    text += ']';
    return text;
}

}  // namespace zav::modbus
