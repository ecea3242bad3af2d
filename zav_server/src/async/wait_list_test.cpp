// Waits whose I/O context is destroyed before anything ends them: the context's end ends
// them as it ends its own operations, so a later wake-up posts to no context that is gone.

#include "async/broadcast.hpp"
#include "async/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace zav::async {
namespace {

// A receiver's coroutine suspended in its wait when its context goes: the coroutine is
// destroyed with the context (its receiver with it), and the sender left afterwards wakes
// nobody. Before, the waiter kept the coroutine alive and its wake-up posted to the freed
// context.
TEST(WaitList, AContextThatEndsEndsTheWaitsSuspendedOnIt) {
    auto events = make_broadcast<int>(4);
    auto [tx, rx] = make_channel<int>(4);
    {
        asio::io_context ioc;
        asio::co_spawn(
            ioc,
            [](BroadcastReceiver<int> events, Receiver<int> rx) -> asio::awaitable<void> {
                co_await events.recv();
                co_await rx.recv();
            }(events.subscribe(), std::move(rx)),
            asio::detached);
        ioc.poll();  // until it waits
        EXPECT_EQ(events.receiver_count(), 1u);
    }
    EXPECT_EQ(events.receiver_count(), 0u);
    events = {};  // the last sender: would wake the waiter
    int value = 1;
    EXPECT_EQ(tx.try_send(value), Sender<int>::TrySend::closed);  // the receiver went with its coroutine
}

}  // namespace
}  // namespace zav::async
