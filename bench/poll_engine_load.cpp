// The polling engine under load: N devices polled at once through the poll-command
// channel and the poller loop, with the test database behind them and the meters in a
// separate process (zav_fake_meter_cli). Each poll runs a bench driver that makes K
// register reads on the device's connection (each at least 100 ms after the one before,
// the link's pacing) and hands back one reading of four values.
//
//     zav_poll_engine_load --meters N [--reads K] [--mode regular|interactive]
//                          [--slaves S] [--threads T] [--meter-cli PATH]
//                          [--device-id-index server|unique|none] [--fresh-server 1]
//                          [--count-round-trips 1]
//
// --device-id-index: the index on the devices' `id` that start-up makes (server, the
// default), a unique one in its place (unique: the only kind of index mongo-java-server
// searches by without the secondary indexes of our launcher, `start --without-indexes`), or none.
// --fresh-server 1 starts a test server of the run's own and stops it at the end; otherwise
// the database is ZAV_TEST_MONGODB_URI, else the checkout's shared test server.
// --count-round-trips 1 puts a counting relay between the engine and the database and
// prints the engine's requests from the first command sent to the end, by command.
//
// Prints
// the figures, a few to a line: wall time, process CPU per poll, resident memory before and at
// its peak (sampled every 5 ms) and the growth per poll in flight, readings stored per
// second, exchanges per second against the pacing ceiling N x 10, and the open-files
// limit in force. Slaves default to 64: with a few, thousands of connects at once overflow
// their listen queues and some wait for the kernel's SYN retries.
#include "api/ws/messages.hpp"
#include "bench_support.hpp"
#include "db/prepare.hpp"
#include "db/records.hpp"
#include "db/test_database.hpp"
#include "log/log.hpp"
#include "system/descriptors.hpp"
#include "mongo_wire_counter.hpp"
#include "tcp_poller/meter_share.hpp"
#include "tcp_poller/modbus/registers.hpp"
#include "tcp_poller/poll_command.hpp"
#include "tcp_poller/poller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace zav;
using records::PollDataType;

struct Options {
    int meters = 100;
    int reads = 10;
    bool interactive = false;
    int slaves = 64;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string meter_cli = ZAV_FAKE_METER_CLI;
    std::string device_id_index = "server";
    bool fresh_server = false;
    bool count_round_trips = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--meters") o.meters = std::stoi(value);
        else if (key == "--reads") o.reads = std::stoi(value);
        else if (key == "--mode" && (value == "regular" || value == "interactive"))
            o.interactive = value == "interactive";
        else if (key == "--slaves") o.slaves = std::stoi(value);
        else if (key == "--threads") o.threads = std::stoi(value);
        else if (key == "--meter-cli") o.meter_cli = value;
        else if (key == "--device-id-index" && (value == "server" || value == "unique" || value == "none"))
            o.device_id_index = value;
        else if (key == "--fresh-server") o.fresh_server = value == "1";
        else if (key == "--count-round-trips") o.count_round_trips = value == "1";
        else throw std::runtime_error("unknown option " + key);
    }
    return o;
}

// K reads of ten holding registers, one reading of four values.
class BenchDriver : public driver::Driver {
public:
    explicit BenchDriver(int reads) : reads_(reads) {}

    std::vector<driver::DriverCapability> capabilities() const override {
        return {driver::DriverCapability::CurrentValues};
    }

    asio::awaitable<driver::DriverPollResult> poll_current(modbus::DeviceConnection& connection,
                                                           const records::Device& device) const override {
        note(first_read, last_read_start);
        const int now = ++in_flight;
        for (int seen = peak_in_flight.load(); now > seen && !peak_in_flight.compare_exchange_weak(seen, now);) {
        }
        driver::DriverPollResult result;
        try {
            for (int i = 0; i < reads_; ++i) {
                auto read = modbus::modbus_read_registers(connection, modbus::RegisterKind::Holding, 0, 10);
                co_await std::move(read);
                ++exchanges;
            }
        } catch (...) {
            --in_flight;
            throw;
        }
        --in_flight;
        note(first_read_end, last_read_end);
        result.readings.push_back(records::Reading{device.id,
                                                   DateTime::now(),
                                                   PollDataType::Current,
                                                   {{"Q", 1.5, "Гкал", std::nullopt, std::nullopt},
                                                    {"V1", 12.25, "м³", std::nullopt, std::nullopt},
                                                    {"T1", 70.5, "°C", std::nullopt, std::nullopt},
                                                    {"T2", 45.0, "°C", std::nullopt, std::nullopt}},
                                                   {}});
        co_return result;
    }

    mutable std::atomic<int> in_flight{0};
    mutable std::atomic<int> peak_in_flight{0};
    mutable std::atomic<std::uint64_t> exchanges{0};
    // Steady-clock nanoseconds: the first and last poll to start its reads, the first and
    // last to end them.
    mutable std::atomic<std::int64_t> first_read{0}, last_read_start{0}, first_read_end{0}, last_read_end{0};

private:
    static void note(std::atomic<std::int64_t>& first, std::atomic<std::int64_t>& last) {
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::int64_t none = 0;
        first.compare_exchange_strong(none, now);
        for (auto seen = last.load(); now > seen && !last.compare_exchange_weak(seen, now);) {
        }
    }

    int reads_;
};

// The one live subscriber: writes every event as the WebSocket session would. The
// channel is the server's size, so a subscriber that falls behind skips ahead (lagged).
asio::awaitable<void> subscriber(live::EventReceiver rx, std::atomic<std::uint64_t>& events,
                                 std::atomic<std::uint64_t>& lagged) {
    for (;;) {
        auto next = rx.recv();
        auto got = co_await std::move(next);
        auto* message = std::get_if<live::LiveEvent>(&got);
        if (!message) {
            if (std::holds_alternative<async::Closed>(got)) co_return;
            ++lagged;
            continue;
        }
        ++events;
        if (api::ws_server_message_to_json(**message).empty()) std::abort();
    }
}

}  // namespace

int main(int argc, char** argv) try {
    const Options o = parse(argc, argv);
    log::install();
    const std::uint64_t open_files = tcp_poller::raise_open_files_limit();
    // The meters' process: it prints its ports and serves until its input closes.
    bench::ChildProcess meter_process({o.meter_cli, std::to_string(o.slaves)});
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < o.slaves; ++i)
        ports.push_back(static_cast<std::uint16_t>(std::stoi(meter_process.read_line())));

    std::optional<db::testing::OwnTestServer> own_server;
    if (o.fresh_server) own_server.emplace();
    db::testing::TestDatabase t("load", own_server ? own_server->uri() : db::testing::test_server_uri());
    t.run(db::ensure_readings_index(t.db()));
    t.run(db::ensure_archive_status_index(t.db()));
    if (o.device_id_index == "server") t.run(db::ensure_devices_index(t.db()));
    if (o.device_id_index == "unique")
        t.run(t.db().collection("devices").create_index({db::Doc{{"id", 1}}, "id_1", true}));
    // The engine's own connection, through the counting relay when asked; the run's own
    // bookkeeping (the end test, the figures) goes straight to the database.
    std::optional<bench::MongoWireCounter> counter;
    std::optional<db::Database> engine_db;
    if (o.count_round_trips) {
        counter.emplace(t.config().uri);
        auto via = t.config();
        via.uri = counter->uri();
        engine_db.emplace(t.run(db::Database::connect(via)));
    } else {
        engine_db.emplace(t.db());
    }
    std::vector<records::Device> devices;
    for (int i = 0; i < o.meters; ++i) {
        records::Device d;
        d.id = Uuid::new_v4();
        d.name = fmt::format("Нагрузка-{}", i + 1);
        d.device_type = records::DeviceType::Tv7;
        d.modbus_address = 1;
        d.connection = records::ClientConnection{"127.0.0.1", ports[static_cast<std::size_t>(i % o.slaves)]};
        devices.push_back(std::move(d));
    }
    for (std::size_t at = 0; at < devices.size(); at += 1000) {
        const std::vector<records::Device> part(devices.begin() + static_cast<std::ptrdiff_t>(at),
                                                devices.begin() +
                                                    static_cast<std::ptrdiff_t>(std::min(at + 1000, devices.size())));
        t.run(db::insert_devices(t.db(), part));
    }

    BenchDriver driver(o.reads);
    config::PollConfig poll_config;
    poll_config.connect_timeout_ms = 30000;
    poll_config.response_timeout_ms = 10000;
    auto [events_tx, events_rx] = async::make_broadcast_pair<live::LiveEvent>(live::live_channel_capacity);
    auto active = std::make_shared<tcp_poller::ActivePolls>();
    tcp_poller::PollerHandles handles{*engine_db,
                                      events_tx,
                                      std::make_shared<async::RwLock<config::PollConfig>>(poll_config),
                                      active,
                                      std::make_shared<live::Journal>(),
                                      std::make_shared<db::JournalWriter>(*engine_db),
                                      [&driver](const records::DeviceType&) -> const driver::Driver& {
                                          return driver;
                                      }};
    // The meters' share a server would have under this process's limit.
    handles.meter_share =
        std::make_shared<tcp_poller::MeterShare>(tcp_poller::meter_share_size(system::descriptor_limit()));

    asio::io_context io(o.threads);
    auto work = asio::make_work_guard(io);
    auto [poll_tx, poll_rx] = async::make_channel<live::PollCommandPtr>(live::poll_channel_capacity);
    std::atomic<std::uint64_t> events{0}, lagged{0};
    asio::co_spawn(io, subscriber(std::move(events_rx), events, lagged), asio::detached);
    asio::co_spawn(io, tcp_poller::run_poller(std::move(poll_rx), handles), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) threads.emplace_back([&io] { io.run(); });

    // Settle, then measure from the first command sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bench::RssSampler rss;

    const auto requests_before = counter ? counter->counts() : bench::MongoWireCounter::Counts{};
    const double cpu_start = bench::process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> all_sent{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (const auto& d : devices) {
                tcp_poller::PollCommand command;
                if (o.interactive) {
                    tcp_poller::PollDeviceInteractive p;
                    p.device_id = d.id;
                    p.session_id = Uuid::new_v4();
                    p.data_types = {PollDataType::Current};
                    {
                        std::lock_guard lock(active->mutex);
                        active->polls.emplace(p.session_id, tcp_poller::ActivePoll{p.device_id, p.cancel});
                    }
                    command.value = std::move(p);
                } else {
                    tcp_poller::PollDevice p;
                    p.device_id = d.id;
                    p.data_types = std::vector<PollDataType>{PollDataType::Current};
                    command.value = std::move(p);
                }
                auto send = poll_tx.send(std::make_shared<tcp_poller::PollCommand>(std::move(command)));
                co_await std::move(send);
            }
            all_sent = true;
        },
        asio::detached);

    // The end: every interactive session has left active_polls (its last step), or every
    // regular poll has its journal line in the database (its last step).
    auto journal = t.db().collection("scheduler_journal");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o.interactive ? 2 : 100));
        if (o.interactive) {
            std::lock_guard lock(active->mutex);
            if (all_sent && active->polls.empty()) break;
        } else {
            // A test server without indexes can keep this count waiting past the database
            // layer's deadline while it scans for the engine: then it is asked again.
            try {
                if (t.run(journal.count({})) >= o.meters) break;
            } catch (const db::DbError& e) {
                if (!e.is_deadline()) throw;
            }
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = bench::process_cpu_seconds() - cpu_start;
    rss.stop();
    const auto requests = counter ? bench::MongoWireCounter::difference(counter->counts(), requests_before)
                                  : bench::MongoWireCounter::Counts{};

    const auto stored = t.run(t.db().collection("readings").count({}));
    const auto failed = t.run(journal.count({{"level", "error"}}));
    const auto logs = t.run(t.db().collection("protocol_logs").count({}));
    poll_tx = {};
    work.reset();
    io.stop();
    for (auto& th : threads) th.join();

    const double peak_mib = static_cast<double>(rss.peak()) / 1048576.0;
    const double before_mib = static_cast<double>(rss.before()) / 1048576.0;
    const int in_flight = std::max(1, driver.peak_in_flight.load());
    const double per_poll_kib = static_cast<double>(rss.growth()) / 1024.0 / in_flight;
    fmt::print("mode={} meters={} reads={} threads={} slaves={} open_files={} device_id_index={} fresh_server={}\n",
               o.interactive ? "interactive" : "regular", o.meters, o.reads, o.threads, o.slaves, open_files,
               o.device_id_index, o.fresh_server);
    fmt::print("wall_s={:.2f} failed={} cpu_s={:.2f} cpu_ms_per_poll={:.2f} cpu_us_per_exchange={:.0f}\n", wall, failed,
               cpu, cpu * 1e3 / o.meters,
               cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, driver.exchanges)));
    fmt::print("rss_before_mib={:.1f} rss_peak_mib={:.1f} peak_in_flight={} growth_kib_per_poll_in_flight={:.1f}\n",
               before_mib, peak_mib, in_flight, per_poll_kib);
    fmt::print(
        "readings_stored={} readings_per_s={:.0f} protocol_logs={} exchanges={} exchanges_per_s={:.0f} ceiling_N_x_10={}\n",
        stored, static_cast<double>(stored) / wall, logs, driver.exchanges.load(),
        static_cast<double>(driver.exchanges) / wall, o.meters * 10);
    const auto since_start = [&](const std::atomic<std::int64_t>& at) {
        return static_cast<double>(at.load() - started.time_since_epoch().count()) * 1e-9;
    };
    fmt::print(
        "reads_first_start_s={:.2f} reads_last_start_s={:.2f} reads_first_end_s={:.2f} reads_last_end_s={:.2f}\n",
        since_start(driver.first_read), since_start(driver.last_read_start), since_start(driver.first_read_end),
        since_start(driver.last_read_end));
    fmt::print("live_events={} lagged={} database={}\n", events.load(), lagged.load(), t.config().uri);
    if (counter) {
        // The driver's handshakes and server monitoring are not the polls' work.
        std::uint64_t polls_requests = 0;
        std::string by_command;
        for (const auto& [name, n] : requests) {
            const bool monitoring = name == "hello" || name == "isMaster" || name == "ismaster" || name == "OP_QUERY";
            if (!monitoring) polls_requests += n;
            by_command += fmt::format(" {}{}={}", monitoring ? "(monitoring) " : "", name, n);
        }
        fmt::print("round_trips={} round_trips_per_poll={:.2f} by_command:{}\n", polls_requests,
                   static_cast<double>(polls_requests) / o.meters, by_command);
    }
    return failed == 0 && stored == o.meters ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "zav_poll_engine_load: %s\n", e.what());
    return 1;
}
