// The poller's share of descriptors: a poll past it waits for a place, an operator's poll goes
// before the rules' polls, each kind in the order it asked, and a wait given up hands its place on.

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

struct Poll {
    std::string name;
    MeterShare::Slot slot;
    bool done = false;
};

TEST(MeterShare, AnOperatorsPollGoesFirstThenTheRulesInTurn) {
    boost::asio::io_context io;
    auto share = std::make_shared<MeterShare>(2);
    std::vector<std::string> order;
    std::vector<std::unique_ptr<Poll>> polls;
    boost::asio::cancellation_signal give_up;
    // Runs what is ready; the context stops whenever it runs out of work.
    const auto settle = [&] {
        io.restart();
        io.poll();
    };
    const auto ask = [&](std::string name, Turn turn, bool cancellable = false) {
        polls.push_back(std::make_unique<Poll>(Poll{std::move(name), {}, false}));
        auto* poll = polls.back().get();
        auto task = [](std::shared_ptr<MeterShare> s, Turn t, Poll* p,
                       std::vector<std::string>* o) -> boost::asio::awaitable<void> {
            auto take = s->take(t);
            p->slot = co_await std::move(take);
            o->push_back(p->name);
        }(share, turn, poll, &order);
        const auto ended = [poll](std::exception_ptr) { poll->done = true; };
        if (cancellable) {
            boost::asio::co_spawn(io, std::move(task), boost::asio::bind_cancellation_slot(give_up.slot(), ended));
        } else {
            boost::asio::co_spawn(io, std::move(task), ended);
        }
        settle();
        return poll;
    };
    auto* first = ask("правило 1", Turn::rule_poll);
    auto* second = ask("правило 2", Turn::rule_poll);
    EXPECT_EQ(share->held(), 2u);
    auto* third = ask("правило 3", Turn::rule_poll);
    auto* gone = ask("правило 4, отменённое", Turn::rule_poll, true);
    auto* fifth = ask("правило 5", Turn::rule_poll);
    auto* operator_poll = ask("оператор", Turn::operator_poll);
    EXPECT_EQ(share->waiting(), 4u);
    EXPECT_EQ(order, (std::vector<std::string>{"правило 1", "правило 2"}));

    first->slot = {};
    settle();
    EXPECT_EQ(order.back(), "оператор") << "an operator's poll goes before the rules' polls that waited longer";
    give_up.emit(boost::asio::cancellation_type::terminal);
    settle();
    EXPECT_TRUE(gone->done);
    EXPECT_FALSE(gone->slot);
    EXPECT_EQ(share->waiting(), 2u);
    second->slot = {};
    settle();
    operator_poll->slot = {};
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"правило 1", "правило 2", "оператор", "правило 3", "правило 5"}));
    EXPECT_EQ(share->held(), 2u);
    third->slot = {};
    fifth->slot = {};
    settle();
    EXPECT_EQ(share->held(), 0u);
    EXPECT_EQ(share->waiting(), 0u);
}

// The rules' polls hold at most the share less a hundredth: with the rules' places all taken and
// more rules' polls waiting, an operator's poll still begins at once.
TEST(MeterShare, TheRulesLeaveAHundredthOfTheShareToOperators) {
    boost::asio::io_context io;
    auto share = std::make_shared<MeterShare>(200);
    EXPECT_EQ(share->rules_most(), 198u);
    std::vector<MeterShare::Slot> rules;
    const auto take = [&](Turn turn, auto& into) {
        boost::asio::co_spawn(
            io,
            [](std::shared_ptr<MeterShare> s, Turn t, auto* out) -> boost::asio::awaitable<void> {
                auto taken = s->take(t);
                out->emplace_back(co_await std::move(taken));
            }(share, turn, &into),
            boost::asio::detached);
        io.restart();
        io.poll();
    };
    for (int i = 0; i < 198; ++i) take(Turn::rule_poll, rules);
    EXPECT_EQ(rules.size(), 198u);
    std::vector<MeterShare::Slot> later;
    take(Turn::rule_poll, later);
    EXPECT_TRUE(later.empty()) << "the rules' places are all taken";
    std::vector<MeterShare::Slot> operator_polls;
    take(Turn::operator_poll, operator_polls);
    take(Turn::operator_poll, operator_polls);
    EXPECT_EQ(operator_polls.size(), 2u) << "the operators' hundredth";
    operator_polls.clear();
    io.restart();
    io.poll();
    EXPECT_TRUE(later.empty()) << "an operator's place that goes back stays the operators'";
    rules.pop_back();
    io.restart();
    io.poll();
    EXPECT_EQ(later.size(), 1u) << "a rule's place goes to the waiting rule";
    EXPECT_EQ(share->held(), 198u);
}

}  // namespace
}  // namespace zav::tcp_poller
