// A database that stops answering holds no caller past the operation deadline: neither a
// stopped server nor a frozen one (SIGSTOP: connections stay open, nothing answers), and
// neither the callers that got a thread nor those queued behind them. A busy database that
// answers keeps its queued callers waiting for their results instead. The bounds are loose
// (a loaded machine is slow to run timers): these are fault tests, not timings.

#include "db/driver.hpp"
#include "db/test_database.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zav::db {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto margin = 5s;
constexpr auto bound = limits::operation_deadline + margin;

struct Outcome {
    bool done = false;
    bool failed = false;
    bool deadline = false;
    std::string error;
    Clock::duration took{};
};

// Runs `n` callers of `operation` at once on one I/O thread; gives how each ended.
std::vector<Outcome> run_at_once(int n, const std::function<awaitable<void>()>& operation) {
    boost::asio::io_context io;
    std::vector<Outcome> outcomes(static_cast<std::size_t>(n));
    const auto start = Clock::now();
    for (auto& outcome : outcomes) {
        boost::asio::co_spawn(
            io,
            [&outcome, &operation, start]() -> awaitable<void> {
                try {
                    auto task = operation();
                    co_await std::move(task);
                } catch (const DbError& e) {
                    outcome.failed = true;
                    outcome.deadline = e.is_deadline();
                    outcome.error = e.what();
                }
                outcome.took = Clock::now() - start;
                outcome.done = true;
            },
            boost::asio::detached);
    }
    io.run();
    return outcomes;
}

std::string seconds(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0) + " s";
}

void expect_each_failed_within(const std::vector<Outcome>& outcomes, Clock::duration limit) {
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& o = outcomes[i];
        EXPECT_TRUE(o.done) << i;
        EXPECT_TRUE(o.failed) << i;
        EXPECT_LT(o.took, limit) << "caller " << i << " answered after " << seconds(o.took) << ": " << o.error;
    }
}

awaitable<void> find_devices(const Database& db) {
    auto task = db.devices_collection().find({});
    co_await std::move(task);
}

TEST(StalledDatabase, StoppedServerAnswersEveryQueuedCallerWithinTheDeadlineAndComesBack) {
    testing::OwnTestServer server;
    testing::TestDatabase t("stall_stop", server.uri());
    auto& db = t.db();
    t.run(db.devices_collection().insert_one(to_bson(Doc{{"name", "before"}})));
    server.stop();
    // 100 callers on 16 threads, each try of the driver taking the 5-s server selection.
    const auto outcomes = run_at_once(100, [&db] { return find_devices(db); });
    expect_each_failed_within(outcomes, bound);

    server.restart();
    t.run(db.devices_collection().insert_one(to_bson(Doc{{"name", "after"}})));
    EXPECT_EQ(t.run(db.devices_collection().find({})).size(), 1u) << "the same handle works again";
}

TEST(StalledDatabase, FrozenServerAnswersEveryCallerWithinTheDeadlineAndComesBack) {
    testing::OwnTestServer server;
    testing::TestDatabase t("stall_freeze", server.uri());
    auto& db = t.db();
    t.run(db.devices_collection().insert_one(to_bson(Doc{{"name", "kept"}})));
    server.freeze();
    testing::Watchdog watchdog(server, bound + 10s);
    const auto outcomes = run_at_once(100, [&db] { return find_devices(db); });
    watchdog.stop();
    expect_each_failed_within(outcomes, bound);
    server.thaw();
    EXPECT_EQ(t.run(db.devices_collection().find({})).size(), 1u) << "the same handle works again";
}

// The deadline itself, with blocking work of the test's own on the database's threads.
class OperationDeadline : public ::testing::Test {
protected:
    testing::TestDatabase t{"deadline"};
    std::shared_ptr<const DatabaseState> state = t.db().state();
};

TEST_F(OperationDeadline, ALoneSilentCallEndsAtTheDeadlineAndItsLateResultIsDropped) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const auto outcomes = run_at_once(1, [&]() -> awaitable<void> {
        auto task = detail::run_blocking(state, [finished](mongoc_client_t*) {
            std::this_thread::sleep_for(limits::operation_deadline + 2s);
            finished->store(true);
            return std::string(1000, 'x');
        });
        co_await std::move(task);
    });
    ASSERT_TRUE(outcomes[0].failed);
    EXPECT_TRUE(outcomes[0].deadline) << outcomes[0].error;
    EXPECT_EQ(outcomes[0].error, "MongoDB не ответила за 10 с");
    EXPECT_GE(outcomes[0].took, limits::operation_deadline);
    EXPECT_LT(outcomes[0].took, bound);
    EXPECT_FALSE(finished->load()) << "the caller did not wait for the work";
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(finished->load());
}

// Every thread busy with silent work: the queued caller gets the deadline, and its work
// is never started.
TEST_F(OperationDeadline, WorkWhoseCallerGaveUpInTheQueueNeverStarts) {
    std::atomic<int> started{0};
    std::atomic<bool> queued_ran{false};
    const auto outcomes = run_at_once(17, [&]() -> awaitable<void> {
        if (started.fetch_add(1) < 16) {
            auto busy = detail::run_blocking(state, [](mongoc_client_t*) {
                std::this_thread::sleep_for(limits::operation_deadline + 3s);
            });
            co_await std::move(busy);
        } else {
            auto queued = detail::run_blocking(state, [&queued_ran](mongoc_client_t*) { queued_ran = true; });
            co_await std::move(queued);
        }
    });
    for (const auto& o : outcomes) {
        EXPECT_TRUE(o.deadline) << o.error;
        EXPECT_LT(o.took, bound);
    }
    std::this_thread::sleep_for(4s);  // the busy threads are free again
    EXPECT_FALSE(queued_ran.load());
}

// Every thread busy, but the database answers all the while: the queued caller waits past
// the deadline and gets its result (a busy database is slow, not gone).
TEST_F(OperationDeadline, AQueuedCallerWaitsOnWhileTheDatabaseAnswers) {
    std::atomic<int> started{0};
    std::atomic<bool> queued_ran{false};
    const auto outcomes = run_at_once(17, [&]() -> awaitable<void> {
        if (started.fetch_add(1) < 16) {
            auto busy = detail::run_blocking(state, [state = state](mongoc_client_t*) {
                const auto until = Clock::now() + limits::operation_deadline + 3s;
                while (Clock::now() < until) {
                    detail::note_answer(*state);
                    std::this_thread::sleep_for(100ms);
                }
            });
            co_await std::move(busy);
        } else {
            auto queued = detail::run_blocking(state, [&queued_ran](mongoc_client_t*) { queued_ran = true; });
            co_await std::move(queued);
        }
    });
    for (const auto& o : outcomes) EXPECT_FALSE(o.failed) << o.error;
    EXPECT_TRUE(queued_ran.load());
    EXPECT_GT(outcomes.back().took, limits::operation_deadline);
}

// Work that reaches into its caller's frame (Database::with_client): once started, its
// caller waits for its end.
TEST_F(OperationDeadline, StartedAttachedWorkIsWaitedFor) {
    int written = 0;
    const auto outcomes = run_at_once(1, [&]() -> awaitable<void> {
        auto task = t.db().with_client([&written](mongoc_client_t*) {
            std::this_thread::sleep_for(limits::operation_deadline + 1s);
            written = 1;
        });
        co_await std::move(task);
    });
    EXPECT_FALSE(outcomes[0].failed) << outcomes[0].error;
    EXPECT_EQ(written, 1);
}

}  // namespace
}  // namespace zav::db
