#pragma once
// A fixed number of slots shared by owners in turn, in the order of async/owner_turn.hpp: of
// the owners waiting, the one holding the fewest slots first; of those holding as few, the one
// that has waited longest (from its oldest waiting request's arrival, or from when it last took a
// slot if that came later). So an owner with many requests waiting takes one slot a turn: having
// taken one, it goes behind every owner that was already waiting, as one asking once does.
// An owner takes a slot at once only while a slot is free and no waiting owner comes before it
// by that order: one that gives a slot back and asks again goes behind those already waiting
// (its new request arrived last), though a woken waiter has not yet run.
//
//     OwnerSlots slots(84);
//     co_await slots.take("account-7");   // waits its turn; cancellable (operation_aborted)
//     ...
//     slots.give_back("account-7");
//
// A caller that gives up a wait and asks again (a wait with a deadline it renews) keeps its
// place by asking with the arrival it was given first (arrival(), then take(owner, arrival)).
// Safe from any thread.

#include "async/owner_turn.hpp"
#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace zav::async {

class OwnerSlots {
public:
    explicit OwnerSlots(std::size_t count) : free_(count) {}

    // Takes a slot for `owner` in its turn: once one is free and no waiting owner comes before
    // `owner`. A cancelled wait takes none, leaves the turn to the next and keeps no place.
    boost::asio::awaitable<void> take(std::string owner);
    // The same, the request counted as arrived at `arrival` (a number from arrival()).
    boost::asio::awaitable<void> take(std::string owner, std::uint64_t arrival);
    // A new request's number: later than every one given before.
    std::uint64_t arrival();
    // Gives back a slot `owner` took: it goes to the waiting owner whose turn comes first.
    void give_back(const std::string& owner);

    // The slots `owner` holds, and those free.
    std::size_t held(const std::string& owner) const;
    std::size_t free() const;
    // Whether `owner` has a request waiting for a slot.
    bool waiting(const std::string& owner) const;

private:
    struct Owner {
        std::size_t held = 0;
        std::uint64_t served = 0;              // the number of its last taking of a slot
        std::multiset<std::uint64_t> waiting;  // the arrivals of its requests waiting
        detail::WaitList line;
    };
    Owner& owner_locked(const std::string& owner);
    static OwnerTurn turn_of(const Owner& owner) noexcept;
    static bool goes_before(const Owner& a, const Owner& b) noexcept;
    void grant_locked(Owner& owner);
    bool may_take_locked(const Owner& owner) const;
    // Wakes a waiter of the waiting owner whose turn comes first, when a slot is free.
    void wake_next_locked();
    void forget_locked(const std::string& owner);

    mutable std::mutex mutex_;
    std::size_t free_;
    std::uint64_t arrivals_ = 0;
    std::unordered_map<std::string, std::unique_ptr<Owner>> owners_;  // holding or waiting
};

}  // namespace zav::async
