#pragma once
// A wake-up signal that remembers at most one wake-up nobody was waiting for.
//
//     zav::async::Notify wake;
//     wake.notify();             // stored when nobody waits, else ends the wait
//     co_await wake.notified();  // consumes the stored wake-up at once, else waits
//
// Several notifications while nobody waits give one wake-up, not several.

#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <mutex>

namespace zav::async {

class Notify {
public:
    void notify();
    boost::asio::awaitable<void> notified();
    // Consumes a stored wake-up and gives true, or gives false at once when none is stored.
    bool try_notified();

private:
    std::mutex mutex_;
    detail::WaitList waits_;
    bool pending_ = false;
};

}  // namespace zav::async
