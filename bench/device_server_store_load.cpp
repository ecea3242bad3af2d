// The device-server link storing what the fake device server (tools/murvo_peer,
// python3-websockets) sends: D devices, each announced R times as one "new_data" text
// frame with four numeric values, through the real listener into the test database.
// The first round creates every device (the key lookup, then the insert); later rounds
// find them in the cache. Figures: entries stored per second of each phase (from the
// live "new_reading" announcements, which follow each stored reading) and the readings
// and devices in the database at the end.
//
//     zav_device_server_store_load [--devices D] [--rounds R]
//
// The database is ZAV_TEST_MONGODB_URI, else the checkout's shared test server.
#include "bench_support.hpp"
#include "db/test_database.hpp"
#include "device_link/listener.hpp"
#include "live/messages.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zav;
using Clock = std::chrono::steady_clock;

// The peer's script: the client's request, then every frame, then wait for the close.
// Each round's entries carry a clock 10 s later than the round before (the reading's
// time), starting a minute ago, so that no clock is far enough off to be corrected.
std::string peer_script(int devices, int rounds) {
    std::string script = R"({"connections":[[{"expect_text":1})";
    const auto start = DateTime::now().unix_seconds() - 60;
    for (int r = 0; r < rounds; ++r) {
        const auto at = DateTime::from_unix(start + 10 * r).civil();
        const auto clock = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", at.year, at.month, at.day, at.hour,
                                       at.minute, at.second);
        for (int d = 0; d < devices; ++d) {
            const auto frame = fmt::format(
                R"({{"new_data":{{"socket":{{"id":{0},"ip":"10.1.{1}.{2}","port":4001}},"lastdata":{{"device":"AUT-{0:06}","datetime":"{3}","t1":{4}.5,"t2":41.7,"q":"12.345","v1":1234.5}}}}}})",
                d, d / 256, d % 256, clock, 50 + r);
            script += R"(,{"send_text":")";
            for (const char c : frame) {
                if (c == '"') script += '\\';
                script += c;
            }
            script += R"("})";
        }
    }
    script += R"(,{"read_until_closed":true}]]})";
    return script;
}

}  // namespace

int main(int argc, char** argv) try {
    int devices = 1000, rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--devices") devices = std::stoi(argv[i + 1]);
        else if (key == "--rounds") rounds = std::stoi(argv[i + 1]);
        else throw std::runtime_error("unknown option " + key);
    }
    log::install();
    const auto dir = fs::temp_directory_path() / fmt::format("zav_store_load_{}", ::getpid());
    fs::create_directories(dir);
    std::ofstream(dir / "script.json") << peer_script(devices, rounds);
    bench::ChildProcess peer({"/usr/bin/python3", std::string(ZAV_SOURCE_DIR) + "/tools/murvo_peer/murvo_peer.py",
                              (dir / "script.json").string(), (dir / "record.jsonl").string()});
    const auto ready = peer.read_line();
    if (ready.rfind("PORT ", 0) != 0) throw std::runtime_error("the peer did not start: " + ready);

    db::testing::TestDatabase t("store_load");
    config::MurvoDriverConfig config;
    config.enabled = true;
    config.connection = "ws://127.0.0.1:" + ready.substr(5);
    const int total = devices * rounds;
    auto events = async::make_broadcast<live::LiveEvent>(static_cast<std::size_t>(total) * 4 + 1024);
    auto rx = events.subscribe();

    asio::io_context io;
    async::CancellationToken cancel;
    std::atomic<int> stored{0};
    Clock::time_point first, created, last;
    asio::co_spawn(asio::make_strand(io), murvo::run_murvo_listener(config, t.db(), events, cancel), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (stored < total) {
                auto next = rx.recv();
                auto got = co_await std::move(next);
                const auto* event = std::get_if<live::LiveEvent>(&got);
                if (!event) {
                    if (std::holds_alternative<async::Closed>(got)) break;
                    continue;
                }
                if (!std::holds_alternative<live::NewReading>((*event)->value)) continue;
                const int n = ++stored;
                if (n == 1) first = Clock::now();
                if (n == devices) created = Clock::now();
                if (n == total) last = Clock::now();
            }
            cancel.cancel();
        },
        asio::detached);
    const auto started = Clock::now();
    bench::RssSampler rss;
    std::thread runner([&io] { io.run(); });
    runner.join();
    rss.stop();

    const auto readings = t.run(t.db().collection("readings").count({}));
    const auto stored_devices = t.run(t.db().collection("devices").count({}));
    const auto secs = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    fmt::print("devices={} rounds={} entries={} readings_stored={} devices_stored={}\n", devices, rounds, total,
               readings, stored_devices);
    fmt::print("connect_to_first_s={:.2f} create_phase_s={:.2f} create_entries_per_s={:.0f}\n", secs(started, first),
               secs(first, created), devices / std::max(1e-9, secs(first, created)));
    if (rounds > 1) {
        fmt::print("cached_phase_s={:.2f} cached_entries_per_s={:.0f}\n", secs(created, last),
                   (total - devices) / std::max(1e-9, secs(created, last)));
    }
    fmt::print("peak_rss_mib={:.1f} database={}\n", static_cast<double>(rss.peak()) / 1048576.0, t.config().uri);
    fs::remove_all(dir);
    return readings == total ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "zav_device_server_store_load: %s\n", e.what());
    return 1;
}
