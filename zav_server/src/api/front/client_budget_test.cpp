// The budget of what clients make the server hold: room given at once while it lasts, waits
// served in turn as room comes back, a wait that can never end refused (itself, not those
// that would fit), a wait that lasts too long ended, the open part never growing into the
// operators', room given back by the memory that holds it, a stalled holder asked to give way
// only while someone waits and only while it receives with nothing unread, and never more
// taken than the budget, across threads.

#include "api/front/client_budget.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zav::api::front {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = ClientBudget::Clock;

constexpr std::size_t KiB = 1024;

std::string text(Admission a) {
    switch (a) {
        case Admission::granted: return "granted";
        case Admission::refused: return "refused";
        case Admission::expired: return "expired";
        case Admission::peer_gone: return "peer_gone";
        case Admission::closing: return "closing";
    }
    return "?";
}

// A connected pair of sockets: the share looks at `server` for bytes that wait unread, and the
// test writes them from `client`.
struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = fds[0];
        client = fds[1];
    }
    ~SocketPair() {
        ::close(server);
        ::close(client);
    }
    int server = -1, client = -1;
};

// Shares on one io_context, each with rooms named by the test, admitted by coroutines whose
// outcomes are kept; the context is run by the test between its steps, so that what is waiting
// and what has ended is plain.
class Shares : public ::testing::Test {
protected:
    explicit Shares(ClientBudget::Settings settings = {.capacity = 100 * KiB,
                                                       .open = 100 * KiB,
                                                       .allowance = 10 * KiB,
                                                       .least_rate = 1000,
                                                       .window = 5s,
                                                       .longest_wait = 0ms})
        : budget(settings) {}
    ClientBudget budget;
    asio::io_context io;
    struct Held {
        SocketPair socket;
        std::unique_ptr<ClientShare> share;
        std::map<std::string, Room> rooms;  // destroyed before the share
        std::unique_ptr<Receiving> receiving;
    };
    std::map<std::size_t, Held> held;
    std::vector<std::string> outcomes;  // "i: granted" in the order the admissions ended

    ClientShare& share(std::size_t i) {
        auto& h = held[i];
        if (!h.share) h.share = std::make_unique<ClientShare>(budget, io.get_executor(), h.socket.server);
        return *h.share;
    }
    Room& room(std::size_t i, const std::string& name = "") {
        share(i);
        return held[i].rooms[name];
    }
    void admit(std::size_t i, std::size_t total, const std::string& name = "", Part part = Part::open,
               std::string account = "") {
        asio::co_spawn(
            io,
            [](ClientShare& s, Room& room, std::size_t total, Part part, std::string account,
               std::vector<std::string>& out, std::size_t i) -> asio::awaitable<void> {
                const auto result = co_await s.admit(room, total, part, account);
                out.push_back(std::to_string(i) + ": " + text(result));
            }(share(i), room(i, name), total, part, std::move(account), outcomes, i),
            asio::detached);
        settle();
    }
    void receiving(std::size_t i, bool on) { held[i].receiving = on ? std::make_unique<Receiving>(share(i)) : nullptr; }
    // The connection ends: its rooms go, then its share.
    void drop(std::size_t i) {
        held[i].rooms.clear();
        held[i].receiving.reset();
        held[i].share.reset();
        settle();
    }
    void settle() {
        io.restart();
        io.poll();
    }
    void TearDown() override {
        for (auto& [i, h] : held) h.rooms.clear();
        held.clear();
        EXPECT_EQ(budget.taken(), 0u);
    }
};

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

// The operators' part shared among accounts of 40 KiB each at most, with no allowance.
class OperatorShares : public Shares {
protected:
    OperatorShares()
        : Shares({.capacity = 100 * KiB,
                  .open = 0,
                  .account = 40 * KiB,
                  .allowance = 0,
                  .least_rate = 1000,
                  .window = 5s,
                  .longest_wait = 0ms}) {}
    void take(std::size_t i, std::size_t total, const std::string& account, const std::string& name = "") {
        admit(i, total, name, Part::operators, account);
    }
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

// The operators' part of 100 KiB with no account's share smaller than the part.
class LaggingAccounts : public Shares {
protected:
    LaggingAccounts()
        : Shares({.capacity = 100 * KiB,
                  .open = 0,
                  .account = 100 * KiB,
                  .allowance = 0,
                  .least_rate = 1000,
                  .window = 5s,
                  .longest_wait = 0ms}) {}
    void take(std::size_t i, std::size_t total, const std::string& account) {
        admit(i, total, "", Part::operators, account);
    }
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
