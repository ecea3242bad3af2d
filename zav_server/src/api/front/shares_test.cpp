// The shares of the clients' cap that the connections never closed for a newcomer may take
// (ClientShares): the live channels of one owner and in sum, refused before 101 past their
// bounds, the reserve that live channels, kept answers and kept operators' bodies leave
// together, in which a newcomer is served, the answers' share taken in turn by owner, and a
// change whose work has begun kept until it is answered.

#include "api/front/client_budget.hpp"
#include "api/front/front_test_fixture.hpp"
#include "auth/test_claims.hpp"
#include "auth/token.hpp"

namespace zav::api {
namespace {

// A cap of twelve connections: three live channels (25 %), four kept answers (40 %), three kept
// operators' bodies (25 %), two left (the reserve).
class HttpFrontShares : public HttpFront {
protected:
    HttpFrontShares() {
        limits_.max_connections = limits_.max_client_descriptors = 12;
        limits_.start_grace = std::chrono::milliseconds(100);
        limits_.min_body_rate = 0;  // nothing ends by time here
        limits_.shares.live_per_owner = 2;
        limits_.shares.live_refusal_wait = std::chrono::milliseconds(200);
    }
    void add_routes(Router& router) override { add_held_route(router, released_); }
    // The clients are gone: the server's live channels end before its threads do.
    void TearDown() override {
        EXPECT_TRUE(eventually([&] { return state_->events.receiver_count() == 0; }));
        HttpFront::TearDown();
    }

    static std::string token_of(const std::string& account, bool with_permission = true) {
        auto permissions =
            with_permission ? std::vector{auth::Permission::devices_read} : std::vector<auth::Permission>{};
        const auto claims = auth::testing::test_claims(std::move(permissions), std::nullopt, account, account);
        return auth::sign_token(auth::SigningKey("secret"), claims);
    }
    // A live channel of `account` asked for (its token carrying a permission, or none): the
    // answer's head (and a refusal's body), the connection left open.
    std::pair<std::unique_ptr<RawClient>, std::string> live(const std::string& account, bool with_permission = true) {
        auto client = std::make_unique<RawClient>(port_);
        client->send("GET /ws?token=" + token_of(account, with_permission) +
                     " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        auto answer = client->read_until_closed(std::chrono::seconds(10), "\r\n\r\n");
        if (!answer.starts_with("HTTP/1.1 101")) answer += client->read_until_closed(std::chrono::milliseconds(200));
        return {std::move(client), std::move(answer)};
    }

    std::atomic<bool> released_{false};
};

std::string status_line(const std::string& raw) {
    const auto lines = status_lines(raw);
    return lines.empty() ? "" : lines.front();
}

TEST_F(HttpFrontShares, LiveChannelsAreBoundedPerAccountAndInSumBefore101) {
    auto [a1, a1_answer] = live("a");
    auto [a2, a2_answer] = live("a");
    EXPECT_EQ(status_line(a1_answer), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(status_line(a2_answer), "HTTP/1.1 101 Switching Protocols");
    // The account's third: refused, while another account still has its channel.
    const auto [a3, a3_answer] = live("a");
    EXPECT_EQ(status_line(a3_answer), "HTTP/1.1 429 Too Many Requests") << a3_answer;
    EXPECT_TRUE(a3_answer.ends_with("Слишком много WebSocket-подключений этой учётной записи (не более 2)"))
        << a3_answer;
    EXPECT_NE(a3_answer.find("Retry-After: 10"), std::string::npos) << a3_answer;
    const auto [b1, b1_answer] = live("b");
    EXPECT_EQ(status_line(b1_answer), "HTTP/1.1 101 Switching Protocols");
    // Three of twelve: the live channels' share is taken. An account holding none still gets
    // one: the first channel of the account holding two gives way.
    const auto [c1, c1_answer] = live("c");
    EXPECT_EQ(status_line(c1_answer), "HTTP/1.1 101 Switching Protocols") << c1_answer;
    EXPECT_TRUE(eventually([&] { return a1->read_until_closed(std::chrono::milliseconds(5)), a1->closed; }));
    // Each account holding one: whoever asks next is refused.
    const auto [d1, d1_answer] = live("d");
    EXPECT_EQ(status_line(d1_answer), "HTTP/1.1 503 Service Unavailable") << d1_answer;
    EXPECT_TRUE(d1_answer.ends_with("Сервер принял предельное число WebSocket-подключений, повторите позже"))
        << d1_answer;
    // The HTTP requests are served meanwhile, and those open stay so.
    EXPECT_EQ(request("GET", "/api/status").status, 200u);
    for (auto* open : {a2.get(), b1.get(), c1.get()}) {
        open->read_until_closed(std::chrono::milliseconds(5));
        EXPECT_FALSE(open->closed);
    }
    // A channel that ends gives its place back.
    b1->close();
    std::unique_ptr<RawClient> d2;
    std::string again;
    EXPECT_TRUE(eventually([&] {
        std::tie(d2, again) = live("d");
        return again.starts_with("HTTP/1.1 101");
    })) << again;
}

// Four live places (a cap of sixteen), two an account. Past the share, an account with a
// permission holding none takes the place of the first channel of the account holding the most
// open, more than one; ties: the account whose first channel was opened first. An account
// holding one keeps it: with every account holding one, the newcomer is refused, as is one
// without a permission, or an account that holds one already.
class HttpFrontLiveTurns : public HttpFrontShares {
protected:
    HttpFrontLiveTurns() { limits_.max_connections = limits_.max_client_descriptors = 16; }
};

TEST_F(HttpFrontLiveTurns, TheAccountHoldingMostGivesWayItsFirstChannelAndOneHoldingOneKeepsIt) {
    const struct {
        const char* what;
        std::string_view accounts;  // in the order they ask; a capital letter: no permission
        std::string_view statuses;  // each answer's first digit
        std::vector<std::size_t> closed;
    } cases[] = {
        {"the account holding two gives way its first", "aabcd", "11111", {0}},
        {"the account holding most, though another's channel is older", "abbcd", "11111", {1}},
        {"ties: the account whose first channel was opened first", "abbac", "11111", {0}},
        {"then every account holds one: the next is refused", "aabcde", "111115", {0}},
        {"more accounts than places, each holding one: refused", "abcde", "11115", {}},
        {"an account holding one already is refused", "aabbb", "11114", {}},
        {"no permission: refused, nobody's place taken", "aabcE", "11115", {}},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        std::vector<std::unique_ptr<RawClient>> channels;
        std::string statuses;
        for (const char letter : c.accounts) {
            const auto account = std::to_string(row) + static_cast<char>(std::tolower(letter));
            auto [client, answer] = live(account, std::islower(letter) != 0);
            statuses += answer.size() > 9 ? answer[9] : '?';
            channels.push_back(std::move(client));
        }
        EXPECT_EQ(statuses, c.statuses);
        for (const auto at : c.closed) {
            EXPECT_TRUE(eventually([&] {
                channels[at]->read_until_closed(std::chrono::milliseconds(5));
                return channels[at]->closed;
            })) << at;
        }
        for (std::size_t at = 0; at < channels.size(); ++at) {
            if (statuses[at] != '1' || std::find(c.closed.begin(), c.closed.end(), at) != c.closed.end()) continue;
            channels[at]->read_until_closed(std::chrono::milliseconds(5));
            EXPECT_FALSE(channels[at]->closed) << at;
        }
        // The next row on a fresh server, the channels of this one ended.
        channels.clear();
        ASSERT_TRUE(eventually([&] { return state_->events.receiver_count() == 0; }));
        server_.reset();
        server_.emplace(router_, limits_, 2, std::chrono::milliseconds(0), budget_);
        port_ = server_->port();
    }
}

// Accounts whose token carries no permission (anyone can register them) take live places only
// while the live channels hold less than their share less the operators' part: one of twelve
// here, where the share is three. The next such is refused 503, no sooner than the refusal's
// wait, while accounts with a permission still open theirs.
class HttpFrontKeptLive : public HttpFrontShares {
protected:
    HttpFrontKeptLive() { limits_.shares.live_kept_percent = 16; }
};

TEST_F(HttpFrontKeptLive, TheOperatorsPartOfTheLiveShareIsLeftToThem) {
    auto [r1, r1_answer] = live("r1", false);
    EXPECT_EQ(status_line(r1_answer), "HTTP/1.1 101 Switching Protocols") << r1_answer;
    const auto asked = std::chrono::steady_clock::now();
    const auto [r2, r2_answer] = live("r2", false);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, limits_.shares.live_refusal_wait);
    EXPECT_EQ(status_line(r2_answer), "HTTP/1.1 503 Service Unavailable") << r2_answer;
    EXPECT_NE(r2_answer.find("Retry-After: 10"), std::string::npos) << r2_answer;
    for (const auto* account : {"a", "b"}) {
        const auto [operator_channel, answer] = live(account);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 101 Switching Protocols") << account << answer;
    }
    // Its place goes back as it ends.
    r1->close();
    std::unique_ptr<RawClient> r3;
    std::string again;
    EXPECT_TRUE(eventually([&] {
        std::tie(r3, again) = live("r3", false);
        return again.starts_with("HTTP/1.1 101");
    })) << again;
}

// Refusals held back for their wait fill the cap: a newcomer is answered all the same, one of
// them closed for it unanswered.
class HttpFrontHeldRefusals : public HttpFrontShares {
protected:
    HttpFrontHeldRefusals() { limits_.shares.live_refusal_wait = std::chrono::seconds(60); }
};

TEST_F(HttpFrontHeldRefusals, ARefusalHeldBackIsClosedForANewcomerAtTheCap) {
    std::vector<std::unique_ptr<RawClient>> channels, refused;
    for (const auto* account : {"a", "b", "c"}) {
        auto [client, answer] = live(account);
        ASSERT_EQ(status_line(answer), "HTTP/1.1 101 Switching Protocols") << answer;
        channels.push_back(std::move(client));
    }
    // Nine more of twelve, each refused 503 and held (every account holding one keeps it).
    const auto handshake = [](const std::string& account) {
        return "GET /ws?token=" + token_of(account) +
               " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    };
    for (int i = 0; i < 9; ++i) {
        refused.push_back(std::make_unique<RawClient>(port_));
        refused.back()->send(handshake("r" + std::to_string(i)));
    }
    std::this_thread::sleep_for(limits_.start_grace + std::chrono::milliseconds(400));
    RawClient newcomer(port_);
    newcomer.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(newcomer.read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK");
    std::size_t unanswered = 0;
    for (auto& c : refused) {
        const auto answer = c->read_until_closed(std::chrono::milliseconds(50));
        EXPECT_EQ(answer, "");  // none answered before its wait ends
        unanswered += c->closed ? 1 : 0;
    }
    EXPECT_GE(unanswered, 1u);
    EXPECT_EQ(closed_count(channels), 0);
}

TEST_F(HttpFrontShares, ANewcomerIsAnsweredWhileLiveChannelsAnswersAndBodiesHoldTheirShares) {
    // Three live channels of three accounts, silent.
    std::vector<std::unique_ptr<RawClient>> channels;
    for (const auto* account : {"l1", "l2", "l3"}) {
        auto [client, answer] = live(account);
        ASSERT_EQ(status_line(answer), "HTTP/1.1 101 Switching Protocols") << answer;
        channels.push_back(std::move(client));
    }
    // Three operators' bodies of three accounts, begun and stalled.
    std::vector<std::unique_ptr<RawClient>> bodies;
    for (const auto* account : {"o1", "o2", "o3"}) {
        bodies.push_back(std::make_unique<RawClient>(port_));
        bodies.back()->send("POST /api/guarded HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                            token_of(account) + "\r\nContent-Length: 64\r\n\r\n" + std::string(10, 'b'));
    }
    // Six answers held: four kept, two past the answers' share. Twelve of twelve.
    std::vector<std::unique_ptr<RawClient>> answers;
    for (int i = 0; i < 6; ++i) {
        answers.push_back(std::make_unique<RawClient>(port_));
        answers.back()->send("GET /api/held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    std::this_thread::sleep_for(limits_.start_grace + std::chrono::milliseconds(400));
    const auto closed = closed_count;
    // Each newcomer is answered: an answer past the share makes room, never a kept one.
    for (int i = 0; i < 2; ++i) {
        RawClient newcomer(port_);
        newcomer.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(newcomer.read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK") << i;
    }
    // The first newcomer closed one; the second found its place, or, when it came as the
    // first's connection was closing, closed the other.
    EXPECT_GE(closed(answers), 1);
    EXPECT_LE(closed(answers), 2);
    EXPECT_EQ(closed(channels), 0);
    EXPECT_EQ(closed(bodies), 0);

    // The kept answers and bodies are served to their end.
    released_ = true;
    for (auto& c : answers) {
        if (c->closed) continue;
        EXPECT_EQ(status_line(c->read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK");
    }
    for (auto& c : bodies) {
        c->send(std::string(54, 'b'));
        EXPECT_EQ(status_line(c->read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK");
    }
}

// An operator's one body begun while the kept bodies hold their share is not the one closed for
// a newcomer while another account reads more: that account's newest surplus body goes.
TEST_F(HttpFrontShares, TheAccountWithMostBodiesMakesRoomBeforeAnOperatorsOneUpload) {
    const auto body = [&](const std::string& account) {
        auto client = std::make_unique<RawClient>(port_);
        client->send("POST /api/guarded HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                     token_of(account) + "\r\nContent-Length: 64\r\n\r\n" + std::string(10, 'b'));
        return client;
    };
    // Four of one account: three kept (the share), one surplus; then another account's one.
    std::vector<std::unique_ptr<RawClient>> many;
    for (int i = 0; i < 4; ++i) many.push_back(body("many"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto one = body("one");
    // Seven answers held: the cap of twelve is full.
    std::vector<std::unique_ptr<RawClient>> answers;
    for (int i = 0; i < 7; ++i) {
        answers.push_back(std::make_unique<RawClient>(port_));
        answers.back()->send("GET /api/held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    std::this_thread::sleep_for(limits_.start_grace + std::chrono::milliseconds(400));
    RawClient newcomer(port_);
    newcomer.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(newcomer.read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK");
    EXPECT_EQ(closed_count(many), 1);
    one->read_until_closed(std::chrono::milliseconds(5));
    EXPECT_FALSE(one->closed);
    released_ = true;
}

// The answers of accounts: a held one (answered once released) and a long one (32 MiB) that
// its client does not read.
class HttpFrontAnswerTurns : public HttpFrontShares {
protected:
    void add_routes(Router& router) override {
        HttpFrontShares::add_routes(router);
        add_held_route(router, released_, "/api/held-by", Access::need(auth::Permission::devices_read));
        router.get("/api/long",
                   [](server::AppState&, Request&) -> asio::awaitable<Response> {
                       co_return Response::text(200, std::string(32 * 1024 * 1024, 'x'));
                   },
                   {.access = Access::need(auth::Permission::devices_read)});
    }
    std::unique_ptr<RawClient> ask(const std::string& account, const std::string& path = "/api/held-by") {
        auto client = std::make_unique<RawClient>(port_);
        client->send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                     token_of(account) + "\r\n\r\n");
        return client;
    }
    void past_grace() { std::this_thread::sleep_for(limits_.start_grace + std::chrono::milliseconds(400)); }
    void newcomer_served() {
        RawClient newcomer(port_);
        newcomer.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(newcomer.read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK");
    }
};

// Account a holds the answers' share (four of twelve) and then more; b's one request came while
// the share was full, before a's last ones. At the cap each newcomer closes one of a's answers,
// the one whose client takes its long answer slowest (it reads nothing) first, never b's while a
// holds more than its turn (two of the four places between two owners): first come, b's answer
// was the oldest one past the share.
TEST_F(HttpFrontAnswerTurns, TheOwnerHoldingMostMakesRoomItsSlowestReaderFirst) {
    log::testing::LogCapture server_log("zav_server::api::server");
    std::vector<std::unique_ptr<RawClient>> a;
    for (int i = 0; i < 4; ++i) a.push_back(ask("a"));
    past_grace();
    const auto b = ask("b");
    past_grace();
    const auto unread = ask("a", "/api/long");
    // Its head read, so that it is writing (on a busy machine its handler may take longer than
    // the grace), and then nothing more.
    auto taken = unread->read_until_closed(std::chrono::seconds(10), "\r\n\r\n");
    ASSERT_NE(taken.find("\r\n\r\n"), std::string::npos) << "no head of the long answer";
    for (int i = 0; i < 6; ++i) a.push_back(ask("a"));  // twelve of twelve
    past_grace();
    newcomer_served();
    taken += unread->read_until_closed(std::chrono::seconds(10));
    EXPECT_TRUE(unread->closed);
    EXPECT_LT(taken.size(), 32u * 1024 * 1024) << "a's reader that takes nothing was not the one closed";
    EXPECT_EQ(closed_count(a), 0);
    // Its drop is logged as the server's closing for a newcomer, not as its client's.
    const auto long_drop = [&] {
        for (const auto& line : server_log.lines())
            if (line.find("/api/long") != std::string::npos) return line;
        return std::string();
    };
    ASSERT_TRUE(eventually([&] { return !long_drop().empty(); })) << "the long answer's drop was not logged";
    EXPECT_NE(long_drop().find("освободить место новому клиенту"), std::string::npos) << long_drop();
    // b's request is still being handled: a's reconnections and newcomers close a's, never b's.
    for (int round = 0; round < 3; ++round) {
        a.push_back(ask("a"));
        past_grace();
        newcomer_served();
        EXPECT_EQ(closed_count(a), round + 1);
    }
    b->read_until_closed(std::chrono::milliseconds(5));
    EXPECT_FALSE(b->closed);
    released_ = true;
    EXPECT_EQ(status_line(b->read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK");
}

// An operator's change whose body is read holds its place until it is answered: the newcomers
// of accounts holding none at a full cap close the others' answers, the older ones first, never
// the change that one of them would be; every change begun is answered.
class HttpFrontBegunWork : public HttpFrontAnswerTurns {
protected:
    void add_routes(Router& router) override {
        HttpFrontAnswerTurns::add_routes(router);
        router.post("/api/held-change",
                    [this](server::AppState&, Request&) -> asio::awaitable<Response> {
                        ++begun_;
                        asio::steady_timer timer(co_await asio::this_coro::executor);
                        while (!released_) {
                            timer.expires_after(std::chrono::milliseconds(10));
                            co_await timer.async_wait(asio::use_awaitable);
                        }
                        co_return Response::text(201, "stored");
                    },
                    {.access = Access::need(auth::Permission::devices_read)});
    }
    std::atomic<int> begun_{0};
};

TEST_F(HttpFrontBegunWork, AChangeWhoseBodyIsReadIsAnsweredWhileNewcomersCloseTheOthers) {
    // Four kept answers of four accounts, then the change past the share, then seven more: twelve
    // of twelve, each owner holding one.
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 4; ++i) others.push_back(ask("k" + std::to_string(i)));
    past_grace();
    RawClient change(port_);
    const std::string body = R"({"name":"counter"})";
    change.send("POST /api/held-change HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                token_of("operator") + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(eventually([&] { return begun_ == 1; }));
    for (int i = 0; i < 7; ++i) others.push_back(ask("s" + std::to_string(i)));
    past_grace();
    // A storm: each newcomer of an account holding none takes a place, twice as many as there
    // were answers older than the change.
    for (int i = 0; i < 8; ++i) {
        others.push_back(ask("n" + std::to_string(i)));
        past_grace();
    }
    EXPECT_GE(closed_count(others), 7);
    change.read_until_closed(std::chrono::milliseconds(5));
    EXPECT_FALSE(change.closed) << "the change whose body was read was closed unanswered";
    released_ = true;
    EXPECT_EQ(status_line(change.read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 201 Created");
    EXPECT_EQ(begun_, 1);
}

constexpr std::size_t KiB = 1024;

// Room for operators' bodies of 60 KiB, and a cap of four: two bodies of one account hold most of
// it (both kept), an operator's first upload waits for room, then a third body of the first
// account does. A newcomer closes that third wait, though the operator's began earlier: an
// account's first upload is due only once its wait may end (30 s here).
class HttpFrontFirstUpload : public HttpFrontShares {
protected:
    HttpFrontFirstUpload() {
        limits_.max_connections = limits_.max_client_descriptors = 4;
        limits_.shares.bodies_percent = 50;
        limits_.client_memory = 100 * KiB;
        limits_.open_client_memory = 40 * KiB;
        limits_.client_allowance = 12 * KiB;
        limits_.room_wait = std::chrono::seconds(30);
        budget_ = make_client_budget(limits_);
    }
    void add_routes(Router& router) override {
        HttpFrontShares::add_routes(router);
        add_upload_route(router, "/api/upload", auth::Permission::devices_read);
    }
    // An upload of `size` by `account`, all but its last byte sent once the one before holds room
    // or waits for it.
    std::unique_ptr<RawClient> upload(const std::string& account, std::size_t size) {
        const auto taken = budget_->taken(), waiting = budget_->waiting();
        auto client = std::make_unique<RawClient>(port_);
        client->send("POST /api/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                     token_of(account) + "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                     std::string(size - 1, 'u'));
        EXPECT_TRUE(eventually([&] { return budget_->taken() > taken || budget_->waiting() > waiting; }));
        return client;
    }
};

TEST_F(HttpFrontFirstUpload, AnOperatorsFirstUploadWaitingForRoomIsClosedAfterTheOthers) {
    auto a1 = upload("a", 25 * KiB);
    auto a2 = upload("a", 25 * KiB);
    auto b = upload("b", 30 * KiB);
    auto a3 = upload("a", 30 * KiB);
    ASSERT_EQ(budget_->waiting(), 2u);
    std::this_thread::sleep_for(limits_.start_grace + std::chrono::milliseconds(400));
    RawClient newcomer(port_);
    newcomer.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(newcomer.read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK");
    a3->read_until_closed(std::chrono::milliseconds(200));
    EXPECT_TRUE(a3->closed);
    // The first account's body ends: the operator's upload has its room and is answered.
    a1->send("u");
    EXPECT_EQ(status_line(a1->read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK");
    b->send("u");
    EXPECT_EQ(status_line(b->read_until_closed(std::chrono::seconds(10))), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace zav::api
