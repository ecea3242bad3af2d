#pragma once
// Modbus register operations: read holding/input registers (3, 4), write one
// register (6), write several registers (16) and any other function with a
// caller-made payload. Each builds the frame for the connection's slave address,
// names the exchange and runs it through modbus_transact; only the register read
// repeats a failed exchange (after a CRC error, a time-out or a short answer).

#include "tcp_poller/modbus/transport.hpp"

#include <string_view>

namespace zav::modbus {

enum class RegisterKind : std::uint8_t { Holding, Input };

// "holding" or "input".
std::string_view register_kind_text(RegisterKind kind);
// 3 for Holding, 4 for Input.
std::uint8_t register_kind_function(RegisterKind kind);

// The 8-byte read request: slave, function, start, count, CRC.
Bytes build_read_request(std::uint8_t slave, RegisterKind kind, std::uint16_t start, std::uint16_t count);

// Reads `count` registers from `start`; up to read_retries attempts (at least one).
// Returns the data bytes (two per register, high byte first) and the record of the
// successful attempt: never fewer than all of them, or than `needed` bytes where the
// caller names the fewest it can decode. A shorter answer is an exchange error (Length),
// asked again as a CRC error or a time-out is.
boost::asio::awaitable<Answer> modbus_read_registers(DeviceConnection& connection, RegisterKind kind,
                                                     std::uint16_t start, std::uint16_t count);
boost::asio::awaitable<Answer> modbus_read_registers(DeviceConnection& connection, RegisterKind kind,
                                                     std::uint16_t start, std::uint16_t count, std::size_t needed);

// Writes one register; any well-formed echo is success.
boost::asio::awaitable<ExchangeRecord> modbus_write_register(DeviceConnection& connection, std::uint16_t address,
                                                             std::uint16_t value);

// Writes the registers laid out in `values` (two bytes per register, high byte first)
// from `start`. An odd or longer than 254-byte `values` cannot be framed and fails
// with Io (invalid input) before anything is sent.
boost::asio::awaitable<ExchangeRecord> modbus_write_registers(DeviceConnection& connection, std::uint16_t start,
                                                              std::span<const std::uint8_t> values);

// Sends `function_code` with `payload`; returns the answer's data as
// parse_modbus_response cuts it for that function.
boost::asio::awaitable<Answer> modbus_raw_function(DeviceConnection& connection, std::uint8_t function_code,
                                                   std::span<const std::uint8_t> payload, std::size_t expected_len);

}  // namespace zav::modbus
