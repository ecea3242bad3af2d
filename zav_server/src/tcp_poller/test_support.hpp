#pragma once
// Test helpers for the transport and the drivers: run a coroutine to its end on a
// private io_context, connect to a fake meter, capture log lines of a target, the
// fixture of driver tests against a meter simulator.

#include "async/cancellation.hpp"
#include "log/log_capture.hpp"
#include "records/device.hpp"
#include "tcp_poller/connection.hpp"
#include "tcp_poller/modbus/error.hpp"
#include "testing/run_python.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::tcp_poller::test_support {

using zav::log::testing::LogCapture;

// Runs `a` on `io` until it ends; returns its value or rethrows its exception.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
    std::optional<T> value;
    std::exception_ptr error;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { value.emplace(co_await std::move(a)); },
        [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> a) {
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
}

// Runs `a` on `io` for at most `limit`: true when it ended in time (its exception
// rethrown), false when it was still running. One still running is then cancelled and
// given a moment to end, so that a test of something that hangs ends either way.
inline bool run_within(boost::asio::io_context& io, boost::asio::awaitable<void> a, std::chrono::milliseconds limit) {
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();  // outlives this call if the task never ends
    boost::asio::cancellation_signal stop;
    boost::asio::co_spawn(io, std::move(a),
                          boost::asio::bind_cancellation_slot(stop.slot(), [outcome](std::exception_ptr e) {
                              outcome->done = true;
                              outcome->error = e;
                          }));
    io.restart();
    io.run_for(limit);
    if (outcome->done) {
        if (outcome->error) std::rethrow_exception(outcome->error);
        return true;
    }
    stop.emit(boost::asio::cancellation_type::terminal);
    io.run_for(std::chrono::seconds(1));
    io.stop();
    return false;
}

// Runs `a`, which must fail with a ModbusError, and returns that error.
template <class T>
modbus::ModbusError run_error(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
    try {
        run(io, std::move(a));
    } catch (const modbus::ModbusError& e) {
        return e;
    }
    ADD_FAILURE() << "the operation succeeded";
    return modbus::ModbusError::short_response();
}

// Poll settings with short time limits for tests on loopback.
inline config::PollConfig test_poll_config(std::uint64_t response_ms = 400, std::uint64_t assembly_ms = 150) {
    config::PollConfig c;
    c.connect_retries = 1;
    c.connect_timeout_ms = 2000;
    c.response_timeout_ms = response_ms;
    c.assembly_timeout_ms = assembly_ms;
    c.read_retries = 3;
    return c;
}

// The limits of an exchange that the meter answers. Fake meters and simulators answer on
// loopback within milliseconds, yet on a busy machine (load 20-35) an answer comes hundreds of
// milliseconds late, and a late answer fails its exchange and changes what the test sees: the
// answer gets ten times that. A complete answer ends its exchange at once, so the limit costs
// a test nothing unless an answer never comes; a case about a silent meter gives that meter's
// exchanges a short limit of their own. The time between the pieces of one answer stays short:
// a meter writes its answer at once, and only an answer cut short waits it out.
inline constexpr std::uint64_t answered_response_ms = 4000;
inline config::PollConfig answered_poll_config() { return test_poll_config(answered_response_ms, 150); }

// A connection to the meter at `port` that collects its exchanges (answered_exchanges).
inline modbus::DeviceConnection connect(boost::asio::io_context& io, std::uint16_t port,
                                        const config::PollConfig& config = test_poll_config(), std::uint8_t slave = 1) {
    auto connection = run(io, connect_meter("127.0.0.1", port, slave, config));
    connection.start_exchange_log();
    return connection;
}

// The exchanges the connection collected that the meter answered, in order (what a driver
// operation read); failed attempts (their error set) are left out.
inline std::vector<modbus::ExchangeRecord> answered_exchanges(const modbus::DeviceConnection& connection) {
    std::vector<modbus::ExchangeRecord> out;
    if (connection.exchange_log) {
        for (const auto& record : *connection.exchange_log) {
            if (!record.error) out.push_back(record);
        }
    }
    return out;
}

// A device of the type with a fresh id, polled at `modbus_address`.
inline records::Device test_device(records::DeviceType type, std::uint8_t modbus_address = 1) {
    records::Device d;
    d.id = Uuid::new_v4();
    d.device_type = std::move(type);
    d.modbus_address = modbus_address;
    return d;
}

// Takes the pause between exchanges out of `connection` for a test that walks hundreds of
// records (a record limit): each registered exchange forgets when it ended, so the next
// one does not wait. Takes the connection's exchange sink; the connection must stay put.
inline void without_pacing(modbus::DeviceConnection& connection) {
    connection.set_exchange_sink([&connection](const modbus::ExchangeRecord&) { connection.last_exchange_at.reset(); });
}

// One read attempt, so that a driver test sees each fault of the meter once.
inline config::PollConfig one_attempt_config(std::uint64_t response_ms = 300, std::uint64_t assembly_ms = 100) {
    auto c = test_poll_config(response_ms, assembly_ms);
    c.read_retries = 1;
    return c;
}

// The fixture of driver tests against a meter simulator: the test's constructor sets the
// simulator's state and calls `start()`, which serves it on loopback and connects with
// one read attempt under the limits of a meter that answers; a case whose meter goes silent,
// answers late or cuts its answer short sets the connection's `response_timeout` it waits out.
// The simulator's `serve` is found through its own namespace, so this header needs none of
// the simulators.
template <class Simulator>
class SimulatedMeterTest : public ::testing::Test {
protected:
    explicit SimulatedMeterTest(records::DeviceType type) : device(test_device(std::move(type))) {}

    void start() {
        meter = serve(sim);
        connection.emplace(connect(io, meter->port(), one_attempt_config(answered_response_ms)));
    }

    Simulator sim;
    decltype(serve(std::declval<Simulator&>())) meter;  // the served fake meter
    boost::asio::io_context io;
    std::optional<modbus::DeviceConnection> connection;
    records::Device device;
    async::CancellationToken cancel;
};

// Runs `script` with Debian's /usr/bin/python3 (an independent oracle) and returns the
// lines it printed; a failed run is a test failure. The script's output is closed by an
// end mark, so that its trailing empty lines survive the runner's trimming.
inline std::vector<std::string> python_lines(const std::string& script) {
    constexpr std::string_view end_mark = "-- end of the oracle's output --";
    const auto run = zav::shell::run_python_script(script + "\nprint(\"" + std::string(end_mark) + "\")\n", {},
                                                   zav::shell::PythonErrors::apart);
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    std::vector<std::string> lines;
    std::string_view rest = run.output;
    if (!rest.ends_with(end_mark)) {
        ADD_FAILURE() << "python3 ended early:\n" << run.output << run.errors;
        return lines;
    }
    rest.remove_suffix(end_mark.size());
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return lines;
}

}  // namespace zav::tcp_poller::test_support
