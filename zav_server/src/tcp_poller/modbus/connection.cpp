#include "tcp_poller/modbus/connection.hpp"

#include "tcp_poller/modbus/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zav::modbus {

namespace asio = boost::asio;

DeviceConnection::DeviceConnection(std::unique_ptr<MeterStream> stream, const ConnectionSettings& settings)
    : response_timeout(settings.response_timeout),
      assembly_timeout(settings.assembly_timeout),
      read_retries(settings.read_retries),
      slave_address(settings.slave_address),
      stream_(std::move(stream)) {}

DeviceConnection::DeviceConnection(DeviceConnection&&) noexcept = default;
DeviceConnection& DeviceConnection::operator=(DeviceConnection&&) noexcept = default;
DeviceConnection::~DeviceConnection() = default;

MeterStream::MeterStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<MeterStream::ReadResult> MeterStream::read_some_until(std::span<std::uint8_t> buffer,
                                                                      std::chrono::steady_clock::time_point limit) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    for (;;) {
        // Take what the link already holds without waiting.
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (!ec) co_return ReadResult{n == 0 ? ReadStatus::eof : ReadStatus::data, n, {}};
        if (ec == asio::error::eof) co_return ReadResult{ReadStatus::eof, 0, {}};
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ReadResult{ReadStatus::error, 0, ec};
        if (std::chrono::steady_clock::now() >= limit) co_return ReadResult{ReadStatus::timed_out, 0, {}};
        // Wait for readiness rather than for a read, so that a read cancelled by the
        // limit never swallows bytes.
        timer_.expires_at(limit);
        auto [order, wait_ec, timer_ec] =
            co_await make_parallel_group(socket_.async_wait(asio::socket_base::wait_read, asio::deferred),
                                         timer_.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) co_return ReadResult{ReadStatus::timed_out, 0, {}};
        if (wait_ec) co_return ReadResult{ReadStatus::error, 0, wait_ec};
    }
}

asio::awaitable<std::error_code> MeterStream::write_all(std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::error_code(ec);
    if (n < bytes.size()) co_return std::make_error_code(std::errc::broken_pipe);
    co_return std::error_code{};
}

asio::awaitable<void> MeterStream::sleep_until(std::chrono::steady_clock::time_point when) {
    if (std::chrono::steady_clock::now() >= when) co_return;
    timer_.expires_at(when);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zav::modbus
