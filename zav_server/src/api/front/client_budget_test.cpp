// The budget of what clients make the server hold: room given at once while it lasts, waits
// served in turn as room comes back, a wait that can never end refused (itself, not those
// that would fit), a wait that lasts too long ended, the open part never growing into the
// operators', no account holding past its share, room given back by the memory that holds it,
// and never more taken than the budget, across threads. Giving way: client_budget_give_way_test.cpp.

#include "api/front/client_budget.hpp"
#include "api/front/client_budget_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zav::api::front {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST_F(Shares, RoomIsGivenAtOnceWhileItLastsThenInTurnAsItComesBack) {
    admit(0, 8 * KiB);  // within the allowance: nothing taken
    EXPECT_EQ(budget.taken(), 0u);
    admit(1, 70 * KiB);       // 60 KiB past the allowance
    admit(2, 35 * KiB, "a");  // 25
    admit(2, 15 * KiB, "b");  // 15 more: the budget is full
    EXPECT_EQ(budget.taken(), 100 * KiB);
    admit(3, 30 * KiB);           // 20 more: waits
    admit(4, 11 * KiB);           // 1 more: waits behind it, small as it is
    admit(0, 2 * KiB, "second");  // still within the allowance: never waits
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"0: granted", "1: granted", "2: granted", "2: granted", "0: granted"}));
    EXPECT_EQ(budget.waiting(), 2u);

    room(2, "b").reset();  // 15 back: not enough for the first in turn
    settle();
    EXPECT_EQ(budget.waiting(), 2u);
    drop(1);  // 60 back: both
    EXPECT_EQ(outcomes.back(), "4: granted");
    EXPECT_EQ(outcomes[outcomes.size() - 2], "3: granted");
    EXPECT_EQ(budget.taken(), 25u * KiB + 20 * KiB + 1 * KiB);
    EXPECT_EQ(budget.peak(), 100 * KiB);
    // Those granted wait no longer: a wait for what the budget could hold after all waits.
    admit(5, 70 * KiB);
    EXPECT_EQ(budget.waiting(), 1u);
    room(3).reset();
    settle();
    EXPECT_EQ(outcomes.back(), "5: granted");

    // A room moved keeps what it holds and gives it back once, as the memory holding it goes.
    Room moved = std::move(room(5));
    EXPECT_EQ(room(5).size(), 0u);
    EXPECT_EQ(moved.size(), 70 * KiB);
    room(5).reset();
    EXPECT_EQ(budget.taken(), 25u * KiB + 1 * KiB + 60 * KiB);
    moved = Room();
    EXPECT_EQ(budget.taken(), 25u * KiB + 1 * KiB);
}

TEST_F(Shares, AWaitThatCanNeverEndIsRefusedAtOnce) {
    admit(0, 111 * KiB);  // more than the allowance and the whole budget
    EXPECT_EQ(outcomes, std::vector<std::string>{"0: refused"});
    EXPECT_EQ(room(0).size(), 0u);

    // Two shares that hold room wait for more: together they cannot both have it, and the
    // later one is refused, so that the first keeps its turn.
    admit(1, 50 * KiB);  // 40 taken
    admit(2, 50 * KiB);  // 40 taken
    admit(3, 30 * KiB);  // 20 taken: the budget is full
    admit(1, 80 * KiB);  // waits for 30, holding 40
    EXPECT_EQ(budget.waiting(), 1u);
    admit(2, 90 * KiB);  // would wait for 40, holding 40: 40 + 40 + 30 > 100
    EXPECT_EQ(outcomes.back(), "2: refused");
    EXPECT_EQ(room(2).size(), 50u * KiB);  // as it was
    EXPECT_EQ(budget.waiting(), 1u);
    drop(2);  // its connection answers and gives its room back
    EXPECT_EQ(outcomes.back(), "1: granted");
    EXPECT_EQ(budget.taken(), 90u * KiB);
}

// A wait larger than the whole budget is refused itself, at once: it does not wait in the
// queue for its turn to come, to refuse then the later waits that hold room and would fit.
TEST_F(Shares, AWaitLargerThanTheBudgetIsRefusedItselfNotThoseThatFit) {
    admit(0, 100 * KiB);  // 90 taken
    admit(1, 20 * KiB);   // 10 taken: full
    admit(2, 30 * KiB);   // waits for 20, holding none
    admit(3, 300 * KiB);  // never to be had
    admit(1, 40 * KiB);   // waits for 20, holding 10
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0: granted", "1: granted", "3: refused"}));
    drop(0);  // 90 back: 10 taken; both waits fit
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"0: granted", "1: granted", "3: refused", "2: granted", "1: granted"}));
    EXPECT_EQ(budget.taken(), 50u * KiB);
}

TEST_F(Shares, AnAbandonedWaitEndsAndTheNextIsServed) {
    admit(0, 100 * KiB, "a");  // 90
    admit(0, 10 * KiB, "b");   // 10: the whole budget
    admit(1, 30 * KiB);
    admit(2, 20 * KiB);
    share(1).abandon(Admission::closing);
    settle();
    EXPECT_EQ(outcomes.back(), "1: closing");
    EXPECT_EQ(room(1).size(), 0u);
    room(0, "b").reset();  // 10 back: enough for 2, now first
    settle();
    EXPECT_EQ(outcomes.back(), "2: granted");
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(ClientBudgetWaits, AWaitLongerThanTheLongestEndsExpiredAndTheNextKeepsItsTurn) {
    ClientBudget budget({.capacity = 100 * KiB, .open = 100 * KiB, .allowance = 0, .longest_wait = 200ms});
    asio::io_context io;
    SocketPair sockets[3];
    ClientShare holder(budget, io.get_executor(), sockets[0].server);
    ClientShare first(budget, io.get_executor(), sockets[1].server);
    ClientShare second(budget, io.get_executor(), sockets[2].server);
    Room held, one, two;
    std::vector<std::string> outcomes;
    const auto admit = [&](ClientShare& share, Room& room, std::size_t total, std::string name) {
        asio::co_spawn(
            io,
            [](ClientShare& share, Room& room, std::size_t total, std::string name,
               std::vector<std::string>& out) -> asio::awaitable<void> {
                out.push_back(name + ": " + text(co_await share.admit(room, total, Part::open)));
            }(share, room, total, std::move(name), outcomes),
            asio::detached);
    };
    // Runs until `count` outcomes have come: by their order, not by the clock, however late a
    // busy machine runs the timers.
    const auto run_until = [&](std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (outcomes.size() < count && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
    };
    admit(holder, held, 100 * KiB, "holder");
    admit(first, one, 10 * KiB, "first");
    io.run_for(100ms);
    admit(second, two, 10 * KiB, "second");  // 100 ms later
    // The first's wait ends; the second's, begun 100 ms later, goes on.
    run_until(2);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"holder: granted", "first: expired"}));
    held.reset();
    run_until(3);
    EXPECT_EQ(outcomes.back(), "second: granted");
    EXPECT_EQ(two.size(), 10u * KiB);
    EXPECT_EQ(one.size(), 0u);
}

// The open part serves what anyone may send and the operators' part the bodies of requests
// whose token grants the route's permission: a full open part with a queue makes no operator
// wait, and the open part never takes the operators' room.
TEST(ClientBudgetParts, TheOpenPartNeverGrowsIntoTheOperators) {
    ClientBudget budget({.capacity = 100 * KiB, .open = 30 * KiB, .allowance = 0, .longest_wait = 0ms});
    asio::io_context io;
    SocketPair sockets[4];
    std::vector<std::unique_ptr<ClientShare>> shares;
    for (auto& s : sockets) shares.push_back(std::make_unique<ClientShare>(budget, io.get_executor(), s.server));
    std::vector<Room> rooms(4);
    std::vector<std::string> outcomes;
    const auto admit = [&](std::size_t i, std::size_t total, Part part) {
        asio::co_spawn(
            io,
            [](ClientShare& share, Room& room, std::size_t total, Part part, std::vector<std::string>& out,
               std::size_t i) -> asio::awaitable<void> {
                out.push_back(std::to_string(i) + ": " + text(co_await share.admit(room, total, part)));
            }(*shares[i], rooms[i], total, part, outcomes, i),
            asio::detached);
        io.restart();
        io.poll();
    };
    EXPECT_EQ(budget.capacity(Part::open), 30u * KiB);
    EXPECT_EQ(budget.capacity(Part::operators), 70u * KiB);
    admit(0, 30 * KiB, Part::open);       // the open part is full
    admit(1, 20 * KiB, Part::open);       // waits, though the operators' part is empty
    admit(2, 40 * KiB, Part::open);       // more than the open part: refused
    admit(3, 70 * KiB, Part::operators);  // at once
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0: granted", "2: refused", "3: granted"}));
    EXPECT_EQ(budget.taken(Part::open), 30u * KiB);
    EXPECT_EQ(budget.taken(Part::operators), 70u * KiB);
    rooms[3].reset();  // operators' room back: the open wait still waits
    io.restart();
    io.poll();
    EXPECT_EQ(budget.waiting(), 1u);
    rooms[0].reset();
    io.restart();
    io.poll();
    EXPECT_EQ(outcomes.back(), "1: granted");
    rooms.clear();
    EXPECT_EQ(budget.taken(), 0u);
}

// The operators' part shared among accounts of 40 KiB each at most, with no allowance.
class OperatorShares : public OperatorsPart {
protected:
    OperatorShares() : OperatorsPart(40 * KiB) {}
};

// No account holds more than its share: past it, its request waits, holding no one else back
// (others are served at once while it waits), and gets room only behind the requests of others
// that were waiting when room came back, however early it began, but in its turn among its own
// account's. A request larger than the share is refused at once. A wait held back by its
// account's share asks only that account's lagging holders to give way; a wait for room that
// others hold asks every one.
TEST_F(OperatorShares, NoAccountHoldsPastItsShareAndOneAtItWaitsBehindTheOthers) {
    EXPECT_EQ(budget.account_share(), 40u * KiB);
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < 8; ++i) share(i).on_give_way([&asked, i] { asked.push_back(i); });
    take(0, 30 * KiB, "a");
    take(1, 20 * KiB, "a");  // 50 of "a": past its share, it waits
    take(2, 40 * KiB, "b");  // at once, though "a" waits before it
    take(3, 30 * KiB, "c");  // at once: the part is full
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0: granted", "2: granted", "3: granted"}));
    EXPECT_EQ(budget.taken_by("a"), 30u * KiB);
    take(5, 41 * KiB, "e");  // never to be had
    EXPECT_EQ(outcomes.back(), "5: refused");

    // "a"'s own share holds its wait back: of the silent holders, only "a"'s is asked to give way.
    const auto t0 = Clock::now();
    receiving(0, true);
    receiving(3, true);
    budget.ask_lagging(t0 + 10s);
    settle();
    EXPECT_EQ(asked, std::vector<std::size_t>{0});

    take(4, 10 * KiB, "d");  // waits for room the others hold: now "c"'s silent holder is asked too
    budget.ask_lagging(t0 + 10s);
    settle();
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 3}));
    take(6, 10 * KiB, "a");  // "a" again, behind its first wait

    room(0).reset();  // 30 back: "d", which came later, first; then "a"'s, in their turn
    settle();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0: granted", "2: granted", "3: granted", "5: refused", "4: granted",
                                                  "1: granted"}));
    EXPECT_EQ(budget.taken_by("a"), 20u * KiB);
    drop(4);  // 10 back: "a"'s second, within its share
    EXPECT_EQ(outcomes.back(), "6: granted");
    EXPECT_EQ(budget.taken(Part::operators), 100u * KiB);
    drop(1);
    drop(6);
    EXPECT_EQ(budget.taken_by("a"), 0u);
}

// An account's waits behind the others keep their order among themselves: a later one that
// would fit its share does not go before an earlier one that does not. Waits that end while
// they wait (a storm of clients that reset as they wait, more than the budget keeps in its
// queue before dropping the ended ones) leave no trace: the budget counts the rest right, a
// wait held back holds no one else back, and room that comes back goes to the account's
// waits in their order.
TEST_F(OperatorShares, AnAccountsWaitsKeepTheirOrderAndThoseThatEndedLeaveNoTrace) {
    take(0, 35 * KiB, "s");
    take(1, 40 * KiB, "b");
    take(5, 20 * KiB, "d");  // 95 of 100 taken
    take(2, 10 * KiB, "s");  // 45 of "s": past its share, behind
    take(3, 5 * KiB, "s");   // would fit "s"'s share and the part, but comes after "s"'s first
    for (std::size_t i = 10; i < 210; ++i) take(i, KiB, "s");
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0: granted", "1: granted", "5: granted"}));
    for (std::size_t i = 10; i < 210; ++i) share(i).abandon(Admission::peer_gone);
    settle();
    EXPECT_EQ(outcomes.size(), 203u);
    EXPECT_EQ(budget.waiting(), 2u);
    take(4, 5 * KiB, "c");  // at once: the waits of "s" are held back by its own share
    EXPECT_EQ(outcomes.back(), "4: granted");
    room(0).reset();  // "s" holds nothing: its waits, in their order
    settle();
    EXPECT_EQ(std::vector<std::string>(outcomes.end() - 2, outcomes.end()),
              (std::vector<std::string>{"2: granted", "3: granted"}));
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.taken_by("s"), 15u * KiB);
}

// Many coroutines on several threads take and give back room of many sizes, of both parts: no
// part is ever passed, and every wait ends.
TEST(ClientBudgetThreads, NeverPassesTheBudgetAndServesEveryWait) {
    ClientBudget budget({.capacity = 1024 * KiB, .open = 256 * KiB, .allowance = 4 * KiB, .least_rate = 0});
    constexpr int threads = 4, per_thread = 64, rounds = 50;
    std::atomic<int> granted{0}, refused{0};
    std::atomic<std::size_t> most_open{0};
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>());
    for (int t = 0; t < threads; ++t) {
        for (int c = 0; c < per_thread; ++c) {
            asio::co_spawn(
                *contexts[t],
                // Its state comes as parameters: a coroutine lambda's captures die with the lambda.
                [](ClientBudget& budget, std::atomic<int>& granted, std::atomic<int>& refused,
                   std::atomic<std::size_t>& most_open, unsigned seed) -> asio::awaitable<void> {
                    SocketPair socket;
                    ClientShare share(budget, co_await asio::this_coro::executor, socket.server);
                    std::mt19937 random(seed);
                    asio::steady_timer pause(co_await asio::this_coro::executor);
                    for (int r = 0; r < rounds; ++r) {
                        const auto part = random() % 3 == 0 ? Part::open : Part::operators;
                        const std::size_t total = std::uniform_int_distribution<std::size_t>(0, 300 * KiB)(random);
                        Room room;
                        const auto result = co_await share.admit(room, total, part);
                        (result == Admission::granted ? granted : refused)++;
                        if (result == Admission::granted) {
                            EXPECT_EQ(room.size(), total);
                        }
                        const auto open = budget.taken(Part::open);
                        for (auto seen = most_open.load();
                             open > seen && !most_open.compare_exchange_weak(seen, open);) {
                        }
                        pause.expires_after(std::chrono::microseconds(random() % 200));
                        co_await pause.async_wait(asio::use_awaitable);
                    }
                }(budget, granted, refused, most_open, static_cast<unsigned>(t * per_thread + c)),
                asio::detached);
        }
    }
    std::vector<std::thread> runners;
    for (auto& context : contexts) runners.emplace_back([&context] { context->run(); });
    for (auto& runner : runners) runner.join();
    EXPECT_EQ(granted + refused, threads * per_thread * rounds);
    EXPECT_LE(budget.peak(), budget.settings().capacity);
    EXPECT_GT(budget.peak(), budget.settings().capacity / 2);
    EXPECT_LE(most_open.load(), budget.capacity(Part::open));
    EXPECT_EQ(budget.taken(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace zav::api::front
