/*
 * Copies of a token share one flag, and a cancel sets it, wakes the waiters, then passes down to
 * each child still alive, which the parent holds only weakly.
 */
#include "async/cancellation.hpp"

#include "async/wait_list.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace zav::async {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    detail::WaitList waits;
    std::vector<std::weak_ptr<State>> children;

    void cancel() {
        std::vector<std::weak_ptr<State>> to_cancel;
        {
            std::lock_guard lock(mutex);
            // Set under the mutex that child() holds while it checks and registers, so a new child
            // either sees the flag or is in the list taken below.
            if (cancelled.exchange(true)) return;
            waits.notify_all();
            to_cancel.swap(children);
        }
        // The lock is released by now, so a parent's mutex is not held while a child's is taken.
        for (auto& weak : to_cancel) {
            if (auto child = weak.lock()) child->cancel();
        }
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    auto state = state_;  // the wait keeps the flag alive
    co_await state->waits.wait(state->mutex, [s = state.get()] { return s->cancelled.load(); });
}

CancellationToken CancellationToken::child() const {
    CancellationToken child;
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled.load()) {
        lock.unlock();
        child.cancel();
        return child;
    }
    // Sweeping out expired children on each call keeps a long-lived parent's list from growing
    // with every child it ever had.
    std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
    state_->children.push_back(child.state_);
    return child;
}

}  // namespace zav::async
