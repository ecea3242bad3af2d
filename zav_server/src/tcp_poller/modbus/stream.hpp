#pragma once
// The Asio side of a meter connection: the socket, one timer, and reads and writes
// bounded by a deadline and, when the connection has one, by a cancellation token.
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
    // `cancel`: a cancellation that ends every wait of the stream (none: waits end by
    // their own limits only).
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
    // to arrive. Bytes that arrive after the limit stay in the link for the next read.
    boost::asio::awaitable<ReadResult> read_some_until(std::span<std::uint8_t> buffer,
                                                       std::chrono::steady_clock::time_point limit);

    // Writes all of `bytes`; an error is returned: the link's own, "timed out" when the
    // link took not all of them by `limit`, "broken pipe" when it takes nothing. Once a
    // write failed because the peer closed or reset the link, every later write fails
    // at once with that same error.
    boost::asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes,
                                                      std::chrono::steady_clock::time_point limit);

    // Waits until `when`, returning at once when it has passed.
    boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

    // Each of the three throws ModbusError (Io, "Operation canceled") once the stream's
    // cancellation has come, at once or while it waits.

private:
    enum class Woken { ready, limit };
    struct Wake {
        Woken woken;
        std::error_code error;
    };
    // Waits until the socket is ready for `what` or `limit` passes.
    boost::asio::awaitable<Wake> wait(boost::asio::socket_base::wait_type what,
                                      std::chrono::steady_clock::time_point limit);
    void throw_if_cancelled() const;

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    std::optional<async::CancellationToken> cancel_;
    // Where the waits for the cancellation run, so that they and their own cancellation
    // never run at once.
    boost::asio::strand<boost::asio::any_io_executor> cancel_strand_;
    std::error_code broken_;  // the write error of a link the peer closed or reset
};

// The error of every wait ended by a cancellation: Io, "Operation canceled".
ModbusError cancelled_error();

}  // namespace zav::modbus
