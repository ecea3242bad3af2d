// A handler's database operations once its client has gone, through the front and the route
// adapter, on the test database: a handler held after its first step while its client goes
// (closed or reset), then let on to a write. Nothing written yet, the write is refused at once
// and nothing stored; a write begun before, the second (as an audit entry after its change)
// is stored, the request's work going on to its end. The handler's own watch of its client
// (ClientAddress::gone_watch) is told as well.

#include "api/front/front_test_fixture.hpp"
#include "api/route.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace zav::api {
namespace {

struct Probe {
    std::atomic<bool> write_first{false};
    std::atomic<int> holding{0};         // the handler has come to its hold
    std::atomic<bool> open{false};       // the handler goes on past its hold
    std::atomic<bool> seen_gone{false};  // its own watch was told
    std::atomic<int> ended{0};
    std::atomic<bool> refused{false};  // its second write got ClientGone
};

constexpr RouteFailure probe_failure{"zav_server::api", "probe"};

asio::awaitable<Response> probe_handler(Probe& probe, const db::Database& db, ClientAddress client) {
    struct Ended {
        Probe& probe;
        ~Ended() { ++probe.ended; }
    } ended{probe};
    if (auto watch = client.gone_watch()) watch([&probe] { probe.seen_gone = true; });
    auto notes = db.collection("notes");
    if (probe.write_first) {
        auto first = notes.insert_one(db::to_bson(db::Doc{{"n", 1}}));
        co_await std::move(first);
    }
    ++probe.holding;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!probe.open) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
    try {
        auto second = notes.insert_one(db::to_bson(db::Doc{{"n", 2}}));
        co_await std::move(second);
    } catch (const db::ClientGone&) {
        probe.refused = true;
        throw;
    }
    co_return Response::bare(204);
}

class GoneClient : public HttpFront {
protected:
    void add_routes(Router& router) override { router.post("/api/probe", adapt(probe_, probe_handler, probe_failure)); }
    std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(GoneClient, AHandlersWritesAfterItsClientWentAreRefusedUntilOneHasBegun) {
    struct Case {
        const char* name;
        bool write_first;
        bool reset;
        bool refused;
        std::int64_t stored;
    };
    const Case cases[] = {
        {"closed, nothing written", false, false, true, 0},
        {"reset, nothing written", false, true, true, 0},
        {"closed after a write", true, false, false, 2},
        {"reset after a write", true, true, false, 2},
    };
    int ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe_->write_first = c.write_first;
        probe_->open = false;
        probe_->seen_gone = false;
        probe_->refused = false;
        auto& notes = *db_;
        notes.run(notes.db().collection("notes").delete_many({}));
        RawClient client(port_);
        client.send("POST /api/probe HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(eventually([&] { return probe_->holding.load() == ended + 1; }));
        c.reset ? client.reset() : client.close();
        ASSERT_TRUE(eventually([&] { return probe_->seen_gone.load(); }));
        probe_->open = true;
        ASSERT_TRUE(eventually([&] { return probe_->ended.load() == ended + 1; }));
        ++ended;
        EXPECT_EQ(probe_->refused.load(), c.refused);
        EXPECT_EQ(notes.run(notes.db().collection("notes").count({})), c.stored);
    }
}

}  // namespace
}  // namespace zav::api
