// A request's database operations once its client has gone: those not begun are dropped and
// later ones refused, until one that may write has begun; from then on the request's work goes
// on to its end. On the test database, every thread of the database held busy meanwhile where
// an operation is to wait in the queue.

#include "db/driver.hpp"
#include "db/test_database.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zav::db {
namespace {

using testing::TestDatabase;

// Every thread of the database held by a job of no owner until release() (or the end).
class ThreadsHeld {
public:
    ThreadsHeld() {
        for (int i = 0; i < detail::blocking_thread_count; ++i) {
            detail::queue_blocking({}, detail::BlockingJob([this] {
                                       std::unique_lock lock(mutex_);
                                       ++holding_;
                                       changed_.notify_all();
                                       changed_.wait(lock, [this] { return open_; });
                                       --holding_;
                                       changed_.notify_all();
                                   }));
        }
        std::unique_lock lock(mutex_);
        held_ = changed_.wait_for(lock, std::chrono::seconds(30),
                                  [this] { return holding_ == detail::blocking_thread_count; });
    }
    ~ThreadsHeld() {
        release();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return holding_ == 0; });
    }
    bool held() const noexcept { return held_; }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int holding_ = 0;
    bool open_ = false;
    bool held_ = false;
};

enum class Op { none, read, write };

awaitable<void> ask(const Database& db, Op op, std::int32_t n) {
    auto numbers = db.collection("numbers");
    if (op == Op::read) {
        auto task = numbers.find({});
        co_await std::move(task);
    } else if (op == Op::write) {
        auto task = numbers.insert_one(to_bson(Doc{{"n", n}}));
        co_await std::move(task);
    }
}

// How the request's operation `then` ends: asked after `before` ran to its end and its client
// went, or queued behind busy threads when its client goes. "stored", "read", or "gone"
// (ClientGone).
struct Ended {
    std::string outcome;
    bool while_threads_held = false;  // its caller was answered while every thread was still held
};

Ended ask_with_client_gone(TestDatabase& t, Op before, Op then, bool queued_when_gone) {
    auto requester = std::make_shared<Requester>("account");
    const auto db = t.db().for_requester(requester);
    t.run(ask(db, before, 1));
    std::optional<ThreadsHeld> threads;
    if (queued_when_gone) {
        threads.emplace();
        if (!threads->held()) return {"threads not held", false};
    } else {
        requester->gone();
    }
    boost::asio::io_context io;
    Ended ended;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            try {
                auto task = ask(db, then, 2);
                co_await std::move(task);
                ended.outcome = then == Op::write ? "stored" : "read";
            } catch (const ClientGone&) {
                ended.outcome = "gone";
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.poll();  // the operation is queued
    if (queued_when_gone) requester->gone();
    if (requester->dropping()) {
        // Answered without a thread: the threads are held until the caller has been.
        io.run_for(std::chrono::seconds(30));
        ended.while_threads_held = !ended.outcome.empty();
    }
    if (threads) threads->release();
    io.restart();
    io.run_for(std::chrono::seconds(60));
    return ended;
}

TEST(Requester, AGoneClientsOperationsAreDroppedUntilOneThatWritesHasBegun) {
    struct Case {
        const char* name;
        Op before;
        Op then;
        bool queued_when_gone;
        const char* outcome;
        std::int64_t stored;  // documents stored in the end
    };
    const Case cases[] = {
        {"a read queued when the client goes", Op::none, Op::read, true, "gone", 0},
        {"a write queued when the client goes", Op::none, Op::write, true, "gone", 0},
        {"a write queued after a read", Op::read, Op::write, true, "gone", 0},
        {"a write asked once the client has gone, after a read", Op::read, Op::write, false, "gone", 0},
        {"a read asked once the client has gone", Op::none, Op::read, false, "gone", 0},
        {"a write queued after a write: its work goes on", Op::write, Op::write, true, "stored", 2},
        {"a write asked once the client has gone, after a write", Op::write, Op::write, false, "stored", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase t("requester");
        const auto ended = ask_with_client_gone(t, c.before, c.then, c.queued_when_gone);
        EXPECT_EQ(ended.outcome, c.outcome);
        if (c.queued_when_gone && ended.outcome == "gone") {
            EXPECT_TRUE(ended.while_threads_held) << "the caller waited for a thread to drop its operation";
        }
        EXPECT_EQ(t.run(t.db().collection("numbers").count({})), c.stored);
    }
}

// A client that stays is never dropped, and a handle of no requester never is: operations of
// a requester whose client never went, and of the plain handle, are all stored.
TEST(Requester, OperationsOfAClientThatStaysAndOfNoRequesterRun) {
    TestDatabase t("requester");
    const auto requester = std::make_shared<Requester>("account");
    const auto db = t.db().for_requester(requester);
    t.run(ask(db, Op::read, 0));
    t.run(ask(db, Op::write, 1));
    t.run(ask(t.db(), Op::write, 2));
    EXPECT_FALSE(requester->dropping());
    EXPECT_EQ(t.run(t.db().collection("numbers").count({})), 2);
}

}  // namespace
}  // namespace zav::db
