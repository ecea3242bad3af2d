// The HTTP front served in-process: the status record, CORS, routing, body limits, framing
// refusals, keep-alive, upgrade and streamed answers (the limits against slow clients are in
// front/limits_test.cpp).

#include "api/front/front_test_fixture.hpp"

#include <boost/asio/read_until.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>

namespace zav::api {
namespace {

TEST_F(HttpFront, StatusAnswersTheFixedRecord) {
    const auto r = request("GET", "/api/status");
    EXPECT_EQ(r.status, 200u);
    // The body is compared as text, so renaming or reordering a field fails here, as does a
    // counter that is not zero.
    EXPECT_EQ(r.body,
              R"({"version":"0.1.1","uptime_secs":0,"active_connections":0,"devices_total":0,"devices_online":0})");
    // A target in absolute form, as a proxy sends it, is routed by its path.
    EXPECT_EQ(request("GET", "http://x:3700/api/status?a=1").body, r.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "*");
    EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers");

    const auto head = request("HEAD", "/api/status");
    EXPECT_EQ(head.status, 200u);
    // 95 is the byte length of the record compared above: a HEAD reply announces the size its GET
    // would have.
    EXPECT_EQ(head.header("Content-Length"), "95");
    // Nothing follows the header of a HEAD reply.
    const auto raw = exchange("HEAD /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // A client on a kept connection would take stray bytes after the header for the start of the
    // next reply.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

// Two sides of cross-origin access: the preflight gets its permissions with an empty 200, and a
// 404 still carries the allow-origin field, without which a browser hides even the status from the
// calling script.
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

    // Paths are matched with nothing tidied: a trailing slash makes another path, and an empty
    // segment is no value for a path parameter.
    for (const char* target : {"/api/nothing", "/api/status/", "/api/devices/", "/api/devices//poll"}) {
        const auto r = request("GET", target, "Origin: http://elsewhere\r\n");
        EXPECT_EQ(r.status, 404u) << target;
        EXPECT_EQ(r.body, "") << target;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << target;
    }
}

// The fixture's handlers echo `path|parameter|body`, with `-` where the route has no parameter, so
// a body tells which route matched.
TEST_F(HttpFront, MatchesLiteralsBeforeParametersAndAnswers405WithAllow) {
    EXPECT_EQ(request("GET", "/api/devices/traffic-stats").body, "/api/devices/traffic-stats|-|");
    // The path is echoed as it was sent while the parameter is percent-decoded: `a%20b` becomes `a
    // b`.
    EXPECT_EQ(request("GET", "/api/devices/a%20b").body, "/api/devices/a%20b|a b|");
    // GET does not fall back to the parameter route as if `import` were a device: the literal path
    // is chosen first, it takes only POST, and the refusal lists just that.
    const auto wrong = request("GET", "/api/devices/import");
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(wrong.header("Allow"), "POST");
    // HEAD is listed beside GET although this test never registers it. The order of the methods
    // and the lack of spaces are part of the comparison.
    EXPECT_EQ(request("POST", "/api/status").header("Allow"), "GET,HEAD");
    EXPECT_EQ(request("PATCH", "/api/devices/1").header("Allow"), "GET,HEAD,PUT,DELETE");
    EXPECT_EQ(request("GET", "/api/fail").status, 500u);
}

TEST_F(HttpFront, BodyLimitsPerPath) {
    // The limit of this path is 64 bytes, and it is inclusive: 64 pass, 65 are refused.
    EXPECT_EQ(request("POST", "/api/devices/import", "", std::string(64, 'x')).status, 200u);
    const auto over = request("POST", "/api/devices/import", "", std::string(65, 'x'));
    EXPECT_EQ(over.status, 413u);
    // A route that reads oversized bodies itself is told so, with the bytes up to its limit
    // (also when the client waits for 100 Continue).
    EXPECT_EQ(request("POST", "/api/devices/import-xls", "", std::string(64, 'x') + "yz").body,
              "/api/devices/import-xls|-|" + std::string(64, 'x') + "|too large");
    const auto waited = exchange(
        "POST /api/devices/import-xls HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: 70\r\n\r\n" +
        std::string(70, 'w'));
    // The announced 70 bytes already exceed the limit of 64, yet the client is told to continue,
    // because this route answers for oversized bodies itself instead of leaving them to the 413.
    EXPECT_TRUE(waited.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << waited;
    EXPECT_NE(waited.find("|" + std::string(64, 'w') + "|too large"), std::string::npos) << waited;
    // Every other path keeps the default 2 MiB.
    EXPECT_EQ(request("PUT", "/api/devices/1", "", std::string(default_body_limit, 'y')).status, 200u);
    // One byte past the default turns 200 into 413, so a body of exactly `default_body_limit` is
    // still allowed.
    EXPECT_EQ(request("PUT", "/api/devices/1", "", std::string(default_body_limit + 1, 'y')).status, 413u);
}

TEST_F(HttpFront, AProtectedRouteAnswers401FromTheHeadAlone) {
    // No token: 401 without asking for the body (no 100 Continue) and without reading it.
    const auto raw = exchange(
        "POST /api/guarded HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000\r\n\r\n");
    // The million announced bytes are not sent, so a server that waited for them would have
    // nothing to answer yet.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
    EXPECT_NE(raw.find(R"({"error":"Missing Authorization header","code":"invalid_token"})"), std::string::npos);
    // With a token the body is read; over the limit it is refused with 413 after the token.
    auth::TokenClaims claims;
    claims.sub = "u";
    claims.username = "u";
    // Times are whole Unix seconds. With `exp` 60 past `iat` the token outlasts the three requests
    // below.
    claims.iat = static_cast<std::uint64_t>(DateTime::now().unix_seconds());
    claims.exp = claims.iat + 60;
    // The key has to be the one the fixture's server verifies with, or the requests below would
    // end in 401 before reaching the route.
    const auto bearer = "Authorization: Bearer " + auth::sign_token(auth::SigningKey("secret"), claims) + "\r\n";
    EXPECT_EQ(request("POST", "/api/guarded", bearer, "{}").body, "/api/guarded|-|{}");
    EXPECT_EQ(request("POST", "/api/guarded", bearer, std::string(65, ' ')).status, 413u);
    // The same 65 bytes as above, now without a token: 401 instead of 413 shows that the token is
    // judged before the size.
    EXPECT_EQ(request("POST", "/api/guarded", "", std::string(65, ' ')).status, 401u);
}

// The client's address is the connection's peer: headers that name another are not believed.
class HttpFrontPeer : public HttpFront {
    // Extends the fixture's route setup with a handler that returns the address the server
    // recorded for the connection.
    void add_routes(Router& router) override {
        router.get("/api/peer", [](server::AppState&, Request& r) -> asio::awaitable<Response> {
            co_return Response::text(200, r.client_address);
        });
    }
};

TEST_F(HttpFrontPeer, TheClientsAddressIsTheConnectionsPeer) {
    // Two different loopback addresses, because a server that answered with a constant would pass
    // with one.
    for (const std::string from : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(from);
        asio::io_context io;
        tcp::socket socket(io);
        socket.open(tcp::v4());
        // Binding before connecting fixes the source address, which the kernel would otherwise
        // choose; port 0 leaves the port to it. The socket has to be open already, as a closed one
        // cannot be bound.
        socket.bind({asio::ip::make_address(from), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), port_});
        asio::write(socket, asio::buffer(std::string("GET /api/peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                     "X-Forwarded-For: 10.9.8.7\r\nX-Real-IP: 10.9.8.7\r\n"
                                                     "Forwarded: for=10.9.8.7\r\n\r\n")));
        std::string raw;
        boost::system::error_code ec;
        // `Connection: close` makes the end of the stream the end of the reply. The read then
        // finishes with an end-of-file error, which this overload stores in `ec` instead of
        // throwing.
        asio::read(socket, asio::dynamic_buffer(raw), ec);
        const auto replies = parse_replies(raw, {false});
        ASSERT_EQ(replies.size(), 1u) << raw;
        EXPECT_EQ(replies[0].status, 200u);
        EXPECT_EQ(replies[0].body, from);
    }
}

// The server's side of a connection keeps a send buffer of its bound, whatever the system's
// default: a client that does not read leaves the kernel that much of its answers, not megabytes.
TEST_F(HttpFront, AConnectionsSendBufferIsItsBound) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    // Sent without `Connection: close`, because the server's socket has to stay open until the
    // descriptors are scanned. Waiting for the reply matters too: before it, the connection may
    // still sit in the listen queue with no descriptor of its own.
    asio::write(socket, asio::buffer(std::string("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string raw;
    asio::read_until(socket, asio::dynamic_buffer(raw), "\r\n\r\n");  // accepted and served
    // The server runs in this process: its socket of the connection is the one whose peer is this client.
    const auto mine = socket.local_endpoint().port();
    // Stays empty when no descriptor matches, so a socket that was not found is told apart from a
    // wrong size.
    std::optional<int> send_buffer;
    // Goes through the open descriptors of the process. Plain files and the directory being listed
    // are skipped because `getpeername` fails on them. The client's own socket does not match
    // either, since its peer port is the server's.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        // Set anew for each descriptor, because `getpeername` overwrites it with the size of the
        // address it found.
        socklen_t length = sizeof peer;
        // The family is checked before the port, since another kind of address may hold something
        // else in that place. The port is in network byte order, hence `ntohs`.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != mine)
            continue;
        int value = 0;
        socklen_t size = sizeof value;
        if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &size) == 0) send_buffer = value;
    }
    ASSERT_TRUE(send_buffer) << "the server's socket of the connection was not found";
    EXPECT_EQ(*send_buffer, static_cast<int>(2 * http_send_buffer));  // the kernel doubles what is set
}

// Three requests sent in one go are answered in order on one connection, and the `Connection:
// close` of the last ends the exchange.
TEST_F(HttpFront, KeepsTheConnectionForSeveralRequests) {
    const auto raw = exchange(
        "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"
        "HEAD /api/status HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/devices/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // One flag per reply tells the parser which of them answers a HEAD. The second reply announces
    // 95 bytes that do not follow; without its flag the parser would take the start of the third
    // reply for a body.
    const auto replies = parse_replies(raw, {false, true, false});
    ASSERT_EQ(replies.size(), 3u) << raw;
    EXPECT_EQ(replies[0].status, 200u);
    EXPECT_EQ(replies[1].status, 200u);
    EXPECT_EQ(replies[2].body, "/api/devices/7|7|");
}

TEST_F(HttpFront, NothingOfARequestCarriesOverToTheNextOnItsConnection) {
    // Bodies, path parameters, long targets and a refusal, one after the other on
    // one connection: each answer is its own request's alone.
    const std::string long_query(6000, 'q');
    const auto raw = exchange(
        "PUT /api/devices/5 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
        "GET /api/devices/traffic-stats?" +
        long_query +
        " HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/devices/8 HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /api/devices/import HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "OPTIONS /api/devices/9 HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/devices/10 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // None of the seven requests is a HEAD, so each reply is parsed together with its body.
    const auto replies = parse_replies(raw, std::vector<bool>(7, false));
    ASSERT_EQ(replies.size(), 7u) << raw.substr(0, 2000);
    EXPECT_EQ(replies[0].body, "/api/devices/5|5|body");
    // The long query does not show in the echo, and neither the parameter `5` nor the text `body`
    // of the request before is left over.
    EXPECT_EQ(replies[1].body, "/api/devices/traffic-stats|-|");
    EXPECT_EQ(replies[2].body, "/api/devices/8|8|");
    // The chunk `3\r\nabc` reaches the handler decoded, without its size line and the closing zero
    // chunk.
    EXPECT_EQ(replies[3].body, "/api/devices/import|-|abc");
    // The OPTIONS answer sets Allow-Methods. The 404 after it must not show that field, and its
    // Vary must be the plain value again, not one extended by the earlier answers.
    EXPECT_EQ(replies[4].status, 200u);
    EXPECT_EQ(replies[4].header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(replies[5].status, 404u);
    EXPECT_EQ(replies[5].header("Access-Control-Allow-Methods"), "<none>");
    EXPECT_EQ(replies[5].header("Vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(replies[6].body, "/api/devices/10|10|");
    EXPECT_EQ(replies[6].header("Connection"), "close");
}

TEST_F(HttpFront, TraceLogsEveryResponseAndServerErrorsAsFailures) {
    zav::log::testing::LogCapture trace("http::trace");
    request("GET", "/api/status?token=secret");
    request("GET", "/api/fail");
    const auto lines = trace.lines();
    // Both requests log a start and an end, and the 500 adds an ERROR line: 2 + 3 = 5.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    // Compared in full because nothing in it varies. The lines with a latency are compared by
    // their start, since that number differs from run to run.
    EXPECT_EQ(lines[0], "DEBUG начало обработки запроса method=GET uri=/api/status?token=*** version=HTTP/1.1");
    EXPECT_TRUE(lines[1].starts_with("DEBUG запрос обработан method=GET uri=/api/status?token=*** status=200 latency="))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("DEBUG начало обработки запроса method=GET uri=/api/fail")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("DEBUG запрос обработан method=GET uri=/api/fail status=500 latency="))
        << lines[3];
    EXPECT_TRUE(lines[4].starts_with("ERROR ошибка обработки запроса method=GET uri=/api/fail status=500 latency="))
        << lines[4];
    // Searches the captured lines as a whole, so the tails left open by the prefix checks are
    // covered as well.
    EXPECT_FALSE(trace.contains("secret"));
}

TEST_F(HttpFront, GarbageIsRefusedWith400) {
    // Twelve characters are exactly `HTTP/1.1 400`; the reason phrase and the rest of the answer
    // are left open.
    EXPECT_EQ(exchange("NOT HTTP AT ALL\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
}

// ---------------------------------------------------------------- the edge against hostile clients

TEST_F(HttpFront, RequestsWhoseBodyEndIsUnknownAreRefusedAndNeverReadAsTheNextRequest) {
    // Appended after a doubtful body: if the server read on, this GET would be answered and a
    // second status line would show up.
    const std::string smuggled = "GET /api/devices/9 HTTP/1.1\r\nHost: x\r\n\r\n";
    // `replies` holds the expected status lines in order. `zz` is not a hexadecimal size, and a
    // size of 2 takes `ab`, after which `cd` stands where `\r\n` belongs. In the last case chunked
    // is the final coding, so the end of the body is known and both requests are served.
    const struct {
        std::string name;
        std::string request;
        std::vector<std::string> replies;
    } cases[] = {
        {"gzip alone",
         "POST /api/devices/import HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
         {"HTTP/1.1 400 Bad Request"}},
        {"chunked not last",
         "POST /api/devices/import HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
         {"HTTP/1.1 400 Bad Request"}},
        {"two fields, chunked first",
         "POST /api/devices/import HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" +
             smuggled,
         {"HTTP/1.1 400 Bad Request"}},
        {"length and chunked",
         "POST /api/devices/import HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n" +
             smuggled,
         {"HTTP/1.1 400 Bad Request"}},
        {"bad chunk size",
         "POST /api/devices/import HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
         {"HTTP/1.1 400 Bad Request"}},
        {"chunk longer than said",
         "POST /api/devices/import HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n",
         {"HTTP/1.1 400 Bad Request"}},
        // The sound forms are served, and keep-alive goes on after them.
        {"chunked",
         "POST /api/devices/import HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
             std::string("GET /api/devices/9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection per case, because the server closes it at the end of each.
        RawClient client(port_);
        client.send(c.request);
        const auto raw = client.read_until_closed(std::chrono::seconds(10));
        // The connection has to be ended by the server, not merely fall silent for ten seconds.
        EXPECT_TRUE(client.closed);
        EXPECT_EQ(status_lines(raw), c.replies) << raw;
    }
}

TEST_F(HttpFront, AnswersAreFramedForTheClientsVersionAndKeepAlive) {
    // A test may add routes to the fixture's router as long as it does so before sending the
    // request that needs them.
    router_->del("/api/empty",
                 [](server::AppState&, Request&) -> asio::awaitable<Response> { co_return Response::bare(204); });
    router_->get("/api/own-framing", [](server::AppState&, Request&) -> asio::awaitable<Response> {
        // Framing fields of the handler's own: the server frames the message itself.
        auto response = Response::text(200, "four");
        // `four` is 4 bytes, so the 999 must not reach the client, which would wait for 995 more.
        // In the same way `keep-alive` has to give way to the `close` that the request asks for.
        response.headers.emplace_back("Content-Length", "999");
        response.headers.emplace_back("Connection", "keep-alive");
        response.headers.emplace_back("X-Extra", "  yes ");
        co_return response;
    });
    // `head_only` and `replies` run in parallel, one entry per request in `sent`. In HTTP/1.0 the
    // default is reversed: the connection closes without a Connection field, and keeping it is
    // what gets announced. The 17 is the length of `/api/devices/3|3|`.
    const struct {
        std::string name;
        std::string sent;
        std::vector<bool> head_only;
        // Per reply: status line, Connection, Content-Length, body.
        std::vector<std::vector<std::string>> replies;
    } cases[] = {
        {"HTTP/1.0 closes by default",
         "GET /api/status HTTP/1.0\r\n\r\n",
         {false},
         {{"HTTP/1.0 200 OK", "<none>", "95",
           R"({"version":"0.1.1","uptime_secs":0,"active_connections":0,"devices_total":0,"devices_online":0})"}}},
        {"HTTP/1.0 kept alive when asked",
         "HEAD /api/status HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /api/devices/3 HTTP/1.0\r\n\r\n",
         {true, false},
         {{"HTTP/1.0 200 OK", "keep-alive", "95", ""}, {"HTTP/1.0 200 OK", "<none>", "17", "/api/devices/3|3|"}}},
        {"no content, then the next request",
         "DELETE /api/empty HTTP/1.1\r\nHost: x\r\n\r\nGET /api/own-framing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         {false, false},
         {{"HTTP/1.1 204 No Content", "<none>", "0", ""}, {"HTTP/1.1 200 OK", "close", "4", "four"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.send(c.sent);
        const auto raw = client.read_until_closed(std::chrono::seconds(10));
        EXPECT_TRUE(client.closed);
        const auto replies = parse_replies(raw, c.head_only);
        // Has to stop the test on a mismatch, because the loop uses one index for both lists.
        ASSERT_EQ(replies.size(), c.replies.size()) << raw;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const auto& r = replies[i];
            // The extra parentheses keep the commas inside the braces from being read as separate
            // macro arguments. Comparing the four values as one vector shows them together when
            // one is wrong.
            EXPECT_EQ((std::vector<std::string>{r.head.substr(0, r.head.find("\r\n")), r.header("Connection"),
                                                r.header("Content-Length"), r.body}),
                      c.replies[i])
                << raw;
        }
        // Each field once, the handler's other fields as it gave them (trimmed).
        for (const auto& r : replies)
            EXPECT_EQ(r.head.find("Content-Length", r.head.find("Content-Length") + 1), std::string::npos);
        // Only this case requests `/api/own-framing`, as its second request, so only here does
        // `replies[1]` exist with that field.
        if (c.name.starts_with("no content")) {
            EXPECT_EQ(replies[1].header("X-Extra"), "yes");
        }
    }
}

TEST_F(HttpFront, PythonsClientReadsEveryAnswerOnOneConnection) {
    router_->del("/api/empty",
                 [](server::AppState&, Request&) -> asio::awaitable<Response> { co_return Response::bare(204); });
    // Python's http.client, strict about framing, sends every request on the one connection
    // it opened, and prints each answer with the local port it was read on.
    const auto run = zav::shell::run_python_script(R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
ports = set()
for method, path, body in [("GET", "/api/status", None), ("HEAD", "/api/status", None),
                           ("DELETE", "/api/empty", None), ("GET", "/api/nothing", None),
                           ("OPTIONS", "/api/users", None), ("PUT", "/api/devices/5", "abc"),
                           ("POST", "/api/devices/import", "x" * 65), ("GET", "/api/devices/6", None)]:
    c.request(method, path, body=body)
    ports.add(c.sock.getsockname()[1])
    r = c.getresponse()
    data = r.read()
    print(method, path, r.status, r.getheader("Content-Length"), r.getheader("Connection"), data.decode())
print("connections", len(ports))
)",
                                                   std::to_string(port_));
    // An answer that `http.client` rejects, or one that takes longer than its ten seconds, raises
    // in the script and gives a non-zero status.
    ASSERT_EQ(run.status, 0) << run.output;
    // `None` is a field that was not sent. After the 413 with `close`, `http.client` opens a new
    // connection by itself for the last request, hence two local ports. A body longer or shorter
    // than announced would garble the next status line and fail the script.
    EXPECT_EQ(run.output,
              "GET /api/status 200 95 None "
              R"({"version":"0.1.1","uptime_secs":0,"active_connections":0,"devices_total":0,"devices_online":0})"
              "\nHEAD /api/status 200 95 None "
              "\nDELETE /api/empty 204 0 None "
              "\nGET /api/nothing 404 0 None "
              "\nOPTIONS /api/users 200 0 None "
              "\nPUT /api/devices/5 200 20 None /api/devices/5|5|abc"
              // Over its path's limit: answered, and the connection closes after it.
              "\nPOST /api/devices/import 413 56 close Failed to buffer the request body: length limit exceeded"
              "\nGET /api/devices/6 200 17 None /api/devices/6|6|"
              "\nconnections 2");
}

TEST_F(HttpFront, FailureOutsideAHandlerIsLoggedAndAnswered500) {
    zav::log::testing::LogCapture server_log("zav_server::api::server");
    router_->get("/api/odd-header", [](server::AppState&, Request&) -> asio::awaitable<Response> {
        // A header name longer than any the HTTP library can write.
        auto response = Response::bare(200);
        // The handler itself succeeds; the failure comes only when the server writes out the
        // answer.
        response.headers.emplace_back(std::string(70'000, 'X'), "1");
        co_return response;
    });
    // Nothing of the broken answer had been sent, so the client can still be given a complete 500.
    EXPECT_EQ(request("GET", "/api/odd-header").status, 500u);
    EXPECT_TRUE(server_log.contains("GET /api/odd-header")) << ::testing::PrintToString(server_log.lines());
}

TEST_F(HttpFront, UpgradeGetsTheBytesReadBeyondItsRequest) {
    router_->get("/api/echo-upgrade", [](server::AppState&, Request&) -> asio::awaitable<Response> {
        auto response = Response::bare(101);
        response.upgrade = [](Upgrade& upgrade) -> asio::awaitable<void> {
            // Echoes what the server had already read, then one more read of its own.
            std::string out = "early:" + beast::buffers_to_string(upgrade.already_read.data());
            // Comes after the copy into `out`, because `consume` invalidates the data it removes.
            upgrade.already_read.consume(upgrade.already_read.size());
            // `asio::buffer` only points at `out`, which lives in the coroutine's frame and so
            // lasts until the write is done.
            co_await asio::async_write(upgrade.stream, asio::buffer(out), asio::use_awaitable);
        };
        co_return response;
    });
    RawClient client(port_);
    // `first frame` is sent together with the request, so the server can read it along with the
    // header, before the upgrade has begun.
    client.send("GET /api/echo-upgrade HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nfirst frame");
    // No status line comes first: on an upgrade the server sends nothing itself, and even the 101
    // header is left to the callback.
    EXPECT_EQ(client.read_until_closed(std::chrono::seconds(5)), "early:first frame");
}

// ---------------------------------------------------------------- streamed answers

// GET /api/parts?count=N&fail=K: the body "[head]" followed by N parts of 10 KiB, each of its
// own letter, with an empty part among them; with `fail` the stream throws instead of giving
// part K (0: before any part of the stream).
class HttpFrontStreamed : public HttpFront {
protected:
    void SetUp() override {
        // The base goes first, because it sets up the `router_` used on the next line.
        HttpFront::SetUp();
        router_->get("/api/parts", [](server::AppState&, Request& r) -> asio::awaitable<Response> {
            // Gives -1 for an absent key. `std::stoi` stops at the first character that is not a
            // digit, so `count=50&fail=30` gives 50 and 30. A `fail` of -1 matches no part, since
            // they are counted from 0.
            const auto number = [&r](std::string_view key) {
                const auto at = r.query.find(std::string(key) + "=");
                return at == std::string::npos ? -1 : std::stoi(r.query.substr(at + key.size() + 1));
            };
            auto response = Response::json("[head]");
            // The stream function is called once per part, so the position has to outlive a call.
            // The pointer lets it change inside a lambda that is not `mutable`, and copies of the
            // function share it.
            auto next = std::make_shared<int>(0);
            // A call yields the next part, and `nullopt` ends the answer. The captured values live
            // in the lambda object, not in the coroutine's frame, so `response.stream` has to
            // outlive the call being awaited.
            response.stream = [next, count = number("count"),
                               fail = number("fail")]() -> asio::awaitable<std::optional<std::string>> {
                const int i = (*next)++;
                // Tested before the count, so `fail=0` throws on the very first call.
                if (i == fail) throw zav::Error("курсор потерян");
                if (i >= count) co_return std::nullopt;
                // In chunked coding a chunk of size zero is the end mark, so an empty part has to
                // be sent as nothing at all.
                if (i == 1) co_return std::string();  // must not end the chunked body
                co_return std::string(10 * 1024, static_cast<char>('a' + i % 26));
            };
            co_return response;
        });
    }
    // Builds what the handler above sends and has to change along with it. Part 1 adds nothing:
    // `expected(3)` is `[head]`, 10240 times `a` and 10240 times `c`, 20486 bytes.
    static std::string expected(int count) {
        std::string body = "[head]";
        for (int i = 0; i < count; ++i) {
            if (i != 1) body += std::string(10 * 1024, static_cast<char>('a' + i % 26));
        }
        return body;
    }
    testing::ClientRead curl(const std::string& target) { return testing::read_with_curl(server_->url(target)); }
    testing::ClientRead python(const std::string& target) { return testing::read_with_python(port_, target); }
};

TEST_F(HttpFrontStreamed, ChunkedAnswerReadsWholeByCurlAndPython) {
    // Part 1 is empty, so 119 parts of 10240 bytes and the 6 bytes of `[head]` make 1218566.
    // `[head]` travels as a chunk of its own.
    const auto want = expected(120);  // 1.2 MB over 120 chunks
    const auto by_curl = curl("/api/parts?count=120");
    EXPECT_EQ(by_curl.status, 0) << by_curl.outcome;
    EXPECT_NE(by_curl.head.find("Transfer-Encoding: chunked"), std::string::npos) << by_curl.head;
    // A chunked message must not carry a length as well, since the two would give the client
    // different ends.
    EXPECT_EQ(by_curl.head.find("Content-Length"), std::string::npos) << by_curl.head;
    EXPECT_NE(by_curl.head.find("Content-Type: application/json"), std::string::npos) << by_curl.head;
    EXPECT_NE(by_curl.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << by_curl.head;
    // With `==` inside `EXPECT_TRUE` a mismatch prints the two sizes instead of more than a
    // megabyte of letters.
    EXPECT_TRUE(by_curl.body == want) << "curl read " << by_curl.body.size() << " bytes of " << want.size();

    const auto by_python = python("/api/parts?count=120");
    EXPECT_EQ(by_python.status, 0) << by_python.head;
    EXPECT_EQ(by_python.outcome, "whole " + std::to_string(want.size())) << by_python.head;
    EXPECT_NE(by_python.head.find("Transfer-Encoding: chunked"), std::string::npos) << by_python.head;
    EXPECT_TRUE(by_python.body == want) << "python read " << by_python.body.size() << " bytes of " << want.size();
}

// Once the header with its 200 is out, a failing stream cannot become a 500. The final zero chunk
// is left out instead, and by its absence both clients notice that the body was cut.
TEST_F(HttpFrontStreamed, FailureAfterTheHeadLeavesTheBodyIncompleteAndIsLogged) {
    zav::log::testing::LogCapture server_log("zav_server::api::server");
    for (const auto* target : {"/api/parts?count=50&fail=30", "/api/parts?count=50&fail=0"}) {
        SCOPED_TRACE(target);
        const auto by_curl = curl(target);
        // 18: "transfer closed with outstanding read data remaining".
        EXPECT_EQ(by_curl.status, 18) << by_curl.outcome;
        // Holds for `fail=0` as well, because the header does not wait for the first part of the
        // stream.
        EXPECT_NE(by_curl.head.find("HTTP/1.1 200"), std::string::npos) << by_curl.head;
        const auto by_python = python(target);
        EXPECT_TRUE(by_python.outcome.starts_with("incomplete ")) << by_python.head;
        // What arrived is the start of the answer, never a whole shorter one.
        EXPECT_TRUE(expected(50).starts_with(by_python.body));
    }
    const auto errors = server_log.lines("ERROR");
    // Two targets, each read by two clients, make four failures. The first is curl's read of the
    // first target.
    ASSERT_EQ(errors.size(), 4u) << ::testing::PrintToString(server_log.lines());
    // Only the start and the end of the message are fixed; the amount sent, which stands between
    // them, is left open.
    EXPECT_TRUE(errors[0].starts_with("Сбой передачи ответа GET /api/parts?count=50&fail=30 после отправки "))
        << errors[0];
    EXPECT_TRUE(errors[0].ends_with(": курсор потерян")) << errors[0];
}

TEST_F(HttpFrontStreamed, HeadKeepAliveAndHttp10) {
    // HEAD: the head alone; the connection then serves the next request, after a whole
    // streamed answer as well.
    const auto raw = exchange(
        "HEAD /api/parts?count=3 HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/parts?count=3 HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/devices/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_lines(raw), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}))
        << raw.substr(0, 400);
    // The GET's reply has to begin right where the HEAD's header ends. The next search starts from
    // there, as one from the beginning would find the first blank line again.
    const auto second = raw.find("\r\n\r\n") + 4;
    ASSERT_TRUE(raw.substr(second).starts_with("HTTP/1.1 200 OK")) << "HEAD sent a body";
    const auto body = raw.find("\r\n\r\n", second) + 4;
    // Chunk sizes are hexadecimal: `2800` is 2 * 4096 + 8 * 256 = 10240. The empty part leaves no
    // trace, so `c` follows `a` directly.
    std::string chunks = "6\r\n[head]\r\n";
    chunks += "2800\r\n" + std::string(10 * 1024, 'a') + "\r\n2800\r\n" + std::string(10 * 1024, 'c') + "\r\n0\r\n\r\n";
    EXPECT_TRUE(raw.substr(body).starts_with(chunks + "HTTP/1.1 200 OK")) << raw.substr(body, 40);
    EXPECT_TRUE(raw.ends_with("/api/devices/7|7|"));

    // HTTP/1.0 knows no chunks: the body as it is, ended by the close.
    const auto old = exchange("GET /api/parts?count=3 HTTP/1.0\r\n\r\n");
    const auto end = old.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << old;
    const auto head = old.substr(0, end);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK")) << head;
    // With neither field present only the close marks the end of the body, so this connection
    // cannot be kept.
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_TRUE(old.substr(end + 4) == expected(3));
}

TEST(Trace, NeverWritesATokenParameter) {
    EXPECT_EQ(redact_target("/ws?token=eyJ.abc.def"), "/ws?token=***");
    // Names are matched in either case and after percent-decoding (`%74` is `t`) but written as
    // they came. The value `token` of `b` stays, since only names count.
    EXPECT_EQ(redact_target("/ws?a=1&TOKEN=x&%74oken=y&b=token"), "/ws?a=1&TOKEN=***&%74oken=***&b=token");
    EXPECT_EQ(redact_target("/api/status"), "/api/status");
}

TEST(ApiError, BodyFormsAndEscapes) {
    // Without a permission its field is left out, not written as null.
    EXPECT_EQ(api_error_json({401, "Missing Authorization header", ErrorCode::invalid_token, std::nullopt}),
              R"({"error":"Missing Authorization header","code":"invalid_token"})");
    // The quotes, the backslash and the line feed are escaped, while Cyrillic letters pass as they
    // are.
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
        // `bind` is tried only after a successful `open`, so `ec` keeps the first failure. The
        // enclosing block closes the probe before the real listener is bound.
        probe.open(tcp::v6(), ec);
        if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
        if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    }
    // The coroutine does not run until `io.run()`, so waiting on the future before that would
    // block for good. The endpoint is returned by value, because the acceptor is gone once the
    // coroutine ends.
    auto bound = asio::co_spawn(
        io, []() -> asio::awaitable<tcp::endpoint> { co_return (co_await bind_listener("[::1]", 0)).local_endpoint(); },
        asio::use_future);
    io.run();
    // `get()` rethrows whatever `bind_listener` threw, so a failed bind fails the test.
    EXPECT_EQ(bound.get().address(), asio::ip::address_v6::loopback());
}

TEST(AcceptErrors, TransientOnesAreRetried) {
    namespace error = boost::asio::error;
    bool pause = false;
    // Without free descriptors the next accept would fail at once as well, so the retry has to be
    // preceded by a pause.
    EXPECT_TRUE(is_transient_accept_error(error::no_descriptors, &pause));
    EXPECT_TRUE(pause);
    // Only that one client is gone, so accepting goes on at once. `pause` is still true from the
    // call above, which proves that the function also writes false.
    EXPECT_TRUE(is_transient_accept_error(error::connection_aborted, &pause));
    EXPECT_FALSE(pause);
    // A closed or cancelled listener will not recover, so these two end the accepting. The pointer
    // may be left out.
    EXPECT_FALSE(is_transient_accept_error(error::bad_descriptor));
    EXPECT_FALSE(is_transient_accept_error(error::operation_aborted));
}

}  // namespace
}  // namespace zav::api
