// A login flood as the hashing pool meets it, through the front: one hashing thread held by a
// job of the test's own, so that the logins sent meanwhile wait in its queue. A login whose
// client goes while it waits is dropped unhashed and its place given back at once; one past
// the places of all addresses together is answered 503 with Retry-After at once; one whose
// wait passes the deadline is answered 503 and its connection closed. Once the flood is over,
// the next login is answered as soon as the thread is free. A login whose connection the server
// closes to make room at the connections' cap is dropped as one whose client went, and goes
// before an older answer whose handler is at work.

#include "api/front/front_test_fixture.hpp"
#include "auth/password.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zav::api {
namespace {

class LoginFlood : public HttpFront {
protected:
    LoginFlood() {
        // One thread, three places in sum; a wait of 2 s at most.
        bounds_settings_.hashing = {.threads = 1, .per_thread = 3, .wait_most = std::chrono::seconds(2)};
    }
    void TearDown() override {
        release();
        if (holder_.joinable()) holder_.join();
        HttpFront::TearDown();
    }
    auth::HashingPool& pool() { return *state_->bounds.hashing; }

    // Holds the hashing's one thread with a job of another address until release().
    void hold_the_thread() {
        boost::asio::co_spawn(
            io_,
            [this]() -> boost::asio::awaitable<void> {
                auto task = pool().run(std::move(*pool().reserve("192.0.2.99")), [this] {
                    held_ = true;
                    opened_.wait();
                    return 0;
                });
                co_await std::move(task);
            },
            boost::asio::detached);
        holder_ = std::thread([this] { io_.run(); });
        ASSERT_TRUE(eventually([&] { return held_.load(); }));
    }
    void release() {
        if (!released_) open_.set_value();
        released_ = true;
    }

    // A login of an unknown user, sent on a connection of its own.
    std::unique_ptr<RawClient> login() {
        auto client = std::make_unique<RawClient>(port_);
        const std::string body = R"({"username":"nobody","password":"secret-1"})";
        client->send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
        return client;
    }

    boost::asio::io_context io_;
    std::thread holder_;
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
    std::atomic<bool> held_{false};
    bool released_ = false;
};

TEST_F(LoginFlood, AQueuedLoginWhoseClientWentIsDroppedUnhashed) {
    hold_the_thread();
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        auto client = login();
        // Its place is held (the holder's and its own) while it waits for the thread.
        ASSERT_TRUE(eventually([&] { return pool().places() == 2; }));
        reset ? client->reset() : client->close();
        // Dropped as its client goes, not when the thread comes to it.
        EXPECT_TRUE(eventually([&] { return pool().places() == 1; }));
    }
    // For its client's going, not at its wait's deadline: by the pool once its hash is queued, or
    // before that with the database's read of the account, which a busy machine may still be doing
    // as its client goes (its place is taken first), and which is then dropped with it.
    EXPECT_LE(pool().jobs_dropped(auth::HashingPool::Drop::gone), 2u);
    EXPECT_EQ(pool().jobs_dropped(auth::HashingPool::Drop::deadline), 0u);
    release();
    // The flood over, the next login is answered at once, and no hash of a gone client was made.
    auto honest = login();
    const auto replies =
        parse_replies(honest->read_until_closed(std::chrono::seconds(10), "invalid_credentials"), {false});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 401u);
    EXPECT_EQ(pool().jobs_run(), 2u);  // the holder's and the honest login's
}

TEST_F(LoginFlood, PastTheSumA503AtOnceAndPastTheDeadlineA503AndTheConnectionClosed) {
    hold_the_thread();
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (std::size_t places = 2; places <= 3; ++places) {
        waiting.push_back(login());
        ASSERT_TRUE(eventually([&] { return pool().places() == places; }));
    }
    auto refused = login();
    const auto busy = parse_replies(refused->read_until_closed(std::chrono::seconds(10), "позже"), {false});
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].status, 503u);
    EXPECT_EQ(busy[0].body, "Сервер занят приёмом других запросов, повторите запрос позже");
    EXPECT_EQ(busy[0].header("Retry-After"), "5");
    // The waiting two pass their deadline with the thread still held: answered 503, closed.
    for (auto& client : waiting) {
        const auto raw = client->read_until_closed(std::chrono::seconds(20));
        EXPECT_TRUE(client->closed);
        const auto replies = parse_replies(raw, {false});
        ASSERT_EQ(replies.size(), 1u) << raw;
        EXPECT_EQ(replies[0].status, 503u);
        EXPECT_EQ(replies[0].header("Retry-After"), "5");
        EXPECT_EQ(replies[0].header("Connection"), "close");
    }
    EXPECT_EQ(pool().places(), 1u);
    EXPECT_EQ(pool().jobs_dropped(auth::HashingPool::Drop::deadline), 2u);
    release();
    EXPECT_TRUE(eventually([&] { return pool().places() == 0; }));
    EXPECT_EQ(pool().jobs_run(), 1u);  // the holder's alone
}

// The sum held by one address's logins: another address holding none still gets a place, and one
// of the queued logins gives way, answered 503 and closed; the other is answered once the thread
// is free.
TEST_F(LoginFlood, PastTheSumAnAddressHoldingNoneTakesTheNewestQueuedLoginsPlace) {
    hold_the_thread();
    std::vector<std::unique_ptr<RawClient>> queued;
    for (std::size_t places = 2; places <= 3; ++places) {
        queued.push_back(login());
        ASSERT_TRUE(eventually([&] { return pool().places() == places; }));
    }
    // Refused only while no login is queued yet (each reads its user first).
    std::optional<auth::HashingPlace> newcomer;
    ASSERT_TRUE(eventually([&] { return (newcomer = pool().reserve("192.0.2.7")).has_value(); }))
        << "refused though its address held no place";
    EXPECT_EQ(pool().places(), 3u);
    EXPECT_EQ(pool().jobs_dropped(auth::HashingPool::Drop::displaced), 1u);
    newcomer.reset();
    release();
    std::vector<unsigned> statuses;
    for (auto& client : queued) {
        const auto raw = client->read_until_closed(std::chrono::seconds(20), "invalid_credentials");
        const auto replies = parse_replies(raw, {false});
        ASSERT_EQ(replies.size(), 1u) << raw;
        statuses.push_back(replies[0].status);
        if (replies[0].status == 503u) {
            EXPECT_EQ(replies[0].header("Connection"), "close");
            EXPECT_TRUE(client->closed);
        }
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<unsigned>{401u, 503u}));
    EXPECT_TRUE(eventually([&] { return pool().places() == 0; }));
    EXPECT_EQ(pool().jobs_run(), 2u);  // the holder's and the login that kept its place
}

// A cap of one connection, and no answer kept past a newcomer: a login waiting for the thread is
// the one closed to make room for the next client.
class LoginFloodAtTheCap : public LoginFlood {
protected:
    LoginFloodAtTheCap() {
        limits_.max_connections = limits_.max_client_descriptors = 1;
        limits_.start_grace = std::chrono::milliseconds(50);
        limits_.shares.answers_percent = 0;
    }
    // Once the start grace of those open has passed, a newcomer is answered: one is closed for it.
    void newcomer_served_past_grace() {
        std::this_thread::sleep_for(limits_.start_grace + std::chrono::milliseconds(100));
        RawClient newcomer(port_);
        newcomer.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const auto replies = parse_replies(newcomer.read_until_closed(std::chrono::seconds(10)), {false});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200u);
    }
};

TEST_F(LoginFloodAtTheCap, AQueuedLoginClosedToMakeRoomIsDroppedUnhashed) {
    hold_the_thread();
    auto queued = login();
    ASSERT_TRUE(eventually([&] { return pool().places() == 2; }));
    newcomer_served_past_grace();
    queued->read_until_closed(std::chrono::seconds(10));
    EXPECT_TRUE(queued->closed);
    // Dropped as its connection closed, not at its wait's deadline (2 s).
    EXPECT_TRUE(eventually([&] { return pool().places() == 1; }));
    EXPECT_EQ(pool().jobs_dropped(auth::HashingPool::Drop::gone), 1u);
    EXPECT_EQ(pool().jobs_dropped(auth::HashingPool::Drop::deadline), 0u);
    release();
    EXPECT_TRUE(eventually([&] { return pool().places() == 0; }));
    EXPECT_EQ(pool().jobs_run(), 1u);  // the holder's alone
}

// At a cap of two, every answer past its share: an open request whose handler is at work (as a
// list being read), then a login waiting for its hash. A newcomer closes the login, which loses
// nothing, not the older answer at work.
class LoginFloodBesideAnAnswer : public LoginFloodAtTheCap {
protected:
    LoginFloodBesideAnAnswer() { limits_.max_connections = limits_.max_client_descriptors = 2; }
    void add_routes(Router& router) override { add_held_route(router, answered_); }
    std::atomic<bool> answered_{false};
};

TEST_F(LoginFloodBesideAnAnswer, AQueuedLoginGivesWayBeforeAnOlderAnswerAtWork) {
    hold_the_thread();
    RawClient at_work(port_);
    at_work.send("GET /api/held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(limits_.start_grace + std::chrono::milliseconds(100));
    auto queued = login();
    ASSERT_TRUE(eventually([&] { return pool().places() == 2; }));
    newcomer_served_past_grace();
    queued->read_until_closed(std::chrono::seconds(10));
    EXPECT_TRUE(queued->closed);
    EXPECT_TRUE(eventually([&] { return pool().jobs_dropped(auth::HashingPool::Drop::gone) == 1; }));
    at_work.read_until_closed(std::chrono::milliseconds(5));
    EXPECT_FALSE(at_work.closed) << "the answer at work was closed for the newcomer";
    answered_ = true;
    const auto answer = parse_replies(at_work.read_until_closed(std::chrono::seconds(10)), {false});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].status, 200u);
}

}  // namespace
}  // namespace zav::api
