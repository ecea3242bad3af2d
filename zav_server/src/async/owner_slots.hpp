#pragma once
// A fixed number of slots shared by owners in turn: a slot freed goes to the waiting owner that
// holds the fewest, so that one owner holding many never keeps another's first one waiting
// behind its own further ones. An owner takes a slot at once only while a slot is free and no
// waiting owner's turn comes before its own.
//
//     OwnerSlots slots(84);
//     co_await slots.take("account-7");   // waits its turn; cancellable (operation_aborted)
//     ...
//     slots.give_back("account-7");
//
// Of owners holding as many, the one with fewer requests waiting goes first: a newcomer asking for
// one before an owner waiting with many. Safe from any thread. Owners equal in both take theirs
// in the order they are woken.

#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zav::async {

class OwnerSlots {
public:
    explicit OwnerSlots(std::size_t count) : free_(count) {}

    // Takes a slot for `owner` once one is free and no waiting owner holds fewer than `owner`.
    // A cancelled wait takes none and leaves the turn to the next.
    boost::asio::awaitable<void> take(std::string owner);
    // Gives back a slot `owner` took: it goes to the waiting owner holding the fewest.
    void give_back(const std::string& owner);

    // The slots `owner` holds, and those free.
    std::size_t held(const std::string& owner) const;
    std::size_t free() const;
    // Whether an owner waits for a slot that holds fewer than `owner` does: `owner`'s turn to
    // give one back, when it can.
    bool owed_by(const std::string& owner) const;

private:
    struct Owner {
        std::size_t held = 0;
        std::size_t waiting = 0;
        detail::WaitList line;
    };
    Owner& owner_locked(const std::string& owner);
    static bool goes_before(const Owner& a, const Owner& b) noexcept;
    bool may_take_locked(const Owner& owner) const;
    // Wakes a waiter of the waiting owner whose turn comes first, when a slot is free.
    void wake_next_locked();
    void forget_locked(const std::string& owner);

    mutable std::mutex mutex_;
    std::size_t free_;
    std::unordered_map<std::string, std::unique_ptr<Owner>> owners_;  // holding or waiting
};

}  // namespace zav::async
