#include "async/wait_list.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace zav::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

// One suspended coroutine. The handler is present while the wait is pending; the
// first of a wake-up and a cancellation takes it, the other finds it gone.
struct WaitList::Waiter {
    std::mutex mutex;
    std::optional<Handler> handler;
    asio::any_io_executor work;  // keeps the executor's run() from returning while we wait

    // Completes the wait with `ec` when it is still pending; false when it was not.
    bool finish(error_code ec) {
        std::unique_lock lock(mutex);
        if (!handler) return false;
        Handler h = std::move(*handler);
        handler.reset();
        asio::any_io_executor executor = std::move(work);
        lock.unlock();
        asio::post(executor, [h = std::move(h), ec]() mutable {
            // The slot is cleared on the waiter's own executor, where a cancellation
            // would be emitted, so clearing never races with emitting.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
        return true;
    }

    bool pending() {
        std::lock_guard lock(mutex);
        return handler.has_value();
    }
};

namespace {

// The waits suspended on one execution context, ended as the context shuts down, as Asio ends
// its own operations there: each still pending is completed aborted, so its handler is queued
// in the context, whose scheduler (shut down after every service added later than itself)
// destroys it unrun, and the coroutine with it. A waiter otherwise keeps its coroutine alive
// past its context, and a later wake-up would post to a context that is gone.
class ContextWaits final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ContextWaits(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<WaitList::Waiter>& waiter) {
        {
            std::lock_guard lock(mutex_);
            if (!shut_) {
                // Those ended meanwhile are dropped whenever the list has doubled since the last sweep.
                if (waiters_.size() >= sweep_at_) {
                    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
                    sweep_at_ = std::max(min_sweep, 2 * waiters_.size());
                }
                waiters_.push_back(waiter);
                return;
            }
        }
        waiter->finish(asio::error::operation_aborted);
    }

private:
    static constexpr std::size_t min_sweep = 16;

    void shutdown() override {
        std::vector<std::weak_ptr<WaitList::Waiter>> waiters;
        {
            std::lock_guard lock(mutex_);
            shut_ = true;
            waiters.swap(waiters_);
        }
        for (const auto& w : waiters) {
            if (const auto waiter = w.lock()) waiter->finish(asio::error::operation_aborted);
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<WaitList::Waiter>> waiters_;
    std::size_t sweep_at_ = min_sweep;
    bool shut_ = false;
};

}  // namespace

WaitList::~WaitList() = default;

asio::awaitable<void> WaitList::wait(std::mutex& mutex, std::function<bool()> ready) {
    const auto executor = co_await asio::this_coro::executor;
    auto& context_waits = asio::use_service<ContextWaits>(asio::query(executor, asio::execution::context));
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
        [&](auto&& raw_handler) {
            auto waiter = std::make_shared<Waiter>();
            waiter->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            Handler handler(std::move(raw_handler));
            auto slot = asio::get_associated_cancellation_slot(handler);
            waiter->handler.emplace(std::move(handler));
            context_waits.add(waiter);

            std::lock_guard lock(mutex);
            if (ready()) {
                waiter->finish({});
                return;
            }
            if (slot.is_connected()) {
                slot.assign([waiter](asio::cancellation_type) { waiter->finish(asio::error::operation_aborted); });
            }
            // Waiters that were cancelled meanwhile are dropped whenever the list has
            // doubled since the last sweep, so a list that is rarely notified does not
            // grow with every cancelled wait, and a wait costs constant work on average
            // however many wait beside it.
            if (waiters_.size() >= sweep_at_) {
                waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                              [](const auto& w) { return !w->pending(); }),
                               waiters_.end());
                sweep_at_ = std::max(min_sweep, 2 * waiters_.size());
            }
            waiters_.push_back(std::move(waiter));
        },
        asio::use_awaitable);
    // Woken, but the coroutine was cancelled meanwhile: leave without touching the
    // block, so that whatever woke us stays there for the next taker.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

void WaitList::notify_one() {
    while (!waiters_.empty()) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        if (waiter->finish({})) return;
    }
}

void WaitList::notify_all() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    sweep_at_ = min_sweep;
    for (auto& waiter : waiters) waiter->finish({});
}

std::size_t WaitList::size() const {
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return w->pending(); }));
}

}  // namespace zav::async::detail
