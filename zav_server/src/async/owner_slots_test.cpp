// Slots shared by owners in turn: a slot freed goes to the waiting owner holding the fewest, of
// those holding as few to the one whose request waited longest, and a wait cancelled keeps no
// turn.

#include "async/owner_slots.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <exception>
#include <list>
#include <optional>
#include <string>
#include <vector>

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

    // Asks a slot for `owner` (as arrived at `arrival`, when given); the signal returned cancels
    // the wait.
    asio::cancellation_signal& ask(char owner, std::optional<std::uint64_t> arrival = std::nullopt) {
        auto& signal = signals.emplace_back();
        asio::co_spawn(io, arrival ? slots.take(std::string(1, owner), *arrival) : slots.take(std::string(1, owner)),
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
    // Gives a slot back and, in the same step, asks again.
    void give_back_and_ask(char owner) {
        asio::co_spawn(
            io,
            [this, owner]() -> asio::awaitable<void> {
                slots.give_back(std::string(1, owner));
                auto take = slots.take(std::string(1, owner));
                co_await std::move(take);
                took += owner;
            },
            asio::detached);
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

// The turn's order as a table: fewest held first, then the owner that waited longest (from its
// oldest request, or from its last slot when that came later: one slot a turn). A script's steps: "A" A asks for a slot, "a" A gives one back, "a+" A gives one back
// and asks again at once (before any woken waiter has run). Each row runs as written and with
// the owners' names reversed (A..E as E..A), so that no order of names or of a hash decides.
TEST(OwnerSlots, AFreedSlotGoesToTheOwnerHoldingFewestThenToTheOneThatWaitedLongest) {
    struct Row {
        const char* what;
        std::size_t places;
        std::vector<std::string> script;
        std::string took;  // the owners in the order they got a slot
    };
    const Row rows[] = {
        {"a tie of three holding none: the first to ask", 1, {"A", "B", "C", "a", "b"}, "ABC"},
        {"the same tie asked the other way round", 1, {"A", "C", "B", "a", "c"}, "ACB"},
        {"one gives back and asks again: behind the one waiting", 1, {"A", "B", "a+", "b"}, "ABA"},
        {"the same with two waiting before it", 1, {"A", "C", "B", "a+", "c", "b"}, "ACBA"},
        {"one waiting with three, one asking for one after it: one each in turn",
         1,
         {"A", "B", "B", "B", "C", "a", "b", "c", "b"},
         "ABCBB"},
        {"three waiting with three each, one asking once after them all: its turn after one of each",
         1,
         {"A", "B", "B", "B", "C", "C", "C", "D", "D", "D", "E", "a", "b", "c", "d", "e"},
         "ABCDEB"},
        {"one asking for one before one waiting with three", 1, {"A", "C", "B", "B", "B", "a", "c"}, "ACB"},
        {"a holder's further request behind those holding none, in their order",
         2,
         {"A", "A", "A", "B", "C", "D", "a"},
         "AAB"},
        {"more owners than places: of those holding none, the oldest request first",
         2,
         {"A", "A", "A", "B", "C", "D", "a", "a", "b", "c"},
         "AABACD"},
        {"more owners than places asked the other way round",
         2,
         {"A", "A", "D", "C", "B", "A", "a", "a", "d", "c"},
         "AADCBA"},
        {"a holder of one before a holder of two that asked first", 4, {"A", "A", "B", "C", "A", "B", "c"}, "AABCB"},
    };
    for (const bool reversed : {false, true}) {
        const auto name = [&](char c) -> char {
            if (!reversed) return c;
            return std::isupper(static_cast<unsigned char>(c)) != 0 ? static_cast<char>('A' + 'E' - c)
                                                                    : static_cast<char>('a' + 'e' - c);
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(::testing::Message() << row.what << (reversed ? ", names reversed" : ""));
            Takers t(row.places);
            for (const auto& step : row.script) {
                const char owner = name(step[0]);
                if (step.size() == 2) {
                    t.give_back_and_ask(static_cast<char>(owner - 'a' + 'A'));
                } else if (std::isupper(static_cast<unsigned char>(owner))) {
                    t.ask(owner);
                } else {
                    t.give_back(static_cast<char>(owner - 'a' + 'A'));
                }
            }
            std::string expected;
            for (const char c : std::string(row.took)) expected += name(c);
            EXPECT_EQ(t.took, expected);
        }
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

// A wait given up and asked again with the arrival of its first asking (a wait with a deadline it
// renews) keeps its place before an owner that came meanwhile; asked anew, it goes behind.
TEST(OwnerSlots, AWaitRenewedWithItsArrivalKeepsItsPlace) {
    for (const bool renewed : {true, false}) {
        SCOPED_TRACE(renewed ? "renewed with its arrival" : "asked anew");
        Takers t(1);
        t.ask('A');
        const auto arrival = t.slots.arrival();
        t.ask('B', arrival).emit(asio::cancellation_type::terminal);
        t.run();
        t.ask('C');
        t.ask('B', renewed ? std::optional(arrival) : std::nullopt);
        t.give_back('A');
        EXPECT_EQ(t.took, renewed ? "A-B" : "A-C");
    }
}

}  // namespace
}  // namespace zav::async
