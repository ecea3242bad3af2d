#include "async/notify.hpp"

#include <utility>

namespace zav::async {

void Notify::notify() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    // Every waiter re-checks and exactly one takes the wake-up; the others wait on.
    waits_.notify_all();
}

boost::asio::awaitable<void> Notify::notified() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (pending_) {
                pending_ = false;
                co_return;
            }
        }
        co_await waits_.wait(mutex_, [this] { return pending_; });
    }
}

bool Notify::try_notified() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
}

}  // namespace zav::async
