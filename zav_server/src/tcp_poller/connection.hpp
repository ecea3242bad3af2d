#pragma once
// Opening the TCP link to a meter: numeric socket addresses only, a number of
// attempts each limited in time, warnings per failed attempt.

#include "async/cancellation.hpp"
#include "config/config.hpp"
#include "records/device.hpp"
#include "tcp_poller/modbus/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zav::tcp_poller {

// Connects to the meter at `host`:`port` with the settings of `config`
// (connect_retries attempts, a value of 0 counting as 1, each limited to
// connect_timeout_ms; response, assembly and retry settings go into the connection).
// Throws modbus::ModbusError: Io for a host that is not a numeric address (nothing
// attempted), else the last attempt's Io or Timeout.
//
// `cancel` ends the attempts and, kept by the connection, its exchanges with Io
// "Operation canceled" (modbus::cancelled_error): an exchange that starts after it sends
// nothing (while DeviceConnection::cancel_ends_exchanges), and a write that waits on a
// full link ends, and so does an exchange waiting for its answer.
boost::asio::awaitable<modbus::DeviceConnection> connect_meter(
    std::string host, std::uint16_t port, std::uint8_t slave_address, const config::PollConfig& config,
    std::optional<async::CancellationToken> cancel = std::nullopt);

// Connects to the device's meter: its client connection and modbus_address. A device
// in server mode fails at once with Io (unsupported) "Server mode (входящие
// подключения) пока не реализован", nothing attempted or logged.
boost::asio::awaitable<modbus::DeviceConnection> connect_device(
    const records::Device& device, const config::PollConfig& config,
    std::optional<async::CancellationToken> cancel = std::nullopt);

// "host:port" as a numeric socket address: an IPv4 address, or an IPv6 address in
// square brackets; host names are not resolved. Returns false when it is none.
struct SocketAddress {
    std::string address;  // the address part, without brackets
    std::uint16_t port = 0;
    bool v6 = false;
};
std::optional<SocketAddress> parse_socket_address(std::string_view host, std::uint16_t port);

}  // namespace zav::tcp_poller
