// Client CPU per archive record of the Karat and VKT-7 walks against their simulators on
// loopback, with many meters walked at once on one client thread (the benchmark's own;
// the simulators answer on threads of their own, so the CPU time is the client's:
// transport, driver decoding, readings and log lines).
#include "bench_support.hpp"
#include "async/cancellation.hpp"
#include "karat307/karat307_sim.hpp"
#include "tcp_poller/connection.hpp"
#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/vkt7/vkt7.hpp"
#include "vkt7/vkt7_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <ctime>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
using zav::bench::bench_config;
using zav::bench::thread_cpu_seconds;
using zav::driver::NaiveDateTime;
using zav::meter_sim::KaratSimulator;
using zav::meter_sim::Simulator;
using zav::meter_sim::Vkt7Simulator;
using zav::records::PollDataType;

// One simulator per meter, served by four fake meters: a connection's number picks its
// simulator, so every meter keeps an archive pointer of its own.
struct Fleet {
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::unique_ptr<zav::fake_meter::FakeMeter>> servers;
    static constexpr std::size_t server_count = 4;

    explicit Fleet(std::vector<std::unique_ptr<Simulator>> simulators) : sims(std::move(simulators)) {
        for (std::size_t s = 0; s < server_count; ++s) {
            servers.push_back(zav::fake_meter::FakeMeter::with_handler(
                [this, s](const zav::fake_meter::Request& r) {
                    const std::size_t per_server = (sims.size() + server_count - 1) / server_count;
                    return sims[(s * per_server + r.connection % per_server) % sims.size()]->handle(r.bytes);
                },
                [this](std::span<const std::uint8_t> b) { return sims[0]->request_length(b); }));
        }
    }
    // The port that serves meter m's simulator in connection order of one run.
    std::uint16_t port_for(std::size_t m) const {
        const std::size_t per_server = (sims.size() + server_count - 1) / server_count;
        return servers[m / per_server]->port();
    }
};

std::unique_ptr<Simulator> karat_meter(int records) {
    auto sim = std::make_unique<KaratSimulator>();
    sim->set_configuration({0x00, 0x10, 0x11, 0x20, 0x21, 0x30, 0x31, 0x40, 0x50, 0xD1, 0xFF});
    zav::fake_meter::Bytes area;
    for (int k = 0; k < 9; ++k) {
        const auto slot = KaratSimulator::float_slot(1.25f * static_cast<float>(k));
        area.insert(area.end(), slot.begin(), slot.end());
    }
    for (int i = 0; i < records; ++i) sim->archives[0].push_back(KaratSimulator::record(2024, 3, 1 + i / 24, i % 24, 0, area));
    return sim;
}

std::unique_ptr<Simulator> vkt7_meter(int records) {
    auto sim = std::make_unique<Vkt7Simulator>();
    sim->interval = {1, 1, 24, 0, 1, 4, 24, 0};
    std::vector<float> values(42, 2.5f);
    values[36] = values[37] = 0;
    for (int i = 0; i < records; ++i) sim->set_record(1, 2024, 3, 1 + static_cast<unsigned>(i), 0, Vkt7Simulator::elements(values));
    return sim;
}

asio::awaitable<void> walk(std::uint16_t port, bool karat, int records, std::size_t& done) {
    auto connection = co_await zav::tcp_poller::connect_meter("127.0.0.1", port, 1, bench_config());
    connection.start_exchange_log();
    zav::records::Device device;
    device.modbus_address = 1;
    const zav::async::CancellationToken cancel;
    zav::driver::DriverPollResult result;
    if (karat) {
        auto task = zav::driver::karat307_read_archive(connection, device, PollDataType::Hourly, std::nullopt, std::nullopt,
                                                       std::nullopt, static_cast<std::uint16_t>(records), cancel);
        result = co_await std::move(task);
    } else {
        auto task = zav::driver::vkt7_read_archive(connection, device, PollDataType::Daily, NaiveDateTime{2024, 3, 1},
                                                   NaiveDateTime{2024, 3, static_cast<unsigned>(records)}, std::nullopt,
                                                   std::nullopt, cancel);
        result = co_await std::move(task);
    }
    benchmark::DoNotOptimize(result.readings.data());
    done += result.readings.size();
}

// Arguments: meters walked at once, records per walk.
void walk_fleet(benchmark::State& state, bool karat) {
    const int meters = static_cast<int>(state.range(0));
    const int records = static_cast<int>(state.range(1));
    zav::driver::FixedDriverNow now(*zav::DateTime::from_civil(2024, 4, 1, 12, 0, 0));
    std::size_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<Simulator>> sims;
        for (int m = 0; m < meters; ++m) sims.push_back(karat ? karat_meter(records) : vkt7_meter(records));
        Fleet fleet(std::move(sims));
        state.ResumeTiming();
        asio::io_context io;
        std::size_t done = 0;
        for (int m = 0; m < meters; ++m) {
            asio::co_spawn(io, walk(fleet.port_for(static_cast<std::size_t>(m)), karat, records, done),
                           [](std::exception_ptr e) {
                               if (e) std::rethrow_exception(e);
                           });
        }
        const double cpu_start = thread_cpu_seconds();
        io.run();
        cpu += thread_cpu_seconds() - cpu_start;
        total += done;
    }
    state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_record"] = total ? cpu * 1e6 / static_cast<double>(total) : 0;
}

void BM_KaratWalk(benchmark::State& state) { walk_fleet(state, true); }
void BM_Vkt7Walk(benchmark::State& state) { walk_fleet(state, false); }

BENCHMARK(BM_KaratWalk)->Args({1, 20})->Args({200, 20})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Vkt7Walk)->Args({1, 20})->Args({200, 20})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
