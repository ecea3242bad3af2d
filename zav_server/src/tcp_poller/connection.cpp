/*
 * Opens the TCP link to a meter and wraps it in a modbus::DeviceConnection. connect_device takes
 * host, port and slave address from a client-mode device and passes them to connect_meter, which
 * parses the host and then races each connect against a timer and, where one is given, a
 * cancellation. A failed or timed-out attempt is logged and remembered, and the next follows
 * without a pause. When the attempts run out, the last error is thrown.
 */
#include "tcp_poller/connection.hpp"

#include "config/ranges.hpp"
#include "log/log.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "tcp_poller/modbus/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zav::tcp_poller {
namespace {

namespace asio = boost::asio;
using modbus::IoKind;
using modbus::ModbusError;

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::tcp_poller::modbus");
    return logger;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view host, std::uint16_t port) {
    boost::system::error_code ec;
    // Brackets alone choose the IPv6 parser: "[::1]" yields "::1", while a bare "::1" goes to the
    // IPv4 parser and fails. The size is tested first because front() and back() of an empty view
    // are undefined.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        asio::ip::make_address_v6(inner, ec);
        if (ec) return std::nullopt;
        return SocketAddress{inner, port, true};
    }
    const std::string text(host);
    asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return SocketAddress{text, port, false};
}

// config is held by reference and the coroutine starts only when awaited, so the caller keeps it
// alive until the result is in.
asio::awaitable<modbus::DeviceConnection> connect_meter(std::string host, std::uint16_t port,
                                                        std::uint8_t slave_address, const config::PollConfig& config,
                                                        std::optional<async::CancellationToken> cancel) {
    const auto address = parse_socket_address(host, port);
    if (!address) throw ModbusError::io(IoKind::invalid_input, "invalid socket address syntax");
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address->address), address->port);

    // Within their ranges, so that no time-out overflows into a negative duration.
    const auto connect_timeout = config::timeout_within(config::ranges::connect_timeout_ms, config.connect_timeout_ms);
    const modbus::ConnectionSettings settings{
        config::timeout_within(config::ranges::response_timeout_ms, config.response_timeout_ms),
        config::timeout_within(config::ranges::assembly_timeout_ms, config.assembly_timeout_ms),
        config.read_retries,
        slave_address,
    };
    // At least one attempt also guarantees that last_error is set if the loop runs out.
    const std::uint32_t attempts = std::max<std::uint32_t>(config.connect_retries, 1);
    auto executor = co_await asio::this_coro::executor;
    std::optional<ModbusError> last_error;
    // Each attempt's operations, the wait for the cancellation among them, run on the poll's own
    // executor (a strand of its own where several threads run the polls): the attempt that ends
    // first cancels the others from there, never while one of them runs on another thread.
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        // A cancellation that arrived before this attempt ends the call without opening another
        // socket.
        if (cancel && cancel->is_cancelled()) throw modbus::cancelled_error();
        // Socket and timer are new for each attempt; a failed attempt's socket closes as it leaves
        // scope.
        asio::ip::tcp::socket socket(executor);
        asio::steady_timer timer(executor, connect_timeout);
        std::size_t first = 0;  // 0: the attempt ended, 1: its time ran out
        boost::system::error_code connect_ec;
        if (cancel) {
            // wait_for_one cancels the remaining operations once one completes, but the await
            // resumes only after all have finished, so none outlives the socket or timer it uses.
            // order lists them by completion: order[0] is 0 for the connect, 1 for the timer, 2
            // for the cancellation.
            auto [order, ec, timer_ec, cancel_error] =
                co_await asio::experimental::make_parallel_group(socket.async_connect(endpoint, asio::deferred),
                                                                 timer.async_wait(asio::deferred),
                                                                 asio::co_spawn(executor, cancel->cancelled(),
                                                                                asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (order[0] == 2) throw modbus::cancelled_error();
            first = order[0];
            connect_ec = ec;
        } else {
            auto [order, ec, timer_ec] =
                co_await asio::experimental::make_parallel_group(socket.async_connect(endpoint, asio::deferred),
                                                                 timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            first = order[0];
            connect_ec = ec;
        }
        // If the timer finished first the attempt counts as timed out, whatever connect_ec holds.
        if (first == 0 && !connect_ec) {
            if (attempt >= 2) log().info("Подключено с попытки {}", attempt);
            co_return modbus::DeviceConnection(std::make_unique<modbus::MeterStream>(std::move(socket), cancel),
                                               settings);
        }
        if (first == 0) {
            log().warn("Попытка {}/{} — ошибка: {}", attempt, config.connect_retries, connect_ec.message());
            last_error = ModbusError::io(connect_ec);
        } else {
            // Integer division logs whole seconds, so 1500 ms appears as 1; the error below keeps
            // the exact duration.
            log().warn("Попытка {}/{} — таймаут ({}с)", attempt, config.connect_retries,
                       connect_timeout.count() / 1000);
            last_error = ModbusError::timeout(connect_timeout);
        }
    }
    // Every pass that neither returned nor threw has set last_error.
    throw *last_error;
}

asio::awaitable<modbus::DeviceConnection> connect_device(const records::Device& device,
                                                         const config::PollConfig& config,
                                                         std::optional<async::CancellationToken> cancel) {
    const auto* client = device.connection.client();
    if (!client) throw ModbusError::io(IoKind::unsupported, "Server mode (входящие подключения) пока не реализован");
    auto task = connect_meter(client->host, client->port, device.modbus_address, config, std::move(cancel));
    co_return co_await std::move(task);
}

}  // namespace zav::tcp_poller
