// Slots shared by owners in turn: a slot freed goes to the waiting owner holding the fewest,
// whoever asked first (of those holding as many, the one asking for fewer), and a wait
// cancelled keeps no turn.

#include "async/owner_slots.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <list>
#include <string>

namespace asio = boost::asio;

namespace zav::async {
namespace {

// Takes of one-letter owners on one context, noting the owners in the order they got a slot.
struct Takers {
    OwnerSlots slots;  // outlives the waits the context ends
    asio::io_context io;
    std::string took;
    std::list<asio::cancellation_signal> signals;

    explicit Takers(std::size_t count) : slots(count) {}

    // Asks a slot for `owner`; the signal returned cancels the wait.
    asio::cancellation_signal& ask(char owner) {
        auto& signal = signals.emplace_back();
        asio::co_spawn(io, slots.take(std::string(1, owner)),
                       asio::bind_cancellation_slot(signal.slot(), [this, owner](std::exception_ptr failed) {
                           took += failed ? '-' : owner;
                       }));
        run();
        return signal;
    }
    void give_back(char owner) {
        slots.give_back(std::string(1, owner));
        run();
    }
    // Runs what is ready (the context stops each time it runs out of work).
    void run() {
        io.restart();
        io.poll();
    }
};

TEST(OwnerSlots, AFreedSlotGoesToTheWaitingOwnerHoldingFewestBeforeTheHoldersFurtherOnes) {
    Takers t(3);
    for (int i = 0; i < 3; ++i) t.ask('A');
    EXPECT_EQ(t.took, "AAA");
    t.ask('A');  // A's further ones wait first
    t.ask('A');
    t.ask('B');
    EXPECT_EQ(t.took, "AAA") << "a take passed the slots";
    t.give_back('A');
    EXPECT_EQ(t.took, "AAAB") << "A's further request took the slot before B's first";
    EXPECT_EQ(t.slots.held("B"), 1u);
    // B holding one, A two: A's next waits behind a newcomer C holding none.
    t.ask('C');
    t.give_back('A');
    EXPECT_EQ(t.took, "AAABC");
    // Now every owner waiting holds more than A's one: A's waiting ones come in turn.
    t.give_back('A');
    t.give_back('B');
    EXPECT_EQ(t.took, "AAABCAA");
    EXPECT_EQ(t.slots.free(), 0u);
    EXPECT_EQ(t.slots.held("A"), 2u);
}

// Of owners holding none, the one asking for one slot goes before one waiting with three, in
// whichever order they asked and whatever their names.
TEST(OwnerSlots, OfOwnersHoldingAsFewTheOneAskingForFewerGoesFirst) {
    struct Case {
        char many, one;
        bool one_first;  // asked before the other
    };
    for (const auto& c : {Case{'B', 'C', false}, Case{'C', 'B', false}, Case{'B', 'C', true}, Case{'C', 'B', true}}) {
        SCOPED_TRACE(::testing::Message() << c.many << " asks for three, " << c.one << " for one"
                                          << (c.one_first ? ", first" : ", after it"));
        Takers t(1);
        t.ask('A');
        if (c.one_first) t.ask(c.one);
        for (int i = 0; i < 3; ++i) t.ask(c.many);
        if (!c.one_first) t.ask(c.one);
        t.give_back('A');
        EXPECT_EQ(t.took, std::string("A") + c.one);
        t.give_back(c.one);
        EXPECT_EQ(t.took, std::string("A") + c.one + c.many);
    }
}

// A waiting owner holding none that gives up (its deadline) keeps no turn: the slot freed next
// goes to the holder's own waiting request.
TEST(OwnerSlots, AWaitCancelledLeavesItsTurnToTheNext) {
    Takers t(2);
    t.ask('A');
    t.ask('A');
    t.ask('A');
    auto& b = t.ask('B');
    b.emit(asio::cancellation_type::terminal);
    t.run();
    t.give_back('A');
    EXPECT_EQ(t.took, "AA-A");
    EXPECT_EQ(t.slots.held("A"), 2u);
    EXPECT_EQ(t.slots.held("B"), 0u);
}

}  // namespace
}  // namespace zav::async
