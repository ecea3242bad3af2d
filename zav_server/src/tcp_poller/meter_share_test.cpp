// The poller's share of descriptors: a poll past it waits for a place; the operators' polls go
// first, one of each account in turn; a run's first place goes before the runs' further ones; the
// operators keep places whatever the size; a wait given up hands its place on.

#include "tcp_poller/meter_share.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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
    Asks a(std::make_shared<MeterShare>(12, MeterShareSettings{.operators_kept = 2}));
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

// Whatever the descriptor limit, the operators keep places: four, or a hundredth of a larger share;
// a share of one place (a limit under 20) cannot keep one.
TEST(MeterShare, TheOperatorsKeepPlacesWhateverTheSize) {
    const std::pair<std::size_t, std::size_t> cases[] = {{2'000, 1'980}, {200, 196}, {40, 36}, {5, 1}, {2, 1}, {1, 1}};
    for (const auto& [size, rules] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(MeterShare(size).rules_most(), rules);
    }
    Asks a(std::make_shared<MeterShare>(meter_share_size(400)));
    const auto silent = run();
    while (a.order.size() < a.share->rules_most() - a.share->newcomers_kept()) {
        a.ask("правило", silent);
    }
    for (int i = 0; i < 5; ++i) a.ask("правило", run());
    EXPECT_EQ(a.share->held(), 36u) << "the rules' places are all taken";
    auto& operators = a.ask("оператор", account("оператор"));
    EXPECT_TRUE(operators.slot) << "an operator's poll begins at once at a limit of 400";
}

}  // namespace
}  // namespace zav::tcp_poller
