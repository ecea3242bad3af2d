// The poller's share of descriptors: a poll past it waits for a place; the operators' polls go
// first, one of each account in turn; then the run holding fewest, ties to the one that has waited
// longest; the operators keep places whatever the size; a wait given up hands its place on.

#include "tcp_poller/meter_share.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zav::tcp_poller {
namespace {

using Turn = MeterShare::Turn;

TEST(MeterShare, SizeIsATenthOfTheLimitWithinItsBounds) {
    EXPECT_EQ(meter_share_size(20'000), 2'000u);
    EXPECT_EQ(meter_share_size(1'048'576), 2'000u);
    EXPECT_EQ(meter_share_size(1'024), 102u);
    EXPECT_EQ(meter_share_size(400), 40u);
    EXPECT_EQ(meter_share_size(5), 1u);
    EXPECT_EQ(meter_share_size(std::nullopt), 2'000u);
}

// Polls asking for places on one context; each records the order in which it got one.
struct Asks {
    boost::asio::io_context io;
    std::shared_ptr<MeterShare> share;
    std::vector<std::string> order;
    struct Poll {
        std::string name;
        MeterShare::Slot slot;
        bool done = false;
        boost::asio::cancellation_signal give_up;
    };
    std::vector<std::unique_ptr<Poll>> polls;

    explicit Asks(std::shared_ptr<MeterShare> s) : share(std::move(s)) {}
    // Runs what is ready; the context stops whenever it runs out of work.
    void settle() {
        io.restart();
        io.poll();
    }
    Poll& ask(std::string name, std::shared_ptr<MeterShare::Owner> owner) {
        polls.push_back(std::make_unique<Poll>());
        auto& poll = *polls.back();
        poll.name = std::move(name);
        auto task = [](std::shared_ptr<MeterShare> s, std::shared_ptr<MeterShare::Owner> o, Poll* p,
                       std::vector<std::string>* out) -> boost::asio::awaitable<void> {
            auto take = s->take(std::move(o));
            p->slot = co_await std::move(take);
            out->push_back(p->name);
        }(share, std::move(owner), &poll, &order);
        boost::asio::co_spawn(io, std::move(task),
                              boost::asio::bind_cancellation_slot(poll.give_up.slot(),
                                                                  [&poll](std::exception_ptr) { poll.done = true; }));
        settle();
        return poll;
    }
    void end(Poll& poll) {
        poll.slot = {};
        settle();
    }
};

std::shared_ptr<MeterShare::Owner> account(std::string name) {
    return std::make_shared<MeterShare::Owner>(Turn::operator_poll, std::move(name));
}
std::shared_ptr<MeterShare::Owner> run() { return std::make_shared<MeterShare::Owner>(Turn::rule_poll); }

// One account's many polls never queue another's: the places go one of each account in turn,
// and a poll that gives up its wait leaves the line.
TEST(MeterShare, TheOperatorsPollsGoOneOfEachAccountInTurn) {
    Asks a(std::make_shared<MeterShare>(2, MeterShareSettings{.operators_kept = 1}));
    const auto flood = account("поток");
    auto& f1 = a.ask("поток 1", flood);
    a.ask("поток 2", flood);
    a.ask("поток 3", flood);
    auto& f4 = a.ask("поток 4 (отменён)", flood);
    a.ask("поток 5", flood);
    auto& other = a.ask("другой", account("другой"));
    EXPECT_EQ(a.share->waiting(), 4u);
    f4.give_up.emit(boost::asio::cancellation_type::terminal);
    a.settle();
    EXPECT_TRUE(f4.done);
    EXPECT_EQ(a.share->waiting(), 3u);
    a.end(f1);
    EXPECT_EQ(a.order.back(), "поток 3") << "the flood's turn came first";
    a.end(*a.polls[1]);
    EXPECT_EQ(a.order.back(), "другой") << "the other account's first poll before the flood's fifth";
    a.end(other);
    EXPECT_EQ(a.order, (std::vector<std::string>{"поток 1", "поток 2", "поток 3", "другой", "поток 5"}));
    for (auto& p : a.polls) p->slot = {};
    a.settle();
    EXPECT_EQ(a.share->held(), 0u);
    EXPECT_EQ(a.share->waiting(), 0u);
}

// A run that starts while earlier runs hold the rules' places takes the newcomers' place at once,
// and a place that goes back goes to a run holding none before the runs' further places.
TEST(MeterShare, ARunsFirstPlaceComesBeforeOtherRunsFurtherOnes) {
    // Twelve places: two the operators keep, ten the rules', one of which a run holding places
    // leaves to runs holding none.
    Asks a(std::make_shared<MeterShare>(12, MeterShareSettings{.operators_kept = 2, .newcomers_divisor = 10}));
    EXPECT_EQ(a.share->rules_most(), 10u);
    EXPECT_EQ(a.share->newcomers_kept(), 1u);
    const auto early = run();
    for (int i = 1; i <= 10; ++i) a.ask("ранний " + std::to_string(i), early);
    EXPECT_EQ(a.order.size(), 9u) << "the early run leaves the newcomers' place";
    a.ask("поздний 1", run());
    a.ask("третий 1", run());
    EXPECT_EQ(a.order.back(), "поздний 1") << "a later run begins at once";
    a.end(*a.polls[0]);
    EXPECT_EQ(a.order.back(), "третий 1") << "a run holding none before the early run's tenth";
    a.end(*a.polls[1]);
    EXPECT_EQ(a.order.back(), "третий 1") << "the last rules' place stays for a run holding none";
    a.end(*a.polls[2]);
    EXPECT_EQ(a.order.back(), "ранний 10");
    EXPECT_EQ(a.share->held(), 9u);
    auto& operators = a.ask("оператор", account("оператор"));
    EXPECT_TRUE(operators.slot);
}

// Runs asking for places on one context. A script is its steps apart by spaces: "Ab" run A asks
// for poll b's place; "-b" poll b gives its place back; "~b" poll b gives up its wait. What came
// of them is written in order: "+b" poll b took a place, "-b" and "~b" as asked. `rename` gives
// each run's key (the turn never reads it).
struct RunTurns {
    Asks asks;
    std::map<char, std::shared_ptr<MeterShare::Owner>> runs;
    std::map<char, Asks::Poll*> polls;
    std::size_t taken = 0;
    std::string happened;

    explicit RunTurns(std::shared_ptr<MeterShare> share) : asks(std::move(share)) {}
    void note(char what, char name) {
        if (!happened.empty()) happened += ' ';
        happened += {what, name};
    }
    // Notes the places taken since the last step, in the order taken.
    void note_taken() {
        for (; taken < asks.order.size(); ++taken) note('+', asks.order[taken][0]);
    }
    std::string run(const std::string& script, char (*rename)(char)) {
        std::istringstream steps(script);
        for (std::string s; steps >> s;) {
            if (s[0] == '-' || s[0] == '~') {
                auto& poll = *polls.at(s[1]);
                note(s[0], s[1]);
                if (s[0] == '-') {
                    asks.end(poll);
                } else {
                    poll.give_up.emit(boost::asio::cancellation_type::terminal);
                    asks.settle();
                }
            } else {
                auto& owner = runs[s[0]];
                if (!owner) owner = std::make_shared<MeterShare::Owner>(Turn::rule_poll, std::string(1, rename(s[0])));
                polls[s[1]] = &asks.ask(std::string(1, s[1]), owner);
            }
            note_taken();
            EXPECT_LE(asks.share->held(), asks.share->rules_most()) << s;
        }
        return happened;
    }
};

// The runs' turn as a table over shares of a few places, with more runs than places, in both
// orders of asking and under both orders of the runs' keys: of the runs waiting, the one holding
// fewest places takes the next one freed; of those holding as few, the one that has waited
// longest, counted from its oldest request or from its last taking when that came later; a run
// holding places leaves the last of the rules' places to one holding none.
TEST(MeterShare, AFreedPlaceGoesToTheRunHoldingFewestTiesToTheOneWaitingLongest) {
    struct Case {
        const char* what;
        std::size_t size;  // one place of it the operators keep; of the rest, a run holding places leaves one
        const char* script;
        const char* happened;
    };
    const Case cases[] = {
        {"more runs than places: each takes one, the next in the order asked", 3, "Aa Bb Cc Dd Ee -a -b -c",
         "+a +b -a +c -b +d -c +e"},
        {"the same asked in the other order", 3, "Ee Dd Cc Bb Aa -e -d -c", "+e +d -e +c -d +b -c +a"},
        {"a run holding none before a run holding one that asked first", 3, "Aa Bb Ac Dd -b", "+a +b -b +d"},
        {"a run holding none keeps the last place, then takes the next freed", 4, "Aa Ab Ac Bd Ce Bf -a -b",
         "+a +b +d -a +e -b +c"},
        {"of runs holding some, the one holding fewer before the one that asked first", 8,
         "Aa Ab Ac Ad Be Bf Ag Bh -a -b", "+a +b +c +d +e +f -a +h -b +g"},
        {"a tie goes to the run that asked first", 5, "Ca Ab Bc Ad Be -a", "+a +b +c -a +d"},
        {"the same tie asked in the other order", 5, "Ca Ab Bc Be Ad -a", "+a +b +c -a +e"},
        {"a run that took a place waits from then: behind one asking after its older request", 6,
         "Cz Ax By Dw Ad Ae Bf -z -x -y", "+z +x +y +w -z +d -x +f -y +e"},
        {"a run that gives a place back and asks again goes behind the one waiting", 6, "Ca Ab Ac Bd Be -b Af -a",
         "+a +b +c +d -b +e -a +f"},
        {"a wait given up leaves the line; its run waits from its next request", 4, "Aa Bb Cc Dd De Ef ~d -a -b",
         "+a +b +c ~d -a +e -b +f"},
    };
    for (const auto& c : cases) {
        for (char (*rename)(char) :
             {+[](char r) { return r; }, +[](char r) { return static_cast<char>('Z' - (r - 'A')); }}) {
            SCOPED_TRACE(std::string(c.what) + (rename('A') == 'A' ? "" : ", the keys reversed"));
            RunTurns turns(std::make_shared<MeterShare>(c.size, MeterShareSettings{.operators_kept = 1}));
            ASSERT_EQ(turns.asks.share->newcomers_kept(), 1u);
            EXPECT_EQ(turns.run(c.script, rename), c.happened);
            // Every place given back, the waiting ones' too as they come: none is left held.
            for (std::size_t round = 0; round <= turns.asks.polls.size(); ++round) {
                for (auto& p : turns.asks.polls) p->slot = {};
                turns.asks.settle();
            }
            EXPECT_EQ(turns.asks.share->held(), 0u);
            EXPECT_EQ(turns.asks.share->waiting(), 0u);
        }
    }
}

// Whatever the descriptor limit, the operators keep places: four, or a hundredth of a larger share;
// a share of one place (a limit under 20) cannot keep one.
TEST(MeterShare, TheOperatorsKeepPlacesWhateverTheSize) {
    const std::pair<std::size_t, std::size_t> cases[] = {{2'000, 1'980}, {200, 196}, {40, 36}, {5, 1}, {2, 1}, {1, 1}};
    for (const auto& [size, rules] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(MeterShare(size).rules_most(), rules);
    }
    EXPECT_EQ(MeterShare(2'000).newcomers_kept(), 396u) << "a fifth of the rules' places for runs holding none";
    Asks a(std::make_shared<MeterShare>(meter_share_size(400)));
    const auto silent = run();
    while (a.order.size() < a.share->rules_most() - a.share->newcomers_kept()) {
        a.ask("правило", silent);
    }
    for (std::size_t i = 0; i < a.share->newcomers_kept() + 2; ++i) a.ask("правило", run());
    EXPECT_EQ(a.share->held(), 36u) << "the rules' places are all taken";
    auto& operators = a.ask("оператор", account("оператор"));
    EXPECT_TRUE(operators.slot) << "an operator's poll begins at once at a limit of 400";
}

}  // namespace
}  // namespace zav::tcp_poller
