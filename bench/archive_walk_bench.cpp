// Client CPU per archive record of the Karat, VKT-7, KM-5, TV7 and Magika walks, and per exchange of the
// TSRV-042 hourly merge, against their simulators on loopback, with many meters walked
// at once on one client thread (the benchmark's own; the simulators answer on threads of
// their own, so the CPU time is the client's: transport, driver decoding, readings and
// log lines).
#include "bench_support.hpp"
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "karat307/karat307_sim.hpp"
#include "km5/km5_sim.hpp"
#include "tcp_poller/connection.hpp"
#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/driver/km5/km5.hpp"
#include "tcp_poller/driver/magika/magika.hpp"
#include "tcp_poller/driver/session.hpp"
#include "tcp_poller/driver/support.hpp"
#include "tcp_poller/driver/tv7/tv7.hpp"
#include "tcp_poller/driver/vkt7/vkt7.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/vzlet_tsrv042.hpp"
#include "vkt7/vkt7_sim.hpp"
#include "vzlet_tsrv/tsrv_simulator.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
using zav::bench::bench_config;
using zav::bench::RssSampler;
using zav::bench::thread_cpu_seconds;
using zav::driver::NaiveDateTime;
using zav::meter_sim::KaratSimulator;
using zav::meter_sim::Simulator;
using zav::meter_sim::Vkt7Simulator;
using zav::records::PollDataType;

// One simulator per meter, served by four fake meters: a connection's number picks its
// simulator, so every meter keeps an archive pointer of its own.
struct Fleet {
    // Declared before servers on purpose: members are destroyed in reverse order, so the fake
    // meters, whose handlers read sims, go first and the simulators outlive them.
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::unique_ptr<zav::fake_meter::FakeMeter>> servers;
    static constexpr std::size_t server_count = 4;

    // The handlers keep this pointer, so a Fleet must stay where it was built; moving it would
    // leave them reading the old object. The simulators must be in place before the first server
    // is made, and the list must not be empty, because the handlers index it and take a remainder
    // by its size.
    explicit Fleet(std::vector<std::unique_ptr<Simulator>> simulators) : sims(std::move(simulators)) {
        for (std::size_t s = 0; s < server_count; ++s) {
            // Requests are cut to length by the first simulator for whichever meter they are meant
            // for, which works because one fleet holds one model only.
            servers.push_back(zav::fake_meter::FakeMeter::with_handler(
                [this, s](const zav::fake_meter::Request& r) {
                    // Rounded up, so that four servers cover an uneven count: 200 meters give 50
                    // per server, 1 meter gives 1.
                    const std::size_t per_server = (sims.size() + server_count - 1) / server_count;
                    // Server s answers for a block of per_server simulators starting at s *
                    // per_server: with 200 meters, connection 7 of server 2 gets simulator 107.
                    // The last remainder keeps the index in range when the rounding up runs past
                    // the end, as for server 3 of a one-meter fleet, where 3 % 1 is 0.
                    return sims[(s * per_server + r.connection % per_server) % sims.size()]->handle(r.bytes);
                },
                [this](std::span<const std::uint8_t> b) { return sims[0]->request_length(b); }));
        }
    }
    // The port that serves meter m's simulator in connection order of one run.
    std::uint16_t port_for(std::size_t m) const {
        // Must round exactly as the constructor's handler does, or a meter would be sent to a
        // server that holds another block. Meter 120 of 200 goes to server 2. The simulator it
        // then gets depends on its connection number, not on m, which does no harm while the
        // meters of a fleet are built alike.
        const std::size_t per_server = (sims.size() + server_count - 1) / server_count;
        return servers[m / per_server]->port();
    }
};

std::unique_ptr<Simulator> karat_meter(int records) {
    auto sim = std::make_unique<KaratSimulator>();
    sim->set_configuration({0x00, 0x10, 0x11, 0x20, 0x21, 0x30, 0x31, 0x40, 0x50, 0xD1, 0xFF});
    zav::fake_meter::Bytes area;
    // Nine slots with the values 0, 1.25 and so on up to 10; the same area is reused for each
    // record, so records differ only in their time.
    for (int k = 0; k < 9; ++k) {
        const auto slot = KaratSimulator::float_slot(1.25f * static_cast<float>(k));
        area.insert(area.end(), slot.begin(), slot.end());
    }
    // Record i falls on day 1 + i / 24 at hour i % 24: record 19 is 1 March 19:00, record 24 is 2
    // March 00:00. The month never advances, so 744 records are the most that give real dates.
    for (int i = 0; i < records; ++i)
        sim->archives[0].push_back(KaratSimulator::record(2024, 3, 1 + i / 24, i % 24, 0, area));
    return sim;
}

std::unique_ptr<Simulator> vkt7_meter(int records) {
    auto sim = std::make_unique<Vkt7Simulator>();
    sim->interval = {1, 1, 24, 0, 1, 4, 24, 0};
    std::vector<float> values(42, 2.5f);
    values[36] = values[37] = 0;
    // One record per day, not per hour, which is why the walk asks this meter for daily data.
    // Record 19 is 20 March, and more than 31 records would run past the month.
    for (int i = 0; i < records; ++i)
        sim->set_record(1, 2024, 3, 1 + static_cast<unsigned>(i), 0, Vkt7Simulator::elements(values));
    return sim;
}

// A KM-5 (network number 12345678) with hourly records from 01.03.2024 00:00 on.
std::unique_ptr<Simulator> km5_meter(int records) {
    // The network number is held as two decimal digits per byte, lowest pair first. It has to
    // agree with the serial number that walk() sets for this model.
    auto sim =
        std::make_unique<zav::meter_sim::Km5Simulator>(std::array<std::uint8_t, 4>{0x78, 0x56, 0x34, 0x12}, false);
    auto& archive = sim->archives[0];
    for (int i = 0; i < records; ++i) {
        zav::meter_sim::Km5Record r;
        // Day, month, two-digit year and hour, then zeros: i = 19 gives 1 March 2024, 19:00.
        r.clock = {static_cast<std::uint8_t>(1 + i / 24), 3, 24, static_cast<std::uint8_t>(i % 24), 0, 0};
        for (int k = 0; k < 14; ++k) r.floats.push_back(1.5f + static_cast<float>(k));
        archive.records[static_cast<std::uint16_t>(i)] = r;
    }
    // The index of the newest record, 19 for 20 records. At least one record is needed, since zero
    // would wrap round to 65535.
    archive.last = static_cast<std::uint16_t>(records - 1);
    return sim;
}

// The standalone models' meters: a TV7 and a Magika with `records` hourly records from
// 01.03.2024 00:00 on.
std::unique_ptr<Simulator> standalone_meter(const char* model, int records) {
    zav::meter_sim::Options options;
    // The settings are passed as text, so the count is turned into a string; the start date has to
    // match first_hour in walk().
    options.settings = {{"start", "2024-03-01"}, {"hourly", std::to_string(records)}};
    return zav::meter_sim::make_simulator(model, options);
}

// The value picks the simulator in walk_fleet and the driver call in walk(). Each has a final
// branch without a test, magika in the first and vkt7 in the second, so a new value needs a branch
// of its own in both.
enum class Walk { karat, vkt7, km5, tv7, magika };

// A connection to the simulator at `port` that keeps its exchange log.
asio::awaitable<zav::modbus::DeviceConnection> open_logged(std::uint16_t port) {
    auto connect = zav::tcp_poller::connect_meter("127.0.0.1", port, 1, bench_config());
    auto connection = co_await std::move(connect);
    // Started before the connection is handed out, so the log covers the exchanges from the first
    // request on; the merges read its size as their exchange count.
    connection.start_exchange_log();
    co_return connection;
}

// Runs one meter's walk and adds its readings to done. That counter belongs to walk_fleet, is
// shared by the walks and needs no lock, because they all run on the one thread inside io.run().
asio::awaitable<void> walk(std::uint16_t port, Walk kind, int records, std::size_t& done) {
    auto connection = co_await open_logged(port);
    zav::records::Device device;
    device.modbus_address = 1;
    const zav::async::CancellationToken cancel;
    zav::driver::DriverPollResult result;
    const NaiveDateTime first_hour{2024, 3, 1};
    // The hour of the last record the simulator was given: 20 records end at 1 March 19:00, 25 at
    // 2 March 00:00.
    const NaiveDateTime last_hour{2024, 3, 1 + static_cast<unsigned>((records - 1) / 24),
                                  static_cast<unsigned>((records - 1) % 24)};
    if (kind == Walk::tv7) {
        auto task = zav::driver::tv7_walk_archive(
            connection, device, zav::driver::ArchiveRequest{PollDataType::Hourly, first_hour, last_hour, {}, {}},
            cancel, {});
        result = co_await std::move(task);
    } else if (kind == Walk::magika) {
        // Bounded by a start hour and a record count instead of an end hour; the count must fit 16
        // bits.
        auto task = zav::driver::magika_walk_archive(
            connection, device,
            zav::driver::ArchiveRequest{PollDataType::Hourly, first_hour, {}, {}, static_cast<std::uint16_t>(records)},
            cancel, {});
        result = co_await std::move(task);
    } else if (kind == Walk::km5) {
        device.serial_number = "12345678";
        auto task = zav::driver::km5_read_archive(
            connection, device, zav::driver::ArchiveRequest{PollDataType::Hourly, first_hour, last_hour, {}, {}},
            cancel);
        result = co_await std::move(task);
    } else if (kind == Walk::karat) {
        // Neither start nor end is given here, only the number of records.
        auto task = zav::driver::karat307_read_archive(
            connection, device,
            zav::driver::ArchiveRequest{PollDataType::Hourly, {}, {}, {}, static_cast<std::uint16_t>(records)}, cancel);
        result = co_await std::move(task);
    } else {
        // Daily records, so the count serves directly as the last day of March: 20 records ask for
        // 1 to 20 March.
        auto task =
            zav::driver::vkt7_walk_archive(connection, device,
                                           zav::driver::ArchiveRequest{PollDataType::Daily,
                                                                       NaiveDateTime{2024, 3, 1},
                                                                       NaiveDateTime{2024, 3,
                                                                                     static_cast<unsigned>(records)},
                                                                       {},
                                                                       {}},
                                           cancel, {});
        result = co_await std::move(task);
    }
    benchmark::DoNotOptimize(result.readings.data());
    // Counts the readings that came back, not the records asked for, so the figures per record
    // rest on work really done.
    done += result.readings.size();
}

// Arguments: meters walked at once, records per walk.
void walk_fleet(benchmark::State& state, Walk kind) {
    const int meters = static_cast<int>(state.range(0));
    const int records = static_cast<int>(state.range(1));
    // Set to a moment after the simulated records for the argument sets below, and kept in a named
    // variable so that it holds for the whole function.
    zav::driver::FixedDriverNow now(*zav::DateTime::from_civil(2024, 4, 1, 12, 0, 0));
    std::size_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        // Building the simulators and starting their servers is kept out of the measured time.
        state.PauseTiming();
        std::vector<std::unique_ptr<Simulator>> sims;
        for (int m = 0; m < meters; ++m) {
            sims.push_back(kind == Walk::karat  ? karat_meter(records)
                           : kind == Walk::vkt7 ? vkt7_meter(records)
                           : kind == Walk::km5  ? km5_meter(records)
                           : kind == Walk::tv7  ? standalone_meter("tv7", records)
                                                : standalone_meter("magika", records));
        }
        Fleet fleet(std::move(sims));
        state.ResumeTiming();
        // Made after the fleet and so destroyed before it: coroutines left over after a failure,
        // with their connections, go while the servers still exist.
        asio::io_context io;
        std::size_t done = 0;
        for (int m = 0; m < meters; ++m) {
            // Spawning only queues the walk; nothing runs until io.run(). A walk's exception is
            // rethrown out of io.run(), so a failure stops the benchmark instead of giving a
            // figure from fewer meters.
            asio::co_spawn(io, walk(fleet.port_for(static_cast<std::size_t>(m)), kind, records, done),
                           [](std::exception_ptr e) {
                               if (e) std::rethrow_exception(e);
                           });
        }
        // A per-thread clock, so time spent waiting for answers and the simulators' own threads do
        // not count.
        const double cpu_start = thread_cpu_seconds();
        io.run();
        cpu += thread_cpu_seconds() - cpu_start;
        total += done;
    }
    state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    // Divided by hand because the CPU time is measured here, not by the library: 0.02 s for 4000
    // readings would be 5 µs each. With no readings it is 0.
    state.counters["cpu_us_per_record"] = total ? cpu * 1e6 / static_cast<double>(total) : 0;
}

void BM_KaratWalk(benchmark::State& state) { walk_fleet(state, Walk::karat); }
void BM_Vkt7Walk(benchmark::State& state) { walk_fleet(state, Walk::vkt7); }
void BM_Km5Walk(benchmark::State& state) { walk_fleet(state, Walk::km5); }
void BM_Tv7Walk(benchmark::State& state) { walk_fleet(state, Walk::tv7); }
void BM_MagikaWalk(benchmark::State& state) { walk_fleet(state, Walk::magika); }

// One meter shows the cost of a walk alone, 200 the cost with 50 connections on each fake meter.
// Real time is used because the client thread mostly waits, and the rate counter is divided by it.
BENCHMARK(BM_KaratWalk)->Args({1, 20})->Args({200, 20})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Vkt7Walk)->Args({1, 20})->Args({200, 20})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Km5Walk)->Args({1, 20})->Args({200, 20})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Tv7Walk)->Args({1, 20})->Args({200, 20})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MagikaWalk)->Args({1, 20})->Args({200, 20})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A TSRV-042 with `points` hourly records in each of the five hourly kinds (two heat
// systems, their faults, the sensors) from 14.03.2025 00:00 on.
constexpr std::uint32_t tsrv_first_hour = 1741910400;  // 14.03.2025 00:00:00 UTC
std::unique_ptr<Simulator> tsrv_meter(int points) {
    auto sim = std::make_unique<zav::meter_sim::TsrvSimulator>();
    const std::string identity = "ТСРВ-042";
    sim->identity.assign(identity.begin(), identity.end());
    sim->holding[0x005E] = 1;
    // The position k, not the archive number, selects both the record size and the record builder
    // below, so the two conditions must split k alike: k = 3 is archive 9, with 246-byte fault
    // records.
    const std::uint16_t kinds[] = {0, 3, 6, 9, 12};
    for (int k = 0; k < 5; ++k) {
        auto& archive = sim->archives[kinds[k]];
        archive.record_size = k < 2 ? 172 : k < 4 ? 246 : 188;
        for (int i = 0; i < points; ++i) {
            // Must step through the same hours that merge_from() and merge_to() ask for: i = 99 is
            // 18 March 03:00.
            const auto t = tsrv_first_hour + 3600 * static_cast<std::uint32_t>(i);
            archive.records.push_back(k < 2   ? zav::meter_sim::tsrv_records::ts(t, 1.5 + i, 10 + i, 20 + i)
                                      : k < 4 ? zav::meter_sim::tsrv_records::faults(t, 0.25, 0.5)
                                              : zav::meter_sim::tsrv_records::sensor(t, 1, 2, 70.5, 0.6, -5.25));
        }
    }
    return sim;
}

// Summed over the meters and iterations of one benchmark; the merges add to it without a lock
// because they share one thread.
struct MergeTotals {
    std::size_t readings = 0;
    std::size_t exchanges = 0;
};

// The hourly points from 14.03.2025 00:00 on.
NaiveDateTime merge_from() { return NaiveDateTime{2025, 3, 14, 0, 0, 0, 0}; }
// The hour of the last point, not the one after it: 100 points give 14 + 99 / 24 = 18 March, hour
// 99 % 24 = 3. The month does not carry, so 432 points are the limit.
NaiveDateTime merge_to(int points) {
    return NaiveDateTime{
        2025, 3, 14 + static_cast<unsigned>((points - 1) / 24), static_cast<unsigned>((points - 1) % 24), 0, 0, 0};
}

// The driver's merge: every reading and line kept until the call returns.
asio::awaitable<void> tsrv_merge(std::uint16_t port, int points, MergeTotals& totals) {
    auto connection = co_await open_logged(port);
    zav::records::Device device;
    device.modbus_address = 1;
    const zav::async::CancellationToken cancel;
    auto task = zav::driver::tsrv042::read_archive(
        connection, device, zav::driver::ArchiveRequest{PollDataType::Hourly, merge_from(), merge_to(points), {}, {}},
        cancel);
    const auto result = co_await std::move(task);
    totals.readings += result.readings.size();
    totals.exchanges += connection.exchange_log->size();
}

// Takes everything sent on the channel, as an interactive poll's consumer does.
template <typename T>
asio::awaitable<void> drain(zav::async::Receiver<T> rx) {
    for (;;) {
        auto next = rx.recv();
        auto item = co_await std::move(next);
        if (!item) co_return;
        benchmark::DoNotOptimize(&*item);
    }
}

// The interactive copy: the context once, then the merge handing each line and reading
// over to channels that a consumer empties as they come.
asio::awaitable<void> tsrv_merge_interactive(std::uint16_t port, int points, MergeTotals& totals) {
    auto connection = co_await open_logged(port);
    zav::records::Device device;
    device.modbus_address = 1;
    const zav::async::CancellationToken cancel;
    auto [progress_tx, progress_rx] = zav::async::make_channel<std::string>(64);
    auto [items_tx, items_rx] = zav::driver::make_hand_over_channel();
    auto executor = co_await asio::this_coro::executor;
    // Both consumers are spawned before the first line is sent, so the channels can be emptied
    // while the merge is still filling them. They count as work of the io_context, so io.run()
    // returns only once they have ended too.
    asio::co_spawn(executor, drain(std::move(progress_rx)), asio::detached);
    asio::co_spawn(executor, drain(std::move(items_rx)), asio::detached);
    // Gets a pointer to the local sender, so the sender may be cleared only after this call has
    // been awaited.
    auto read_context = zav::driver::tsrv042::read_context(&progress_tx, connection, device);
    const auto context = co_await std::move(read_context);
    progress_tx = {};  // the context's lines are all sent; the merge hands its own over below
    // Takes over the sending end and lives in this coroutine's frame, so the pointer passed to the
    // merge stays valid until the merge is done.
    zav::driver::ArchiveHandOver out(std::move(items_tx));
    auto task = zav::driver::tsrv042::read_archive_with_context(
        connection, device, zav::driver::ArchiveRequest{PollDataType::Hourly, merge_from(), merge_to(points), {}, {}},
        cancel, context, {&out, true});
    // The result is a count here, not a list as in tsrv_merge, since the readings themselves went
    // to the channel.
    totals.readings += co_await std::move(task);
    totals.exchanges += connection.exchange_log->size();
}

// Arguments: meters merged at once, hourly points per meter, 1 for the interactive copy.
void BM_TsrvHourlyMerge(benchmark::State& state) {
    const int meters = static_cast<int>(state.range(0));
    const int points = static_cast<int>(state.range(1));
    const bool interactive = state.range(2) != 0;
    // Later than the last simulated point, which for 100 points is 18 March 03:00.
    zav::driver::FixedDriverNow now(*zav::DateTime::from_civil(2025, 3, 20, 12, 0, 0));
    MergeTotals totals;
    double cpu = 0;
    std::size_t growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<Simulator>> sims;
        for (int m = 0; m < meters; ++m) sims.push_back(tsrv_meter(points));
        Fleet fleet(std::move(sims));
        state.ResumeTiming();
        // Made after the fleet, so the simulators' archives are part of the starting level and not
        // of the growth. Its sampling thread does not enter the CPU figure, which covers this
        // thread only.
        RssSampler rss;
        asio::io_context io;
        for (int m = 0; m < meters; ++m) {
            const auto port = fleet.port_for(static_cast<std::size_t>(m));
            asio::co_spawn(io,
                           interactive ? tsrv_merge_interactive(port, points, totals)
                                       : tsrv_merge(port, points, totals),
                           [](std::exception_ptr e) {
                               if (e) std::rethrow_exception(e);
                           });
        }
        const double cpu_start = thread_cpu_seconds();
        io.run();
        cpu += thread_cpu_seconds() - cpu_start;
        // Joins the sampling thread and takes a last sample while the io_context and the fleet
        // still exist; the growth is read only after that.
        rss.stop();
        // The worst iteration counts. A rise of 50 MiB with 200 meters would be reported as 256
        // KiB per poll.
        growth = std::max(growth, rss.growth());
    }
    state.counters["readings"] = static_cast<double>(totals.readings);
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(totals.exchanges), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_exchange"] = totals.exchanges ? cpu * 1e6 / static_cast<double>(totals.exchanges) : 0;
    // The simulators' answers are made on their own threads but in this process: their
    // buffers are in the figure too, a little over one answer per meter at a time.
    state.counters["peak_kib_per_poll"] = static_cast<double>(growth) / 1024 / meters;
}
// The two runs differ only in the last argument, so their figures compare keeping the readings
// with handing them over.
BENCHMARK(BM_TsrvHourlyMerge)
    ->Args({200, 100, 0})
    ->Args({200, 100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
