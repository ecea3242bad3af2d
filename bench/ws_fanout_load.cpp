// The live channel under load: N subscribers on /ws receive a burst of live events published
// on AppState.events, through the whole server (router, upgrade, per-connection forwarder,
// queue and sender). The subscribers are Beast WebSocket clients in a second process (this
// program started again with --client), so that the process CPU measured here is the
// server's and the publisher's alone.
//
//     zav_ws_fanout_load [--clients N] [--events E] [--rate R] [--stalled 0|1] [--payload B]
//                        [--threads T]
//
// Each event is a "device_status" of the device every client subscribed to; its
// "last_error" carries the publishing instant (the monotonic clock, shared by both
// processes), followed by B blanks (--payload; 0 by default: texts of about 130 bytes), and
// each client takes the delay at receipt. --rate 0 (the default) publishes as
// fast as one thread can; R > 0 spreads the events at R per second. --stalled 1 adds one
// more subscriber that, once subscribed, stops reading (its receive buffer set to 4 KiB)
// until every other client has its last event; then it reads what it is still given.
//
// The database is ZAV_TEST_MONGODB_URI, else the checkout's shared test server (the
// endpoint reads nothing from it; the application state needs one). Prints one line of
// figures: events delivered per second (all clients and per client), events lost per
// client, p50/p99/max publish-to-receive delay, server CPU (process CPU minus the
// publishing thread's), the publisher's CPU, resident memory growth during the burst, and
// for the stalled client what it received and the lag warnings the server wrote.
#include "api/test_support.hpp"
#include "bench_support.hpp"
#include "live/messages.hpp"
#include "log/log.hpp"
#include "log/log_capture.hpp"
#include "tcp_poller/poller.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using namespace zav;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Options {
    int clients = 100;
    int events = 10'000;
    double rate = 0;
    bool stalled = false;
    int payload = 0;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--clients") o.clients = std::stoi(value);
        else if (key == "--events") o.events = std::stoi(value);
        else if (key == "--rate") o.rate = std::stod(value);
        else if (key == "--stalled") o.stalled = value == "1";
        else if (key == "--payload") o.payload = std::stoi(value);
        else if (key == "--threads") o.threads = std::stoi(value);
        else throw std::runtime_error("unknown option " + key);
    }
    return o;
}

// ---- the clients' process ----

struct ClientRun {
    std::uint16_t port = 0;
    std::string token;
    std::string device;
    int clients = 0;
    bool stalled = false;

    std::atomic<int> ready{0};
    std::atomic<int> finished{0};
    asio::steady_timer* resume = nullptr;  // the stalled client waits on it

    std::mutex mutex;
    std::vector<std::int64_t> delays;  // ns, every event of every reading client
    std::vector<std::uint64_t> received;
    std::int64_t first_published = std::numeric_limits<std::int64_t>::max();
    std::int64_t last_received = 0;
    double cpu_start = 0;  // the clients' process, once every client is ready
};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// One subscriber: connects, subscribes, answers "ready" once its subscription is in force
// (the status reply comes after it), then reads events until the end marker.
awaitable<void> subscriber(ClientRun& run, bool stalls) {
    auto executor = co_await asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(executor);
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.open(asio::ip::tcp::v4());
    if (stalls) socket.set_option(asio::socket_base::receive_buffer_size(4096));
    // Each operation is built in a statement of its own: g++ 12 mishandles temporaries in
    // a co_await operand.
    const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), run.port);
    auto connect = socket.async_connect(server, use_awaitable);
    co_await std::move(connect);
    const std::string target = "/ws?token=" + run.token;
    auto handshake = ws.async_handshake("127.0.0.1", target, use_awaitable);
    co_await std::move(handshake);
    ws.text(true);
    const std::string subscribe = R"({"type":"subscribe","data":{"device_ids":[")" + run.device + R"("]}})";
    auto write_subscribe = ws.async_write(asio::buffer(subscribe), use_awaitable);
    co_await std::move(write_subscribe);
    const std::string status = R"({"type":"get_scheduler_status"})";
    auto write_status = ws.async_write(asio::buffer(status), use_awaitable);
    co_await std::move(write_status);
    beast::flat_buffer buffer;
    for (;;) {
        auto read = ws.async_read(buffer, use_awaitable);
        co_await std::move(read);
        const auto text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (text.find("scheduler_status") != std::string::npos) break;
    }
    if (++run.ready == run.clients + (run.stalled ? 1 : 0)) {
        run.cpu_start = bench::process_cpu_seconds();
        say("READY");
    }
    if (stalls) {
        auto wait = run.resume->async_wait(asio::as_tuple(use_awaitable));
        co_await std::move(wait);
    }

    std::vector<std::int64_t> delays;
    std::uint64_t received = 0;
    std::int64_t first_published = std::numeric_limits<std::int64_t>::max(), last_received = 0;
    constexpr std::string_view marker = R"("last_error":")";
    for (;;) {
        auto read = ws.async_read(buffer, use_awaitable);
        co_await std::move(read);
        const auto at = now_ns();
        const auto text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        const auto start = text.find(marker);
        if (start == std::string::npos) continue;
        const char* digits = text.data() + start + marker.size();
        if (std::string_view(digits, 3) == "end") break;
        std::int64_t published = 0;
        std::from_chars(digits, text.data() + text.size(), published);
        ++received;
        last_received = at;
        first_published = std::min(first_published, published);
        if (!stalls) delays.push_back(at - published);
    }
    if (!stalls) {
        std::lock_guard lock(run.mutex);
        run.delays.insert(run.delays.end(), delays.begin(), delays.end());
        run.received.push_back(received);
        run.first_published = std::min(run.first_published, first_published);
        run.last_received = std::max(run.last_received, last_received);
    }
    if (stalls) {
        say(fmt::format("STALLED {}", received));
    } else if (++run.finished == run.clients) {
        // Every reading client is through: report, then let the stalled one read.
        std::lock_guard lock(run.mutex);
        std::sort(run.delays.begin(), run.delays.end());
        auto at = [&](double q) {
            if (run.delays.empty()) return 0.0;
            return static_cast<double>(
                       run.delays[static_cast<std::size_t>(q * static_cast<double>(run.delays.size() - 1))]) *
                   1e-3;
        };
        std::uint64_t total = 0, fewest = std::numeric_limits<std::uint64_t>::max();
        for (auto r : run.received) {
            total += r;
            fewest = std::min(fewest, r);
        }
        const double seconds = static_cast<double>(run.last_received - run.first_published) * 1e-9;
        say(fmt::format("RESULT {} {} {:.6f} {:.1f} {:.1f} {:.1f} {:.3f}", total, fewest, seconds, at(0.5), at(0.99),
                        at(1.0), bench::process_cpu_seconds() - run.cpu_start));
        if (run.stalled) run.resume->cancel();
    }
    // The server sends no close of its own; ours ends the connection.
    auto close = ws.async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
    co_await std::move(close);
}

int client_main(char** argv) {
    tcp_poller::raise_open_files_limit();
    ClientRun run;
    run.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    run.token = argv[3];
    run.device = argv[4];
    run.clients = std::stoi(argv[5]);
    run.stalled = std::string(argv[6]) == "1";
    asio::io_context io(2);
    asio::steady_timer resume(io, asio::steady_timer::time_point::max());
    run.resume = &resume;
    auto failed = [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            say(std::string("FAILED ") + x.what());
            std::_Exit(1);
        }
    };
    for (int i = 0; i < run.clients; ++i) asio::co_spawn(io, subscriber(run, false), failed);
    if (run.stalled) asio::co_spawn(io, subscriber(run, true), failed);
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    return 0;
}

// ---- the server's process ----

// "WS broadcast: пропущено N сообщений ...": the lines and the sum of their N.
std::pair<std::size_t, std::uint64_t> lag_warnings(const log::testing::LogCapture& capture) {
    std::uint64_t missed = 0;
    const auto lines = capture.lines("WARN");
    for (const auto& line : lines) {
        const auto digits = line.find_first_of("0123456789");
        if (digits != std::string::npos) missed += std::stoull(line.substr(digits));
    }
    return {lines.size(), missed};
}

// The client process's next report, past whatever else it printed (its log lines).
std::string next_report(bench::ChildProcess& clients) {
    for (;;) {
        auto line = clients.read_line();
        for (const char* word : {"READY", "RESULT ", "STALLED ", "FAILED "}) {
            if (line.starts_with(word)) return line;
        }
    }
}

int server_main(const char* self, const Options& o) {
    log::install();
    const auto open_files = tcp_poller::raise_open_files_limit();
    // The connections' own lines (one "new" and one "closed" each) are counted, not printed.
    zav::log::target("zav_server::api::ws").sinks().clear();
    log::testing::LogCapture capture("zav_server::api::ws");

    api::testing::ApiHarness harness("ws_fanout");
    api::testing::LoopbackServer server(harness.router_ptr(), {}, o.threads, std::chrono::milliseconds(0));
    const auto device = Uuid::new_v4();
    bench::ChildProcess clients({self, "--client", std::to_string(server.port()), harness.admin_token(),
                                 device.to_string(), std::to_string(o.clients), o.stalled ? "1" : "0"});
    if (const auto line = next_report(clients); line != "READY") throw std::runtime_error(line);

    auto publish = [&](std::string text) {
        harness.state().events.send(std::make_shared<const live::WsServerMessage>(
            live::WsServerMessage{live::DeviceStatus{device, true, std::move(text)}}));
    };
    const std::string padding(static_cast<std::size_t>(o.payload), ' ');
    bench::RssSampler rss;
    const double cpu_start = bench::process_cpu_seconds();
    const double publisher_start = bench::thread_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < o.events; ++i) {
        if (o.rate > 0) std::this_thread::sleep_until(started + std::chrono::duration<double>(i / o.rate));
        publish(std::to_string(now_ns()) + padding);
    }
    const double publisher_cpu = bench::thread_cpu_seconds() - publisher_start;
    const double publish_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    publish("end");
    const auto result = next_report(clients);
    const double server_cpu = bench::process_cpu_seconds() - cpu_start - publisher_cpu;
    rss.stop();
    const auto [warnings_before, missed_before] = lag_warnings(capture);
    std::string stalled;
    if (o.stalled) {
        const auto line = next_report(clients);  // "STALLED n"
        // Its forwarder writes the warning when it next receives, as the client drains.
        for (int i = 0; i < 200 && lag_warnings(capture).first == warnings_before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto [warnings, missed] = lag_warnings(capture);
        stalled = fmt::format(" | stalled client: received {} of {}, lag warnings {} (missed {})", line.substr(8),
                              o.events, warnings - warnings_before, missed - missed_before);
    }
    if (!result.starts_with("RESULT ")) throw std::runtime_error(result);
    unsigned long long total = 0, fewest = 0;
    double seconds = 0, p50 = 0, p99 = 0, worst = 0, client_cpu = 0;
    if (std::sscanf(result.c_str(), "RESULT %llu %llu %lf %lf %lf %lf %lf", &total, &fewest, &seconds, &p50, &p99,
                    &worst, &client_cpu) != 7) {
        throw std::runtime_error(result);
    }
    const double per_second = static_cast<double>(total) / seconds;
    std::printf(
        "clients %d, events %d of %d bytes, rate %s, server threads %d: published in %.3f s; delivered %.0f events/s (%.0f per "
        "client), lost per client %.1f on average (at most %llu); delay p50 %.0f us, p99 %.0f us, max %.0f us; "
        "server CPU %.3f s (%.1f us per delivery), publisher CPU %.3f s, clients' CPU %.3f s (2 threads); RSS %.1f -> %.1f MiB; lag warnings of the "
        "readers %zu (missed %llu); open files %llu%s\n",
        o.clients, o.events, 130 + o.payload, o.rate > 0 ? fmt::format("{:.0f}/s", o.rate).c_str() : "burst", o.threads,
        publish_seconds, per_second, per_second / o.clients,
        static_cast<double>(static_cast<unsigned long long>(o.clients) * static_cast<unsigned long long>(o.events) -
                            total) /
            o.clients,
        static_cast<unsigned long long>(o.events) - fewest, p50, p99, worst, server_cpu,
        server_cpu * 1e6 / static_cast<double>(total), publisher_cpu, client_cpu,
        static_cast<double>(rss.before()) / 1048576.0, static_cast<double>(rss.peak()) / 1048576.0, warnings_before,
        static_cast<unsigned long long>(missed_before), static_cast<unsigned long long>(open_files), stalled.c_str());
    std::fflush(stdout);
    // Every connection ends before the server and the channel go: a connection's forwarder
    // waits in the channel with a handler on the server's I/O context, which must not outlive it.
    for (int i = 0; i < 1000 && harness.state().events.receiver_count() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 7 && std::string(argv[1]) == "--client") return client_main(argv);
    return server_main(argv[0], parse(argc, argv));
} catch (const std::exception& e) {
    std::fprintf(stderr, "zav_ws_fanout_load: %s\n", e.what());
    return 1;
}
