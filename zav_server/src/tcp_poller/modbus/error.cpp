/*
 * Builds errors through one factory per kind, which composes the display text first and then
 * stores the values behind it. Callers can therefore branch on the numbers without parsing the
 * message, and fields that a kind does not use keep their defaults. Frame bytes are also turned
 * into log text here.
 */
#include "tcp_poller/modbus/error.hpp"

#include "time/datetime.hpp"

#include <fmt/format.h>

namespace zav::modbus {

ModbusError ModbusError::io(IoKind kind, std::string text) {
    // Copies the text into the message, so it must come before the move below empties it.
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
    ModbusError e(Kind::Timeout, "Таймаут ответа: " + zav::format_duration(limit));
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
    // Four characters per byte plus the brackets is enough for any length: two bytes print as the
    // 8 characters "[01, 03]", with 10 reserved.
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
