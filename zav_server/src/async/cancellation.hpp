#pragma once
// A cancellation token: a shared flag that one side sets and the other side
// checks or awaits. Copies share one flag.
//
//     zav::async::CancellationToken token;       // kept in active_polls
//     ...
//     token.cancel();                             // a stop request
//     ...
//     if (token.is_cancelled()) co_return;        // inside the poll
//     co_await (run_poll() || token.cancelled()); // or: end the poll at once
//
// Cancelling is final and idempotent. A child token is cancelled together with
// its parent, but cancelling the child leaves the parent alone.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zav::async {

class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled (at once when it already is). May
    // itself be cancelled, like any wait of this module.
    boost::asio::awaitable<void> cancelled() const;

    // A new token that is cancelled when this one is.
    CancellationToken child() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zav::async
