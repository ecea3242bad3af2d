// The meter transport's cost: register reads per second and client CPU per read against
// fake meters on loopback, with many meters polled at once on one client thread (the
// benchmark's own thread; the fake meters run on threads of their own, so the CPU time
// reported is the transport's alone).
#include "bench_support.hpp"
#include "fake_meter.hpp"
#include "tcp_poller/connection.hpp"
#include "tcp_poller/modbus/crc.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "tcp_poller/modbus/transport.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <ctime>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
using zav::bench::bench_config;
using zav::bench::thread_cpu_seconds;
using zav::modbus::DeviceConnection;
using zav::modbus::RegisterKind;

// Several fake slaves share the meters so that the meters' side is not the bottleneck.
struct Meters {
    std::vector<std::unique_ptr<zav::fake_meter::FakeMeter>> servers;
    explicit Meters(int count) {
        zav::fake_meter::RegisterBank bank;
        for (std::uint16_t i = 0; i < 125; ++i) bank.holding[i] = static_cast<std::uint16_t>(i * 3);
        for (int i = 0; i < count; ++i) servers.push_back(zav::fake_meter::FakeMeter::modbus_slave(bank));
    }
    std::uint16_t port_for(int meter) const {
        return servers[static_cast<std::size_t>(meter) % servers.size()]->port();
    }
};

// One meter's poll: `reads` reads of `registers` holding registers, one after another
// (each at least 100 ms after the one before, as on any link).
asio::awaitable<void> poll_meter(std::uint16_t port, int reads, std::uint16_t registers, std::size_t& done) {
    auto connect = zav::tcp_poller::connect_meter("127.0.0.1", port, 1, bench_config());
    auto connection = co_await std::move(connect);
    connection.start_exchange_log();
    for (int i = 0; i < reads; ++i) {
        auto answer = co_await zav::modbus::modbus_read_registers(connection, RegisterKind::Holding, 0, registers);
        benchmark::DoNotOptimize(answer.data.data());
        ++done;
    }
}

// Arguments: meters polled at once, reads per meter, registers per read.
void BM_ManyMetersAtOnce(benchmark::State& state) {
    const int meters = static_cast<int>(state.range(0));
    const int reads = static_cast<int>(state.range(1));
    const auto registers = static_cast<std::uint16_t>(state.range(2));
    Meters servers(4);
    std::size_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        asio::io_context io;
        std::size_t done = 0;
        for (int m = 0; m < meters; ++m) {
            asio::co_spawn(io, poll_meter(servers.port_for(m), reads, registers, done), [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        }
        const double cpu_start = thread_cpu_seconds();
        io.run();
        cpu += thread_cpu_seconds() - cpu_start;
        total += done;
    }
    state.counters["exchanges_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_exchange"] = total ? cpu * 1e6 / static_cast<double>(total) : 0;
}
BENCHMARK(BM_ManyMetersAtOnce)
    ->Args({1, 10, 10})
    ->Args({50, 10, 10})
    ->Args({200, 10, 10})
    ->Args({200, 10, 125})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void BM_Crc16(benchmark::State& state) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(zav::modbus::crc16_modbus(frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(8)->Arg(255);

void BM_ParseAnswer(benchmark::State& state) {
    std::vector<std::uint8_t> answer{1, 3, 250};
    for (int i = 0; i < 250; ++i) answer.push_back(static_cast<std::uint8_t>(i));
    zav::modbus::append_crc(answer);
    for (auto _ : state) benchmark::DoNotOptimize(zav::modbus::parse_modbus_response(answer, 250));
}
BENCHMARK(BM_ParseAnswer);

}  // namespace

BENCHMARK_MAIN();
