// The budget of what clients make the server hold: room given at once while it lasts, waits
// served in turn as room comes back, a wait that can never end refused, a stalled holder asked
// to give way only while someone waits, and never more taken than the budget, across threads.

#include "api/front/client_budget.hpp"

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

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Admission = ClientShare::Admission;
using Clock = ClientBudget::Clock;

constexpr std::size_t KiB = 1024;

// Shares on one io_context, each admitted by a coroutine whose outcome is kept; the context is
// run by the test between its steps, so that what is waiting and what has ended is plain.
class Shares : public ::testing::Test {
protected:
    ClientBudget budget{{.capacity = 100 * KiB, .allowance = 10 * KiB, .least_rate = 1000, .window = 5s}};
    asio::io_context io;
    std::vector<std::unique_ptr<ClientShare>> shares;
    std::vector<std::string> outcomes;  // "i: granted" in the order the admissions ended

    ClientShare& share(std::size_t i) {
        while (shares.size() <= i) shares.push_back(std::make_unique<ClientShare>(budget, io.get_executor()));
        return *shares[i];
    }
    void admit(std::size_t i, std::size_t total) {
        asio::co_spawn(
            io,
            [](ClientShare& s, std::size_t total, std::vector<std::string>& out,
               std::size_t i) -> asio::awaitable<void> {
                const auto result = co_await s.admit(total);
                out.push_back(std::to_string(i) + ": " +
                              (result == Admission::granted   ? "granted"
                               : result == Admission::refused ? "refused"
                                                              : "abandoned"));
            }(share(i), total, outcomes, i),
            asio::detached);
        settle();
    }
    void settle() {
        io.restart();
        io.poll();
    }
};

TEST_F(Shares, RoomIsGivenAtOnceWhileItLastsThenInTurnAsItComesBack) {
    admit(0, 8 * KiB);  // within the allowance: nothing taken
    EXPECT_EQ(budget.taken(), 0u);
    admit(1, 70 * KiB);  // 60 KiB past the allowance
    admit(2, 50 * KiB);  // 40: the budget is full
    EXPECT_EQ(budget.taken(), 100 * KiB);
    admit(3, 30 * KiB);  // 20 more: waits
    admit(4, 11 * KiB);  // 1 more: waits behind it, small as it is
    admit(0, 10 * KiB);  // still within the allowance: never waits
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0: granted", "1: granted", "2: granted", "0: granted"}));
    EXPECT_EQ(budget.waiting(), 2u);

    share(2).release_to(35 * KiB);  // 15 back: not enough for the first in turn
    settle();
    EXPECT_EQ(budget.waiting(), 2u);
    share(1).release_to(0);  // 60 back: both
    settle();
    EXPECT_EQ(outcomes.back(), "4: granted");
    EXPECT_EQ(outcomes[outcomes.size() - 2], "3: granted");
    EXPECT_EQ(budget.taken(), 25u * KiB + 20 * KiB + 1 * KiB);
    EXPECT_EQ(budget.peak(), 100 * KiB);
    // Those granted wait no longer: a wait for what the budget could hold after all waits.
    admit(5, 70 * KiB);
    EXPECT_EQ(budget.waiting(), 1u);
    share(3).release_to(0);
    settle();
    EXPECT_EQ(outcomes.back(), "5: granted");

    shares.clear();  // a share gone gives its room back
    EXPECT_EQ(budget.taken(), 0u);
}

TEST_F(Shares, AWaitThatCanNeverEndIsRefusedAtOnce) {
    admit(0, 111 * KiB);  // more than the allowance and the whole budget
    EXPECT_EQ(outcomes, std::vector<std::string>{"0: refused"});

    // Two shares that hold room wait for more: together they cannot both have it, and the
    // later one is refused, so that the first keeps its turn.
    admit(1, 50 * KiB);  // 40 taken
    admit(2, 50 * KiB);  // 40 taken
    admit(3, 30 * KiB);  // 20 taken: the budget is full
    admit(1, 80 * KiB);  // waits for 30, holding 40
    EXPECT_EQ(budget.waiting(), 1u);
    admit(2, 90 * KiB);  // would wait for 40, holding 40: 40 + 40 + 30 > 100
    EXPECT_EQ(outcomes.back(), "2: refused");
    EXPECT_EQ(budget.waiting(), 1u);
    share(2).release_to(0);  // its connection answers and gives its room back
    settle();
    EXPECT_EQ(outcomes.back(), "1: granted");
    EXPECT_EQ(budget.taken(), 90u * KiB);
}

TEST_F(Shares, AnAbandonedWaitEndsAndTheNextIsServed) {
    admit(0, 110 * KiB);  // the whole budget
    admit(1, 30 * KiB);
    admit(2, 20 * KiB);
    share(1).abandon();
    settle();
    EXPECT_EQ(outcomes.back(), "1: abandoned");
    share(0).release_to(100 * KiB);  // 10 back: enough for 2, now first
    settle();
    EXPECT_EQ(outcomes.back(), "2: granted");
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST_F(Shares, AStalledHolderIsAskedToGiveWayOnlyWhileAnotherWaits) {
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < 3; ++i) share(i).on_give_way([&asked, i] { asked.push_back(i); });
    const auto t0 = Clock::now();
    admit(0, 40 * KiB);
    admit(1, 40 * KiB);
    admit(2, 50 * KiB);  // 60 + 30 + ... : 0 and 1 hold 60, 2 takes 40
    share(0).receiving(true, t0);
    share(1).receiving(true, t0);
    share(2).receiving(false, t0);  // its body is in: waiting for its handler
    // 0 goes on sending at the least rate; 1 sent 3 KB at once and fell silent.
    share(1).received(3000, t0);
    for (int s = 1; s <= 8; ++s) share(0).received(1000, t0 + std::chrono::seconds(s));

    budget.give_way_stalled(t0 + 8s);  // nobody waits: nobody is asked
    settle();
    EXPECT_TRUE(asked.empty());

    admit(3, 20 * KiB);  // waits
    budget.give_way_stalled(t0 + 8s);
    settle();
    // 1's bytes paid for 3 s of its window: behind since t0 + 3 s. 0 kept pace; 2 is not
    // receiving.
    EXPECT_EQ(asked, std::vector<std::size_t>{1});
    budget.give_way_stalled(t0 + 9s);  // asked once
    settle();
    EXPECT_EQ(asked.size(), 1u);
    shares[1].reset();  // its connection answered and closed
    settle();
    EXPECT_EQ(outcomes.back(), "3: granted");
}

// Many coroutines on several threads take and give back room of many sizes: the budget is
// never passed, and every wait ends.
TEST(ClientBudgetThreads, NeverPassesTheBudgetAndServesEveryWait) {
    ClientBudget budget({.capacity = 1024 * KiB, .allowance = 4 * KiB, .least_rate = 0});
    constexpr int threads = 4, per_thread = 64, rounds = 50;
    std::atomic<int> granted{0}, refused{0};
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>());
    for (int t = 0; t < threads; ++t) {
        for (int c = 0; c < per_thread; ++c) {
            asio::co_spawn(
                *contexts[t],
                // Its state comes as parameters: a coroutine lambda's captures die with the lambda.
                [](ClientBudget& budget, std::atomic<int>& granted, std::atomic<int>& refused,
                   unsigned seed) -> asio::awaitable<void> {
                    ClientShare share(budget, co_await asio::this_coro::executor);
                    std::mt19937 random(seed);
                    asio::steady_timer pause(co_await asio::this_coro::executor);
                    for (int r = 0; r < rounds; ++r) {
                        const std::size_t total = std::uniform_int_distribution<std::size_t>(0, 300 * KiB)(random);
                        const auto result = co_await share.admit(total);
                        (result == Admission::granted ? granted : refused)++;
                        if (result == Admission::granted) {
                            EXPECT_GE(share.limit(), total);
                        }
                        pause.expires_after(std::chrono::microseconds(random() % 200));
                        co_await pause.async_wait(asio::use_awaitable);
                        share.release_to(total / 2);
                        if (r % 3 == 0) share.release_to(0);
                    }
                }(budget, granted, refused, static_cast<unsigned>(t * per_thread + c)),
                asio::detached);
        }
    }
    std::vector<std::thread> runners;
    for (auto& context : contexts) runners.emplace_back([&context] { context->run(); });
    for (auto& runner : runners) runner.join();
    EXPECT_EQ(granted + refused, threads * per_thread * rounds);
    EXPECT_LE(budget.peak(), budget.settings().capacity);
    EXPECT_GT(budget.peak(), budget.settings().capacity / 2);
    EXPECT_EQ(budget.taken(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace zav::api::front
