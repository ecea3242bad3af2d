#pragma once
// The Asio side of a meter connection: the socket, one timer, and reads bounded by a
// deadline. Included only by the transport's own sources and tests.

#include "tcp_poller/modbus/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <span>
#include <system_error>

namespace zav::modbus {

class MeterStream {
public:
    explicit MeterStream(boost::asio::ip::tcp::socket socket);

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

    // Writes all of `bytes`; an error (or a link that accepts nothing) is returned.
    boost::asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes);

    // Waits until `when`, returning at once when it has passed.
    boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

private:
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
};

}  // namespace zav::modbus
