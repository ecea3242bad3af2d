// What clients make the front hold, bounded by its client budget: bodies past the allowance wait
// unread for room, the budget is never passed, a holder that falls silent gives way (408) only
// while others wait, a head that waited for room gives way too, a waiting body's deadline does
// not run, a waiting body whose client has gone leaves the queue, an ordinary request never
// waits, the route's 413 is unchanged, a request that can never have room is 503, so is one
// that waited too long, an operator's body never waits behind those of clients without the
// route's permission, and a head of too many fields is 431.

#include "api/front/client_budget.hpp"
#include "api/front/framing.hpp"
#include "api/front/front_test_fixture.hpp"
#include "auth/test_claims.hpp"
#include "auth/token.hpp"
#include "time/datetime.hpp"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own count (GCC ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace zav::api {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t KiB = 1024;

// Heads as clients send them, by name: a browser's request with an administrator's token (every
// permission), the same with a 1 kB cookie, 4,000 bytes in 32 fields (the ordinary head at its
// largest), and those at the limits of a head: one target of 16 KiB, a hundred empty fields, a
// hundred fields of 150 bytes.
std::vector<std::pair<std::string, std::string>> heads_by_kind(const std::string& token) {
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

    // An ordinary request does not wait; the route's limit is still a 413 at once.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(request("PUT", "/api/devices/1", "", "{\"name\": \"small\"}").status, 200u);
    EXPECT_EQ(request("POST", "/api/upload", "", std::string(160 * KiB + 1, 'b')).status, 413u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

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
    // A token without the route's permission: its body takes room of the open part, and waits.
    RawClient without(port_);
    without.send(operators_head(20 * KiB, {}) + std::string(20 * KiB, 'w'));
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

// A head scanned as its parts come, as the front reads it: the parser takes the request line
// from the buffer as soon as it is whole, and the scan still counts each byte and line once.
TEST(HeadScan, CountsEachByteOnceWhateverItsParts) {
    const std::string head =
        "POST /api/upload?x=1 HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(300, 'a') + "\r\nContent-Length: 5\r\n\r\n";
    for (std::size_t part : {1, 2, 3, 5, 29, 31, 64, 1000}) {
        SCOPED_TRACE(part);
        front::Parser parser;
        beast::flat_buffer buffer;
        front::HeadScan scan;
        ServerLimits limits;
        boost::system::error_code ec;
        bool done = false;
        for (std::size_t at = 0; at < head.size() && !done; at += part) {
            const auto piece = std::string_view(head).substr(at, part);
            buffer.commit(asio::buffer_copy(buffer.prepare(piece.size()), asio::buffer(piece)));
            front::check_head(buffer.data(), limits, scan, ec);
            ASSERT_FALSE(ec);
            done = front::parse_buffered(buffer, parser, front::Until::head, ec, &scan);
            ASSERT_FALSE(ec);
        }
        EXPECT_TRUE(done);
        EXPECT_TRUE(scan.whole);
        EXPECT_EQ(scan.bytes, head.size());
        EXPECT_EQ(scan.lines, 5u);
        EXPECT_EQ(scan.first_line, head.find('\n') + 1);
    }
}

// The bytes the process's allocator has handed out and not had back.
std::size_t allocated_now() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// What a head costs once parsed and routed, as the front keeps it (the request's copies of its
// target and fields, the parser's own gone, and the caller its token names), measured by the
// allocator, is within the model the client budget charges for it; and the connection's
// allowance covers the largest ordinary head, and the browser's requests of an administrator.
TEST(ParsedHeadCost, TheModelBoundsWhatAParsedHeadHoldsAndTheAllowanceCoversAnOrdinaryHead) {
    const ServerLimits limits;
    const auto token = auth::sign_token(auth::SigningKey("secret"),
                                        auth::testing::test_claims(auth::testing::every_permission(), "admin"));
    EXPECT_GE(limits.client_allowance, front::pooled_head_bytes + front::ordinary_head_cost());
    for (const auto& [kind, head] : heads_by_kind(token)) {
        SCOPED_TRACE(kind);
        ASSERT_LE(head.size(), limits.head_bytes);
        beast::flat_buffer buffer;
        buffer.commit(asio::buffer_copy(buffer.prepare(head.size()), asio::buffer(head)));
        front::HeadScan scan;
        boost::system::error_code ec;
        front::check_head(buffer.data(), limits, scan, ec);
        ASSERT_FALSE(ec);
        ASSERT_TRUE(scan.whole);
        std::size_t held = 0;
        for (int round = 0; round < 3; ++round) {  // the most of three, whatever the allocator's state
            beast::flat_buffer bytes;
            bytes.commit(asio::buffer_copy(bytes.prepare(head.size()), buffer.data()));
            std::optional<front::Parser> parser;
            std::optional<Request> request;
            const auto before = allocated_now();
            parser.emplace();
            parser->header_limit(static_cast<std::uint32_t>(limits.head_bytes));
            ASSERT_TRUE(front::parse_buffered(bytes, *parser, front::Until::head, ec));
            ASSERT_FALSE(ec);
            request.emplace(front::to_request(parser->get()));
            parser->get().clear();
            parser->get().target({});
            if (const auto bearer = request->header("Authorization")) {
                auto verified = auth::verify_token(auth::VerificationKey("secret"), bearer->substr(7));
                request->auth = auth::auth_user_from_claims(std::get<auth::TokenClaims>(std::move(verified)));
            }
            held = std::max(held, allocated_now() - before);
        }
        // The sanitizers count the bytes asked for: the system's allocator adds at most 24 a piece,
        // and a line makes two pieces at most (a field's name and value).
        EXPECT_LE(held + 24 * 2 * scan.lines, front::parsed_head_cost(scan)) << held;
        if (head.size() <= front::ordinary_head_bytes && scan.lines <= front::ordinary_head_fields + 2) {
            EXPECT_LE(front::parsed_head_cost(scan), front::ordinary_head_cost());
        }
    }
}

TEST_F(HttpFront, AHeadOfMoreThanAHundredFieldsIs431) {
    const auto fields = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
        return out;
    };
    // With Host and Connection, 100 fields in all.
    EXPECT_EQ(request("GET", "/api/status", fields(98)).status, 200u);
    EXPECT_EQ(request("GET", "/api/status", fields(99)).status, 431u);
    // Thousands of empty ones are refused once they are counted, before the head ends.
    RawClient client(port_);
    std::string empty_fields = "GET /api/status HTTP/1.1\r\n";
    for (int i = 0; i < 3000; ++i) empty_fields += "a:\r\n";
    client.send(empty_fields);
    EXPECT_EQ(status_lines(client.read_until_closed(5s)),
              std::vector<std::string>{"HTTP/1.1 431 Request Header Fields Too Large"});
}

}  // namespace
}  // namespace zav::api
