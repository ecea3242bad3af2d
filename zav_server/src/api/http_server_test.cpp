// The HTTP front served in-process on 127.0.0.1:0, with the shared state built as start-up
// builds it over a database of the test MongoDB server.

#include "api/http_server.hpp"
#include "api/routes.hpp"
#include "db/test_database.hpp"
#include "log/log_capture.hpp"
#include "main/app_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zav::api {
namespace {

namespace asio = boost::asio;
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
std::vector<Reply> parse_replies(std::string raw, std::vector<bool> head_only) {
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

class HttpFront : public testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<db::testing::TestDatabase>("http");
        auto db = db::testing::run(db::Database::connect(db_->config()));
        config::ServerConfig config;
        config.jwt_secret = "secret";
        pieces_ = server::make_state_pieces(config, db);
        state_ = server::make_app_state(pieces_, "/tmp/zav-test.json", db);
        router_ = build_router(*state_);
        // A few routes of other shapes, to show matching and limits.
        auto echo = [](server::AppState&, Request& r) -> asio::awaitable<Response> {
            std::string text = r.path + "|" + std::string(r.param("id").value_or("-")) + "|" + r.body;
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

        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        std::promise<std::uint16_t> bound;
        asio::co_spawn(
            io_,
            [](std::shared_ptr<Router> router, std::promise<std::uint16_t>& bound) -> asio::awaitable<void> {
                auto acceptor = co_await bind_listener("127.0.0.1", 0);
                bound.set_value(acceptor.local_endpoint().port());
                co_await serve(std::move(acceptor), router);
            }(router_, bound),
            asio::detached);
        port_ = bound.get_future().get();
    }
    void TearDown() override {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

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
        if (!body.empty() || method == "POST" || method == "PUT") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        raw += "\r\n" + body;
        auto replies = parse_replies(exchange(raw), {method == "HEAD"});
        EXPECT_EQ(replies.size(), 1u) << method << " " << target;
        return replies.empty() ? Reply{} : replies.front();
    }

    std::unique_ptr<db::testing::TestDatabase> db_;
    server::StatePieces pieces_;
    std::shared_ptr<server::AppState> state_;
    std::shared_ptr<Router> router_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

TEST_F(HttpFront, StatusAnswersTheFixedRecord) {
    const auto r = request("GET", "/api/status");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"version":"0.1.1","uptime_secs":0,"active_connections":0,"devices_total":0,"devices_online":0})");
    // A target in absolute form, as a proxy sends it, is routed by its path.
    EXPECT_EQ(request("GET", "http://x:3700/api/status?a=1").body, r.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "*");
    EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers");

    const auto head = request("HEAD", "/api/status");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length"), "95");
    // Nothing follows the header of a HEAD reply.
    const auto raw = exchange("HEAD /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

TEST_F(HttpFront, CorsPreflightAndCrossOriginRefusals) {
    const auto pre = request("OPTIONS", "/api/users",
                             "Origin: http://elsewhere\r\nAccess-Control-Request-Method: DELETE\r\n"
                             "Access-Control-Request-Headers: authorization\r\n");
    EXPECT_EQ(pre.status, 200u);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(pre.header("Access-Control-Expose-Headers"), "<none>");
    EXPECT_EQ(pre.header("Vary"), "origin, access-control-request-method, access-control-request-headers");

    for (const char* target : {"/api/nothing", "/api/status/", "/api/devices/", "/api/devices//poll"}) {
        const auto r = request("GET", target, "Origin: http://elsewhere\r\n");
        EXPECT_EQ(r.status, 404u) << target;
        EXPECT_EQ(r.body, "") << target;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << target;
    }
}

TEST_F(HttpFront, MatchesLiteralsBeforeParametersAndAnswers405WithAllow) {
    EXPECT_EQ(request("GET", "/api/devices/traffic-stats").body, "/api/devices/traffic-stats|-|");
    EXPECT_EQ(request("GET", "/api/devices/a%20b").body, "/api/devices/a%20b|a b|");
    const auto wrong = request("GET", "/api/devices/import");
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(wrong.header("Allow"), "POST");
    EXPECT_EQ(request("POST", "/api/status").header("Allow"), "GET,HEAD");
    EXPECT_EQ(request("PATCH", "/api/devices/1").header("Allow"), "GET,HEAD,PUT,DELETE");
    EXPECT_EQ(request("GET", "/api/fail").status, 500u);
}

TEST_F(HttpFront, BodyLimitsPerPath) {
    EXPECT_EQ(request("POST", "/api/devices/import", "", std::string(64, 'x')).status, 200u);
    const auto over = request("POST", "/api/devices/import", "", std::string(65, 'x'));
    EXPECT_EQ(over.status, 413u);
    // A route that reads oversized bodies itself is told so.
    EXPECT_EQ(request("POST", "/api/devices/import-xls", "", std::string(65, 'x')).body,
              "/api/devices/import-xls|-||too large");
    // Every other path keeps the default 2 MiB.
    EXPECT_EQ(request("PUT", "/api/devices/1", "", std::string(default_body_limit, 'y')).status, 200u);
    EXPECT_EQ(request("PUT", "/api/devices/1", "", std::string(default_body_limit + 1, 'y')).status, 413u);
}

TEST_F(HttpFront, AProtectedRouteAnswers401FromTheHeadAlone) {
    // No token: 401 without asking for the body (no 100 Continue) and without reading it.
    const auto raw = exchange(
        "POST /api/guarded HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000\r\n\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
    EXPECT_NE(raw.find(R"({"error":"Missing Authorization header","code":"invalid_token"})"), std::string::npos);
    // With a token the body is read; over the limit it is refused with 413 after the token.
    auth::TokenClaims claims;
    claims.sub = "u";
    claims.username = "u";
    claims.iat = static_cast<std::uint64_t>(DateTime::now().unix_seconds());
    claims.exp = claims.iat + 60;
    const auto bearer = "Authorization: Bearer " + auth::sign_token(auth::SigningKey("secret"), claims) + "\r\n";
    EXPECT_EQ(request("POST", "/api/guarded", bearer, "{}").body, "/api/guarded|-|{}");
    EXPECT_EQ(request("POST", "/api/guarded", bearer, std::string(65, ' ')).status, 413u);
    EXPECT_EQ(request("POST", "/api/guarded", "", std::string(65, ' ')).status, 401u);
}

TEST_F(HttpFront, KeepsTheConnectionForSeveralRequests) {
    const auto raw = exchange(
        "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"
        "HEAD /api/status HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/devices/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto replies = parse_replies(raw, {false, true, false});
    ASSERT_EQ(replies.size(), 3u) << raw;
    EXPECT_EQ(replies[0].status, 200u);
    EXPECT_EQ(replies[1].status, 200u);
    EXPECT_EQ(replies[2].body, "/api/devices/7|7|");
}

TEST_F(HttpFront, TraceLogsEveryResponseAndServerErrorsAsFailures) {
    zav::log::testing::LogCapture trace("http::trace");
    request("GET", "/api/status?token=secret");
    request("GET", "/api/fail");
    const auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "DEBUG начало обработки запроса method=GET uri=/api/status?token=*** version=HTTP/1.1");
    EXPECT_TRUE(lines[1].starts_with("DEBUG запрос обработан method=GET uri=/api/status?token=*** status=200 latency="))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("DEBUG начало обработки запроса method=GET uri=/api/fail")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("DEBUG запрос обработан method=GET uri=/api/fail status=500 latency=")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("ERROR ошибка обработки запроса method=GET uri=/api/fail status=500 latency="))
        << lines[4];
    EXPECT_FALSE(trace.contains("secret"));
}

TEST_F(HttpFront, GarbageIsRefusedWith400) {
    EXPECT_EQ(exchange("NOT HTTP AT ALL\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
}

TEST(Trace, NeverWritesATokenParameter) {
    EXPECT_EQ(redact_target("/ws?token=eyJ.abc.def"), "/ws?token=***");
    EXPECT_EQ(redact_target("/ws?a=1&TOKEN=x&%74oken=y&b=token"), "/ws?a=1&TOKEN=***&%74oken=***&b=token");
    EXPECT_EQ(redact_target("/api/status"), "/api/status");
}

TEST(ApiError, BodyFormsAndEscapes) {
    EXPECT_EQ(api_error_json({401, "Missing Authorization header", ErrorCode::invalid_token, std::nullopt}),
              R"({"error":"Missing Authorization header","code":"invalid_token"})");
    EXPECT_EQ(api_error_json({403, "Нет \"прав\"\\\n", ErrorCode::forbidden, auth::Permission::users_manage}),
              R"({"error":"Нет \"прав\"\\\n","code":"forbidden","missing_permission":"users:manage"})");
    EXPECT_EQ(to_json(ImportResult{3}), R"({"imported":3})");
    EXPECT_EQ(to_json(PollStoppedResponse{false}), R"({"stopped":false})");
    const auto bare = Response::bare(403);
    EXPECT_TRUE(bare.body.empty());
    EXPECT_TRUE(bare.content_type.empty());
    EXPECT_EQ(Response::error({401, "x", ErrorCode::token_expired, std::nullopt}).status, 401u);
}

TEST(BindListener, TakesABracketedIpv6Address) {
    asio::io_context io;
    {
        // Only where the machine has IPv6 loopback.
        boost::system::error_code ec;
        tcp::acceptor probe(io);
        probe.open(tcp::v6(), ec);
        if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
        if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    }
    auto bound = asio::co_spawn(
        io, []() -> asio::awaitable<tcp::endpoint> { co_return (co_await bind_listener("[::1]", 0)).local_endpoint(); },
        asio::use_future);
    io.run();
    EXPECT_EQ(bound.get().address(), asio::ip::address_v6::loopback());
}

TEST(AcceptErrors, TransientOnesAreRetried) {
    namespace error = boost::asio::error;
    bool pause = false;
    EXPECT_TRUE(is_transient_accept_error(error::no_descriptors, &pause));
    EXPECT_TRUE(pause);
    EXPECT_TRUE(is_transient_accept_error(error::connection_aborted, &pause));
    EXPECT_FALSE(pause);
    EXPECT_FALSE(is_transient_accept_error(error::bad_descriptor));
    EXPECT_FALSE(is_transient_accept_error(error::operation_aborted));
}

}  // namespace
}  // namespace zav::api
