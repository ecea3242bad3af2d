#pragma once
// The one error of the meter side: opening a meter connection, every transport
// exchange and both data operations of every driver fail with a ModbusError.
// Its message (what()) is the display text written into exchange records, log
// lines, operator texts and the `device_error` status of a reading.

#include "error/error.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

namespace zav::modbus {

// Kinds of the I/O errors carried by ModbusError::Kind::Io.
enum class IoKind {
    other,           // the link's own error (connection refused, reset, ...)
    unsupported,     // an operation the model or mode cannot perform
    invalid_input,   // bad arguments, e.g. a host that is not a numeric socket address
    invalid_data,    // a meter answer that cannot be parsed
    not_found,       // e.g. a device type without a register map
    unexpected_eof,  // the meter closed the link in the middle of a frame
    write_zero,      // the link accepted no bytes of a request
};

class ModbusError : public zav::Error {
public:
    enum class Kind { Io, ShortResponse, Crc, Exception, Timeout, Length };

    static ModbusError io(IoKind kind, std::string text);
    // An operating-system error, with the platform's own description.
    static ModbusError io(const std::error_code& ec);
    static ModbusError short_response();
    static ModbusError crc(std::uint16_t expected, std::uint16_t received);
    static ModbusError exception(std::uint8_t function, std::uint8_t code);
    static ModbusError timeout(std::chrono::nanoseconds limit);
    static ModbusError length(std::size_t expected, std::size_t received);

    Kind kind() const noexcept { return kind_; }
    // Io: the kind and the wrapped error's own text (the message without "IO: ").
    IoKind io_kind() const noexcept { return io_kind_; }
    const std::string& io_text() const noexcept { return io_text_; }
    // Crc: computed and carried CRC; Length: expected and received sizes.
    std::size_t expected() const noexcept { return expected_; }
    std::size_t received() const noexcept { return received_; }
    // Exception: function byte with bit 7 cleared, exception code.
    std::uint8_t function() const noexcept { return function_; }
    std::uint8_t code() const noexcept { return code_; }
    // Timeout: the time limit that ran out.
    std::chrono::nanoseconds limit() const noexcept { return limit_; }

private:
    ModbusError(Kind kind, std::string text) : zav::Error(std::move(text)), kind_(kind) {}

    Kind kind_;
    IoKind io_kind_ = IoKind::other;
    std::string io_text_;
    std::size_t expected_ = 0;
    std::size_t received_ = 0;
    std::uint8_t function_ = 0;
    std::uint8_t code_ = 0;
    std::chrono::nanoseconds limit_{0};
};

// Frames as the transport logs them: "[01, 03, 00, 0A]".
std::string hex_list(std::span<const std::uint8_t> bytes);

}  // namespace zav::modbus
