#pragma once
// The HTTP front served in-process on 127.0.0.1:0, with the shared state built as start-up
// builds it over a database of the test MongoDB server (HttpFront), the replies read back,
// and a client on a plain blocking socket (RawClient): shared by the front's tests.

#include "api/http_clients.hpp"
#include "api/http_server.hpp"
#include "api/loopback_server.hpp"
#include "api/routes.hpp"
#include "api/upgrade.hpp"
#include "db/test_database.hpp"
#include "log/log_capture.hpp"
#include "server/app_state.hpp"
#include "testing/eventually.hpp"
#include "testing/run_python.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zav::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

struct Reply {
    unsigned status = 0;
    std::string head;  // status line and headers
    std::string body;
    std::string header(std::string_view name) const {
        const std::string key = "\r\n" + std::string(name) + ": ";
        const auto at = head.find(key);
        if (at == std::string::npos) return "<none>";
        const auto start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// Splits everything the server wrote into replies (by Content-Length; HEAD replies have none).
inline std::vector<Reply> parse_replies(std::string raw, std::vector<bool> head_only) {
    std::vector<Reply> replies;
    for (bool head : head_only) {
        Reply r;
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) break;
        r.head = raw.substr(0, end + 2);
        r.status = static_cast<unsigned>(std::stoul(r.head.substr(9, 3)));
        raw.erase(0, end + 4);
        const auto length = r.header("Content-Length");
        const std::size_t n = head || length == "<none>" ? 0 : std::stoul(length);
        r.body = raw.substr(0, n);
        raw.erase(0, n);
        replies.push_back(std::move(r));
    }
    return replies;
}

class HttpFront : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<db::testing::TestDatabase>("http");
        auto db = db::testing::run(db::Database::connect(db_->config()));
        config::ServerConfig config;
        config.jwt_secret = "secret";
        pieces_ =
            server::make_state_pieces(config, db, server::ProcessBounds::make(descriptor_limit_, bounds_settings_));
        state_ = server::make_app_state(pieces_, "/tmp/zav-test.json", db);
        router_ = build_router(*state_);
        // A few routes of other shapes, to show matching and limits.
        auto echo = [](server::AppState&, Request& r) -> asio::awaitable<Response> {
            std::string text = r.path + "|" + std::string(r.param("id").value_or("-")) + "|" + r.body.text();
            if (r.body_too_large) text += "|too large";
            co_return Response::text(200, text);
        };
        router_->get("/api/devices/{id}", echo).put("/api/devices/{id}", echo).del("/api/devices/{id}", echo);
        router_->post("/api/devices/import", echo, {.body_limit = 64});
        router_->get("/api/devices/traffic-stats", echo);
        router_->post("/api/devices/import-xls", echo, {.body_limit = 64, .oversize_to_handler = true});
        router_->post("/api/guarded", echo, {.body_limit = 64, .access = Access::token()});
        router_->get("/api/fail", [](server::AppState&, Request&) -> asio::awaitable<Response> {
            throw std::runtime_error("boom");
            co_return Response::bare(200);
        });
        add_routes(*router_);

        // Stalled clients are dropped at once.
        server_.emplace(router_, limits_, 2, std::chrono::milliseconds(0), budget_);
        port_ = server_->port();
    }
    // Routes of a fixture's own, before the server starts.
    virtual void add_routes(Router&) {}
    void TearDown() override { server_.reset(); }

    // Sends `raw` (one or more requests) and reads until the server closes.
    std::string exchange(const std::string& raw) {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect({asio::ip::make_address("127.0.0.1"), port_});
        asio::write(socket, asio::buffer(raw));
        std::string out;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(out), ec);
        return out;
    }
    Reply request(const std::string& method, const std::string& target, const std::string& extra = "",
                  const std::string& body = "") {
        std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra;
        if (!body.empty() || method == "POST" || method == "PUT")
            raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        raw += "\r\n" + body;
        auto replies = parse_replies(exchange(raw), {method == "HEAD"});
        EXPECT_EQ(replies.size(), 1u) << method << " " << target;
        return replies.empty() ? Reply{} : replies.front();
    }

    ServerLimits limits_;
    std::shared_ptr<front::ClientBudget> budget_;  // none: the server makes one from limits_
    // The descriptor limit the process's bounds are built with (start-up reads it once).
    std::optional<std::size_t> descriptor_limit_ = system::descriptor_limit();
    // The settings the process's bounds are built with.
    server::BoundsSettings bounds_settings_;
    std::unique_ptr<db::testing::TestDatabase> db_;
    server::StatePieces pieces_;
    std::shared_ptr<server::AppState> state_;
    std::shared_ptr<Router> router_;
    std::optional<testing::LoopbackServer> server_;
    std::uint16_t port_ = 0;
};

// A client on a plain blocking socket that sends what it is told, when it is told.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        fd_ = socket.release();
    }
    RawClient(const RawClient&) = delete;
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;  // the server closed: what it wrote is still there to read
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Ends the connection as a client that closes its socket does (nothing more is sent).
    void close() {
        ::close(fd_);
        fd_ = -1;
    }
    // Ends the connection with a reset, as a client gone abruptly does.
    void reset() {
        const linger abrupt{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        close();
    }
    // Ends its sending, still reading the answer.
    void shut_write() { ::shutdown(fd_, SHUT_WR); }
    // Everything the server writes until it closes, or until `most` has passed
    // (then `closed` stays false), or until what it wrote holds `until`.
    std::string read_until_closed(std::chrono::milliseconds most, std::string_view until = {}) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + most;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
            char chunk[4096];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed = true;
                return out;
            }
            out.append(chunk, static_cast<std::size_t>(n));
            if (!until.empty() && out.find(until) != std::string::npos) return out;
        }
    }
    bool closed = false;

private:
    int fd_ = -1;
};

// POST `path` on `router` for a token with `permission`: reads a body of up to 160 KiB and answers
// its length.
inline void add_upload_route(Router& router, const std::string& path, auth::Permission permission) {
    router.post(path,
                [](server::AppState&, Request& r) -> asio::awaitable<Response> {
                    co_return Response::text(200, std::to_string(r.body.size()));
                },
                {.body_limit = 160 * 1024, .access = Access::need(permission)});
}

// GET `path` (by default /api/held, open) on `router`: answered once `released` holds, a request
// being answered until then.
inline void add_held_route(Router& router, const std::atomic<bool>& released, std::string_view path = "/api/held",
                           Access access = Access::open()) {
    router.get(path,
               [&released](server::AppState&, Request&) -> asio::awaitable<Response> {
                   asio::steady_timer timer(co_await asio::this_coro::executor);
                   while (!released) {
                       timer.expires_after(std::chrono::milliseconds(10));
                       co_await timer.async_wait(asio::use_awaitable);
                   }
                   co_return Response::text(200, "released");
               },
               {.access = access});
}

// How many of `clients` the server has closed by now.
inline long closed_count(std::vector<std::unique_ptr<RawClient>>& clients) {
    long count = 0;
    for (auto& c : clients) {
        if (!c->closed) c->read_until_closed(std::chrono::milliseconds(5));
        count += c->closed;
    }
    return count;
}

using shell::eventually;

// Everything but the body of each reply the server wrote: its status lines.
inline std::vector<std::string> status_lines(const std::string& raw) {
    std::vector<std::string> lines;
    for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
        lines.push_back(raw.substr(at, raw.find("\r\n", at) - at));
    }
    return lines;
}

// Heads as clients send them, by name: a browser's request with an administrator's token (every
// permission), the same with a 1 kB cookie, 4,000 bytes in 32 fields (the ordinary head at its
// largest), and those at the limits of a head: one target of 16 KiB, a hundred empty fields, a
// hundred fields of 150 bytes.
inline std::vector<std::pair<std::string, std::string>> heads_by_kind(const std::string& token) {
    const auto browser = [&](const std::string& extra) {
        return "GET /api/devices?limit=50 HTTP/1.1\r\nHost: zav.example.org:3700\r\nConnection: keep-alive\r\n"
               "sec-ch-ua: \"Chromium\";v=\"156\", \"Not_A Brand\";v=\"24\"\r\n"
               "Accept: application/json, text/plain, */*\r\nsec-ch-ua-mobile: ?0\r\n"
               "Authorization: Bearer " +
               token +
               "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/156.0.0.0 Safari/537.36\r\nsec-ch-ua-platform: \"Linux\"\r\nOrigin: https://zav.example.org\r\n"
               "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
               "Referer: https://zav.example.org/devices\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"
               "Accept-Language: ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7\r\n" +
               extra + "\r\n";
    };
    std::string ordinary = "GET /api/devices HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 31; ++i) ordinary += "X-F" + std::to_string(i % 10) + ": " + std::string(115, 'v') + "\r\n";
    ordinary.insert(ordinary.size() - 2, std::string(4000 - 2 - ordinary.size(), 'v'));
    ordinary += "\r\n";
    std::string empty = "GET / HTTP/1.1\r\n", wide = empty;
    for (int i = 0; i < 100; ++i) {
        empty += "a:\r\n";
        wide += "X-" + std::to_string(i) + ": " + std::string(150, 'z') + "\r\n";
    }
    return {{"a browser's, with an administrator's token", browser("")},
            {"the same with a 1 kB cookie", browser("Cookie: session=" + std::string(1000, 'c') + "\r\n")},
            {"4,000 bytes in 32 fields", ordinary},
            {"a target of 16 KiB",
             "GET /api/devices?search=" + std::string(16300, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
            {"a hundred empty fields", empty + "\r\n"},
            {"a hundred fields of 150 bytes", wide + "\r\n"}};
}

}  // namespace zav::api
