#pragma once
// The one waiting mechanism behind every building block of this module: a list of
// suspended coroutines, woken like a condition variable.
//
// Each block keeps its state under its own std::mutex and one or more WaitLists.
// A coroutine that cannot go on awaits `wait(mutex, ready)`: the predicate is
// checked again under the mutex when the wait starts, so a wake-up that came
// between the caller's own check and the wait is never lost. A woken coroutine
// re-checks its condition (wake-ups may be spurious), so a block never hands a
// value to a waiter: the value stays in the block until the waiter takes it
// itself. That keeps cancellation simple: a cancelled waiter just leaves, and
// nothing it was about to receive is lost.
//
// Cancellation: a wait honours the per-operation cancellation of Asio (for
// example `co_await (rx.recv() || timer.async_wait(use_awaitable))`) and the
// coroutine's own cancellation state; either ends it with
// boost::system::system_error(operation_aborted). A cancellation signal must be
// emitted on the executor the waiting coroutine runs on (a strand when the
// coroutines run on several threads), as with every Asio operation.
//
// A wait still suspended when its executor's context is destroyed ends with the context, as
// the context's own operations do: its coroutine is destroyed unresumed, and a later wake-up
// finds nothing to post.

#include <boost/asio/awaitable.hpp>
#include <boost/container/deque.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace zav::async::detail {

class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    ~WaitList();

    // Suspends until notified, or completes at once when `ready()` holds; `ready`
    // is called with `mutex` held. The caller must not hold `mutex`.
    boost::asio::awaitable<void> wait(std::mutex& mutex, std::function<bool()> ready);

    // Wake one live waiter, or every waiter, in work proportional to the waiters
    // woken. Called with the owner's mutex held.
    void notify_one();
    void notify_all();

    // Waiters still suspended; called with the owner's mutex held.
    std::size_t size() const;

    struct Waiter;

private:
    static constexpr std::size_t min_sweep = 16;

    // Oldest first; may hold cancelled ones. Boost's deque takes no memory while empty, as most
    // lists are most of the time (a channel holds two for each of its thousands of users).
    boost::container::deque<std::shared_ptr<Waiter>> waiters_;
    std::size_t sweep_at_ = min_sweep;  // drop the cancelled ones at this length
};

}  // namespace zav::async::detail
