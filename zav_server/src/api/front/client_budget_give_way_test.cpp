// The client budget asks a stalled holder to give way only while someone waits and only while it
// receives with nothing unread; an operator's holder is judged by whether its body can come in
// time, its line's pauses aside; an account one of whose holders gave way waits behind the others.

#include "api/front/client_budget.hpp"
#include "api/front/client_budget_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace zav::api::front {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST_F(Shares, AStalledHolderIsAskedToGiveWayOnlyWhileAnotherWaits) {
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < 3; ++i) share(i).on_give_way([&asked, i] { asked.push_back(i); });
    admit(0, 40 * KiB);
    admit(1, 40 * KiB);
    admit(2, 50 * KiB);  // 30 + 30 + 40: full
    const auto t0 = Clock::now();
    receiving(0, true);
    receiving(1, true);
    // 2 is not receiving: its body is in, waiting for its handler. 0 goes on sending at the
    // least rate; 1 sent 3 KB at once and fell silent.
    share(1).received(3000, t0);
    for (int s = 1; s <= 8; ++s) share(0).received(1000, t0 + std::chrono::seconds(s));

    budget.ask_lagging(t0 + 8s);  // nobody waits: nobody is asked
    settle();
    EXPECT_TRUE(asked.empty());

    admit(3, 20 * KiB);  // waits
    budget.ask_lagging(t0 + 8s);
    settle();
    // 1's window began with its room and its bytes bought no more: behind since about t0 + 5 s.
    // 0 kept pace; 2 is not receiving.
    EXPECT_EQ(asked, std::vector<std::size_t>{1});
    budget.ask_lagging(t0 + 9s);  // asked once
    settle();
    EXPECT_EQ(asked.size(), 1u);
    drop(1);  // its connection answered and closed
    EXPECT_EQ(outcomes.back(), "3: granted");
}

// The one rule of giving way, whatever the protocol: asked while receiving and behind, a holder
// gives way only if, when its thread comes to it, it still waits for its client (not past the
// end of what it was receiving) and none of its client's bytes wait unread (then the thread, not
// the client, is behind); else it is asked again later, from a fresh window for unread bytes.
TEST_F(Shares, AHolderGivesWayOnlyWhileItWaitsForItsClientWithNothingUnread) {
    std::vector<std::size_t> gave;
    share(0).on_give_way([&gave] { gave.push_back(0); });
    admit(0, 50 * KiB);
    admit(1, 70 * KiB);  // 40 + 60: full
    const auto t0 = Clock::now();
    receiving(0, true);
    admit(2, 20 * KiB);  // waits

    // Asked while receiving, but its message ends before its thread comes to the ask.
    budget.ask_lagging(t0 + 10s);
    receiving(0, false);
    settle();
    EXPECT_TRUE(gave.empty());

    // Receiving again, but its client's bytes wait unread in its socket.
    receiving(0, true);
    ASSERT_EQ(::write(held[0].socket.client, "x", 1), 1);
    budget.ask_lagging(t0 + 10s);
    settle();
    EXPECT_TRUE(gave.empty());
    // Read: now it is behind, from the fresh window the unread bytes gave it.
    char byte;
    ASSERT_EQ(::read(held[0].socket.server, &byte, 1), 1);
    budget.ask_lagging(Clock::now() + 1s);  // within that window
    settle();
    EXPECT_TRUE(gave.empty());
    budget.ask_lagging(Clock::now() + 6s);
    settle();
    EXPECT_EQ(gave, std::vector<std::size_t>{0});
}

// The operators' part of 100 KiB with no account's share smaller than the part.
class LaggingAccounts : public OperatorsPart {
protected:
    LaggingAccounts() : OperatorsPart(100 * KiB) {}
};

// An account one of whose holders gave way lagging waits for a while behind the other accounts,
// however early its wait began: an attacker's account reconnecting at once, or one that was
// waiting already, does not take the room its holder left before an operator that waits.
TEST_F(LaggingAccounts, AnAccountWhoseHolderGaveWayLaggingWaitsBehindTheOthers) {
    bool gave_way = false;
    share(0).on_give_way([&] { gave_way = true; });
    take(0, 40 * KiB, "a");  // a holder of "a" that falls silent
    take(1, 50 * KiB, "b");
    take(2, 30 * KiB, "a");  // "a" again, first to wait
    take(3, 30 * KiB, "c");  // then "c"
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0: granted", "1: granted"}));
    receiving(0, true);
    budget.ask_lagging(Clock::now() + 10s);
    settle();
    ASSERT_TRUE(gave_way);
    room(0).reset();  // its request ends: "c" first, though "a" began to wait before it
    settle();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0: granted", "1: granted", "3: granted"}));
    room(1).reset();
    settle();
    EXPECT_EQ(outcomes.back(), "2: granted");
}

// In the operators' part a holder is judged by whether its declared body can come before its
// deadline at the pace of the recent window: one above the least rate that cannot is asked to
// give way while another waits, once it has had a whole window; one whose pace brings its body in
// time is not, slow as it is; in the open part only the least rate counts.
TEST(ClientBudgetPace, AnOperatorsHolderThatCannotComeInTimeGivesWayAndASlowOneThatCanDoesNot) {
    ClientBudget budget({.capacity = 200 * KiB, .open = 100 * KiB, .allowance = 0, .least_rate = 100, .window = 5s});
    asio::io_context io;
    SocketPair sockets[5];
    std::vector<std::unique_ptr<ClientShare>> shares;
    for (auto& s : sockets) shares.push_back(std::make_unique<ClientShare>(budget, io.get_executor(), s.server));
    std::vector<Room> rooms(5);
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < 5; ++i) shares[i]->on_give_way([&asked, i] { asked.push_back(i); });
    const auto t0 = Clock::now();
    // 0: 60 KiB at 200 B/s, due in a minute: 12 KB more by then, far short. 1: 40 KiB at 2 KB/s,
    // due in a minute: in time. 2: like 0, in the open part. Each is receiving.
    const struct {
        std::size_t share, total, pace;
        Part part;
    } holders[] = {{0, 60 * KiB, 200, Part::operators},
                   {1, 40 * KiB, 2000, Part::operators},
                   {2, 60 * KiB, 200, Part::open}};
    std::vector<std::unique_ptr<Receiving>> receiving;
    std::vector<std::unique_ptr<ClientShare::Owing>> owing;
    for (const auto& h : holders) {
        ASSERT_TRUE(shares[h.share]->try_admit(rooms[h.share], h.total, h.part, "account"));
        owing.push_back(std::make_unique<ClientShare::Owing>(*shares[h.share], h.total, t0 + 60s));
        receiving.push_back(std::make_unique<Receiving>(*shares[h.share]));
    }
    const auto run = [&] {
        io.restart();
        io.poll();
    };
    for (int ms = 250; ms <= 8000; ms += 250) {
        for (const auto& h : holders) shares[h.share]->received(h.pace / 4, t0 + std::chrono::milliseconds(ms));
    }
    budget.ask_lagging(t0 + 8s);  // nobody waits
    run();
    EXPECT_TRUE(asked.empty());
    // Another's wait in each part.
    for (const auto part : {Part::operators, Part::open}) {
        asio::co_spawn(
            io,
            [](ClientShare& share, Room& room, Part part) -> asio::awaitable<void> {
                co_await share.admit(room, 90 * KiB, part, "another");
            }(*shares[part == Part::operators ? 3 : 4], rooms[part == Part::operators ? 3 : 4], part),
            asio::detached);
    }
    run();
    budget.ask_lagging(t0 + 8s);
    run();
    EXPECT_EQ(asked, std::vector<std::size_t>{0});
    EXPECT_EQ(shares[0]->lag(), Lag::late);
    // Silent from then on, the open part's holder falls behind the least rate and is asked; the
    // steady one keeps its pace and stays.
    for (int ms = 8250; ms <= 14000; ms += 250) shares[1]->received(500, t0 + std::chrono::milliseconds(ms));
    budget.ask_lagging(t0 + 14s);
    run();
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(shares[2]->lag(), Lag::stalled);
    receiving.clear();
    rooms.clear();
    run();
}

// An operator's holder is judged late by its pace over its whole body so far, its pauses up to a
// window in all being its line's: a 16 MiB upload at 64 KB/s that pauses as a congested line does
// keeps its room to its end while another waits; one at 600 B/s, or one that sent a quarter of its
// body at once and then trickles, is asked once its pace cannot bring the rest in time, and one
// that falls silent is asked as stalled.
TEST(ClientBudgetPace, AHolderIsJudgedLateOverItsWholeBodyItsLinesPausesAside) {
    constexpr std::size_t MiB = 1024 * KiB, body = 16 * MiB;
    const struct {
        const char* name;
        std::size_t rate, at_once;
        // Seconds: nothing sent for `pause` from `first` on, every `every` (pause 0: none), nor
        // from `silent_from` on (0: never).
        double pause, first, every, silent_from;
        std::optional<Lag> asked;
        double asked_after, asked_by;  // seconds from its first byte
    } cases[] = {
        {"64 KB/s, 3 s of nothing every 20 s", 64'000, 0, 3, 17, 20, 0, std::nullopt, 0, 0},
        {"64 KB/s, 2 s of nothing every 30 s", 64'000, 0, 2, 28, 30, 0, std::nullopt, 0, 0},
        {"64 KB/s, 4 s of nothing at 2 s, then steady", 64'000, 0, 4, 2, 1000, 0, std::nullopt, 0, 0},
        {"600 B/s", 600, 0, 0, 0, 1, 0, Lag::late, 5, 6.5},
        {"a quarter at once, then 600 B/s", 600, body / 4, 0, 0, 1, 0, Lag::late, 60, 90},
        {"64 KB/s, silent from 20 s", 64'000, 0, 0, 0, 1, 20, Lag::stalled, 25, 26.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientBudget budget(
            {.capacity = body + MiB, .open = 0, .allowance = 0, .least_rate = 500, .window = 5s, .longest_wait = 0ms});
        asio::io_context io;
        SocketPair sockets[2];
        ClientShare holder(budget, io.get_executor(), sockets[0].server);
        ClientShare other(budget, io.get_executor(), sockets[1].server);
        Room held, wanted;
        std::optional<double> asked_at;
        const auto t0 = Clock::now();
        const auto at = [t0](double s) {
            return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
        };
        double now = 0;
        holder.on_give_way([&] { asked_at = now; });
        ASSERT_TRUE(holder.try_admit(held, body, Part::operators, "uploader"));
        const ClientShare::Owing owing(holder, body, at(60 + body / (64.0 * KiB)), t0);
        Receiving receiving(holder);
        asio::co_spawn(
            io,
            [](ClientShare& share, Room& room) -> asio::awaitable<void> {
                co_await share.admit(room, 2 * MiB, Part::operators, "another");
            }(other, wanted),
            asio::detached);
        io.poll();
        ASSERT_EQ(budget.waiting(), 1u);
        std::size_t sent = 0;
        for (int step = 1; sent < body && !asked_at && step <= 4 * 400; ++step) {
            now = step / 4.0;
            const double into = std::fmod(now - c.first, c.every);
            const bool pausing = c.pause > 0 && now > c.first && into > 0 && into <= c.pause;
            const bool silent = c.silent_from > 0 && now > c.silent_from;
            if (!pausing && !silent) {
                const auto bytes = std::min(body - sent, (step == 1 ? c.at_once : 0) + c.rate / 4);
                holder.received(bytes, at(now));
                sent += bytes;
            }
            if (step % 4 == 0) {
                budget.ask_lagging(at(now));
                io.restart();
                io.poll();
            }
        }
        if (!c.asked) {
            EXPECT_FALSE(asked_at) << "asked at " << *asked_at << " s";
            EXPECT_EQ(sent, body);
        } else {
            ASSERT_TRUE(asked_at);
            EXPECT_EQ(holder.lag(), *c.asked);
            EXPECT_GE(*asked_at, c.asked_after);
            EXPECT_LE(*asked_at, c.asked_by);
        }
        held.reset();
        io.restart();
        io.poll();
    }
}

}  // namespace
}  // namespace zav::api::front
