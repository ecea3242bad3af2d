#pragma once
// The exchanges of the meter transport: Modbus RTU, M-Bus link layer, raw and VKT-7.
//
// Every exchange waits until 100 ms have passed since the previous exchange on the
// connection ended, writes the request, collects the answer by its own rules, and
// registers an ExchangeRecord on the connection (except after a failed write).
// Failures are thrown as ModbusError.

#include "tcp_poller/modbus/connection.hpp"
#include "tcp_poller/modbus/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <span>
#include <string>

namespace zav::modbus {

using namespace std::chrono_literals;

// Least time between the end of one exchange on a connection and the start of the next.
inline constexpr std::chrono::milliseconds min_exchange_gap = 100ms;
// Stale-input drain before a Modbus or raw exchange: overall window and per-read limit.
inline constexpr std::chrono::milliseconds drain_window = 5ms;
inline constexpr std::chrono::milliseconds long_drain_window = 200ms;
inline constexpr std::chrono::milliseconds long_drain_read = 40ms;
// The drain stops once more than this many bytes were thrown away.
inline constexpr std::size_t drain_limit = 16384;
// The time one byte takes on the slowest serial line a meter is read over (300 bit/s,
// eleven bits a character, rounded up). An answer that trickles in may take this per
// expected byte beyond the response and assembly times, and no longer.
inline constexpr std::chrono::milliseconds slow_line_byte_time = 40ms;

// The answer of an exchange with the record that was registered for it.
struct Answer {
    Bytes data;
    ExchangeRecord record;
};

// One Modbus RTU exchange. `request` is the complete frame, CRC included;
// `expected_len` the data bytes expected in the answer. Returns the data part of
// the answer as parse_modbus_response cuts it. An answer with fewer data bytes than
// `needed` (at most `expected_len`; all of them when not given) fails with Length.
boost::asio::awaitable<Answer> modbus_transact(DeviceConnection& connection, std::span<const std::uint8_t> request,
                                               std::size_t expected_len, std::string description);
boost::asio::awaitable<Answer> modbus_transact(DeviceConnection& connection, std::span<const std::uint8_t> request,
                                               std::size_t expected_len, std::string description, std::size_t needed);

// Verifies a received RTU answer (length, CRC, exception, byte count) and returns its data.
// Data shorter than `needed` fail with Length; data between `needed` and `expected_len`
// are returned after a WARN line; longer data are returned as they are.
Bytes parse_modbus_response(std::span<const std::uint8_t> answer, std::size_t expected_len, std::size_t needed);
inline Bytes parse_modbus_response(std::span<const std::uint8_t> answer, std::size_t expected_len) {
    return parse_modbus_response(answer, expected_len, expected_len);
}

// One M-Bus link-layer exchange: the answer frame (E5, short or long frame) sized by
// its first bytes. Checksum and stop byte are left to the caller.
boost::asio::awaitable<Answer> mbus_exchange(DeviceConnection& connection, std::span<const std::uint8_t> request,
                                             std::string description);

// Sends `request` as is and returns exactly `answer_len` bytes of answer, unchecked.
boost::asio::awaitable<Answer> raw_exchange(DeviceConnection& connection, std::span<const std::uint8_t> request,
                                            std::size_t answer_len, std::string description);

// The VKT-7 exchange: the caller builds the whole frame; the whole answer frame is
// returned after its CRC was verified. `expected_len` is the total answer length used
// when neither the exception nor the function-3 rule sizes the answer.
boost::asio::awaitable<Answer> modbus_transact_vkt7(DeviceConnection& connection, std::span<const std::uint8_t> request,
                                                    std::size_t expected_len, std::string description);

}  // namespace zav::modbus
