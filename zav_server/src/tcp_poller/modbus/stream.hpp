#pragma once
// The Asio side of a meter connection: the socket, counted among the descriptors of the
// server's own work for as long as it lives, one timer, and reads and writes bounded by a
// deadline; a write waiting on a full link also by the connection's cancellation token, when
// it has one.
// Included only by the transport's own sources and tests.

#include "async/cancellation.hpp"
#include "tcp_poller/modbus/connection.hpp"
#include "tcp_poller/modbus/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <span>
#include <system_error>

namespace zav::modbus {

class MeterStream {
public:
    // `cancel`: a cancellation that ends a write waiting on a full link and a read waiting
    // for the answer (none: they end by their limits only), and that the transport tests
    // before each exchange (see DeviceConnection::cancel_ends_exchanges) and again before it
    // sends. Pauses end by their own limits, which are short: a stop that comes during the
    // pause or the drain before a request keeps the request unsent.
    // The socket's descriptor is counted in the poller's share (tcp_poller/meter_share.hpp),
    // whose place its poll holds from before connecting to its end.
    explicit MeterStream(boost::asio::ip::tcp::socket socket,
                         std::optional<async::CancellationToken> cancel = std::nullopt);

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    boost::asio::steady_timer& timer() { return timer_; }

    enum class ReadStatus { data, timed_out, eof, error };
    struct ReadResult {
        ReadStatus status;
        std::size_t size = 0;
        std::error_code error;
    };

    // Reads once into `buffer` (at most its size), waiting no later than `limit` for bytes
    // to arrive. Bytes that arrive after the limit stay in the link for the next read. A wait
    // throws ModbusError (Io, "Operation canceled") once the stream's cancellation has come.
    boost::asio::awaitable<ReadResult> read_some_until(std::span<std::uint8_t> buffer,
                                                       std::chrono::steady_clock::time_point limit);

    // Writes all of `bytes`; an error is returned: the link's own, "timed out" when the
    // link took not all of them by `limit`, "broken pipe" when it takes nothing. Once a
    // write failed because the peer closed or reset the link, every later write fails
    // at once with that same error. A write that must wait for room in the link throws
    // ModbusError (Io, "Operation canceled") once the stream's cancellation has come.
    boost::asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes,
                                                      std::chrono::steady_clock::time_point limit);

    // Waits until `when`, returning at once when it has passed.
    boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

    // Throws ModbusError (Io, "Operation canceled") once the stream's cancellation has come.
    void throw_if_cancelled() const;

private:
    enum class Woken { ready, limit };
    struct Wake {
        Woken woken;
        std::error_code error;
    };
    // Waits until the socket is ready for `what` or `limit` passes; a `cancellable` wait
    // throws once the stream's cancellation comes.
    boost::asio::awaitable<Wake> wait(boost::asio::socket_base::wait_type what,
                                      std::chrono::steady_clock::time_point limit, bool cancellable);

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    std::optional<async::CancellationToken> cancel_;
    std::error_code broken_;  // the write error of a link the peer closed or reset
};

// The error of every wait ended by a cancellation: Io, "Operation canceled".
ModbusError cancelled_error();

}  // namespace zav::modbus
