// The fair queue of many clients' work, and the pool that runs it in the turns of
// async/asked_least_queue.hpp: the order of the turns and the bound of each client's places.

#include "async/fair_pool.hpp"
#include "async/fair_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zav::async {
namespace {

// A script over a queue whose jobs are their clients' names: a letter reserves a place of that
// client and pushes a job on it (or is refused), '.' takes the next job and frees its place,
// '-' takes the next job and keeps it running, '!' ends the oldest running job.
struct Script {
    std::string taken;    // the clients of the jobs taken, in order
    std::string refused;  // the clients refused a place, in order
};

Script play(std::size_t per_client, std::string_view script, FairQueue<char>& queue) {
    Script out;
    std::deque<std::string> running;
    for (char step : script) {
        if (step == '.' || step == '-') {
            auto next = queue.pop();
            if (!next) {
                out.taken += '_';
                continue;
            }
            EXPECT_EQ(next->first, std::string(1, next->second));
            out.taken += next->second;
            if (step == '.') {
                queue.done(next->first);
            } else {
                running.push_back(next->first);
            }
        } else if (step == '!') {
            queue.done(running.front());
            running.pop_front();
        } else {
            const std::string client(1, step);
            if (!queue.reserve(client)) {
                out.refused += step;
                continue;
            }
            EXPECT_LE(queue.places(client), per_client);
            queue.push(client, step);
        }
    }
    return out;
}

TEST(FairQueue, TurnsGoRoundTheClientsAndEachHoldsABoundedNumberOfPlaces) {
    const struct {
        const char* what;
        std::size_t per_client;
        std::string_view script;
        std::string_view taken, refused;
    } cases[] = {
        {"one client alone is served in its order", 4, "aaa...", "aaa", ""},
        {"a flood's first job goes first, then the other client's", 3, "aaaab....", "abaa", "a"},
        {"three clients, one job of each in turn", 8, "aaabbc......", "abcaba", ""},
        {"a client coming late joins at the end of the round", 8, "aaab.c....", "abaca", ""},
        {"a client that comes again after its queue ran dry goes to the end", 8, "abb.a...", "abab", ""},
        {"running jobs keep their places", 2, "aa--a!a.", "aaa", "a"},
        {"a refused client is refused only while its places are held", 2, "aab--ab!!a..", "abab", "a"},
        {"a bound of zero refuses everyone", 0, "ab.", "_", "ab"},
        {"nothing waiting: nothing is taken", 4, "..", "__", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FairQueue<char> queue(c.per_client);
        const auto out = play(c.per_client, c.script, queue);
        EXPECT_EQ(out.taken, c.taken);
        EXPECT_EQ(out.refused, c.refused);
        // Drained and every place given back: no client is left behind.
        while (auto next = queue.pop()) queue.done(next->first);
        EXPECT_TRUE(queue.empty());
    }
}

TEST(FairQueue, AReservedPlaceThatGoesUnusedIsGivenBack) {
    FairQueue<int> queue(1);
    ASSERT_TRUE(queue.reserve("a"));
    EXPECT_FALSE(queue.reserve("a"));
    queue.done("a");
    EXPECT_EQ(queue.clients(), 0u);
    EXPECT_TRUE(queue.reserve("a"));
    queue.done("a");
    queue.done("a");  // once too often: nothing to give back
    EXPECT_EQ(queue.places("a"), 0u);
}

// One thread held by a job of its own while a flooding client and another queue theirs: once it
// is free, the other client's job runs first, and each result reaches its caller on the
// caller's thread.
TEST(FairPool, AnotherClientsJobRunsBeforeTheFloodsQueue) {
    // The context outlives the pool, whose thread may still be inside its last post.
    boost::asio::io_context io;
    FairPool pool(1, 4);
    std::promise<void> open;
    auto opened = open.get_future().share();
    std::mutex mutex;
    std::string order;
    std::vector<std::string> results;
    std::vector<std::thread::id> resumed_on;
    std::string failure;

    auto submit = [&](std::string client, bool gate, bool fails) -> boost::asio::awaitable<void> {
        auto place = pool.reserve(client);
        if (!place) {
            results.push_back(client + " refused");
            co_return;
        }
        auto task = pool.run(std::move(*place), [&, client, gate, fails] {
            if (gate) opened.wait();
            std::lock_guard lock(mutex);
            order += client;
            if (fails) throw std::runtime_error("сбой " + client);
            return client;
        });
        try {
            results.push_back(co_await std::move(task));
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        resumed_on.push_back(std::this_thread::get_id());
    };
    boost::asio::co_spawn(io, submit("g", true, false), boost::asio::detached);
    for (int i = 0; i < 5; ++i) boost::asio::co_spawn(io, submit("f", false, i == 3), boost::asio::detached);
    boost::asio::co_spawn(io, submit("h", false, false), boost::asio::detached);
    io.poll();  // each has its place or its refusal, and waits
    EXPECT_EQ(pool.places("f"), 4u);
    EXPECT_EQ(pool.places("h"), 1u);
    ASSERT_EQ(results, std::vector<std::string>{"f refused"});
    open.set_value();
    io.run();
    // The client that asked once goes before the one that asked five times.
    EXPECT_EQ(order, "ghffff");
    EXPECT_EQ(results, (std::vector<std::string>{"f refused", "g", "h", "f", "f", "f"}));
    EXPECT_EQ(failure, "сбой f");
    for (const auto& id : resumed_on) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(pool.places("f") + pool.places("g") + pool.places("h"), 0u);
}

// One thread held by a job of its own: of the jobs queued behind it, one whose caller goes and
// one whose wait passes the deadline are dropped unrun, their places given back at once and
// their callers told why; one whose caller had gone before it was queued is dropped at once; one
// queued within its deadline runs once the thread is free. The thread ran two jobs.
TEST(FairPool, AJobWhoseCallerWentOrWhoseWaitPassedItsDeadlineIsDroppedUnrun) {
    boost::asio::io_context io;
    FairPool pool(FairPoolBounds{.threads = 1, .per_client = 4, .wait_most = std::chrono::seconds(1)});
    std::promise<void> open;
    auto opened = open.get_future().share();
    std::atomic<bool> gate_taken{false};
    std::vector<std::string> outcomes;
    std::function<void()> leave;  // what the watch of "gone" was given
    auto submit = [&](std::string client, GoneWatch watch) -> boost::asio::awaitable<void> {
        auto task = pool.run(
            std::move(*pool.reserve(client)),
            [&, client] {
                if (client == "gate") {
                    gate_taken = true;
                    opened.wait();
                }
                return 0;
            },
            std::move(watch));
        try {
            co_await std::move(task);
            outcomes.push_back(client + " ran");
        } catch (const FairPool::Dropped& dropped) {
            outcomes.push_back(client + (dropped.why == FairPool::Drop::gone ? " dropped: gone" : " dropped: late"));
        }
    };
    const auto spawn = [&](std::string client, GoneWatch watch = {}) {
        boost::asio::co_spawn(io, submit(std::move(client), std::move(watch)), boost::asio::detached);
    };
    spawn("gate");
    spawn("gone", [&](std::function<void()> drop) {
        leave = std::move(drop);
        return true;
    });
    spawn("late");
    io.poll();
    while (!gate_taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.places(), 3u);
    ASSERT_TRUE(leave);
    leave();
    io.poll();
    EXPECT_EQ(outcomes, std::vector<std::string>{"gone dropped: gone"});
    EXPECT_EQ(pool.places(), 2u);
    while (outcomes.size() < 2) io.run_one();
    EXPECT_EQ(outcomes.back(), "late dropped: late");
    EXPECT_EQ(pool.places(), 1u);
    spawn("went before", [](std::function<void()>) { return false; });
    spawn("in time");
    io.poll();
    EXPECT_EQ(outcomes.back(), "went before dropped: gone");
    open.set_value();
    while (outcomes.size() < 5) io.run_one();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"gone dropped: gone", "late dropped: late",
                                                  "went before dropped: gone", "gate ran", "in time ran"}));
    EXPECT_EQ(pool.jobs_run(), 2u);
    EXPECT_EQ(pool.jobs_dropped(FairPool::Drop::gone), 2u);
    EXPECT_EQ(pool.jobs_dropped(FairPool::Drop::deadline), 1u);
    EXPECT_EQ(pool.places(), 0u);
}

// Past the places of all clients together a reserve is refused as such, whatever the client.
TEST(FairPool, PlacesAreBoundedInSumAsWellAsPerClient) {
    FairPool pool(FairPoolBounds{.threads = 1, .per_client = 2, .in_sum = 3});
    auto a1 = pool.reserve("a"), a2 = pool.reserve("a");
    auto why = FairPool::Refusal::sum;
    EXPECT_FALSE(pool.reserve("a", &why));
    EXPECT_EQ(why, FairPool::Refusal::client);
    auto b1 = pool.reserve("b");
    ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_FALSE(pool.reserve("c", &why));
    EXPECT_EQ(why, FairPool::Refusal::sum);
    a1.reset();
    EXPECT_TRUE(pool.reserve("c"));
}

// A script over a pool of one thread, held by the first job of "g" until the script is played:
// a letter reserves a place of its client and queues a job on it (or is refused), a capital
// letter reserves a place and leaves it unused. Each job is named by its client and its number
// among that client's jobs ("a2"); the first of "g" is the one running.
struct GiveWayScript {
    std::vector<std::string> given_way;  // the jobs that gave way, in order
    std::string refused;                 // the clients refused a place, in order
    std::size_t ran = 0;                 // the jobs run once the thread is free
};

GiveWayScript play_give_way(FairPoolBounds bounds, std::string_view script) {
    boost::asio::io_context io;
    FairPool pool(bounds);
    std::promise<void> open;
    auto opened = open.get_future().share();
    std::atomic<bool> gate_taken{false};
    GiveWayScript out;
    std::map<char, int> jobs;
    std::vector<FairPool::Place> unused;
    auto queue = [&](FairPool::Place place, std::string name) -> boost::asio::awaitable<void> {
        const bool gate = name == "g1";
        auto task = pool.run(std::move(place), [&, gate] {
            if (gate) {
                gate_taken = true;
                opened.wait();
            }
            return 0;
        });
        try {
            co_await std::move(task);
            ++out.ran;
        } catch (const FairPool::Dropped& dropped) {
            EXPECT_EQ(dropped.why, FairPool::Drop::displaced) << name;
            out.given_way.push_back(name);
        }
    };
    for (char step : "g" + std::string(script)) {
        const char client = static_cast<char>(std::tolower(step));
        auto place = pool.reserve(std::string(1, client));
        if (!place) {
            out.refused += step;
        } else if (step != client) {
            unused.push_back(std::move(*place));
        } else {
            const auto name = std::string(1, client) + std::to_string(++jobs[client]);
            boost::asio::co_spawn(io, queue(std::move(*place), name), boost::asio::detached);
        }
        io.poll();  // queued, or told it gave way, before the next step
        io.restart();
        while (!gate_taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_LE(pool.places(), bounds.in_sum);
    }
    unused.clear();
    open.set_value();
    io.run();
    EXPECT_EQ(pool.places(), 0u);
    EXPECT_EQ(pool.jobs_dropped(FairPool::Drop::displaced), out.given_way.size());
    return out;
}

// With the places of all clients held, a client holding none still gets one: the newest waiting
// job of the client holding the most gives way (dropped unrun, its caller told so). Ties go to
// the client whose turn comes last (the order itself: asked_least_queue_test.cpp); a place
// reserved or running is never taken, though it counts in what its client holds.
TEST(FairPool, AClientHoldingNoneTakesThePlaceOfTheNewestWaitingJobOfTheClientHoldingMost) {
    const struct {
        const char* what;
        std::size_t per_client, in_sum;
        std::string_view script;
        std::vector<std::string> given_way;
        std::string_view refused;
    } cases[] = {
        {"a flood's newest job gives way to another client", 4, 5, "aaaab", {"a4"}, ""},
        {"of clients holding as many the one whose turn comes last gives way", 4, 5, "aabbcd", {"b2", "a2"}, ""},
        {"more clients than places, each holding one: a newcomer whose turn comes last is refused",
         4,
         4,
         "abcde",
         {},
         "de"},
        {"a client holding a place is refused past the sum", 4, 4, "aabb", {}, "b"},
        {"the running job counts in its client's places", 4, 4, "gabc", {"g2"}, ""},
        {"a reserved place counts and is kept: the waiting job of another gives way", 4, 5, "AAbbc", {"b2"}, ""},
        {"nothing waiting: the newcomer is refused", 4, 3, "AAb", {}, "b"},
        {"the own bound is kept below the sum", 2, 9, "aaab", {}, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out =
            play_give_way(FairPoolBounds{.threads = 1, .per_client = c.per_client, .in_sum = c.in_sum}, c.script);
        EXPECT_EQ(out.given_way, c.given_way);
        EXPECT_EQ(out.refused, c.refused);
    }
}

}  // namespace
}  // namespace zav::async
