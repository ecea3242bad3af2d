#include "tcp_poller/modbus/connection.hpp"

#include "tcp_poller/modbus/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zav::modbus {

namespace asio = boost::asio;

namespace {

// The keys of a stored entry, its array index and its numbers (118 bytes), rounded up to
// also cover the record in memory: its four members, the heap blocks of its bytes and texts.
constexpr std::size_t entry_overhead = 224;

}  // namespace

std::size_t exchange_cost(const ExchangeRecord& record) {
    return entry_overhead + 3 * (record.request.size() + record.response.size()) + record.description.size() +
           (record.error ? record.error->size() : 0);
}

void ExchangeLog::add(const ExchangeRecord& record) {
    if (!record.error) {
        counters_.bytes_tx_ok += record.request.size();
        counters_.bytes_rx_ok += record.response.size();
        ++counters_.ok;
    } else {
        counters_.bytes_tx_err += record.request.size();
        counters_.bytes_rx_err += record.response.size();
        ++counters_.err;
    }
    push(record, exchange_cost(record));
}

void record_exchange(DeviceConnection& connection, const ExchangeRecord& record) {
    if (connection.exchange_sink) connection.exchange_sink(record);
    if (connection.exchange_log) connection.exchange_log->add(record);
    connection.last_exchange = record;
}

DeviceConnection::DeviceConnection(std::unique_ptr<MeterStream> stream, const ConnectionSettings& settings)
    : response_timeout(settings.response_timeout),
      assembly_timeout(settings.assembly_timeout),
      read_retries(settings.read_retries),
      slave_address(settings.slave_address),
      stream_(std::move(stream)) {}

DeviceConnection::DeviceConnection(DeviceConnection&&) noexcept = default;
DeviceConnection& DeviceConnection::operator=(DeviceConnection&&) noexcept = default;
DeviceConnection::~DeviceConnection() = default;

ModbusError cancelled_error() { return ModbusError::io(std::make_error_code(std::errc::operation_canceled)); }

namespace {

// Write errors that say the peer has closed or reset the link: it takes nothing ever again.
bool link_gone(const boost::system::error_code& ec) {
    return ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted;
}

}  // namespace

MeterStream::MeterStream(asio::ip::tcp::socket socket, std::optional<async::CancellationToken> cancel)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), cancel_(std::move(cancel)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void MeterStream::throw_if_cancelled() const {
    if (cancel_ && cancel_->is_cancelled()) throw cancelled_error();
}

asio::awaitable<MeterStream::Wake> MeterStream::wait(asio::socket_base::wait_type what,
                                                     std::chrono::steady_clock::time_point limit, bool cancellable) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    timer_.expires_at(limit);
    if (!cancel_ || !cancellable) {
        auto [order, wait_ec, timer_ec] =
            co_await make_parallel_group(socket_.async_wait(what, asio::deferred), timer_.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) co_return Wake{Woken::limit, {}};
        co_return Wake{Woken::ready, wait_ec};
    }
    // The wait for the cancellation runs on the socket's executor, the poll's strand: the group
    // ends it (emits its cancellation) from there, never from another thread while it runs.
    auto [order, wait_ec, timer_ec, cancel_error] =
        co_await make_parallel_group(socket_.async_wait(what, asio::deferred), timer_.async_wait(asio::deferred),
                                     asio::co_spawn(socket_.get_executor(), cancel_->cancelled(), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] == 2) throw cancelled_error();
    if (order[0] == 1) co_return Wake{Woken::limit, {}};
    co_return Wake{Woken::ready, wait_ec};
}

asio::awaitable<MeterStream::ReadResult> MeterStream::read_some_until(std::span<std::uint8_t> buffer,
                                                                      std::chrono::steady_clock::time_point limit) {
    for (;;) {
        // Take what the link already holds without waiting.
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (!ec) co_return ReadResult{n == 0 ? ReadStatus::eof : ReadStatus::data, n, {}};
        if (ec == asio::error::eof) co_return ReadResult{ReadStatus::eof, 0, {}};
        if (ec != asio::error::would_block && ec != asio::error::try_again)
            co_return ReadResult{ReadStatus::error, 0, ec};
        if (std::chrono::steady_clock::now() >= limit) co_return ReadResult{ReadStatus::timed_out, 0, {}};
        // Wait for readiness rather than for a read, so that a read cancelled by the
        // limit never swallows bytes. The stream's cancellation ends the wait too: an exchange
        // waiting for its answer ends at a stop, not at its response time-out (up to 600 s).
        const auto wake = co_await wait(asio::socket_base::wait_read, limit, true);
        if (wake.woken == Woken::limit) co_return ReadResult{ReadStatus::timed_out, 0, {}};
        if (wake.error) co_return ReadResult{ReadStatus::error, 0, wake.error};
    }
}

asio::awaitable<std::error_code> MeterStream::write_all(std::span<const std::uint8_t> bytes,
                                                        std::chrono::steady_clock::time_point limit) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (broken_) co_return broken_;
        // Each piece goes straight to the link, and only a full link is waited on: a link
        // the peer has gone from answers at once with its error.
        boost::system::error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
        if (!ec) {
            if (n == 0) co_return std::make_error_code(std::errc::broken_pipe);
            done += n;
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            if (link_gone(ec)) broken_ = ec;
            co_return std::error_code(ec);
        }
        if (std::chrono::steady_clock::now() >= limit) co_return std::make_error_code(std::errc::timed_out);
        throw_if_cancelled();
        const auto wake = co_await wait(asio::socket_base::wait_write, limit, true);
        if (wake.woken == Woken::limit) co_return std::make_error_code(std::errc::timed_out);
        if (wake.error) co_return wake.error;
    }
    co_return std::error_code{};
}

asio::awaitable<void> MeterStream::sleep_until(std::chrono::steady_clock::time_point when) {
    if (std::chrono::steady_clock::now() >= when) co_return;
    timer_.expires_at(when);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zav::modbus
