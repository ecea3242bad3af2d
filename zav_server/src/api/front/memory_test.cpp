// What clients make the front hold, bounded by its client budget: bodies past the allowance wait
// unread for room, the budget is never passed, a holder that falls silent gives way (408) only
// while others wait, a head that waited for room gives way too, a waiting body's deadline does
// not run, a waiting body whose client has gone leaves the queue, an ordinary request never
// waits, the route's 413 is unchanged, a request that can never have room is 503, so is one
// that waited too long, and an operator's body never waits behind those of clients without the
// route's permission. What a head itself costs: heads_test.cpp.

#include "api/front/client_budget.hpp"
#include "api/front/framing.hpp"
#include "api/front/front_test_fixture.hpp"
#include "auth/test_claims.hpp"
#include "auth/token.hpp"
#include "time/datetime.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zav::api {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t KiB = 1024;

class HttpFrontBudget : public HttpFront {
protected:
    HttpFrontBudget() {
        limits_.client_memory = 100 * KiB;
        // Its routes are open: the whole budget is their part.
        limits_.open_client_memory = limits_.client_memory;
        // The pooled read buffer (4 KiB) and a small head, with a few kilobytes of a body.
        limits_.client_allowance = 12 * KiB;
        limits_.rate_grace = 1s;
        budget_ = make_client_budget(limits_);
    }
    void add_routes(Router& router) override {
        router.post("/api/upload",
                    [](server::AppState&, Request& r) -> asio::awaitable<Response> {
                        co_return Response::text(200, std::to_string(r.body.size()));
                    },
                    {.body_limit = 160 * KiB});
    }
    static std::string upload_head(std::size_t length) {
        return "POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    // `count` clients without a token, each sending all but the last byte of an upload of `size`
    // once the one before holds room or waits for it; empty when one of them does neither.
    std::vector<std::unique_ptr<RawClient>> hold_uploads(int count, std::size_t size) {
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < count; ++i) {
            const auto taken = budget_->taken(), waiting = budget_->waiting();
            held.push_back(std::make_unique<RawClient>(port_));
            held.back()->send(upload_head(size) + std::string(size - 1, 'a'));
            if (!eventually([&] { return budget_->taken() > taken || budget_->waiting() > waiting; })) return {};
        }
        return held;
    }
};

TEST_F(HttpFrontBudget, HeldBodiesWaitUnreadAndTheSilentGiveWayOnlyWhileOthersWait) {
    zav::log::testing::LogCapture server_log("zav_server::api::server");
    // Two clients send all but the last byte of a 50 KiB body: past their allowance, their room
    // fills most of the budget.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawClient>(port_));
        held.back()->send(upload_head(50 * KiB) + std::string(50 * KiB - 1, 'a'));
    }
    ASSERT_TRUE(eventually([&] { return budget_->taken() >= 2 * 42 * KiB; }));
    // Nobody waits: silent as they are, they keep their room.
    for (auto& client : held) EXPECT_EQ(client->read_until_closed(2500ms), "");

    // An ordinary request does not wait; the route's limit is still a 413 at once. A wait would
    // have made the silent holders give way.
    EXPECT_EQ(request("PUT", "/api/devices/1", "", "{\"name\": \"small\"}").status, 200u);
    EXPECT_EQ(request("POST", "/api/upload", "", std::string(160 * KiB + 1, 'b')).status, 413u);
    for (auto& client : held) EXPECT_EQ(client->read_until_closed(10ms), "") << "a request waited for room";

    // A third holds its body back too, and an honest client sends a whole one: they wait,
    // unread, while the silent holders give way (four bodies read would take 172 KiB of room).
    held.push_back(std::make_unique<RawClient>(port_));
    held.back()->send(upload_head(50 * KiB) + std::string(50 * KiB - 1, 'c'));
    RawClient honest(port_);
    honest.send(upload_head(50 * KiB) + std::string(50 * KiB, 'd'));
    for (int i = 0; i < 2; ++i) {
        const auto raw = held[i]->read_until_closed(10s);
        EXPECT_EQ(status_lines(raw), std::vector<std::string>{"HTTP/1.1 408 Request Timeout"}) << raw;
    }
    const auto answer = honest.read_until_closed(10s, "\r\n\r\n" + std::to_string(50 * KiB));
    EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 200 OK"}) << answer;
    // The third has room now, and nobody waits: it keeps it.
    EXPECT_EQ(held[2]->read_until_closed(2s), "");
    EXPECT_LE(budget_->peak(), budget_->settings().capacity);
    EXPECT_TRUE(server_log.contains("пока другие ждали места в памяти"));
}

// A body whose deadline is shorter than its wait for room: the wait does not count.
class HttpFrontBudgetDeadline : public HttpFrontBudget {
protected:
    HttpFrontBudgetDeadline() {
        limits_.body = 1s;
        limits_.body_rate = 16 * KiB;  // and a second for every 16 KiB
    }
};

TEST_F(HttpFrontBudgetDeadline, ABodyWaitingForRoomIsNotTimedOutMeanwhile) {
    // A holder of most of the budget that keeps sending at its pace for 4.5 s, within its
    // deadline of 1 + 90 / 16 = 6.6 s.
    RawClient holder(port_);
    holder.send(upload_head(90 * KiB) + std::string(80 * KiB, 'a'));
    ASSERT_TRUE(eventually([&] { return budget_->taken() >= 80 * KiB; }));
    // Its whole body sent, a second client waits 4.5 s for room, past its deadline of
    // 1 + 40 / 16 = 3.5 s.
    RawClient waiting(port_);
    waiting.send(upload_head(40 * KiB) + std::string(40 * KiB, 'b'));
    for (int i = 0; i < 9; ++i) {
        std::this_thread::sleep_for(500ms);
        holder.send(std::string(KiB, 'a'));
    }
    holder.send(std::string(KiB, 'a'));
    const auto held = holder.read_until_closed(5s, "\r\n\r\n" + std::to_string(90 * KiB));
    EXPECT_EQ(status_lines(held), std::vector<std::string>{"HTTP/1.1 200 OK"}) << held;
    const auto waited = waiting.read_until_closed(5s, "\r\n\r\n" + std::to_string(40 * KiB));
    EXPECT_EQ(status_lines(waited), std::vector<std::string>{"HTTP/1.1 200 OK"}) << waited;
}

// A holder that keeps its pace, with a rate clock that a stalled test thread does not empty.
class HttpFrontBudgetPaced : public HttpFrontBudget {
protected:
    HttpFrontBudgetPaced() { limits_.rate_grace = 5s; }
};

TEST_F(HttpFrontBudgetPaced, AWaitingBodyWhoseClientHasGoneLeavesTheQueueAtOnce) {
    zav::log::testing::LogCapture server_log("zav_server::api::server");
    // How a client whose body waits for room ends its sending, and whether the body is whole.
    struct Case {
        const char* name;
        std::size_t sent;
        void (*end)(RawClient&);
        bool waits_on;
    };
    const Case cases[] = {
        {"reset after part of the body", 10 * KiB, [](RawClient& c) { c.reset(); }, false},
        {"closed after part of the body", 10 * KiB, [](RawClient& c) { c.close(); }, false},
        {"closed with all but the last byte", 40 * KiB - 1, [](RawClient& c) { c.close(); }, false},
        {"sending ended after the whole body", 40 * KiB, [](RawClient& c) { c.shut_write(); }, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A holder of most of the 100 KiB budget (its body past its allowance), still sending
        // at its pace.
        RawClient holder(port_);
        holder.send(upload_head(95 * KiB) + std::string(90 * KiB, 'a'));
        ASSERT_TRUE(eventually([&] { return budget_->taken() >= 85 * KiB; }));
        RawClient waiter(port_);
        waiter.send(upload_head(40 * KiB) + std::string(test.sent, 'b'));
        ASSERT_TRUE(eventually([&] { return budget_->waiting() == 1; }));
        test.end(waiter);
        // While the holder keeps its room, the wait of a client gone ends; a whole body stays.
        for (int i = 0; i < 8; ++i) {
            holder.send(std::string(512, 'a'));
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_EQ(budget_->waiting(), test.waits_on ? 1u : 0u);
        EXPECT_GE(budget_->taken(), 85 * KiB);
        holder.send(std::string(KiB, 'a'));
        const auto held = holder.read_until_closed(5s, "\r\n\r\n" + std::to_string(95 * KiB));
        EXPECT_EQ(status_lines(held), std::vector<std::string>{"HTTP/1.1 200 OK"}) << held;
        if (test.waits_on) {
            const auto answer = waiter.read_until_closed(5s, "\r\n\r\n" + std::to_string(40 * KiB));
            EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 200 OK"}) << answer;
        }
        ASSERT_TRUE(eventually([&] { return budget_->taken() == 0; }));
    }
    EXPECT_TRUE(server_log.contains("клиент закрыл соединение, не передав тело целиком"));
}

TEST_F(HttpFrontBudget, ARequestThatCanNeverHaveRoomIs503AndALongHeadTakesRoom) {
    const auto refused = request("POST", "/api/upload", "", std::string(120 * KiB, 'a'));
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.header("Retry-After"), "5");
    EXPECT_EQ(refused.body, "Сервер занят приёмом других запросов, повторите запрос позже");

    // A head of 12 KiB is past the allowance and the pooled buffer: it is read with room of
    // the budget, given back with its request.
    const auto long_head = request("PUT", "/api/devices/1", "X-Pad: " + std::string(12 * KiB, 'p') + "\r\n", "x");
    EXPECT_EQ(long_head.status, 200u);
    EXPECT_GT(budget_->peak(), 12 * KiB);
    // Given back as the connection's request and buffer go, once the answer is written.
    EXPECT_TRUE(eventually([&] { return budget_->taken() == 0; })) << budget_->taken();
}

// A head that waited for room holds it while it is read on, and falls under the rule of the
// budget as a body does: gone silent while others wait, it gives way (408). Its own deadline and
// least rate are far off here, so that only the budget's rule can end it.
class HttpFrontBudgetHeads : public HttpFrontBudget {
protected:
    HttpFrontBudgetHeads() {
        limits_.client_memory = 44 * KiB;
        limits_.open_client_memory = limits_.client_memory;
        limits_.head = 60s;
        limits_.min_head_rate = 0;
        budget_ = make_client_budget(limits_);
    }
};

TEST_F(HttpFrontBudgetHeads, AHeadThatWaitedForRoomGivesWayWhenItFallsSilent) {
    // A holds most of the budget (its body past what is left of its allowance) with all but
    // the last byte of its body, and falls silent.
    RawClient a(port_);
    a.send(upload_head(50 * KiB) + std::string(50 * KiB - 1, 'a'));
    ASSERT_TRUE(eventually([&] { return budget_->taken() > 42 * KiB; }));
    // B's head outgrows its buffer and its allowance: it waits until A gives way, is read on,
    // and falls silent before its end.
    RawClient b(port_);
    b.send("PUT /api/devices/1 HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(10 * KiB, 'p'));
    EXPECT_EQ(status_lines(a.read_until_closed(10s)), std::vector<std::string>{"HTTP/1.1 408 Request Timeout"});
    ASSERT_TRUE(eventually([&] { return budget_->taken() > 0 && budget_->waiting() == 0; }));
    // C's body waits for room (more than B leaves): B, silent while C waits, gives way.
    RawClient c(port_);
    c.send(upload_head(50 * KiB) + std::string(50 * KiB, 'c'));
    EXPECT_EQ(status_lines(b.read_until_closed(15s)), std::vector<std::string>{"HTTP/1.1 408 Request Timeout"});
    const auto answer = c.read_until_closed(10s, "\r\n\r\n" + std::to_string(50 * KiB));
    EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 200 OK"}) << answer;
}

// The open part, a part of the budget, serves the clients without the route's permission; the
// rest serves the bodies of requests whose token grants it. Holders here keep their room (no
// least rate), and a wait ends after two seconds.
class HttpFrontBudgetParts : public HttpFrontBudget {
protected:
    HttpFrontBudgetParts() {
        limits_.open_client_memory = 40 * KiB;
        limits_.min_body_rate = 0;
        limits_.room_wait = 2s;
        budget_ = make_client_budget(limits_);
    }
    void add_routes(Router& router) override {
        HttpFrontBudget::add_routes(router);
        add_upload_route(router, "/api/operators/upload", auth::Permission::devices_import);
    }
    static std::string operators_head(std::size_t length, std::vector<auth::Permission> permissions,
                                      std::string account = "operator") {
        auth::TokenClaims claims;
        claims.sub = claims.username = std::move(account);
        claims.iat = static_cast<std::uint64_t>(DateTime::now().unix_seconds());
        claims.exp = claims.iat + 600;
        claims.permissions = std::move(permissions);
        return "POST /api/operators/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
               auth::sign_token(auth::SigningKey("secret"), claims) + "\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n";
    }
};

TEST_F(HttpFrontBudgetParts, AnOperatorsBodyNeverWaitsBehindThoseWithoutTheRight) {
    // Two clients without a token hold most of the open part and fall silent.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawClient>(port_));
        held.back()->send(upload_head(24 * KiB) + std::string(24 * KiB - 1, 'a'));
    }
    ASSERT_TRUE(eventually([&] { return budget_->taken(front::Part::open) > 32 * KiB; }));
    const auto open_held = budget_->taken(front::Part::open);
    // A token without the route's permission: its body is never read, nor given room.
    RawClient denied(port_);
    denied.send(operators_head(20 * KiB, {}));
    EXPECT_EQ(status_lines(denied.read_until_closed(10s, "\r\n\r\n")), std::vector<std::string>{"HTTP/1.1 200 OK"});
    EXPECT_EQ(budget_->taken(front::Part::open), open_held);
    // A third body without a token: its body takes room of the open part, and waits.
    RawClient without(port_);
    without.send(upload_head(20 * KiB) + std::string(20 * KiB, 'w'));
    ASSERT_TRUE(eventually([&] { return budget_->waiting() == 1; }));
    // An operator's body is read at once, past them.
    RawClient with(port_);
    with.send(operators_head(60 * KiB, {auth::Permission::devices_import}) + std::string(60 * KiB, 'o'));
    const auto answer = with.read_until_closed(10s, "\r\n\r\n" + std::to_string(60 * KiB));
    EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 200 OK"}) << answer;
    EXPECT_EQ(budget_->taken(front::Part::open), open_held);  // the open part did not grow into the rest
    // The wait without the right ends, not granted, after two seconds: 503 with Retry-After.
    const auto refused = without.read_until_closed(10s);
    EXPECT_EQ(status_lines(refused), std::vector<std::string>{"HTTP/1.1 503 Service Unavailable"}) << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused;
}

// The open part full of held bodies, with a third body waiting for room: an ordinary head (up to
// 4 KiB in 32 fields, sent whole or trickled) is read and answered without waiting, within the
// connection's allowance; a longer head still waits its turn. Holders keep their room here (no
// least rate) and a wait lasts 30 s, so that a head that waited would not be answered soon.
class HttpFrontOrdinaryHeads : public HttpFrontBudgetParts {
protected:
    HttpFrontOrdinaryHeads() {
        limits_.client_allowance = ServerLimits{}.client_allowance;
        limits_.open_client_memory = 24 * KiB;
        limits_.room_wait = 30s;
        budget_ = make_client_budget(limits_);
    }
};

TEST_F(HttpFrontOrdinaryHeads, AnOrdinaryHeadNeverWaitsBehindHeldBodiesALongerOneDoes) {
    // One body holds most of the open part, two more wait behind it.
    auto held = hold_uploads(3, 36 * KiB);
    ASSERT_EQ(budget_->waiting(), 2u);
    const auto token = auth::sign_token(auth::SigningKey("secret"),
                                        auth::testing::test_claims(auth::testing::every_permission(), "admin"));
    for (const auto& [kind, head] : heads_by_kind(token)) {
        if (head.size() > front::ordinary_head_bytes) continue;
        for (const std::size_t piece : {head.size(), std::size_t{300}}) {
            SCOPED_TRACE(kind + (piece == head.size() ? ", whole" : ", in pieces"));
            // The echo route of the fixture (GET /api/devices/{id} would do as well): any path.
            auto sent = head;
            sent.replace(0, sent.find(' ', 4), "GET /api/devices/1");
            RawClient client(port_);
            for (std::size_t at = 0; at < sent.size(); at += piece) {
                client.send(std::string_view(sent).substr(at, piece));
                if (piece != sent.size()) std::this_thread::sleep_for(20ms);
            }
            const auto answer = client.read_until_closed(10s, "\r\n\r\n");
            EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 200 OK"}) << answer.substr(0, 200);
            EXPECT_EQ(budget_->waiting(), 2u);
        }
    }
    // A head past the allowance (its parsed form over 16 KiB) takes room: it waits.
    RawClient longer(port_);
    longer.send("GET /api/devices/1 HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(12 * KiB, 'p') + "\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return budget_->waiting() == 3; }));
    held.clear();  // the holders go: both waits are served
    const auto answer = longer.read_until_closed(10s, "\r\n\r\n");
    EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 200 OK"});
}

// A body sent to a route whose handler reads none is dropped as it arrives: it takes no room,
// so it never waits for any (here the open part is spent and another waits), and its request is
// answered once it is in, declared or chunked; the route's limit still holds (413).
TEST_F(HttpFrontBudgetParts, ABodyNoHandlerReadsIsDroppedAsItArrivesAndTakesNoRoom) {
    auto held = hold_uploads(3, 24 * KiB);
    ASSERT_EQ(budget_->waiting(), 1u);
    const auto open_held = budget_->taken(front::Part::open);
    const auto status_with = [](const std::string& framing, const std::string& body) {
        return "GET /api/status HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n" + body;
    };
    const std::string large(600 * KiB, 'x');
    const struct {
        const char* name;
        std::string sent;
        const char* status;
    } cases[] = {
        {"a declared body", status_with("Content-Length: 614400\r\n", large), "HTTP/1.1 200 OK"},
        {"a chunked body", status_with("Transfer-Encoding: chunked\r\n", "96000\r\n" + large + "\r\n0\r\n\r\n"),
         "HTTP/1.1 200 OK"},
        {"a body past the route's limit", status_with("Content-Length: 2097153\r\n", ""),
         "HTTP/1.1 413 Payload Too Large"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RawClient client(port_);
        client.send(test.sent);
        const auto answer = client.read_until_closed(10s, "\r\n\r\n");
        EXPECT_EQ(status_lines(answer), std::vector<std::string>{test.status}) << answer.substr(0, 200);
        EXPECT_EQ(budget_->taken(front::Part::open), open_held);
        EXPECT_EQ(budget_->waiting(), 1u);
    }
}

// The room of what a connection holds goes with that memory all the way: a body's with the
// request's body to its handler, the read buffer's and the parsed head's to the protocol that
// takes the connection over, until that protocol lets them go.
class HttpFrontRooms : public HttpFrontBudget {
protected:
    void add_routes(Router& router) override {
        HttpFrontBudget::add_routes(router);
        router.post("/api/room-of-body",
                    [](server::AppState&, Request& r) -> asio::awaitable<Response> {
                        co_return Response::text(200, std::to_string(r.body.size()) + " in " +
                                                          std::to_string(r.body.room.size()));
                    },
                    {.body_limit = 160 * KiB});
        router.get("/api/take-over", [this](server::AppState&, Request&) -> asio::awaitable<Response> {
            auto response = Response::bare(101);
            response.upgrade = [this](Upgrade& upgrade) -> asio::awaitable<void> {
                const auto held = budget_->taken();
                std::string out = "head room " + std::to_string(upgrade.request_room.size()) + ", buffer room " +
                                  std::to_string(upgrade.already_read.room().size()) + ", taken " +
                                  std::to_string(held);
                upgrade.already_read = {};
                upgrade.request_room.reset();
                out += ", then " + std::to_string(budget_->taken());
                co_await asio::async_write(upgrade.stream, asio::buffer(out), asio::use_awaitable);
            };
            co_return response;
        });
    }
};

TEST_F(HttpFrontRooms, ABodysRoomGoesWithItToItsHandlerAndAHeadsWithTheBufferToWhatTakesOver) {
    const auto body = request("POST", "/api/room-of-body", "", std::string(40 * KiB, 'b'));
    EXPECT_EQ(body.body, std::to_string(40 * KiB) + " in " + std::to_string(40 * KiB));
    // Given back as the request goes, once its answer is written.
    EXPECT_TRUE(eventually([&] { return budget_->taken() == 0; })) << budget_->taken();

    // A head of 12 KiB: past the pooled buffer and the allowance, its buffer and its parsed form take room.
    RawClient client(port_);
    client.send("GET /api/take-over HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\nConnection: Upgrade\r\nX-Pad: " +
                std::string(12 * KiB, 'p') + "\r\n\r\n");
    const auto said = client.read_until_closed(10s);
    const auto room = std::stoul(said.substr(std::string_view("head room ").size()));
    const auto buffer_room =
        std::stoul(said.substr(said.find("buffer room ") + std::string_view("buffer room ").size()));
    EXPECT_GT(room, 12 * KiB) << said;
    EXPECT_GT(buffer_room, 12 * KiB) << said;
    EXPECT_NE(said.find(", taken " + std::to_string(room + buffer_room - 12 * KiB) + ", then 0"), std::string::npos)
        << said;
}

// An operator's upload that cannot come before its deadline at its pace gives way (408, with the
// cause) while another account's waits for the operators' part, though it sends above the least
// rate; the one that waited is then read and answered. The deadline of a body is 10 s here, and
// the pace is judged over a window of a second.
class HttpFrontOperatorsPace : public HttpFrontBudgetParts {
protected:
    HttpFrontOperatorsPace() {
        limits_.min_body_rate = 100;
        limits_.rate_grace = 1s;
        limits_.body = 10s;
        limits_.body_rate = 1024 * KiB;
        limits_.room_wait = 30s;
        budget_ = make_client_budget(limits_);
    }
};

TEST_F(HttpFrontOperatorsPace, AnUploadThatCannotComeInTimeGivesWayToAnotherAccounts) {
    zav::log::testing::LogCapture server_log("zav_server::api::server");
    // Most of the 60 KiB of the operators' part, at 200 B/s: some 300 s, far past its deadline.
    RawClient slow(port_);
    slow.send(operators_head(58 * KiB, {auth::Permission::devices_import}, "a") + std::string(KiB, 's'));
    ASSERT_TRUE(eventually([&] { return budget_->taken(front::Part::operators) > 40 * KiB; }));
    std::atomic<bool> sending{true};
    std::thread pacing([&] {
        while (sending) {
            slow.send(std::string(50, 's'));
            std::this_thread::sleep_for(250ms);
        }
    });
    RawClient waiting(port_);
    waiting.send(operators_head(30 * KiB, {auth::Permission::devices_import}, "b") + std::string(30 * KiB, 'w'));
    const auto answer = waiting.read_until_closed(15s, "\r\n\r\n" + std::to_string(30 * KiB));
    const auto gave_way = slow.read_until_closed(5s, "\r\n\r\n");
    sending = false;
    pacing.join();
    EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 200 OK"}) << answer.substr(0, 200);
    EXPECT_EQ(status_lines(gave_way), std::vector<std::string>{"HTTP/1.1 408 Request Timeout"});
    EXPECT_TRUE(server_log.contains("не пришло бы целиком в отведённое время"))
        << ::testing::PrintToString(server_log.lines());
}

}  // namespace
}  // namespace zav::api
