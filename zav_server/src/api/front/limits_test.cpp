// The HTTP front's limits against slow and stalled clients: deadlines, the least rates, the
// connection bound and its choice, the clients' descriptors' cap (from the descriptor limit of
// the process's bounds) as the server's own work takes and gives back descriptors, and the log
// line of a connection dropped after its head.

#include "api/front/front_test_fixture.hpp"
#include "auth/test_claims.hpp"
#include "auth/token.hpp"
#include "system/descriptors.hpp"

#include <algorithm>
#include <string>

namespace zav::api {
namespace {

class HttpFrontDeadlines : public HttpFront {
protected:
    HttpFrontDeadlines() {
        limits_.idle = limits_.head = limits_.body = limits_.write = std::chrono::milliseconds(400);
        limits_.body_rate = std::numeric_limits<std::size_t>::max();
    }
};

TEST_F(HttpFrontDeadlines, StalledRequestsGet408AndIdleConnectionsClose) {
    const struct {
        std::string name;
        std::string sent;
        std::string reply;  // status line, or "" for a close without a word
    } cases[] = {
        {"nothing sent", "", ""},
        {"half a head", "GET /api/status HTTP/1.1\r\nHo", "HTTP/1.1 408 Request Timeout"},
        {"half a body", "PUT /api/devices/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
         "HTTP/1.1 408 Request Timeout"},
        {"half a chunked body", "PUT /api/devices/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         "HTTP/1.1 408 Request Timeout"},
        {"idle after an answer", "GET /api/devices/2 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.send(c.sent);
        const auto started = std::chrono::steady_clock::now();
        const auto raw = client.read_until_closed(std::chrono::seconds(10));
        EXPECT_TRUE(client.closed);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
        const auto lines = status_lines(raw);
        EXPECT_EQ(lines.empty() ? "" : lines.front(), c.reply) << raw;
    }
}

TEST_F(HttpFrontDeadlines, ClientThatNeverReadsIsClosed) {
    RawClient client(port_);
    // Asks for a large answer many times over and reads none of it; the server's writes
    // stall once the socket buffers are full, and the write deadline ends the connection.
    std::string requests;
    for (int i = 0; i < 64; ++i)
        requests +=
            "PUT /api/devices/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1'000'000, 'z');
    client.send(requests);
    client.read_until_closed(std::chrono::seconds(20));
    EXPECT_TRUE(client.closed);
}

TEST_F(HttpFrontDeadlines, EachRequestRenewsTheIdleDeadline) {
    // Thirty requests 40 ms apart on one connection, a tenth of the idle limit of 0.4 s between
    // them (room for a busy machine) and at least 1.2 s in all; then the idle limit ends it.
    constexpr int requests = 30;
    RawClient client(port_);
    std::string raw;
    for (int i = 0; i < requests && !client.closed; ++i) {
        client.send("GET /api/devices/1 HTTP/1.1\r\nHost: x\r\n\r\n");
        raw += client.read_until_closed(std::chrono::milliseconds(40));
    }
    EXPECT_FALSE(client.closed) << raw;
    raw += client.read_until_closed(std::chrono::seconds(10));
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(status_lines(raw), std::vector<std::string>(requests, "HTTP/1.1 200 OK")) << raw;
}

// A short head deadline beside a long idle one.
class HttpFrontShortHead : public HttpFront {
protected:
    HttpFrontShortHead() {
        limits_.idle = std::chrono::seconds(20);
        limits_.head = std::chrono::milliseconds(300);
    }
};

TEST_F(HttpFrontShortHead, AnEarlierDeadlineEndsItsWaitWhileLaterOnesWait) {
    // Idle connections on every thread: each thread's deadlines are then far off.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A head that stalls beside them gets its 408 at its own deadline, not at theirs.
    RawClient stalled(port_);
    stalled.send("GET /api/status HTTP/1.1\r\nHo");
    const auto raw = stalled.read_until_closed(std::chrono::seconds(10));
    EXPECT_TRUE(stalled.closed);
    EXPECT_EQ(status_lines(raw), std::vector<std::string>{"HTTP/1.1 408 Request Timeout"});
    for (auto& c : idle) {
        EXPECT_EQ(c->read_until_closed(std::chrono::milliseconds(10)), "");
        EXPECT_FALSE(c->closed) << "an idle connection closed long before its deadline";
    }
}

class HttpFrontBound : public HttpFront {
protected:
    HttpFrontBound() {
        limits_.max_connections = 8;  // deadlines as deployed: no closing by time here
        // Longer than a busy machine takes to open the 40 below: no choice is made while
        // they open (one made then could rightly spare the newest silent ones, still in
        // their grace, and close heads), and the first status request makes it among all 40.
        limits_.start_grace = std::chrono::seconds(2);
    }
};

TEST_F(HttpFrontBound, ANewClientIsServedAndTheOnesHoldingLeastMakeRoom) {
    // Many more connections than the bound, idle ones and ones sending a head that never ends.
    // Each head has sent 2,000 bytes, four seconds' worth at the least rate, so that every
    // head stays ahead of every silent one however slowly a busy machine opens the 40.
    const auto stalled_head = "GET /api/status HTTP/1.1\r\nX-Pad: " + std::string(2000, 'p');
    std::vector<std::unique_ptr<RawClient>> hostile;
    const auto opening = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        hostile.push_back(std::make_unique<RawClient>(port_));
        if (i % 2) hostile.back()->send(stalled_head);
    }
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_LT(opened - opening, limits_.start_grace) << "the 40 took longer than the grace";
    // Every one past its start grace: from here on they may be closed to make room.
    std::this_thread::sleep_until(opened + limits_.start_grace + std::chrono::milliseconds(100));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request("GET", "/api/status").status, 200u);
    // Those closed to make room were closed without a word; the newest are still open.
    std::vector<bool> closed;
    for (auto& h : hostile) {
        EXPECT_EQ(h->read_until_closed(std::chrono::milliseconds(50)), "");
        closed.push_back(h->closed);
    }
    // Every idle one first; then the oldest heads. The first status request made room for
    // itself and the 40 at once; each later one made room for itself while the one before
    // it may still have been closing.
    for (std::size_t i = 0; i < closed.size(); i += 2) EXPECT_TRUE(closed[i]) << "idle connection " << i;
    const auto count = std::count(closed.begin(), closed.end(), true);
    EXPECT_GE(count, 33) << ::testing::PrintToString(closed);
    EXPECT_LE(count, 35) << ::testing::PrintToString(closed);
    EXPECT_FALSE(closed.back());
}

// The clients' descriptors' cap follows the server's own work: the process's limit less what
// it held as serving began, less what its own work may hold uncounted (here all but about
// thirty), less the descriptors its meters and device-server link hold now (tokens the test
// takes), less the reserve.
class HttpFrontOwnDescriptors : public HttpFront {
protected:
    HttpFrontOwnDescriptors() {
        limits_.max_connections = 1000;  // the bound out of the way
        limits_.start_grace = std::chrono::milliseconds(100);
        if (const auto limit = system::descriptor_limit()) {
            const auto kept = system::open_descriptors() + descriptor_reserve(*limit) + 40;
            limits_.own_descriptors = *limit - std::min(*limit, kept);
        }
    }
    void add_routes(Router& router) override { add_held_route(router, released_); }
    // The cap as serving began, from the front's line (written as the accept loop starts,
    // once the listener is bound).
    std::size_t cap_at_start() const {
        const std::string start = "Подключений клиентов не больше ";
        std::size_t cap = 0;
        eventually([&] {
            for (const auto& line : server_log_.lines("INFO")) {
                if (line.starts_with(start)) cap = std::stoul(line.substr(start.size()));
            }
            return cap != 0;
        });
        return cap;
    }

    std::atomic<bool> released_{false};
    zav::log::testing::LogCapture server_log_{"zav_server::api::server"};  // before the server starts
};

TEST_F(HttpFrontOwnDescriptors, ClientsMakeRoomAsTheServersOwnWorkTakesDescriptors) {
    if (!system::descriptor_limit()) GTEST_SKIP() << "the process has no descriptor limit";
    const auto cap = cap_at_start();
    // Eight being answered (the cap never falls below eight), the rest idle between requests,
    // one short of the cap.
    constexpr std::size_t answered = 8;
    ASSERT_GE(cap, answered + 6) << ::testing::PrintToString(server_log_.lines());
    std::vector<std::unique_ptr<RawClient>> busy, idle;
    for (std::size_t i = 0; i < answered; ++i) {
        busy.push_back(std::make_unique<RawClient>(port_));
        busy.back()->send("GET /api/held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    // Each idle one answered once, so accepted.
    for (std::size_t i = answered; i + 1 < cap; ++i) {
        idle.push_back(std::make_unique<RawClient>(port_));
        idle.back()->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(status_lines(idle.back()->read_until_closed(std::chrono::seconds(10), "\r\n\r\n")),
                  std::vector<std::string>{"HTTP/1.1 200 OK"});
    }
    // The clients' connections the server holds: those being answered and the idle ones open.
    const auto clients = [&] {
        std::size_t open = busy.size();
        for (auto& c : idle) {
            if (!c->closed) c->read_until_closed(std::chrono::milliseconds(5));
            open += !c->closed;
        }
        return open;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past their grace, and an upkeep's look
    EXPECT_EQ(clients(), cap - 1);

    // Three meters connect: the cap falls by three, and idle clients are closed until the rest
    // are within it, and no more (looked at again after the upkeep's next look).
    std::vector<system::HeldDescriptor> meters(3);
    EXPECT_TRUE(eventually([&] { return clients() <= cap - 3; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(clients(), cap - 3);

    // The own work takes all but the eight: every idle client is closed, none being answered,
    // and a new client waits in the listening queue.
    meters.resize(cap - answered);
    EXPECT_TRUE(eventually([&] { return clients() == answered; }, std::chrono::seconds(5)));
    RawClient waiting(port_);
    waiting.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(waiting.read_until_closed(std::chrono::milliseconds(1500)), "");

    // Given back: the server accepts again, and those being answered were never closed.
    meters.clear();
    EXPECT_EQ(status_lines(waiting.read_until_closed(std::chrono::seconds(10))),
              std::vector<std::string>{"HTTP/1.1 200 OK"});
    released_ = true;
    for (auto& c : busy) {
        EXPECT_EQ(status_lines(c->read_until_closed(std::chrono::seconds(10))),
                  std::vector<std::string>{"HTTP/1.1 200 OK"});
    }
}

// The connection bound and the descriptors' cap follow the descriptor limit of the process's
// bounds, which start-up read once, not one read again as serving begins: here the bounds say a
// thousand more than the process has, and the front's line names theirs.
class HttpFrontBoundsLimit : public HttpFront {
protected:
    HttpFrontBoundsLimit() {
        if (descriptor_limit_) *descriptor_limit_ += 1000;
    }
    zav::log::testing::LogCapture server_log_{"zav_server::api::server"};  // before the server starts
};

TEST_F(HttpFrontBoundsLimit, TheDescriptorsCapFollowsTheLimitOfTheProcesssBounds) {
    if (!descriptor_limit_) GTEST_SKIP() << "the process has no descriptor limit";
    const auto named = "предел дескрипторов " + std::to_string(*descriptor_limit_) + ",";
    EXPECT_TRUE(eventually([&] {
        const auto lines = server_log_.lines("INFO");
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(named) != std::string::npos; });
    })) << ::testing::PrintToString(server_log_.lines());
}

// The descriptors' cap full of bodies being read, six of one account and two of another, each
// begun and stalled (no least rate here: nothing ends by time), beside requests being answered
// (GET /api/held): only an account's first four bodies are kept for their uploads; its others
// are closed for newcomers.
class HttpFrontOperatorsBodies : public HttpFrontOwnDescriptors {
protected:
    HttpFrontOperatorsBodies() {
        limits_.max_connections = limits_.max_client_descriptors = 8;
        limits_.min_body_rate = 0;
        // The bodies and the answers may take the whole cap here, as before their shares: the
        // rule of an account's first four alone (shares_test.cpp shows the shares').
        limits_.shares = {.live_percent = 0, .answers_percent = 25, .bodies_percent = 75};
    }
    static std::string body_head(const std::string& account) {
        const auto claims =
            auth::testing::test_claims({auth::Permission::devices_read}, std::nullopt, account, account);
        return "POST /api/guarded HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
               auth::sign_token(auth::SigningKey("secret"), claims) + "\r\nContent-Length: 64\r\n\r\n";
    }
};

TEST_F(HttpFrontOperatorsBodies, AnAccountsBodiesPastItsFirstFourMakeRoomForNewClients) {
    std::vector<std::unique_ptr<RawClient>> many, other;
    for (int i = 0; i < 8; ++i) {
        auto& of = i < 6 ? many : other;
        of.push_back(std::make_unique<RawClient>(port_));
        of.back()->send(body_head(i < 6 ? "many" : "other") + std::string(10, 'b'));
    }
    std::this_thread::sleep_for(limits_.start_grace + std::chrono::milliseconds(500));
    const auto closed = closed_count;
    // Two newcomers being answered: each takes the place of one of the first account's bodies.
    std::vector<std::unique_ptr<RawClient>> held;
    for (long i = 1; i <= 2; ++i) {
        held.push_back(std::make_unique<RawClient>(port_));
        held.back()->send("GET /api/held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(eventually([&] { return closed(many) == i; })) << i;
    }
    // Then none is left to close: a third waits in the listening queue.
    RawClient waiting(port_);
    waiting.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(waiting.read_until_closed(std::chrono::milliseconds(1500)), "");
    EXPECT_EQ(closed(many), 2);
    EXPECT_EQ(closed(other), 0);

    // Those kept are read on and answered, and so is the third once the others are done.
    released_ = true;
    for (auto* clients : {&many, &other}) {
        for (auto& c : *clients) {
            if (c->closed) continue;
            c->send(std::string(54, 'b'));
            EXPECT_EQ(status_lines(c->read_until_closed(std::chrono::seconds(10))),
                      std::vector<std::string>{"HTTP/1.1 200 OK"});
        }
    }
    EXPECT_EQ(status_lines(waiting.read_until_closed(std::chrono::seconds(10))),
              std::vector<std::string>{"HTTP/1.1 200 OK"});
}

// The least rate, scaled down: after 300 ms a head must come at 1000 bytes/s, a body at
// 20,000 bytes/s; the phases' own deadlines stay as deployed (30 s and more).
class HttpFrontPace : public HttpFront {
protected:
    HttpFrontPace() {
        limits_.rate_grace = std::chrono::milliseconds(300);
        limits_.min_head_rate = 1000;
        limits_.min_body_rate = 20'000;
        limits_.log_interval = std::chrono::milliseconds(0);  // each drop on a line of its own
    }
};

TEST_F(HttpFrontPace, TricklingClientsGet408AndASteadyUploadIsServed) {
    const std::string head = "PUT /api/devices/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const struct {
        std::string name;
        std::string opening;  // sent at once
        std::string rest;     // then `piece` bytes every 100 ms
        std::size_t piece;
        std::string reply;   // the status line
        std::string logged;  // in the line of a connection dropped after its head; "" for none
    } cases[] = {
        {"a head at 10 bytes/s", "P", head.substr(1) + "Content-Length: 3\r\n\r\nabc", 1,
         "HTTP/1.1 408 Request Timeout", ""},
        {"a body at 10 bytes/s", head + "Content-Length: 1000\r\n\r\n", std::string(1000, 'b'), 1,
         "HTTP/1.1 408 Request Timeout", "PUT /api/devices/1: клиент передавал тело медленнее 20000 байт/с"},
        {"a chunked body at 10 bytes/s", head + "Transfer-Encoding: chunked\r\n\r\n",
         "3e8\r\n" + std::string(1000, 'c') + "\r\n0\r\n\r\n", 1, "HTTP/1.1 408 Request Timeout",
         "клиент передавал тело медленнее"},
        // 160,000 bytes over 1.6 s: four times the least rate, longer than the grace.
        {"a body at 100,000 bytes/s", head + "Content-Length: 160000\r\n\r\n", std::string(160'000, 'd'), 10'000,
         "HTTP/1.1 200 OK", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zav::log::testing::LogCapture server_log("zav_server::api::server");
        RawClient client(port_);
        const auto started = std::chrono::steady_clock::now();
        client.send(c.opening);
        std::string raw;
        for (std::size_t at = 0; at < c.rest.size() && !client.closed; at += c.piece) {
            raw += client.read_until_closed(std::chrono::milliseconds(100));
            client.send(std::string_view(c.rest).substr(at, c.piece));
        }
        raw += client.read_until_closed(std::chrono::seconds(20));
        EXPECT_TRUE(client.closed);
        // Well before the phases' own deadlines.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        const auto lines = status_lines(raw);
        EXPECT_EQ(lines.empty() ? "" : lines.front(), c.reply) << raw.substr(0, 200);
        const auto errors = server_log.lines("ERROR");
        if (c.logged.empty()) {
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
        } else {
            ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
            EXPECT_NE(errors.front().find(c.logged), std::string::npos) << errors.front();
        }
    }
}

TEST_F(HttpFront, AConnectionDroppedAfterItsHeadIsLoggedWithItsRequestAndCause) {
    zav::log::testing::LogCapture server_log("zav_server::api::server");
    {
        RawClient client(port_);
        client.send("PUT /api/devices/7?token=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf");
        client.read_until_closed(std::chrono::milliseconds(200));
    }  // gone with its body half sent
    const auto logged = [&] { return server_log.lines("ERROR"); };
    for (int i = 0; i < 100 && logged().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logged(), std::vector<std::string>{"Соединение закрыто без ответа на PUT /api/devices/7: клиент закрыл "
                                                 "соединение, не передав тело целиком"});
}

// The log of a storm: clients without a token, on several threads, each sending a login head
// and 13 bytes of a body of 100, then resetting. Each waits for the server's "100 Continue" to
// its head first, so that every one of them is a connection dropped after its head. One line
// per cause per interval, whose counts add up to the connections dropped, the last of them
// written when its interval has passed with no further drop; a failure of the server's own
// during the storm still has a line of its own each time.
class HttpFrontStorm : public HttpFront {
protected:
    HttpFrontStorm() { limits_.log_interval = std::chrono::seconds(1); }
};

TEST_F(HttpFrontStorm, DropsTheClientsCauseAreCountedAndTheServersOwnLoggedEach) {
    router_->get("/api/broken-stream", [](server::AppState&, Request&) -> asio::awaitable<Response> {
        auto response = Response::json("[");
        response.stream = []() -> asio::awaitable<std::optional<std::string>> {
            throw zav::Error("курсор потерян");
            co_return std::nullopt;
        };
        co_return response;
    });
    zav::log::testing::LogCapture server_log("zav_server::api::server");
    constexpr int threads = 8, each = 50, failures = 3;
    const auto started = std::chrono::steady_clock::now();
    std::atomic<int> continued{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                RawClient client(port_);
                client.send(
                    "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n");
                if (client.read_until_closed(std::chrono::seconds(20), "100 Continue").find("100 Continue") !=
                    std::string::npos) {
                    ++continued;
                }
                client.send(R"({"username":)");
                client.reset();
            }
        });
    }
    for (int i = 0; i < failures; ++i) {
        RawClient client(port_);
        client.send("GET /api/broken-stream HTTP/1.1\r\nHost: x\r\n\r\n");
        client.read_until_closed(std::chrono::seconds(20));
        EXPECT_TRUE(client.closed);
    }
    for (auto& c : clients) c.join();
    ASSERT_EQ(continued, threads * each);

    // The drops written on a line each and those counted in the lines of their intervals.
    const std::string first = "Соединение закрыто без ответа на POST /api/auth/login: ";
    const std::string counted = "Соединения закрыты без ответа: ещё ";
    const auto tally = [&] {
        std::map<std::string, std::pair<int, std::uint64_t>> causes;  // cause -> lines, drops
        std::vector<std::string> others;
        for (const auto& line : server_log.lines("ERROR")) {
            if (line.starts_with(first)) {
                auto& [lines, drops] = causes[line.substr(first.size())];
                ++lines;
                ++drops;
            } else if (line.starts_with(counted)) {
                const auto cause_at = line.find("(причина: ") + std::string("(причина: ").size();
                const auto cause = line.substr(cause_at, line.find("; например, ") - cause_at);
                auto& [lines, drops] = causes[cause];
                ++lines;
                drops += std::stoull(line.substr(counted.size()));
                EXPECT_TRUE(line.ends_with("; например, POST /api/auth/login)")) << line;
            } else {
                others.push_back(line);
            }
        }
        return std::pair(causes, others);
    };
    // The last interval's count comes when the interval has passed.
    const auto all_in = [&] {
        std::uint64_t drops = 0;
        for (const auto& [cause, count] : tally().first) drops += count.second;
        return drops >= std::uint64_t{threads * each};
    };
    for (int i = 0; i < 600 && !all_in(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    const auto [causes, others] = tally();
    ASSERT_EQ(causes.size(), 1u) << ::testing::PrintToString(server_log.lines("ERROR"));
    const auto& [cause, count] = *causes.begin();
    EXPECT_EQ(cause, "клиент закрыл соединение, не передав тело целиком");
    EXPECT_EQ(count.second, std::uint64_t{threads * each}) << ::testing::PrintToString(server_log.lines("ERROR"));
    // A line at the start of each interval and one with its count at its end, at most.
    const auto intervals = static_cast<int>(elapsed / limits_.log_interval) + 1;
    EXPECT_LE(count.first, 2 * intervals) << ::testing::PrintToString(server_log.lines("ERROR"));
    EXPECT_LT(count.first, threads * each / 10);
    ASSERT_EQ(others.size(), std::size_t{failures}) << ::testing::PrintToString(others);
    for (const auto& line : others) {
        EXPECT_TRUE(line.starts_with("Сбой передачи ответа GET /api/broken-stream")) << line;
    }
}

}  // namespace
}  // namespace zav::api
